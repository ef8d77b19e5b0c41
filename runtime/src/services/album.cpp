// The application side of the console's screenshot service: photos the
// game renders itself, written as PNG files into the album folder.
#include "services/album.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/png_file.h"
#include "kernel/service.h"
#include "kernel/ww.h"
#include "services/keys.h"
#include "services/services.h"
#include "win/module.h"

namespace zolt::services {
namespace {

namespace fs = std::filesystem;
using ull = unsigned long long;

// Turns a save request into a PNG in the album folder and answers with a 32-byte record of the
// photo's local time and file size. The three save commands share one path: pick the image buffer,
// settle the resolution, check the length, then under a mutex choose a free name, write the file
// and measure it. A refused or failed save is logged and answered with a zeroed record, while the
// command's result stays 0.
constexpr const char* kAlbumTag = "caps";
constexpr uint64_t kFullHdBytes = 1920ull * 1080 * 4;

#pragma pack(push, 1)
// Pushed to the game as raw bytes, so order and packing are the format: 8 + 8 + 2 + 6 + 2 + 5 + 1
// = 32.
struct AlbumEntry {
  uint64_t file_size;
  uint64_t zero;
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad0;
  uint8_t one_a, zero_b;
  uint8_t zeros[5];
  uint8_t one_b;
};
#pragma pack(pop)
static_assert(sizeof(AlbumEntry) == 32);

std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

// The largest of the first four input buffers.
ipc::Buffer image_buffer(const ipc::Request& rq) {
  ipc::Buffer best;
  for (size_t i = 0; i < 4; ++i) {
    const ipc::Buffer b = rq.in_buffer(i);
    // Null buffers never win and equal sizes keep the earlier one. With four null buffers the
    // result has address 0, which save_screenshot refuses.
    if (b.address != 0 && (best.address == 0 || b.size > best.size)) best = b;
  }
  return best;
}

// tm_year counts from 1900 and tm_mon from 0: year 124, month 2, day 9 at 14:05:07 and 42 ms gives
// "2024-03-09_14-05-07-042". The zero padding makes names sort by time.
std::string stamp(const struct tm& t, long ms) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d_%02d-%02d-%02d-%03ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ms);
  return text;
}

AlbumEntry album_entry(const struct tm& t, uint64_t file_size) {
  AlbumEntry e{};
  e.file_size = file_size;
  e.year = static_cast<uint16_t>(t.tm_year + 1900);
  e.month = static_cast<uint8_t>(t.tm_mon + 1);
  e.day = static_cast<uint8_t>(t.tm_mday);
  e.hour = static_cast<uint8_t>(t.tm_hour);
  e.minute = static_cast<uint8_t>(t.tm_min);
  e.second = static_cast<uint8_t>(t.tm_sec);
  e.one_a = 1;
  e.one_b = 1;
  return e;
}

