/*
 * Turns the host's performance counter into guest ticks and carries out guest sleeps. system_tick
 * and the sleep functions first offer the request to virtual_tick or virtual_sleep and use the
 * host's clock only if that declines. A long sleep on a thread with a blocked hook is cut into
 * slices with the hook run between them; single_sleep then chooses between yielding, a timer and
 * the precise wait by length. A static object registers the tick functions with the runtime core
 * during static initialization.
 */
#include "kernel/counter.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/abi.h"
#include "core/config.h"
#include "core/game.h"
#include "core/log.h"
#include "kernel/determinism.h"
#include "kernel/precise.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "win/error.h"
#include "win/event.h"
#include "win/thread.h"
#include "win/wait.h"
#include "kernel/keys.h"

namespace zolt::kernel {
namespace {

uint64_t perf_counter() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<uint64_t>(c.QuadPart);
}

uint64_t perf_frequency() {
  // Asked for once, as Windows keeps the frequency fixed while it runs. Zero stands for failure,
  // and convert_ticks then returns 0 instead of dividing by it.
  static const uint64_t f = [] {
    LARGE_INTEGER v;
    return QueryPerformanceFrequency(&v) && v.QuadPart > 0 ? static_cast<uint64_t>(v.QuadPart) : 0;
  }();
  return f;
}

int64_t elapsed_ns(uint64_t since) {
  const uint64_t f = perf_frequency();
  if (f == 0) return 0;
  const uint64_t d = perf_counter() - since;
  return static_cast<int64_t>(detail::convert_ticks(d, f, 1000000000ull));
}

// The calling thread's high-resolution timer, made on its first timer wait.
struct ThreadTimer {
  // One timer per thread, closed at thread exit; a shared one would be set anew by each sleeper.
  HANDLE handle = nullptr;
  bool failed = false;
  ~ThreadTimer() {
    if (handle) CloseHandle(handle);
  }
};
thread_local ThreadTimer t_timer;

HANDLE sleep_timer() {
  // A failed creation is remembered, so the thread uses Sleep from then on and does not retry at
  // each wait.
  if (!t_timer.handle && !t_timer.failed) {
    t_timer.handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, 0x1F0003);
    t_timer.failed = t_timer.handle == nullptr;
  }
  return t_timer.handle;
}

DWORD rounded_ms(int64_t ns) {
  const int64_t ms = detail::ceil_div(ns, 1000000);
  // Capped one below INFINITE, since Sleep takes that value to mean forever.
  return ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

void timer_wait(int64_t ns) {
  HANDLE timer = sleep_timer();
  if (!timer) {
    Sleep(rounded_ms(ns));
    return;
  }
  LARGE_INTEGER due;
  // A negative due time is relative to now, in units of 100 ns: a wait of 1 ms is -10000.
  due.QuadPart = -detail::ceil_div(ns, 100);
  if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    Sleep(rounded_ms(ns));
    return;
  }
  WaitForSingleObject(timer, INFINITE);
}

std::once_flag g_short_once;

void short_sleep(int64_t ns) {
  std::call_once(g_short_once, [] {
    const std::string text = setting(keys::kKernelShortSleep);
    logf(LogLevel::info, "kernel", "short sleeps (up to 200 us): %s ([kernel] short_sleep = %s%s)", "yielded through",
         text.c_str(), ", Windows");
  });
  const uint64_t f = perf_frequency();
  // At a counter frequency of 10 MHz, 200000 ns become 2000 counts.
  const uint64_t counts = static_cast<uint64_t>(ns) * f / 1000000000ull;
  const uint64_t start = perf_counter();
  // Yields at least once, even when the wait rounds down to zero counts.
  do {
    yield_host();
  } while (perf_counter() - start < counts);
}

void single_sleep(int64_t ns) {
  if (ns < 1) {
    yield_host();
  } else if (ns > detail::kShortSleepNs) {
    if (precise_sleep_enabled()) {
      precise_wait_ns(ns, nullptr);
    } else {
      timer_wait(ns);
    }
  } else {
    short_sleep(ns);
  }
}

// The runtime core reads the guest counter registers through these.
struct InstallCounter {
  InstallCounter() { zolt::detail::set_system_counter(system_tick, tick_hz); }
};
const InstallCounter g_install;

}  // namespace

// Whole seconds and the remainder are scaled apart, as c * hz could overflow after a long uptime.
// With c = 25000000, f = 10000000 and hz = 19200000 this is 2 * 19200000 + 9600000 = 48000000.
uint64_t detail::convert_ticks(uint64_t c, uint64_t f, uint64_t hz) {
  if (f == 0) return 0;
  return (c / f) * hz + (c % f) * hz / f;
}

uint64_t tick_hz() {
  // Fixed at the first call, so the game's information must be in place by then.
  static const uint64_t hz = game::info().newer_console ? 31250000ull : 19200000ull;
  return hz;
}

uint64_t system_tick() {
  uint64_t v;
  if (virtual_tick(&v)) return v;
  const uint64_t hz = tick_hz();
  return detail::convert_ticks(perf_counter(), perf_frequency(), hz);
}

void sleep_ns(int64_t ns) {
  if (virtual_sleep(ns)) return;
  // The hook is looked up only for sleeps longer than a slice; shorter ones run in one piece.
  void (*hook)() = ns > detail::kSliceNs ? detail::blocked_hook_here() : nullptr;
  if (!hook) {
    single_sleep(ns);
    return;
  }
  const uint64_t start = perf_counter();
  int64_t remaining = ns;
  for (;;) {
    if (remaining <= detail::kSliceNs) {
      single_sleep(remaining);
      return;
    }
    if (precise_sleep_enabled()) {
      precise_wait_ns(detail::kSliceNs, nullptr);
    } else {
      timer_wait(detail::kSliceNs);
    }
    hook();
    // Measured from the start rather than counted down by slices, so late wakeups and time spent
    // in the hook don't add up: if 3 ms of a 10 ms sleep have passed, 7 ms remain.
    remaining = ns - elapsed_ns(start);
    if (remaining <= 0) return;
  }
}

// Goes straight to the timer whatever the length, without the yield loop, the precise wait or the
// hook.
void detail::sleep_timer_ns(int64_t ns) {
  if (ns < 1) return;
  if (virtual_sleep(ns)) return;
  timer_wait(ns);
}

}  // namespace zolt::kernel
