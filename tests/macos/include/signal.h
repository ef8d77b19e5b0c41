// Darwin's <signal.h>: no real-time signals, no sigqueue, sigtimedwait or
// sigwaitinfo; the thread state in ucontext_t is Darwin's (sys/ucontext.h).
#include <sys/ucontext.h>
#include_next <signal.h>

#ifndef BRV_MACOS_SIGNAL
#define BRV_MACOS_SIGNAL
#ifdef __cplusplus
extern "C" {
#endif
// The signals' names in lower case, "segv" (signal(3)).
extern const char* const sys_signame[NSIG];
#ifdef __cplusplus
}
#endif
#undef SIGRTMIN
#undef SIGRTMAX
#pragma GCC poison SIGRTMIN SIGRTMAX sigqueue sigtimedwait sigwaitinfo
#endif
