// Cases that end their test process in the ways a test can, run one at a
// time through the test wrapper by the guard's own test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

TEST(Probe, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(Probe, Fails) { EXPECT_EQ(1 + 1, 3); }

TEST(Probe, ExitsWithZero) { std::exit(0); }

TEST(Probe, QuickExitsWithZero) { std::quick_exit(0); }

TEST(Probe, EndsWithUnderscoreExit) { _exit(0); }

TEST(Probe, ItsChildKillsIt) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill(parent, SIGKILL);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  for (;;) pause();
}

// Dies as a test does on an X error, leaving a child that holds its output
// open, as a test's X server or launcher would.
TEST(Probe, DiesLeavingAChild) {
  if (fork() == 0) {
    sleep(120);
    _exit(0);
  }
  std::exit(1);
}

TEST(Probe, Skips) { GTEST_SKIP() << "nothing to do here"; }

class SkipsThenExits : public ::testing::Test {
 protected:
  void TearDown() override { std::exit(0); }
};

TEST_F(SkipsThenExits, InItsTearDown) { GTEST_SKIP() << "skipped, then the process ends"; }

}  // namespace
