// Frame-time stepping: the [time] settings, the stepper's clamp and
// smoothing, the hooks at a synthetic title's sites in the guest world
// (entered through the runtime's site exports), the pacing with the real
// clock, and this game, which names no sites.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/game.h"
#include "core/hooks.h"
#include "games/brv/descriptor.h"
#include "guest/kit.h"
#include "guest/world.h"
#include "kernel/counter.h"
#include "tt/timestep.h"
#include "tt_child.h"

namespace {

namespace ts = zolt::timestep;
using zolt::test::kMainBase;

// These tests climb from settings to a running game: load_config turns text into a Config, a
// Stepper turns elapsed time into a step, and the Sites fixture installs that step at the sites of
// a made-up title. There, entering the update site computes the frame's step, and the other sites
// then write or use it, so most tests enter kUpdate first. Most fixture tests replace the host
// clock by a fixed run rate with pacing off; the pacing test alone sleeps for real. The installed
// hooks and the run rate are shared by the whole process and must be taken down after each use.
constexpr double kSixtieth = static_cast<double>(1.0f / 60.0f);

// Each row sets a single key as text and checks the loaded Config. Mode words are trimmed and
// matched without regard to case, and an unknown word such as "turbo" falls back to real. The two
// rate limits are kept in order as well as in range: a min_rate of 700 is cut to 480, and max_rate
// is then no lower than that.
TEST(TimeSettings, ModeWordsAndClamps) {
  const struct {
    const char* key;
    const char* value;
    std::function<bool(const ts::Config&)> holds;
  } rows[] = {
      {"mode", "Retail", [](const ts::Config& c) { return c.mode == ts::Mode::off; }},
      {"mode", " 0 ", [](const ts::Config& c) { return c.mode == ts::Mode::off; }},
      {"mode", "LOCK", [](const ts::Config& c) { return c.mode == ts::Mode::fixed; }},
      {"mode", "fixed", [](const ts::Config& c) { return c.mode == ts::Mode::fixed; }},
      {"mode", "turbo", [](const ts::Config& c) { return c.mode == ts::Mode::real; }},
      {"rate", "5", [](const ts::Config& c) { return c.rate == 10; }},
      {"rate", "5000", [](const ts::Config& c) { return c.rate == 1000; }},
      {"min_rate", "700", [](const ts::Config& c) { return c.min_rate == 480 && c.max_rate == 480; }},
      {"min_rate", "1", [](const ts::Config& c) { return c.min_rate == 5; }},
      {"max_rate", "10", [](const ts::Config& c) { return c.max_rate == 30 && c.min_rate == 30; }},
      {"smooth", "0", [](const ts::Config& c) { return c.smooth == 1; }},
      {"smooth", "500", [](const ts::Config& c) { return c.smooth == 64; }},
      {"off_rate", "-3", [](const ts::Config& c) { return c.off_rate == 0; }},
      {"off_rate", "9000", [](const ts::Config& c) { return c.off_rate == 2000; }},
      {"movie_max", "0", [](const ts::Config& c) { return c.movie_max == 0.01; }},
      {"log_every", "-4", [](const ts::Config& c) { return c.log_every == 0; }},
      {"game_base", "0x7200000000", [](const ts::Config& c) { return c.game_base == 0x7200000000ull; }},
  };
  for (const auto& row : rows) {
    // Cleared for every row, since a key left from the row before would change the result, above
    // all for min_rate and max_rate, which act on each other.
    zolt::config_clear();
    zolt::config_set("time", row.key, row.value);
    EXPECT_TRUE(row.holds(ts::load_config())) << row.key << " = " << row.value;
  }
  zolt::config_clear();
  const ts::Config d = ts::load_config();
  EXPECT_EQ(d.mode, ts::Mode::real);
  EXPECT_EQ(d.rate, 60);
  EXPECT_EQ(d.smooth, 4);
  EXPECT_TRUE(d.pace && d.movie_real && d.fix_friction && d.fix_stuck_tracker);
}

TEST(Stepper, ClampsSmoothsAndRestartsAfterAJump) {
  ts::Config real;
  ts::Stepper s(real);
  // kSixtieth is the float 1/60 widened to double, which is not equal to 1.0 / 60; the exact
  // comparison depends on that. The negative elapsed time puts nothing in the ring, or the next
  // step of 0.016 would come out as an average.
  EXPECT_EQ(s.step(-1), kSixtieth) << "no elapsed time yet: the last step";
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.step(0.016), 0.016, 1e-12);
  // 0.040 is first cut to 0.0333. That is 0.0173 away from the mean of 0.016, more than half of
  // it, so the old steps are dropped instead of dragging the average behind a real change of rate.
  EXPECT_NEAR(s.step(0.040), 1.0 / 30, 1e-12) << "clamped to 1/30 s, and the ring starts again with it";
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_EQ(s.clamped, 1u);
  EXPECT_NEAR(s.step(0.030), (1.0 / 30 + 0.030) / 2, 1e-12) << "within half the mean: averaged";
  // 0.0001 becomes 1/480, about 0.0021, far below half the mean of 0.0317. The ring restarts again
  // and the step is returned without averaging.
  EXPECT_NEAR(s.step(0.0001), 1.0 / 480, 1e-12) << "the shortest step, after a restart";
  // The ring keeps the last `smooth` steps.
  ts::Stepper ring(real);
  // Five steps go into a ring of four, so 0.010 must have dropped out. The mean is then 0.0125,
  // where keeping all five would give 0.012.
  for (const double e : {0.010, 0.011, 0.012, 0.013, 0.014}) ring.step(e);
  EXPECT_NEAR(ring.last(), (0.011 + 0.012 + 0.013 + 0.014) / 4, 1e-12);

