// The dump check: which folder of the user's game files this release can
// build and run, judged against the facts of dump_hashes.json. Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;
class Dispatcher;

struct DumpHashes {
  std::string main_build_id;  // 40 lower-case hex digits
  std::string version;        // its first word is the version the advice names
};

struct RomfsTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct DumpCheck {
  std::string label;
  bool ok = false;
};

struct DumpCandidate {
  std::string kind;  // "folder", "update" or "base"
  std::string version;
  std::string path;
  std::string exefs;
  std::string romfs;
  std::string romfs_base;
  std::vector<DumpCheck> checks;
  std::uint64_t romfs_files = 0;
  std::uint64_t romfs_bytes = 0;
  bool ok = false;
};

struct DumpReport {
  std::string path;
  bool exists = false;
  std::vector<std::string> errors;
  std::vector<DumpCandidate> candidates;
  std::optional<DumpCandidate> chosen;
  std::string aoc_dir;
  std::vector<std::string> aoc;
};

// Facts of the supported release, fixed when the launcher is built: the
// game-data probe folder two levels below romfs/ ("A/B"), and the first 32 hex
// digits of the main module's build id in the known older release.
std::string_view game_data_probe();
std::string_view older_build_id();

// <tools root>/build/dump_hashes.json
fs::path dump_hashes_path(const fs::path& tools_root);

// Readings of dump_hashes.json text; none on any parse or type failure.
std::optional<DumpHashes> read_dump_hashes(std::string_view json_text);
std::optional<RomfsTotals> read_romfs_totals(std::string_view json_text);

// The module id of an NSO (20 bytes at 0x40) as 40 lower-case hex digits.
std::optional<std::string> nso_build_id(const fs::path& module);

// Adds every regular file under `root` as prefix + relative path -> size, at
// most 32 folder levels deep, without following links. Reports nothing.
void list_tree(const fs::path& root, const std::string& prefix, int depth,
               std::map<std::string, std::uint64_t>& files);

DumpCandidate check_dump_candidate(std::string_view kind, std::string_view version,
                                   const fs::path& folder, const std::optional<DumpHashes>& hashes,
                                   const std::optional<RomfsTotals>& totals,
                                   const std::optional<fs::path>& base_romfs);

// Never fails: every problem is a failed check or the one sentence in errors.
// The facts come from dump_hashes.json of the launcher's tools folder, or from
// `hashes_file`.
DumpReport check_dump_folder(std::string_view folder_text);
DumpReport check_dump_folder(std::string_view folder_text, const fs::path& hashes_file);

nlohmann::ordered_json to_json(const DumpCandidate& candidate);
nlohmann::ordered_json to_json(const DumpReport& report);

// Checks the folder and records its chosen candidate: dump_dir in
// launcher.json, then [fs] exefs, romfs and romfs_base in brv.ini of the game
// folder (relative to it where they lie under it). Without a candidate it
// fails with the report's errors joined by a space.
Result<DumpReport> save_dump(AppHandle& app, std::string_view folder_text);
Result<DumpReport> save_dump(AppHandle& app, std::string_view folder_text, const fs::path& hashes_file);

// The bodies of the commands validate_dump and save_dump.
void install_dump_commands(Dispatcher& dispatcher);

}  // namespace launcher
