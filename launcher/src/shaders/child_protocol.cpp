/*
 * Runs a child process to its end while two detached threads read its output pipes. The stdout
 * reader sends lines through a LineChannel to the loop in run_child_protocol, which logs them,
 * passes them to on_line and after each wait looks at the pause flag, the child's state and the
 * deadline. The stderr reader logs as it reads and leaves its last lines in a TailBox, which is
 * consulted only when the child fails. Both objects are held by shared pointers, so a reader still
 * blocked on its pipe can outlive the run.
 */
#include "shaders/child_protocol.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "platform/platform.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

std::string joined_args(const ChildCommand& command) {
  std::string text;
  for (const std::string& a : command.args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The stderr tail of a child, handed over by its reader thread at the end.
class TailBox {
 public:
  void put(std::string tail) {
    std::lock_guard guard(lock_);
    tail_ = std::move(tail);
    ready_.notify_all();
  }
  // Answers an empty text when the limit passes first, as when another process still holds the
  // stderr pipe open and the reader cannot finish.
  std::string wait(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, limit, [&] { return tail_.has_value(); });
    return tail_.value_or(std::string());
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<std::string> tail_;
};

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_seq_cst); }

}  // namespace

void LineChannel::send(std::string line) {
  std::lock_guard guard(lock_);
  lines_.push_back(std::move(line));
  ready_.notify_one();
}

void LineChannel::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  ready_.notify_all();
}

LineChannel::Got LineChannel::receive(std::string& line, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, limit, [&] { return !lines_.empty() || closed_; });
  // Queued lines are handed out before the closed state is reported, so closing the channel loses
  // none.
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    return Got::line;
  }
  return closed_ ? Got::closed : Got::timeout;
}

