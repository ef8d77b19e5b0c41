// Darwin's getrusage knows RUSAGE_SELF and RUSAGE_CHILDREN only.
#include_next <sys/resource.h>
#ifndef BRV_MACOS_RESOURCE
#define BRV_MACOS_RESOURCE
#pragma GCC poison RUSAGE_THREAD prlimit
#endif
