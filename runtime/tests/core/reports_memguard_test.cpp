/*
 * Tests the memory guard twice over: in this process with counters the test controls, and in a
 * child guest that really allocates until it is stopped. In process, the guard reads its commit
 * size from g_private and, when a discount is installed, g_discount; its callback records what it
 * was told in the g_seen_ atomics. The tests change those counters while the guard is running,
 * then either poll for the callback or sleep through many samples to show that nothing happened.
 * The guest tests judge the exit code, the output and the files left in the guest's directory.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/memguard.h"
#include "guest/kit.h"
#include "reports_guest/run.h"
#include "win/vm.h"

namespace {

using reportstest::count_of;
using reportstest::read_text;

constexpr uint64_t kGiB = 1ull << 30;

TEST(MemoryLimit, ParsedAsGibibytesWithEightAsTheFallback) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {"0.5", 512ull << 20}, {"-1", 8 * kGiB}, {"0", 8 * kGiB},          {"lots", 8 * kGiB}, {"12GB", 12 * kGiB},
      {"16", 16 * kGiB},     {"inf", 8 * kGiB}, {"1e30", UINT64_MAX},    {"", 8 * kGiB},
  };
  // Trailing text is ignored, so "12GB" is 12 GiB. Zero, negative, infinite and non-numeric texts
  // fall back to 8 GiB, while a finite value too large for 64 bits, such as 1e30, saturates
  // instead.
  for (const Case& c : cases) EXPECT_EQ(zolt::detail::memguard_limit_bytes(c.text), c.want) << c.text;
}

// Counters the guard reads, set by the test.
std::atomic<uint64_t> g_private{0};
std::atomic<uint64_t> g_discount{0};
bool fake_counters(PROCESS_MEMORY_COUNTERS_EX* out) {
  *out = {};
  out->PrivateUsage = g_private.load();
  return true;
}
uint64_t fake_discount() { return g_discount.load(); }

std::atomic<int> g_limit_calls{0};
std::atomic<uint64_t> g_seen_footprint{0};
std::atomic<uint64_t> g_seen_limit{0};
std::atomic<uint64_t> g_seen_user{0};
void on_limit(uint64_t footprint, uint64_t limit, uint64_t user) {
  g_seen_footprint.store(footprint);
  g_seen_limit.store(limit);
  g_seen_user.store(user);
  // Raised last, so a test that sees the new count also sees the values stored by that call.
  g_limit_calls.fetch_add(1);
}

class Guard : public ::testing::Test {
 protected:
  // Only the call count is reset here. g_private keeps the previous test's value, so a test has to
  // set it before start().
  void SetUp() override {
    zolt::detail::memguard_set_counters(&fake_counters);
    g_limit_calls = 0;
  }
  void TearDown() override {
    // The guard stops before the hooks are removed; a sample of the process's real commit would be
    // far over the 1000-byte limit.
    zolt::memguard_stop();
    zolt::memguard_set_discount(nullptr);
    zolt::detail::memguard_set_counters(nullptr);
  }
  // A limit of 1000 bytes, a sample every 2 ms, the callback, and 5 as the user value handed back
  // to it.
  void start() { zolt::memguard_start({1000, 2, &on_limit, 5}); }
  // Long enough for many 2 ms samples when nothing is expected to happen.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }
  // True once at least n calls were made, false after 3 seconds. A test that needs an exact count
  // has to compare g_limit_calls itself.
  static bool calls_reach(int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (g_limit_calls.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  zolt::test::LogCapture log_;
};

TEST_F(Guard, AtTheLimitNothingHappensOneByteOverCallsOnLimitOnce) {
  g_private = 1000;
  start();
  settle();
  EXPECT_EQ(g_limit_calls.load(), 0);
  g_private = 1001;
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(g_seen_footprint.load(), 1001u);
  EXPECT_EQ(g_seen_limit.load(), 1000u);
  EXPECT_EQ(g_seen_user.load(), 5u);
  g_private = 5000;
  settle();
  EXPECT_EQ(g_limit_calls.load(), 1) << "one-shot, and the guard keeps sampling";
}

TEST_F(Guard, WarnsOnceBetweenThreeQuartersAndTheLimit) {
  g_private = 750;  // 1000 / 4 * 3: not yet past it
  start();
  settle();
  EXPECT_EQ(log_.count("is past 75% of the"), 0u);
  g_private = 751;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (log_.count("is past 75% of the") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Falls below the mark and climbs past it again: the count of one below shows that the warning
  // is not repeated.
  g_private = 100;
  settle();
  g_private = 900;
  settle();
  // The sizes here are a few hundred bytes, so the text rounds them to 0.00 and 0.0 GB.
  EXPECT_EQ(log_.count("footprint 0.00 GB is past 75% of the 0.0 GB limit ([memory] limit_gb): at the limit the "
                       "game is stopped with a report"),
            1u);
  EXPECT_EQ(g_limit_calls.load(), 0);
}

TEST_F(Guard, DiscountIsSubtractedAndNeverGoesBelowZero) {
  g_private = 1500;
  g_discount = 600;
  zolt::memguard_set_discount(&fake_discount);
  start();
  settle();
  EXPECT_EQ(g_limit_calls.load(), 0) << "900 after the discount";
  // 1500 - 2000 in unsigned arithmetic would wrap to a huge footprint and trip the limit, so
  // silence here shows the clamp.
  g_discount = 2000;
  settle();
  EXPECT_EQ(g_limit_calls.load(), 0) << "a discount above the commit gives 0";
  zolt::memguard_set_discount(nullptr);
  ASSERT_TRUE(calls_reach(1)) << "without a discount the whole commit counts";
  EXPECT_EQ(g_seen_footprint.load(), 1500u);
}

TEST_F(Guard, RestartClearsTheOneShot) {
  g_private = 2000;
  start();
  ASSERT_TRUE(calls_reach(1));
  zolt::memguard_stop();
  start();
  // The count is not reset between the runs, so reaching 2 takes a call from the second one.
  EXPECT_TRUE(calls_reach(2));
}

TEST_F(Guard, LimitAndIntervalComeFromSettingsWhenOptionsSayZero) {
  zolt::config_set("memory", "limit_gb", "0.000001");  // 1073 bytes
  zolt::config_set("memory", "poll_ms", "0");          // below 1: 250 ms
  // 0.000001 of 2^30 is 1073.74, cut to 1073, so 1074 is the smallest value over the limit.
  g_private = 1074;
  zolt::memguard_start({0, 0, &on_limit, 5});
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(g_limit_calls.load(), 0) << "the first sample waits the 250 ms interval";
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(g_seen_limit.load(), 1073u);
}

// ---- the report, in the test guest ---------------------------------------------

TEST(MemoryGuardInGuest, RunawayAllocationEndsWithTheReport) {
  // The guest sets limit_gb to 0.0625, which is 64 MiB or sixteen of its 4 MiB blocks; the report
  // prints it as 0.1 GB.
  const reportstest::GuestRun r = reportstest::run_guest("memguard");
  ASSERT_TRUE(r.exited) << r.output;
  // 3 is the guard's exit code; the guest itself returns 92 if nothing stopped it.
  EXPECT_EQ(r.code, 3);
  const std::string text = read_text(r.dir + "/brv_crash.txt");
  EXPECT_EQ(text.rfind("MEMORY LIMIT EXCEEDED (reason: memory limit)\n  footprint ", 0), 0u) << text;
  EXPECT_NE(text.find(" GB is over the 0.1 GB limit ([memory] limit_gb)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  private commit "), std::string::npos);
  EXPECT_NE(text.find("  presented frames: 0\nframe times: no frame was presented yet\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gauges:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  test.answer = 42\n"), std::string::npos) << text;
  EXPECT_NE(r.output.find("MEMORY LIMIT EXCEEDED"), std::string::npos);
  EXPECT_EQ(r.output.find("gauges:"), std::string::npos) << "standard error gets the main text only";
  EXPECT_NE(read_text(r.dir + "/brv.log").find("GB limit ([memory] limit_gb): stopping"), std::string::npos);
}

TEST(MemoryGuardInGuest, HungGaugeCostsThreeSecondsAndItsList) {
  const auto started = std::chrono::steady_clock::now();
  // The guest can allocate for about 2 s and then sleeps for 20 s, which the default timeout would
  // cut short. With 40 s, a guest that was not stopped can still end by itself with code 92.
  const reportstest::GuestRun r = reportstest::run_guest("memguard-hung-gauge", 40000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 3);
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 20.0) << "the guest gives up on its own after 20 s";
  const std::string text = read_text(r.dir + "/brv_crash.txt");
  // The gauge that does answer was registered first, yet the whole list is replaced by this one
  // line.
  EXPECT_NE(text.find("gauges: (not read: a gauge callback did not return within 3 s)\n"), std::string::npos) << text;
}

}  // namespace
