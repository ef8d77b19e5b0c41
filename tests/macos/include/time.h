// Darwin's <time.h>: the clocks of clock_gettime(3) (CLOCK_UPTIME_RAW and
// the _APPROX ones) and clock_gettime_nsec_np; no coarse or boot clocks, no
// timers and no clock_nanosleep.
#include_next <time.h>

#ifndef BRV_MACOS_TIME
#define BRV_MACOS_TIME
#include <stdint.h>
// clock_gettime(3) names these clocks; their values are not published.
#define CLOCK_MONOTONIC_RAW_APPROX ((clockid_t)5)
#define CLOCK_UPTIME_RAW ((clockid_t)8)
#define CLOCK_UPTIME_RAW_APPROX ((clockid_t)9)
#ifdef __cplusplus
extern "C" {
#endif
uint64_t clock_gettime_nsec_np(clockid_t clock);
#ifdef __cplusplus
}
#endif
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
#pragma GCC poison CLOCK_MONOTONIC_COARSE CLOCK_REALTIME_COARSE CLOCK_BOOTTIME CLOCK_TAI timer_create timer_settime
#pragma GCC poison clock_nanosleep TIMER_ABSTIME
#endif
