// Helpers of the host layer tests: a function run in a forked child, so a
// fault or an exit it causes is observed without ending the test process
// (the wait is bounded); the test's temporary folder and reading files back.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// A few host-layer cases meet ThreadSanitizer's own machinery: it defers
// asynchronous signals until the thread reaches one of its interceptors, runs
// synchronous ones through its own handler, and sizes thread stacks itself.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN(why) GTEST_SKIP() << "under ThreadSanitizer: " << (why)
#else
#define SKIP_UNDER_TSAN(why) static_cast<void>(0)
#endif

namespace wincore_test {

inline std::string tmpdir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ChildResult {
  bool finished = false;  // false: killed after the timeout
  bool exited = false;
  int code = -1;    // exit code when exited
  int signal = 0;   // terminating signal otherwise
};

inline ChildResult wait_child(pid_t pid, int timeout_ms) {
  ChildResult r;
  for (int waited = 0;; waited += 2) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      r.finished = true;
      r.exited = WIFEXITED(status);
      r.code = r.exited ? WEXITSTATUS(status) : -1;
      r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return r;
    }
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return r;
    }
    const timespec ts{0, 2000000};
    nanosleep(&ts, nullptr);
  }
}

// The child runs `body` and exits with its result (0 to 255).
inline ChildResult run_in_child(const std::function<int()>& body, int timeout_ms = 10000) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int rc = body();
    _exit(rc);
  }
  if (pid < 0) return {};
  return wait_child(pid, timeout_ms);
}

}  // namespace wincore_test
