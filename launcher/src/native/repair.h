// Repair and reset of a game folder: settings files back to their defaults,
// caches and old copies removed, with a reset backup of every settings file
// before it changes so that the last repair can be undone. Game files, saves
// and the build are never touched.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;
struct PlayState;
struct SetupState;

// Action ids in the order they are planned and applied.
inline constexpr std::string_view kRepairActions[] = {"game_settings", "controls",
                                                      "launcher_prefs", "caches", "leftovers"};

// Names that no repair step and no undo may touch.
inline constexpr std::string_view kProtectedNames[] = {
    "save", "save-backups", "rollback-backups", "profiles.json", "shader_cache", "build",
    "nup_dump", ".update", "tools", "brv.exe", "brv_rt.dll"};

inline constexpr std::string_view kResetBackupFolder = "reset-backup";

// The six groups of game settings, in their order.
const std::vector<std::string>& settings_group_names();

// The game folder and the folder of launcher.json.
struct RepairDirs {
  fs::path game_dir;
  fs::path config_dir;
};

enum class RepairRoot { game, config };

// "game" or "config": the sub-folder of a reset backup and the manifest's root.
std::string_view repair_root_id(RepairRoot root);

struct RepairStep {
  std::string rel;                      // file name inside its root
  std::vector<std::string> groups;      // chosen groups; empty for all, and other actions
  std::optional<std::string> new_text;  // none: the file is deleted
  std::string action;
  std::uint64_t size = 0;
  RepairRoot root = RepairRoot::game;
  bool backed_up = false;
};

struct RepairResult {
  std::vector<std::string> done;
  std::optional<std::string> backup;
};

struct ResetManifestEntry {
  std::string root;
  std::string rel;
};

struct ResetManifest {
  std::vector<ResetManifestEntry> entries;
};

// The newest reset backup and the files it holds.
struct LastRepair {
  std::string name;
  std::vector<std::string> files;
};

Result<RepairDirs> repair_dirs(AppHandle& app);

// Refuses while the game runs, an update installs or setup runs.
Result<RepairDirs> repair_precheck(AppHandle& app, PlayState& play, SetupState& setup);

// What a repair would change; nothing is changed. `groups` none means all.
Result<std::vector<RepairStep>> build_repair_plan(const fs::path& game_dir,
                                                  const fs::path& config_dir,
                                                  const std::vector<std::string>& actions,
                                                  const std::optional<std::vector<std::string>>& groups);

// brv.ini's text with the keys of the groups dropped, except the protected
// keys (paths, profile identity, co-op identity); comments are not kept.
std::string reset_game_settings(std::string_view old_text, const std::vector<std::string>& groups);

Result<RepairResult> apply_repair_plan(AppHandle& app, PlayState& play, SetupState& setup,
                                       const std::vector<std::string>& actions,
                                       const std::optional<std::vector<std::string>>& groups);

// Puts back the files of the newest reset backup, then removes it.
Result<RepairResult> undo_last_repair(AppHandle& app, PlayState& play, SetupState& setup);

// The newest reset backup, or none (also when its manifest cannot be read).
Result<std::optional<LastRepair>> last_repair(AppHandle& app);

// Reset backup names in ascending byte order (also time order); empty when
// the folder is missing or cannot be listed.
std::vector<std::string> list_reset_backups(const fs::path& game_dir);
bool reset_backup_exists(const fs::path& game_dir, std::string_view name);

// A free name for a new reset backup that sorts after every existing one:
// the UTC time "%Y%m%d-%H%M%S", then "-002" to "-999" when taken; a clock
// that went back keeps the newest backup's time.
Result<std::string> choose_reset_backup_name(const fs::path& game_dir, std::time_t now);

Result<ResetManifest> read_reset_manifest(const fs::path& backup_dir);
std::string reset_manifest_text(const ResetManifest& manifest);

Status copy_file_replace(const fs::path& source, const fs::path& target);
std::uint64_t file_size_or_zero(const fs::path& path);
bool is_plain_name(std::string_view text);

// {"changes": [{action, file, what, bytes, backup, groups}]}
nlohmann::ordered_json plan_to_json(const std::vector<RepairStep>& steps);
// {"done": [...], "backup": name or null}
nlohmann::ordered_json to_json(const RepairResult& result);
// {"name", "files"}
nlohmann::ordered_json to_json(const LastRepair& last);

}  // namespace launcher
