// Runs one scenario of the test guest `brv` from a private copy of it, so
// the reports it writes next to itself never meet another test's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace reportstest {

// Filled in by run_guest. With exited, signaled and timed_out all false, the guest was not
// started: the directory, the copy or the pipe could not be made. After a timeout exited and
// signaled stay false too, so a test should check exited before it trusts code.
struct GuestRun {
  std::string dir;  // holds the copy and everything it wrote
  bool exited = false;
  int code = -1;
  bool signaled = false;
  int signal = 0;
  bool timed_out = false;
  std::string output;  // standard output and standard error
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Counts matches that do not overlap, so "aa" is found once in "aaa". The needle must not be
// empty, or the search would not advance.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

inline GuestRun run_guest(const std::string& scenario, int timeout_ms = 20000) {
  GuestRun r;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/guest.XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (!mkdtemp(tmpl.data())) return r;
  r.dir = tmpl;
  const std::string exe = r.dir + "/brv";
  std::error_code ec;
  std::filesystem::copy_file(BRV_REPORTS_GUEST, exe, ec);
  if (ec) return r;
  chmod(exe.c_str(), 0755);

  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    // 126 and 127 reach the caller as an ordinary exit code, for a failed chdir and a failed exec.
    if (chdir(r.dir.c_str()) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held a write end of its own, read could not report end of file after the
  // guest exits.
  close(fds[1]);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  };
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The wait shrinks towards one fixed deadline, so a guest that keeps printing does not extend
    // its time.
    if (poll(&p, 1, left_ms()) <= 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The guest may close its output before it ends, so its exit is awaited separately, under the
  // same deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (left_ms() == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  r.signaled = WIFSIGNALED(status);
  r.signal = r.signaled ? WTERMSIG(status) : 0;
  return r;
}

}  // namespace reportstest
