// SleepThread through guest_svc: yields, sleeps, the shortened sleeps of
// the game's polling sites, and the backoff of yield spin loops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "core/ftrace.h"
#include "core/game.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/svc.h"
#include "kernel/thread.h"
#include "kernel_util.h"

namespace {

namespace kernel = zolt::kernel;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBase = 0x7100000000;
constexpr zolt::game::PollSleep kPolls[] = {{0x1000, 1000000}, {0x2000, 0}};

zolt::game::GameDescriptor polling_game() {
  zolt::game::GameDescriptor d{};
  d.guest_base = kBase;
  d.poll_sleeps = kPolls;
  d.poll_sleep_count = 2;
  return d;
}

double sleep_ms(Ctx& c, int64_t ns, uint64_t site) {
  c.x[0] = static_cast<uint64_t>(ns);
  c.x[30] = site;
  const auto t0 = Clock::now();
  guest_svc(&c, 0x0B);
  return ktest::ms_since(t0);
}

TEST(SvcSleep, YieldRequestsWriteNoRegister) {
  zolt::svc_init();
  zolt::test::GuestThread t([](Ctx& c) {
    for (int64_t ns : {0, -1, -2}) {
      for (int r = 0; r < 31; ++r) c.x[r] = 0x1000 + r;
      c.x[0] = static_cast<uint64_t>(ns);
      const Ctx before = c;
      guest_svc(&c, 0x0B);
      EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << ns;
    }
  });
  ASSERT_TRUE(t.join());
  EXPECT_EQ(t.thread()->yields.load(), 3u);
}

TEST(SvcSleep, PollingSitesSleepTheirShortenedTime) {
  zolt::svc_init();
  zolt::test::LogCapture log;
  const zolt::game::GameDescriptor d = polling_game();
  zolt::game::set_current(&d);
  zolt::test::GuestThread t([](Ctx& c) {
    EXPECT_LT(sleep_ms(c, 60000000, kBase + 0x1000), 30.0) << "60 ms from the site becomes 1 ms";
    EXPECT_GE(sleep_ms(c, 60000000, kBase + 0x1000), 1.0);
    EXPECT_GE(sleep_ms(c, 60000000, kBase + 0x1004), 60.0) << "another site sleeps in full";
    EXPECT_GE(sleep_ms(c, 900000, kBase + 0x1000), 0.9) << "below 1 ms nothing is shortened";
    const uint64_t yields = kernel::current_thread()->yields.load();
    EXPECT_LT(sleep_ms(c, 60000000, kBase + 0x2000), 30.0) << "a 0 ns row turns the sleep into a yield";
    EXPECT_EQ(kernel::current_thread()->yields.load(), yields + 1);
  });
  ASSERT_TRUE(t.join(20000));
  zolt::game::set_current(nullptr);
  EXPECT_EQ(log.count("[sched] poll_sleeps: 2 sleeps in the game's polling loops are shortened"), 1u);
}

TEST(SvcSleep, PollingSitesAreLeftAloneWhenTheSettingIsOff) {
  zolt::svc_init();
  zolt::config_set("sched", "poll_sleeps", "off");
  const zolt::game::GameDescriptor d = polling_game();
  zolt::game::set_current(&d);
  Ctx c = zolt::test::make_ctx();
  EXPECT_GE(sleep_ms(c, 20000000, kBase + 0x1000), 20.0);
  zolt::game::set_current(nullptr);
}

// How a spin loop calls: the fingerprints of its yields in turn, and
// whether another supervisor call comes between two yields.
struct SpinCase {
  const char* name;
  std::vector<uint64_t> states;
  bool other_call_between;
  bool backs_off;
};

TEST(SvcSleep, YieldSpinLoopsBackOffOnceTheirRunIsOldEnough) {
  zolt::svc_init();
  zolt::test::LogCapture log;
  zolt::config_set("sched", "yield_backoff", "on");
  const SpinCase cases[] = {
      {"one loop state", {1}, false, true},
      {"two alternating states", {1, 2}, false, true},
      {"three states", {1, 2, 3}, false, false},
      {"another call between yields", {1}, true, false},
  };
  for (const SpinCase& sc : cases) {
    zolt::test::GuestThread t([&sc](Ctx& c) {
      // The run starts at the first yield; the clock starts after it, since
      // a process's first call may take milliseconds of one-time set-up.
      // The last yield comes after the check, so the run is at least 6 ms
      // old then, however the host schedules this thread.
      auto t0 = Clock::now();
      for (size_t i = 0;; ++i) {
        if (i == 1) t0 = Clock::now();
        const bool last = i >= 200 && ktest::ms_since(t0) >= 6.0;
        c.x[19] = sc.states[i % sc.states.size()];
        c.x[0] = 0;
        guest_svc(&c, 0x0B);
        if (last) break;
        if (sc.other_call_between) guest_svc(&c, 0x1E);
      }
    });
    ASSERT_TRUE(t.join()) << sc.name;
    const uint64_t sleeps = t.thread()->backoff_sleeps.load();
    EXPECT_EQ(sleeps > 0, sc.backs_off) << sc.name << ": " << sleeps << " backoff sleeps";
  }
  EXPECT_EQ(log.count("[sched] yield_backoff: a run of yields with no other SVC sleeps after 2000 us, at most 250 us at "
                      "a time"),
            1u);
}

TEST(SvcSleep, BackoffSleepsAreCappedAndYoungRunsOnlyYield) {
  zolt::svc_init();
  zolt::config_set("sched", "yield_backoff", "on");
  zolt::config_set("sched", "yield_backoff_start_us", "0");
  zolt::config_set("sched", "yield_backoff_cap_us", "1");  // raised to the 10 us floor
  zolt::test::GuestThread t([](Ctx& c) {
    for (int i = 0; i < 64; ++i) {
      c.x[0] = 0;
      guest_svc(&c, 0x0B);
    }
    EXPECT_EQ(kernel::current_thread()->backoff_sleeps.load(), 0u) << "64 yields are not a spin yet";
    const auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
      c.x[0] = 0;
      guest_svc(&c, 0x0B);
    }
    EXPECT_EQ(kernel::current_thread()->backoff_sleeps.load(), 50u);
    EXPECT_GE(ktest::ms_since(t0), 50 * 0.010) << "each backoff sleeps at least the floor";
  });
  ASSERT_TRUE(t.join());
}

