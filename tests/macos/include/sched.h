// Darwin has no processor affinity masks.
#include_next <sched.h>
#ifndef BRV_MACOS_SCHED
#define BRV_MACOS_SCHED
#pragma GCC poison sched_getaffinity sched_setaffinity sched_getcpu CPU_ZERO CPU_SET CPU_COUNT CPU_ISSET cpu_set_t
#endif
