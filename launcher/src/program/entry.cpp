/*
 * Turns the command line into a relay host run, a play without a window, or the launcher window.
 * launcher_main answers help and version first, then picks the mode and refuses unknown arguments;
 * the host and play runs end the process there. A window run claims the settings folder, builds
 * the application context and passes the shell its callbacks. Through these, setup_app runs at the
 * start and window_close_handler on window events, and the window placement one saves is what the
 * other restores.
 */
#include "program/entry.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/game_settings.h"
#include "base/fsutil.h"
#include "base/ini.h"
#include "base/instance.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/version.h"
#include "core/config.h"
#include "native/cmd_state.h"
#include "relay/hosting.h"
#include "shell/app.h"

namespace launcher {

namespace {

constexpr const char* kLauncherUsage = "Usage: brenvia-launcher [option] (--help lists the options)\n";
constexpr const char* kLauncherHelp =
    "Usage: brenvia-launcher [option]\n"
    "Korvane Launcher: sets up, starts and keeps the Brenvia game.\n"
    "\n"
    "Without an option the launcher window opens; a second launcher on the same\n"
    "settings folder brings the first one's window to the front instead.\n"
    "\n"
    "Options:\n"
    "  --play [--game FOLDER]  run the game without the window, with the game files\n"
    "                          chosen in the window, in the game folder the\n"
    "                          settings name unless --game names one\n"
    "  --host [relay options]  run a co-op relay host without the window, until it\n"
    "                          is stopped (Ctrl+C)\n"
    "  --help, -h              print this text and exit\n"
    "  --version               print the launcher's version and exit\n"
    "\n"
    "Relay options (after --host):\n";
// After the relay options: what a wrong one answers.
constexpr const char* kLauncherHelpEnd =
    "\n"
    "A relay option it does not know, one without its value or a value out of\n"
    "range prints what is wrong and the usage, and ends with 2; an address it\n"
    "cannot listen on prints \"cannot listen on ADDRESS:PORT: REASON\" and ends with 1.\n";

// These sizes are in scaled units, pixels divided by the monitor's scale. A 2880x1800 monitor at
// scale 2 counts as 1440x900 and is therefore not small.
constexpr double kSmallScreenWidth = 1400;
constexpr double kSmallScreenHeight = 800;
// Saving and restoring share these minimums, so a placement that was saved is not refused for its
// smallness at the next start.
constexpr double kSmallestWidth = 900;
constexpr double kSmallestHeight = 440;
constexpr double kProbeRight = 40;
constexpr double kProbeDown = 20;

bool has_arg(const std::vector<std::string>& args, std::string_view a) {
  for (const std::string& s : args) {
    if (s == a) return true;
  }
  return false;
}

// A missing value and a blank one both come out empty, and " Auto " comes out as "auto", so
// callers compare with lower-case words only.
std::string clean(const std::optional<std::string>& value) {
  return ascii_lower(trim_unicode(value.value_or("")));
}

struct ContextJob {
  // Starts as a failure, so the job cannot pass for built until build_context has stored its
  // result.
  Result<AppContext> context = fail("not built");
};

void* build_context(void* data) {
  static_cast<ContextJob*>(data)->context = build_app_context();
  return nullptr;
}

}  // namespace

// The host flag is looked for first and wins over the play flag. With neither, the kind keeps its
// default and only the updated flag is read.
RunMode select_mode(const std::vector<std::string>& args) {
  RunMode mode;
  if (has_arg(args, "--host")) {
    mode.kind = RunMode::Kind::host;
    return mode;
  }
  if (has_arg(args, "--play")) {
    mode.kind = RunMode::Kind::play;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "--game") continue;
      if (i + 1 < args.size()) mode.game_dir = fs::path(args[i + 1]);
      // The first --game decides, even when no folder follows it; game_dir then stays unset.
      break;
    }
    return mode;
  }
  mode.updated = has_arg(args, "--updated");
  return mode;
}

