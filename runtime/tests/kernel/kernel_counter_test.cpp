// The guest system counter, guest sleeps and precise waits.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "core/abi.h"
#include "core/config.h"
#include "core/game.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/counter.h"
#include "kernel/precise.h"
#include "kernel/result.h"
#include "kernel/sync.h"
#include "kernel_util.h"
#include "win/event.h"
#include "win/thread.h"

namespace {

namespace kernel = zolt::kernel;
using ktest::ms_since;
using Clock = std::chrono::steady_clock;

// The quotient and the remainder of c / f are scaled separately, which keeps the products inside
// 64 bits. 36000000 ticks at 24 MHz are one whole second plus 12000000 ticks, giving 19200000 +
// 9600000 = 28800000. In the first case the remainder of 1 scales to 0.8 and is cut to 0. For
// ~0ull a direct c * hz would overflow, so the expected value is spelled out in the split form. A
// source frequency of 0 has to give 0 instead of a division by zero.
TEST(KernelCounter, TickConversionKeepsTheWholeRange) {
  struct Case {
    uint64_t c, f, hz, want;
  };
  const Case cases[] = {
      {24000001, 24000000, 19200000, 19200000},  // the remainder contributes 0
      {36000000, 24000000, 19200000, 28800000},
      {1000000000, 1000000000, 31250000, 31250000},
      {~0ull, 1000000000, 19200000, (~0ull / 1000000000) * 19200000 + (~0ull % 1000000000) * 19200000 / 1000000000},
      {12345, 0, 19200000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel::detail::convert_ticks(c.c, c.f, c.hz), c.want) << c.c;
}

TEST(KernelCounter, OlderConsoleFrequencyIsFixedAtFirstUse) {
  EXPECT_EQ(kernel::tick_hz(), 19200000u);
  zolt::game::GameDescriptor d = zolt::game::info();
  // The descriptor changes after tick_hz() has been read once, so the rate has to stay at 19.2
  // MHz. A rate that moved mid-run would make tick values taken earlier incomparable with later
  // ones.
  d.newer_console = 1;
  zolt::game::set_current(&d);
  EXPECT_EQ(kernel::tick_hz(), 19200000u);
  // Undone before d leaves scope, because set_current was given the address of this local.
  zolt::game::set_current(nullptr);
}

TEST(KernelCounter, NewerConsoleCounterRunsAt31_25MHz) {
  zolt::game::GameDescriptor d = zolt::game::info();
  d.newer_console = 1;
  // The descriptor has to be in place before the first tick_hz() call, since that call fixes the
  // rate.
  zolt::game::set_current(&d);
  EXPECT_EQ(kernel::tick_hz(), 31250000u);
  Ctx ctx = zolt::test::make_ctx();
  EXPECT_EQ(guest_mrs(&ctx, zolt::kSysregCounterFrequency), 31250000u) << "the guest reads the kernel's counter";
  const uint64_t a = guest_mrs(&ctx, zolt::kSysregVirtualCounter);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t b = kernel::system_tick();
  // a comes through the guest's register read and b straight from the kernel, so the difference
  // makes sense only if both read one counter. 31250000 / 50 = 625000 ticks are the 20 ms slept;
  // the upper bound is a full second, which leaves room for a busy host.
  EXPECT_GE(b - a, 31250000u / 50);
  EXPECT_LT(b - a, 31250000u);
  zolt::game::set_current(nullptr);
}

TEST(KernelSleep, ZeroAndNegativeSleepsOnlyYield) {
  for (const int64_t ns : {int64_t{0}, int64_t{-5}}) {
    const auto t0 = Clock::now();
    kernel::sleep_ns(ns);
    EXPECT_LT(ms_since(t0), 50) << ns;
  }
}

TEST(KernelSleep, ShortSleepsYieldUntilTheTimeHasPassed) {
  // The capture spans three sleeps of 150 us, below the 200 us limit named in the message, and the
  // line has to appear once, not once per sleep.
  zolt::test::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    kernel::sleep_ns(150000);
    EXPECT_GE(ms_since(t0), 0.15);
  }
  EXPECT_EQ(log.count("short sleeps (up to 200 us): yielded through ([kernel] short_sleep = auto, Windows)"), 1u);
}

TEST(KernelSleep, LongerSleepsWaitAtLeastTheRequest) {
  // 1000001 ns is one past a whole millisecond: a wait that rounded down to milliseconds would
  // return early and miss the lower bound.
  for (const int64_t ns : {int64_t{300000}, int64_t{1000001}, int64_t{5000000}}) {
    const auto t0 = Clock::now();
    kernel::sleep_ns(ns);
    const double took = ms_since(t0);
    EXPECT_GE(took, ns / 1e6) << ns;
    EXPECT_LT(took, ns / 1e6 + 50) << ns;
  }
}

// The longest sleep is one that does not end, not a due time that wraps
// into the past.
TEST(KernelSleep, TheLongestSleepsDoNotEnd) {
  struct Sleeper {
    const char* name;
    void (*sleep)();
  };
  const Sleeper sleepers[] = {
      {"sleep_ns", [] { kernel::sleep_ns(INT64_MAX); }},
      {"timer wait", [] { kernel::detail::sleep_timer_ns(INT64_MAX); }},
  };
  // Static because the detached threads outlive the test body; a sleeper that did return later
  // would otherwise increment a dead local. The function pointer is copied into the thread for the
  // same reason.
  static std::atomic<int> returned{0};
  for (const Sleeper& s : sleepers) {
    // Each sleeper stays asleep until the process ends.
    std::thread([f = s.sleep] {
      f();
      returned.fetch_add(1);
    }).detach();
  }
  // A due time that wrapped into the past would end the sleep at once, so 100 ms is enough to see
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(returned.load(), 0);
}

// The hook is a plain function pointer without a context argument, so its call count, start time
// and time stamps live at namespace scope.
std::atomic<int> g_hooks{0};
Clock::time_point g_sleep_start;
double g_hook_ms[4] = {};
void hook() {
  const int n = g_hooks.fetch_add(1);
  // The array keeps the first four times; later calls are still counted, so a surplus shows in
  // g_hooks without a write past the end.
  if (n < 4) g_hook_ms[n] = ms_since(g_sleep_start);
}

TEST(KernelSleep, LongSleepOfTheHookThreadRunsTheHookPerSlice) {
  kernel::set_blocked_hook(GetCurrentThreadId(), hook);
  // Set before the sleep starts, because hook() measures from it.
  g_sleep_start = Clock::now();
  kernel::sleep_ns(25000000);
  const double took = ms_since(g_sleep_start);
  // Two 10 ms slices, each followed by the hook, then the last 5 ms in one
  // piece. Only a first slice late by more than 5 ms leaves the rest within
  // one slice, and so one hook call.
  ASSERT_GE(g_hooks.load(), 1);
  EXPECT_GE(g_hook_ms[0], 10.0);
  // With a first hook at 10.2 ms, 14.8 ms remain: one more full slice with its hook, then the
  // rest, so two calls. With a first hook at 16 ms, 9 ms remain, less than a slice, so there is
  // one.
  const int want = g_hook_ms[0] < 15.0 ? 2 : 1;
  EXPECT_EQ(g_hooks.load(), want) << "first hook after " << g_hook_ms[0] << " ms";
  if (want == 2) {
    EXPECT_GE(g_hook_ms[1], 20.0);
  }
  EXPECT_GE(took, 25.0);
  const int before = g_hooks.load();
  std::thread other([] { kernel::sleep_ns(25000000); });
  other.join();
  EXPECT_EQ(g_hooks.load(), before) << "other threads sleep without the hook";
  // The hook is bound to a thread id and stays installed until it is replaced, so it is taken off
  // before the test ends.
  kernel::set_blocked_hook(0, nullptr);
}

// The estimate moves by a sixteenth of the difference to the sample: from 320000 with sample 0 it
// falls by 20000 to 300000, and 1999999 / 16 is cut to 124999. Negative samples and those of
// 2000000 ns or more leave it unchanged, so one long stall of the host does not distort later
// waits.
TEST(KernelPrecise, LatenessEstimateUpdate) {
  struct Case {
    int64_t estimate, sample, want;
  };
  const Case cases[] = {
      {0, 160000, 10000},        // a sixteenth of the way
      {0, 3000000, 0},           // implausible: discarded
      {500000, -1000, 500000},   // early: discarded
      {0, 1999999, 124999},
      {0, 2000000, 0},
      {320000, 0, 300000},       // falls too
      {1999999, 1999999, 1999999},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel::detail::late_update(c.estimate, c.sample), c.want) << c.sample;
  // The gauge shows the estimate in whole microseconds.
  kernel::detail::set_late_estimate(123999);
  EXPECT_EQ(ktest::gauge("kernel.timer_late_us"), 123);
  // The estimate is shared by the whole process, so the made-up value is taken back.
  kernel::detail::set_late_estimate(0);
}

TEST(KernelPrecise, WaitsEndOnTimeOrEarlyOnTheirEvent) {
  // False means the time ran out and true means the event ended the wait; a zero or negative time
  // is already over.
  EXPECT_FALSE(kernel::precise_wait_ns(0, nullptr));
  EXPECT_FALSE(kernel::precise_wait_ns(-3, nullptr));
  for (const int64_t ns : {int64_t{150000}, int64_t{2000000}, int64_t{8000000}}) {
    const auto t0 = Clock::now();
    EXPECT_FALSE(kernel::precise_wait_ns(ns, nullptr));
    const double took = ms_since(t0);
    EXPECT_GE(took, ns / 1e6) << ns;
    EXPECT_LT(took, ns / 1e6 + 20 * ktest::kTimeSlack) << ns;
  }
  EXPECT_GE(kernel::detail::late_estimate(), 0);
  EXPECT_LE(kernel::detail::late_estimate(), kernel::detail::kLateMaxNs);

  // An auto-reset event: a wait that succeeds consumes the signal, which is why it is set again
  // before the second wait on it.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread setter([ev] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetEvent(ev);
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(kernel::precise_wait_ns(2'000'000'000, ev));
  // The limit of 1 s lies far above the 10 ms of the setter and well below the 2 s requested, so
  // it tells a wake by the event from a time-out.
  EXPECT_LT(ms_since(t0), 1000);
  setter.join();
  SetEvent(ev);
  EXPECT_TRUE(kernel::precise_wait_ns(150000, ev)) << "the spin phase looks at the event too";
  CloseHandle(ev);
}

TEST(KernelPrecise, SwitchesAreReadOnceAndLogged) {
  zolt::test::LogCapture log;
  // Set before the first query, because that query fixes the answer; the change to off below comes
  // too late to count.
  zolt::config_set("sched", "precise_sleep", "on");
  EXPECT_TRUE(kernel::precise_sleep_enabled());
  zolt::config_set("sched", "precise_sleep", "off");
  EXPECT_TRUE(kernel::precise_sleep_enabled()) << "read once";
  EXPECT_FALSE(kernel::precise_waits_enabled());
  EXPECT_EQ(log.count("[sched] precise_sleep: on (timer lateness corrected, the last 200 us or less spun)"), 1u);
  EXPECT_EQ(log.count("precise_waits"), 0u);
  const auto t0 = Clock::now();
  kernel::sleep_ns(3000000);
  EXPECT_GE(ms_since(t0), 3.0);
}

// Timed kernel waits finish their last 2.5 ms precisely; a wake-up still
// ends them at once.
TEST(KernelPrecise, PreciseKernelWaits) {
  zolt::config_set("sched", "precise_waits", "1");
  ASSERT_TRUE(kernel::precise_waits_enabled());
  const uint64_t addr = ktest::guest_word();
  for (const int64_t ns : {int64_t{1000000}, int64_t{6000000}}) {
    const auto t0 = Clock::now();
    EXPECT_EQ(kernel::wait_for_address(addr, 2, 0, ns), kernel::kResultTimedOut);
    const double took = ms_since(t0);
    EXPECT_GE(took, ns / 1e6 * 0.99) << ns;
    EXPECT_LT(took, ns / 1e6 + 20 * ktest::kTimeSlack) << ns;
  }
  // Waits of 2 ms are precise from their start; the signaller hits one of
  // them while it is inside its precise wait, and the wake is not lost.
  std::atomic<bool> done{false};
  uint32_t result = kernel::kResultTimedOut;
  zolt::test::GuestThread t([&](Ctx&) {
    // The loop repeats timed-out waits until one is ended by the signal. If none is in 2000 rounds
    // of 2 ms, result stays at the time-out code and the final check fails.
    for (int i = 0; i < 2000 && result != 0; ++i) result = kernel::wait_for_address(addr, 2, 0, 2'000'000);
    done.store(true);
  });
  // The shared pointer keeps the thread object alive for the polling below, even once the guest
  // thread has finished.
  std::shared_ptr<kernel::KThread> waiter = t.thread();
  while (!done.load()) {
    AcquireSRWLockExclusive(&kernel::detail::g_k);
    // A non-null wake_event marks the waiter as inside its precise wait. It is read under g_k, and
    // the lock is dropped before signalling because SRW locks are not recursive. The waiter may
    // time out in that gap; done is then still false and the loop tries again.
    const bool precise = waiter->wake_event != nullptr;
    ReleaseSRWLockExclusive(&kernel::detail::g_k);
    if (precise) kernel::signal_to_address(addr, 0, 0, 1);
    std::this_thread::yield();
  }
  ASSERT_TRUE(t.join());
  EXPECT_EQ(result, 0u);
}

}  // namespace
