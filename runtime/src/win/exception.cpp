/*
 * Signals and RaiseException both build a record and a context and pass them to dispatch, which
 * either returns a verdict or jumps into a guarded region and does not come back. The handler list
 * and the filter are process-wide and read without a lock; the chain of guarded regions, the stack
 * limit and the alternate stack belong to each thread. A thread needs seh_init_thread before its
 * stack overflows can be told apart and handled on a separate stack. Loading the library does this
 * for the loading thread.
 */
#include "win/exception.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "win/error.h"
#include "win/exception_host.h"
#include "win/thread.h"

namespace zwin {
namespace {

constexpr int kMaxHandlers = 16;
// A handler cannot run on the stack whose overflow it reports, so it gets this one.
constexpr size_t kAltStackBytes = 0x40000;
// The alternate stack this layer gave the thread; returned when it ends.
thread_local void* t_alt_stack = nullptr;
// Faults up to 1 MiB below the stack's lowest address count as overflows.
constexpr uint64_t kOverflowReach = 1u << 20;

// A fixed array lets a new list be made by plain copy and walked in a signal handler without
// allocating.
struct HandlerList {
  int count;
  PVECTORED_EXCEPTION_HANDLER slot[kMaxHandlers];
};

const HandlerList g_empty_list{};
// Published copies are never freed: a fault on another thread may still be
// walking one.
std::atomic<const HandlerList*> g_handlers{&g_empty_list};
// Serializes writers only; dispatch does not take it, as a fault may interrupt its holder.
std::mutex g_handlers_mu;
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::once_flag g_install_once;

// Innermost guarded region of this thread. The initial-exec model reads it without a call into the
// loader, which could allocate inside a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local SehFrame* t_frame = nullptr;
// The usable stack's lowest address, for telling overflows from other faults.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_low = 0;

#if defined(__x86_64__)
// Must be inlined, or it would report its own frame's stack pointer instead of the caller's.
__attribute__((always_inline)) inline DWORD64 stack_pointer() {
  DWORD64 sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  return sp;
}

#elif defined(__aarch64__)
__attribute__((always_inline)) inline DWORD64 stack_pointer() {
  DWORD64 sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return sp;
}
#endif

// Only EXCEPTION_CONTINUE_EXECUTION from a handler ends the walk; with other answers the next one
// is asked. The list is loaded once, so a handler added meanwhile is first seen by the next
// exception.
long dispatch(EXCEPTION_RECORD* rec, CONTEXT* ctx, bool may_unwind) {
  EXCEPTION_POINTERS ep{rec, ctx};
  const HandlerList* list = g_handlers.load(std::memory_order_acquire);
  for (int i = 0; i < list->count; ++i) {
    if (list->slot[i](&ep) == EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (may_unwind && t_frame) {
    SehFrame* f = t_frame;
    // Unlinked before the jump, so a fault in the region's own recovery code reaches the next
    // outer region. Clearing active stops the destructor from unlinking it a second time.
    t_frame = f->prev;
    f->active = false;
    f->code = rec->ExceptionCode;
    // For access faults the second parameter is the faulting address. Exceptions with fewer than
    // two parameters report 0.
    f->address = rec->NumberParameters >= 2 ? rec->ExceptionInformation[1] : 0;
    siglongjmp(f->jmp, 1);
  }
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load(std::memory_order_acquire);
  return filter ? filter(&ep) : EXCEPTION_CONTINUE_SEARCH;
}

void fill_access_fault(const siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD* rec) {
  uintptr_t addr = 0;
  ULONG_PTR kind = kAccessRead;
  fault_access(info, uc, &addr, &kind);
  const uintptr_t low = t_stack_low;
  // With low at 0x500000, an address of 0x4FF000 is an overflow and 0x3FF000 an access violation.
  // A low of 0, meaning unknown, rules overflow out.
  const bool overflow = low != 0 && addr < low && addr >= low - kOverflowReach;
  rec->ExceptionCode = overflow ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
  rec->NumberParameters = 2;
  rec->ExceptionInformation[0] = kind;
  rec->ExceptionInformation[1] = addr;
}

void on_signal(int sig, siginfo_t* info, void* ucv) {
  // The interrupted code may be about to read errno, so it is put back on both ways of returning.
  const int saved = errno;
  auto* uc = static_cast<ucontext_t*>(ucv);

  CONTEXT ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.ContextFlags = CONTEXT_FULL;
  context_from_signal(uc, &ctx);

  EXCEPTION_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: fill_access_fault(info, uc, &rec); break;
    case SIGILL: rec.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION; break;
    case SIGFPE: rec.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
    case SIGTRAP: rec.ExceptionCode = EXCEPTION_BREAKPOINT; break;
    default:
      // SIGABRT is the remaining signal that install_handlers registers.
      rec.ExceptionCode = STATUS_FATAL_APP_EXIT;
      rec.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
      break;
  }
  rec.ExceptionAddress = ctx.Pc;

  // A breakpoint or an abort never unwinds into a guarded region.
  const bool may_unwind = sig != SIGTRAP && sig != SIGABRT;
  const long result = dispatch(&rec, &ctx, may_unwind);
  // An abort ends the process even when a handler asks to continue.
  if (sig == SIGABRT || result != EXCEPTION_CONTINUE_EXECUTION) {
    // Faults re-run under the default action and end the process with the
    // host's normal crash; a breakpoint or abort is raised again.
    signal(sig, SIG_DFL);
    // These two need not recur on return: an abort has no faulting instruction to run again, and
    // on x86-64 the saved address is already past the breakpoint.
    if (sig == SIGTRAP || sig == SIGABRT) raise(sig);
    errno = saved;
    return;
  }
  // Makes a handler's edits to the integer registers take effect, so changing Pc resumes
  // elsewhere.
  context_to_signal(&ctx, uc);
  errno = saved;
}

void install_handlers() {
  std::call_once(g_install_once, [] {
    // A write to a closed pipe then fails with EPIPE, which errno_to_win32 maps, instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    // SA_ONSTACK selects the alternate stack. SA_NODEFER leaves the signal unblocked: dispatch may
    // jump out of the handler without restoring a mask, and a later fault must still be delivered.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigaction(sig, &sa, nullptr);
  });
}

// Runs the boot when the library loads.
[[maybe_unused]] const bool g_booted = (zwin_seh_boot(), true);

}  // namespace

ULONG_PTR access_kind_from_syndrome(uint64_t esr) {
  // Exception class in bits 26 to 31: instruction aborts (from a lower or
  // the same level) and data aborts, whose bit 6 is write-not-read.
  const uint64_t ec = (esr >> 26) & 0x3F;
  if (ec == 0x20 || ec == 0x21) return kAccessExecute;
  // 0x92000047 has class 0x24 with bit 6 set, a write; 0x92000007 is a read.
  if (ec == 0x24 || ec == 0x25) return (esr >> 6) & 1 ? kAccessWrite : kAccessRead;
  return kAccessRead;
}

bool arm64_writes_memory(uint32_t insn) {
  if ((insn & 0xFFFFFFE0u) == 0xD50B7420u) return true;  // DC ZVA zeroes a block
  // Loads and stores have bit 27 set and bit 25 clear.
  if ((insn & 0x0A000000u) != 0x08000000u) return false;  // not a load or store
  const bool vector = insn >> 26 & 1;
  const bool load = insn >> 22 & 1;
  const uint32_t opc = insn >> 22 & 3;
  switch (insn >> 27 & 7) {
    case 7:  // single registers, any addressing; atomics read, change and write
      if (!(insn >> 24 & 1) && (insn >> 21 & 1) && (insn >> 10 & 3) == 0) return true;
      // For vector registers the upper opc bit also takes part in the size, so only bit 22 tells
      // loads from stores. 0xF9000020 has opc 0 and stores; 0xF9400020 has opc 1 and loads.
      return vector ? !load : opc == 0;
    case 5: return !load;  // pairs
    case 1:                // exclusives and ordered (compare-and-swap writes); vector structures
      if (!vector && (insn >> 23 & 1) && (insn >> 21 & 1)) return true;
      return !load;
    case 3: return (insn >> 24 & 1) && opc == 0;  // literal loads; unscaled release stores
    default: return false;
  }
}

// Pushes itself on the thread's chain, so regions must end in reverse order on the thread that
// made them.
SehFrame::SehFrame() {
  install_handlers();
  prev = t_frame;
  active = true;
  t_frame = this;
}

SehFrame::~SehFrame() {
  if (!active) return;
  t_frame = prev;
  active = false;
}

void seh_init_thread() {
  install_handlers();
  if (t_stack_low == 0) t_stack_low = stack_low();
  stack_t ss;
  // An alternate stack the thread already has is kept and not recorded as ours, so
  // seh_release_thread will not unmap it.
  if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_sp) return;
  void* mem = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  ss.ss_sp = mem;
  ss.ss_size = kAltStackBytes;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) == 0) {
    t_alt_stack = mem;
  } else {
    munmap(mem, kAltStackBytes);
  }
}

