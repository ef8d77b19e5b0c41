// Small helpers of the runtime's fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "fuzz_input.h"

namespace fuzz {

// The log off: a target's inputs are mostly bad, and each would log.
inline void quiet_log() {
  zolt::LogOptions quiet;
  quiet.path = "";
  quiet.level = uint32_t(zolt::LogLevel::error);
  quiet.echo_stderr = 0;
  zolt::log_init(quiet);
}

// A folder of this process's own under the temporary folder, made once.
inline const std::filesystem::path& own_folder(const char* name) {
  static const std::filesystem::path dir = [name] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzz
