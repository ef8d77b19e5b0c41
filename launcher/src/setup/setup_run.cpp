/*
 * Runs the one-time setup of the game on a background thread and decides which step the launcher
 * should offer next. start_setup checks its preconditions, claims the shared progress by marking
 * it "running", then hands a filled SetupJob to a detached thread. There run_setup goes through
 * build tools, game build, shaders, warm-up and graphics pipelines in that order, skipping a build
 * or shader stage that is already done, which is how a paused setup resumes. Pausing is
 * cooperative: cancel_setup raises a flag in the shared SetupState, and the run ends at its next
 * look at it. setup_next_action reads the same markers on disk without starting anything.
 */
#include "setup/setup_run.h"


#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fsutil.h"
#include "base/game_settings.h"
#include "base/paths.h"
#include "base/runtime_files.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/dispatch.h"
#include "core/guards.h"
#include "platform/platform.h"
#include "setup/dumpcheck.h"
#include "setup/nup.h"
#include "setup/preflight.h"

namespace launcher {

namespace {

// Setup threads still running; they outlive the command that started them.
std::mutex g_threads_lock;
// Signalled on each decrement of g_threads; wait_for_setup_threads sleeps on it.
std::condition_variable g_threads_ended;
// Guarded by g_threads_lock. It counts threads from just before their launch until setup_thread
// has returned.
std::size_t g_threads = 0;

void thread_ended() {
  std::lock_guard guard(g_threads_lock);
  --g_threads;
  g_threads_ended.notify_all();
}

// Takes over the job and returns as soon as the thread exists; the outcome of the setup itself
// arrives later through the job's sink. An error here means that no thread was started.
Status launch_setup_thread(SetupJob job) {
  {
    // Counted before the thread is created, so a wait that begins right after this call cannot see
    // zero while the thread is still starting. The block releases the lock before the catch branch
    // below can call thread_ended, which takes the same mutex.
    std::lock_guard guard(g_threads_lock);
    ++g_threads;
  }
  try {
    // The thread is detached, so nobody can join it and the counter is the only way to wait for
    // it. setup_thread turns exceptions from the run into an outcome, and the count drops only
    // after it returns.
    std::thread([job = std::move(job)]() mutable {
      setup_thread(std::move(job));
      thread_ended();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never came to life, so the count taken above is given back here.
    thread_ended();
    return fail(std::string("could not start the setup thread: ") + e.what());
  }
  return {};
}

constexpr const char* kWarmupMessage =
    "Running the game once in the background to collect the shaders it builds while it runs (about 60 s)...";
constexpr const char* kPipelinesMessage =
    "Compiling the game's graphics for Metal, so nothing is missing the first time you play...";

}  // namespace

// On macOS the text names the app bundle and ignores `runtime`. Elsewhere the runtime folder is
// mentioned only when one is given.
std::string missing_runtime_text(Platform platform, const std::string& game_text,
                                 const std::optional<fs::path>& runtime) {
  const std::string library(runtime_library_name(platform));
  if (platform == Platform::macos) {
    return library + " was not found next to brv in " + game_text +
           " nor in the launcher app (Contents/Resources/runtime). Download the release again and replace the app.";
  }
  const std::string where = runtime ? " nor in " + slash_path_text(*runtime) : std::string();
  return library + " was not found next to brv in " + game_text + where + ". Build it (make, in the source folder) "
         "or copy " + library + " next to brv, then choose the game folder again.";
}

// Three outcomes: true when all steps finished, false when a pause ended the run, an error when a
// step failed. The steps that return Result<bool> use the same convention, so handing their result
// back unchanged passes on both a pause and a failure.
Result<bool> run_setup(SetupJob& job) {
  const std::atomic<bool>& cancel = job.state->cancel;
  SetupStatusSink& sink = *job.sink;
  // Every step looks at the flag itself too; between steps a pause ends the run at once.
  const auto paused = [&] { return cancel.load(std::memory_order_acquire); };

  if (paused()) return false;
  Result<bool> tools = ensure_build_tools(job.tools_root, cancel, sink, job.tools);
  if (!tools || !*tools) return tools;

  if (job.build_script_present) {
    if (paused()) return false;
    // A build that is already current is skipped, so a resumed run falls through to the shaders.
    if (game_build_current(job.build.game_dir, job.tools_root) != BuildState::current) {
      Result<bool> built = run_game_build(job.build, job.tools_root, cancel, sink);
      if (!built || !*built) return built;
    }
  }

  if (paused()) return false;
  const Result<ShaderTools> shader_tools = find_shader_tools(job.tools_root);
  if (!shader_tools) return fail(shader_tools.error());
  const ShaderMarker marker = read_shader_marker(job.shaders.game_dir);
  // Results count as done only if they exist and the marker names the same romfs and base as this
  // job. After a change of game files the marker text differs and the shader stage runs again,
  // even though older results are present.
  const bool shaders_done = marker.romfs == romfs_source_text(job.shaders.romfs, job.shaders.romfs_base) &&
                            shader_results_ready(job.shaders.game_dir);
  if (!shaders_done) {
    Result<bool> stage = shader_corpus_stage(job.shaders, *shader_tools, cancel, sink);
    if (!stage || !*stage) return stage;
  }

  if (paused()) return false;
  emit_setup_status(sink, SetupStatus{"running", "warmup", 0, 0, kWarmupMessage});
  // An error is a failed run and an empty optional is a pause. The number inside is not used here.
  const Result<std::optional<std::uint64_t>> warmup = warmup_run(job.shaders.game_dir, job.tools_root, cancel);
  if (!warmup) return fail(warmup.error());
  if (!*warmup) return false;

  if (paused()) return false;
  emit_setup_status(sink, SetupStatus{"running", "pipelines", 0, 0, kPipelinesMessage});
  const Result<PipelineResult> pipelines =
      prepare_pipelines(job.shaders.game_dir, job.tools_root, cancel, job.log, sink);
  if (!pipelines) return fail(pipelines.error());
  return pipelines->finished;
}

SetupStatus final_setup_status(const Result<bool>& outcome) {
  if (!outcome) return setup_failed_progress(outcome.error());
  return *outcome ? setup_finished_progress() : setup_paused_progress();
}

// Owns the job for the whole run and sends its last status. Whichever way run_setup ends, by
// return or by exception, the outcome becomes a final state that replaces "running", which would
// otherwise keep start_setup refusing new runs.
void setup_thread(SetupJob job) {
  Result<bool> outcome = false;
  try {
    outcome = run_setup(job);
  } catch (const std::exception& e) {
    // A run must never stay "running" without its thread.
    outcome = fail(std::string("Setup stopped unexpectedly: ") + e.what());
  } catch (...) {
    outcome = fail("Setup stopped unexpectedly.");
  }
  const SetupStatus final = final_setup_status(outcome);
  if (job.log) {
    append_log(*job.log, "=== Set up ended: " + final.state + (final.message.empty() ? "" : ": " + final.message));
  }
  if (job.sink) emit_setup_status(*job.sink, final);
}

// Returns true once no setup thread is left, at once if there is none, and false if the limit
// passes first. It does not ask the threads to stop; cancel_setup does that.
bool wait_for_setup_threads(std::chrono::milliseconds limit) {
  std::unique_lock guard(g_threads_lock);
  return g_threads_ended.wait_for(guard, limit, [] { return g_threads == 0; });
}

// Either trace is enough: a shader marker that names a romfs, or the build's state file. It
// decides between "resume" and "setup" in setup_next_action.
bool setup_started(const fs::path& game_dir) {
  return !read_shader_marker(game_dir).romfs.empty() || path_exists(game_dir / "build" / "state.json");
}

// The `files` member is left out of the JSON.
nlohmann::ordered_json to_json(const Readiness& r) {
  return nlohmann::ordered_json{{"kind", r.kind}, {"detail", r.detail}};
}

Readiness setup_next_action(const Config& config) { return setup_next_action(config, tools_dir()); }

// The order of the checks is the priority of the answers: game files first, then a missing brv or
// runtime library, then the build, then the shaders. The first one that applies wins, so "ready"
// means that none did.
Readiness setup_next_action(const Config& config, const fs::path& tools_root) {
  const std::string_view trimmed = trim_unicode(config.dump_dir);
  if (trimmed.empty()) return {"no_files", "Choose your game files first.", std::nullopt};

  ReadyFiles files;
  const fs::path picked{std::string(trimmed)};
  // Only an existing path with the lower-case ending .nup is read as a package; anything else goes
  // through the folder check.
  if (trimmed.ends_with(".nup") && path_exists(picked)) {
    // A package cut short or damaged since it was chosen is caught here,
    // before the game is started on it.
    if (Result<NupToc> toc = read_nup(picked); !toc) {
      return {"bad_files", "The game files at " + config.dump_dir + " are not usable: " + toc.error(), std::nullopt};
    }
    // A package serves as both exefs and romfs. romfs_base stays empty, so "rebase" cannot be the
    // answer for a package.
    files.exefs = files.romfs = std::string(trimmed);
    files.display = slash_path_text(picked);
    files.kind = "nup";
  } else {
    const DumpReport report = check_dump_folder(trimmed, dump_hashes_path(tools_root));
    if (!report.chosen) {
      std::string problems;
      for (const std::string& e : report.errors) problems += (problems.empty() ? "" : " ") + e;
      return {"bad_files", "The game files at " + config.dump_dir + " are not usable: " + problems, std::nullopt};
    }
    const DumpCandidate& c = *report.chosen;
    files = ReadyFiles{c.exefs, c.romfs, c.romfs_base, report.aoc_dir, c.path, c.kind, c.version};
  }

  const fs::path game_dir = game_dir_from_config(config.game_dir);
  const std::string game_text = slash_path_text(game_dir);
  const bool exe = path_exists(game_dir / "brv");
  const std::optional<fs::path> runtime = runtime_dir(tools_root);
  const std::string library(runtime_library_name());
  // Missing means in neither place: a copy next to brv or one in the runtime folder is enough.
  const bool runtime_missing =
      !path_exists(game_dir / library) && (!runtime || !path_exists(*runtime / library));
  const bool script = build_script_exists(tools_root);
  // Without a build script nothing can be rebuilt, so the build counts as current and the
  // "rebuild" answer cannot come up.
  const BuildState build = script ? game_build_current(game_dir, tools_root) : BuildState::current;
  const ShaderMarker marker = read_shader_marker(game_dir);
  // Only a completed shader run made with an older translator revision asks for this; an
  // unfinished one falls to the results check instead.
  const bool retranslate = marker.complete && marker.translator < kTranslatorRevision;
  const bool results = shader_results_ready(game_dir);
  const bool started = setup_started(game_dir);
  const std::optional<fs::path> base =
      files.romfs_base.empty() ? std::nullopt : std::optional<fs::path>(files.romfs_base);
  // Without a base this is false. With one, it is true while the marker's text does not match this
  // romfs and base pair.
  const bool rebase = base && marker.romfs != romfs_source_text(files.romfs, base);

  // Answers from here on carry the usable files; the earlier "no_files" and "bad_files" carry
  // none.
  const auto answer = [&](std::string kind, std::string detail) {
    return Readiness{std::move(kind), std::move(detail), files};
  };
  const auto not_finished = [&] {
    return started ? answer("resume", "Setup has not finished. Press Continue setup: it picks up where it stopped.")
                   : answer("setup", "Press Set up to build the game and prepare its shaders.");
  };
  // A missing brv is an error only when there is no script to build it. With a script, the build
  // state below leads to the right step.
  if (!exe && !script) return answer("no_exe", "brv was not found in " + game_text + ". Put the launcher next to brv.");
  // Asked only once brv exists; before that, the build is what the user needs to hear about.
  if (exe && runtime_missing) {
    return answer("no_runtime", missing_runtime_text(kHostPlatform, game_text, runtime));
  }
  if (build == BuildState::none) return not_finished();
  if (build == BuildState::stale) {
    return answer("rebuild",
                  "This update changes the game code. Press Finish update to rebuild it (about 7 minutes). Your "
                  "shaders and saves are kept.");
  }
  if (retranslate) {
    return answer("retranslate",
                  "This version fixes how some shaders are translated. Press Finish update: it translates only "
                  "those shaders again.");
  }
  if (!results) return not_finished();
  if (rebase) {
    return answer("rebase",
                  "Your update holds only the files it changes, so the launcher now adds the missing ones from the "
                  "base game. Press Finish update so their shaders are prepared too.");
  }
  return answer("ready", "");
}

// An unknown or zero thread count is taken as 3. With 16 threads, gentle gives 4 jobs and 4
// workers, otherwise 15 jobs and 16 workers. Gentle stays between 2 and 8 jobs: 3 threads give 3 /
// 4 = 0, raised to 2, and 64 give 16, cut to 8. A single thread still gets 1 job and 2 workers.
WorkerCounts setup_worker_counts(std::optional<unsigned> hardware_threads, bool gentle) {
  WorkerCounts counts;
  counts.threads = hardware_threads && *hardware_threads > 0 ? *hardware_threads : 3;
  if (gentle) {
    counts.jobs = std::clamp(counts.threads / 4, 2u, 8u);
    counts.workers = counts.jobs;
  } else {
    counts.jobs = std::max(counts.threads - 1, 1u);
    counts.workers = counts.jobs + 1;
  }
  return counts;
}

std::optional<unsigned> available_hardware_threads() {
  if (const std::optional<unsigned> count = platform::available_processors()) return count;
  // The standard library returns 0 when it cannot tell, which becomes "unknown" here.
  const unsigned reported = std::thread::hardware_concurrency();
  if (reported > 0) return reported;
  return std::nullopt;
}

// Holds functions rather than values, so the tools folder and thread count are looked up when a
// command runs, not when it is installed.
SetupHost host_setup_host() {
  return SetupHost{[] { return tools_dir(); }, [] { return available_hardware_threads(); }};
}

// Success means only that the thread was launched. The refusals up to the write test come before
// the progress is touched, so they leave the shown state as it was; failures reported after the
// claim put the earlier progress back.
Status start_setup(AppHandle& app, std::optional<bool> gentle, const SetupHost& host) {
  const std::shared_ptr<SetupState> state = app.setup();
  if (Status s = ensure_no_update_installing(app); !s) return s;
  if (Status s = ensure_shaders_not_repacking(app); !s) return s;
  // The game reads the files setup rewrites (brv, runtime files, shaders).
  if (app.play().status.with([](const GameStatus& s) { return s.state == "running"; })) {
    return fail("The game is running. Close it first, then set up.");
  }

  const Config config = read_launcher_config(app);
  // An explicit choice by the caller wins over the saved setting, for this run only.
  const bool run_gentle = gentle ? *gentle : config.gentle_build;
  const fs::path tools_root = host.tools_root();
  const DumpReport report = check_dump_folder(config.dump_dir, dump_hashes_path(tools_root));
  if (!report.chosen) return fail("Choose usable game files first.");
  const DumpCandidate& chosen = *report.chosen;

  const fs::path game_dir = game_dir_from_config(config.game_dir);
  const bool script = build_script_exists(tools_root);
  if (!script && !is_file(game_dir / "brv")) {
    return fail("brv was not found in " + slash_path_text(game_dir) +
                ". Put the launcher next to brv or set the game folder in Settings.");
  }
  // Creates the game folder if it is missing, so the files written below have a place to go.
  if (const std::optional<WriteTestError> error = write_test(game_dir)) return fail(explain_io_error(*error));

  // Doubles as the sign that the claim worked: it is filled only if no setup was running, and it
  // keeps the progress to restore. Check and claim share one `with` call, so no other step sits
  // between them.
  std::optional<SetupProgress> before;
  const SetupProgress checking{"running", "check", 0, 0, "Checking the setup tools..."};
  state->progress.with([&](SetupProgress& progress) {
    if (progress.state == "running") return;
    before = progress;
    progress = checking;
  });
  if (!before) return fail("Setup is already running.");

  const fs::path exefs{chosen.exefs};
  const fs::path romfs{chosen.romfs};
  if (Status written = write_game_paths(game_dir, exefs, romfs, fs::path(chosen.romfs_base), fs::path(report.aoc_dir));
      !written) {
    state->progress.set(*before);
    return written;
  }
  // A pause leaves the flag raised; without this reset the new run would end at its first check.
  state->cancel.store(false, std::memory_order_release);

  const WorkerCounts counts = setup_worker_counts(host.hardware_threads(), run_gentle);
  const LogHandle log = rotate_setup_log(game_dir);
  append_log(*log, "=== Set up started: launcher " + app.version() + ", " + std::to_string(counts.threads) +
                       " threads, " + std::to_string(counts.jobs) + " jobs" +
                       (run_gentle ? ", gentle (idle priority)" : ""));
  append_log(*log, "game files: " + slash_path_text(exefs));

  SetupJob job;
  job.tools_root = tools_root;
  // The build gets `workers`, while the shader stage below gets `jobs`, which is one lower unless
  // the run is gentle.
  job.build = GameBuildInputs{game_dir, exefs, counts.workers, log, run_gentle};
  job.shaders.game_dir = game_dir;
  job.shaders.romfs = romfs;
  // Left unset rather than set to an empty path, since romfs_source_text and the shader stage take
  // the base as an optional.
  if (!chosen.romfs_base.empty()) job.shaders.romfs_base = fs::path(chosen.romfs_base);
  job.shaders.main_module = exefs / "main";
  job.shaders.jobs = counts.jobs;
  job.shaders.gentle = run_gentle;
  job.shaders.compact = !config.loose_shaders;
  job.shaders.log = log;
  job.build_script_present = script;
  job.state = state;
  job.sink = make_setup_status_sink(app, log);
  job.log = log;
  if (Status started = launch_setup_thread(std::move(job)); !started) {
    state->progress.set(*before);
    return started;
  }
  return {};
}

// Returns at once, without waiting for the run. The state turns to paused only when setup_thread
// sends its final status.
void cancel_setup(AppHandle& app) { app.setup()->cancel.store(true, std::memory_order_release); }

// Holds from the moment start_setup claims the progress, thus also during its preparations before
// the thread exists.
Status ensure_no_setup_running(AppHandle& app) {
  if (app.setup()->progress.with([](const SetupProgress& p) { return p.state == "running"; })) {
    return fail("Setup is running. Pause it first, then play.");
  }
  return {};
}

void install_setup_run_commands(Dispatcher& dispatcher) { install_setup_run_commands(dispatcher, host_setup_host()); }

void install_setup_run_commands(Dispatcher& dispatcher, SetupHost host) {
  // The handlers keep their own copy of `host`, because they are called after this function has
  // returned.
  dispatcher.set_body("start_setup", [host](CommandContext& ctx) -> CommandResult {
    if (Status s = start_setup(ctx.app, ctx.args.opt_flag("gentle"), host); !s) return fail(s.error());
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.set_body("cancel_setup", [](CommandContext& ctx) -> CommandResult {
    cancel_setup(ctx.app);
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.set_body("preflight", [host](CommandContext& ctx) -> CommandResult {
    const Config config = read_launcher_config(ctx.app);
    const fs::path tools_root = host.tools_root();
    const fs::path game_dir = game_dir_from_config(config.game_dir);
    const bool compact = !config.loose_shaders;
    // The paths and the flag are copied into the task, so it does not depend on this handler's
    // locals.
    return ctx.blocking([tools_root, game_dir, compact] {
      return to_json(run_preflight(tools_root, game_dir, compact));
    });
  });
}

}  // namespace launcher
