// Where a game folder's instance lock lives and what its file is called.
// The runtime holds the lock while it runs on the folder; the launcher
// probes the same file, so the two must agree on every byte of the name.
// The name follows the folder's canonical path, so a trailing slash, a
// symbolic link or another TMPDIR cannot let a second copy run on it.
#pragma once

#include <string>
#include <string_view>

namespace gamelock {

// Ends every lock file's name.
inline constexpr std::string_view kLockSuffix = ".lock";

// The folder's path with links, ".", ".." and repeated slashes resolved;
// the path made absolute but otherwise unchanged when it cannot be resolved.
std::string canonical_folder(const std::string& folder);

// True when the file system of `folder` finds it under other letter case.
bool folder_ignores_case(const std::string& folder);

// "Local\BrenviaRecompPC_" and the FNV-1a hash of the path's code points
// (UTF-8, a broken sequence as U+FFFD), ASCII lower-cased when `fold_case`.
std::string lock_name(const std::string& full_path, bool fold_case);

// The file that holds the lock `name`: each character outside letters,
// digits, '_', '-' and '.' becomes '_', and kLockSuffix follows.
std::string lock_file_name(const std::string& name);

// The lock file's name (no folder) for the game folder however it is written.
std::string game_folder_lock_file(const std::string& game_folder);

// "/tmp/brv-<uid>": one folder per user, whatever TMPDIR or XDG_RUNTIME_DIR say.
std::string lock_folder(unsigned long uid);

}  // namespace gamelock
