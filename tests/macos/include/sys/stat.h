// Darwin's struct stat names its times st_atimespec, st_mtimespec,
// st_ctimespec and keeps a birth time, st_birthtimespec; they stand here on
// glibc's fields of the same type.
#include_next <sys/stat.h>
#ifndef BRV_MACOS_SYS_STAT
#define BRV_MACOS_SYS_STAT
#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
#define st_birthtimespec st_ctim
// Darwin has no st_atim, st_mtim or st_ctim.
#pragma GCC poison statx STATX_BTIME STATX_BASIC_STATS st_atim st_mtim st_ctim
#endif
