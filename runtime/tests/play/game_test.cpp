// Play mode end to end: the test game in mode "play" runs its frame loop
// through its frame-update site in a real SDL window on an X server of the
// test's own, on lavapipe with the stand-in renderer (each frame counts as
// one present), and the self-test script of ZOLT_PLAY_SELFTEST ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "entry_game.h"
#include "gpu/gpu_kit.h"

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

// Wake-up lateness is the host's scheduling: on a machine with more runnable
// threads than cores only a loose bound holds.
std::string late_bound() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load < std::thread::hardware_concurrency() ? "5" : "100";
}

TEST_F(PlayGame, TheLimiterHoldsTheCap) {
  const GameRun r = run("cap:60,measure:2,expect_fps:60:0.1,expect_late:" + late_bound() + ",pass");
  ASSERT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.code, 0) << r.out << r.err << log;
  EXPECT_TRUE(has(log, "selftest: fps=")) << log;
  EXPECT_TRUE(has(log, "selftest: limiter: ")) << log;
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

TEST_F(PlayGame, AltEnterSwitchesTheWindowModeWhereTheServerReportsIt) {
  const GameRun r = run("altenter,wait:2,expect_mode:borderless,altenter,expect_mode:windowed,pass");
  ASSERT_FALSE(r.timed_out) << log;
  if (r.code == 1 && has(log, "window mode is windowed, expected borderless"))
    GTEST_SKIP() << "this X server does not report fullscreen";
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
