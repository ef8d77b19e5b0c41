/*
 * Runs the Python build script as a child process and turns its exit status and output lines into
 * results for the launcher. Both the check and the build first pass through check_build_tools, so
 * neither starts a child while a tool is missing. The check needs only the exit status, and its
 * answer is kept in a one-entry cache behind a mutex. The build instead has two detached threads
 * draining the child's pipes, while the calling thread parses lines, forwards progress and watches
 * the cancel flag. That loop ends when the line channel closes, and only then is the child waited
 * for and its end judged.
 */
#include "setup/gamebuild.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/runtime_files.h"
#include "base/text.h"
#include "setup/buildtools.h"
#include "setup/stages.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

// The first four fields are the key and must all match for a hit; state is the answer stored under
// them.
struct CacheEntry {
  fs::path done_json;
  std::int64_t done_modified_ns = 0;
  std::uint64_t done_size = 0;
  std::int64_t exe_modified_ns = 0;
  BuildState state = BuildState::none;
};

// Guards g_cache. There is one entry, so checking another game folder replaces the previous
// answer.
std::mutex g_cache_lock;
std::optional<CacheEntry> g_cache;

// The stderr tail of one build, handed over by its reader thread.
struct TailResult {
  std::mutex lock;
  std::condition_variable ready;
  // Unset means the reader has not finished; an empty string means it finished without any text.
  // The waiting side depends on that difference.
  std::optional<std::string> tail;
};

}  // namespace

fs::path build_script_path(const fs::path& tools_root) { return tools_root / "build" / "brv_build.py"; }

bool build_script_exists(const fs::path& tools_root) { return path_exists(build_script_path(tools_root)); }

Result<BuildTools> check_build_tools(const fs::path& tools_root) {
  const BuildTools tools{python_path(tools_root), build_script_path(tools_root), zig_path(tools_root)};
  const fs::path wanted[] = {tools.python, tools.script, tools.zig, tools_root / "build" / "sdk" / runtime_library_name(),
                             tools_root / "build" / "recomp" / "kastrel" / "__main__.py"};
  std::string missing;
  for (const fs::path& path : wanted) {
    // Collects all absent paths, separated by "; ", so the user sees them in one message. Only
    // existence is tested, not whether a tool works.
    if (!path_exists(path)) missing += (missing.empty() ? "" : "; ") + slash_path_text(path);
  }
  if (!missing.empty()) {
    return fail("The game build cannot run, missing: " + missing + ". Extract the release zip again so tools/ is complete.");
  }
  return tools;
}

BuildState game_build_current(const fs::path& game_dir, const fs::path& tools_root) {
  const fs::path exe = game_dir / "brv";
  const fs::path done_json = game_dir / "build" / "done.json";
  const Result<Metadata> exe_meta = read_metadata(exe);
  const Result<Metadata> done_meta = read_metadata(done_json);
  if (!exe_meta || !done_meta || !exe_meta->is_file || !done_meta->is_file) return BuildState::none;

  // The state stays none here and is filled in only after the script has answered.
  CacheEntry key{done_json, done_meta->modified_ns, done_meta->size, exe_meta->modified_ns};
  {
    // The lock covers just the lookup and is released before the child runs, so a slow check does
    // not block other callers. Two simultaneous misses may both run the script, and the later one
    // to finish sets the entry.
    std::lock_guard guard(g_cache_lock);
    if (g_cache && g_cache->done_json == key.done_json && g_cache->done_modified_ns == key.done_modified_ns &&
        g_cache->done_size == key.done_size && g_cache->exe_modified_ns == key.exe_modified_ns) {
      return g_cache->state;
    }
  }

  const Result<BuildTools> tools = check_build_tools(tools_root);
  // This and the other early stale returns skip the cache, so the next call tries again, for
  // instance once the tools are complete.
  if (!tools) return BuildState::stale;
  ChildCommand command = clean_child_command(tools->python.string());
  // Python's -I isolates the interpreter from PYTHON* variables and the user's site-packages, so
  // the player's own Python setup cannot change how the script runs.
  command.arg("-I").arg(tools->script.string()).arg("--check").arg("--game").arg(game_dir.string());
  command.in = command.out = command.err = Stdio::null;
  lower_child_priority(command, false);
  Result<Child> child = spawn(command);
  if (!child) return BuildState::stale;
  const Result<ExitStatus> status = child->wait();
  if (!status) return BuildState::stale;
  key.state = status->success() ? BuildState::current : BuildState::stale;

  std::lock_guard guard(g_cache_lock);
  g_cache = key;
  return key.state;
}

