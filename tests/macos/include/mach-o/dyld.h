// <mach-o/dyld.h>: the running program's path.
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
#ifdef __cplusplus
extern "C" {
#endif
// The images the loader holds, by index.
uint32_t _dyld_image_count(void);
const char* _dyld_get_image_name(uint32_t image_index);
#ifdef __cplusplus
}
#endif
