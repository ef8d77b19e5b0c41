/*
 * Waits with finer precision than the host timer gives by sleeping on a timer and spinning out the
 * rest. precise_wait_ns fixes a deadline, then loops: each round arms the calling thread's own
 * timer for the time left less g_late, measures how late it fired and folds that into g_late,
 * which all threads share. Once kSpinNs or less remains it polls the clock. Without a timer it
 * falls back to millisecond waits. The two cached switches are for callers; the wait itself does
 * not consult them.
 */
#include "kernel/precise.h"

#include <atomic>

#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "win/error.h"
#include "win/event.h"
#include "win/thread.h"
#include "win/wait.h"
#include "kernel/keys.h"

namespace zolt::kernel {
namespace {

constexpr DWORD kTimerAccess = 0x1F0003;

std::atomic<int64_t> g_late{0};

int64_t now_ns() {
  static const uint64_t f = [] {
    LARGE_INTEGER v;
    return QueryPerformanceFrequency(&v) && v.QuadPart > 0 ? static_cast<uint64_t>(v.QuadPart) : 1;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t t = static_cast<uint64_t>(c.QuadPart);
  // Whole seconds and the remainder are scaled apart, as t * 1000000000 would overflow 64 bits
  // after about 30 minutes of ticks at 10 MHz. There, t = 25000003 gives 2500000300 ns.
  return static_cast<int64_t>((t / f) * 1000000000ull + (t % f) * 1000000000ull / f);
}

// 0 not yet read, 1 off, 2 on.
bool read_switch(std::atomic<int>& state, bool (*read)(), const char* key) {
  const int seen = state.load(std::memory_order_acquire);
  if (seen != 0) return seen == 2;
  const bool on = read();
  int expected = 0;
  // If two threads read the setting at once, the loser finds the winner's value in `expected` and
  // returns that, so the answer never changes and is logged at most once.
  if (!state.compare_exchange_strong(expected, on ? 2 : 1)) return expected == 2;
  if (on) logf(LogLevel::info, "kernel", "[sched] %s: on (timer lateness corrected, the last 200 us or less spun)", key);
  return on;
}

std::atomic<int> g_sleep_switch{0};
std::atomic<int> g_waits_switch{0};
std::atomic<bool> g_timer_warned{false};

// Per thread, because arming a shared timer would replace another thread's due time. `made`
// records the attempt, so a failed creation is not repeated on each wait.
struct PreciseTimer {
  HANDLE handle = nullptr;
  bool made = false;
  ~PreciseTimer() {
    if (handle) CloseHandle(handle);
  }
};
thread_local PreciseTimer t_timer;

HANDLE thread_timer() {
  if (t_timer.made) return t_timer.handle;
  t_timer.made = true;
  zwin::use_precise_timer_slack();
  t_timer.handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, kTimerAccess);
  if (t_timer.handle) return t_timer.handle;
  const DWORD error = GetLastError();
  t_timer.handle = CreateWaitableTimerExW(nullptr, nullptr, 0, kTimerAccess);
  if (!g_timer_warned.exchange(true)) {
    logf(LogLevel::warning, "kernel",
         "precise waits: no high-resolution waitable timer (error %lu), using a %s; the lateness estimate is capped "
         "at %lld us",
         static_cast<unsigned long>(error), t_timer.handle ? "plain waitable timer" : "millisecond wait", 2000ll);
  }
  return t_timer.handle;
}

// The remaining time rounded up to whole milliseconds; true when `event` came first.
bool millisecond_wait(int64_t remaining, HANDLE event) {
  const int64_t ms = (remaining + 999999) / 1000000;
  // INFINITE itself would never time out, so longer waits stop just below it and the caller's loop
  // waits again.
  const DWORD t = ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  if (event) return WaitForSingleObject(event, t) == WAIT_OBJECT_0;
  Sleep(t);
  return false;
}

struct Gauge {
  Gauge() {
    gauge_register("kernel.timer_late_us", [] { return g_late.load(std::memory_order_relaxed) / 1000; });
  }
};
const Gauge g_gauge;

}  // namespace

bool precise_sleep_enabled() {
  return read_switch(
      g_sleep_switch, [] { return setting(keys::kSchedPreciseSleep); }, "precise_sleep");
}

bool precise_waits_enabled() {
  return read_switch(
      g_waits_switch, [] { return setting(keys::kSchedPreciseWaits); }, "precise_waits");
}

int64_t detail::late_update(int64_t estimate, int64_t sample) {
  // Early wakes and stalls of 2 ms or more are dropped, so one outlier cannot drag the average.
  if (sample < 0 || sample >= kLateMaxNs) return estimate;
  // Moves a sixteenth of the way: estimate 16000 and sample 80000 give 20000.
  int64_t next = estimate + (sample - estimate) / 16;
  if (next < 0) next = 0;
  if (next > kLateMaxNs) next = kLateMaxNs;
  return next;
}

int64_t detail::late_estimate() { return g_late.load(std::memory_order_relaxed); }
void detail::set_late_estimate(int64_t ns) { g_late.store(ns, std::memory_order_relaxed); }

bool precise_wait_ns(int64_t ns, void* event) {
  if (ns < 1) return false;
  const int64_t deadline = now_ns() + ns;
  HANDLE timer = nullptr;
  bool timer_looked = false;
  for (;;) {
    const int64_t remaining = deadline - now_ns();
    if (remaining < 1) return false;
    if (remaining <= detail::kSpinNs) break;
    // A wait that only ever spins never makes a timer.
    if (!timer_looked) {
      timer = thread_timer();
      timer_looked = true;
    }
    if (!timer) {
      if (millisecond_wait(remaining, event)) return true;
      continue;
    }
    int64_t estimate = g_late.load(std::memory_order_relaxed);
    if (estimate < 0) estimate = 0;
    int64_t request = remaining - estimate;
    // An estimate larger than the time left would make the request negative; 100 ns is one timer
    // unit.
    if (request < 100) request = 100;
    const int64_t before = now_ns();
    LARGE_INTEGER due;
    // Negative means relative, in 100 ns units rounded up: a request of 150 becomes -2.
    due.QuadPart = -((request + 99) / 100);
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      if (millisecond_wait(remaining, event)) return true;
      continue;
    }
    if (event) {
      // The lowest signalled index is reported, so the event wins when both are signalled.
      HANDLE both[2] = {event, timer};
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
        CancelWaitableTimer(timer);
        return true;
      }
    } else {
      WaitForSingleObject(timer, INFINITE);
    }
    // Lateness is measured against the request, not the deadline: 1000000 ns elapsed on a request
    // of 940000 is a sample of 60000.
    const int64_t sample = now_ns() - before - request;
    const int64_t old = g_late.load(std::memory_order_relaxed);
    const int64_t next = detail::late_update(old, sample);
    if (next != old) g_late.store(next, std::memory_order_relaxed);
  }
  for (;;) {
    // The deadline is tested first, so an event signalled only after it has passed does not count.
    if (now_ns() >= deadline) return false;
    if (event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
    YieldProcessor();
  }
}

}  // namespace zolt::kernel
