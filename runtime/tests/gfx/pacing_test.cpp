// Where the limiter waits: a simulated game thread (its frame boundary) and
// render thread (its presents) on one clock of the test's own, following
// the protocol the GPU core and play mode run.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/config.h"
#include "gfx/frame_limiter.h"
#include "gfx/pacing.h"

namespace {

using namespace zolt::gfx;

constexpr uint64_t kMs = 1000000;
uint64_t g_now = 5000 * kMs;

uint64_t fake_now() { return g_now; }

struct Pacing {
  int boundary_waits = 0;
  int present_waits = 0;
  zolt::FrameLimiter limiter;

  Pacing() : limiter(clock()) {
    detail::pace_set_clock(fake_now);
    limiter.set_target_fps(60);
  }
  ~Pacing() { detail::pace_set_clock(nullptr); }

  static zolt::LimiterClock clock() {
    zolt::LimiterClock c;
    c.now = [](void*) { return g_now; };
    c.wait_until = [](void*, uint64_t deadline) {
      if (deadline > g_now) g_now = deadline;
    };
    return c;
  }

  // The render thread's present.
  void present() {
    pace_note_present();
    limiter.run_pre_frame_hook();
    if (!pace_in_main() || !pace_boundary_consume()) {
      limiter.begin_frame_nohook();
      ++present_waits;
    }
  }
  // The game thread's frame boundary.
  void boundary() {
    if (!pace_boundary_due()) return;
    if (pace_in_main()) {
      limiter.begin_frame_nohook();
      ++boundary_waits;
      pace_boundary_done();
    }
  }
};

TEST(Pacing, MainWaitsAtTheBoundaryOncePerPresent) {
  EXPECT_TRUE(pace_in_main());
  Pacing p;
  for (int frame = 0; frame < 10; ++frame) {
    p.present();
    p.boundary();
    p.boundary();  // no present in between: nothing paces
    g_now += 3 * kMs;
  }
  EXPECT_EQ(p.boundary_waits, 10);
  EXPECT_EQ(p.present_waits, 1);  // only before the boundary had ever been paced
  EXPECT_EQ(p.limiter.stats().frames, 10u);
}

TEST(Pacing, AStalledGameLeavesTheWaitToThePresent) {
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

TEST(Pacing, PresentModeWaitsInEveryPresentAndNeverAtTheBoundary) {
  zolt::config_set("latency", "pace", "present");
  EXPECT_FALSE(pace_in_main());
  Pacing p;
  for (int frame = 0; frame < 6; ++frame) {
    p.present();
    p.boundary();
    g_now += 2 * kMs;
  }
  EXPECT_EQ(p.present_waits, 6);
  EXPECT_EQ(p.boundary_waits, 0);
  zolt::config_clear();
}

TEST(Pacing, PresentInCapitalsCountsAsMain) {
  zolt::config_set("latency", "pace", "Present");
  EXPECT_TRUE(pace_in_main());
  zolt::config_clear();
}

TEST(Pacing, BoundaryIsDueOncePerPresentAndStaysFreshFor250Ms) {
  detail::pace_set_clock(fake_now);
  EXPECT_FALSE(pace_boundary_due());
  EXPECT_FALSE(pace_boundary_consume());  // never paced
  pace_note_present();
  EXPECT_TRUE(pace_boundary_due());
  EXPECT_FALSE(pace_boundary_due());
  pace_boundary_done();
  g_now += 249 * kMs;
  EXPECT_TRUE(pace_boundary_consume());
  EXPECT_TRUE(pace_boundary_consume());  // consuming does not clear the stamp
  g_now += 2 * kMs;
  EXPECT_FALSE(pace_boundary_consume());
  detail::pace_set_clock(nullptr);
}

}  // namespace
