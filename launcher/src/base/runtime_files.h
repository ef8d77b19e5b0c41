// The runtime files that the game executable needs beside it.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// `runtime` beside the tools root; none when the tools root has no parent.
std::optional<fs::path> runtime_dir(const fs::path& tools_root);

// Copies the files of `source` that are missing or differ into `game_dir`,
// each through ".{name}.new" and a rename. Error: "cannot copy {} into {}: {}".
Status sync_runtime_files(const fs::path& source, const fs::path& game_dir);

}  // namespace launcher
