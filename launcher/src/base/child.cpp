/*
 * Starts other programs and follows them to their end, and opens files or links through the
 * desktop. A ChildCommand goes to spawn, which turns a failed start into an error and otherwise
 * returns a Child that owns the parent's pipe ends. Once a Child has been reaped its status is
 * cached, and later waits and kills go by that instead of a pid the system may have given away.
 * The system opener and the game probe can be replaced at run time, each under its own mutex.
 */
#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fsutil.h"
#include "base/paths.h"
#include "platform/platform.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace launcher {

ChildCommand& ChildCommand::arg(std::string value) {
  args.push_back(std::move(value));
  return *this;
}

// An existing entry is changed in place, so setting a name twice adds no second entry.
ChildCommand& ChildCommand::set_env(std::string_view name, std::string value) {
  for (auto& [key, val] : env) {
    if (key == name) {
      val = std::move(value);
      return *this;
    }
  }
  env.emplace_back(std::string(name), std::move(value));
  return *this;
}

ChildCommand& ChildCommand::remove_env(std::string_view name) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
  return *this;
}

std::optional<std::string> ChildCommand::get_env(std::string_view name) const {
  for (const auto& [key, val] : env) {
    if (key == name) return val;
  }
  return std::nullopt;
}

EnvList current_environment() {
  EnvList out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

ChildCommand clean_child_command(std::string program) {
  return clean_child_command(std::move(program), current_environment());
}

// Takes out of the environment what points into the APPDIR folder, so that programs of the system
// do not pick up files from there. Values that do not mention the folder pass unchanged, apart
// from the four variables dropped by name.
ChildCommand clean_child_command(std::string program, const EnvList& parent_env) {
  ChildCommand command;
  command.program = std::move(program);
  command.env = parent_env;

  std::string appdir;
  for (const auto& [key, val] : parent_env) {
    if (key == "APPDIR" && is_valid_utf8(val)) appdir = val;
  }
  while (!appdir.empty() && appdir.back() == '/') appdir.pop_back();
  // An empty folder name must not go further: it would be found in every value, and all of them
  // would be treated as lying under APPDIR.
  if (appdir.empty()) return command;

  EnvList cleaned;
  for (const auto& [key, val] : parent_env) {
    // Entries that are not valid UTF-8 are passed on byte for byte, without a look at their
    // content.
    if (!is_valid_utf8(key) || !is_valid_utf8(val)) {
      cleaned.emplace_back(key, val);
      continue;
    }
    if (key == "OWD" || key == "ARGV0" || key == "APPDIR" || key == "APPIMAGE") continue;
    if (val.find(appdir) == std::string::npos) {
      cleaned.emplace_back(key, val);
      continue;
    }
    if (val.find(':') == std::string::npos) continue;  // a single value under APPDIR
    // Lists are filtered entry by entry. With APPDIR=/tmp/app, "/tmp/app/bin:/usr/bin" becomes
    // "/usr/bin"; if no entry is left, the variable is dropped. A separate flag records that an
    // entry was kept, because a kept entry may itself be empty and still needs its colon.
    std::string kept;
    bool any = false;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = val.find(':', start);
      const std::string_view entry = std::string_view(val).substr(
          start, end == std::string::npos ? std::string::npos : end - start);
      if (entry.find(appdir) == std::string_view::npos) {
        if (any) kept += ':';
        kept += entry;
        any = true;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (any) cleaned.emplace_back(key, kept);
  }
  command.env = std::move(cleaned);
  return command;
}

// ---- Child ----

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// The descriptors held so far are closed first. Every field of the source is then reset, so its
// destructor cannot close descriptors that now belong here.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Only the pipe ends are released. A child still running is neither killed nor waited for; reaping
// it is up to the owner.
Child::~Child() { close_all(); }

void Child::close_all() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The take functions hand over ownership: the caller has to close the descriptor, and this object
// no longer does.
int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

// Closing the write end is what lets a child that reads its input to the end see that end. A
// second call does nothing.
void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

namespace {

// A process either exits or is ended by a signal, so only one of code and signal is filled in.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  }
  return status;
}

}  // namespace

// Blocks until the child ends. The cached status answers repeated calls, since waitpid can collect
// a child only once.
Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(errno_text(errno));
  }
  status_ = decode_status(raw);
  return *status_;
}

