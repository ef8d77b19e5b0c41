// Guest synchronisation against the host's own, sleep lateness with and
// without precise waits, and the handle lookup every supervisor call makes.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "guest/guest_thread.h"
#include "kernel/counter.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/precise.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace {

namespace kernel = zolt::kernel;

// Guest addresses are used as host pointers without translation, so `a` must be mapped and aligned
// for a 32-bit word.
uint32_t& word(uint64_t a) { return *reinterpret_cast<uint32_t*>(a); }

// The guest library's mutex over the kernel's hand-over.
void guest_lock(uint64_t addr, uint32_t tag) {
  // The word is 0 when the mutex is free, otherwise the owner's tag, with kMutexWaitersBit added
  // once someone waits. Each turn of the loop starts again from a fresh look at it.
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&word(addr), &expected, tag, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    // The failed exchange has written the word it saw into `expected`, so this is the current
    // owner's tag with the waiters bit set.
    const uint32_t with_bit = expected | kernel::kMutexWaitersBit;
    // Waiting is allowed only once the bit is in the word, because the bit is what makes the
    // owner's plain exchange in guest_unlock fail and sends it to the kernel. If the owner changed
    // the word in between, the second exchange fails and the loop tries again from the top.
    if (expected == with_bit ||
        __atomic_compare_exchange_n(&word(addr), &expected, with_bit, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      kernel::arbitrate_lock(with_bit & ~kernel::kMutexWaitersBit, addr, tag);
      // The word decides ownership, not the return from the kernel. Other waiters may have left
      // the bit set, so it is masked off before the comparison.
      if ((__atomic_load_n(&word(addr), __ATOMIC_SEQ_CST) & ~kernel::kMutexWaitersBit) == tag) return;
    }
  }
}