std::uint64_t parse_build_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 so far, a next digit 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the limit to ...160 and returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

BuildLine parse_build_line(std::string_view line) {
  BuildLine parsed;
  if (line.starts_with("@progress ")) {
    parsed.kind = BuildLine::Kind::progress;
    std::string_view rest = line.substr(10);
    std::string_view parts[3];
    // Cuts three space-separated words and leaves the remainder, spaces included, as the message.
    // "@progress link 3 10 Joining the parts" gives phase "link", 3 of 10 and "Joining the parts";
    // "@progress link" alone gives 0 of 0 and no message.
    for (std::string_view& part : parts) {
      const std::size_t space = rest.find(' ');
      part = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (space == std::string_view::npos) {
        // Nothing is left for the later parts or the message.
        rest = std::string_view();
        break;
      }
    }
    parsed.phase = std::string(parts[0]);
    parsed.done = parse_build_count(parts[1]);
    parsed.total = parse_build_count(parts[2]);
    parsed.text = std::string(rest);
    return parsed;
  }
  if (line.starts_with("@error ")) {
    parsed.kind = BuildLine::Kind::error;
    const std::string_view rest = line.substr(7);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Only a backslash directly followed by n becomes a line break; other backslashes, including
      // one at the end, are kept as they are.
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
        parsed.text += '\n';
        ++i;
      } else {
        parsed.text += rest[i];
      }
    }
    return parsed;
  }
  if (line.starts_with("@cancelled")) {
    parsed.kind = BuildLine::Kind::cancelled;
    return parsed;
  }
  parsed.text = std::string(line);
  return parsed;
}

std::string build_stderr_reader(int fd, LogHandle log) { return child_stderr_reader(fd, log); }

std::string game_build_failed_text(const std::optional<std::string>& last_error, const ExitStatus& status,
                                   std::string_view tail) {
  if (last_error) return *last_error;
  return "The game build failed (" + exit_status_text(status) + "). " + std::string(trim_unicode(tail));
}

