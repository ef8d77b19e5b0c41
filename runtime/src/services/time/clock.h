// Where the time services read the host: the wall clock, the guest counter
// and the resync watcher's pause. Tests put their own in place to move the
// clocks without sleeping.
#pragma once

#include <cstdint>

namespace zolt::services::timesvc {

class TimeClock {
 public:
  virtual ~TimeClock() = default;
  // The host wall clock in microseconds since the Unix epoch.
  virtual int64_t wall_us() = 0;
  // The guest system counter in nanoseconds.
  virtual uint64_t counter_ns() = 0;
  // One pause of the resync watcher between two checks (2 s on the host).
  virtual void watcher_sleep() = 0;
};

// The host's: the system clock, system_tick and a 2 s sleep.
TimeClock& host_clock();
// Null puts the host's back. The clock must outlive every later use.
void set_clock(TimeClock* clock);
TimeClock& clock();

// Counter nanoseconds of a tick value at `hz`, in unsigned arithmetic.
uint64_t ticks_to_ns(uint64_t ticks, uint64_t hz);

}  // namespace zolt::services::timesvc
