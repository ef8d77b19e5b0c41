/*
 * Tells the page how the launcher and the game folder stand, shows the file dialogs and starts the
 * game. The installed commands take the tools folder and the play starter from a host struct
 * copied into their lambdas, so a caller can supply its own. The dialogs in use and the settings
 * note are process-wide, each behind its own mutex. Play is a chain that ends at the first
 * failure: guards, readiness, game paths, active profile, then the host's starter.
 */
#include "native/cmd_state.h"

#include <mutex>
#include <utility>
#include <system_error>

#include "base/child.h"
#include "base/game_settings.h"
#include "base/paths.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/game_lock.h"
#include "core/dispatch.h"
#include "core/guards.h"
#include "core/states.h"
#include "native/profiles.h"
#include "setup/gamebuild.h"
#include "setup/setup_run.h"
#include "setup/stages.h"
#include "shell/shell.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

// Guards the pointer alone, not the dialogs behind it.
std::mutex g_pickers_lock;
std::shared_ptr<FilePickers> g_pickers;

// Hands out a copy of the pointer, so the lock is free again while a dialog is open, and pickers
// replaced meanwhile live until their last caller is done.
std::shared_ptr<FilePickers> current_pickers() {
  std::lock_guard guard(g_pickers_lock);
  return g_pickers;
}

// Keeps a plain reference to the application, which must therefore outlive every shared pointer to
// this object.
class ShellPickers final : public FilePickers {
 public:
  explicit ShellPickers(shell::App& app) : app_(app) {}

  std::optional<std::string> pick_folder(const PickRequest& request) override {
    return app_.pick_folder(options(request));
  }
  std::optional<std::string> pick_file(const PickRequest& request) override {
    return app_.pick_file(options(request));
  }

 private:
  // Copied field by field: a new field in PickRequest reaches the dialog only with a line here as
  // well.
  static shell::PickOptions options(const PickRequest& request) {
    shell::PickOptions out;
    out.title = request.title;
    out.start = request.start;
    out.filters = request.filters;
    return out;
  }
  shell::App& app_;
};

// The start folder when it names a folder; the dialog's own place otherwise.
std::optional<std::string> start_folder(const std::optional<std::string>& start) {
  if (!start) return std::nullopt;
  std::error_code ec;
  // The error_code form does not throw when the path cannot be examined; such a path counts as no
  // folder, and the dialog opens without a start.
  if (!fs::is_directory(fs::path(*start), ec)) return std::nullopt;
  return start;
}

ordered_json picked(const std::optional<std::string>& path) {
  if (!path) return ordered_json(nullptr);
  return slash_path_text(fs::path(*path));
}

// Null covers both a cancelled dialog and having no dialogs at all; the page cannot tell them
// apart.
CommandResult pick(bool folder, PickRequest request) {
  const std::shared_ptr<FilePickers> pickers = current_pickers();
  if (!pickers) return ordered_json(nullptr);
  return picked(folder ? pickers->pick_folder(request) : pickers->pick_file(request));
}

// The overview with the build script looked for in `tools_root`, as the
// readiness check does.
ordered_json overview_json(const Config& config, const fs::path& tools_root) {
  FolderOverview overview = folder_overview(config.game_dir);
  // Has to follow folder_overview, since it replaces the value that call left in the field.
  overview.builds_exe = build_script_exists(tools_root);
  return to_json(overview);
}

fs::path config_game_dir(AppHandle& app) {
  return game_dir_from_config(read_launcher_config(app).game_dir);
}

ordered_json setup_status_answer(AppHandle& app, const fs::path& tools_root) {
  const fs::path game_dir = config_game_dir(app);
  // A snapshot: filling in "idle" below does not touch the shared progress.
  SetupProgress progress = app.setup()->progress.copy();
  if (progress.state.empty()) progress.state = "idle";
  // Without a build script there is no build to compare, so it counts as current: `rebuild` is
  // then false and `complete` hangs on the shader results alone.
  const BuildState build =
      build_script_exists(tools_root) ? game_build_current(game_dir, tools_root) : BuildState::current;
  ordered_json out;
  out["progress"] = to_json(progress);
  // A stale build gives `complete` false and `rebuild` true, even when the shader results are
  // ready.
  out["complete"] = build == BuildState::current && shader_results_ready(game_dir);
  out["started"] = setup_started(game_dir);
  out["rebuild"] = build == BuildState::stale;
  return out;
}

