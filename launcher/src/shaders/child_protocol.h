// How the launcher runs its tool and game children: both outputs piped and
// read by two threads, stdout lines polled every 200 ms, the last 12 lines of
// each kept for the failure text, and a pause that kills the child's group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/log.h"
#include "base/result.h"

namespace launcher {

inline constexpr std::size_t kStderrTailLines = 12;

// Lines from a child's reader thread to the thread that waits for them.
// Closed when the reader ends.
class LineChannel {
 public:
  enum class Got { line, timeout, closed };

  void send(std::string line);
  void close();
  // The next line, waiting at most `limit`.
  Got receive(std::string& line, std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Reads `fd` through an 8 KiB buffer and calls `on_line` for each line (line
// ending removed, invalid UTF-8 replaced); a last line without an ending
// counts. Closes `fd` at the end of the stream or on a read error.
void read_pipe_lines(int fd, const std::function<void(std::string)>& on_line);

// Thread body: every line of `fd` into the channel, which is closed at the end.
void child_stdout_reader(int fd, std::shared_ptr<LineChannel> channel);

// Thread body: logs "stderr: {}" per line and answers the last 12 lines
// joined with "\n" at the end of the stream.
std::string child_stderr_reader(int fd, const LogHandle& log);

// "exit status: N" or "signal: N (SIGNAME)".
std::string exit_status_text(const ExitStatus& status);

// Lines that carry progress and are not logged: "scan: ...", "prepare: " and
// a digit, or a count before a "/".
bool is_progress_line(std::string_view line);

// How one tool child is run and watched.
struct ChildRun {
  LogHandle log;  // null: nothing is logged
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const std::string&)> on_line;  // each stdout line
  // Past it the child's group is killed and the run fails "{} did not end in time".
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How long the output of an ended child may stay open (a grandchild holding
// the pipes) before the run ends with the child's status.
inline constexpr std::chrono::milliseconds kOutputCloseGrace{1000};

// Runs the child with both outputs piped: logs "run: ", "out: ", "stderr: ",
// "done: ", "stopped: " and "FAILED: " lines; true when it exited 0, false
// when the cancel flag stopped it (its process group is killed), or
// "could not start {}: {}" / "{} failed ({}). {}".
Result<bool> run_child_protocol(ChildCommand command, const ChildRun& run);

}  // namespace launcher
