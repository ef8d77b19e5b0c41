// The bodies of the commands with which the page learns what state the
// launcher and the game folder are in, picks game files and starts the game:
// launcher_state, get_overview, setup_status, open_setup_log, pick_folder,
// pick_nup, pick_nsp, play and game_status.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// Whether this run was started by the self-updater (--updated); taken with
// one exchange by the first launcher_state call.
inline std::atomic<bool> updated_flag{false};

// A sentence about the launcher's own settings for the page's first look
// (a damaged launcher.json moved aside); taken by the first launcher_state.
void set_settings_note(std::string note);

class AppHandle;
class Dispatcher;
struct Config;

namespace shell {
class App;
}

// One native file or folder dialog.
struct PickRequest {
  std::string title;
  std::optional<std::string> start;  // an existing folder, or none
  // (name, patterns such as "*.nup"); empty: every file.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// The window shell's dialogs; each blocks its caller until the user answers
// and gives none when cancelled or when no dialog can be shown.
class FilePickers {
 public:
  virtual ~FilePickers() = default;
  virtual std::optional<std::string> pick_folder(const PickRequest& request) = 0;
  virtual std::optional<std::string> pick_file(const PickRequest& request) = 0;
};

// The dialogs the pickers use; none (the start) makes every picker answer null.
void set_file_pickers(std::shared_ptr<FilePickers> pickers);
// The dialogs of the running window application.
std::shared_ptr<FilePickers> shell_file_pickers(shell::App& app);

// Starts the play flow for the game folder: refuses while the game runs,
// or without the game executable; else stores the first game status and
// starts the play thread.
using StartPlay =
    std::function<Status(AppHandle& app, const fs::path& game_dir, bool minimize_on_play)>;

// The play flow's checks, ending with the not-available answer while the
// launcher has no play flow of its own.
Status start_play_unavailable(AppHandle& app, const fs::path& game_dir, bool minimize_on_play);

// "{} was not found in {}. Put the launcher next to {0} or set the game folder in Settings."
std::string game_not_found_text(const fs::path& game_dir);

struct StateCommandsHost {
  std::function<fs::path()> tools_root;  // the launcher's tools folder
  StartPlay start_play;
  // Where a problem report made now would be saved, as words for the page
  // ("on your Desktop"); none leaves the launcher state without it.
  std::function<std::string(const fs::path& game_dir)> report_place;
};
StateCommandsHost default_state_commands_host();

// The launcher_state answer for the settings: readiness, overview, the game
// files in use, version, whether this start followed an update and the
// settings note (null without one), and where a problem report would go
// (null without one).
nlohmann::ordered_json launcher_state_json(const Config& config, const fs::path& tools_root,
                                           const std::string& version, bool updated,
                                           const std::optional<std::string>& settings_note = std::nullopt,
                                           const std::optional<std::string>& report_place = std::nullopt);

// What the window's Play and headless play both check and write before a
// play: the readiness of the settings' game files and game folder (its
// sentence when they are not ready), then the game paths in brv.ini. The
// game folder on success. `kind`, when given, gets the readiness kind.
Result<fs::path> ready_to_play(const Config& config, const fs::path& tools_root, std::string* kind = nullptr);

// The play command's steps before the play flow: the guards, readiness, the
// game paths and the active profile in brv.ini; then `start_play`.
Status play_game(AppHandle& app, const fs::path& tools_root, const StartPlay& start_play);

void install_state_commands(Dispatcher& dispatcher);
void install_state_commands(Dispatcher& dispatcher, StateCommandsHost host);

}  // namespace launcher
