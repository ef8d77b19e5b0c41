#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/lend_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

bool on_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool round_robin(int above_min) {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR) + above_min;
  return pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// On one core: a normally scheduled thread holds the lock and has 20 ms of
// work left under it; a real-time thread spins there (a busy machine), and
// a more urgent real-time thread (the render thread) asks for the lock.
// Lent the waiter's priority, the holder finishes at once; without it, it
// waits for the spinner to give the core back (half a second here).
TEST(LendMutex, HolderRunsAtItsWaitersPriority) {
  zolt::LendMutex mu;
  ASSERT_TRUE(mu.lends());
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int core = -1, other = -1;
  for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
    if (!CPU_ISSET(i, &allowed)) continue;
    if (core < 0)
      core = i;
    else if (other < 0)
      other = i;
  }
  ASSERT_GE(other, 0) << "needs two cores";
  // This thread stays off the spinner's core, or it could not start the waiter.
  ASSERT_TRUE(on_cpu(other));

  std::atomic<int> stage{0};
  std::atomic<bool> stop{false}, refused{false};
  std::thread holder([&] {
    if (!on_cpu(core)) refused = true;
    std::lock_guard hold(mu);
    stage = 1;
    const double until = thread_cpu_ms() + 20;
    while (thread_cpu_ms() < until) {
    }
  });
  while (stage.load() < 1) std::this_thread::yield();
  std::thread spinner([&] {
    // Real-time before it moves: a normal thread on the spun core would wait there.
    if (!round_robin(0) || !on_cpu(core)) refused = true;
    stage = 2;
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    while (!stop.load(std::memory_order_relaxed) && Clock::now() < end) {
    }
  });
  while (stage.load() < 2) std::this_thread::yield();
  double waited_ms = 0;
  std::thread waiter([&] {
    if (!round_robin(1) || !on_cpu(core)) refused = true;
    const auto start = Clock::now();
    mu.lock();
    waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    mu.unlock();
    stop = true;
  });
  waiter.join();
  spinner.join();
  holder.join();
  ASSERT_FALSE(refused.load()) << "this test needs real-time scheduling and core affinity (as the render thread has)";
  EXPECT_LT(waited_ms, 250.0);
}

// A timed wait ends by itself, and a notified one before its time.
TEST(LendMutex, ConditionWaitsAndWakes) {
  zolt::LendMutex mu;
  zolt::LendCondition cv;
  {
    std::unique_lock lock(mu);
    const auto start = Clock::now();
    cv.wait_for(lock, std::chrono::milliseconds(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25));
  }
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard hold(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  const auto start = Clock::now();
  while (!ready && Clock::now() - start < std::chrono::seconds(5)) cv.wait_for(lock, std::chrono::seconds(5));
  EXPECT_TRUE(ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  lock.unlock();
  t.join();
}

}  // namespace
