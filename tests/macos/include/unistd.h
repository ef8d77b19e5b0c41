// Darwin's <unistd.h>: no pipe2, gettid, syncfs or dup3.
#include_next <unistd.h>
#ifndef BRV_MACOS_UNISTD
#define BRV_MACOS_UNISTD
#pragma GCC poison pipe2 gettid syncfs dup3 get_nprocs
#endif
