// Darwin numbers its own system calls: none of Linux's.
#include_next <sys/syscall.h>
#ifndef BRV_MACOS_SYSCALL
#define BRV_MACOS_SYSCALL
#undef SYS_futex
#undef SYS_gettid
#undef SYS_tgkill
#undef SYS_tkill
#undef SYS_memfd_create
#undef SYS_membarrier
#pragma GCC poison SYS_futex SYS_gettid SYS_tgkill SYS_tkill SYS_memfd_create SYS_membarrier
#endif
