// The frame limiter's rules on a clock of the test's own (no sleeping), its
// statistics, the frame-cap helpers and the FPS ring; then the real clock
// at three rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <vector>

#include "gfx/frame_limiter.h"
#include "guest/kit.h"

namespace {

using zolt::FrameLimiter;

constexpr uint64_t kMs = 1000000;

// Time stands still until the limiter waits or the test moves it; a wait
// ends `oversleep` ns after its deadline.
struct FakeTime {
  uint64_t now = 1000 * kMs;
  uint64_t oversleep = 0;
  int waits = 0;  // waits that had to pass time

  zolt::LimiterClock clock() {
    zolt::LimiterClock c;
    c.now = [](void* u) { return static_cast<FakeTime*>(u)->now; };
    c.wait_until = [](void* u, uint64_t deadline) {
      auto* t = static_cast<FakeTime*>(u);
      if (deadline <= t->now) return;
      t->now = deadline + t->oversleep;
      ++t->waits;
    };
    c.user = this;
    return c;
  }
};

TEST(FrameLimiterRules, RatesPaceAtTheSmallerLimit) {
  struct Case {
    const char* name;
    double target, maximum;
    double paced_at;  // 0: not paced
  };
  const Case cases[] = {
      {"target only", 60, 0, 60},
      {"maximum only", 0, 30, 30},
      {"both: the smaller", 60, 30, 30},
      {"neither", 0, 0, 0},
      {"negative is no limit", -5, 0, 0},
      {"not a number is no limit", NAN, 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    FrameLimiter lim(t.clock());
    lim.set_target_fps(c.target);
    lim.set_max_fps(c.maximum);
    EXPECT_EQ(lim.effective_fps(), c.paced_at);
    uint64_t previous = lim.begin_frame_nohook();
    for (int i = 0; i < 5; ++i) {
      t.now += 2 * kMs;  // the frame's work
      const uint64_t start = lim.begin_frame_nohook();
      const double interval = double(start - previous);
      previous = start;
      if (c.paced_at > 0) {
        EXPECT_NEAR(interval, 1e9 / c.paced_at, 1.0) << i;
      } else {
        EXPECT_EQ(interval, 2.0 * kMs) << i;
      }
    }
    EXPECT_EQ(t.waits, c.paced_at > 0 ? 5 : 0);
    EXPECT_EQ(lim.stats().frames, 5u);
  }
  FrameLimiter lim;
  lim.set_target_fps(-5);
  EXPECT_EQ(lim.target_fps(), 0);
}

TEST(FrameLimiterRules, LateFramesCatchUpOrRestartTheChain) {
  constexpr double kPeriod = 1e9 / 60;
  struct Case {
    const char* name;
    uint64_t late_ns;        // entry after the frame's deadline
    double next_after_entry;  // where the following frame's deadline lies
  };
  const Case cases[] = {
      {"10 ms late keeps a tenth of a period of catch-up", 10 * kMs, kPeriod - 0.1 * kPeriod},
      {"80 ms late restarts at the entry", 80 * kMs, kPeriod},
      {"a little late keeps the chain", kMs, kPeriod - double(kMs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    FrameLimiter lim(t.clock());
    lim.set_target_fps(60);
    const uint64_t first = lim.begin_frame_nohook();
    t.now = first + uint64_t(kPeriod) + c.late_ns;
    const uint64_t entry = t.now;
    EXPECT_EQ(lim.begin_frame_nohook(), entry);  // the deadline has passed: no wait
    EXPECT_EQ(t.waits, 0);
    EXPECT_EQ(lim.stats().overran, 1u);  // its deadline lay before its entry
    EXPECT_EQ(lim.stats().waited, 0u);
    const uint64_t next = lim.begin_frame_nohook();
    EXPECT_NEAR(double(next - entry), c.next_after_entry, 2.0);  // deadlines round up to whole ns
  }
}

TEST(FrameLimiterRules, AfterResetScheduleTheNextFrameNeitherWaitsNorCounts) {
  FakeTime t;
  FrameLimiter lim(t.clock());
  lim.set_target_fps(60);
  lim.begin_frame_nohook();
  t.now += kMs;
  lim.begin_frame_nohook();
  EXPECT_EQ(lim.stats().frames, 1u);
  const int waits = t.waits;
  lim.reset_schedule();
  t.now += kMs;
  const uint64_t entry = t.now;
  EXPECT_EQ(lim.begin_frame_nohook(), entry);
  EXPECT_EQ(t.waits, waits);
  EXPECT_EQ(lim.stats().frames, 1u);
}

TEST(FrameLimiterRules, UnpacedFramesRunFreeUnlessThePlayerSetACap) {
  FakeTime t;
  FrameLimiter lim(t.clock());
  lim.set_target_fps(30);
  zolt::frame_limiter_set_unpaced(true);
  EXPECT_TRUE(zolt::frame_limiter_unpaced());
  for (int i = 0; i < 4; ++i) {
    t.now += kMs;
    EXPECT_EQ(lim.begin_frame_nohook(), t.now);
  }
  EXPECT_EQ(t.waits, 0);
  EXPECT_EQ(lim.stats().frames, 3u);  // intervals still counted
  EXPECT_EQ(lim.stats().mean_ms, 1.0);

  zolt::frame_limiter_set_player_cap(true);
  EXPECT_FALSE(zolt::frame_limiter_unpaced());
  const uint64_t start = lim.begin_frame_nohook();  // a fresh chain
  t.now += kMs;
  EXPECT_NEAR(double(lim.begin_frame_nohook() - start), 1e9 / 30, 1.0);
  EXPECT_EQ(t.waits, 1);
  zolt::frame_limiter_set_unpaced(false);
  zolt::frame_limiter_set_player_cap(false);
}

TEST(FrameLimiterRules, StatisticsOfIntervalsAndLateness) {
  FakeTime t;
  t.oversleep = 700000;  // every wait wakes 0.7 ms late
  FrameLimiter lim(t.clock());
  lim.set_target_fps(100);
  lim.begin_frame_nohook();
  for (int i = 0; i < 200; ++i) lim.begin_frame_nohook();
  FrameLimiter::Stats s = lim.stats();
  EXPECT_EQ(s.frames, 200u);
  EXPECT_EQ(s.waited, 200u);
  EXPECT_EQ(s.overran, 0u);
  EXPECT_NEAR(s.mean_ms, 10.0, 0.01);  // late wake-ups do not drift the chain
  EXPECT_NEAR(s.late_p99_ms, 0.7, 1e-6);
  EXPECT_NEAR(s.late_max_ms, 0.7, 1e-6);
  EXPECT_EQ(s.late_over_half_ms, 1.0);
  EXPECT_NEAR(s.fps, 100, 0.05);

  lim.reset_stats();
  s = lim.stats();
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.mean_ms, 0);
  EXPECT_EQ(s.fps, 0);
  EXPECT_EQ(s.late_p99_ms, 0);
  EXPECT_EQ(s.overran_fraction, 0);

  // Intervals of 10, 20, 30 and 40 ms, unpaced.
  FakeTime u;
  FrameLimiter free(u.clock());
  free.begin_frame_nohook();
  for (int ms : {10, 20, 30, 40}) {
    u.now += uint64_t(ms) * kMs;
    free.begin_frame_nohook();
  }
  s = free.stats();
  EXPECT_EQ(s.frames, 4u);
  EXPECT_DOUBLE_EQ(s.mean_ms, 25);
  EXPECT_DOUBLE_EQ(s.min_ms, 10);
  EXPECT_DOUBLE_EQ(s.max_ms, 40);
  EXPECT_DOUBLE_EQ(s.p99_ms, 40);
  EXPECT_NEAR(s.stddev_ms, std::sqrt(125.0), 1e-9);
  EXPECT_DOUBLE_EQ(s.fps, 40);
  EXPECT_EQ(s.waited, 0u);
}

TEST(FrameLimiterRules, RingsKeepTheNewest8192) {
  FakeTime t;
  FrameLimiter lim(t.clock());
  lim.begin_frame_nohook();
  for (int i = 0; i < 9000; ++i) {
    t.now += i < 500 ? 50 * kMs : kMs;
    lim.begin_frame_nohook();
  }
  const FrameLimiter::Stats s = lim.stats();
  EXPECT_EQ(s.frames, 8192u);
  EXPECT_DOUBLE_EQ(s.max_ms, 1.0);  // the 50 ms ones are gone
}

TEST(FrameLimiterRules, WakingFarPastTheDeadlineIsLogged) {
  zolt::test::LogCapture log;
  FakeTime t;
  t.oversleep = 45 * kMs;
  FrameLimiter lim(t.clock());
  lim.set_target_fps(50);
  lim.begin_frame_nohook();
  lim.begin_frame_nohook();
  EXPECT_EQ(log.count("frame wait: planned 20.0 ms, woke 45.0 ms after the target (frame period 20.00 ms)"), 1u);
}

TEST(FrameCaps, SnapToADivisorOfTheRefreshRate) {
  struct Case {
    double cap, refresh, rate;
    int k;
  };
  const Case cases[] = {{30, 60, 30, 2},   {45, 60, 30, 2},  {50, 60, 30, 2},    {40, 120, 40, 3},
                        {59.8, 60, 59.8, 0}, {70, 60, 70, 0}, {0, 60, 0, 0},      {60, 60, 60, 0},
                        {30, 0, 30, 0},    {20, 144, 144.0 / 8, 8}};
  for (const Case& c : cases) {
    const zolt::SnappedCap s = zolt::snap_frame_cap(c.cap, c.refresh);
    EXPECT_DOUBLE_EQ(s.rate, c.rate) << c.cap << " at " << c.refresh;
    EXPECT_EQ(s.k, c.k) << c.cap << " at " << c.refresh;
  }
}

TEST(FrameCaps, VariableRefreshCapSitsUnderTheRate) {
  struct Case {
    double hz, cap;
  };
  const Case cases[] = {{60, 60}, {99, 99}, {100, 97}, {120, 116}, {144, 138.24}, {165, 157.4375}, {240, 224}, {2, 2}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(zolt::suggest_vrr_cap(c.hz), c.cap) << c.hz;
}

TEST(FpsStats, SnapshotsOfTheLastHalfSecondAndTheWorstPercent) {
  zolt::gfx::FpsStats f;
  f.push(10.0, 16.0);
  EXPECT_FALSE(f.snapshot(10.0).valid);  // one sample in the window

  // 300 frames of 16.6 ms and three of 50 ms, all within the last 5 s.
  f.reset();
  double t = 100.0;
  for (int i = 0; i < 303; ++i) {
    t += 0.0149;
    f.push(t, i == 50 || i == 151 || i == 290 ? 50.0 : 16.6);
  }
  const zolt::gfx::FpsStats::Snapshot s = f.snapshot(t);
  ASSERT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.low1_fps, 20.0);
  EXPECT_GT(s.fps, 0);
  EXPECT_EQ(s.max_ms, 50.0);  // one of the slow ones is in the last half second

  // Samples older than 5 s are dropped; the ring holds 2048 at most.
  f.reset();
  for (int i = 0; i < 3000; ++i) f.push(200.0 + i * 0.001, i < 900 ? 100.0 : 10.0);
  const zolt::gfx::FpsStats::Snapshot r = f.snapshot(203.0);
  ASSERT_TRUE(r.valid);
  EXPECT_DOUBLE_EQ(r.low1_fps, 100.0);  // the 100 ms frames fell out of the ring
  EXPECT_DOUBLE_EQ(r.avg_ms, 10.0);

  f.reset();
  f.push(0.0, 100.0);
  f.push(6.0, 10.0);
  f.push(6.1, 10.0);
  EXPECT_DOUBLE_EQ(f.snapshot(6.1).low1_fps, 100.0);  // the sample of t = 0 is gone
}

// The host clock and timers at three rates: whatever the load, no frame
// starts before its time, so the k-th is at least k periods after the
// first call. How
// late the wake-ups are and how well the intervals hold the period are
// timed by the benchmark pair in bench/gfx_pacing (the limiter beside a
// bare absolute sleep): a loaded host preempts the limiter's final spin,
// which a sleeping thread never meets, and a limiter far behind starts a
// fresh chain, so no bound of a bare sleep's holds them on a busy machine.
TEST(FrameLimiterRealClock, NoFrameStartsBeforeItsTime) {
  for (double rate : {60.0, 120.0, 240.0}) {
    SCOPED_TRACE(rate);
    const double period = 1e9 / rate;
    FrameLimiter lim;
    lim.set_target_fps(rate);
    std::vector<uint64_t> starts;
    const uint64_t begin = FrameLimiter::now_ns();
    while (FrameLimiter::now_ns() - begin < 2000 * kMs) starts.push_back(lim.begin_frame_nohook());
    ASSERT_GT(starts.size(), 10u);
    size_t early = 0;
    for (size_t k = 0; k < starts.size(); ++k) early += double(starts[k] - begin) < double(k) * period - 1000.0 ? 1 : 0;
    EXPECT_EQ(early, 0u) << "frames started before their time";
    std::vector<double> intervals;
    for (size_t i = 1; i < starts.size(); ++i) intervals.push_back(double(starts[i] - starts[i - 1]));
    std::sort(intervals.begin(), intervals.end());
    const FrameLimiter::Stats s = lim.stats();
    std::printf("%.0f fps: %zu frames, median interval %.3f ms, late p99 %.3f ms\n", rate, starts.size(),
                intervals[intervals.size() / 2] * 1e-6, s.late_p99_ms);
  }
}

}  // namespace
