// Album screenshots: the application side of the console's screenshot
// service, which writes each photo the game saves as a PNG file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zolt::ipc {
class Service;
}

namespace zolt::services {

// "IScreenShotApplicationService", as the "caps:su" port hands it out.
std::shared_ptr<ipc::Service> make_screenshot_app();
// The album folder: [album] dir, default "album", a relative path taken
// from the game executable's folder; not created.
std::string album_dir();
// Writes `width` x `height` RGBA8 pixels (rows top to bottom) as an opaque
// 8-bit RGB PNG; false with the reason in `error`, and no file left behind.
bool album_write_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                     std::string* error);

namespace detail {
// The first name in `dir` for a photo stamped `stamp` that no file holds:
// stamp.png, then stamp_2.png, stamp_3.png and on, past 99.
std::string album_free_name(const std::string& dir, const std::string& stamp);
}  // namespace detail

}  // namespace zolt::services
