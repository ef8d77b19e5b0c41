// The test wrapper's guard: every way a test process can end before its
// selected cases have finished fails, whatever its exit status, and a
// skipped case is reported as skipped. Each row runs a small probe program
// through the wrapper the build's tests run through.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "skip_regex.h"

namespace {

namespace fs = std::filesystem;

struct Ended {
  int status = -1;  // the wrapper's exit status; -1 when it did not exit
  std::string out;  // standard output and error together
};

// Runs the wrapper with `args` and `env` added, for at most 30 s.
Ended run_wrapped(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  Ended e;
  int fds[2];
  if (pipe(fds) != 0) return e;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>(BRV_TEST_WRAPPER)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    e.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

// What ctest takes for a skipped case (the build's SKIP_REGULAR_EXPRESSION).
bool reported_skipped(const std::string& out) { return std::regex_search(out, std::regex(kSkipRegex)); }

TEST(PrematureExitGuard, AGoogleTestProgramFailsWhenItEndsBeforeItsCasesFinish) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool passes;
    bool skipped;
  } cases[] = {
      {"a passing case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.Passes"}, true, false},
      {"the case list, as test discovery asks it", {BRV_GUARD_PROBE, "--gtest_list_tests"}, true, false},
      {"a failing case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.Fails"}, false, false},
      {"exit(0) in a case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.ExitsWithZero"}, false, false},
      {"quick_exit(0) in a case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.QuickExitsWithZero"}, false, false},
      {"_exit(0) in a case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.EndsWithUnderscoreExit"}, false, false},
      {"a child that kills its parent", {BRV_GUARD_PROBE, "--gtest_filter=Probe.ItsChildKillsIt"}, false, false},
      {"exit(0) after the passing case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.Passes:Probe.ExitsWithZero"}, false,
       false},
      {"a skipped case", {BRV_GUARD_PROBE, "--gtest_filter=Probe.Skips"}, true, true},
      {"a skip, then exit(0)", {BRV_GUARD_PROBE, "--gtest_filter=SkipsThenExits.*"}, false, false},
      {"main returning 0 before the cases", {BRV_GUARD_EARLY_MAIN}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended e = run_wrapped(c.args);
    if (c.passes) {
      EXPECT_EQ(e.status, 0) << e.out;
    } else {
      EXPECT_NE(e.status, 0) << e.out;
    }
    EXPECT_EQ(reported_skipped(e.out), c.skipped) << e.out;
  }
  // The same program with its cases run is not refused.
  EXPECT_EQ(run_wrapped({BRV_GUARD_EARLY_MAIN}, {"GUARD_PROBE_RUN_CASES=1"}).status, 0);
}

TEST(PrematureExitGuard, WhatADeadTestLeftRunningIsStoppedWithIt) {
  const auto start = std::chrono::steady_clock::now();
  const Ended e = run_wrapped({BRV_GUARD_PROBE, "--gtest_filter=Probe.DiesLeavingAChild"});
  // The output ends when the left child is gone; it would sleep for 120 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << e.out;
  EXPECT_NE(e.status, 0) << e.out;
}

TEST(PrematureExitGuard, ACorpusReplayFailsWhenATargetEndsTheProcess) {
  const fs::path dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "guard-corpus";
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    bool passes;
  } cases[] = {
      {"every input replayed", {"a", "bb"}, true},
      {"a target that exits on one input", {"a", "exit"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (size_t i = 0; i < c.inputs.size(); ++i) std::ofstream(dir / std::to_string(i)) << c.inputs[i];
    const Ended e = run_wrapped({BRV_GUARD_REPLAY_PROBE, dir.string()});
    if (c.passes) {
      EXPECT_EQ(e.status, 0) << e.out;
      EXPECT_NE(e.out.find("2 inputs"), std::string::npos) << e.out;
    } else {
      EXPECT_NE(e.status, 0) << e.out;
    }
  }
  fs::remove_all(dir);
}

// A test game's render thread asks no real-time priority under the runner
// unless the caller asks for it.
TEST(TestRunner, ARenderThreadIsUserInteractiveUnlessTheCallerSaysOtherwise) {
  ::unsetenv("ZOLT_GFX_RENDER_THREAD_POLICY");
  const std::vector<std::string> print = {
      "/bin/sh", "-c", "printf '[%s]' \"$ZOLT_GFX_RENDER_THREAD_POLICY\"; rm \"$TEST_PREMATURE_EXIT_FILE\""};
  EXPECT_EQ(run_wrapped(print).out, "[user-interactive]");
  EXPECT_EQ(run_wrapped(print, {"ZOLT_GFX_RENDER_THREAD_POLICY=realtime"}).out, "[realtime]");
}

TEST(PrematureExitGuard, ANodeTestFileFailsWhenItEndsBeforeItsTestsFinish) {
  const std::vector<std::string> node = {BRV_GUARD_NODE, "--import", BRV_GUARD_NODE_GUARD, "--test",
                                         BRV_GUARD_NODE_PROBE};
  const Ended whole = run_wrapped(node);
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_NE(whole.out.find("# pass 3"), std::string::npos) << whole.out;
  const Ended cut = run_wrapped(node, {"GUARD_PROBE_EXIT=1"});
  EXPECT_NE(cut.status, 0) << cut.out;
}

}  // namespace
