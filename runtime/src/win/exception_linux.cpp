// The Linux forms of the exception layer's register reads: the kernel's
// ucontext (x86-64 general registers, or ARM64 registers with the vector
// and syndrome records), the stack from pthread_getattr_np, and another
// thread's registers as it stored them when it parked.
#include "win/exception_host.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "win/capture.h"
#include "win/thread.h"

namespace zwin {
namespace {

#if defined(__x86_64__)

constexpr int kPageFaultTrap = 14;
constexpr greg_t kPfWrite = 1 << 1;
constexpr greg_t kPfInstructionFetch = 1 << 4;

// X slots of the x86-64 general registers (see exception.h).
constexpr int kXRegs[] = {REG_RDI, REG_RSI, REG_RDX, REG_RCX, REG_R8,  REG_R9,  REG_RAX,
                          REG_RBX, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

void fill_integer(const SuspendCapture& cap, CONTEXT* c) {
  const greg_t* g = cap.gregs;
  for (size_t i = 0; i < sizeof kXRegs / sizeof kXRegs[0]; ++i) c->X[i] = static_cast<DWORD64>(g[kXRegs[i]]);
  c->Fp = static_cast<DWORD64>(g[REG_RBP]);
  c->Lr = 0;
  c->Sp = static_cast<DWORD64>(g[REG_RSP]);
  c->Pc = static_cast<DWORD64>(g[REG_RIP]);
  c->Cpsr = static_cast<DWORD>(g[REG_EFL]);
}

void fill_float(const SuspendCapture& cap, CONTEXT* c) {
  const _libc_fpstate* fp = &cap.fp;
  for (int i = 0; i < 16; ++i) {
    const uint32_t* e = fp->_xmm[i].element;
    c->V[i].Low = uint64_t(e[0]) | uint64_t(e[1]) << 32;
    c->V[i].High = static_cast<LONGLONG>(uint64_t(e[2]) | uint64_t(e[3]) << 32);
  }
  c->Fpcr = fp->mxcsr;
  c->Fpsr = fp->swd;
}

void write_back(const CONTEXT* c, ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  for (size_t i = 0; i < sizeof kXRegs / sizeof kXRegs[0]; ++i) g[kXRegs[i]] = static_cast<greg_t>(c->X[i]);
  g[REG_RBP] = static_cast<greg_t>(c->Fp);
  g[REG_RSP] = static_cast<greg_t>(c->Sp);
  g[REG_RIP] = static_cast<greg_t>(c->Pc);
  g[REG_EFL] = static_cast<greg_t>(c->Cpsr);
}

// The fault address and access kind from the page-fault error code.
void access_of(const siginfo_t* info, const ucontext_t* uc, uintptr_t* addr, ULONG_PTR* kind) {
  const greg_t* g = uc->uc_mcontext.gregs;
  const bool page_fault = g[REG_TRAPNO] == kPageFaultTrap;
  *addr = page_fault ? static_cast<uintptr_t>(g[REG_CR2]) : 0;
  if (*addr == 0) *addr = reinterpret_cast<uintptr_t>(info->si_addr);
  *kind = kAccessRead;
  if (page_fault) {
    const greg_t err = g[REG_ERR];
    *kind = (err & kPfInstructionFetch) ? kAccessExecute : (err & kPfWrite) ? kAccessWrite : kAccessRead;
  }
}

#elif defined(__aarch64__)

void fill_integer(const SuspendCapture& cap, CONTEXT* c) {
  for (int i = 0; i < 29; ++i) c->X[i] = cap.regs[i];
  c->Fp = cap.regs[29];
  c->Lr = cap.regs[30];
  c->Sp = cap.sp;
  c->Pc = cap.pc;
  c->Cpsr = static_cast<DWORD>(cap.pstate);
}

void fill_float(const SuspendCapture& cap, CONTEXT* c) {
  for (int i = 0; i < 32; ++i) {
    c->V[i].Low = static_cast<ULONGLONG>(cap.v[i]);
    c->V[i].High = static_cast<LONGLONG>(static_cast<uint64_t>(cap.v[i] >> 64));
  }
  c->Fpcr = cap.fpcr;
  c->Fpsr = cap.fpsr;
}

void write_back(const CONTEXT* c, ucontext_t* uc) {
  mcontext_t& m = uc->uc_mcontext;
  for (int i = 0; i < 29; ++i) m.regs[i] = c->X[i];
  m.regs[29] = c->Fp;
  m.regs[30] = c->Lr;
  m.sp = c->Sp;
  m.pc = c->Pc;
  // The condition flags and execution state live in the low word.
  m.pstate = (m.pstate & ~uint64_t{0xFFFFFFFF}) | c->Cpsr;
}

// The fault address and access kind from the fault address and syndrome the
// kernel reports. Without a syndrome record (emulators leave it out) an
// access at the program counter was a fetch, and otherwise the faulting
// instruction tells a write.
void access_of(const siginfo_t* info, const ucontext_t* uc, uintptr_t* addr, ULONG_PTR* kind) {
  const mcontext_t& m = uc->uc_mcontext;
  *addr = static_cast<uintptr_t>(m.fault_address);
  if (*addr == 0) *addr = reinterpret_cast<uintptr_t>(info->si_addr);
  const Arm64Record* r = find_record(m, kEsrMagic);
  if (r && r->size >= sizeof(Arm64Esr)) {
    *kind = access_kind_from_syndrome(reinterpret_cast<const Arm64Esr*>(r)->esr);
  } else if (*addr - m.pc < 4) {
    *kind = kAccessExecute;
  } else {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(m.pc), sizeof word);
    *kind = arm64_writes_memory(word) ? kAccessWrite : kAccessRead;
  }
}

#endif

}  // namespace

void context_from_signal(const void* ucv, CONTEXT* ctx) {
  SuspendCapture regs;
  capture_registers(static_cast<const ucontext_t*>(ucv), &regs);
  fill_integer(regs, ctx);
  if (regs.has_fp) fill_float(regs, ctx);
}

void context_to_signal(const CONTEXT* ctx, void* ucv) { write_back(ctx, static_cast<ucontext_t*>(ucv)); }

void fault_access(const siginfo_t* info, const void* ucv, uintptr_t* address, ULONG_PTR* kind) {
  access_of(info, static_cast<const ucontext_t*>(ucv), address, kind);
}

uintptr_t stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(addr);
}

bool stopped_thread_registers(ThreadObj* t, CONTEXT* context) {
  SuspendCapture cap;
  if (!suspended_capture(t, &cap)) return false;
  const DWORD flags = context->ContextFlags;
  fill_integer(cap, context);
  context->ContextFlags = flags;
  return true;
}

}  // namespace zwin
