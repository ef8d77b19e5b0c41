// Darwin's <pthread.h>: pthread_setname_np names the calling thread only
// (one argument); the thread's Mach port and 64-bit id, its stack's
// address and size, and the QoS calls of <pthread/qos.h>. No
// pthread_getattr_np, affinity or timed joins.
#include_next <pthread.h>
#ifndef BRV_MACOS_PTHREAD
#define BRV_MACOS_PTHREAD
#include <stddef.h>
#include <stdint.h>
#include <mach/mach_types.h>
#ifdef __cplusplus
extern "C" {
#endif
int pthread_setname_np(const char* name);
int pthread_getname_np(pthread_t thread, char* name, size_t size);
mach_port_t pthread_mach_thread_np(pthread_t thread);
int pthread_threadid_np(pthread_t thread, uint64_t* id);
void* pthread_get_stackaddr_np(pthread_t thread);
size_t pthread_get_stacksize_np(pthread_t thread);
int pthread_main_np(void);
#ifdef __cplusplus
}
#endif
#include <pthread/qos.h>
#pragma GCC poison pthread_getattr_np pthread_setaffinity_np pthread_getaffinity_np pthread_timedjoin_np pthread_tryjoin_np
#pragma GCC poison pthread_mutex_clocklock pthread_sigqueue pthread_condattr_setclock pthread_condattr_getclock
#endif
