// The thread and synchronisation calls through guest_svc, with arguments
// in registers as lifted code passes them: thread life, priorities and
// core masks, event pairs, handles, waits, arbitration argument checks and
// the debug and process-ending calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/abi.h"
#include "core/dispatch.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/sched.h"
#include "kernel/svc.h"
#include "kernel/thread.h"
#include "kernel_util.h"
#include "win/event.h"
#include "win/exception.h"

namespace {

namespace kernel = zolt::kernel;
using zolt::test::make_ctx;

// Loads registers, makes one supervisor call through guest_svc, and checks x0, the output
// registers, the kernel's tables or the captured log. Most tests go through the fixture's call()
// on one Ctx kept for the whole test, so a handle returned in x1 or x2 must be read before a later
// call overwrites it. Those calls run on the test's own host thread; checks that need a guest
// identity or a blocked waiter use a GuestThread instead. Calls that end the process run in a
// child, whose exit code is then compared.
constexpr uint32_t kSelf = kernel::kCurrentThreadHandle;

class SvcCalls : public ::testing::Test {
 protected:
  void SetUp() override { zolt::svc_init(); }
  // Registers x0.. from `args`, then the call; returns x0.
  uint64_t call(uint32_t number, std::initializer_list<uint64_t> args = {}) {
    // Only the listed registers are loaded. The others keep what the last call or the test left
    // there, which is how tests preset x29, x30 or an x0 that the call should not touch.
    size_t i = 0;
    for (uint64_t a : args) ctx.x[i++] = a;
    guest_svc(&ctx, number);
    return ctx.x[0];
  }
  // One page serves the whole process and is rewritten by each call, so a returned address is good
  // only until the next list is stored. An empty list skips the copy and leaves the old contents
  // in place.
  uint64_t handles_at(std::initializer_list<uint32_t> hs) {
    static const uint64_t page = zolt::mem::alloc_kernel(0x1000, 0x1000);
    if (hs.size() != 0) std::memcpy(reinterpret_cast<void*>(page), hs.begin(), 4 * hs.size());
    return page;
  }
  zolt::test::LogCapture log;
  Ctx ctx = make_ctx();
};

std::atomic<uint64_t> g_thread_arg{0};
std::atomic<int> g_after_exit{0};

// A lifted thread entry: sleeps 1 ms, notes its argument, and ends itself.
void thread_body(Ctx* c) {
  // x0 holds the thread argument on entry and the duration for the sleep call, so the argument
  // must be saved before x0 is reused.
  const uint64_t arg = c->x[0];
  c->x[0] = 1000000;
  guest_svc(c, 0x0B);
  // Stored only after the sleep, so a waiter that returned before the thread had ended would most
  // likely still read 0.
  g_thread_arg = arg;
  guest_svc(c, 0x0A);
  // Reached only if the exit call returns; the test expects the counter to stay 0.
  ++g_after_exit;
}

constexpr uint64_t kThreadEntry = 0x7100F20000;

TEST_F(SvcCalls, CreateStartSleepAndExitAThread) {
  zolt::fn_register(kThreadEntry, thread_body);
  const uint64_t stack = zolt::mem::alloc_kernel(0x10000, 0x1000);
  // x1 is the entry, x2 the argument, x3 the stack top, x4 the priority and x5 the core. The stack
  // grows down, so the end of the 0x10000-byte block is passed, not its start. The new handle
  // comes back in x1.
  ASSERT_EQ(call(0x08, {0, kThreadEntry, 0x5EED, stack + 0x10000, 44, 0}), 0u);
  const uint32_t h = static_cast<uint32_t>(ctx.x[1]);
  ASSERT_GE(h, kernel::kFirstHandle);
  // Longer than the body's 1 ms sleep, so a thread that wrongly ran on creation would normally
  // have stored its argument by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_thread_arg, 0u) << "nothing runs before StartThread";

  EXPECT_EQ(call(0x09, {h}), 0u);
  // A second start is refused whether the thread is still sleeping or has already ended, so the
  // check does not depend on timing.
  EXPECT_EQ(call(0x09, {h}), kernel::kResultInvalidState);
  // A thread handle becomes signalled when its thread ends, so this wait orders the checks below
  // after the body. The 5 s timeout keeps a hang from blocking the test forever.
  EXPECT_EQ(call(0x18, {0, handles_at({h}), 1, 5000000000ull}), 0u);
  EXPECT_EQ(ctx.x[1], 0u) << "the index of the exited thread";
  EXPECT_EQ(g_thread_arg, 0x5EEDu);
  EXPECT_EQ(g_after_exit, 0) << "ExitThread does not return";
  EXPECT_EQ(call(0x16, {h}), 0u);
}

struct CreateCase {
  uint64_t priority;
  uint64_t core;
  uint32_t result;
};

TEST_F(SvcCalls, CreateThreadChecksPriorityAndCore) {
  // The rows sit on the edges: priority 63 and core 7 are accepted, 64 and 8 refused. Of the
  // negative cores, written as 32-bit patterns, -2 (0xFFFFFFFE) is accepted while -1 and -3 are
  // refused.
  const CreateCase cases[] = {
      {64, 0, kernel::kResultInvalidPriority},         {0xFFFFFFFF, 0, kernel::kResultInvalidPriority},
      {44, 0xFFFFFFFF, kernel::kResultInvalidCoreId},  {44, 8, kernel::kResultInvalidCoreId},
      {44, 0xFFFFFFFD, kernel::kResultInvalidCoreId},  {63, 7, 0},
      {0, 0xFFFFFFFE, 0},
  };
  for (const CreateCase& c : cases) {
    EXPECT_EQ(call(0x08, {0, kThreadEntry, 0, 0, c.priority, c.core}), c.result) << c.priority << " " << c.core;
    if (c.result != 0) {
      // x1 went in as the entry address, so finding it unchanged shows that a refused call wrote
      // no handle.
      EXPECT_EQ(ctx.x[1], kThreadEntry) << "nothing else is written";
    } else {
      EXPECT_NE(kernel::handle_get_as<kernel::KThread>(static_cast<uint32_t>(ctx.x[1]), kernel::kKindThread),
                nullptr);
    }
  }
}

// A thread's local region and TLS area come from the kernel region; with
// none left the call is refused and nothing of the thread stays.
TEST_F(SvcCalls, CreateThreadWithTheKernelRegionFullIsOutOfResource) {
  // The page's address shows where free space begins. The next allocation takes everything from
  // the end of that page to kKernelEnd, which relies on addresses being handed out upwards.
  const uint64_t last = zolt::mem::alloc_kernel(0x1000, 0);
  ASSERT_NE(last, 0u);
  ASSERT_NE(zolt::mem::alloc_kernel(zolt::mem::kKernelEnd - (last + 0x1000), 0), 0u) << "the rest of the region";
  // Counted after the region is filled and just before the call, so any handle or thread left
  // behind by the refused creation shows as a difference.
  const size_t handles = kernel::handle_count();
  const size_t threads = kernel::threads().size();
  EXPECT_EQ(call(0x08, {0, kThreadEntry, 0, 0, 44, 0}), kernel::kResultOutOfResource);
  EXPECT_EQ(ctx.x[1], kThreadEntry) << "no handle is written";
  EXPECT_EQ(log.count("out of kernel memory for the TLS of a new thread"), 1u);
  EXPECT_EQ(kernel::handle_count(), handles);
  EXPECT_EQ(kernel::threads().size(), threads);
}

TEST_F(SvcCalls, PrioritiesAndCoreMasks) {
  kernel::ThreadParams p;
  p.priority = 30;
  const uint32_t h = kernel::thread_create(p);
  // The getters take the handle in a later register than the setters: x1 for the priority, x2 for
  // the core mask. Both getters then overwrite that register with an output, so the handle is
  // passed again each time.
  EXPECT_EQ(call(0x0C, {0, h}), 0u);
  EXPECT_EQ(ctx.x[1], 30u);
  EXPECT_EQ(call(0x0D, {h, 50}), 0u);
  EXPECT_EQ(call(0x0C, {0, h}), 0u);
  EXPECT_EQ(ctx.x[1], 50u);
  EXPECT_EQ(call(0x0D, {h, 64}), kernel::kResultInvalidPriority);
  EXPECT_EQ(call(0x0D, {0x1234, 1}), kernel::kResultInvalidHandle);
  EXPECT_EQ(call(0x0C, {0, 0x1234}), kernel::kResultInvalidHandle);

  EXPECT_EQ(call(0x0F, {h, 1, 0x2}), 0u);
  EXPECT_EQ(call(0x0E, {0, 0, h}), 0u);
  EXPECT_EQ(ctx.x[1], 1u);
  EXPECT_EQ(ctx.x[2], 0x2u);
  EXPECT_EQ(call(0x0F, {h, 0xFFFFFFFD, 0x3}), 0u) << "-3 keeps the ideal core";
  EXPECT_EQ(call(0x0E, {0, 0, h}), 0u);
  EXPECT_EQ(ctx.x[1], 1u);
  EXPECT_EQ(ctx.x[2], 0x3u);

  // The mask must not be empty and must contain the ideal core: 0xF0 covers cores 4 to 7, so ideal
  // core 0 is refused. Of the negative cores, -3 is a valid request and fails here only for its
  // zero mask, while -4 is refused as a core.
  const struct {
    uint64_t core, mask;
    uint32_t result;
  } refusals[] = {{0xFFFFFFFD, 0, kernel::kResultInvalidCombination},
                  {0xFFFFFFFC, 1, kernel::kResultInvalidCoreId},
                  {8, 1, kernel::kResultInvalidCoreId},
                  {0, 0, kernel::kResultInvalidCombination},
                  {0, 0xF0, kernel::kResultInvalidCombination}};
  for (const auto& r : refusals) EXPECT_EQ(call(0x0F, {h, r.core, r.mask}), r.result) << r.core << " " << r.mask;
  // Only the first refusal matches this text. The handle is known only at run time, so it is
  // formatted into the expected line. 0xe801 is the raw result: the low 9 bits give module 1, the
  // rest description 116.
  EXPECT_EQ(log.count("SetThreadCoreMask(0x" + [&] {
              char t[16];
              std::snprintf(t, sizeof t, "%x", h);
              return std::string(t);
            }() + ", ideal -3, mask 0x0) failed: 0xe801"),
            1u);
  EXPECT_EQ(call(0x0F, {0x1234, 0, 1}), kernel::kResultInvalidHandle);
  EXPECT_EQ(log.count("SetThreadCoreMask(0x1234, ideal 0, mask 0x1): not a thread handle"), 1u);
}

TEST_F(SvcCalls, PseudoHandleNamesTheCallingGuestThread) {
  zolt::test::GuestThread t(
      [](Ctx& c) {
        // The pseudo-handle resolves to whichever guest thread makes the call, so this runs on a
        // GuestThread; the 20 read back is the priority that thread was created with.
        c.x[1] = kSelf;
        guest_svc(&c, 0x0C);
        EXPECT_EQ(c.x[0], 0u);
        EXPECT_EQ(c.x[1], 20u);
        c.x[0] = kSelf;
        guest_svc(&c, 0x16);
        EXPECT_EQ(c.x[0], kernel::kResultInvalidHandle) << "CloseHandle refuses the pseudo-handle";
        c.x[1] = kSelf;
        guest_svc(&c, 0x0C);
        EXPECT_EQ(c.x[0], 0u) << "and the thread is unaffected";
        // This call returns a core number in x0 rather than a result code, so x0 is loaded with
        // another value first.
        c.x[0] = 7;
        guest_svc(&c, 0x10);
        EXPECT_EQ(static_cast<int64_t>(c.x[0]), kernel::sched_current_core());
      },
      zolt::test::GuestThreadOptions::with_priority(20));
  ASSERT_TRUE(t.join());
  EXPECT_EQ(log.count("CloseHandle(0xffff8000): not a handle (lr=0x"), 1u);
}

TEST_F(SvcCalls, EventPairsSignalWaitAndReset) {
  ASSERT_EQ(call(0x45), 0u);
  const uint32_t writable = static_cast<uint32_t>(ctx.x[1]);
  const uint32_t readable = static_cast<uint32_t>(ctx.x[2]);
  ASSERT_NE(writable, readable);
  EXPECT_EQ(call(0x17, {readable}), kernel::kResultInvalidState) << "ResetSignal of a clear event";
  EXPECT_EQ(call(0x12, {readable}), 0u) << "ClearEvent of a clear event";
  // A zero timeout polls without blocking. On a timeout the index output is -1, seen as
  // 0xFFFFFFFF.
  EXPECT_EQ(call(0x18, {0, handles_at({readable}), 1, 0}), kernel::kResultTimedOut);
  EXPECT_EQ(ctx.x[1], 0xFFFFFFFFu);

  zolt::test::GuestThread waiter([readable](Ctx& c) {
    // The waiter stores its handle list in a page of its own, because the page behind handles_at
    // is shared and rewritten by the fixture's thread.
    c.x[1] = zolt::mem::alloc_kernel(0x1000, 0x1000);
    *reinterpret_cast<uint32_t*>(c.x[1]) = readable;
    c.x[2] = 1;
    c.x[3] = 5000000000ull;
    guest_svc(&c, 0x18);
    EXPECT_EQ(c.x[0], 0u);
    EXPECT_EQ(c.x[1], 0u);
  });
  // The signal must come after the waiter has blocked. Sent earlier, it would let the wait return
  // at once and the wake-up would go untested.
  ASSERT_TRUE(ktest::blocked("sync", 1));
  EXPECT_EQ(call(0x11, {writable}), 0u);
  ASSERT_TRUE(waiter.join());

  // Waking the waiter did not clear the event, so this poll succeeds. The reset through the
  // writable end then clears it, and a second reset through the readable end finds nothing to
  // clear.
  EXPECT_EQ(call(0x18, {0, handles_at({writable, readable}), 2, 0}), 0u) << "a wait leaves the event signalled";
  EXPECT_EQ(call(0x17, {writable}), 0u);
  EXPECT_EQ(call(0x17, {readable}), kernel::kResultInvalidState) << "both ends share one flag";

  // A valid handle of the wrong kind gets the same result as an unknown one.
  const uint32_t thread = kernel::thread_create({});
  for (uint32_t number : {0x11u, 0x12u, 0x17u}) EXPECT_EQ(call(number, {thread}), kernel::kResultInvalidHandle);
}

TEST_F(SvcCalls, CloseHandleRefusesWhatIsNotAHandle) {
  ASSERT_EQ(call(0x45), 0u);
  const uint32_t h = static_cast<uint32_t>(ctx.x[1]);
  // call() leaves x30 alone, so each refusal below logs this return address. The successful close
  // logs nothing, which leaves three lines: the closed handle and the two pseudo-handles.
  ctx.x[30] = 0x7100004444;
  EXPECT_EQ(call(0x16, {h}), 0u);
  EXPECT_EQ(call(0x16, {h}), kernel::kResultInvalidHandle);
  EXPECT_EQ(call(0x16, {kernel::kCurrentProcessHandle}), kernel::kResultInvalidHandle);
  EXPECT_EQ(call(0x16, {kSelf}), kernel::kResultInvalidHandle);
  EXPECT_EQ(log.count("): not a handle (lr=0x7100004444)"), 3u);
}

TEST_F(SvcCalls, WaitSynchronizationChecksItsArguments) {
  // The list address is valid in the first two calls, so only the count can be at fault: -1, then
  // 65, one past the limit of 64.
  EXPECT_EQ(call(0x18, {0, handles_at({}), 0xFFFFFFFF, 0}), kernel::kResultOutOfRange);
  EXPECT_EQ(call(0x18, {0, handles_at({}), 65, 0}), kernel::kResultOutOfRange);
  EXPECT_EQ(call(0x18, {0, ktest::kUnmapped, 1, 0}), kernel::kResultInvalidPointer);
  EXPECT_EQ(call(0x18, {0, handles_at({0x1234}), 1, 0}), kernel::kResultInvalidHandle);
}

struct ArbiterCase {
  const char* name;
  uint32_t number;
  int64_t addr_offset;  // from an aligned guest word holding 5
  uint64_t a1, a2, a3;
  uint32_t result;
};

TEST_F(SvcCalls, ArbitrationCallsPassTheirRegisters) {
  const uint64_t w = ktest::guest_word();
  ktest::word(w) = 5;
  // For WaitForAddress a1 is the type, a2 the value and a3 the timeout. With 5 in the word, type 2
  // (wait if equal) against 6 fails at once. Type 0 (wait if less) does wait, since 5 < 6, and its
  // zero timeout ends it as timed out.
  const ArbiterCase cases[] = {
      {"ArbitrateUnlock misaligned", 0x1B, 2, 0, 0, 0, kernel::kResultInvalidAddress},
      {"ArbitrateLock misaligned", 0x1A, 1, 0, 0, 0, kernel::kResultInvalidAddress},
      {"WaitProcessWideKeyAtomic misaligned", 0x1C, 1, 0, 0, 0, kernel::kResultInvalidAddress},
      {"WaitForAddress type 3", 0x34, 0, 3, 5, 0, kernel::kResultInvalidEnumValue},
      {"WaitForAddress if equal, unequal", 0x34, 0, 2, 6, 0, kernel::kResultInvalidState},
      {"WaitForAddress if less, timed out", 0x34, 0, 0, 6, 0, kernel::kResultTimedOut},
      {"SignalToAddress type 3", 0x35, 0, 3, 5, 1, kernel::kResultInvalidEnumValue},
      {"SignalToAddress no waiters", 0x35, 0, 0, 5, 1, 0},
  };
  for (const ArbiterCase& c : cases) {
    const uint64_t addr = w + c.addr_offset;
    // ArbitrateLock takes the owner in w0 and the address in x1.
    const bool lock = c.number == 0x1A;
    const uint64_t x0 = lock ? 0x10000 : addr;
    const uint64_t x1 = lock ? addr : c.a1;
    EXPECT_EQ(call(c.number, {x0, x1, c.a2, c.a3}), c.result) << c.name;
  }
  ctx.x[0] = 0x77;
  call(0x1D, {w, 1});
  EXPECT_EQ(ctx.x[0], w) << "SignalProcessWideKey writes no result";
  EXPECT_EQ(call(0x19, {0x1234}), kernel::kResultInvalidHandle);
  // The preset 0x55 tells the two calls apart: 0x32 replaces it with a success result, while 0x36
  // leaves x0 untouched.
  ctx.x[0] = 0x55;
  EXPECT_EQ(call(0x32), 0u);
  ctx.x[0] = 0x55;
  EXPECT_EQ(call(0x36), 0x55u);
}

TEST_F(SvcCalls, OutputDebugStringLogsTheGuestText) {
  const uint64_t text = zolt::mem::alloc_kernel(0x1000, 0x1000);
  // The length passed is explicit and covers 11 characters of text, the carriage return, the line
  // feed and the zero: 14 bytes.
  std::memcpy(reinterpret_cast<void*>(text), "hello guest\r\n\0", 14);
  EXPECT_EQ(call(0x27, {text, 14}), 0u);
  EXPECT_EQ(call(0x27, {ktest::kUnmapped, 4}), kernel::kResultInvalidPointer);
  EXPECT_EQ(call(0x27, {0, 0}), 0u);
  size_t ending_in_text = 0;
  for (const auto& line : log.lines()) {
    const std::string tail = "hello guest";
    // Only the end of each line is compared, so a log prefix does not matter, but a control
    // character left after the text would break the match.
    ending_in_text += line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  }
  EXPECT_EQ(ending_in_text, 1u) << "the carriage return, line feed and zero are stripped";
}

TEST_F(SvcCalls, BreakWithTheNotificationBitReturns) {
  const uint64_t arg = zolt::mem::alloc_kernel(0x1000, 0x1000);
  *reinterpret_cast<uint32_t*>(arg) = 0xCA01;
  ctx.x[30] = 0x7100000040;
  ctx.cur_fn = 0x7100000000;
  // Bit 31 of the reason marks a notification, so the call logs and returns without the state
  // dump. The 4-byte argument is decoded as a result: 0xCA01 has 1 in its low 9 bits and 101 above
  // them.
  call(0x26, {0x80000000u, arg, 4});
  EXPECT_EQ(log.count("svcBreak reason 0x80000000 arg 0x"), 1u);
  EXPECT_EQ(log.count("size 0x4 (4-byte argument 0xca01: as a Result module 1, description 101) lr=0x7100000040 in "
                      "f_7100000000"),
            1u);
  EXPECT_EQ(log.count("state at svcBreak"), 0u);
}

// Turns the guest-break exception into exit code 42 and any other unhandled exception into 1, so a
// plain crash in the child cannot pass for the expected ending.
long exit_on_guest_break(EXCEPTION_POINTERS* p) {
  _exit(p->ExceptionRecord->ExceptionCode == zolt::kExceptionGuestBreak ? 42 : 1);
}

struct EndingCase {
  const char* name;
  uint32_t number;
  int exit_code;
  const char* line;
};

TEST_F(SvcCalls, BreakReturnFromExceptionAndExitProcessEndTheProcess) {
  const EndingCase cases[] = {
      {"Break", 0x26, 42, "state at svcBreak:"},
      {"ReturnFromException", 0x28, 42, "svcReturnFromException(0x7): guest exception handlers are not supported"},
      {"ExitProcess", 0x07, 0, "state at svcExitProcess:"},
  };
  // A frame chain for the exit's caller list: one record, then its end.
  const uint64_t frames = zolt::mem::alloc_kernel(0x1000, 0x1000);
  // Each record is two words, the next frame's address and a saved return address. The second
  // record lies 0x100 bytes on, at index 0x20 of 8-byte words, and its zeros end the walk. The
  // logged chain is therefore x30 followed by f[1].
  auto* f = reinterpret_cast<uint64_t*>(frames);
  f[0] = frames + 0x100;
  f[1] = 0x7100000DEF;
  f[0x20] = 0;
  f[0x21] = 0;
  for (const EndingCase& c : cases) {
    const auto r = zolt::test::run_child([&] {
      SetUnhandledExceptionFilter(exit_on_guest_break);
      ctx.x[30] = 0x7100000ABC;
      ctx.x[29] = frames;
      // Without bit 31, reason 7 makes Break end the process. The same 7 appears in the
      // ReturnFromException line, while ExitProcess still ends with code 0.
      call(c.number, {7, 0, 0});
    });
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.code, c.exit_code) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
  EXPECT_EQ(log.count("svcExitProcess from thread ?"), 1u);
  EXPECT_EQ(log.count("svcExitProcess caller chain: lr=0x7100000abc <- 0x7100000def"), 1u);
  EXPECT_EQ(log.count("svcBreak reason 0x7 arg 0x0 size 0x0"), 1u);
}

std::atomic<uint64_t> g_churns{0};

// A lifted thread entry that never ends: makes and closes guest events, and
// host-layer events under them, for as long as the process lives.
void churn_body(Ctx* c) {
  for (;;) {
    guest_svc(c, 0x45);  // CreateEvent
    // Both handles are copied out first, because the calls that follow reuse the same registers.
    const uint64_t writable = c->x[1], readable = c->x[2];
    c->x[0] = writable;
    guest_svc(c, 0x16);  // CloseHandle
    c->x[0] = readable;
    guest_svc(c, 0x16);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(e);
    CloseHandle(e);
    // Relaxed order is enough: the count only shows progress and publishes no other data.
    g_churns.fetch_add(1, std::memory_order_relaxed);
  }
}

// ExitProcess runs exit() with the guest threads still running: the object
// tables they keep using must outlive static destruction. The child ends
// with the code asked for (under a sanitizer, a report would change it).
TEST_F(SvcCalls, ExitProcessWhileThreadsMakeAndCloseObjects) {
  const auto r = zolt::test::run_child([&] {
    zolt::fn_register(kThreadEntry + 0x100, churn_body);
    for (int i = 0; i < 4; ++i) {
      const uint64_t stack = zolt::mem::alloc_kernel(0x10000, 0x1000);
      // Codes 3, 4 and 5 tell which set-up step failed. std::_Exit skips static destruction, so
      // such a failure is not mixed up with the exit path under test.
      if (call(0x08, {0, kThreadEntry + 0x100, 0, stack + 0x10000, 44, uint64_t(i % 2)}) != 0) std::_Exit(3);
      if (call(0x09, {ctx.x[1]}) != 0) std::_Exit(4);
    }
    // Waits until the threads have made 1000 rounds between them, so objects are being made and
    // closed when the exit begins. It gives up after about 10000 sleeps of 1 ms, at least 10 s.
    for (int spin = 0; g_churns.load() < 1000; ++spin) {
      if (spin > 10000) std::_Exit(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    call(0x07, {});
  }, 60000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
