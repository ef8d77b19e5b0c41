// Runs one test process with a private TMPDIR, removed afterwards.
//
// The process also gets a premature-exit file (TEST_PREMATURE_EXIT_FILE),
// made here before it starts. GoogleTest removes it once every selected case
// has run; the fuzz replays and the page tests' guard do the same. A process
// that leaves it behind ended early (exit or quick_exit in a case, a return
// from main before the cases ran, a child that killed it) and fails, even
// with status 0.
//
// Test games ask for a user-interactive render thread, not the product's
// default real-time one (unless the caller says otherwise): run as root,
// parallel games would hold CPUs at real-time priority, with no budget, and
// delay other tests' threads by tens of milliseconds.
//
// The process runs in a process group of its own, and whatever is left of
// that group when it ends is stopped: a test that dies early (an X error, a
// crash) leaves behind the servers and children it started, and those hold
// the test runner's output pipe open until its timeout.
//
// In a cross build the runner is the build machine's program and runs the
// test under the user-mode emulator (BRV_TEST_EMULATOR), whose settings
// reach the emulators of the test's own children through the environment;
// the exec shim, preloaded in emulated processes only, sends an ARM64
// child through the emulator too.
//
// A program, not a shell script: it runs once for every test case, and each
// process a script would start (the shell, mktemp twice, rm) costs as much
// as a small case.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ftw.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#if defined(BRV_TEST_EMULATOR)
#include "arm64_program.h"
#endif

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Exit status as a shell reports it: 128 + the signal for a killed process.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

pid_t g_group = 0;


// An interrupt reaches the terminal's group only; the test's group is ours.
void pass_on(int signal) {
  if (g_group > 0) kill(-g_group, signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s program [argument ...]\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string dir = base + "/brv-test.XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::fprintf(stderr, "test-env: cannot make a folder under %s: %s\n", base.c_str(), std::strerror(errno));
    return 1;
  }
  std::string unfinished = base + "/brv-test-unfinished.XXXXXX";
  const int fd = mkstemp(unfinished.data());
  if (fd < 0) {
    std::fprintf(stderr, "test-env: cannot make a file under %s: %s\n", base.c_str(), std::strerror(errno));
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }
  close(fd);
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("TEST_PREMATURE_EXIT_FILE", unfinished.c_str(), 1);
  setenv("ZOLT_GFX_RENDER_THREAD_POLICY", "user-interactive", 0);

  int rc = 1;
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
#if defined(BRV_TEST_EMULATOR)
    setenv("QEMU_LD_PREFIX", BRV_TEST_EMULATOR_ROOT, 1);
    setenv("QEMU_PAGESIZE", BRV_TEST_EMULATOR_PAGE, 1);
    setenv("QEMU_CPU", BRV_TEST_EMULATOR_CPU, 1);
    setenv("QEMU_SET_ENV", "LD_PRELOAD=" BRV_TEST_EXEC_SHIM, 1);
    if (is_arm64_program(argv[1])) {
      argv[0] = const_cast<char*>(BRV_TEST_EMULATOR);
      execv(argv[0], argv);
    }
#endif
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test-env: cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  if (child < 0) {
    std::fprintf(stderr, "test-env: cannot start %s: %s\n", argv[1], std::strerror(errno));
  } else {
    // Both sides set the group, so neither a signal nor the clean-up below
    // can come before it exists.
    setpgid(child, child);
    g_group = child;
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &forward, nullptr);
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    rc = status_of(wstatus);
    kill(-child, SIGKILL);
  }
  if (access(unfinished.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "test-env: %s ended before its selected tests finished (exit status %d)\n", argv[1], rc);
    if (rc == 0) rc = 1;
    unlink(unfinished.c_str());
  }
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return rc;
}