void seh_release_thread() {
  if (!t_alt_stack) return;
  stack_t ss;
  // Still running on it (a handler ending the thread): leave it be.
  if (sigaltstack(nullptr, &ss) != 0 || (ss.ss_flags & SS_ONSTACK)) return;
  // If another alternate stack has since been installed, it stays in place and only our memory is
  // returned. Ours must be disabled before it is unmapped, or a later signal would run on freed
  // pages.
  if (ss.ss_sp == t_alt_stack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) != 0) return;
  }
  munmap(t_alt_stack, kAltStackBytes);
  t_alt_stack = nullptr;
}

void zwin_seh_boot() {
  seh_init_thread();
  set_qos_self(kQosUserInteractive);
}

}  // namespace zwin

extern "C" {

HANDLE AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  zwin::install_handlers();
  std::lock_guard g(zwin::g_handlers_mu);
  const zwin::HandlerList* cur = zwin::g_handlers.load();
  if (cur->count >= zwin::kMaxHandlers) return nullptr;
  // Copy, change, publish: a walker sees the old list or the finished new one. Adding C first to
  // A, B gives C, A, B.
  auto* next = new zwin::HandlerList(*cur);
  if (first) {
    std::memmove(next->slot + 1, next->slot, sizeof(next->slot[0]) * static_cast<size_t>(next->count));
    next->slot[0] = handler;
  } else {
    next->slot[next->count] = handler;
  }
  ++next->count;
  zwin::g_handlers.store(next, std::memory_order_release);
  return reinterpret_cast<HANDLE>(handler);
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  zwin::install_handlers();
  // Returns the filter it replaces; a null filter makes dispatch answer EXCEPTION_CONTINUE_SEARCH.
  return zwin::g_filter.exchange(filter);
}

