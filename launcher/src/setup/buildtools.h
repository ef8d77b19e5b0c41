// The build tools that setup downloads into a tools folder of the user's own:
// a standalone Python runtime with the lz4 and capstone wheels, and the Zig
// toolchain. Each download is accepted only with its pinned size and SHA-256.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "setup/setup_status.h"
#include "shaders/shader_stage.h"

namespace launcher {

namespace fs = std::filesystem;

struct ToolDownload {
  std::string name;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// Rows: the Python runtime, the lz4 wheel, the capstone wheel, Zig.
using ToolTable = std::array<ToolDownload, 4>;

// The pinned table of this build of the launcher.
const ToolTable& tool_downloads();

// What ensure_build_tools fetches, and how.
struct ToolFetch {
  ToolTable rows = tool_downloads();
  HttpSettings http;
};

// tools/macos in the per-user data folder when the tools root lies inside an
// app bundle (nothing is written into a bundle), else macos in the tools root.
fs::path mac_tools_dir(const fs::path& tools_root);
fs::path python_path(const fs::path& tools_root);
fs::path zig_path(const fs::path& tools_root);

// The interpreter imports lz4.block and capstone (it exits 0).
bool python_ready(const fs::path& interpreter);

// Step 1 of a setup run: true when the tools are ready, false when the player
// paused, or an error text.
Result<bool> ensure_build_tools(const fs::path& tools_root, const std::atomic<bool>& cancel,
                                SetupStatusSink& sink);
Result<bool> ensure_build_tools(const fs::path& tools_root, const std::atomic<bool>& cancel,
                                SetupStatusSink& sink, const ToolFetch& fetch);

// Fetches one row into `downloads` (true), or answers false when paused. A
// file already there with the pinned size and digest is reused. `finished` and
// `total` place the row in the progress of all downloads.
Result<bool> download_pinned(const fs::path& downloads, const ToolDownload& row, std::uint64_t finished,
                             std::uint64_t total, const std::atomic<bool>& cancel, SetupStatusSink& sink,
                             const HttpSettings& http);

// Unpacks the archive's one top folder with the system's tar into
// <parent>/<name>, replacing what was there.
Status unpack_tool_archive(const fs::path& archive, const fs::path& parent, std::string_view name);

// Step 3 of a setup run: the shader translator, the shader extractor and a
// Python 3 with lz4.
Result<ShaderTools> find_shader_tools(const fs::path& tools_root);

// Every PATH entry joined with `name` where that file exists, in order. Empty
// entries are skipped: they would name the working folder.
std::vector<fs::path> python_candidates(std::string_view path_value, std::string_view name);

}  // namespace launcher
