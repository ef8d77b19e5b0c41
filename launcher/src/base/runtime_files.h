// The runtime files that the game executable needs beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/paths.h"  // Platform
#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// `runtime` beside the tools root; none when the tools root has no parent.
std::optional<fs::path> runtime_dir(const fs::path& tools_root);

// The runtime library's file name as the platform's loader names it:
// "libbrv_rt.dylib" on macOS, "libbrv_rt.so" on Linux.
std::string_view runtime_library_name(Platform platform = kHostPlatform);

// Copies the files of `source` that are missing or differ into `game_dir`,
// each through ".{name}.new" and a rename. Error: "cannot copy {} into {}: {}".
Status sync_runtime_files(const fs::path& source, const fs::path& game_dir);

// Tests: stands in for fchmod of each copy (an empty hook restores it).
void set_runtime_files_chmod_hook(std::function<int(int fd, unsigned mode)> hook);

}  // namespace launcher