TEST(SvcSleep, RunsYoungerThanTheStartOnlyYield) {
  zolt::svc_init();
  zolt::config_set("sched", "yield_backoff", "on");
  zolt::config_set("sched", "yield_backoff_start_us", "10000000");
  zolt::test::GuestThread t([](Ctx& c) {
    for (int i = 0; i < 500; ++i) {
      c.x[0] = 0;
      guest_svc(&c, 0x0B);
    }
  });
  ASSERT_TRUE(t.join());
  EXPECT_EQ(t.thread()->backoff_sleeps.load(), 0u);
  EXPECT_EQ(t.thread()->yields.load(), 500u);
}

TEST(SvcSleep, FirstYieldCensusOnlyStartsItsClock) {
  zolt::svc_init();
  zolt::test::LogCapture log;
  zolt::config_set("diag", "yield_census", "on");
  zolt::test::GuestThread t([](Ctx& c) {
    for (int i = 0; i < 100; ++i) {
      c.x[0] = 0;
      guest_svc(&c, 0x0B);
    }
  });
  ASSERT_TRUE(t.join());
  EXPECT_EQ(log.count("yield census"), 0u);
  EXPECT_EQ(t.thread()->census_yields.load(), 1u) << "the census took its first count at the first yield";
}

// The census runs on the frame-trace clock; it stands still here, so the
// window is exactly 10 s and the rates are whole counts over it.
std::atomic<uint64_t> g_census_now{0};
uint64_t census_clock() { return g_census_now.load(); }

TEST(SvcSleep, YieldCensusNamesTheSixBusiestThreadsOfItsWindow) {
  zolt::svc_init();
  zolt::test::LogCapture log;
  zolt::config_set("diag", "yield_census", "on");
  zolt::config_set("sched", "yield_backoff", "on");
  zolt::config_set("sched", "yield_backoff_start_us", "0");
  constexpr uint64_t kStart = 1000000000000ull;
  g_census_now = kStart;
  zolt::ft::detail::set_clock(census_clock);
  // Held to the end: the census lists the threads of the kernel's list,
  // which drops an ended thread once nobody else holds it.
  std::vector<std::unique_ptr<zolt::test::GuestThread>> held;
  auto yields = [&held](int n, const char* name) {
    held.push_back(std::make_unique<zolt::test::GuestThread>(
        [n](Ctx& c) {
          for (int i = 0; i < n; ++i) {
            c.x[0] = 0;
            guest_svc(&c, 0x0B);
          }
        },
        zolt::test::GuestThreadOptions::named(name)));
    EXPECT_TRUE(held.back()->join()) << name;
  };
  yields(1, "opener");  // the first census: only its clock starts
  g_census_now = kStart + 1000000000ull;
  // 164 yields in one run: the 100 past the 64th back off with a sleep each.
  const std::pair<int, const char*> threads[] = {{164, "t1"}, {60, "t2"}, {50, "t3"}, {40, "t4"},
                                                 {30, "t5"},  {20, "t6"}, {11, "t7"}};
  for (const auto& [n, name] : threads) yields(n, name);
  EXPECT_EQ(log.count("yield census"), 0u) << "not due before 10 s";
  g_census_now = kStart + 10000000000ull;
  yields(1, "closer");
  zolt::ft::detail::set_clock(nullptr);
  std::vector<std::string> lines;
  for (const std::string& l : log.lines())
    if (l.find("yield census") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  // Every thread with new yields is a row (the closer too); the six busiest
  // are named, most yields first, and nothing after them.
  const std::string want =
      "yield census over 10.0 s: 38 yields/s (10 slept) in 8 threads; busiest: t1 16/s (10 slept), t2 6/s (0 slept), "
      "t3 5/s (0 slept), t4 4/s (0 slept), t5 3/s (0 slept), t6 2/s (0 slept)";
  ASSERT_GE(lines[0].size(), want.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want) << lines[0];
}

}  // namespace
