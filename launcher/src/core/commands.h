// The bodies of the commands that belong to the command layer itself:
// get_config, save_config and test_report.
#pragma once

namespace launcher {

class Dispatcher;

void install_core_commands(Dispatcher& dispatcher);

}  // namespace launcher
