// Runs a test body in a forked child, for the parts whose state is once per
// process (the log's first opening, the frame trace, the hitch monitor).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.h"

namespace diagtest {

// `body` returns "" on success or what went wrong. The child is killed after
// `timeout_ms`.
inline std::string run_in_child(const std::function<std::string()>& body, int timeout_ms = 20000) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string err = body();
    if (err.empty()) err = "ok";
    (void)!write(fds[1], err.data(), err.size());
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fds[0]);
      return "child timed out; said: " + out;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died with signal " + std::to_string(WTERMSIG(status)) + "; said: " + out;
  return out == "ok" ? std::string() : out;
}

// True in a process that run_fresh started.
inline bool in_fresh_process() { return std::getenv("DIAG_FRESH_PROCESS") != nullptr; }

// Runs the single test `name` ("Suite.Case") in a new process of this test
// program, for state that only a process that never used it has (the log
// before its first opening). Returns "" when it passed.
inline std::string run_fresh(const std::string& name, int timeout_ms = 20000) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    setenv("DIAG_FRESH_PROCESS", "1", 1);
    // The premature-exit file is this process's: the fresh one would remove it.
    unsetenv("TEST_PREMATURE_EXIT_FILE");
    const std::string filter = "--gtest_filter=" + name;
    execl("/proc/self/exe", "diag-fresh", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "the fresh process timed out";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return "the fresh process died with signal " + std::to_string(WTERMSIG(status));
  return WEXITSTATUS(status) == 0 ? std::string() : "the fresh process failed (see its output above)";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Polls until `pred` holds or `timeout_ms` passes.
inline bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Opens the runtime log at `path` without the echo to standard error;
// returns `path`.
inline std::string open_log(const std::string& path) {
  zolt::LogOptions o;
  o.path = path.c_str();
  o.echo_stderr = 0;
  zolt::log_init(o);
  return path;
}

// A fresh folder under the test's private TMPDIR.
inline std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/diag.XXXXXX";
  if (!mkdtemp(tmpl.data())) return "/tmp";
  return tmpl;
}

}  // namespace diagtest
