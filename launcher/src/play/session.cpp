#include "play/session.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/runtime_files.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/game_lock.h"
#include "native/cmd_state.h"
#include "play/outcome.h"
#include "saves/import.h"
#include "saves/restore.h"
#include "setup/stages.h"
#include "shaders/play_translate.h"
#include "shaders/shaders.h"

namespace launcher {

namespace {

// Never destroyed: a detached play thread may still end while the process
// runs its static destructors.
struct PlayThreads {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
};
PlayThreads& play_threads() {
  static PlayThreads& t = *new PlayThreads;
  return t;
}

void thread_started() {
  std::lock_guard guard(play_threads().lock);
  ++play_threads().count;
}

void thread_ended() {
  {
    std::lock_guard guard(play_threads().lock);
    --play_threads().count;
  }
  play_threads().changed.notify_all();
}

struct ThreadCount {
  ~ThreadCount() { thread_ended(); }
};

GameStatus running_status(std::string message) {
  GameStatus status;
  status.state = "running";
  status.message = std::move(message);
  return status;
}

std::string could_not_start_text(std::string_view error) {
  return "Could not start " + std::string(kGameName) + ": " + std::string(error);
}

GameStatus stopped_status(std::string_view error) {
  GameStatus status;
  status.state = "exited";
  status.crashed = true;
  status.message = could_not_start_text(error);
  return status;
}

void note_sync(AppHandle& app, const std::optional<PlayNote>& note, std::string& into) {
  if (!note) return;
  into += " " + note->text;
  if (note->show) emit_save_sync(app, note->text);
}

// The missing-shader watcher of one play, stopped and joined by its owner.
class Watcher {
 public:
  Watcher(const fs::path& game_dir, const fs::path& tools_dir, const PlayServices& services) {
    WatcherReport report = [line = services.error_line](std::string_view text) {
      if (line) line(text);
    };
    try {
      thread_ = std::thread([this, game_dir, tools_dir, report, timing = services.watcher_timing] {
        missing_shader_watcher(game_dir, tools_dir, stop_, report, timing);
      });
    } catch (const std::system_error&) {
      // Without the watcher the shaders are translated after the play.
    }
  }
  ~Watcher() { stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The game's standard error, passed on to the launcher's own as it comes,
// with its first few KiB kept: a game that ends before its log opens says
// why only there. Reading stops at the pipe's end, or once the game has
// ended and what is there has been read (a process the game left behind
// may hold the pipe open).
class ErrorTee {
 public:
  explicit ErrorTee(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ErrorTee() { finish(); }
  ErrorTee(const ErrorTee&) = delete;
  ErrorTee& operator=(const ErrorTee&) = delete;

  // Called once the game has ended; what it wrote is then whole.
  std::string finish() {
    ended_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  static constexpr std::size_t kKept = 4096;

  void run() {
    // A launcher whose own standard error has gone answers EPIPE here rather
    // than end by the signal; the game's output is still read to its end.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    bool passing = true;
    char buffer[4096];
    // Once the game has ended, what is left is read in a bounded number of
    // reads: a process it left behind may write without end.
    int drains = 256;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const bool ended = ended_.load(std::memory_order_acquire);
      if (ended && drains-- == 0) break;
      const int ready = ::poll(&p, 1, ended ? 0 : 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (ready < 0 || ended) break;
        continue;
      }
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t got = static_cast<std::size_t>(n);
      if (head_.size() < kKept) head_.append(buffer, std::min(got, kKept - head_.size()));
      for (std::size_t done = 0; passing && done < got;) {
        const ssize_t w = ::write(STDERR_FILENO, buffer + done, got - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) passing = false;
        done += w > 0 ? static_cast<std::size_t>(w) : 0;
      }
    }
    ::close(fd_);
  }

  int fd_;
  std::atomic<bool> ended_{false};
  std::string head_;
  std::thread thread_;
};

bool log_is_fresh(const std::vector<GameFile>& files) {
  for (const GameFile& f : files) {
    if (f.name == "brv.log") return f.fresh;
  }
  return false;
}

// The runtime says so on standard error before its log opens; the folder's
// lock, still held by the other copy, tells it too.
bool refused_as_running(const fs::path& game_dir, const std::string& error_head) {
  return error_head.find(kRuntimeAlreadyRunningText) != std::string::npos || game_folder_in_use(game_dir);
}

timespec wall_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

Result<ChildCommand> game_command(const fs::path& exe, const fs::path& game_dir, const fs::path& tools_dir,
                                  std::optional<std::int64_t> offset) {
  // The preparation copied them already; this only matters when one changed since.
  if (const std::optional<fs::path> source = runtime_dir(tools_dir)) {
    if (Status synced = sync_runtime_files(*source, game_dir); !synced) return fail(synced.error());
  }
  ChildCommand command = clean_child_command(exe.string());
  command.cwd = game_dir;
  command.arg("--log").arg("brv.log");
  if (offset) {
    command.set_env("ZOLT_TIME_CLOCK_OFFSET", std::to_string(*offset));
    command.set_env("ZOLT_TIME_CLOCK_SCOPE", "all");
  }
  return command;
}

void publish_game_status(AppHandle& app, const GameStatus& status) { report_game_status(app, status); }

Status start_play(AppHandle& app, const fs::path& game_dir, bool minimize_on_play) {
  const std::optional<fs::path> tools = play_services().tools_dir;
  return start_play(app, game_dir, tools ? *tools : tools_dir(), minimize_on_play);
}

Status start_play(AppHandle& app, const fs::path& game_dir, const fs::path& tools, bool minimize_on_play) {
  PlaySession session;
  session.app = &app;
  session.game_dir = game_dir;
  session.tools_dir = tools;
  session.exe = game_dir / std::string(kGameName);
  if (Result<fs::path> json = launcher_config_path(app)) session.launcher_json = *json;
  session.minimize_on_play = minimize_on_play;
  session.services = play_services();
  session.window = play_window();

  std::error_code ec;
  const bool has_exe = fs::is_regular_file(session.exe, ec);
  const GameStatus first = running_status(
      std::string(runtime_manifest_missing(game_dir) ? kCollectingShadersText : kCheckingShadersText));

  // A game started elsewhere holds the folder; the runtime would turn this one away.
  const bool in_use = has_exe && game_folder_in_use(game_dir);
  enum class Start { go, running, no_exe, in_use };
  // The check and the first record in one hold: a second Play that comes
  // in between sees "running".
  const Start start = app.play().status.with([&](GameStatus& status) {
    if (status.state == "running") return Start::running;
    if (!has_exe) return Start::no_exe;
    if (in_use) return Start::in_use;
    status = first;
    return Start::go;
  });
  if (start == Start::running) return fail("The game is already running.");
  if (start == Start::no_exe) return fail(game_not_found_text(game_dir));
  if (start == Start::in_use) return fail(std::string(kPlayRefusedText));
  emit_event(app, kGameStatusEvent, to_json(first));

  thread_started();
  try {
    std::thread(play_session, std::move(session)).detach();
  } catch (const std::system_error& e) {
    thread_ended();
    publish_game_status(app, stopped_status(e.what()));
    return fail(could_not_start_text(e.what()));
  }
  return {};
}

void play_session(PlaySession session) {
  const ThreadCount counted;
  AppHandle& app = *session.app;
  const PlayServices& services = session.services;
  const fs::path& game = session.game_dir;
  const std::atomic<bool> never{false};
  std::string notes;

  // 1. Shaders the game reported missing, or the warm-up that collects them.
  if (auto warm = warmup_run(game, session.tools_dir, never); !warm) {
    notes += " Shaders were not prepared: " + warm.error() + ".";
  } else if (*warm && **warm > 0) {
    notes += " " + std::to_string(**warm) + " shaders were translated before the start.";
  }

  // 2. Pipelines.
  const auto progress = [&app](std::uint64_t done, std::uint64_t total) {
    publish_game_status(app, running_status("Compiling the game's graphics for Metal: " + std::to_string(done) +
                                            " of " + std::to_string(total) + "..."));
  };
  if (auto prepared = prepare_pipelines(game, session.tools_dir, never, nullptr, progress); !prepared) {
    notes += " Graphics were not compiled ahead: " + prepared.error() + ".";
  }

  // 3. The save in iCloud Drive, once a restore that was stopped part way is settled.
  settle_interrupted_restore(game);
  settle_interrupted_import(game);
  if (session.launcher_json) {
    if (services.icloud_check_due(*session.launcher_json)) {
      publish_game_status(app, running_status("Checking your save in iCloud Drive..."));
    }
    note_sync(app, services.icloud_download(game, *session.launcher_json, &app), notes);
  }

  // 4.-6. The game clock, the command and the start.
  const auto stop = [&app](std::string_view error) { publish_game_status(app, stopped_status(error)); };
  Result<std::optional<std::int64_t>> offset = timed_event_offset(game);
  if (!offset) return stop(offset.error());
  Result<ChildCommand> command = game_command(session.exe, game, session.tools_dir, *offset);
  if (!command) return stop(command.error());
  const ReportSnapshot before = snapshot_report_files(game);
  const timespec started = wall_clock_now();
  command->err = Stdio::pipe;
  Result<Child> spawned = spawn(*command);
  if (!spawned) return stop(spawned.error());
  Child child = std::move(*spawned);
  ErrorTee error_tee(child.take_stderr());

  publish_game_status(app, running_status(std::string(kGameName) + " started (process " +
                                          std::to_string(child.pid()) + ")"));
  if (session.minimize_on_play && session.window.minimize) session.window.minimize();

  // 9.-10. Beside the game, until it ends.
  BackupHandle backup = services.start_auto_backup(game);
  std::shared_ptr<PortLease> lease = services.game_port_mapping(game, session.launcher_json);
  Watcher watcher(game, session.tools_dir, services);
  GameEnd end;
  if (Result<ExitStatus> waited = child.wait()) {
    end.status = *waited;
  } else {
    end.wait_error = waited.error();
  }
  const std::string error_head = error_tee.finish();

  // 11. Everything beside it stops before the final status.
  watcher.stop();
  services.finish_backups_at_exit(backup);
  if (lease) services.release_port_lease(std::move(lease), 3);
  std::string upload_note;
  if (session.launcher_json) note_sync(app, services.icloud_upload(game, *session.launcher_json, &app), upload_note);

  // 12. What the game reported missing.
  publish_game_status(app, running_status("Translating the shaders the game built while it ran..."));
  std::string shader_note;
  if (auto translated = translate_missing_shaders(game, session.tools_dir); !translated) {
    shader_note = " New shaders were not translated: " + translated.error() + ".";
  } else if (*translated > 0) {
    shader_note = " " + std::to_string(*translated) + " new shaders translated.";
  }

  // A start the runtime turned away (another copy came up meanwhile) ran no
  // game: it is said as a refusal, not as a crash.
  if (end.status && end.status->code == 1 && refused_as_running(game, error_head)) {
    GameStatus refused;
    refused.state = "exited";
    refused.code = 1;
    refused.message = std::string(kPlayRefusedText);
    publish_game_status(app, refused);
    if (session.minimize_on_play && session.window.restore_and_focus) session.window.restore_and_focus();
    return;
  }

  // 13.-16. The outcome.
  GameStatus final_status;
  final_status.state = "exited";
  if (end.status && end.status->code) final_status.code = *end.status->code;
  final_status.files = report_files(game, started, &before);
  final_status.crashed = play_crashed(final_status.files, end);
  // A game that stopped says why in its log, or on standard error when it
  // ended before the log opened; its own words follow the exit.
  std::string said;
  if (final_status.crashed) {
    const std::optional<std::string> line = log_is_fresh(final_status.files) ? first_error_line(game / "brv.log")
                                                                             : first_stderr_line(error_head);
    if (line) said = " " + *line;
  }
  final_status.message = exit_text(end) + said + notes + shader_note + upload_note;
  publish_game_status(app, final_status);

  if (session.minimize_on_play && session.window.restore_and_focus) session.window.restore_and_focus();
}

int play_threads_running() {
  std::lock_guard guard(play_threads().lock);
  return play_threads().count;
}

bool wait_for_play_threads(std::chrono::milliseconds limit) {
  std::unique_lock guard(play_threads().lock);
  return play_threads().changed.wait_for(guard, limit, [] { return play_threads().count == 0; });
}

}  // namespace launcher
