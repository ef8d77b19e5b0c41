// The launcher's process entry: the relay host mode (--host), headless play
// (--play) or the window application, and what the window application does
// once its main window exists.
#pragma once

#include <cstdio>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace launcher {

namespace fs = std::filesystem;

struct RunMode {
  enum class Kind { host, play, window };
  Kind kind = Kind::window;
  std::optional<fs::path> game_dir;  // play: the folder after the first --game
  bool updated = false;              // window: --updated was given
};

// The mode the arguments (program path first) ask for.
RunMode select_mode(const std::vector<std::string>& args);

// The first argument the mode does not take (the relay host checks its own);
// none when all are understood.
std::optional<std::string> unknown_argument(const RunMode& mode, const std::vector<std::string>& args);

// A window placement in logical pixels, as launcher.json keeps it.
struct Placement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Placement&) const = default;
};

// What the entry reads of the launcher settings.
struct SettingsView {
  std::string game_dir;              // the `game_dir` text
  std::optional<Placement> window;   // the saved placement
};

// The parts of the launcher the entry hands work to. Each is one call into
// the module that owns it; default_launcher_parts() fills them.
struct LauncherParts {
  std::function<int(const std::vector<std::string>& args)> relay_host_main;
  std::function<int(const std::optional<fs::path>& game_dir, const fs::path& tools_dir)> headless_play;
  // Registers the managed states, in their order.
  std::function<void(shell::StateRegistry& states)> register_states;
  shell::CommandHandler commands;
  std::function<SettingsView(shell::App& app)> read_settings;
  // Stores the placement as launcher.json's `window`; a failure is dropped.
  std::function<void(shell::App& app, const Placement& place)> save_window;
  // UpdateState.applying: the window may not close.
  std::function<bool(shell::App& app)> update_applying;
  // Sets UpdateState.housekeeping and starts the start-up housekeeping thread.
  std::function<void(shell::App& app, const fs::path& self_path)> start_housekeeping;
  // Take the settings folder's single-instance claim before the window opens.
  bool single_instance = true;
  // Builds the application and runs its event loop (the desktop area's
  // shell::run_app); a program without it refuses the window mode.
  std::function<Result<int>(shell::AppSpec spec)> run_window;
  // Shows a sentence that ends the launcher before its window in a native
  // message box and returns once it is dismissed (or at once without a
  // display): started from a desktop icon, standard error is never seen.
  std::function<void(const std::string& title, const std::string& text)> show_fatal;
};

LauncherParts default_launcher_parts();

// The program's entry. Returns only in the window mode, with the event
// loop's exit code.
int launcher_main(int argc, char** argv, LauncherParts parts);

// `--help` and `--version` anywhere after the program: the text printed to
// `out` and the exit code; none for every other command line.
std::optional<int> answer_information_arguments(const std::vector<std::string>& args, std::FILE* out);

// Window placement from the saved one, on start.
void place_window(shell::WindowOps& window, const std::optional<Placement>& saved);

// The placement worth saving when the window closes, or none.
std::optional<Placement> placement_to_save(shell::WindowOps& window);

// The setup hook: placement, Zaza Duze reset, housekeeping, eval-file watcher.
void setup_app(shell::App& app, const LauncherParts& parts);

// Keeps the window open while an update is put in place; else saves the
// placement before it closes.
void window_close_handler(shell::App& app, const LauncherParts& parts, shell::Window& window,
                          shell::WindowEvent& event);

shell::Window* main_window(shell::App& app);

// Resets the co-op keys of the game's brv.ini that must not survive a start.
void reset_link_play_keys(const fs::path& game_dir);

// One look at the eval file: runs and removes it when it holds UTF-8 text.
// Returns whether it ran.
bool eval_file_step(const fs::path& path, const std::function<void(std::string script)>& run);

// Looks at the eval file every 300 ms, forever; the script goes to the page
// of the window of that label while it exists.
[[noreturn]] void eval_file_watcher(shell::App& app, std::string window_label, fs::path path);

}  // namespace launcher
