// Darwin's <fcntl.h>: no O_PATH, O_TMPFILE or O_NOATIME, no
// posix_fallocate or posix_fadvise (F_PREALLOCATE and F_RDADVISE instead).
#include_next <fcntl.h>
#ifndef BRV_MACOS_FCNTL
#define BRV_MACOS_FCNTL
// fcntl(2) names these commands; their values are not published.
#define F_NOCACHE 48
#define F_FULLFSYNC 51
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#pragma GCC poison O_PATH O_TMPFILE O_NOATIME O_DIRECT posix_fallocate posix_fadvise fallocate splice
#endif
