// The safety nets around the self-update: the start-up housekeeping that
// finishes or undoes what an interrupted update left, and the rollback backup
// of saves and settings before a step back to an older build.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

struct UpdateState;

// The update folder and what lives in it.
inline constexpr std::string_view kUpdateFolderName = ".update";
inline constexpr std::string_view kLockName = "lock";
inline constexpr std::string_view kMarkerName = "applying";
inline constexpr std::string_view kBackupName = "backup";
inline constexpr std::string_view kStagedName = "staged";

fs::path update_folder_of(const fs::path& base);
// The app path with ".old" appended.
fs::path old_copy_of(const fs::path& app);

// Held by every probe and every taking of the update lock for their instant
// on `lock`: a flock on the update folder itself, released by closing (or by
// the process ending). Without the folder there is nothing to keep apart.
class UpdateLockGate {
 public:
  explicit UpdateLockGate(const fs::path& lock);
  ~UpdateLockGate();
  UpdateLockGate(const UpdateLockGate&) = delete;
  UpdateLockGate& operator=(const UpdateLockGate&) = delete;

 private:
  int fd_ = -1;
};

// True while another open file holds the exclusive lock on `lock` (probed
// without creating the file, released at once, never in the instant of a
// taking, which it would make fail).
bool update_lock_held(const fs::path& lock);

// A folder with everything in it, or a file (a link counts as a file).
Status remove_path(const fs::path& path);

// Moves every file under the update folder's `backup` back to the same
// relative path under `base`, creating no folder. Nothing moves when the
// tree cannot be walked whole. The number of moves that failed.
std::size_t put_back_backup(const fs::path& base, const fs::path& update_folder);

// After a stop between the swap's two moves the app path is gone and the old
// copy is the only launcher: move it back. True when it did.
bool restore_interrupted_swap(const fs::path& app, const fs::path& update_folder);

// The thread body started once per window start; clears the housekeeping
// flag however it ends, and lets nothing escape.
void startup_housekeeping(const fs::path& app, const fs::path& base, const fs::path& game_dir,
                          const std::shared_ptr<UpdateState>& update);

// How long the lock probes and leftover passes wait (tests shorten them).
void set_housekeeping_pause(std::chrono::milliseconds pause);

// "{time}-before-{tag}" with the tag's characters other than letters,
// digits, "-" and "." made "_".
std::string rollback_folder_name(std::string_view local_time, std::string_view tag);

// Copies the save and the settings files aside before a step back; none, or
// "Your saves and settings could not be copied first ({}), so nothing was
// changed.". Keeps the three newest backups.
std::optional<std::string> make_rollback_backup(bool step_back, const fs::path& game_dir,
                                                const fs::path& config_dir, std::string_view tag);

}  // namespace launcher
