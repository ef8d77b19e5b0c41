// Structured exceptions: faults to vectored handlers, guarded regions and the
// unhandled filter; RaiseException; thread contexts. Anything that may end
// the process or adds process-wide handlers runs in a forked child.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core_child.h"
#include "win/error.h"
#include "win/exception.h"
#include "win/thread.h"
#include "win/wait.h"

namespace {

using wincore_test::run_in_child;

// Code that faults or divides by zero on purpose: the sanitizers leave it
// uninstrumented, so the fault reaches the exception layer as it would
// without them.
#define FAULTS_ON_PURPOSE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// Reads through a pointer the optimiser cannot see through.
FAULTS_ON_PURPOSE int read_at(uintptr_t addr) {
  // The empty asm claims to read and rewrite addr, so the compiler must treat its value as
  // unknown. With a plain constant 0 it could assume the load never happens and drop it.
  asm("" : "+r"(addr));
  return *reinterpret_cast<volatile int*>(addr);
}
#if !defined(__aarch64__)
FAULTS_ON_PURPOSE int divide_by(int zero) { return 10 / zero; }
#endif
FAULTS_ON_PURPOSE void write_at(uintptr_t addr, int v) {
  asm("" : "+r"(addr));
  *reinterpret_cast<volatile int*>(addr) = v;
}

// The usable stack runs from low up to, but not including, low + size.
struct Stack {
  uintptr_t low = 0;
  size_t size = 0;
};

// The calling thread's stack.
Stack own_stack() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return Stack{uintptr_t(low), size};
}

