// Precise waits: the host timer is asked to fire early by the lateness seen
// so far, and the last 200 us are spun.
#pragma once

#include <cstdint>

namespace zolt::kernel {

// [sched] precise_sleep and [sched] precise_waits, read once.
bool precise_sleep_enabled();
bool precise_waits_enabled();

// Waits until ns from now; true when `event` (a host event handle, may be
// null) was signalled before the deadline.
bool precise_wait_ns(int64_t ns, void* event);

namespace detail {

constexpr int64_t kLateMaxNs = 2000000;
constexpr int64_t kSpinNs = 200000;

// The lateness estimate after one timer sample.
int64_t late_update(int64_t estimate, int64_t sample);
int64_t late_estimate();
void set_late_estimate(int64_t ns);

}  // namespace detail

}  // namespace zolt::kernel