// Returns the first argument the mode does not take, or nothing. Host arguments pass unchecked
// because relay_host_main receives the whole list and the relay options are not known here.
std::optional<std::string> unknown_argument(const RunMode& mode, const std::vector<std::string>& args) {
  if (mode.kind == RunMode::Kind::host) return std::nullopt;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--updated") continue;
    // What macOS itself may add to an app it starts: Finder's process serial
    // number, and a user default given as a name and its value.
    if (a.rfind("-psn_", 0) == 0) continue;
    // Name and value are skipped together, so "-AppleLanguages (de)" passes as one. When the value
    // is missing, the index runs past the end and the loop stops.
    if (a.rfind("-NS", 0) == 0 || a.rfind("-Apple", 0) == 0) {
      ++i;  // its value
      continue;
    }
    if (mode.kind == RunMode::Kind::play && a == "--play") continue;
    // Accepted in a play only; in a window run --game is returned as unknown.
    if (mode.kind == RunMode::Kind::play && a == "--game") {
      ++i;  // its folder
      continue;
    }
    return a;
  }
  return std::nullopt;
}

// Maximizes on a small screen, otherwise restores the saved size and then the position. A step
// that fails ends the work and leaves the window as it is at that point.
void place_window(shell::WindowOps& window, const std::optional<Placement>& saved) {
  const auto monitor = window.current_monitor();
  // The outer value is empty when the query failed, the inner one when there is no current
  // monitor.
  if (!monitor || !monitor->has_value()) return;
  const shell::Monitor& m = **monitor;
  // Written as a negated comparison so that a NaN scale is refused along with zero and negative
  // ones, before it divides anything.
  if (!(m.scale > 0)) return;
  const double width = m.width / m.scale;
  const double height = m.height / m.scale;
  if (width <= kSmallScreenWidth || height < kSmallScreenHeight) {
    (void)window.maximize();
    return;
  }
  if (!saved) return;
  const Placement& p = *saved;
  // The size must fit the current monitor, even if the saved position lies on another. NaN fails
  // these comparisons too and leaves the window alone.
  if (!(p.width >= kSmallestWidth && p.width <= width && p.height >= kSmallestHeight &&
        p.height <= height)) {
    return;
  }
  if (!window.set_inner_size(p.width, p.height)) return;
  const auto monitors = window.available_monitors();
  if (!monitors) return;
  // A point 40 right of and 20 below the saved corner must lie on some monitor, so that part of
  // the window's top can be reached. With one monitor starting at 0, a saved x of -30 probes 10
  // and is restored, while -50 probes -10 and is not; the size set above stays either way.
  const double px = p.x + kProbeRight;
  const double py = p.y + kProbeDown;
  for (const shell::Monitor& each : *monitors) {
    if (!(each.scale > 0)) continue;
    const double left = each.x / each.scale;
    const double top = each.y / each.scale;
    const double right = left + each.width / each.scale;
    const double bottom = top + each.height / each.scale;
    if (px >= left && px <= right && py >= top && py <= bottom) {
      (void)window.set_position(p.x, p.y);
      return;
    }
  }
}

// Returns nothing when the window is maximized, minimized or too small, or when a query fails, so
// the caller keeps the placement saved earlier. An inner size of 2400x1500 at scale 2 is returned
// as 1200x750.
std::optional<Placement> placement_to_save(shell::WindowOps& window) {
  const auto maximized = window.is_maximized();
  if (!maximized || *maximized) return std::nullopt;
  const auto minimized = window.is_minimized();
  if (!minimized || *minimized) return std::nullopt;
  const auto scale = window.scale_factor();
  const auto inner = window.inner_size();
  const auto outer = window.outer_position();
  if (!scale || !inner || !outer || !(*scale > 0)) return std::nullopt;
  const double width = inner->width / *scale;
  const double height = inner->height / *scale;
  if (width < kSmallestWidth || height < kSmallestHeight) return std::nullopt;
  return Placement{outer->x / *scale, outer->y / *scale, width, height};
}

// Brings the [net] keys of brv.ini back to fixed values before a play can read them. Keys that are
// absent are not added, and the file is written only if ini_set reported a change.
void reset_link_play_keys(const fs::path& game_dir) {
  const fs::path path = game_dir / "brv.ini";
  std::optional<IniDoc> doc = read_ini_file(path, inigrammar::kBrvIni);
  if (!doc) return;
  bool changed = false;
  const auto set = [&](std::string_view key, std::string_view value) {
    if (ini_set(*doc, "net", key, value)) changed = true;
  };

  // Unlike the keys below, a protocol that is present but blank is rewritten as well.
  if (const auto protocol = ini_get(*doc, "net", "protocol"); protocol && clean(protocol) != "native") {
    set("protocol", "native");
  }
  if (const auto mode = ini_get(*doc, "net", "mode")) {
    const std::string m = clean(mode);
    if (!m.empty() && m != "0" && m != "off" && m != "auto") set("mode", "auto");
  }
  if (const auto internet = ini_get(*doc, "net", "internet")) {
    const std::string v = clean(internet);
    // Blank and the four spellings of off are left as written; "1" or "yes", for example, becomes
    // "false".
    if (!v.empty() && v != "0" && v != "no" && v != "off" && v != "false") set("internet", "false");
  }
  for (const std::string_view key : {"relay", "room_code"}) {
    if (const auto v = ini_get(*doc, "net", key); v && !clean(v).empty()) set(key, "");
  }
  if (!changed) return;
  if (const Status written = write_ini_file(path, *doc); !written) {
    std::fprintf(stderr, "Zaza Duze reset: %s\n", written.error().c_str());
  }
}