CommandResult open_setup_log(CommandContext& ctx) {
  const fs::path log = config_game_dir(ctx.app) / "setup.log";
  std::error_code ec;
  // Tested before the system is asked to open it, so the page gets a sentence saying why there is
  // nothing to show.
  if (!fs::is_regular_file(log, ec)) {
    return fail("There is no setup log yet: it is written when Set up starts.");
  }
  if (Status s = open_with_system(slash_path_text(log)); !s) return fail(s.error());
  return ordered_json(nullptr);
}

}  // namespace

// Replaces the dialogs for later picks; a null pointer turns them off again.
void set_file_pickers(std::shared_ptr<FilePickers> pickers) {
  std::lock_guard guard(g_pickers_lock);
  g_pickers = std::move(pickers);
}

std::shared_ptr<FilePickers> shell_file_pickers(shell::App& app) {
  return std::make_shared<ShellPickers>(app);
}

std::string game_not_found_text(const fs::path& game_dir) {
  return "brv was not found in " + slash_path_text(game_dir) +
         ". Put the launcher next to brv or set the game folder in Settings.";
}

// Never succeeds. The checks run first so that the player hears the more useful reason, a running
// game or a missing executable, before the general one.
Status start_play_unavailable(AppHandle& app, const fs::path& game_dir, bool /*minimize_on_play*/) {
  const bool running =
      app.play().status.with([](const GameStatus& s) { return s.state == "running"; });
  if (running) return fail("The game is already running.");
  std::error_code ec;
  if (!fs::is_regular_file(game_dir / "brv", ec)) return fail(game_not_found_text(game_dir));
  return fail(not_available_text("play"));
}

// The tools folder is a function, so it is looked up at each command and not fixed at install
// time. `report_place` stays empty here, which makes that field null in the launcher state.
StateCommandsHost default_state_commands_host() {
  StateCommandsHost host;
  host.tools_root = [] { return tools_dir(); };
  host.start_play = start_play_unavailable;
  return host;
}

namespace {

std::mutex g_note_lock;
std::optional<std::string> g_settings_note;

// Reads and clears the note under one lock, so two calls at the same time cannot both show it.
std::optional<std::string> take_settings_note() {
  std::lock_guard guard(g_note_lock);
  return std::exchange(g_settings_note, std::nullopt);
}

}  // namespace

// A second note set before the first is taken replaces it.
void set_settings_note(std::string note) {
  std::lock_guard guard(g_note_lock);
  g_settings_note = std::move(note);
}

ordered_json launcher_state_json(const Config& config, const fs::path& tools_root,
                                 const std::string& version, bool updated,
                                 const std::optional<std::string>& settings_note,
                                 const std::optional<std::string>& report_place) {
  const Readiness readiness = setup_next_action(config, tools_root);
  const ordered_json overview = overview_json(config, tools_root);
  ordered_json out;
  out["readiness"] = to_json(readiness);
  // The overview's fields are spread over the top level of the answer, not nested. The assignments
  // after this loop would overwrite an overview field with the same name, so new names must
  // differ.
  for (auto it = overview.begin(); it != overview.end(); ++it) out[it.key()] = it.value();
  if (readiness.files) {
    out["dump"] = ordered_json{{"path", readiness.files->display},
                               {"kind", readiness.files->kind},
                               {"version", readiness.files->version}};
  } else {
    // Null rather than left out, so the key is present in every answer.
    out["dump"] = nullptr;
  }
  out["version"] = version;
  out["updated"] = updated;
  out["settings_note"] = settings_note ? ordered_json(*settings_note) : ordered_json(nullptr);
  out["report_place"] = report_place ? ordered_json(*report_place) : ordered_json(nullptr);
  return out;
}

Result<fs::path> ready_to_play(const Config& config, const fs::path& tools_root, std::string* kind) {
  const Readiness readiness = setup_next_action(config, tools_root);
  // Filled before the check below, so the caller learns the kind on failure too.
  if (kind) *kind = readiness.kind;
  // Both halves are needed: `files` is dereferenced below, and nothing is written to the game
  // folder unless the readiness check passes.
  if (readiness.kind != "ready" || !readiness.files) return fail(readiness.detail);
  const fs::path game_dir = game_dir_from_config(config.game_dir);
  const ReadyFiles& files = *readiness.files;
  if (Status s = write_game_paths(game_dir, files.exefs, files.romfs, files.romfs_base, files.aoc_dir);
      !s) {
    return fail(s.error());
  }
  return game_dir;
}

