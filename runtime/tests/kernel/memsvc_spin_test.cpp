// Spin hints and the busy-mutex replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/atomic_ref.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "kernel/kernel_util.h"
#include "kernel/loader.h"
#include "kernel/spin.h"

namespace {

namespace k = zolt::kernel;

// A busy mutex (its lock word at offset 16) and a thread-local region.
struct BusyMutex {
  // Alignment to 8 puts the lock word at offset 16 on a boundary that a 32-bit atomic access
  // needs.
  alignas(8) uint8_t mutex[32] = {};
  alignas(16) uint8_t tlr[0x1000] = {};
  Ctx ctx = zolt::test::make_ctx();

  // ctx keeps the raw addresses of mutex and tlr, so a BusyMutex must stay where it was built: a
  // copy's ctx would still point into the first object.
  BusyMutex() {
    ctx.x[0] = reinterpret_cast<uint64_t>(mutex);
    ctx.tpidrro = reinterpret_cast<uint64_t>(tlr);
  }
  zolt::AtomicRef<uint32_t> word() { return zolt::AtomicRef<uint32_t>(*reinterpret_cast<uint32_t*>(mutex + 16)); }
  uint16_t busy_count() const { return *reinterpret_cast<const uint16_t*>(tlr + k::kTlrBusyCount); }
};

TEST(BusyMutexHle, AFreeMutexIsTakenAtOnceAndCounted) {
  BusyMutex m;
  k::lock_busy_mutex(&m.ctx);
  EXPECT_EQ(m.word().load(), 1u);
  EXPECT_EQ(m.busy_count(), 1);
  const k::detail::BusyWaitStats s = k::detail::busy_wait_stats();
  // A zero sum of unsigned counts means each is zero: the first attempt took the lock and no
  // waiting step ran.
  EXPECT_EQ(s.spins + s.yields + s.sleeps, 0u);
  EXPECT_EQ(m.mutex[0], 0);  // other fields are left alone
}

TEST(BusyMutexHle, AHeldMutexIsWaitedForBySpinningThenYielding) {
  BusyMutex m;
  m.word().store(1);
  *reinterpret_cast<uint16_t*>(m.tlr + k::kTlrBusyCount) = 2;
  // Stands in for the owner: it frees the word after 100 ms by storing 0, without touching any
  // busy count.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.word().store(0);
  });
  const auto start = std::chrono::steady_clock::now();
  k::lock_busy_mutex(&m.ctx);
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  // The clock starts after the holder thread was created, so part of its sleep may already be
  // over; 90 ms leaves room for that.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_EQ(m.word().load(), 1u);
  // Starting from 2 shows that the count is raised by one and not simply set to 1.
  EXPECT_EQ(m.busy_count(), 3);
  const k::detail::BusyWaitStats s = k::detail::busy_wait_stats();
  // Spins and yields share a budget of 20000 attempts: 64 spins first, then at most 19936 yields.
  EXPECT_EQ(s.spins, 64u);
  EXPECT_GT(s.yields, 0u);
  EXPECT_LE(s.yields, 20000u - 64u);
  // Sleeps come only after the yields ran out.
  if (s.sleeps > 0) {
    EXPECT_EQ(s.yields, 20000u - 64u);
  }
}

TEST(BusyMutexHle, TwoThreadsNeverHoldItTogether) {
  // Static, so both workers lock the same mutex, while the thread_local region below gives each
  // its own busy count.
  alignas(8) static uint8_t mutex[32] = {};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&] {
    alignas(16) static thread_local uint8_t tlr[0x1000];
    Ctx ctx = zolt::test::make_ctx();
    ctx.tpidrro = reinterpret_cast<uint64_t>(tlr);
    for (int i = 0; i < 2000; ++i) {
      // x0 is set again each round, so the loop does not depend on what the call leaves in the
      // register.
      ctx.x[0] = reinterpret_cast<uint64_t>(mutex);
      k::lock_busy_mutex(&ctx);
      // fetch_add returns the old value: anything but 0 means the other thread is between lock and
      // release at that moment.
      if (inside.fetch_add(1) != 0) overlap = true;
      inside.fetch_sub(1);
      // The test releases the lock itself. The decrement of inside must come first, or the next
      // owner could still find it at 1 and report a false overlap.
      zolt::AtomicRef<uint32_t>(*reinterpret_cast<uint32_t*>(mutex + 16)).store(0, std::memory_order_release);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
}

TEST(BusyMutexHle, InstallRegistersAndOverridesTheSdkSymbol) {
  zolt::test::LogCapture log;
  k::install_busy_mutex_hle();
  // Both halves are needed: the host function must be found under the symbol, and the symbol must
  // be marked as overridden.
  EXPECT_EQ(zolt::hle_lookup(k::kLockBusyMutexSymbol), &k::lock_busy_mutex);
  EXPECT_TRUE(zolt::module_symbol_overridden(k::kLockBusyMutexSymbol));
  EXPECT_EQ(log.count("nn::os::LockBusyMutex runs as host code that yields while waiting (debug note 240)"), 1u);
}

TEST(BusyMutexHle, SwitchedOffTheSdkLoopStays) {
  zolt::test::LogCapture log;
  // The setting must be in place before the install call, which decides by it.
  zolt::config_set("sched", "busy_mutex_hle", "0");
  k::install_busy_mutex_hle();
  EXPECT_EQ(zolt::hle_lookup(k::kLockBusyMutexSymbol), nullptr);
  EXPECT_FALSE(zolt::module_symbol_overridden(k::kLockBusyMutexSymbol));
  EXPECT_EQ(log.count("[sched] busy_mutex_hle = 0: nn::os::LockBusyMutex stays the SDK's spin loop"), 1u);
  EXPECT_EQ(log.count("sched"), 1u);
}

TEST(SpinHint, InstallFillsTheHookUnlessSwitchedOff) {
  zolt::test::LogCapture log;
  // Off is tried first, while the hook is still null; after an install that fills it, a null hook
  // would no longer be the starting state.
  zolt::config_set("sched", "spin_yield", "0");
  k::install_spin_hint();
  EXPECT_EQ(k::nx_spin_hook.load(), nullptr);
  EXPECT_EQ(log.count("[sched] spin_yield = 0: the guest's WFE and YIELD only pause the host core"), 1u);
  zolt::config_set("sched", "spin_yield", "1");
  k::install_spin_hint();
  EXPECT_EQ(k::nx_spin_hook.load(), &k::spin_hint);
  EXPECT_EQ(log.count("hand the host processor to another ready thread (debug note 420)"), 1u);
}

TEST(SpinHint, OnlyPlainHintsAreCountedPerThread) {
  for (int i = 0; i < 64; ++i) k::spin_hint(0);
  k::spin_hint(1);
  // 65 calls were made, but the one with argument 1 does not count.
  EXPECT_EQ(k::detail::spin_count(), 64u);
  // Starts at 1 so that the 0 expected below can only come from the new thread's own count.
  uint32_t other = 1;
  std::thread([&] { other = k::detail::spin_count(); }).join();
  EXPECT_EQ(other, 0u);
}

}  // namespace
