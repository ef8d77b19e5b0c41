// Puts one backup back in place of the current user's save: a forced safety
// backup first, then a checked staged copy swapped in by two renames, the
// meta file, and the runtime's commit side entries cleared.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "saves/backups.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;

struct RestoreResult {
  BackupEntry restored;
  std::optional<BackupEntry> safety;
};
nlohmann::ordered_json to_json(const RestoreResult& result);

// The restore of a game folder, without the guards.
Result<RestoreResult> restore_backup(const fs::path& game_dir, std::string_view name);

// Finishes what a restore that was stopped part way left: before its swap
// the save it was replacing stays (or goes back), after it the backup's
// meta file follows; either way its folders and its USER.restoring record
// go. Runs before a restore and before a play.
void settle_interrupted_restore(const fs::path& game_dir);

// The command: refuses while the game runs or an update installs, then
// restores into the configured game folder on the blocking pool.
Result<RestoreResult> backup_restore_command(AppHandle& app, std::string_view name);

// Test seam: called at the named points of a restore or an import
// ("restore-staged", "restore-swapping", "restore-meta", "import-staged",
// "import-aside", "import-meta", "upload-staging"), so a test can stop the
// process there or change the save.
using SaveStepHook = std::function<void(std::string_view point)>;
void set_save_step_hook(SaveStepHook hook);
void save_step(std::string_view point);

// The game runs: the play state says so, or a process named brv runs.
bool game_is_running(AppHandle& app);

// Removes USER.commit, USER.journal.* and USER.work.* from the account folder.
void clear_commit_side_entries(const fs::path& account_dir, std::string_view user);

}  // namespace launcher
