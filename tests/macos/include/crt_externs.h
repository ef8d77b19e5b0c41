// <crt_externs.h>: the process's environment for code in a library, which
// cannot reach environ (environ(7)).
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
char*** _NSGetEnviron(void);
#ifdef __cplusplus
}
#endif