// Returns true only when a script was handed to run. A file that is absent, cannot be renamed or
// read, or is not UTF-8 gives false.
bool eval_file_step(const fs::path& path, const std::function<void(std::string script)>& run) {
  // Taken by a rename before it is read: a script written over it while it
  // was read then stays for the next look, where a delete after the read
  // would have removed it unread.
  if (!is_file(path)) return false;
  const fs::path taken = path.string() + ".taken";
  if (!rename_path(path, taken)) return false;
  Result<std::string> text = read_file(taken);
  if (!text || !is_valid_utf8(*text)) {
    // Back for the next look, unless a newer file has arrived meanwhile; a
    // folder without hard links gets it back by a rename.
    std::error_code linked;
    // Creating a hard link fails when the target exists, so a newer script at path is never
    // overwritten. After a successful link the taken name is removed and the file remains under
    // its first name.
    fs::create_hard_link(taken, path, linked);
    if (linked && !entry_exists(path)) {
      (void)rename_path(taken, path);
    } else {
      (void)remove_file(taken);
    }
    return false;
  }
  (void)remove_file(taken);
  // The taken file is removed before this, so a script is not picked up again by the next look.
  run(std::move(text.value()));
  return true;
}

// Loops without end on its own thread and holds app by reference, so app must stay alive as long
// as it runs.
void eval_file_watcher(shell::App& app, std::string window_label, fs::path path) {
  const auto run = [&app, &window_label](std::string script) {
    // The script is evaluated on the main thread, and the window is looked up only there because
    // it may be gone by then. The label is copied since the posted work runs later.
    app.run_on_main([&app, window_label, script = std::move(script)]() mutable {
      if (shell::Window* w = app.window(window_label)) (void)w->eval(std::move(script));
    });
  };
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    eval_file_step(path, run);
  }
}

shell::Window* main_window(shell::App& app) { return app.window("main"); }

void setup_app(shell::App& app, const LauncherParts& parts) {
  // An activation request posts its window work to the main thread, where the window is looked up
  // afresh.
  set_instance_activate([&app] {
    app.run_on_main([&app] {
      if (shell::Window* window = main_window(app)) (void)window->present();
    });
  });
  const SettingsView settings = parts.read_settings ? parts.read_settings(app) : SettingsView{};
  if (shell::Window* window = main_window(app)) place_window(*window, settings.window);

  // A settings pair a stopped launcher left half written is settled before
  // anything reads it.
  const fs::path game_dir = game_dir_from_config(settings.game_dir);
  (void)settle_settings_pair(game_dir);
  reset_link_play_keys(game_dir);

  if (const std::optional<fs::path> self = launcher_self_path(); self && parts.start_housekeeping) {
    parts.start_housekeeping(app, *self);
  }

  const char* eval_file = std::getenv("BRV_LAUNCHER_EVAL_FILE");
  if (eval_file && is_valid_utf8(eval_file) && main_window(app)) {
    std::thread(eval_file_watcher, std::ref(app), std::string("main"), fs::path(eval_file)).detach();
  }
}

void window_close_handler(shell::App& app, const LauncherParts& parts, shell::Window& window,
                          shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::close_requested) return;
  // While an update is being applied the close is refused and nothing is saved.
  if (parts.update_applying && parts.update_applying(app)) {
    event.prevent_close();
    return;
  }
  const std::optional<Placement> place = placement_to_save(window);
  if (!place) return;
  const SettingsView settings = parts.read_settings ? parts.read_settings(app) : SettingsView{};
  // An unchanged placement is not written again; having none saved counts as different.
  if (settings.window == place) return;
  if (parts.save_window) parts.save_window(app, *place);
}

