// Darwin's <sys/mman.h> has POSIX's calls and MAP_ANON, MAP_NORESERVE and
// MADV_FREE, but none of Linux's own flags and calls.
#include_next <sys/mman.h>

#ifndef BRV_MACOS_SYS_MMAN_POISONED
#define BRV_MACOS_SYS_MMAN_POISONED
#ifdef __cplusplus
extern "C" {
#endif
// How a child inherits a range (minherit(2)), with <mach/vm_inherit.h>'s
// values.
int minherit(void* address, size_t size, int inherit);
#ifdef __cplusplus
}
#endif
#undef MAP_FIXED_NOREPLACE
#undef MAP_POPULATE
#undef MAP_LOCKED
#undef MAP_HUGETLB
#undef MADV_HUGEPAGE
#undef MADV_NOHUGEPAGE
#undef MADV_DONTFORK
#undef MADV_DONTDUMP
#undef MADV_REMOVE
#undef MFD_CLOEXEC
#undef MREMAP_MAYMOVE
#pragma GCC poison MAP_FIXED_NOREPLACE MAP_POPULATE MAP_LOCKED MAP_HUGETLB
#pragma GCC poison MADV_HUGEPAGE MADV_NOHUGEPAGE MADV_DONTFORK MADV_DONTDUMP MADV_REMOVE
#pragma GCC poison memfd_create MFD_CLOEXEC mremap MREMAP_MAYMOVE remap_file_pages
#endif
