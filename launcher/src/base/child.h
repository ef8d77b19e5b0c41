// Child processes of the launcher: one way to describe them (with the cleaned
// environment), start them, stop them with their group, and ask whether a
// process of a given name runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class Stdio { inherit, null, pipe };

// A child process before it starts.
struct ChildCommand {
  std::string program;  // a path, or a name looked up on the child's PATH
  std::vector<std::string> args;
  EnvList env;          // the child's whole environment, in order
  std::optional<fs::path> cwd;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Both applied in the child before its program starts.
  bool new_process_group = false;
  int nice_increment = 0;

  ChildCommand& arg(std::string value);
  ChildCommand& set_env(std::string_view name, std::string value);
  ChildCommand& remove_env(std::string_view name);
  std::optional<std::string> get_env(std::string_view name) const;
};

// The launcher's own environment, in order.
EnvList current_environment();

// A child command for `program` with the launcher's environment, cleaned of
// the AppImage variables and of every path under APPDIR. Starts nothing.
ChildCommand clean_child_command(std::string program);
ChildCommand clean_child_command(std::string program, const EnvList& parent_env);

struct ExitStatus {
  std::optional<int> code;    // when it exited
  std::optional<int> signal;  // when a signal ended it
  bool core_dumped = false;   // the system wrote a core for that signal
  bool success() const { return code && *code == 0; }
};

// A started child. It is not waited for or killed when destroyed: the owner
// reaps it (wait) so that its pid stays reserved until then.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }
  const std::optional<ExitStatus>& status() const { return status_; }

  // Pipe ends of the streams made with Stdio::pipe; -1 otherwise. take_* hands
  // the descriptor to the caller, who closes it.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  Result<ExitStatus> wait();
  // Reaps the child when it has ended; none while it runs.
  std::optional<ExitStatus> try_wait();
  // Waits at most `limit`; none when it still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

  // SIGKILL to the child itself, unless it was already reaped.
  void kill();

 private:
  friend Result<Child> spawn(const ChildCommand& command);
  void close_all();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the child. A program without "/" is looked up on the child's PATH
// (empty entries are skipped, never the working folder). Fails with the
// system's error text when the program cannot be started.
Result<Child> spawn(const ChildCommand& command);

struct ChildOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts the child with stdin closed and both outputs captured, and waits.
Result<ChildOutput> run_output(ChildCommand command);

// The child runs in a new process group and raises its niceness by 19
// (gentle) or 10 before its program starts.
void lower_child_priority(ChildCommand& command, bool gentle);

// SIGKILL to the child's process group, only while the group is still the
// child's own (unreaped, a group leader, not the launcher's group), then to
// the child itself. Does not wait.
void kill_process_group(Child& child);

// True when a running process has exactly this name.
bool is_process_running(std::string_view name);

// Whether the game runs (a process named exactly `brv`, started by the
// launcher or not).
bool game_process_running();
// Test seam: replaces that look at the process list; null restores it.
void set_game_process_probe(std::function<bool()> probe);

// Opens a file, folder or web address with the system (xdg-open here), or
// "Could not open {}: {}". It waits a few seconds for the opener to say that
// nothing opens the target (then it fails with opener_failure_text); an
// opener still running then has handed it on. The default opener can be
// replaced (tests record).
Status open_with_system(std::string_view target);
// "Could not open {}: {why} ({the opener's last line})." for xdg-open's exit code.
std::string opener_failure_text(std::string_view target, int code, std::string_view said);
using SystemOpener = std::function<Status(std::string_view target)>;
void set_system_opener(SystemOpener opener);  // null restores the default

}  // namespace launcher