  ts::Config fixed;
  fixed.mode = ts::Mode::fixed;
  fixed.rate = 50;
  ts::Stepper f(fixed);
  // A fixed stepper has its step before the first call, and the elapsed time of 0.5 s changes
  // nothing.
  EXPECT_EQ(f.last(), 1.0 / 50);
  EXPECT_EQ(f.step(0.5), 1.0 / 50);
  ts::Config off;
  off.mode = ts::Mode::off;
  EXPECT_EQ(ts::Stepper(off).step(0.5), kSixtieth);
  ts::Config single;
  // This Config doesn't pass through load_config, which would raise 0 to 1, so the Stepper has to
  // cope with 0 itself. Averaging the two steps would give 0.018.
  single.smooth = 0;
  ts::Stepper one(single);
  one.step(0.016);
  EXPECT_NEAR(one.step(0.020), 0.020, 1e-12) << "smooth 0 is no smoothing";
}

// A title that names every kind of site.
constexpr uint64_t kUpdate = 0x10, kRender = 0x200, kMovie = 0x300, kStuck = 0x310, kCounter = 0x400000;
// Each entry holds an offset, a kind, a register number and a factor, which the tests below expect
// for kinds 3 and 4. Entry n - 1 has kind n, and the mid-hook test relies on that when it indexes
// by kind.
const zolt::game::FrameStepMid kMids[] = {
    {0x100, 1, 3, 0}, {0x110, 2, 4, 0}, {0x120, 3, 5, 2.0f}, {0x130, 4, 6, 3.0f}, {0x140, 5, 7, 0}, {0x150, 6, 8, 0},
};
// The 6 is the length of kMids and must change with it. The 100.0 is where the render counter
// wraps.
const zolt::game::FrameStepSites kSites{kUpdate, kMids, 6, kRender, kCounter, 100.0, kMovie, kStuck};

// A float written to a general register shows up as its bit pattern with the upper half zero, so
// the expected values are built the same way.
uint32_t f32_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Holds the guest memory, the descriptor and the register context that the hooks act on. SetUp
// makes the synthetic descriptor current before a test installs anything, because the sites come
// from the current game. It also clears the configuration so that no setting from an earlier test
// reaches ts::init().
class Sites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ok());
    desc_.short_name = "synthetic";
    desc_.guest_base = kMainBase;
    desc_.frame_step_sites = &kSites;
    zolt::game::set_current(&desc_);
    zolt::config_clear();
  }
  // A run rate left set would give the next test fixed steps in place of its own clock.
  void TearDown() override {
    ts::set_run_rate(0);
    ts::remove();
  }
  // Deterministic steps of 1/rate s, so every value is exact.
  void start(ts::Config c, double rate) {
    c.game_base = kMainBase;
    // Without this each entry of kUpdate could sleep until its deadline, while these tests are
    // only about the values.
    c.pace = false;
    ts::install(c);
    ts::set_run_rate(rate);
  }
  // The result tells whether the site takes over: nonzero means the game's own function is
  // skipped, 0 that it runs. Registers changed by the hook are left in ctx_ for the test to read.
  int enter(uint64_t offset) { return nx_hook_entry(&ctx_, kMainBase + offset); }
  int mid(uint64_t offset) { return nx_site_midhook(&ctx_, kMainBase + offset); }

  zolt::test::GuestWorld world_;
  zolt::game::GameDescriptor desc_{};
  Ctx ctx_ = zolt::test::make_ctx();
};

