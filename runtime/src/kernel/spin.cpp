// Spin hints and the busy-mutex replacement.
#include "kernel/spin.h"
#include "core/atomic_ref.h"

#include "core/config.h"
#include "core/log.h"
#include "core/replace.h"
#include "kernel/loader.h"
#include "kernel/sched.h"
#include "kernel/svc_thunk.h"
#include "win/thread.h"
#include "kernel/keys.h"

namespace zolt::kernel {

// Stays null when spin_yield is off, so a caller has to test it.
std::atomic<void (*)(int)> nx_spin_hook{nullptr};

namespace {

constexpr const char* kSpinTag = "sched";
constexpr uint32_t kSpinYieldEvery = 64;
constexpr uint64_t kBusySpins = 64;
// Compared with the same attempt counter as kBusySpins, so a wait makes 64 spins, then 19936
// yields, and after that sleeps 1 ms per attempt.
constexpr uint64_t kBusyYields = 20000;

// Per-thread counters need no atomics, but spin_count and busy_wait_stats can report only on the
// thread that calls them.
thread_local uint32_t t_spins = 0;
thread_local detail::BusyWaitStats t_busy;

}  // namespace

void spin_hint(int kind) {
  if (kind == 1) {
    yield_host();
    return;
  }
  // 63 of 64 hints only pause the core; the 64th lets another thread run.
  if (++t_spins % kSpinYieldEvery == 0) {
    yield_host();
  } else {
    YieldProcessor();
  }
}

namespace {

// Takes the lock by changing its word from 0 to 1. The plain load comes first so that waiters do
// not keep attempting writes to a held word.
void lock_busy_mutex_at(uint64_t mutex, Ctx* ctx) {
  auto* word = reinterpret_cast<uint32_t*>(mutex + kBusyMutexLockWord);
  auto* count = ctx->tpidrro ? reinterpret_cast<uint16_t*>(ctx->tpidrro + kTlrBusyCount) : nullptr;
  const uint16_t held = count ? *count : 0;
  zolt::AtomicRef<uint32_t> lock(*word);
  for (uint64_t n = 0;; ++n) {
    // A failed exchange overwrites expected with the value it found, so it is reset on each pass.
    uint32_t expected = 0;
    if (lock.load(std::memory_order_relaxed) == 0 &&
        lock.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      break;
    }
    if (n < kBusySpins) {
      ++t_busy.spins;
      YieldProcessor();
    } else if (n < kBusyYields) {
      ++t_busy.yields;
      yield_host();
    } else {
      ++t_busy.sleeps;
      Sleep(1);
    }
  }
  // The count belongs to this thread, so the value read before the wait is still current. It is
  // raised only once the lock is held, and not at all without a thread-local region.
  if (count) *count = uint16_t(held + 1);
}

}  // namespace

ZOLT_SVC_ENTRY(lock_busy_mutex, lock_busy_mutex_at)

void install_spin_hint() {
  if (!setting(keys::kSchedSpinYield)) {
    logf(LogLevel::info, kSpinTag, "[sched] spin_yield = 0: the guest's WFE and YIELD only pause the host core");
    return;
  }
  nx_spin_hook.store(spin_hint, std::memory_order_release);
  logf(LogLevel::info, kSpinTag, "the guest's WFE and YIELD hand the host processor to another ready thread (debug note 420)");
}

void install_busy_mutex_hle() {
  if (!setting(keys::kSchedBusyMutexHle)) {
    logf(LogLevel::info, kSpinTag, "[sched] busy_mutex_hle = 0: nn::os::LockBusyMutex stays the SDK's spin loop");
    return;
  }
  hle_register(kLockBusyMutexSymbol, lock_busy_mutex);
  module_override_symbol(kLockBusyMutexSymbol);
  logf(LogLevel::info, kSpinTag, "nn::os::LockBusyMutex runs as host code that yields while waiting (debug note 240)");
}

namespace detail {

uint32_t spin_count() { return t_spins; }
BusyWaitStats busy_wait_stats() { return t_busy; }

}  // namespace detail

}  // namespace zolt::kernel
