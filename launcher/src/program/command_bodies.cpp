#include "program/command_bodies.h"

#include "core/commands.h"
#include "native/cmd_settings.h"
#include "native/cmd_state.h"
#include "packages/nup_import.h"
#include "relay/hosting.h"
#include "setup/dumpcheck.h"
#include "setup/setup_run.h"

namespace launcher {

void install_command_bodies(Dispatcher& dispatcher) {
  install_core_commands(dispatcher);
  install_dump_commands(dispatcher);
  install_state_commands(dispatcher);
  install_setup_run_commands(dispatcher);
  install_packages_commands(dispatcher);
  install_settings_commands(dispatcher);
  install_relay_commands(dispatcher);
}

}  // namespace launcher