// Returns the exit code instead of exiting, and the first matching argument wins. It runs before
// the mode is chosen, so --help after --host prints this text too.
std::optional<int> answer_information_arguments(const std::vector<std::string>& args, std::FILE* out) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kLauncherHelp, out);
      std::fputs(kRelayHostOptionsHelp, out);
      std::fputs(kLauncherHelpEnd, out);
      return 0;
    }
    if (args[i] == "--version") {
      std::fprintf(out, "brenvia-launcher %s\n", std::string(kLauncherVersion).c_str());
      return 0;
    }
  }
  return std::nullopt;
}

int launcher_main(int argc, char** argv, LauncherParts parts) {
  std::vector<std::string> args(argv, argv + argc);
  if (const std::optional<int> code = answer_information_arguments(args, stdout)) {
    std::fflush(stdout);
    std::exit(*code);
  }
  const RunMode mode = select_mode(args);
  if (const std::optional<std::string> unknown = unknown_argument(mode, args)) {
    std::fprintf(stderr, "brenvia-launcher: unknown argument %s\n%s", unknown->c_str(), kLauncherUsage);
    std::exit(2);
  }
  // Both runs without a window leave here, before the settings folder is claimed, so an open
  // launcher window does not stop them.
  if (mode.kind == RunMode::Kind::host) std::exit(parts.relay_host_main(args));
  if (mode.kind == RunMode::Kind::play) {
    std::exit(parts.headless_play(mode.game_dir, tools_dir()));
  }
  updated_flag.store(mode.updated);

  // One window per settings folder: a second launcher brings the first
  // one's window forward and ends.
  if (const std::optional<fs::path> settings = settings_dir(); settings && parts.single_instance) {
    const InstanceClaim claim = claim_launcher_instance(*settings);
    if (claim.role == InstanceRole::forwarded) {
      std::fprintf(stderr, "Korvane Launcher is already running; its window was brought to the front.\n");
      std::exit(0);
    }
    if (claim.role == InstanceRole::unwritable) {
      const char* what_to_do = kHostPlatform == Platform::gnu_linux
                                   ? "Make the folder writable, or set XDG_CONFIG_HOME to a folder that is."
                                   : "Make the folder writable.";
      const std::string sentence = "Korvane Launcher cannot start: its settings folder " +
                                   slash_path_text(*settings) + " cannot be written (" + claim.detail + "). " +
                                   what_to_do;
      std::fprintf(stderr, "%s\n", sentence.c_str());
      std::fflush(stderr);
      if (parts.show_fatal) parts.show_fatal("Korvane", sentence);
      std::exit(1);
    }
    // Only the launcher that holds the claim deals with a damaged configuration. The note is
    // printed before it is moved into the settings note.
    if (claim.role == InstanceRole::first) {
      if (std::optional<std::string> note = keep_damaged_launcher_config(*settings)) {
        std::fprintf(stderr, "%s\n", note->c_str());
        set_settings_note(std::move(*note));
      }
    }
    if (claim.role == InstanceRole::unknown) {
      std::fprintf(stderr, "Korvane Launcher seems to be running already, but it did not answer (%s).\n",
                   claim.detail.c_str());
      std::exit(1);
    }
  }

  shell::AppSpec spec;
  if (parts.register_states) parts.register_states(spec.states);
  spec.commands = parts.commands;
  // The callbacks hold their own copies of parts, because spec is moved away into run_window.
  spec.window_events = [parts](shell::App& app, shell::Window& window, shell::WindowEvent& event) {
    window_close_handler(app, parts, window, event);
  };
  spec.setup = [parts](shell::App& app) { setup_app(app, parts); };

  // The context is built on a thread of its own with a large stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  // The size is 8 x 1,048,576 bytes. The checks run in order and stop at the first failure, so the
  // thread is created only with the stack size set.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  // job lives on this stack and the thread writes to it, so it may be read only after the join.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "cannot build the application context: %s\n", job.context.error().c_str());
    std::exit(101);
  }
  // Lives for the whole process, as the application that refers to it.
  spec.context = new AppContext(std::move(job.context.value()));

  const Result<int> ran =
      parts.run_window ? parts.run_window(std::move(spec)) : Result<int>(fail("this program has no window"));
  // The claim is given up once the window run has ended, before the result is looked at, so a
  // failed run releases it too.
  release_launcher_instance();
  if (!ran) {
    std::fprintf(stderr, "error while running the launcher: %s\n", ran.error().c_str());
    std::exit(101);
  }
  return *ran;
}

}  // namespace launcher