TEST_F(Sites, MidKindsWriteTheStepOnlyWithTheirSwitch) {
  const float dt = 1.0f / 30.0f;
  // 1/30 over 1/60 is exactly 2 in floats, so kind 3 with its factor 2 writes 4.0 and kind 4 with
  // its factor 3 writes 6.0.
  const double r = static_cast<double>(dt) / kSixtieth;
  const struct {
    int kind;
    bool ts::Config::*fix;  // null: always
    uint64_t want;          // the general register's value
  } rows[] = {
      {1, nullptr, f32_bits(dt)},
      {2, nullptr, f32_bits(-dt)},
      {3, &ts::Config::fix_budget, f32_bits(static_cast<float>(r * 2.0))},
      {4, &ts::Config::fix_friction, 0},
      {5, &ts::Config::fix_streaming, f32_bits(dt)},
      {6, &ts::Config::fix_streaming, f32_bits(2 * dt)},
  };
  for (const auto& row : rows) {
    for (const bool on : {true, false}) {
      // Kinds 1 and 2 have no switch, so there is no off case to run for them.
      if (!on && !row.fix) continue;
      ts::Config c;
      if (row.fix) c.*(row.fix) = on;
      start(c, 30);
      const zolt::game::FrameStepMid& site = kMids[row.kind - 1];
      // Both register files start with a marker, so a site that writes nothing can be told from
      // one that writes zero.
      ctx_.x[site.reg] = 0xDEAD;
      std::memset(ctx_.v[site.reg].b, 0xFF, 16);
      mid(site.offset);
      EXPECT_EQ(ctx_.x[site.reg], 0xDEADu) << "kind " << row.kind << ": nothing before a frame was stepped";
      enter(kUpdate);
      ASSERT_TRUE(ts::active());
      mid(site.offset);
      // Kind 4 writes a vector register: the float goes into the low four bytes and the other
      // twelve become zero. With the switch off all sixteen keep the 0xFF marker. The row's want
      // value isn't used for this kind.
      if (row.kind == 4) {
        uint8_t want[16] = {};
        const float v = on ? static_cast<float>(r * 3.0) : 0.0f;
        std::memcpy(want, &v, 4);
        if (!on) std::memset(want, 0xFF, 16);
        EXPECT_EQ(std::memcmp(ctx_.v[site.reg].b, want, 16), 0) << "kind 4, switch " << on;
      } else {
        EXPECT_EQ(ctx_.x[site.reg], on ? row.want : 0xDEADu) << "kind " << row.kind << ", switch " << on;
      }
      // The loop runs many installations within one test, so each must be taken down here;
      // TearDown comes only once, after the last.
      ts::set_run_rate(0);
      ts::remove();
    }
  }
}

