// Structured exceptions: processor faults (POSIX signals) become Win32
// exception records with an ARM64-layout CONTEXT, dispatched to vectored
// handlers, the innermost guarded region (`zwin::SehFrame`) and the
// unhandled-exception filter.
//
// The CONTEXT keeps the ARM64 layout its readers expect. On ARM64 it is
// the interrupted registers as they are (X0..X28, Fp = x29, Lr = x30, Sp,
// Pc, Cpsr = PSTATE, V0..V31, Fpcr, Fpsr). On x86-64 it is filled as: Pc = RIP, Sp = RSP, Fp = RBP, Lr = 0 (no link register),
// Cpsr = EFLAGS, X0..X13 = RDI, RSI, RDX, RCX, R8, R9, RAX, RBX, R10, R11,
// R12, R13, R14, R15 (X14..X28 are 0), V0..V15 = XMM0..XMM15,
// Fpcr = MXCSR, Fpsr = the x87 status word.
#pragma once

#include <csetjmp>

#include "win/types.h"

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FDu;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003u;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 1;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

constexpr long EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr long EXCEPTION_CONTINUE_SEARCH = 0;
constexpr long EXCEPTION_EXECUTE_HANDLER = 1;

constexpr DWORD CONTEXT_ARM64 = 0x400000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_ARM64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_ARM64 | 0x2;
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_ARM64 | 0x4;
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

// Access kinds in ExceptionInformation[0] of an access violation.
constexpr ULONG_PTR kAccessRead = 0;
constexpr ULONG_PTR kAccessWrite = 1;
constexpr ULONG_PTR kAccessExecute = 8;

struct NEON128 {
  ULONGLONG Low;
  LONGLONG High;
};

struct CONTEXT {
  DWORD ContextFlags;
  DWORD Cpsr;
  DWORD64 X[29];
  DWORD64 Fp;
  DWORD64 Lr;
  DWORD64 Sp;
  DWORD64 Pc;
  NEON128 V[32];
  DWORD Fpcr;
  DWORD Fpsr;
  // Callers provide (and a thread's own GetThreadContext clears) 800 bytes.
  DWORD64 Reserved;
};
static_assert(sizeof(CONTEXT) == 800);
static_assert(offsetof(CONTEXT, X) == 8 && offsetof(CONTEXT, Fp) == 0xF0 && offsetof(CONTEXT, Pc) == 0x108 &&
              offsetof(CONTEXT, V) == 0x110 && offsetof(CONTEXT, Fpcr) == 0x310);

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  DWORD64 ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};

using PVECTORED_EXCEPTION_HANDLER = long (*)(EXCEPTION_POINTERS*);
using LPTOP_LEVEL_EXCEPTION_FILTER = long (*)(EXCEPTION_POINTERS*);

extern "C" {
HANDLE AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
void RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments);
BOOL GetThreadContext(HANDLE h, CONTEXT* context);
}

namespace zwin {

// A guarded region:
//   zwin::SehFrame f;
//   if (sigsetjmp(f.jmp, 0) == 0) { ...guarded work... } else { f.code, f.address }
// A fault or RaiseException inside it returns 1 from sigsetjmp with the
// frame already unlinked.
class SehFrame {
 public:
  SehFrame();
  ~SehFrame();
  SehFrame(const SehFrame&) = delete;
  SehFrame& operator=(const SehFrame&) = delete;

  sigjmp_buf jmp;
  SehFrame* prev = nullptr;
  DWORD code = 0;
  DWORD64 address = 0;
  bool active = false;
};

// The access kind of an ARM64 fault from its syndrome register.
ULONG_PTR access_kind_from_syndrome(uint64_t esr);
// Whether an ARM64 instruction writes memory (stores, atomics, block zeroing):
// how a fault's kind is told when the host reports no syndrome.
bool arm64_writes_memory(uint32_t insn);

// Installs the handlers once and gives the calling thread an alternate
// signal stack (256 KiB) when it has none.
void seh_init_thread();
// Gives that stack back; called as the thread ends.
void seh_release_thread();
void zwin_seh_boot();

}  // namespace zwin
