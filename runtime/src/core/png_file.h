// PNG files of RGBA8 pixels (rows top to bottom, bytes R, G, B, A, no row
// padding): the one encoder and decoder of the runtime, shared by the
// album's photos and the renderer's screenshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::gfx {

enum class PngAlpha : uint8_t {
  drop = 0,  // an opaque 8-bit RGB file
  keep = 1,  // an 8-bit RGBA file
};

// Writes the pixels beside `path` and renames the file over it, so a
// reader never sees half a file and a failed write leaves what the path
// held before; false with the reason in `error` and no file left behind.
bool png_write(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height, PngAlpha alpha,
               std::string* error);

// Reads any PNG as RGBA8: palette, grey and 16-bit images are expanded row
// by row, a missing alpha becomes 255. False with the reason in `error`.
bool png_read(const std::string& path, std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height,
              std::string* error);

}  // namespace zolt::gfx
