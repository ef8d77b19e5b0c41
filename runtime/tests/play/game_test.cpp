// Play mode end to end: the test game in mode "play" runs its frame loop
// through its frame-update site in a real SDL window on an X server of the
// test's own, on lavapipe with the stand-in renderer (each frame counts as
// one present), and the self-test script of ZOLT_PLAY_SELFTEST ends it.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "entry_game.h"
#include "guest/gpu_kit.h"

namespace {

using entrytest::Env;
using entrytest::GameRun;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class PlayGame : public ::testing::Test {
 protected:
  void SetUp() override {
    display = zolt::gputest::XServer::get().display();
    ASSERT_FALSE(display.empty());
    game = entrytest::make_game_folder(entrytest::temp_dir("play_game"));
  }

  Env env(const std::string& script) const {
    return {{"BRV_TEST_GFX", "1"},
            {"BRV_TEST_MODE", "play"},
            {"VK_DRIVER_FILES", zolt::gputest::kLavapipeManifest},
            {"LP_NUM_THREADS", "2"},
            {"DISPLAY", display},
            {"SDL_VIDEODRIVER", "x11"},
            {"ZOLT_PLAY_SELFTEST", script}};
  }

  GameRun run(const std::string& script, int timeout_ms = 60000) {
    GameRun r = entrytest::run_game({"--game", game}, env(script), game, timeout_ms);
    log = entrytest::read_text(game + "/brv.log");
    return r;
  }

  std::string display;
  std::string game;
  std::string log;
};

TEST_F(PlayGame, AResizeIsSeenAndPasses) {
  const GameRun r = run("size:1280x720,wait:10,expect_size:1280x720,pass");
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  EXPECT_TRUE(has(log, "selftest PASS")) << log;
  EXPECT_TRUE(has(log, "ending the process (pass): selftest: done")) << log;
}

// The host's own lateness waking from absolute sleeps at 60 Hz, sampled
// until `stop` is set: what no limiter on this host can do better than.
struct HostLateness {
  double mean_ms = 0, p99_ms = 0, max_ms = 0;
};

HostLateness sample_host_lateness(const std::atomic<bool>& stop) {
  const auto mono = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  std::vector<double> late;
  const double start = mono();
  for (int i = 1; !stop.load() && i < 60 * 120; ++i) {
    const double deadline = start + i / 60.0;
    timespec at;
    at.tv_sec = time_t(deadline);
    at.tv_nsec = long((deadline - double(at.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    late.push_back((mono() - deadline) * 1000);
  }
  HostLateness h;
  if (late.empty()) return h;
  std::sort(late.begin(), late.end());
  for (double v : late) h.mean_ms += v / double(late.size());
  h.p99_ms = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  h.max_ms = late.back();
  return h;
}

// The cap holds whatever else the host runs: the game is never faster than
// it, no slower than the host's own lateness explains, and the limiter held
// frames back. The game's process can stall where this one does not: its
// own longest frame counts as time the host took from it. How late the
// limiter wakes is the pacing bench's pair (the limiter beside a bare
// sleep, on one thread): its p99 here is about two wake-ups of a thread in
// another process, and on a loaded host one of those stalls longer than
// every sleep this process sees meanwhile.
TEST_F(PlayGame, TheLimiterHoldsTheCap) {
  std::atomic<bool> stop{false};
  HostLateness host;
  std::thread sampler([&] { host = sample_host_lateness(stop); });
  const GameRun r = run("cap:60,measure:2,pass");
  stop = true;
  sampler.join();
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  double fps = 0, cap = 0, measured_s = 0;
  const size_t at_fps = log.find("selftest: fps=");
  ASSERT_NE(at_fps, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at_fps, "selftest: fps=%lf over %lf s (cap %lf)", &fps, &measured_s, &cap), 3)
      << log;
  unsigned long long frames = 0, waited = 0, overran = 0;
  double mean = 0, p99 = 0, max = 0, overran_pct = 0, late_p99 = 0;
  const size_t at_limiter = log.find("selftest: limiter: ");
  ASSERT_NE(at_limiter, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at_limiter,
                        "selftest: limiter: %llu frames, mean %lf ms, p99 %lf ms, max %lf ms, waited %llu, overran %llu "
                        "(%lf %%), late p99 %lf ms",
                        &frames, &mean, &p99, &max, &waited, &overran, &overran_pct, &late_p99),
            8)
      << log;
  const std::string host_text = "the host's own sleeps were " + std::to_string(host.mean_ms) + " ms late on average, " +
                                std::to_string(host.p99_ms) + " ms at p99, " + std::to_string(host.max_ms) +
                                " ms at worst; " + log.substr(at_limiter, log.find('\n', at_limiter) - at_limiter);
  EXPECT_EQ(cap, 60);
  EXPECT_LE(fps, 60 * 1.02) << "never faster than the cap";
  const double stalled = std::max(0.0, max - 1000.0 / 60) / (measured_s * 1000);
  EXPECT_GE(fps, 0.9 * 1000 / (1000.0 / 60 + host.mean_ms) * (1 - stalled)) << host_text;
  EXPECT_GE(waited, 10u) << "the limiter held frames back; " << host_text;
}

// The limiter's wake-up lateness at 120 fps, as the measure line reports it.
TEST_F(PlayGame, TheMeasureLineReportsTheLimiterAt120Fps) {
  const GameRun r = run("cap:120,measure:2,pass");
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  const size_t at = log.find("selftest: limiter: ");
  ASSERT_NE(at, std::string::npos) << log;
  std::printf("at 120 fps: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
}

// The test's own X server reports the desktop-sized window as fullscreen.
TEST_F(PlayGame, AltEnterSwitchesTheWindowMode) {
  const GameRun r = run("altenter,wait:2,expect_mode:borderless,altenter,expect_mode:windowed,pass");
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  EXPECT_TRUE(has(log, "selftest PASS")) << log;
}

TEST_F(PlayGame, AGateOpensWhenItsFileAppears) {
  entrytest::Child c({"--game", game}, env("gate:ready,pass"), game);
  ASSERT_TRUE(c.wait_for_output("guest: play", 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  entrytest::write_text(game + "/selftest_ready", "go\n");
  const GameRun r = c.wait(30000);
  log = entrytest::read_text(game + "/brv.log");
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  EXPECT_FALSE(std::filesystem::exists(game + "/selftest_ready"));
}

TEST_F(PlayGame, ACloseAsTheLastStepEndsTheRunWithZero) {
  const GameRun r = run("close");
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  EXPECT_TRUE(has(log, "ending the process (pass): window closed")) << log;
  EXPECT_FALSE(has(log, "the window close did not end the process")) << log;
}

}  // namespace
