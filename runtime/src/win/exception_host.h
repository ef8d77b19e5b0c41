// What the exception layer reads from its host, one form per host
// (exception_linux.cpp, exception_macos.cpp): the registers of a signal's
// context, in and out, a fault's address and access kind, the calling
// thread's stack, and a stopped thread's registers.
#pragma once

#include <signal.h>

#include <cstdint>

#include "win/exception.h"
#include "win/thread.h"

namespace zwin {

// The general (and, where the context has them, vector) registers of a
// signal handler's context; the integer ones written back into it.
void context_from_signal(const void* ucontext, CONTEXT* ctx);
void context_to_signal(const CONTEXT* ctx, void* ucontext);

// The address and access kind (kAccessRead, kAccessWrite, kAccessExecute)
// of a SIGSEGV or SIGBUS.
void fault_access(const siginfo_t* info, const void* ucontext, uintptr_t* address, ULONG_PTR* kind);

// The lowest address of the calling thread's stack; 0 when unknown.
uintptr_t stack_low();

// The integer registers of a thread its caller has stopped (X0 to X28, Fp,
// Lr, Sp, Pc, Cpsr); ContextFlags and the vector registers keep what the
// caller put there. False when they cannot be read.
bool stopped_thread_registers(ThreadObj* t, CONTEXT* context);

}  // namespace zwin
