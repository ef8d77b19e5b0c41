// Helpers of the host layer tests: a function run in a forked child, so a
// fault or an exit it causes is observed without ending the test process
// (the wait is bounded); the test's temporary folder, a scratch folder of a
// test's own, and reading files back.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

// A folder of one test's own in the temporary folder, removed with all it
// holds when the test ends, so a run leaves nothing behind and two runs
// never meet. `as_tmpdir`: TMPDIR names it meanwhile, for what the layer
// itself puts there (named mutexes' lock files).
class ScratchDir {
 public:
  explicit ScratchDir(const char* name, bool as_tmpdir = false) {
    std::string pattern = tmpdir() + "/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (as_tmpdir && !path_.empty()) {
      const char* old = std::getenv("TMPDIR");
      had_tmpdir_ = old != nullptr;
      if (had_tmpdir_) old_tmpdir_ = old;
      ::setenv("TMPDIR", path_.c_str(), 1);
      set_tmpdir_ = true;
    }
  }
  ~ScratchDir() {
    if (set_tmpdir_) {
      if (had_tmpdir_) {
        ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool set_tmpdir_ = false, had_tmpdir_ = false;
  std::string old_tmpdir_;
};

// A run leaves the temporary folder as it found it: whatever a case makes
// lives in a ScratchDir of its own. Checked once the cases have run.
class LeavesTmpdirAsFound : public ::testing::Environment {
 public:
  void SetUp() override { before_ = entries(); }
  void TearDown() override {
    for (const std::string& name : entries()) {
      if (!before_.count(name)) ADD_FAILURE() << "left behind in " << tmpdir() << ": " << name;
    }
  }

 private:
  static std::set<std::string> entries() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmpdir(), ec)) names.insert(e.path().filename().string());
    return names;
  }
  std::set<std::string> before_;
};
inline ::testing::Environment* const kLeavesTmpdirAsFound =
    ::testing::AddGlobalTestEnvironment(new LeavesTmpdirAsFound);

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
