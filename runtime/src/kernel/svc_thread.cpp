// The thread calls: creation, start, exit, priorities and core masks, the
// processor number, the system tick, and the debug and process-ending calls.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ctx.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "kernel/counter.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/sched.h"
#include "kernel/svc.h"
#include "kernel/svc_thunk.h"
#include "kernel/thread.h"
#include "kernel/ww.h"
#include "win/exception.h"
#include "win/process.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

constexpr const char* kSvcThreadTag = "svc";
constexpr size_t kMaxDebugText = 1024;
// Upper limit for the frame walk in exit_process.
constexpr int kExitChainFrames = 24;

std::shared_ptr<KThread> thread_of(uint64_t reg) {
  return handle_get_as<KThread>(static_cast<uint32_t>(reg), kKindThread);
}

// Copies guest memory only when the whole range is mapped; null and wrapping ranges are refused.
// Address 0xFFFFFFFFFFFFFFF8 with size 16 wraps to 8 and fails. On false, out is untouched.
bool read_guest(uint64_t address, void* out, size_t size) {
  if (address == 0 || address + size < address || !mem::is_mapped(address, size)) return false;
  mem::ww::OsReadScope scope(reinterpret_cast<const void*>(address), size);
  std::memcpy(out, reinterpret_cast<const void*>(address), size);
  return true;
}

// The log is flushed first because the process may end at the raise. The exception comes before
// the two ending calls so that a handler can still see it; those run only if RaiseException comes
// back. The handle -1 is the Windows pudo-handle of the current process.
[[noreturn]] void raise_guest_break(UINT exit_code) {
  log_flush();
  RaiseException(kExceptionGuestBreak, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), exit_code);
  ExitProcess(exit_code);
}

}  // namespace

void svc_exit_process(Ctx* ctx) { exit_process(ctx, "svcExitProcess"); }

// Works without a context, in which case the caller chain is left out, and on a host thread that
// has no KThread, whose name is logged as "?".
void exit_process(Ctx* ctx, const char* what) {
  const KThread* self = current_thread();
  logf(LogLevel::info, kSvcThreadTag, "%s from thread %s", what, self ? self->name.c_str() : "?");
  if (ctx) {
    char text[64];
    std::snprintf(text, sizeof text, "lr=0x%llx", ull(ctx->x[30]));
    std::string chain = text;
    uint64_t fp = ctx->x[29];
    // Walks the AArch64 frame records: record[0] holds the caller's frame pointer, record[1] the
    // return address. An unreadable record ends the walk, so a damaged stack shortens the log line
    // instead of faulting.
    for (int i = 0; i < kExitChainFrames; ++i) {
      uint64_t record[2];
      if (!read_guest(fp, record, sizeof record)) break;
      if (record[1] != 0) {
        std::snprintf(text, sizeof text, " <- 0x%llx", ull(record[1]));
        chain += text;
      }
      // The stack grows down, so a caller's frame lies at a higher address. Stopping when the
      // pointer does not rise also ends circular chains.
      if (record[0] <= fp) break;
      fp = record[0];
    }
    logf(LogLevel::info, kSvcThreadTag, "%s caller chain: %s", what, chain.c_str());
  }
  const std::string state = zolt::detail::svc_run_summary();
  logf(LogLevel::info, "runtime", "state at %s:\n%s", what, state.c_str());
  // Guest and runtime threads are still running: no static destructor may
  // run under them. The runtime's end work runs first (a harness run writes
  // its verdict).
  exit_runtime(0);
}

