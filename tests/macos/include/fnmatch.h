// Darwin's <fnmatch.h> has FNM_CASEFOLD (glibc: GNU only), with the BSD
// value.
#include_next <fnmatch.h>
#ifndef FNM_CASEFOLD
#define FNM_CASEFOLD 0x10
#endif
