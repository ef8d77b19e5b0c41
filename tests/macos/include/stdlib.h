// Darwin's <stdlib.h> has mkostemp (glibc: GNU only).
#include_next <stdlib.h>
#ifndef BRV_MACOS_STDLIB
#define BRV_MACOS_STDLIB
#ifdef __cplusplus
extern "C" {
#endif
int mkostemp(char* path, int flags);
#ifdef __cplusplus
}
#endif
#endif
