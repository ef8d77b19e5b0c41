// The end of the process: the end hooks run once, newest first, on the
// thread that ends it, whoever else tries to end it meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/shutdown.h"

namespace {

int g_out = -1;

void say(const char* text) {
  if (write(g_out, text, 1) != 1) _exit(99);
}

struct Ended {
  int code = -1;
  std::string said;
};

// Runs `body` in a child whose hooks write to a pipe; the child must end
// through end_process.
Ended run(const std::function<void()>& body) {
  int p[2];
  if (pipe(p) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    g_out = p[1];
    body();
    _exit(98);
  }
  close(p[1]);
  Ended e;
  char buf[64];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) e.said.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return e;
}

TEST(EndProcess, HooksRunOnceNewestFirst) {
  const Ended e = run([] {
    zolt::add_end_process_hook([] { say("a"); });
    zolt::add_end_process_hook([] { say("b"); });
    zolt::end_process(7);
  });
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.said, "ba");
}

TEST(EndProcess, AHookThatEndsTheProcessEndsItAtOnce) {
  const Ended e = run([] {
    zolt::add_end_process_hook([] { say("a"); });
    zolt::add_end_process_hook([] {
      say("b");
      zolt::end_process(9);
    });
    zolt::end_process(7);
  });
  EXPECT_EQ(e.code, 9);
  EXPECT_EQ(e.said, "b");
}

// A second thread ending the process while the hooks run waits for them:
// the first caller's code stands and no hook runs twice.
TEST(EndProcess, ASecondCallerWaitsForTheFirst) {
  static std::atomic<bool> entered{false};
  const Ended e = run([] {
    zolt::add_end_process_hook([] {
      say("h");
      std::thread([] {
        entered = true;
        zolt::end_process(5);
      }).detach();
      while (!entered.load()) std::this_thread::yield();
    });
    zolt::end_process(3);
  });
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.said, "h");
}

}  // namespace