TEST_F(Sites, RenderTimingsReplaceTheGamesCounter) {
  // The counter is a 32-bit integer with its value in seconds as a float right behind it. It
  // starts at 97 so that the second call crosses the wrap: 97 + 2 = 99, then 101 becomes 1.
  world_.put<uint32_t>(kMainBase + kCounter, 97);
  world_.put<float>(kMainBase + kCounter + 4, 0);
  start({}, 30);  // two counts a frame
  EXPECT_EQ(enter(kRender), 0) << "inactive: the game's function runs";
  enter(kUpdate);
  const auto counter = [&] { return *reinterpret_cast<uint32_t*>(kMainBase + kCounter); };
  const auto seconds = [&] { return *reinterpret_cast<float*>(kMainBase + kCounter + 4); };
  EXPECT_EQ(enter(kRender), 1) << "the game's function is skipped";
  EXPECT_EQ(counter(), 99u);
  EXPECT_FLOAT_EQ(seconds(), 99.0f / 60);
  EXPECT_FLOAT_EQ(ctx_.v[0].f32[0], 99.0f / 60);
  EXPECT_EQ(ctx_.v[0].f32[1], 0.0f);
  // No update lies between the two render calls, yet the counter moves again: each call adds the
  // current step's two counts.
  EXPECT_EQ(enter(kRender), 1);
  EXPECT_EQ(counter(), 1u) << "101 wraps at 100";
  EXPECT_FLOAT_EQ(seconds(), 1.0f / 60);
  const ts::Stats st = ts::stats();
  EXPECT_EQ(st.render_calls, 2u);
  EXPECT_NEAR(st.render_seconds, 1.0 / 60, 1e-6);

  ts::remove();
  ts::Config off;
  off.fix_render_timings = false;
  start(off, 30);
  enter(kUpdate);
  EXPECT_EQ(enter(kRender), 0);
  // Still the 1 left by the wrap, so with the switch off the hook neither skips the function nor
  // touches the counter.
  EXPECT_EQ(counter(), 1u);
}

TEST_F(Sites, MovieStepsFollowTheClockUpToTheirLongest) {
  ts::Config c;
  // Below the step of 1/30 s on purpose, so that the second call has to be clamped.
  c.movie_max = 0.02;
  start(c, 30);
  enter(kUpdate);
  ctx_.v[0].f32[0] = 0.25f;
  EXPECT_EQ(enter(kMovie), 0);
  EXPECT_EQ(ctx_.v[0].f32[0], 0.25f) << "the first call keeps the game's step";
  enter(kUpdate);
  enter(kMovie);
  EXPECT_FLOAT_EQ(ctx_.v[0].f32[0], 0.02f) << "1/30 s since the last call, clamped";
  enter(kMovie);
  EXPECT_EQ(ctx_.v[0].f32[0], 0.0f) << "no time since the last call";
  const ts::Stats st = ts::stats();
  EXPECT_EQ(st.movie_calls, 3u);
  // The sum of what the three calls let through: 0.25 kept from the game, 0.02 clamped and 0 for
  // the repeated call.
  EXPECT_NEAR(st.movie_seconds, 0.27, 1e-6);
  ts::remove();
  ts::Config off;
  off.movie_real = false;
  start(off, 30);
  enter(kUpdate);
  ctx_.v[0].f32[0] = 0.5f;
  enter(kMovie);
  EXPECT_EQ(ctx_.v[0].f32[0], 0.5f);
}

TEST_F(Sites, TheStuckTrackerRunsOncePerSixtiethOfASecond) {
  // At 240 steps a second four of them make a sixtieth, so in the pattern three skips (s) are
  // followed by one run (r).
  start({}, 240);
  std::string pattern;
  for (int i = 0; i < 8; ++i) {
    enter(kUpdate);
    pattern += enter(kStuck) ? 's' : 'r';
  }
  EXPECT_EQ(pattern, "sssrsssr") << "skipped until the steps add up to a sixtieth";
  ts::set_run_rate(60);
  enter(kUpdate);
  EXPECT_EQ(enter(kStuck), 0) << "a full step runs every time";
  ts::set_run_rate(240);
  // One step of 1/240 after a full one must be skipped again. Anything left over in the sum would
  // let the tracker run too early.
  enter(kUpdate);
  EXPECT_EQ(enter(kStuck), 1) << "and the sum started again";
}

