/*
 * Provides the contended paths of the reader/writer lock and the condition variable wait, both
 * built on waiting for a 32-bit word to change. Lock paths spin briefly, then register in waiters
 * and sleep on the state value they last saw. A waiting writer marks the state, which holds back
 * new readers.
 */
#include "win/sync.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include "win/error.h"
#include "win/thread.h"

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "address-wait words must be plain 32-bit words");
static_assert(sizeof(_RTL_SRWLOCK) == 8 && sizeof(_RTL_CONDITION_VARIABLE) == 8);

namespace {

constexpr int kSpinPasses = 64;

}  // namespace

namespace zwin {

void srw_wake(_RTL_SRWLOCK* lock) { wake_address(&lock->state, 4, true); }

void srw_lock_exclusive_slow(_RTL_SRWLOCK* lock) {
  // Counts only the spinning passes, so it cannot overflow under contention.
  for (int i = 0;; i += i < kSpinPasses) {
    uint32_t v = lock->state.load();
    if ((v & ~kSrwWriterWaiting) == 0) {
      // Taking the lock also clears the waiting mark; other writers still waiting set it again on
      // a later pass.
      if (lock->state.compare_exchange_strong(v, kSrwWriter)) return;
      continue;
    }
    if (i < kSpinPasses) {
      YieldProcessor();
      continue;
    }
    if (!(v & kSrwWriterWaiting)) {
      if (!lock->state.compare_exchange_strong(v, v | kSrwWriterWaiting)) continue;
      v |= kSrwWriterWaiting;
    }
    // Register first, then look at the state again: a releaser that changes the state before
    // reading waiters is then either noticed here or sees this waiter.
    lock->waiters.fetch_add(1);
    if (lock->state.load() == v) wait_address(&lock->state, v, UINT64_MAX);
    lock->waiters.fetch_sub(1);
  }
}

// Takes back a reader count that the caller has already added, then queues as an ordinary reader.
void srw_lock_shared_after_writer(_RTL_SRWLOCK* lock) {
  // The writer may be waiting for this very count to reach zero.
  const uint32_t prev = lock->state.fetch_sub(1);
  if ((prev & kSrwReaderMask) == 1 && lock->waiters.load() != 0) srw_wake(lock);
  srw_lock_shared_slow(lock);
}

void srw_lock_shared_slow(_RTL_SRWLOCK* lock) {
  for (int i = 0;; i += i < kSpinPasses) {
    uint32_t v = lock->state.load();
    // Below this value neither a writer nor a waiting mark is present, only readers.
    if (v < kSrwWriterWaiting) {
      if (lock->state.compare_exchange_strong(v, v + 1)) return;
      continue;
    }
    if (i < kSpinPasses) {
      YieldProcessor();
      continue;
    }
    lock->waiters.fetch_add(1);
    if (lock->state.load() == v) wait_address(&lock->state, v, UINT64_MAX);
    lock->waiters.fetch_sub(1);
  }
}

}  // namespace zwin

extern "C" BOOL SleepConditionVariableSRW(_RTL_CONDITION_VARIABLE* cv, _RTL_SRWLOCK* lock, DWORD timeout_ms,
                                          ULONG flags) {
  const bool shared = flags & CONDITION_VARIABLE_LOCKMODE_SHARED;
  // Read while the lock is still held, so a change of seq after the release makes the wait return
  // instead of being missed.
  const uint32_t s = cv->seq.load();
  cv->waiters.fetch_add(1);

  if (shared) {
    ReleaseSRWLockShared(lock);
  } else {
    ReleaseSRWLockExclusive(lock);
  }

  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for 32 bits.
  const uint64_t timeout_ns = timeout_ms == INFINITE ? UINT64_MAX : uint64_t(timeout_ms) * 1000000ull;
  const bool timed_out = zwin::wait_address(&cv->seq, s, timeout_ns) == ETIMEDOUT;
  cv->waiters.fetch_sub(1);

  // The lock is retaken in its original mode even after a timeout.
  if (shared) {
    AcquireSRWLockShared(lock);
  } else {
    AcquireSRWLockExclusive(lock);
  }

  if (timed_out) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}
