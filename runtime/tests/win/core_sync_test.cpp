// SRW locks, condition variables and address waits under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win/error.h"
#include "win/sync.h"

namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to `limit`; every wait in these tests is bounded.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  // The predicate runs before the clock is read, so it is tried at least once even with a zero
  // limit, and once more after the last sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Shows how the state word is laid out: two shared holders make it 2, one exclusive holder makes
// it kSrwWriter, and a free lock is back at 0, the value it has when zero-filled.
TEST(WinCoreSrw, ZeroFilledLockIsUnlockedAndFastPathsCountReaders) {
  SRWLOCK lock{};
  AcquireSRWLockShared(&lock);
  AcquireSRWLockShared(&lock);
  EXPECT_EQ(lock.state.load(), 2u);
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  AcquireSRWLockExclusive(&lock);
  EXPECT_EQ(lock.state.load(), zwin::kSrwWriter);
  ReleaseSRWLockExclusive(&lock);
  EXPECT_EQ(lock.state.load(), 0u);
  EXPECT_EQ(lock.waiters.load(), 0u);
}

// Two readers hold; a writer waits and keeps a third reader out; the writer
// gets the lock before that reader once both readers leave.
TEST(WinCoreSrw, WaitingWriterBlocksNewReadersAndGoesFirst) {
  SRWLOCK lock{};
  AcquireSRWLockShared(&lock);
  AcquireSRWLockShared(&lock);

  // Whoever gets in takes the next number from ++order, so 1 means first, 2 second, and 0 means
  // not in yet.
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    AcquireSRWLockExclusive(&lock);
    writer_in = true;
    writer_at = ++order;
    // The waiting bit is masked off, so the check holds whether or not that bit is still set while
    // the writer owns the lock.
    EXPECT_EQ(lock.state.load() & ~zwin::kSrwWriterWaiting, zwin::kSrwWriter);
    std::this_thread::sleep_for(5ms);
    ReleaseSRWLockExclusive(&lock);
  });
  // The third reader may start only after this point: until the waiting bit is set it could join
  // the two holders at once. The word is then 0x40000002, two readers plus the bit.
  ASSERT_TRUE(eventually([&] { return lock.state.load() == (zwin::kSrwWriterWaiting | 2); }));
  ASSERT_TRUE(eventually([&] { return lock.waiters.load() == 1; }));

  std::thread reader([&] {
    AcquireSRWLockShared(&lock);
    reader_at = ++order;
    ReleaseSRWLockShared(&lock);
  });
  ASSERT_TRUE(eventually([&] { return lock.waiters.load() == 2; })) << "the third reader sleeps";
  EXPECT_EQ(reader_at.load(), 0);

  ReleaseSRWLockShared(&lock);
  // One reader still holds the lock here, so the writer must stay out.
  EXPECT_FALSE(writer_in.load());
  ReleaseSRWLockShared(&lock);  // from 0x40000001: wakes the sleepers
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
  EXPECT_EQ(lock.state.load(), 0u);
}

TEST(WinCoreSrw, ExclusiveReleaseKeepsTheWaitingWriterBit) {
  SRWLOCK lock{};
  // The word is planted by hand, as if one writer held the lock and another waited. Release has to
  // clear its own bit alone; storing plain 0 would drop the waiting writer's claim to go ahead of
  // new readers.
  lock.state.store(zwin::kSrwWriter | zwin::kSrwWriterWaiting);
  ReleaseSRWLockExclusive(&lock);
  EXPECT_EQ(lock.state.load(), zwin::kSrwWriterWaiting);
}

TEST(WinCoreSrw, MutualExclusionUnderContention) {
  SRWLOCK lock{};
  // A plain integer guarded by nothing but the lock. Two writers inside together could lose an
  // increment and leave the total short.
  int64_t counter = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> violated{false};
  constexpr int kWriters = 4, kReaders = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        AcquireSRWLockExclusive(&lock);
        if (readers_inside.load() != 0) violated = true;
        ++counter;
        ReleaseSRWLockExclusive(&lock);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        AcquireSRWLockShared(&lock);
        // Raised after the acquire and lowered before the release, so the count is nonzero only
        // while the lock is held shared. In any other order a writer could report a violation that
        // did not happen.
        readers_inside.fetch_add(1);
        // The volatile copy forces a real read of the counter while writers compete for the lock.
        volatile int64_t seen = counter;
        (void)seen;
        readers_inside.fetch_sub(1);
        ReleaseSRWLockShared(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 writers times 20000 rounds gives 80000.
  EXPECT_EQ(counter, int64_t(kWriters) * kRounds);
  EXPECT_FALSE(violated.load());
  EXPECT_EQ(lock.state.load(), 0u);
}

TEST(WinCoreCondVar, ZeroTimeoutTimesOutAndHoldsTheLockAgain) {
  // Runs once with the lock held exclusively (flags 0) and once with it held shared.
  for (ULONG flags : {0u, CONDITION_VARIABLE_LOCKMODE_SHARED}) {
    SRWLOCK lock{};
    CONDITION_VARIABLE cv{};
    if (flags) {
      AcquireSRWLockShared(&lock);
    } else {
      AcquireSRWLockExclusive(&lock);
    }
    SetLastError(0);
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, 0, flags));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The sleep gives the lock back in the mode it was held before: one reader makes the word 1, a
    // writer makes it kSrwWriter. The waiter count must also return to 0 after a timeout.
    EXPECT_EQ(lock.state.load(), flags ? 1u : zwin::kSrwWriter);
    EXPECT_EQ(cv.waiters.load(), 0u);
  }
}

