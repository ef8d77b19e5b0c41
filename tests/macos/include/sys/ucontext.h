// Darwin's ucontext_t on ARM64: uc_mcontext points at the thread's machine
// state (<sys/_types/_ucontext.h>, <mach/arm/_structs.h> in the SDK, laid
// out as the open-source kernel headers publish them): the general
// registers, the fault's exception state (far, esr) and the vector
// registers. glibc's own ucontext_t is renamed out of the way.
#ifndef BRV_MACOS_SYS_UCONTEXT
#define BRV_MACOS_SYS_UCONTEXT
#define ucontext_t brv_glibc_ucontext_t
#define mcontext_t brv_glibc_mcontext_t
#include_next <sys/ucontext.h>
#undef ucontext_t
#undef mcontext_t

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

struct __darwin_arm_exception_state64 {
  uint64_t __far;  // the faulting address
  uint32_t __esr;  // the exception syndrome
  uint32_t __exception;
};
struct __darwin_arm_thread_state64 {
  uint64_t __x[29];
  uint64_t __fp;
  uint64_t __lr;
  uint64_t __sp;
  uint64_t __pc;
  uint32_t __cpsr;
  uint32_t __pad;
};
struct __darwin_arm_neon_state64 {
  __uint128_t __v[32];
  uint32_t __fpsr;
  uint32_t __fpcr;
};
struct __darwin_mcontext64 {
  struct __darwin_arm_exception_state64 __es;
  struct __darwin_arm_thread_state64 __ss;
  struct __darwin_arm_neon_state64 __ns;
};
typedef struct __darwin_mcontext64* mcontext_t;
struct __darwin_ucontext {
  int uc_onstack;
  sigset_t uc_sigmask;
  stack_t uc_stack;
  struct __darwin_ucontext* uc_link;
  size_t uc_mcsize;
  struct __darwin_mcontext64* uc_mcontext;
};
typedef struct __darwin_ucontext ucontext_t;
// Darwin's accessors of the thread state (arm_thread_state64_get_pc and
// the like) are macros over the same fields.
#define arm_thread_state64_get_pc(ts) ((ts).__pc)
#define arm_thread_state64_get_lr(ts) ((ts).__lr)
#define arm_thread_state64_get_sp(ts) ((ts).__sp)
#define arm_thread_state64_get_fp(ts) ((ts).__fp)
#endif
