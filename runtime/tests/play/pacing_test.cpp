// Where the limiter waits, through the pacing steps the game's frame
// boundary and the GPU core's present run, on one clock of the test's own:
// a game thread that reaches its boundary and a render thread that
// presents, each calling its own step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/ftrace.h"
#include "gfx/frame_limiter.h"
#include "gfx/pacing.h"
#include "guest/trace_file.h"
#include "nvn/gpu/nvn_gpu.h"
#include "play/state.h"

namespace {

using namespace zolt;

constexpr uint64_t kMs = 1000000;
uint64_t g_now = 5000 * kMs;

uint64_t fake_now() { return g_now; }

struct Pacing {
  int boundary_waits = 0;
  int present_waits = 0;
  int hooks = 0;
  FrameLimiter limiter;

  Pacing() : limiter(clock()) {
    gfx::detail::pace_set_clock(fake_now);
    limiter.set_target_fps(60);
    limiter.set_pre_frame_hook([](void* self) { ++static_cast<Pacing*>(self)->hooks; }, this);
  }
  ~Pacing() { gfx::detail::pace_set_clock(nullptr); }

  static LimiterClock clock() {
    LimiterClock c;
    c.now = [](void*) { return g_now; };
    c.wait_until = [](void*, uint64_t deadline) {
      if (deadline > g_now) g_now = deadline;
    };
    return c;
  }

  // The render thread's present, with no GPU core brought up.
  void present() { present_waits += nvn::gpu::pace_present(&limiter); }
  // The game thread's frame boundary.
  void boundary() { boundary_waits += play::pace_boundary(limiter); }
};

TEST(FramePacing, MainWaitsAtTheBoundaryOncePerPresent) {
  EXPECT_TRUE(gfx::pace_in_main());
  Pacing p;
  for (int frame = 0; frame < 10; ++frame) {
    p.present();
    p.boundary();
    p.boundary();  // no present in between: nothing paces
    g_now += 3 * kMs;
  }
  EXPECT_EQ(p.boundary_waits, 10);
  EXPECT_EQ(p.present_waits, 1);  // only before the boundary had ever been paced
  EXPECT_EQ(p.hooks, 10) << "the pre-frame hook runs in every present";
  EXPECT_EQ(p.limiter.stats().frames, 10u);
}

TEST(FramePacing, AStalledGameLeavesTheWaitToThePresent) {
  Pacing p;
  p.present();
  p.boundary();
  p.present();
  EXPECT_EQ(p.present_waits, 1);
  g_now += 300 * kMs;  // the game thread stalls: no boundary for 300 ms
  p.present();
  EXPECT_EQ(p.present_waits, 2);
  p.boundary();
  p.present();
  EXPECT_EQ(p.present_waits, 2);
}

TEST(FramePacing, PresentModeWaitsInEveryPresentAndNeverAtTheBoundary) {
  config_set("latency", "pace", "present");
  EXPECT_FALSE(gfx::pace_in_main());
  Pacing p;
  for (int frame = 0; frame < 6; ++frame) {
    p.present();
    p.boundary();
    g_now += 2 * kMs;
  }
  EXPECT_EQ(p.present_waits, 6);
  EXPECT_EQ(p.boundary_waits, 0);
  config_clear();
}

TEST(FramePacing, WithoutALimiterAPresentStillTellsTheBoundary) {
  gfx::detail::pace_set_clock(fake_now);
  EXPECT_FALSE(nvn::gpu::pace_present(nullptr));
  EXPECT_TRUE(gfx::pace_boundary_due());
  gfx::detail::pace_set_clock(nullptr);
}

TEST(FramePacing, TheBoundarysWaitIsAZoneOfTheFrameTrace) {
  const std::string path = "/tmp/pacing_trace_" + std::to_string(getpid()) + ".txt";
  config_set("prof", "trace", path.c_str());
  ft::start_from_config();
  ASSERT_TRUE(ft::on());
  Pacing p;
  for (int frame = 0; frame < 3; ++frame) {
    p.present();
    p.boundary();
    g_now += 3 * kMs;
  }
  ASSERT_EQ(p.boundary_waits, 3);
  size_t zones = 0;
  for (int i = 0; i < 500 && zones < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zones = zolt::test::by_zone(zolt::test::read_trace(path))["limiter.main"].size();
  }
  EXPECT_EQ(zones, 3u) << "one \"limiter.main\" zone per wait";
  std::filesystem::remove(path);
}

}  // namespace