// An empty result means still running, but also no child or a failed waitpid; wait is the call
// that tells an error apart.
std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r != pid_) return std::nullopt;
  status_ = decode_status(raw);
  return status_;
}

// Polls with pauses of 1, 2, 4, 8, 16 and then 32 ms, so short runs are noticed quickly and long
// ones cost little. The status is read before the deadline is tested, so even a limit of zero
// checks once.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_wait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

// Sends the signal only; the child still has to be reaped with one of the waits.
void Child::kill() {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// ---- spawning ----

namespace {

// Has no destructor, so each path through spawn closes the ends itself. The value -1 marks an end
// that is closed or was handed on.
struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    if (!platform::open_pipe(fds)) return false;
    read = fds[0], write = fds[1];
    return true;
  }
  void close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// The program to execute: a path as given, or the first PATH entry holding
// an executable file of that name. Empty entries are skipped: they would mean
// the working folder.
std::optional<std::string> resolve_program(const ChildCommand& command) {
  if (command.program.empty()) return std::nullopt;
  // A name with a slash is not checked here; if it cannot be run, execve fails and the child
  // reports that.
  if (command.program.find('/') != std::string::npos) return command.program;
  // The command's own PATH comes first, then the launcher's, then a fixed list, so a changed
  // environment also changes which program is found.
  std::optional<std::string> path_var = command.get_env("PATH");
  if (!path_var) {
    const char* own = std::getenv("PATH");
    path_var = own ? std::string(own) : std::string("/usr/local/bin:/usr/bin:/bin");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_var->find(':', start);
    const std::string entry =
        path_var->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty()) {
      const std::string candidate = entry + "/" + command.program;
      // A folder with search permission passes the X_OK test as well, hence the second check.
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Sends errno to the waiting parent. It leaves through _exit because exit would run the launcher's
// exit handlers and flush its buffered output a second time from the copy.
[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

// Learns whether the program really started through a fourth pipe, report. The child writes errno
// to it when a step fails; when execve succeeds the pipe just closes, which relies on open_pipe
// making its descriptors close-on-exec. The caller thus gets the real reason instead of exit code
// 127.
Result<Child> spawn(const ChildCommand& command) {
  const std::optional<std::string> program = resolve_program(command);
  if (!program) return fail(errno_text(ENOENT));

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so that vector must be complete by now and stay unchanged
  // until execve: growing it could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [key, val] : command.env) env_text.push_back(key + "=" + val);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  Pipe in, out, err, report;
  const auto close_pipes = [&] {
    in.close();
    out.close();
    err.close();
    report.close();
  };
  if ((command.in == Stdio::pipe && !in.open()) || (command.out == Stdio::pipe && !out.open()) ||
      (command.err == Stdio::pipe && !err.open()) || !report.open()) {
    // Saved first, because the closes that follow may overwrite errno.
    const int e = errno;
    close_pipes();
    return fail(errno_text(e));
  }
  const int null_fd =
      (command.in == Stdio::null || command.out == Stdio::null || command.err == Stdio::null)
          ? ::open("/dev/null", O_RDWR | O_CLOEXEC)
          : -1;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_pipes();
    if (null_fd >= 0) ::close(null_fd);
    return fail(errno_text(e));
  }
  if (pid == 0) {
    // The group and the priority are in place before the program runs.
    if (command.new_process_group && ::setpgid(0, 0) != 0) child_fail(report.write, errno);
    if (command.nice_increment != 0) {
      errno = 0;
      (void)::nice(command.nice_increment);  // refused: stays at the launcher's priority
    }
    // The launcher's own signal choices are not the child's.
    sigset_t none;
    // A blocked signal mask and an ignored SIGPIPE would both survive execve, which is why they
    // are reset here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Puts a pipe end or the null device on one of the standard descriptors. For a stream in
    // neither mode there is no source, and the child keeps the launcher's.
    const auto place = [&](Stdio mode, int pipe_end, int target) {
      int source = -1;
      if (mode == Stdio::pipe) source = pipe_end;
      if (mode == Stdio::null) source = null_fd;
      if (source < 0) return;
      if (source == target) {
        ::fcntl(target, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else if (::dup2(source, target) < 0) {
        child_fail(report.write, errno);
      }
    };
    place(command.in, in.read, 0);
    place(command.out, out.write, 1);
    place(command.err, err.write, 2);
    // The folder changes before execve, so a relative program path with a slash is looked up from
    // cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report.write, errno);
    ::execve(program->c_str(), argv.data(), envp.data());
    child_fail(report.write, errno);
  }

  // Also set from this side, so that a kill of the group right after spawn
  // cannot miss a child that has not yet run setpgid itself.
  if (command.new_process_group) ::setpgid(pid, pid);
  if (null_fd >= 0) ::close(null_fd);
  ::close(report.write);
  report.write = -1;
  int child_errno = 0;
  // The launcher's own write end has to be closed before this read, or the pipe would never end
  // after a successful start.
  ssize_t n;
  do {
    n = ::read(report.read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report.read);
  report.read = -1;

  Child child;
  child.pid_ = pid;
  // A whole int means that a step in the child failed; 0 bytes mean that execve closed the pipe
  // and the program is running.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    close_pipes();
    int raw;
    // The failed child is collected here, as the caller gets no Child to wait on and it would stay
    // a zombie.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return fail(errno_text(child_errno));
  }
  // The child's ends must not stay open here: with a copy of out.write held by the launcher,
  // reading the output would never reach its end.
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  child.in_ = in.write;
  child.out_ = out.read;
  child.err_ = err.read;
  return child;
}

// Runs a command to its end and collects both outputs. They are read side by side because a child
// blocked on a full error pipe would never finish the output being read. The caller's stream modes
// are overridden.
Result<ChildOutput> run_output(ChildCommand command) {
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  Result<Child> started = spawn(command);
  if (!started) return fail(started.error());
  Child& child = *started;
  ChildOutput output;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so this retires the stream. The real descriptor still
        // belongs to the Child, which closes it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  Result<ExitStatus> status = child.wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

// Only prepares the command, so it must be called before spawn. The group of its own is what lets
// kill_process_group reach the processes the child starts; 19 is the weakest priority nice offers
// on Linux.
void lower_child_priority(ChildCommand& command, bool gentle) {
  command.new_process_group = true;
  command.nice_increment = gentle ? 19 : 10;
}

// Ends the child with its whole group, but only if the child leads that group and the launcher is
// not in it. Otherwise just the child is signalled.
void kill_process_group(Child& child) {
  const pid_t pid = child.pid();
  if (pid <= 0) return;
  // An unreaped child keeps its pid (and so its group id) from being reused.
  if (!child.reaped() && ::getpgid(pid) == pid && pid != ::getpgrp()) ::killpg(pid, SIGKILL);
  child.kill();
}

// ---- processes ----

bool is_process_running(std::string_view name) { return platform::process_running(name); }

namespace {

std::mutex g_opener_lock;
SystemOpener g_opener;

// How long xdg-open has to say that nothing here opens the target. One still
// running then has handed it to a program (without a desktop of its own it
// waits for that program to end), which is a success.
constexpr std::chrono::seconds kOpenerVerdict{5};

// The last line xdg-open wrote, without its line break.
std::string last_line(std::string_view said) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  const std::size_t start = said.find_last_of('\n');
  return utf8_lossy(start == std::string_view::npos ? said : said.substr(start + 1));
}

// Reads what is there; false once the pipe has ended.
bool drain(int fd, std::string& into, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or an interrupted poll is not the end of the pipe, so the caller may try again.
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  (void)::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));  // the launcher's own error output keeps it
  // The limit is tested before appending, so the text can reach 4095 + 1024 = 5119 bytes. Beyond
  // that, output is still read, which keeps the writer from blocking, but is no longer collected.
  if (into.size() < 4096) into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Codes 2 and 3 follow xdg-open's exit codes. With code 2 and "a\nb\n" as its output, the text for
// x is "Could not open x: it does not exist (b)."
std::string opener_failure_text(std::string_view target, int code, std::string_view said) {
  std::string why;
  switch (code) {
    case 2:
      why = "it does not exist";
      break;
    case 3:
      why = "no program on this desktop opens it";
      break;
    default:
      why = "the program that opens it failed";
      break;
  }
  std::string text = "Could not open " + utf8_lossy(target) + ": " + why;
  const std::string line = last_line(said);
  if (!line.empty()) text += " (" + line + ")";
  return text + ".";
}

namespace {

// Succeeds when the opener exits with success or is still running at the deadline. In the second
// case a detached thread takes over the Child and its error pipe, so the child is reaped without
// holding up the caller.
Status open_with_xdg(std::string_view target) {
  ChildCommand command = clean_child_command(platform::opener_program());
  command.arg(std::string(target));
  command.in = Stdio::null;
  command.err = Stdio::pipe;
  Result<Child> child = spawn(command);
  if (!child) return fail("Could not open " + utf8_lossy(target) + ": " + child.error());
  int fd = child->take_stderr();
  std::string said;
  std::optional<ExitStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + kOpenerVerdict;
  while (!(status = child->try_wait()) && std::chrono::steady_clock::now() < deadline) {
    if (fd >= 0 && !drain(fd, said, 50)) {
      ::close(fd);
      fd = -1;
    }
    // While the pipe is open, the 50 ms wait in drain paces the loop; after it has closed, this
    // sleep does.
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status) {
    while (fd >= 0 && drain(fd, said, 0)) {
    }
    if (fd >= 0) ::close(fd);
    if (status->success()) return {};
    // An opener ended by a signal has no exit code; 4 stands in and leads to the general failure
    // text.
    return fail(opener_failure_text(target, status->code.value_or(4), said));
  }
  // Whatever it started may go on writing to the pipe: it is read to its end.
  std::thread([c = std::move(*child), fd]() mutable {
    std::string rest;
    while (fd >= 0 && drain(fd, rest, 1000)) rest.clear();
    if (fd >= 0) ::close(fd);
    (void)c.wait();
  }).detach();
  return {};
}

}  // namespace

// Passing an empty function brings back the desktop's opener.
void set_system_opener(SystemOpener opener) {
  std::lock_guard guard(g_opener_lock);
  g_opener = std::move(opener);
}

Status open_with_system(std::string_view target) {
  SystemOpener opener;
  {
    std::lock_guard guard(g_opener_lock);
    // Copied under the lock and called after it is released, so a slow opener holds up nobody and
    // may itself call set_system_opener.
    opener = g_opener;
  }
  if (opener) return opener(target);
  return open_with_xdg(target);
}

namespace {
std::mutex g_game_probe_lock;
std::function<bool()> g_game_probe;
}  // namespace

// The probe, if one is set, replaces the search for a process named "brv" entirely. It too is
// called outside its lock.
bool game_process_running() {
  std::function<bool()> probe;
  {
    std::lock_guard guard(g_game_probe_lock);
    probe = g_game_probe;
  }
  return probe ? probe() : is_process_running("brv");
}

void set_game_process_probe(std::function<bool()> probe) {
  std::lock_guard guard(g_game_probe_lock);
  g_game_probe = std::move(probe);
}

}  // namespace launcher
