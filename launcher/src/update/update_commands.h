// The release and self-update commands: get_releases, list_builds,
// install_update, install_version and cancel_update.
#pragma once

namespace launcher {

class Dispatcher;

void install_update_commands(Dispatcher& dispatcher);

}  // namespace launcher
