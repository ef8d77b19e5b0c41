/*
 * Fills one dispatcher with the launcher's commands by calling the install function of each area
 * in turn. Two areas take a host struct of callbacks as well: the state commands are handed the
 * play start and the report place here, and the shader storage commands the disk checks and the
 * setup log.
 */
#include "program/command_bodies.h"

#include "core/commands.h"
#include "native/cmd_settings.h"
#include "native/cmd_state.h"
#include "packages/nup_import.h"
#include "play/session.h"
#include "relay/hosting.h"
#include "report/report.h"
#include "report/report_commands.h"
#include "saves/save_commands.h"
#include "setup/dumpcheck.h"
#include "setup/preflight.h"
#include "setup/setup_run.h"
#include "setup/setup_status.h"
#include "shaders/storage_commands.h"
#include "steam/shortcuts.h"
#include "update/update_commands.h"

namespace launcher {

namespace {

StorageCommandHost storage_command_host() {
  StorageCommandHost host;
  host.storage.write_test = [](const fs::path& dir) -> std::optional<std::string> {
    // A failed test travels on as readable text; an empty answer means that the folder passed.
    if (const std::optional<WriteTestError> error = write_test(dir)) return explain_io_error(*error);
    return std::nullopt;
  };
  host.storage.free_space = [](const fs::path& dir) { return free_space(dir); };
  host.storage.volume_label = [](const fs::path& dir) { return volume_label(dir); };
  host.setup_log = [](const fs::path& game_dir) { return rotate_setup_log(game_dir); };
  return host;
}

}  // namespace

void install_command_bodies(Dispatcher& dispatcher) {
  install_core_commands(dispatcher);
  install_dump_commands(dispatcher);
  // The defaults come first and two callbacks are then replaced, all before the struct is moved
  // into the install call.
  StateCommandsHost state_host = default_state_commands_host();
  state_host.start_play = [](AppHandle& app, const fs::path& game_dir, bool minimize_on_play) {
    return start_play(app, game_dir, minimize_on_play);
  };
  state_host.report_place = [](const fs::path& game_dir) {
    const ReportHost host = report_host();
    // Without a home callback the report place is worked out with no home folder.
    return report_place(game_dir, host.home ? host.home() : std::nullopt);
  };
  install_state_commands(dispatcher, std::move(state_host));
  install_setup_run_commands(dispatcher);
  install_packages_commands(dispatcher);
  install_settings_commands(dispatcher);
  install_shader_storage_commands(dispatcher, storage_command_host());
  install_relay_commands(dispatcher);
  install_save_commands(dispatcher);
  install_update_commands(dispatcher);
  install_steam_commands(dispatcher);
  install_report_commands(dispatcher);
}

}  // namespace launcher