TEST(WinCoreSeh, GuardedRegionCatchesANullRead) {
  zwin::SehFrame frame;
  // volatile, because a plain local changed between sigsetjmp and the jump back has no defined
  // value afterwards. It stays 0 here: the faulting load never delivers a value to store.
  volatile int reached = 0;
  // The first return is 0 and runs the read; the fault makes the layer jump back here with a
  // non-zero value, which skips the block. The second argument 0 means the signal mask is not
  // saved, so the jump does not restore it and the layer itself must leave the signal deliverable
  // for a later fault.
  if (sigsetjmp(frame.jmp, 0) == 0) {
    reached = read_at(0);
    FAIL() << "no fault";
  }
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(frame.code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(frame.address, 0u);
  EXPECT_FALSE(frame.active) << "unlinked before the jump";
}

TEST(WinCoreSeh, NestedFramesCatchInnermostFirst) {
  SKIP_UNDER_TSAN("its fault handler does not return to a frame left by a jump out of an earlier fault");
  zwin::SehFrame outer;
  if (sigsetjmp(outer.jmp, 0) != 0) FAIL() << "the outer frame caught it";
  {
    zwin::SehFrame inner;
    if (sigsetjmp(inner.jmp, 0) == 0) read_at(0x10);
    EXPECT_EQ(inner.address, 0x10u);
  }
  // The outer frame is innermost again and still catches.
  zwin::SehFrame again;
  if (sigsetjmp(again.jmp, 0) == 0) read_at(0x20);
  EXPECT_EQ(again.address, 0x20u);
  // No fault got as far as outer, so it is still linked, unlike a frame that has caught one.
  EXPECT_TRUE(outer.active);
}

char* g_page = nullptr;
std::atomic<int> g_seen_kind{-1};
std::atomic<uint64_t> g_seen_addr{0};

long make_writable(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* r = ep->ExceptionRecord;
  // A different fault is passed on. Continuing without having mended its cause would run the same
  // instruction again and fault without end.
  if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->ExceptionInformation[1] != uintptr_t(g_page)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  g_seen_kind = static_cast<int>(r->ExceptionInformation[0]);
  g_seen_addr = r->ExceptionInformation[1];
  // Has to come before the return, because continuing restarts the faulting store. The page starts
  // read-only, the store of 1234 faults, this call opens the page, and the retried store leaves
  // 1234 for the test to read back.
  mprotect(g_page, 4096, PROT_READ | PROT_WRITE);
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(WinCoreSeh, VectoredHandlerFixesTheFaultAndTheWriteCompletes) {
  // Each failing step returns a number of its own, so the child's exit code names the step. A
  // fault that nobody handles shows up as r.signal instead.
  const auto r = run_in_child([] {
    g_page = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (!AddVectoredExceptionHandler(0, make_writable)) return 10;
    write_at(uintptr_t(g_page), 1234);
    if (read_at(uintptr_t(g_page)) != 1234) return 11;
    if (g_seen_kind.load() != int(kAccessWrite)) return 12;
    if (g_seen_addr.load() != uintptr_t(g_page)) return 13;
    return 0;
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.code, 0);
}

std::atomic<int> g_handler_calls{0};
long count_and_search(EXCEPTION_POINTERS* ep) {
  // Counts a fault only when the handler got a full register context whose program counter equals
  // the address in the record, so the count vouches for both structures.
  if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
      ep->ContextRecord->ContextFlags == CONTEXT_FULL && ep->ContextRecord->Pc == ep->ExceptionRecord->ExceptionAddress) {
    g_handler_calls.fetch_add(1);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(WinCoreSeh, FaultReachesTheVectoredHandlerThenTheGuardedRegion) {
  const auto r = run_in_child([] {
    AddVectoredExceptionHandler(1, count_and_search);
    zwin::SehFrame f;
    if (sigsetjmp(f.jmp, 0) == 0) {
      read_at(0x40);
      return 20;
    }
    // The jump has already happened, so a count of exactly 1 shows that the handler ran before the
    // frame caught the fault.
    if (g_handler_calls.load() != 1) return 21;
    if (f.code != EXCEPTION_ACCESS_VIOLATION || f.address != 0x40) return 22;
    return 0;
  });
  EXPECT_EQ(r.code, 0);
}

std::atomic<uint32_t> g_filter_code{0};
long record_filter(EXCEPTION_POINTERS* ep) {
  g_filter_code = ep->ExceptionRecord->ExceptionCode;
  // Sent with write, which may be called from a signal handler, where stdio may not.
  const char msg[] = "filter\n";
  (void)!write(2, msg, sizeof msg - 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

struct FaultCase {
  const char* name;
  int (*body)();
  int expected_signal;
};

int unhandled_null_read() {
  SetUnhandledExceptionFilter(record_filter);
  read_at(0);
  return 0;
}

int abort_in_guarded_region() {
  AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* ep) -> long {
    if (ep->ExceptionRecord->ExceptionCode == STATUS_FATAL_APP_EXIT &&
        ep->ExceptionRecord->ExceptionFlags == EXCEPTION_NONCONTINUABLE) {
      const char msg[] = "handler-abort\n";
      (void)!write(2, msg, sizeof msg - 1);
    }
    return EXCEPTION_CONTINUE_EXECUTION;  // an abort ends the process anyway
  });
  SetUnhandledExceptionFilter(record_filter);
  zwin::SehFrame f;
  // The frame is linked but must not catch the abort: a jump back would lead to the return below
  // and the child would exit with 30.
  if (sigsetjmp(f.jmp, 0) == 0) abort();
  return 30;  // the frame caught it
}

int breakpoint_in_guarded_region() {
  zwin::SehFrame f;
  if (sigsetjmp(f.jmp, 0) == 0) raise(SIGTRAP);
  return 31;
}

// The fault the frame or handlers do not take ends the process with the
// host's own signal, after the handlers and the filter ran.
TEST(WinCoreSeh, UnhandledFaultsEndTheProcessWithTheirSignal) {
  const FaultCase cases[] = {
      {"null read", unhandled_null_read, SIGSEGV},
      {"abort", abort_in_guarded_region, SIGABRT},
      {"breakpoint", breakpoint_in_guarded_region, SIGTRAP},
  };
  for (const FaultCase& c : cases) {
    const auto r = run_in_child(c.body);
    // Tells a hang from a wrong ending: a child killed at the timeout comes back with finished and
    // exited both false and signal 0.
    EXPECT_TRUE(r.finished) << c.name;
    EXPECT_FALSE(r.exited) << c.name << " exited with " << r.code;
    EXPECT_EQ(r.signal, c.expected_signal) << c.name;
  }
}

// Fills code memory with returns, which would run if it were executable.
void fill_with_return(void* page, size_t size) {
#if defined(__aarch64__)
  const uint32_t ret = 0xD65F03C0;
  // Instructions are 4 bytes wide on ARM64, so a 4096-byte page takes 1024 copies.
  for (size_t i = 0; i + 4 <= size; i += 4) std::memcpy(static_cast<char*>(page) + i, &ret, 4);
#else
  std::memset(page, 0xC3, size);
#endif
}

TEST(WinCoreSeh, FaultKinds) {
  SKIP_UNDER_TSAN("its fault handler does not return to a frame left by a jump out of an earlier fault");
  struct Case {
    const char* name;
    int (*body)();
    DWORD code;
  };
  // Static, because the case bodies are plain function pointers and their lambdas cannot capture.
  // The table is built while this is still null; the body reads it only when called, after the
  // mmap below.
  static void* s_noexec = nullptr;
  const Case cases[] = {
      {"execute non-executable page",
       [] {
         reinterpret_cast<void (*)()>(s_noexec)();
         return 0;
       },
       EXCEPTION_ACCESS_VIOLATION},
      {"read", [] { return read_at(0x1000); }, EXCEPTION_ACCESS_VIOLATION},
      {"illegal instruction",
       [] {
#if defined(__aarch64__)
         asm volatile("udf #0");
#else
         asm volatile("ud2");
#endif
         return 0;
       },
       EXCEPTION_ILLEGAL_INSTRUCTION},
#if !defined(__aarch64__)
      // ARM64 divides by zero without a trap (the quotient is 0).
      {"divide by zero",
       [] {
         volatile int zero = 0;
         return divide_by(zero);
       },
       EXCEPTION_INT_DIVIDE_BY_ZERO},
#endif
  };
  // Readable and writable but not executable: the returns can be written, and it is the
  // instruction fetch that faults.
  s_noexec = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  fill_with_return(s_noexec, 4096);
  for (const Case& c : cases) {
    zwin::SehFrame f;
    if (sigsetjmp(f.jmp, 0) == 0) {
      c.body();
      // Records the miss and lets the other cases run, where FAIL would leave the test. The code
      // check is skipped, as no fault filled the frame in.
      ADD_FAILURE() << c.name << ": no fault";
      continue;
    }
    EXPECT_EQ(f.code, c.code) << c.name;
  }
  munmap(s_noexec, 4096);
}

std::atomic<long> g_kind{-2};
std::atomic<DWORD> g_code{0};
long record_kind(EXCEPTION_POINTERS* ep) {
  g_code = ep->ExceptionRecord->ExceptionCode;
  // -1 marks an exception with too few parameters to carry an access kind; the initial -2 means
  // that none was recorded yet.
  g_kind = ep->ExceptionRecord->NumberParameters >= 2 ? long(ep->ExceptionRecord->ExceptionInformation[0]) : -1;
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(WinCoreSeh, AccessKindOfExecuteAndStackOverflowBelowTheStack) {
  SKIP_UNDER_TSAN("an overflowed stack has no room for its signal bookkeeping");
  const auto r = run_in_child([] {
    AddVectoredExceptionHandler(0, record_kind);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    {
      zwin::SehFrame f;
      if (sigsetjmp(f.jmp, 0) == 0) reinterpret_cast<void (*)()>(page)();
      // The exception code is the same for reads, writes and fetches; only the kind in the first
      // parameter marks this as an execute fault.
      if (g_code.load() != EXCEPTION_ACCESS_VIOLATION || g_kind.load() != long(kAccessExecute)) return 40;
    }
    // A store 4 KiB below the usable stack of a zwin thread.
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void*) -> DWORD {
          const Stack stack = own_stack();
          zwin::SehFrame f;
          // Little of this stack is in use; what makes the fault an overflow is the address, 4 KiB
          // under the lowest usable byte. With low at 0x10000 the store goes to 0xF000.
          if (sigsetjmp(f.jmp, 0) == 0) write_at(stack.low - 4096, 1);
          return f.code == EXCEPTION_STACK_OVERFLOW ? 0 : 1;
        },
        nullptr, 0, nullptr);
    if (WaitForSingleObject(t, 5000) != WAIT_OBJECT_0) return 41;
    if (g_code.load() != EXCEPTION_STACK_OVERFLOW) return 42;
    if (g_kind.load() != long(kAccessWrite)) return 43;
    return 0;
  });
  EXPECT_EQ(r.code, 0) << "signal " << r.signal;
}

// The access kind of an ARM64 fault, from its syndrome, and from the
// faulting instruction where the host reports no syndrome.
TEST(WinCoreSeh, Arm64AccessKindFromTheSyndrome) {
  struct Case {
    const char* name;
    uint64_t esr;
    ULONG_PTR kind;
  };
  // The syndromes are passed in as numbers, so no ARM64 host is needed. The data aborts come in
  // pairs that differ in bit 6 (0x40): 0x96000047 is a write, 0x96000007 a read. Outside data
  // aborts that bit must not count: 0x5E000040 has it set and still gives a read.
  const Case cases[] = {
      {"data abort, same level, write", 0x96000047, kAccessWrite},
      {"data abort, same level, read", 0x96000007, kAccessRead},
      {"data abort, lower level, write", 0x92000047, kAccessWrite},
      {"data abort, lower level, read", 0x92000007, kAccessRead},
      {"instruction abort, lower level", 0x8200000F, kAccessExecute},
      {"instruction abort, same level", 0x8600000F, kAccessExecute},
      {"other class with bit 6 set", 0x5E000040, kAccessRead},
      {"no syndrome", 0, kAccessRead},
  };
  for (const Case& c : cases) EXPECT_EQ(zwin::access_kind_from_syndrome(c.esr), c.kind) << c.name;
}

TEST(WinCoreSeh, Arm64InstructionsThatWriteMemory) {
  struct Case {
    const char* name;
    uint32_t insn;
    bool writes;
  };
  // A load and its store often differ in a single bit, as 0xB9400001 and 0xB9000001 do, but that
  // bit alone does not decide: ldrsw (0xB9800001) has it clear and is still a load. Instructions
  // that both read and write, such as cas, ldadd and swp, count as writes, and so does dc zva,
  // which zeroes memory.
  const Case cases[] = {
      {"str w1, [x0]", 0xB9000001, true},
      {"ldr w1, [x0]", 0xB9400001, false},
      {"strb w1, [x0, #1]!", 0x38001C01, true},
      {"ldrsw x1, [x0]", 0xB9800001, false},
      {"stur x1, [x0, #-8]", 0xF81F8001, true},
      {"str x1, [x0, x2]", 0xF8226801, true},
      {"ldr x1, [x0, x2]", 0xF8626801, false},
      {"str q0, [x0]", 0x3D800000, true},
      {"ldr q0, [x0]", 0x3DC00000, false},
      {"str d0, [x0]", 0xFD000000, true},
      {"stp x1, x2, [x0]", 0xA9000801, true},
      {"ldp x1, x2, [x0]", 0xA9400801, false},
      {"stp q0, q1, [x0]", 0xAD000400, true},
      {"stxr w3, x1, [x0]", 0xC8037C01, true},
      {"ldxr x1, [x0]", 0xC85F7C01, false},
      {"stlr x1, [x0]", 0xC89FFC01, true},
      {"ldar x1, [x0]", 0xC8DFFC01, false},
      {"cas x1, x2, [x0]", 0xC8A17C02, true},
      {"ldadd x1, x2, [x0]", 0xF8210002, true},
      {"swp x1, x2, [x0]", 0xF8218002, true},
      {"st1 {v0.16b}, [x0]", 0x4C007000, true},
      {"ld1 {v0.16b}, [x0]", 0x4C407000, false},
      {"ldr x1, literal", 0x58000001, false},
      {"dc zva, x0", 0xD50B7420, true},
      {"add x0, x1, x2", 0x8B020020, false},
      {"nop", 0xD503201F, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zwin::arm64_writes_memory(c.insn), c.writes) << c.name;
}

std::atomic<DWORD> g_params{0};
std::atomic<uint64_t> g_last_param{0};
long continue_raise(EXCEPTION_POINTERS* ep) {
  if (ep->ExceptionRecord->ExceptionCode != 0xE0000001u) return EXCEPTION_CONTINUE_SEARCH;
  g_params = ep->ExceptionRecord->NumberParameters;
  g_last_param = ep->ExceptionRecord->ExceptionInformation[14];
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(WinCoreRaise, ContinuedRaiseReturnsWithAtMost15Arguments) {
  const auto r = run_in_child([] {
    AddVectoredExceptionHandler(0, continue_raise);
    ULONG_PTR args[20];
    // The array holds 100 to 119. Of the 20 arguments offered 15 are kept, so the last one
    // recorded is args[14], which is 114.
    for (int i = 0; i < 20; ++i) args[i] = 100 + i;
    RaiseException(0xE0000001u, 0, 20, args);
    if (g_params.load() != 15) return 50;
    if (g_last_param.load() != 114) return 51;
    // Non-continuable ends the process with 3 even though the handler continues.
    RaiseException(0xE0000001u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 52;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 3);
}

TEST(WinCoreRaise, GuardedRegionCatchesARaise) {
  zwin::SehFrame f;
  if (sigsetjmp(f.jmp, 0) == 0) {
    // The frame takes its address from the second argument, as it would for an access violation,
    // so 0x1234 is expected and 7 is not.
    const ULONG_PTR args[2] = {7, 0x1234};
    RaiseException(0xE0000003u, 0, 2, args);
    FAIL() << "returned";
  }
  EXPECT_EQ(f.code, 0xE0000003u);
  EXPECT_EQ(f.address, 0x1234u);
}

TEST(WinCoreRaise, UncaughtRaiseEndsWithExitCode3) {
  const auto r = run_in_child([] {
    RaiseException(0xE0000002u, 0, 0, nullptr);
    return 60;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 3);
}

long h_a(EXCEPTION_POINTERS*) { return 0; }
long h_b(EXCEPTION_POINTERS*) { return 0; }

TEST(WinCoreSeh, SixteenHandlersAtMostAndFirstGoesInFront) {
  const auto r = run_in_child([] {
    // Static so that the handler lambdas can use them without captures, which they need to convert
    // to plain function pointers.
    static std::atomic<int> order[17];
    static std::atomic<int> next{0};
    // Each handler records its turn; their identity is their slot.
    static PVECTORED_EXCEPTION_HANDLER hs[16] = {
#define H(i) [](EXCEPTION_POINTERS*) -> long { order[i] = next++; return 0; }
        H(0), H(1), H(2), H(3), H(4), H(5), H(6), H(7), H(8), H(9), H(10), H(11), H(12), H(13), H(14), H(15)
#undef H
    };
    for (int i = 0; i < 15; ++i) {
      if (!AddVectoredExceptionHandler(0, hs[i])) return 70;
    }
    if (!AddVectoredExceptionHandler(1, hs[15])) return 71;  // first: runs before all
    // The limit holds for both ends of the list: with sixteen in place, another handler is refused
    // whether it asks for the back or the front.
    if (AddVectoredExceptionHandler(0, h_a) || AddVectoredExceptionHandler(1, h_b)) return 72;
    zwin::SehFrame f;
    if (sigsetjmp(f.jmp, 0) == 0) read_at(0);
    if (order[15] != 0) return 73;
    for (int i = 0; i < 15; ++i) {
      // The handler put in front took turn 0, so the others follow one later: hs[0] has turn 1 and
      // hs[14] turn 15. Each returns 0 and passes the fault on, so one fault visits all sixteen.
      if (order[i] != i + 1) return 74;
    }
    return 0;
  });
  EXPECT_EQ(r.code, 0);
}

// Shared by the test and the spinning thread. It lives on the test's stack, so the thread must
// have ended before the test returns.
struct Parked {
  std::atomic<int> flag{0};
  std::atomic<uintptr_t> stack_low{0}, stack_high{0};
  // The spin loop's first and last instruction and the stack pointer inside it.
  std::atomic<uintptr_t> loop_first{0}, loop_last{0}, sp{0};
};

// Spins with a known value in the X10 slot (R12 on x86-64) until the flag
// is set, telling where its loop lies and what its stack pointer is.
DWORD spin_with_marker(void* p) {
  auto* k = static_cast<Parked*>(p);
  const Stack stack = own_stack();
  k->stack_low = stack.low;
  k->stack_high = stack.low + stack.size;
#if defined(__aarch64__)
  // The marker is built 16 bits at a time from the low end. Labels 1 and 2 bound the loop, and the
  // stack pointer is stored last, just before it. Nothing in the block moves the stack pointer, so
  // the stored value holds throughout the loop.
  asm volatile(
      "movz x10, #0x7788\n"
      "movk x10, #0x5566, lsl #16\n"
      "movk x10, #0x3344, lsl #32\n"
      "movk x10, #0x1122, lsl #48\n"
      "adr x9, 1f\n"
      "str x9, [%1]\n"
      "adr x9, 2f\n"
      "str x9, [%2]\n"
      "mov x9, sp\n"
      "str x9, [%3]\n"
      "1: yield\n"
      "ldr w9, [%0]\n"
      "2: cbz w9, 1b\n"
      :
      : "r"(&k->flag), "r"(&k->loop_first), "r"(&k->loop_last), "r"(&k->sp)
      : "x9", "x10", "memory", "cc");
#else
  // Takes the same steps as the ARM64 block. r12 is in the clobber list so that the compiler
  // preserves the caller's value, and memory is there because the block writes through the
  // pointers.
  asm volatile(
      "movabs $0x1122334455667788, %%r12\n"
      "lea 1f(%%rip), %%rax\n"
      "movq %%rax, (%1)\n"
      "lea 2f(%%rip), %%rax\n"
      "movq %%rax, (%2)\n"
      "movq %%rsp, (%3)\n"
      "1: pause\n"
      "cmpl $0, (%0)\n"
      "2: je 1b\n"
      :
      : "r"(&k->flag), "r"(&k->loop_first), "r"(&k->loop_last), "r"(&k->sp)
      : "rax", "r12", "memory", "cc");
#endif
  return 0;
}

TEST(WinCoreContext, SuspendedThreadsRegistersAndStack) {
  SKIP_UNDER_TSAN("the suspend signal waits for an interceptor that a thread spinning in assembly never reaches");
  Parked k;
  HANDLE t = CreateThread(nullptr, 0, spin_with_marker, &k, 0, nullptr);
  // At most 5000 tries of 1 ms, so a thread that never starts cannot hang the test. The further 2
  // ms give it time to get from storing sp into the loop.
  for (int i = 0; i < 5000 && k.sp.load() == 0; ++i) usleep(1000);
  usleep(2000);
  ASSERT_EQ(SuspendThread(t), 0u);
  CONTEXT c;
  // A recognisable filler: a field that still holds 0xAB bytes afterwards was not written. The
  // flags ask only for control and integer registers, so V[0] must keep it.
  std::memset(&c, 0xAB, sizeof c);
  c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  const BOOL ok = GetThreadContext(t, &c);
  ResumeThread(t);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c.ContextFlags, CONTEXT_CONTROL | CONTEXT_INTEGER) << "kept as the caller set it";
  EXPECT_EQ(c.X[10], 0x1122334455667788u);
  EXPECT_GE(c.Sp, k.stack_low.load());
  EXPECT_LT(c.Sp, k.stack_high.load());
  EXPECT_EQ(c.Sp, k.sp.load()) << "the stack pointer inside the loop";
  EXPECT_GE(c.Fp, c.Sp) << "frame pointer above the stack pointer";
  EXPECT_GE(c.Pc, k.loop_first.load()) << "stopped inside the loop";
  EXPECT_LE(c.Pc, k.loop_last.load()) << "stopped inside the loop";
  EXPECT_EQ(c.V[0].Low, 0xABABABABABABABABu) << "vector registers untouched";

  k.flag = 1;
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  // Cleared so that the error read below must come from the refused call. The handle is still open
  // at that point, but its thread has ended.
  SetLastError(0);
  EXPECT_FALSE(GetThreadContext(t, &c));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "an exited thread";
  CloseHandle(t);
}

TEST(WinCoreContext, RunningThreadIsRefusedAndOwnContextIsTheCaller) {
  Parked k;
  HANDLE t = CreateThread(nullptr, 0, spin_with_marker, &k, 0, nullptr);
  CONTEXT c{};
  SetLastError(0);
  EXPECT_FALSE(GetThreadContext(t, &c)) << "not suspended";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  k.flag = 1;
  WaitForSingleObject(t, 5000);
  CloseHandle(t);

  // Filler again, this time to show what the call clears. For the calling thread the flags are set
  // by the call, whereas for the suspended thread they stayed as given.
  std::memset(&c, 0xCD, sizeof c);
  ASSERT_TRUE(GetThreadContext(GetCurrentThread(), &c));
  EXPECT_EQ(c.ContextFlags, CONTEXT_CONTROL | CONTEXT_INTEGER);
  EXPECT_EQ(c.X[0], 0u);
  EXPECT_EQ(c.Reserved, 0u) << "800 bytes cleared";
  EXPECT_EQ(c.Pc, c.Lr);
  EXPECT_NE(c.Pc, 0u);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The stack grows downwards, so a stack pointer taken inside the call lies below this function's
  // frame.
  EXPECT_LT(c.Sp, here);
  EXPECT_FALSE(GetThreadContext(nullptr, &c));
  EXPECT_FALSE(GetThreadContext(GetCurrentProcess(), &c));
}

}  // namespace
