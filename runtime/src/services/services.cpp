#include "services/services.h"

#include <filesystem>
#include <system_error>

#include "core/config.h"
#include "services/profile.h"

namespace zolt::services {

void register_all() {}

RomfsSummary romfs_summary() {
  namespace fs = std::filesystem;
  RomfsSummary s;
  const std::string dir = romfs_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    s.error = "the RomFS folder " + dir + " does not exist";
    return s;
  }
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const uintmax_t size = it->file_size(file_ec);
    if (file_ec) continue;
    ++s.file_count;
    s.total_bytes += size;
  }
  if (ec) {
    s.error = "the RomFS folder " + dir + " cannot be read: " + ec.message();
    return s;
  }
  s.readable = true;
  return s;
}

std::string romfs_dir() { return config_get_str("fs", "romfs", "game/romfs"); }

std::string romfs_base_dir() { return config_get_str("fs", "romfs_base", ""); }

uint64_t program_id_now() {
  if (config_has("process", "program_id")) {
    return static_cast<uint64_t>(config_get_int("process", "program_id", 0));
  }
  return static_cast<uint64_t>(config_get_int("title", "program_id", static_cast<int64_t>(default_program_id())));
}

}  // namespace zolt::services
