// What the full-disk table of the launcher's files shares.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace full_disk {

namespace fs = std::filesystem;

// One file that matters: its world made with room, then the write that is
// to fail (its error, or "" when it went through), and the name the error
// must carry.
struct Case {
  const char* name;
  std::function<void(const fs::path& root)> setup;
  std::function<std::string(const fs::path& root)> write;
  std::string named;
  bool writes_bytes = true;  // false: it creates and renames only, so a disk with names left takes it
};

inline std::string error_of(const launcher::Status& s) { return s ? std::string() : s.error(); }
template <class T>
std::string error_of(const launcher::Result<T>& r) {
  return r ? std::string() : r.error();
}

// The shader archive's and the shader storage record's cases.
std::vector<Case> shader_cases();

}  // namespace full_disk