TEST(WinCoreCondVar, TimedSleepLastsItsTimeout) {
  SRWLOCK lock{};
  CONDITION_VARIABLE cv{};
  AcquireSRWLockExclusive(&lock);
  const uint64_t t0 = zwin::mono_ns();
  EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, 20, 0));
  const uint64_t took = zwin::mono_ns() - t0;
  ReleaseSRWLockExclusive(&lock);
  // Times are in nanoseconds: a 20 ms sleep may measure as little as 19 ms, and up to 500 ms on a
  // busy machine.
  EXPECT_GE(took, 19000000u);
  EXPECT_LT(took, 500000000u);
}

// A wake between reading the sequence and sleeping changes the word, so the
// sleep returns at once.
TEST(WinCoreCondVar, WakeBeforeTheSleepIsNotLost) {
  CONDITION_VARIABLE cv{};
  // The steps of a sleeper are played by hand on one thread: read the sequence, count as a waiter,
  // and get woken before the wait starts.
  const uint32_t seen = cv.seq.load();
  cv.waiters.fetch_add(1);
  WakeConditionVariable(&cv);
  const uint64_t t0 = zwin::mono_ns();
  const int rc = zwin::wait_address(&cv.seq, seen, 2000000000ull);
  // A timeout would mean the wait slept on the old sequence value. The elapsed time must also stay
  // under half of the 2 s limit.
  EXPECT_NE(rc, ETIMEDOUT);
  EXPECT_LT(zwin::mono_ns() - t0, 1000000000u);
}

// Producer and consumers hand items over one by one with the predicate
// checked under the lock: a lost wake-up leaves a consumer asleep and the
// count short, which the bounded join catches.
TEST(WinCoreCondVar, NoLostWakeupsUnderContention) {
  SRWLOCK lock{};
  CONDITION_VARIABLE not_empty{}, not_full{};
  int queued = 0;
  int consumed = 0;
  bool abandoned = false;
  // With room for 2 items against 20000 to pass, both sides run into their sleep conditions often.
  constexpr int kItems = 20000, kConsumers = 3, kCapacity = 2;
  std::atomic<int> done_consumers{0};

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      AcquireSRWLockExclusive(&lock);
      for (;;) {
        while (queued == 0 && consumed < kItems) SleepConditionVariableSRW(&not_empty, &lock, INFINITE, 0);
        // The loop above ends with an item queued or with the work finished, so past this line
        // queued is at least 1.
        if (consumed >= kItems) break;
        --queued;
        ++consumed;
        WakeConditionVariable(&not_full);
        // The consumer that takes the last item wakes the others. They sleep on an empty queue and
        // no further item will come to signal them.
        if (consumed == kItems) WakeAllConditionVariable(&not_empty);
      }
      ReleaseSRWLockExclusive(&lock);
      done_consumers.fetch_add(1);
    });
  }
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      AcquireSRWLockExclusive(&lock);
      while (queued == kCapacity && !abandoned) SleepConditionVariableSRW(&not_full, &lock, INFINITE, 0);
      // Ends the loop through its own ++i. Leaving with a break here would skip the release below
      // and keep the lock held.
      if (abandoned) i = kItems;
      ++queued;
      WakeConditionVariable(&not_empty);
      ReleaseSRWLockExclusive(&lock);
    }
  });

  const bool finished = eventually([&] { return done_consumers.load() == kConsumers; }, 20000ms);
  if (!finished) {
    // Unstick the threads so the failure is reported instead of hanging.
    AcquireSRWLockExclusive(&lock);
    // Both predicates change under the lock, so a thread cannot test the old value and then fall
    // asleep after the change.
    consumed = kItems;
    abandoned = true;
    ReleaseSRWLockExclusive(&lock);
    for (int i = 0; i < 100; ++i) {
      WakeAllConditionVariable(&not_empty);
      WakeAllConditionVariable(&not_full);
    }
  }
  producer.join();
  for (auto& t : consumers) t.join();
  EXPECT_TRUE(finished) << "a wake-up was lost";
  EXPECT_EQ(consumed, kItems);
}

TEST(WinCoreCondVar, SharedSleeperWakesHoldingTheLockShared) {
  SRWLOCK lock{};
  CONDITION_VARIABLE cv{};
  std::atomic<bool> ready{false}, woke{false};
  std::thread sleeper([&] {
    AcquireSRWLockShared(&lock);
    ready = true;
    // Goes back to sleep when the call returns FALSE, so a timeout does not count as a wake.
    while (!woke.load()) {
      if (SleepConditionVariableSRW(&cv, &lock, 5000, CONDITION_VARIABLE_LOCKMODE_SHARED)) woke = true;
    }
    // The reader count must be exactly 1: the sleep took the lock back once, in shared mode.
    EXPECT_EQ(lock.state.load() & zwin::kSrwReaderMask, 1u);
    ReleaseSRWLockShared(&lock);
  });
  // Waits until the sleeper is counted. A wake sent earlier would find nobody, and no later one
  // follows.
  ASSERT_TRUE(eventually([&] { return ready.load() && cv.waiters.load() == 1; }));
  WakeAllConditionVariable(&cv);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(lock.state.load(), 0u);
}

}  // namespace
