// The pacing switch and the boundary's stamp between the game thread and
// the render thread, on a clock of the test's own (the two pacing steps
// that use them run in the play tests).
#include <gtest/gtest.h>

#include <cstdint>

#include "core/config.h"
#include "gfx/pacing.h"

namespace {

using namespace zolt::gfx;

constexpr uint64_t kMs = 1000000;
uint64_t g_now = 5000 * kMs;

uint64_t fake_now() { return g_now; }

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