// The guards come first because the later steps write to brv.ini.
Status play_game(AppHandle& app, const fs::path& tools_root, const StartPlay& start_play) {
  if (Status s = ensure_no_update_installing(app); !s) return s;
  if (Status s = ensure_shaders_not_repacking(app); !s) return s;
  // The setup rewrites the game and its settings while it runs.
  if (Status s = ensure_no_setup_running(app); !s) return s;
  // Read once, so readiness and the minimize choice rest on the same settings.
  const Config config = read_launcher_config(app);
  Result<fs::path> game_dir = ready_to_play(config, tools_root);
  if (!game_dir) return fail(game_dir.error());
  // Must come before start_play, so that brv.ini already names the active profile's identity when
  // the game starts.
  if (Status s = apply_active_profile(*game_dir); !s) return s;
  return start_play(app, *game_dir, config.minimize_on_play);
}

void install_state_commands(Dispatcher& dispatcher) {
  install_state_commands(dispatcher, default_state_commands_host());
}

void install_state_commands(Dispatcher& dispatcher, StateCommandsHost host) {
  // Calling an empty std::function throws, so the two functions the commands call unconditionally
  // get their defaults here. `report_place` may stay empty, as it is tested where it is used.
  if (!host.tools_root) host.tools_root = [] { return tools_dir(); };
  if (!host.start_play) host.start_play = start_play_unavailable;

  dispatcher.set_body("launcher_state", [host](CommandContext& ctx) -> CommandResult {
    AppHandle& app = ctx.app;
    const fs::path tools_root = host.tools_root();
    // The file reading and readiness checks run inside `ctx.blocking`, whose own failure is
    // reported separately below.
    auto answer = ctx.blocking([&app, tools_root, &host] {
      const Config config = read_launcher_config(app);
      // Taken in every call: only the first one after an update says so.
      const bool updated = updated_flag.exchange(false);
      std::optional<std::string> place;
      if (host.report_place) place = host.report_place(game_dir_from_config(config.game_dir));
      return launcher_state_json(config, tools_root, app.version(), updated, take_settings_note(), place);
    });
    if (!answer) return fail(answer.error());
    return std::move(*answer);
  });
  dispatcher.set_body("get_overview", [host](CommandContext& ctx) -> CommandResult {
    return overview_json(read_launcher_config(ctx.app), host.tools_root());
  });
  dispatcher.set_body("setup_status", [host](CommandContext& ctx) -> CommandResult {
    return setup_status_answer(ctx.app, host.tools_root());
  });
  dispatcher.set_body("open_setup_log", open_setup_log);
  dispatcher.set_body("pick_folder", [](CommandContext& ctx) -> CommandResult {
    // The title comes from the page, and the start folder is dropped unless it exists.
    return pick(true, PickRequest{ctx.args.text("title"), start_folder(ctx.args.opt_text("start")), {}});
  });
  dispatcher.set_body("pick_nup", [](CommandContext& ctx) -> CommandResult {
    return pick(false, PickRequest{"Choose your Brenvia .nup package",
                                   start_folder(ctx.args.opt_text("start")),
                                   {{"NUP package", {"*.nup"}}}});
  });
  dispatcher.set_body("pick_nsp", [](CommandContext&) -> CommandResult {
    return pick(false, PickRequest{"Choose your Brenvia DLC .nsp", std::nullopt, {{"NSP package", {"*.nsp"}}}});
  });
  dispatcher.set_body("play", [host](CommandContext& ctx) -> CommandResult {
    // A null answer means only that start_play reported success; game_status tells how the game
    // stands afterwards.
    if (Status s = play_game(ctx.app, host.tools_root(), host.start_play); !s) return fail(s.error());
    return ordered_json(nullptr);
  });
  dispatcher.set_body("game_status", [](CommandContext& ctx) -> CommandResult {
    return to_json(current_game_status(ctx.app));
  });
}

}  // namespace launcher