// Kept out of line so the frame and return address belong to this call. Only Fp, Sp, Lr and Pc are
// filled; the other registers read as 0.
__attribute__((noinline)) void RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments) {
  CONTEXT ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  ctx.Fp = reinterpret_cast<DWORD64>(__builtin_frame_address(0));
  ctx.Sp = zwin::stack_pointer();
  ctx.Lr = ctx.Pc = reinterpret_cast<DWORD64>(__builtin_return_address(0));

  EXCEPTION_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  rec.ExceptionCode = code;
  rec.ExceptionFlags = flags;
  rec.ExceptionAddress = ctx.Pc;
  // A count of 20 is cut to 15, the size of the array. With null arguments the count stays and the
  // values are 0.
  rec.NumberParameters = count < EXCEPTION_MAXIMUM_PARAMETERS ? count : EXCEPTION_MAXIMUM_PARAMETERS;
  if (arguments) {
    for (DWORD i = 0; i < rec.NumberParameters; ++i) rec.ExceptionInformation[i] = arguments[i];
  }

  const long result = zwin::dispatch(&rec, &ctx, true);
  // Reached only when no guarded region took the exception. A noncontinuable one ends the process
  // whatever the handlers answered, and _exit skips exit handlers and static destructors.
  if ((flags & EXCEPTION_NONCONTINUABLE) || result != EXCEPTION_CONTINUE_EXECUTION) _exit(3);
}

__attribute__((noinline)) BOOL GetThreadContext(HANDLE h, CONTEXT* context) {
  const DWORD tid = zwin::thread_port(h);
  if (tid == 0) {
    zwin::set_invalid_handle_error();
    return FALSE;
  }
  if (tid == GetCurrentThreadId()) {
    // The whole structure is overwritten for the calling thread, including the flags the caller
    // passed in.
    std::memset(context, 0, sizeof(CONTEXT));
    context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    context->Fp = reinterpret_cast<DWORD64>(__builtin_frame_address(0));
    context->Sp = zwin::stack_pointer();
    context->Lr = context->Pc = reinterpret_cast<DWORD64>(__builtin_return_address(0));
    return TRUE;
  }
  auto* t = dynamic_cast<zwin::ThreadObj*>(zwin::resolve(h));
  // Another thread must already be stopped by the caller; its registers are then read without
  // touching ContextFlags or the vector part.
  if (!t || !zwin::stopped_thread_registers(t, context)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
