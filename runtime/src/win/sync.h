// Slim reader/writer locks, condition variables and address waits on futex.
// The uncontended paths below are one atomic instruction and no system call;
// the slow paths sleep on the lock word itself, so a lock is two plain words
// that any record can embed zero-filled.
#pragma once

#include <atomic>

#include "win/types.h"

struct _RTL_SRWLOCK {
  // Bit 31: a writer holds; bit 30: a writer waits; bits 0-29: readers.
  std::atomic<uint32_t> state{0};
  // Threads asleep (or about to sleep) on `state`.
  std::atomic<uint32_t> waiters{0};
};

struct _RTL_CONDITION_VARIABLE {
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> waiters{0};
};

using SRWLOCK = _RTL_SRWLOCK;
using PSRWLOCK = _RTL_SRWLOCK*;
using CONDITION_VARIABLE = _RTL_CONDITION_VARIABLE;
using PCONDITION_VARIABLE = _RTL_CONDITION_VARIABLE*;

constexpr ULONG CONDITION_VARIABLE_LOCKMODE_SHARED = 1;

namespace zwin {

constexpr uint32_t kSrwWriter = 0x80000000u;
constexpr uint32_t kSrwWriterWaiting = 0x40000000u;
constexpr uint32_t kSrwReaderMask = 0x3FFFFFFFu;

void srw_lock_exclusive_slow(_RTL_SRWLOCK* lock);
void srw_lock_shared_slow(_RTL_SRWLOCK* lock);
// A shared acquire that found a writer after raising the reader count.
void srw_lock_shared_after_writer(_RTL_SRWLOCK* lock);
void srw_wake(_RTL_SRWLOCK* lock);

// Wakes one or all threads waiting on the `size`-byte word at `addr`.
void wake_address(const void* addr, size_t size, bool all);
// Sleeps while the 32-bit word at `addr` holds `expected`: until a wake, the
// relative timeout (UINT64_MAX: none), or spuriously. Returns 0, or the
// errno (ETIMEDOUT on timeout, EINTR or EAGAIN otherwise).
int wait_address(const void* addr, uint32_t expected, uint64_t timeout_ns);

}  // namespace zwin

inline void InitializeSRWLock(_RTL_SRWLOCK* lock) {
  lock->state.store(0);
  lock->waiters.store(0);
}

inline void AcquireSRWLockExclusive(_RTL_SRWLOCK* lock) {
  uint32_t expected = 0;
  if (!lock->state.compare_exchange_strong(expected, zwin::kSrwWriter)) zwin::srw_lock_exclusive_slow(lock);
}

// One read-modify-write when no writer holds or waits; otherwise the count
// just taken is given back before the slow path queues behind the writer.
inline void AcquireSRWLockShared(_RTL_SRWLOCK* lock) {
  const uint32_t prev = lock->state.fetch_add(1, std::memory_order_acquire);
  if (__builtin_expect(prev >= zwin::kSrwWriterWaiting, 0)) zwin::srw_lock_shared_after_writer(lock);
}

inline void ReleaseSRWLockExclusive(_RTL_SRWLOCK* lock) {
  lock->state.fetch_and(~zwin::kSrwWriter);
  if (lock->waiters.load() != 0) zwin::srw_wake(lock);
}

inline void ReleaseSRWLockShared(_RTL_SRWLOCK* lock) {
  const uint32_t prev = lock->state.fetch_sub(1);
  if ((prev & zwin::kSrwReaderMask) == 1 && lock->waiters.load() != 0) zwin::srw_wake(lock);
}

inline void InitializeConditionVariable(_RTL_CONDITION_VARIABLE* cv) {
  cv->seq.store(0);
  cv->waiters.store(0);
}

inline void WakeConditionVariable(_RTL_CONDITION_VARIABLE* cv) {
  cv->seq.fetch_add(1);
  if (cv->waiters.load() != 0) zwin::wake_address(&cv->seq, 4, false);
}

inline void WakeAllConditionVariable(_RTL_CONDITION_VARIABLE* cv) {
  cv->seq.fetch_add(1);
  if (cv->waiters.load() != 0) zwin::wake_address(&cv->seq, 4, true);
}

extern "C" BOOL SleepConditionVariableSRW(_RTL_CONDITION_VARIABLE* cv, _RTL_SRWLOCK* lock, DWORD timeout_ms,
                                          ULONG flags);