namespace {

uint32_t create_thread(Out<uint32_t>& handle_out, uint64_t entry, uint64_t arg, uint64_t stack_top, uint32_t priority,
                       int32_t core) {
  // Valid priorities are 0 to 63. The parameter is unsigned, so negative values fail the same
  // test.
  if (priority >= 64) return kResultInvalidPriority;
  // Accepts cores 0 to 7 and the special value -2, which goes on to thread_create unchanged.
  if (core != -2 && (core < 0 || core > 7)) return kResultInvalidCoreId;
  ThreadParams p;
  p.entry = entry;
  p.arg = arg;
  p.stack_top = stack_top;
  p.priority = static_cast<int32_t>(priority);
  p.ideal_core = core;
  const uint32_t handle = thread_create(p);
  if (handle == 0) return kResultOutOfResource;
  // The level is tested first so that the entry address is described only when the line will be
  // logged.
  if (log_enabled(LogLevel::debug)) {
    const std::string text = module_describe(p.entry);
    logf(LogLevel::debug, kSvcThreadTag, "CreateThread entry %s prio %d core %d -> handle 0x%x", text.c_str(), p.priority,
         core, handle);
  }
  handle_out = handle;
  return 0;
}

uint32_t start_thread(uint32_t handle) { return thread_start(handle); }

uint32_t get_thread_priority(Out<int32_t>& priority, uint32_t handle) {
  std::shared_ptr<KThread> t = thread_of(handle);
  if (!t) return kResultInvalidHandle;
  priority = t->priority;
  return 0;
}

uint32_t set_thread_priority(uint32_t handle, int32_t priority) {
  std::shared_ptr<KThread> t = thread_of(handle);
  if (!t) return kResultInvalidHandle;
  // The range check is left to thread_set_priority, whose false becomes the invalid-priority
  // result.
  return thread_set_priority(*t, priority) ? 0 : kResultInvalidPriority;
}

// Each Out takes an input slot of its own, so the handle is read from x2, while the results go to
// x1 (core) and x2 (mask).
uint32_t get_thread_core_mask(Out<int32_t>& ideal_core, Out<uint64_t>& mask, uint32_t handle) {
  std::shared_ptr<KThread> t = thread_of(handle);
  if (!t) return kResultInvalidHandle;
  ideal_core = t->ideal_core;
  mask = t->core_mask;
  return 0;
}

uint32_t set_thread_core_mask(uint32_t handle, int32_t core, uint64_t mask) {
  // Keeps the guest's own value for the log, since core is replaced below when it is -3.
  const int32_t asked = core;
  auto refuse = [&](uint32_t result) {
    logf(LogLevel::warning, kSvcThreadTag, "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx) failed: 0x%x", handle, asked,
         ull(mask), result);
    return result;
  };
  std::shared_ptr<KThread> t = thread_of(handle);
  if (!t) {
    logf(LogLevel::warning, kSvcThreadTag, "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx): not a thread handle", handle, core,
         ull(mask));
    return kResultInvalidHandle;
  }
  // With -3 the thread keeps its ideal core and only the mask changes. The values -2, -1 and 0 to
  // 7 pass on to thread_set_core_mask; others are refused as an invalid core.
  if (core == -3) {
    if (mask == 0) return refuse(kResultInvalidCombination);
    core = t->ideal_core;
  } else if (core < -3 || core > 7) {
    return refuse(kResultInvalidCoreId);
  }
  // An empty mask is refused before the thread is touched. Otherwise thread_set_core_mask decides
  // whether core and mask fit together, and its false is reported as an invalid combination.
  if (mask != 0 && thread_set_core_mask(*t, core, mask)) return 0;
  return refuse(kResultInvalidCombination);
}

// The core number, sign-extended into the whole register.
int64_t get_current_processor_number() { return sched_current_core(); }

uint64_t get_system_tick() { return system_tick(); }

void break_(uint32_t reason, uint64_t arg, uint64_t size, Ctx* ctx) {
  char arg_text[128] = "";
  uint32_t v = 0;
  // The argument is read as a result code only when the guest says it is 4 bytes long. A value of
  // 0xE401 is logged as module 1 (the low 9 bits) and description 114 (the next 13 bits).
  if (size == 4 && arg != 0 && read_guest(arg, &v, sizeof v)) {
    std::snprintf(arg_text, sizeof arg_text, " (4-byte argument 0x%x: as a Result module %u, description %u)", v,
                  v & 0x1FF, (v >> 9) & 0x1FFF);
  }
  logf(LogLevel::error, kSvcThreadTag, "svcBreak reason 0x%x arg 0x%llx size 0x%llx%s lr=0x%llx in f_%llx", reason, ull(arg),
       ull(size), arg_text, ull(ctx->x[30]), ull(ctx->cur_fn));
  // The handler returns void, so the guest finds x0 as it left it. Without the top bit, the run's
  // state is logged and the process ends.
  if (reason & 0x80000000u) return;  // a notification: the game goes on
  const std::string state = zolt::detail::svc_run_summary();
  logf(LogLevel::info, "runtime", "state at svcBreak:\n%s", state.c_str());
  raise_guest_break(2);
}

uint32_t output_debug_string(uint64_t address, uint64_t size) {
  // The minimum is taken in 64 bits, before the cast. Longer text is cut to 1024 bytes, and the
  // buffer has one byte more for the terminator.
  const size_t len = static_cast<size_t>(std::min<uint64_t>(size, kMaxDebugText));
  char text[kMaxDebugText + 1];
  // A size of 0 is accepted whatever the address and logs an empty line.
  if (len != 0 && !read_guest(address, text, len)) return kResultInvalidPointer;
  // Trailing zeros and line ends are dropped, as the logger gets one line per call: the four bytes
  // 'h', 'i', newline, 0 are logged as "hi".
  size_t n = len;
  while (n > 0 && (text[n - 1] == 0 || text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  text[n] = 0;
  // The guest's text is passed as an argument, not as the format, so percent signs in it are
  // printed as they are. A zero byte inside the text ends the line there.
  logf(LogLevel::info, "guest", "%s", text);
  return 0;
}

// Ends the process through the same path as a fatal svcBreak, since there is no guest handler
// state to go back to.
[[noreturn]] void return_from_exception(uint64_t result) {
  logf(LogLevel::error, kSvcThreadTag, "svcReturnFromException(0x%llx): guest exception handlers are not supported",
       ull(result));
  raise_guest_break(2);
}

// Puts 0 in x0, so the guest sees success although nothing is done; nop_void leaves x0 alone.
uint32_t nop_ok() { return 0; }

void nop_void() {}

}  // namespace

ZOLT_SVC_ENTRY(svc_create_thread, create_thread)
ZOLT_SVC_ENTRY(svc_start_thread, start_thread)

void svc_exit_thread(Ctx*) { thread_exit(); }

ZOLT_SVC_ENTRY(svc_get_thread_priority, get_thread_priority)
ZOLT_SVC_ENTRY(svc_set_thread_priority, set_thread_priority)
ZOLT_SVC_ENTRY(svc_get_thread_core_mask, get_thread_core_mask)
ZOLT_SVC_ENTRY(svc_set_thread_core_mask, set_thread_core_mask)
ZOLT_SVC_ENTRY(svc_get_current_processor_number, get_current_processor_number)
ZOLT_SVC_ENTRY(svc_get_system_tick, get_system_tick)
ZOLT_SVC_ENTRY(svc_break, break_)
ZOLT_SVC_ENTRY(svc_output_debug_string, output_debug_string)
// The handler never returns, which the thunk's call cannot say.
void svc_return_from_exception(Ctx* ctx) {
  ::zolt::kernel::SvcThunk<&return_from_exception>::call(ctx);
  __builtin_unreachable();
}
ZOLT_SVC_ENTRY(svc_nop_ok, nop_ok)
ZOLT_SVC_ENTRY(svc_nop_void, nop_void)

void svc_register_thread_group() {
  // Binds each supervisor call number to its entry. The entries defined in svc_sync.cpp are bound
  // here too, so a new one there also needs a line in this list.
  svc_register(0x07, svc_exit_process);
  svc_register(0x08, svc_create_thread);
  svc_register(0x09, svc_start_thread);
  svc_register(0x0A, svc_exit_thread);
  svc_register(0x0B, svc_sleep_thread);
  svc_register(0x0C, svc_get_thread_priority);
  svc_register(0x0D, svc_set_thread_priority);
  svc_register(0x0E, svc_get_thread_core_mask);
  svc_register(0x0F, svc_set_thread_core_mask);
  svc_register(0x10, svc_get_current_processor_number);
  svc_register(0x11, svc_signal_event);
  svc_register(0x12, svc_clear_event);
  svc_register(0x16, svc_close_handle);
  svc_register(0x17, svc_reset_signal);
  svc_register(0x18, svc_wait_synchronization);
  svc_register(0x19, svc_cancel_synchronization);
  svc_register(0x1A, svc_arbitrate_lock);
  svc_register(0x1B, svc_arbitrate_unlock);
  svc_register(0x1C, svc_wait_pwk);
  svc_register(0x1D, svc_signal_pwk);
  svc_register(0x1E, svc_get_system_tick);
  svc_register(0x26, svc_break);
  svc_register(0x27, svc_output_debug_string);
  svc_register(0x28, svc_return_from_exception);
  svc_register(0x32, svc_nop_ok);
  svc_register(0x34, svc_wait_for_address);
  svc_register(0x35, svc_signal_to_address);
  svc_register(0x36, svc_nop_void);
  svc_register(0x45, svc_create_event);
}

}  // namespace zolt
