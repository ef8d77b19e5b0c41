// The single-instance lock of a game folder: one lock file per folder, in a
// folder fixed per user, named after the folder's canonical path, so that a
// trailing slash, a symbolic link or another TMPDIR cannot let a second copy
// run on the same folder.
#pragma once

#include <string>

namespace zolt::detail {

// The folder's path with links, ".", ".." and repeated slashes resolved;
// the path made absolute but otherwise unchanged when it cannot be resolved.
std::string canonical_folder(const std::string& folder);

// "/tmp/brv-<uid>/", whatever TMPDIR or XDG_RUNTIME_DIR say; created 0700.
// Empty when it is not a private folder of this user.
std::string instance_lock_folder();

enum class InstanceLock { taken, already_running, unavailable };

// Takes the lock file for `name` in `lock_folder` and keeps it until the
// process ends; `error` says why when the answer is unavailable.
InstanceLock take_instance_lock(const std::string& lock_folder, const std::string& name, std::string* error);

// Deletes the lock files in `lock_folder` that no running copy holds.
void sweep_instance_locks(const std::string& lock_folder);

}  // namespace zolt::detail