uint32_t save_screenshot(uint32_t cmd, const ipc::Request& rq, ipc::Response& rs) {
  const ipc::Buffer image = image_buffer(rq);
  const uint32_t kind = rq.arg<uint32_t>(0);
  // Kind 1 is 1080p and kind 0 is 720p whatever the buffer's size; other kinds become 1080p once
  // the buffer holds 8,294,400 bytes.
  const bool full_hd = kind == 1 || (kind != 0 && image.size >= kFullHdBytes);
  const uint32_t width = full_hd ? 1920 : 1280, height = full_hd ? 1080 : 720;
  // The option ends at byte 68, so a shorter request counts as 0. It goes no further than the log
  // line.
  const uint32_t report_option = rq.size >= 68 ? rq.arg<uint32_t>(64) : 0;
  const uint64_t needed = uint64_t{width} * height * 4;
  if (image.address == 0 || image.size < needed) {
    logf(LogLevel::warning, kAlbumTag,
         "SaveScreenShot (cmd %u): image buffer of %llu bytes is too small for %ux%u RGBA8: not saved", cmd,
         static_cast<ull>(image.address ? image.size : 0), width, height);
    rs.push(AlbumEntry{});
    return 0;
  }

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);

  // Held from the name search to the end of the write: a free name is not reserved, so two saves
  // in the same millisecond could otherwise pick the same one.
  std::lock_guard g(save_mutex());
  const fs::path dir = album_dir();
  std::error_code ec;
  // An error here does not stop the save; if the folder is unusable, the write below fails and is
  // logged.
  fs::create_directories(dir, ec);
  const fs::path path = detail::album_free_name(dir.string(), stamp(local, now.tv_nsec / 1000000));
  std::string error;
  bool ok = false;
  {
    const auto* pixels = reinterpret_cast<const uint8_t*>(image.address);
    mem::ww::OsReadScope scope(pixels, needed);
    ok = album_write_png(path.string(), pixels, width, height, &error);
  }
  if (!ok) {
    logf(LogLevel::error, kAlbumTag, "SaveScreenShot (cmd %u): writing %s failed: %s", cmd, path.c_str(), error.c_str());
    rs.push(AlbumEntry{});
    return 0;
  }
  // If the size cannot be read, the photo still counts as saved and its record carries size 0.
  const uintmax_t size = fs::file_size(path, ec);
  const uint64_t file_size = ec ? 0 : static_cast<uint64_t>(size);
  logf(LogLevel::info, kAlbumTag, "SaveScreenShot (cmd %u): %ux%u photo saved to %s (%llu bytes, report option 0x%x)", cmd,
       width, height, path.c_str(), static_cast<ull>(file_size), report_option);
  rs.push(album_entry(local, file_size));
  return 0;
}

class ScreenShotApplication final : public ipc::Service {
 public:
  ScreenShotApplication();

 private:
  static const Row<ScreenShotApplication> kCommands[];
  uint32_t set_shim_library_version(ipc::Request&, ipc::Response&) {
    logf(LogLevel::debug, kAlbumTag, "SetShimLibraryVersion (caps:su): accepted");
    return 0;
  }
  // The command number is a template argument so that one body fits the table's handler signature
  // and still logs which command was called.
  template <uint32_t Cmd>
  uint32_t save(ipc::Request& rq, ipc::Response& rs) {
    return save_screenshot(Cmd, rq, rs);
  }
};

const ipc::Service::Row<ScreenShotApplication> ScreenShotApplication::kCommands[] = {
    {32, "SetShimLibraryVersion", &ScreenShotApplication::set_shim_library_version},
    {203, "SaveScreenShotEx0", &ScreenShotApplication::save<203>},
    {205, "SaveScreenShotEx1", &ScreenShotApplication::save<205>},
    {210, "SaveScreenShotEx2", &ScreenShotApplication::save<210>},
};

ScreenShotApplication::ScreenShotApplication() : Service("IScreenShotApplicationService") { add_cmds(this, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_screenshot_app() { return std::make_shared<ScreenShotApplication>(); }

std::string album_dir() {
  std::string dir = setting(keys::kAlbumDir);
  if (dir.empty()) dir = "album";
  const fs::path p(dir);
  if (p.is_absolute()) return dir;
  char exe[1024];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof(exe));
  std::error_code ec;
  // A return of 0 means failure and one equal to the buffer size means a cut-off path; both fall
  // back to the current directory.
  const fs::path base = n > 0 && n < sizeof(exe) ? fs::path(std::string(exe, n)).parent_path() : fs::current_path(ec);
  return (base / p).string();
}

namespace detail {

// Numbering goes on past 99, so that no photo is ever overwritten. A name
// whose status cannot be read ends the search: its write reports why.
std::string album_free_name(const std::string& dir, const std::string& stamp) {
  std::error_code ec;
  fs::path path = fs::path(dir) / (stamp + ".png");
  // exists() returns false on an error as well as on a missing file, so the loop ends in both
  // cases. With stamp.png and stamp_2.png taken, it returns stamp_3.png.
  for (unsigned n = 2; fs::exists(path, ec); ++n) path = fs::path(dir) / (stamp + "_" + std::to_string(n) + ".png");
  return path.string();
}

}  // namespace detail

bool album_write_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                     std::string* error) {
  return gfx::png_write(path, rgba, width, height, gfx::PngAlpha::drop, error);
}

}  // namespace zolt::services
