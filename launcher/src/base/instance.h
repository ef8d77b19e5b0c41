// One launcher per settings folder: the first one holds a lock file there
// and listens on a local socket; a second one asks it to come to the front
// and ends, as desktop launchers do.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace launcher {

enum class InstanceRole {
  first,      // this launcher holds the folder and listens
  forwarded,  // another launcher holds it and was asked to come forward
  unknown,    // the lock could not be taken or the other one did not answer
  unwritable,  // the settings folder cannot be made or written
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::unknown;
  std::string detail;  // why, for `unknown`
};

// Claims `settings_dir` (created when missing) for this process. As the
// first launcher, `on_activate` runs on a listener thread each time a later
// one asks; until it is set (set_instance_activate) such asks are answered
// and ignored. `wait_ms` bounds how long a second launcher waits for the
// first to listen and answer.
InstanceClaim claim_launcher_instance(const std::filesystem::path& settings_dir, int wait_ms = 3000);

// Removes the socket this launcher listens on, at its clean exit; the lock
// file stays and its lock ends with the process.
void release_launcher_instance();

// What the first launcher does when a later one asks it to come forward.
void set_instance_activate(std::function<void()> on_activate);

// Where the socket of `settings_dir` lives: in the folder when the path is
// short enough for a socket address, else in a private folder under /tmp.
std::filesystem::path instance_socket_path(const std::filesystem::path& settings_dir);

}  // namespace launcher