// Takes over fd and closes it at the end. A read error other than an interruption ends the reading
// just as end of file does.
void read_pipe_lines(int fd, const std::function<void(std::string)>& on_line) {
  std::string pending;
  char buffer[8192];
  const auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(utf8_lossy(line));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // A line may span reads: after "ab\ncd" the text "ab" is emitted and "cd" kept, and a
    // following "e\n" completes it to "cde".
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      emit(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  // Output that ends without a newline still gives a last line.
  if (!pending.empty()) emit(pending);
  ::close(fd);
}

void child_stdout_reader(int fd, std::shared_ptr<LineChannel> channel) {
  read_pipe_lines(fd, [&](std::string line) { channel->send(std::move(line)); });
  channel->close();
}

std::string child_stderr_reader(int fd, const LogHandle& log) {
  std::deque<std::string> tail;
  read_pipe_lines(fd, [&](std::string line) {
    log_line(log, "stderr: " + line);
    tail.push_back(std::move(line));
    if (tail.size() > kStderrTailLines) tail.pop_front();
  });
  std::string joined;
  for (const std::string& line : tail) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (status.signal) {
    std::string text = "signal: " + std::to_string(*status.signal);
    if (const std::optional<std::string> name = platform::signal_abbreviation(*status.signal)) text += " (SIG" + *name + ")";
    if (status.core_dumped) text += " (core dumped)";
    return text;
  }
  return "exit status: unknown";
}

// Tells which stdout lines stay out of the log: "12/340 shaders" and "prepare: 12 340" do, while
// "/340", "a/b" and "prepare: built=57" are logged.
bool is_progress_line(std::string_view line) {
  if (line.starts_with("scan: ")) return true;
  if (line.starts_with("prepare: ")) return line.size() > 9 && line[9] >= '0' && line[9] <= '9';
  const std::string_view trimmed = trim_unicode(line);
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  return std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(slash),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Result<bool> run_child_protocol(ChildCommand command, const ChildRun& run) {
  const std::string program = slash_path_text(command.program);
  log_line(run.log, "run: " + program + " " + joined_args(command));
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  Result<Child> spawned = spawn(command);
  // warmup_run compares against this prefix to tell a game that never started from one that ran
  // and failed.
  if (!spawned) return fail("could not start " + program + ": " + spawned.error());
  Child child = std::move(*spawned);

  auto lines = std::make_shared<LineChannel>();
  auto tail = std::make_shared<TailBox>();
  const int out_fd = child.take_stdout();
  const int err_fd = child.take_stderr();
  // For a reader thread that cannot be created: a child with an unread pipe could block once it is
  // full, so its group is killed and the child reaped. The error has the same prefix as a failed
  // spawn.
  const auto abandon = [&](const char* why) -> Result<bool> {
    kill_process_group(child);
    (void)child.wait();
    return fail("could not start " + program + ": " + why);
  };
  try {
    // Detached: a grandchild may keep a pipe open long after the child ends.
    std::thread(child_stdout_reader, out_fd, lines).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    ::close(err_fd);
    return abandon(e.what());
  }
  try {
    // Log and tail are captured by value because the thread may still run after this function has
    // returned.
    std::thread([err_fd, log = run.log, tail] { tail->put(child_stderr_reader(err_fd, log)); }).detach();
  } catch (const std::system_error& e) {
    ::close(err_fd);
    // out_fd is left alone here, since the stdout reader already runs and closes it itself.
    return abandon(e.what());
  }

  std::deque<std::string> last;
  const auto stopped = [&]() -> Result<bool> {
    log_line(run.log, "stopped: " + program + " (paused by the player)");
    return false;
  };
  const auto finish = [&](const ExitStatus& status) -> Result<bool> {
    // A pause wins over the exit status: a child that ended meanwhile, even with success, is
    // answered as paused.
    if (cancelled(run.cancel)) return stopped();
    if (!status.success()) {
      // The stderr reader may still be draining its pipe after the exit, so it gets up to five
      // seconds; past that the error is reported without its text.
      const std::string err_tail = tail->wait(5s);
      std::string out_tail;
      for (const std::string& l : last) out_tail += (out_tail.empty() ? "" : "\n") + l;
      log_line(run.log, "FAILED: " + program + " (" + exit_status_text(status) + "). Last output:\n" + out_tail +
                            "\nLast error output:\n" + err_tail);
      return fail(program + " failed (" + exit_status_text(status) + "). " + std::string(trim_unicode(err_tail)));
    }
    log_line(run.log, "done: " + program);
    return true;
  };

  // Set once the child is seen to have ended while its output stays open.
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  for (;;) {
    std::string line;
    // While the child is silent, the 200 ms limit bounds how late a pause, an exit or the deadline
    // is noticed.
    switch (lines->receive(line, 200ms)) {
      case LineChannel::Got::line:
        // Progress lines skip only the log; they still reach on_line and the output kept for a
        // failure.
        if (!is_progress_line(line)) log_line(run.log, "out: " + line);
        last.push_back(line);
        if (last.size() > kStderrTailLines) last.pop_front();
        if (run.on_line) run.on_line(line);
        break;
      case LineChannel::Got::closed:
        if (const std::optional<ExitStatus> status = child.try_wait()) return finish(*status);
        // A child can close its stdout and run on. receive then returns at once, so without this
        // sleep the loop would spin until the exit.
        std::this_thread::sleep_for(200ms);
        break;
      case LineChannel::Got::timeout:
        break;
    }
    if (cancelled(run.cancel)) {
      // The signal goes to the process group, so helpers the child started within it end too; the
      // wait then reaps the child.
      kill_process_group(child);
      (void)child.wait();
      return stopped();
    }
    if (const std::optional<ExitStatus> status = child.try_wait()) {
      const auto now = std::chrono::steady_clock::now();
      // Only the first sighting of the exit is kept, since the grace period counts from it. Until
      // it is over the loop goes on taking lines, so output still queued at the exit is not cut
      // off, yet a grandchild holding the pipe cannot stall the run for good.
      if (!ended_at) ended_at = now;
      if (now - *ended_at >= kOutputCloseGrace) return finish(*status);
    }
    if (run.deadline && std::chrono::steady_clock::now() > *run.deadline) {
      kill_process_group(child);
      (void)child.wait();
      return fail(program + " did not end in time");
    }
  }
}

}  // namespace launcher
