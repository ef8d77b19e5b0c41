// The single-instance lock of a game folder: one lock file per folder, in a
// folder fixed per user, named as gamelock says (the launcher probes it).
#pragma once

#include <string>

namespace zolt::detail {

// "/tmp/brv-<uid>/", whatever TMPDIR or XDG_RUNTIME_DIR say; created 0700.
// Empty when it is not a private folder of this user.
std::string instance_lock_folder();

enum class InstanceLock { taken, already_running, unavailable };

// Takes the lock file for `name` (gamelock::lock_file_name) in `lock_folder` and keeps it until the
// process ends; `error` says why when the answer is unavailable.
InstanceLock take_instance_lock(const std::string& lock_folder, const std::string& name, std::string* error);

// Deletes the lock files in `lock_folder` that no running copy holds.
void sweep_instance_locks(const std::string& lock_folder);

}  // namespace zolt::detail