TEST_F(Sites, RunRateAndTheCsv) {
  const std::string dir = tttest::temp_dir("timestep-csv");
  ts::Config c;
  c.csv = dir + "/steps.csv";
  start(c, 30);
  enter(kUpdate);
  EXPECT_FLOAT_EQ(ts::current_dt(), 1.0f / 30);
  ts::set_run_rate(120);
  enter(kUpdate);
  EXPECT_FLOAT_EQ(ts::current_dt(), 1.0f / 120);
  EXPECT_EQ(ts::set_run_rate(0), 0.0);
  enter(kUpdate);  // the host clock again: the first frame of it has no elapsed time
  // The frames at 30 and 120 Hz never went through the Stepper, so it still holds its initial 1/60
  // and not the 1/120 used last.
  EXPECT_FLOAT_EQ(ts::current_dt(), 1.0f / 60) << "the stepper's own last step: deterministic steps pass it by";
  EXPECT_EQ(ts::stats().frames, 3u);
  ts::remove();
  std::istringstream csv(tttest::read_text(c.csv));
  std::vector<std::string> lines;
  for (std::string line; std::getline(csv, line);) lines.push_back(line);
  // The header and three frames. The third frame's times come from the host clock, so nothing but
  // its presence is checked.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "frame,host_s,elapsed_s,step_s,sim_s,movie_frames,render_s");
  EXPECT_EQ(lines[1], "1,0.033333,0.033333,0.033333,0.033333,0,0.0000");
  // The two time columns differ after a change of rate: host_s is 2 * 1/120 = 0.016667, while
  // sim_s adds the steps actually taken, 0.033333 + 0.008333 = 0.041667. The 33 characters end
  // after that column's second decimal.
  EXPECT_EQ(lines[2].substr(0, 33), "2,0.016667,0.008333,0.008333,0.04") << "sim_time is det_step times the frame count";
}

// In a deterministic harness run the step comes from the virtual clock's
// step, and a script's rate switch goes back to it.
TEST_F(Sites, TheDeterministicStepFollowsTheHarnessClock) {
  const uint64_t hz = zolt::kernel::tick_hz();
  const std::string dir = tttest::temp_dir("timestep-det");
  const tttest::Run r = tttest::run(
      {{"enabled", "1"}, {"deterministic", "1"}, {"frame_source", "manual"}, {"trace", "none"}, {"out", dir},
       {"clock_step_ticks", std::to_string(hz / 50)}, {"wall_timeout_s", "0"}},
      [&] {
        // The harness is set up first, so that ts::init() finds the deterministic clock it has to
        // follow.
        zolt::tt::init();
        ts::init();
        const auto dt = [&](const char* key) {
          enter(kUpdate);
          tttest::report(key, std::to_string(ts::current_dt()));
        };
        dt("configured");
        ts::set_run_rate(30);
        dt("rate30");
        ts::set_run_rate(0);
        dt("restored");
        tttest::report("sim", std::to_string(ts::stats().sim_seconds));
        // _exit doesn't flush the stdio buffers, so anything still held there would be lost to the
        // parent. It also keeps the child from running on into the rest of the test program.
        std::fflush(stderr);
        _exit(0);
      });
  ASSERT_EQ(r.code(), 0) << r.child.err.substr(0, 3000);
  EXPECT_EQ(r.value("configured"), std::to_string(1.0f / 50));
  EXPECT_EQ(r.value("rate30"), std::to_string(1.0f / 30));
  EXPECT_EQ(r.value("restored"), std::to_string(1.0f / 50));
  // Two steps of 0.02 and one of 0.033333 give 0.073333. The comparison is between texts of six
  // decimals, which hides the last bits of rounding.
  EXPECT_EQ(r.value("sim"), std::to_string(static_cast<double>(1.0f / 50) * 2 + static_cast<double>(1.0f / 30)));
}

// Sleeps to 120 deadlines counted from one start, about two seconds in all, and returns the 95th
// percentile of how late it woke. Fixed deadlines keep one late wake from pushing back the
// following ones.
double bare_sleep_lateness_p95() {
  const auto mono = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::vector<double> late;
  const double start = mono();
  for (int i = 1; i <= 120; ++i) {
    const double deadline = start + i / 60.0;
    timespec at;
    at.tv_sec = static_cast<time_t>(deadline);
    at.tv_nsec = static_cast<long>((deadline - static_cast<double>(at.tv_sec)) * 1e9);
    // A signal can end the sleep early. As the deadline is absolute, the same call can be repeated
    // without working out the time left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    late.push_back(mono() - deadline);
  }
  std::sort(late.begin(), late.end());
  // Multiplied before dividing, as 95 / 100 alone is 0 in integers. For 120 samples this is index
  // 114, so the five latest lie beyond it.
  return late[late.size() * 95 / 100];
}

