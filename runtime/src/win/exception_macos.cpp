// The macOS forms of the exception layer's register reads: Darwin's ARM64
// thread state in the signal context (general, exception and vector
// state), the fault address and syndrome from its exception state, the
// stack from pthread_get_stackaddr_np (the stack's top) and its size, and a
// stopped thread's registers from its Mach port.
#include "win/exception_host.h"

#include <mach/mach.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ucontext.h>

#include <cstring>

namespace zwin {

void context_from_signal(const void* ucv, CONTEXT* ctx) {
  const __darwin_mcontext64* m = static_cast<const ucontext_t*>(ucv)->uc_mcontext;
  if (!m) return;
  for (int i = 0; i < 29; ++i) ctx->X[i] = m->__ss.__x[i];
  ctx->Fp = m->__ss.__fp;
  ctx->Lr = m->__ss.__lr;
  ctx->Sp = m->__ss.__sp;
  ctx->Pc = m->__ss.__pc;
  ctx->Cpsr = m->__ss.__cpsr;
  for (int i = 0; i < 32; ++i) {
    ctx->V[i].Low = static_cast<ULONGLONG>(m->__ns.__v[i]);
    ctx->V[i].High = static_cast<LONGLONG>(static_cast<uint64_t>(m->__ns.__v[i] >> 64));
  }
  ctx->Fpcr = m->__ns.__fpcr;
  ctx->Fpsr = m->__ns.__fpsr;
}

void context_to_signal(const CONTEXT* ctx, void* ucv) {
  __darwin_mcontext64* m = static_cast<ucontext_t*>(ucv)->uc_mcontext;
  if (!m) return;
  for (int i = 0; i < 29; ++i) m->__ss.__x[i] = ctx->X[i];
  m->__ss.__fp = ctx->Fp;
  m->__ss.__lr = ctx->Lr;
  m->__ss.__sp = ctx->Sp;
  m->__ss.__pc = ctx->Pc;
  m->__ss.__cpsr = ctx->Cpsr;
}

// macOS raises SIGBUS for a protection fault and SIGSEGV for an unmapped
// address; both carry the fault address and syndrome registers.
void fault_access(const siginfo_t* info, const void* ucv, uintptr_t* address, ULONG_PTR* kind) {
  const __darwin_mcontext64* m = static_cast<const ucontext_t*>(ucv)->uc_mcontext;
  *address = m ? static_cast<uintptr_t>(m->__es.__far) : 0;
  if (*address == 0) *address = reinterpret_cast<uintptr_t>(info->si_addr);
  *kind = m ? access_kind_from_syndrome(m->__es.__esr) : kAccessRead;
}

uintptr_t stack_low() {
  const auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
  const size_t size = pthread_get_stacksize_np(pthread_self());
  return top > size ? top - size : 0;
}

bool stopped_thread_registers(ThreadObj* t, CONTEXT* context) {
  arm_thread_state64_t state{};
  mach_msg_type_number_t count = ARM_THREAD_STATE64_COUNT;
  if (thread_get_state(t->id.load(), ARM_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state), &count) !=
      KERN_SUCCESS) {
    return false;
  }
  for (int i = 0; i < 29; ++i) context->X[i] = state.__x[i];
  context->Fp = arm_thread_state64_get_fp(state);
  context->Lr = arm_thread_state64_get_lr(state);
  context->Sp = arm_thread_state64_get_sp(state);
  context->Pc = arm_thread_state64_get_pc(state);
  context->Cpsr = state.__cpsr;
  return true;
}

}  // namespace zwin
