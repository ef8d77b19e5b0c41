// The web UI's save commands: backups (status, list, make, restore), the
// iCloud Drive status, and the import from another emulator or a folder.
#pragma once

namespace launcher {

class Dispatcher;

void install_save_commands(Dispatcher& dispatcher);

}  // namespace launcher