Result<bool> run_game_build(const GameBuildInputs& in, const fs::path& tools_root, const std::atomic<bool>& cancel,
                            SetupStatusSink& sink) {
  const Result<BuildTools> tools = check_build_tools(tools_root);
  if (!tools) return fail(tools.error());
  const fs::path work = in.game_dir / "build";
  if (Status made = create_dir_all(work); !made) {
    return fail("cannot create " + slash_path_text(work) + ": " + made.error());
  }
  // A request left over from an earlier run could pause this one at once, so it is removed before
  // the script starts.
  const fs::path cancel_file = work / "cancel";
  (void)remove_file(cancel_file);

  ChildCommand command = clean_child_command(tools->python.string());
  command.arg("-I").arg(tools->script.string()).arg("--exefs").arg(in.exefs.string());
  // A worker count of 0 is raised to 1.
  command.arg("--game").arg(in.game_dir.string()).arg("--jobs").arg(std::to_string(std::max(in.workers, 1u)));
  command.set_env("BRV_ZIG", tools->zig.string());
  lower_child_priority(command, in.gentle);
  std::string args;
  for (const std::string& a : command.args) args += (args.empty() ? "" : " ") + a;
  log_line(in.log, "run: " + command.program + " " + args);

  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  Result<Child> spawned = spawn(command);
  if (!spawned) {
    return fail("could not start the game build (" + slash_path_text(tools->python) + "): " + spawned.error());
  }
  Child child = std::move(*spawned);

  // Shared ownership is needed because the threads are detached: the stderr reader can outlive
  // this function when the wait below times out.
  auto lines = std::make_shared<LineChannel>();
  auto tail = std::make_shared<TailResult>();
  const int out_fd = child.take_stdout();
  const int err_fd = child.take_stderr();
  // Tells the handler who owns out_fd. Once the first thread runs, the descriptor is the reader's,
  // and closing it here too could hit an unrelated file.
  bool out_started = false;
  try {
    std::thread(child_stdout_reader, out_fd, lines).detach();
    out_started = true;
    std::thread([err_fd, log = in.log, tail] {
      std::string text = build_stderr_reader(err_fd, log);
      std::lock_guard guard(tail->lock);
      tail->tail = std::move(text);
      tail->ready.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    if (!out_started) ::close(out_fd);
    ::close(err_fd);
    // The kill comes before the wait, which would otherwise last as long as the build itself.
    kill_process_group(child);
    (void)child.wait();
    (void)remove_file(cancel_file);
    return fail("could not start the game build (" + slash_path_text(tools->python) + "): " + e.what());
  }

  std::optional<std::string> last_error;
  bool script_paused = false;
  bool pause_requested = false;
  for (;;) {
    // The flag is acted on once. The loop then keeps reading, so the script can stop by itself and
    // its last lines still arrive.
    if (!pause_requested && cancel.load(std::memory_order_acquire)) {
      (void)write_file(cancel_file, "pause\n");
      pause_requested = true;
    }
    std::string line;
    // The timeout lets the cancel flag be looked at about every 200 ms even while the script
    // prints nothing.
    const LineChannel::Got got = lines->receive(line, 200ms);
    if (got == LineChannel::Got::closed) break;
    if (got == LineChannel::Got::timeout) continue;
    BuildLine parsed = parse_build_line(line);
    switch (parsed.kind) {
      case BuildLine::Kind::progress:
        emit_setup_status(sink, SetupStatus{"running", std::move(parsed.phase), parsed.done, parsed.total,
                                            std::move(parsed.text)});
        break;
      case BuildLine::Kind::error:
        // Logged before the text is moved away. A later error replaces an earlier one, which then
        // remains only in the log.
        log_line(in.log, "error: " + parsed.text);
        last_error = std::move(parsed.text);
        break;
      case BuildLine::Kind::cancelled:
        log_line(in.log, "the script reported: paused");
        script_paused = true;
        break;
      case BuildLine::Kind::other:
        log_line(in.log, "out: " + parsed.text);
        break;
    }
  }

  const Result<ExitStatus> status = child.wait();
  (void)remove_file(cancel_file);
  if (!status) return fail(status.error());
  // Exit code 2 counts as a pause only if one was requested; without a request it is a failure.
  // The script's own report is enough whatever the exit code.
  if (script_paused || (pause_requested && status->code == 2)) {
    log_line(in.log, "game build paused by the player");
    // A pause is a successful result holding false, so callers must test for an error first and
    // then look at the value.
    return false;
  }
  if (!status->success()) {
    // The reader ends with the pipe; a grandchild holding it open must not hang the setup.
    std::string stderr_tail;
    {
      std::unique_lock guard(tail->lock);
      // The predicate also covers a tail delivered before this wait began. After five seconds
      // without one, the error is built with an empty tail.
      tail->ready.wait_for(guard, 5s, [&] { return tail->tail.has_value(); });
      stderr_tail = tail->tail.value_or(std::string());
    }
    log_line(in.log, "FAILED: game build (" + exit_status_text(*status) + "). Last error output:\n" + stderr_tail);
    return fail(game_build_failed_text(last_error, *status, stderr_tail));
  }
  log_line(in.log, "game build finished");
  return true;
}

}  // namespace launcher
