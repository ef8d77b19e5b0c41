// The shaders of a game folder as the launcher keeps them: the stage record
// shader_cache/setup.json, the choice between loose files and the compact
// archive, the storage status the page shows, the bodies of the storage
// commands, and the play-time queue folder shader_cache/runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/result.h"
#include "shaders/shader_archive.h"
#include "shaders/tsv.h"

namespace launcher {

namespace fs = std::filesystem;

// shader_cache/setup.json: what the shader stage has finished.
struct Marker {
  std::string romfs;  // the RomFS source text the shaders were made from
  bool extracted = false;
  std::uint64_t blocks = 0;
  bool complete = false;
  std::uint32_t translator = 0;  // revision of the translator; 0 unknown
  std::string storage;           // "compact", "loose" or empty
  bool operator==(const Marker&) const = default;
};
using ShaderMarker = Marker;

inline constexpr std::uint32_t kTranslatorRevision = 2;

fs::path shader_marker_path(const fs::path& game_dir);

// An object (keys in any order, missing ones default, unknown ones ignored, a
// repeated one is an error) or an array of the six values; any error gives
// the default marker.
Marker parse_shader_marker(std::string_view text);
// Never fails: a missing or damaged file is the default marker.
Marker read_shader_marker(const fs::path& game_dir);

// The six keys in order, two-space indentation, no final line break.
std::string shader_marker_text(const Marker& marker);
// Through setup.json.tmp. Errors: "cannot write {}: {}", "cannot replace {}: {}".
Status write_shader_marker(const fs::path& game_dir, const Marker& marker);
Status set_marker_storage(const fs::path& game_dir, std::string_view storage);

// The marker is complete with a current translator and results.tsv exists.
bool shader_results_ready(const fs::path& game_dir);

// "compact" or "loose" for a game folder, the marker's storage text and the
// caller's preference.
std::string shader_storage_mode(const fs::path& game_dir, std::string_view storage, bool compact_preferred);

// The text by which the marker remembers the RomFS: the RomFS path, or
// "{} over {}" with the base, "\" turned into "/".
std::string romfs_source_text(const fs::path& romfs, const std::optional<fs::path>& romfs_base);

struct ShaderStorageStatus {
  std::string mode;  // "compact", "mixed", "loose" or "none"
  std::uint64_t loose_files = 0;
  std::uint64_t loose_bytes = 0;
  std::uint64_t archive_shaders = 0;
  std::uint64_t archive_bytes = 0;
  std::uint64_t archive_raw_bytes = 0;
  std::uint64_t free_estimate = 0;
  bool complete = false;
  bool running = false;
};
ShaderStorageStatus shader_storage_status(const fs::path& game_dir);
nlohmann::ordered_json to_json(const ShaderStorageStatus& status);

struct CompactReport {
  std::uint64_t shaders = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t disk_bytes = 0;
  double seconds = 0;
  bool finished = false;
};
nlohmann::ordered_json to_json(const CompactReport& report);

// What the storage bodies need of the setup code and the machine; tests
// pass their own.
struct StorageHost {
  // The advice text when the folder cannot be written, none when it can.
  std::function<std::optional<std::string>(const fs::path&)> write_test;
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  std::function<std::string(const fs::path&)> volume_label;
};

// "shader-storage-progress" {kind, done, total}.
using StorageProgress = std::function<void(std::string_view kind, std::uint64_t done, std::uint64_t total)>;

// Packs every loose shader into the archive; stopped by `cancel` between
// shaders (the pending batch is still written and the record says
// "compact"). Logs to `log`.
Result<CompactReport> compact_shaders_body(const fs::path& game_dir, const std::atomic<bool>& cancel,
                                           const LogHandle& log, const StorageHost& host,
                                           const StorageProgress& progress);

// Unpacks the archive into loose files, one pack at a time, deleting each
// pack once its entries are written: true when finished, false when stopped.
Result<bool> expand_shaders_body(const fs::path& game_dir, const std::atomic<bool>& cancel, const StorageHost& host,
                                 const StorageProgress& progress);

inline constexpr std::string_view kNoDlssText =
    "DLSS needs an NVIDIA graphics card, so it is not available on macOS. Use FSR 1 or the other upscalers "
    "instead.";
// Always fails: nothing is downloaded.
Status fetch_dlss();

fs::path runtime_queue_dir(const fs::path& game_dir);  // shader_cache/runtime

// Files a missing-shader dump into shader_cache/runtime (files named
// code_<key>.bin and ctrl_<key>.bin of the row's own key only) and removes
// the dump folder.
Status merge_missing_dump(const fs::path& game_dir, const fs::path& dump_dir);

// shader_cache/runtime/manifest.tsv does not exist.
bool runtime_manifest_missing(const fs::path& game_dir);

// The manifest rows still to translate: a key (column 10) to translate again,
// or one neither archived nor loose in `spirv`. Rows before `from` are known
// translated and are selected only when listed again.
std::vector<std::string_view> next_runtime_pending(const std::vector<std::string>& rows, const KeySet& retranslate,
                                                   const ArchiveIndex& index, const fs::path& spirv,
                                                   std::size_t from = 0);

}  // namespace launcher
