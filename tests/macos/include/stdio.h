// Darwin's <stdio.h> has renamex_np with RENAME_EXCL (an existing target
// stays); no renameat2. RENAME_EXCL's value is not published.
#include_next <stdio.h>
#ifndef BRV_MACOS_STDIO
#define BRV_MACOS_STDIO
#ifdef __cplusplus
extern "C" {
#endif
int renamex_np(const char* from, const char* to, unsigned int flags);
#ifdef __cplusplus
}
#endif
#define RENAME_EXCL 0x00000004
#pragma GCC poison renameat2 RENAME_NOREPLACE
#endif
