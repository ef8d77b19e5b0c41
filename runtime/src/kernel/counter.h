// The guest system counter and guest sleeps. Both defer to the test
// harness's virtual clock while it runs.
#pragma once

#include <cstdint>

namespace zolt::kernel {

// 19.2 MHz, or 31.25 MHz for a newer-console title; fixed at first use.
uint64_t tick_hz();
uint64_t system_tick();
// Yields for ns below 1, yield-spins up to 200 us, then a precise or timer
// wait; long sleeps of the blocked-hook thread run in 10 ms slices.
void sleep_ns(int64_t ns);

namespace detail {

constexpr int64_t kShortSleepNs = 200000;
constexpr int64_t kSliceNs = 10000000;

// A timer wait of ns (nothing for ns below 1), unless the virtual clock takes it.
void sleep_timer_ns(int64_t ns);
// Counter c of frequency f in units of hz, without overflow; 0 when f is 0.
uint64_t convert_ticks(uint64_t c, uint64_t f, uint64_t hz);
// ns / unit rounded up, for ns of 0 or more: the longest lengths do not wrap.
constexpr int64_t ceil_div(int64_t ns, int64_t unit) { return ns / unit + (ns % unit != 0 ? 1 : 0); }
// now + ns, held at the largest time rather than wrapping into the past.
constexpr int64_t deadline_after(int64_t now, int64_t ns) {
  return ns > INT64_MAX - now ? INT64_MAX : now + ns;
}

}  // namespace detail

}  // namespace zolt::kernel
