#include "core/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/events.h"
#include "core/states.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// One code point of UTF-8 as the runtime reads paths: a broken sequence is
// U+FFFD and moves on past its good bytes only.
std::size_t decode_one(const unsigned char* s, std::size_t remain, char32_t* out) {
  constexpr char32_t kReplacement = 0xFFFD;
  const unsigned lead = s[0];
  *out = kReplacement;
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  if (lead < 0xC0) return 1;
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (remain < n) return 1;
  char32_t v = lead & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) return k;
    v = (v << 6) | (s[k] & 0x3F);
  }
  const bool overlong = (n == 2 && v < 0x80) || (n == 3 && v < 0x800);
  const bool out_of_range = n == 4 && (v < 0x10000 || v > 0x10FFFF);
  const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
  *out = (overlong || out_of_range || surrogate) ? kReplacement : v;
  return n;
}

std::string canonical_folder(const fs::path& folder) {
  if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
    std::string out = resolved;
    std::free(resolved);
    return out;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  return ec ? folder.string() : absolute.lexically_normal().string();
}

// A folder on a file system that ignores case answers for its swapped-case name too.
bool folder_ignores_case(const std::string& folder) {
  std::string swapped = folder;
  bool changed = false;
  for (char& c : swapped) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::islower(u)) {
      c = static_cast<char>(std::toupper(u));
      changed = true;
    } else if (std::isupper(u)) {
      c = static_cast<char>(std::tolower(u));
      changed = true;
    }
  }
  if (!changed) return false;
  std::error_code ec;
  return fs::equivalent(folder, swapped, ec) && !ec;
}

}  // namespace

std::string game_lock_file_name(const fs::path& game_dir) {
  const std::string canonical = canonical_folder(game_dir);
  const bool fold = folder_ignores_case(canonical);
  std::uint64_t hash = 0x14650FB0739D0383ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(canonical.data());
  for (std::size_t at = 0; at < canonical.size();) {
    char32_t ch = 0;
    at += decode_one(bytes + at, canonical.size() - at, &ch);
    if (fold && ch < 128) ch = static_cast<char32_t>(std::tolower(static_cast<int>(ch)));
    hash ^= static_cast<std::uint32_t>(ch);
    hash *= 0x100000001B3ull;
  }
  return "Local_BrenviaRecompPC_" + std::to_string(hash) + ".lock";
}

bool game_folder_in_use(const fs::path& game_dir) {
  const fs::path path = fs::path("/tmp/brv-" + std::to_string(::getuid())) / game_lock_file_name(game_dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared hold, given back at once: a game starting meanwhile waits for
  // its own lock a while before it gives up, so this never turns it away.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

GameStatus current_game_status(AppHandle& app) {
  GameStatus status = app.play().status.copy();
  if (status.state == "running") return status;
  // Setup's own shader preparation holds the folder while it runs.
  if (app.setup()->progress.copy().state == "running") return status;
  if (!game_folder_in_use(game_dir_from_config(read_launcher_config(app).game_dir))) return status;
  GameStatus elsewhere;
  elsewhere.state = "running";
  elsewhere.message = std::string(kRunningElsewhereText);
  return elsewhere;
}

}  // namespace launcher
