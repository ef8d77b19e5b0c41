// Darwin's <unistd.h>: no pipe2, gettid, syncfs or dup3.
#include_next <unistd.h>
#ifndef BRV_MACOS_UNISTD
#define BRV_MACOS_UNISTD
// confstr's name of the per-user cache folder. The value is as remembered
// from Darwin, not checked against the SDK; only its type matters here.
#define _CS_DARWIN_USER_CACHE_DIR 65538
#pragma GCC poison pipe2 gettid syncfs dup3 get_nprocs
#endif
