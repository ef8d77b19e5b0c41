// Host layer core: SRW lock and condition variable against the standard
// library's, and the wake latency of an event. The locks are kept in memory
// by their address alone: a lock copied into a register and back would time
// the copy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "win/event.h"
#include "win/sync.h"
#include "win/wait.h"

namespace {

void BM_SrwExclusiveUncontended(benchmark::State& state) {
  SRWLOCK lock{};
  for (auto _ : state) {
    AcquireSRWLockExclusive(&lock);
    benchmark::DoNotOptimize(&lock);
    ReleaseSRWLockExclusive(&lock);
  }
}
BENCHMARK(BM_SrwExclusiveUncontended);

void BM_StdSharedMutexExclusiveUncontended(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::DoNotOptimize(&m);
    m.unlock();
  }
}
BENCHMARK(BM_StdSharedMutexExclusiveUncontended);

void BM_SrwSharedUncontended(benchmark::State& state) {
  SRWLOCK lock{};
  for (auto _ : state) {
    AcquireSRWLockShared(&lock);
    benchmark::DoNotOptimize(&lock);
    ReleaseSRWLockShared(&lock);
  }
}
BENCHMARK(BM_SrwSharedUncontended);

void BM_StdSharedMutexSharedUncontended(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    benchmark::DoNotOptimize(&m);
    m.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexSharedUncontended);

// Two threads hand a turn back and forth; one iteration is one round trip.
void BM_CondVarPingPong(benchmark::State& state) {
  SRWLOCK lock{};
  CONDITION_VARIABLE cv{};
  int turn = 0;  // 0: main, 1: peer, 2: stop
  std::thread peer([&] {
    AcquireSRWLockExclusive(&lock);
    for (;;) {
      while (turn == 0) SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
      if (turn == 2) break;
      turn = 0;
      WakeConditionVariable(&cv);
    }
    ReleaseSRWLockExclusive(&lock);
  });
  for (auto _ : state) {
    AcquireSRWLockExclusive(&lock);
    turn = 1;
    WakeConditionVariable(&cv);
    while (turn == 1) SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock);
  }
  AcquireSRWLockExclusive(&lock);
  turn = 2;
  WakeAllConditionVariable(&cv);
  ReleaseSRWLockExclusive(&lock);
  peer.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

void BM_StdCondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  std::thread peer([&] {
    std::unique_lock g(m);
    for (;;) {
      cv.wait(g, [&] { return turn != 0; });
      if (turn == 2) break;
      turn = 0;
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock g(m);
    turn = 1;
    cv.notify_one();
    cv.wait(g, [&] { return turn != 1; });
  }
  {
    std::lock_guard g(m);
    turn = 2;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_StdCondVarPingPong)->UseRealTime();

// Event wake latency: SetEvent on one thread to the waiter's return, as a
// round trip through two auto-reset events.
void BM_EventWakeRoundTrip(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load()) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop = true;
  SetEvent(ping);
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventWakeRoundTrip)->UseRealTime();

void BM_EventSignalledWait(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
  CloseHandle(e);
}
BENCHMARK(BM_EventSignalledWait);

}  // namespace
