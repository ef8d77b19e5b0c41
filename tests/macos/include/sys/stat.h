// Darwin's struct stat keeps a birth time, st_birthtimespec; it stands here
// on a field of the same type.
#include_next <sys/stat.h>
#ifndef BRV_MACOS_SYS_STAT
#define BRV_MACOS_SYS_STAT
#define st_birthtimespec st_ctim
#pragma GCC poison statx STATX_BTIME STATX_BASIC_STATS
#endif
