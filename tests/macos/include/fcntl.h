// Darwin's <fcntl.h>: no O_PATH, O_TMPFILE or O_NOATIME, no
// posix_fallocate or posix_fadvise (F_PREALLOCATE and F_RDADVISE instead).
#include_next <fcntl.h>
#ifndef BRV_MACOS_FCNTL
#define BRV_MACOS_FCNTL
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#pragma GCC poison O_PATH O_TMPFILE O_NOATIME O_DIRECT posix_fallocate posix_fadvise fallocate splice
#endif
