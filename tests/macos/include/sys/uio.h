// Darwin has readv and writev, but no process_vm_readv or preadv2.
#include_next <sys/uio.h>
#ifndef BRV_MACOS_UIO
#define BRV_MACOS_UIO
#pragma GCC poison process_vm_readv process_vm_writev preadv2 pwritev2
#endif