// The pacing cannot be more punctual than the host's own sleeps: each
// attempt measures the host's absolute-sleep lateness right after the
// paced frames, and the frame intervals must stay within 1 ms of 1/60 s
// beyond twice that lateness (a late frame lengthens one interval and
// shortens the next). Load only makes frames late, never early; but the
// run is timed from the first frame's wake, and a late first frame shortens
// it by its lateness, so the length is judged per attempt too: a pace that
// runs fast fails every attempt.
TEST_F(Sites, FixedPacingWithTheRealClock) {
  ts::Config c;
  c.mode = ts::Mode::fixed;
  // Installed directly and not through start(), which would switch the pacing off and set a run
  // rate.
  c.game_base = kMainBase;
  ts::install(c);
  // p95 starts above allowed so that the loop is entered at least once. It then stops at the first
  // attempt that meets both limits, and the last attempt's figures are the ones judged below.
  double p95 = 1, worst = 1, bare = 0, allowed = 0, length = 0;
  const double least = 120.0 / 60 - 0.0005;
  for (int attempt = 0; attempt < 5 && !(p95 <= allowed && length >= least); ++attempt) {
    std::vector<double> gaps;
    enter(kUpdate);
    const double first = ts::detail::host_seconds();
    double last = first;
    for (int i = 0; i < 120; ++i) {
      enter(kUpdate);
      const double now = ts::detail::host_seconds();
      // The distance from 1/60 s in either direction, so an interval that is too short counts as
      // much as one that is too long.
      gaps.push_back(std::fabs(now - last - 1.0 / 60));
      last = now;
    }
    length = last - first;
    std::sort(gaps.begin(), gaps.end());
    p95 = gaps[gaps.size() * 95 / 100];
    worst = gaps.back();
    bare = bare_sleep_lateness_p95();
    // If the host wakes 0.3 ms late, for example, the limit is 1.6 ms.
    allowed = 0.001 + 2 * bare;
  }
  EXPECT_GE(length, least) << "120 paced frames take at least two seconds";
  EXPECT_LE(p95, allowed) << "frame intervals 1/60 s within " << allowed * 1000 << " ms at p95 (the host's own sleeps "
                          << bare * 1000 << " ms late); the worst " << worst * 1000 << " ms";
  EXPECT_GE(ts::stats().paced_waits, 100u);

  // After a stall the next frame waits a full period, not the old deadlines.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  enter(kUpdate);
  const double stalled = ts::detail::host_seconds();
  enter(kUpdate);
  // Slightly less than the full period of 16.7 ms, to leave room for the time between the wake and
  // the reading of the clock.
  EXPECT_GE(ts::detail::host_seconds() - stalled, 0.015);
}

// This game names no sites: its retail step stays for the whole run.
TEST(ThisGame, KeepsItsRetailStep) {
  zolt_register_game_brv();
  ASSERT_EQ(zolt::game::info().frame_step_sites, nullptr);
  zolt::config_clear();
  zolt::test::LogCapture capture;
  // Counts from here on: the capture holds the earlier tests' lines too.
  const auto log_lines = [&] { return capture.lines(); };
  const size_t skip = log_lines().size();
  // Fetches the captured lines anew for each count, so the counts add up over both init and
  // shutdown rounds below. An expected 1 in the second round therefore means that no further line
  // was written.
  struct Counter {
    std::function<std::vector<std::string>()> lines;
    size_t skip;
    size_t count(const std::string& needle) const {
      const std::vector<std::string> all = lines();
      return static_cast<size_t>(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end(),
                                               [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
  } log{log_lines, skip};
  const uint64_t hooks = zolt::hook_count();
  ts::init();
  // The unchanged hook count shows that nothing was patched, which the log line alone wouldn't
  // prove.
  EXPECT_EQ(zolt::hook_count(), hooks);
  EXPECT_FALSE(ts::active());
  EXPECT_EQ(log.count("the game lists no frame-step sites: the retail step stays"), 1u);
  EXPECT_EQ(log.count("mode real (host clock), rate 0, clamp 30..480 Hz, smooth 4"), 1u);
  ts::shutdown();
  EXPECT_FALSE(ts::active());
  // In mode real the closing line is written even though no frame was stepped.
  EXPECT_EQ(log.count("end of run: 0 frames"), 1u);

  zolt::config_set("time", "mode", "off");
  ts::init();
  EXPECT_EQ(log.count("the game lists no frame-step sites"), 1u) << "off without pacing hooks nothing";
  ts::shutdown();
  // Still the line of the first round: with the mode off, shutdown has no run to report.
  EXPECT_EQ(log.count("end of run"), 1u);
}

}  // namespace
