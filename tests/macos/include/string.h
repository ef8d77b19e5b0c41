// Darwin's <string.h> declares memmem (glibc: GNU only) and memset_pattern4; strerror_r is the
// POSIX one that returns an int, as glibc's without _GNU_SOURCE.
#include_next <string.h>
#ifndef BRV_MACOS_STRING
#define BRV_MACOS_STRING
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* memmem(const void* big, size_t big_size, const void* little, size_t little_size);
// Fills with a repeated 4-byte pattern (memset_pattern(3)).
void memset_pattern4(void* out, const void* pattern, size_t size);
#ifdef __cplusplus
}
#endif
#pragma GCC poison sigabbrev_np sigdescr_np strerrorname_np strchrnul mempcpy
#endif
