// Darwin's <dlfcn.h> has dladdr and Dl_info (dladdr(3)); no dlinfo.
#include_next <dlfcn.h>
#ifndef BRV_MACOS_DLFCN
#define BRV_MACOS_DLFCN
#ifdef __cplusplus
extern "C" {
#endif
typedef struct dl_info {
  const char* dli_fname;
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
} Dl_info;
int dladdr(const void* address, Dl_info* info);
#ifdef __cplusplus
}
#endif
#pragma GCC poison dlinfo RTLD_DI_LINKMAP dl_iterate_phdr
#endif