void guest_unlock(uint64_t addr, uint32_t tag) {
  // The exchange succeeds only when the word is the bare tag, meaning nobody has announced a wait.
  // With the waiters bit set it fails, and the kernel picks the next owner.
  uint32_t expected = tag;
  if (__atomic_compare_exchange_n(&word(addr), &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  kernel::arbitrate_unlock(addr);
}

uint32_t main_tag() {
  // The library calls a benchmark function more than once while it settles the iteration count.
  // The static makes the adoption happen a single time, and later calls reuse the handle.
  static const uint32_t h = zolt::test::adopt_main_thread();
  return h;
}

// One iteration: the turn goes to the partner guest thread and comes back.
void BM_GuestMutexCondvarPingPong(benchmark::State& state) {
  const uint32_t tag = main_tag();
  const uint64_t page = zolt::mem::alloc_kernel(0x1000, 0x1000);
  const uint64_t mutex = page, key = page + 4;
  // `turn` and `stop` are plain variables guarded by the guest mutex. The partner captures them by
  // reference, so it has to be joined before this frame ends.
  int turn = 0;
  bool stop = false;
  zolt::test::GuestThread partner([&](Ctx&) {
    const uint32_t me = kernel::current_thread()->handle;
    guest_lock(mutex, me);
    for (;;) {
      while (turn != 1 && !stop) kernel::wait_process_wide_key(mutex, key, me, -1);
      // The loop reads `turn` and `stop` right after a wait and unlocks only on leaving, so it
      // relies on the wait coming back with the mutex held.
      if (stop) break;
      turn = 0;
      kernel::signal_process_wide_key(key, 1);
    }
    guest_unlock(mutex, me);
  });
  for (auto _ : state) {
    guest_lock(mutex, tag);
    // The turn goes 0 to 1 here and back to 0 in the partner. The partner can act only once the
    // wait below lets go of the mutex, so one iteration costs two signals and two wake-ups.
    turn = 1;
    kernel::signal_process_wide_key(key, 1);
    while (turn != 0) kernel::wait_process_wide_key(mutex, key, tag, -1);
    guest_unlock(mutex, tag);
  }
  guest_lock(mutex, tag);
  // `stop` is set under the mutex, so the partner either sees it before it waits or is already
  // waiting when the signal is sent.
  stop = true;
  kernel::signal_process_wide_key(key, 0);
  guest_unlock(mutex, tag);
  partner.join();
}
// The partner's work and the time spent blocked don't show in this thread's CPU time, so wall time
// is the measure.
BENCHMARK(BM_GuestMutexCondvarPingPong)->UseRealTime();

// Follows the same steps as BM_GuestMutexCondvarPingPong, so the gap between the two figures is
// the cost of the guest primitives.
void BM_PthreadMutexCondvarPingPong(benchmark::State& state) {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  int turn = 0;
  bool stop = false;
  pthread_t partner;
  // pthread_create takes a plain function pointer and one argument, so the lambda can't capture
  // and gets the state through this struct. It lives on this stack until pthread_join.
  struct Shared {
    pthread_mutex_t* mu;
    pthread_cond_t* cv;
    int* turn;
    bool* stop;
  } shared{&mu, &cv, &turn, &stop};
  pthread_create(
      &partner, nullptr,
      [](void* p) -> void* {
        auto* s = static_cast<Shared*>(p);
        pthread_mutex_lock(s->mu);
        for (;;) {
          while (*s->turn != 1 && !*s->stop) pthread_cond_wait(s->cv, s->mu);
          if (*s->stop) break;
          *s->turn = 0;
          pthread_cond_signal(s->cv);
        }
        pthread_mutex_unlock(s->mu);
        return nullptr;
      },
      &shared);
  for (auto _ : state) {
    pthread_mutex_lock(&mu);
    turn = 1;
    pthread_cond_signal(&cv);
    while (turn != 0) pthread_cond_wait(&cv, &mu);
    pthread_mutex_unlock(&mu);
  }
  pthread_mutex_lock(&mu);
  stop = true;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
  pthread_join(partner, nullptr);
}
BENCHMARK(BM_PthreadMutexCondvarPingPong)->UseRealTime();

// Lateness of one sleep: args are the request in ns and whether the
// precise wait is used.
void BM_SleepLateness(benchmark::State& state) {
  const int64_t ns = state.range(0);
  const bool precise = state.range(1) != 0;
  std::vector<double> late_us;
  // Room for all the samples is taken up front, so push_back doesn't reallocate between sleeps.
  late_us.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (precise) {
      kernel::precise_wait_ns(ns, nullptr);
    } else {
      kernel::sleep_ns(ns);  // [sched] precise_sleep is off
    }
    // The clock is read before the sample is stored, so bookkeeping stays out of the lateness. A
    // request of 100000 ns that took 152000 ns is recorded as 52 us.
    const double took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    late_us.push_back((took - static_cast<double>(ns)) / 1000.0);
  }
  std::sort(late_us.begin(), late_us.end());
  // The index is p times the count, rounded down: 2000 samples give 1000 and 1980, 60 samples give
  // 30 and 59. The min keeps p = 1.0 inside the vector.
  auto pct = [&](double p) { return late_us[std::min(late_us.size() - 1, static_cast<size_t>(p * late_us.size()))]; };
  state.counters["p50_late_us"] = pct(0.50);
  state.counters["p99_late_us"] = pct(0.99);
}
// Iteration counts are fixed because each one really sleeps: 2000 of 100 us ask for 0.2 s, 500 of
// 1 ms for 0.5 s, and 60 of 16.67 ms for about 1 s.
BENCHMARK(BM_SleepLateness)
    ->ArgNames({"ns", "precise"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(2000)
    ->UseRealTime();
BENCHMARK(BM_SleepLateness)
    ->ArgNames({"ns", "precise"})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(500)
    ->UseRealTime();
BENCHMARK(BM_SleepLateness)
    ->ArgNames({"ns", "precise"})
    ->Args({16670000, 0})
    ->Args({16670000, 1})
    ->Iterations(60)
    ->UseRealTime();

void BM_HandleGet(benchmark::State& state) {
  // In the threaded runs each thread executes this function, so each looks up a handle of its own
  // and they share just the table behind handle_get.
  const uint32_t h = kernel::handle_add(std::make_shared<kernel::KEvent>(std::make_shared<kernel::EventState>()));
  for (auto _ : state) benchmark::DoNotOptimize(kernel::handle_get(h));
  kernel::handle_close(h);
}
// Runs with 1, 2 and 4 threads, which shows how the lookup holds up when callers overlap.
BENCHMARK(BM_HandleGet)->ThreadRange(1, 4);

void BM_SystemTick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kernel::system_tick());
}
BENCHMARK(BM_SystemTick);

}  // namespace
