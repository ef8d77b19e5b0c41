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
#include "kernel/thread.h"
#include "kernel/ww.h"
#include "win/exception.h"
#include "win/process.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

constexpr const char* kTag = "svc";
constexpr size_t kMaxDebugText = 1024;
constexpr int kExitChainFrames = 24;

std::shared_ptr<KThread> thread_of(uint64_t reg) {
  return handle_get_as<KThread>(static_cast<uint32_t>(reg), kKindThread);
}

int32_t w(uint64_t reg) { return static_cast<int32_t>(static_cast<uint32_t>(reg)); }

// A 32-bit signed output, sign-extended.
uint64_t sx(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

bool read_guest(uint64_t address, void* out, size_t size) {
  if (address == 0 || address + size < address || !mem::is_mapped(address, size)) return false;
  mem::ww::OsReadScope scope(reinterpret_cast<const void*>(address), size);
  std::memcpy(out, reinterpret_cast<const void*>(address), size);
  return true;
}

[[noreturn]] void raise_guest_break(UINT exit_code) {
  log_flush();
  RaiseException(kExceptionGuestBreak, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), exit_code);
  ExitProcess(exit_code);
}

}  // namespace

void svc_exit_process(Ctx* ctx) { exit_process(ctx, "svcExitProcess"); }

void exit_process(Ctx* ctx, const char* what) {
  const KThread* self = current_thread();
  logf(LogLevel::info, kTag, "%s from thread %s", what, self ? self->name.c_str() : "?");
  if (ctx) {
    char text[64];
    std::snprintf(text, sizeof text, "lr=0x%llx", ull(ctx->x[30]));
    std::string chain = text;
    uint64_t fp = ctx->x[29];
    for (int i = 0; i < kExitChainFrames; ++i) {
      uint64_t record[2];
      if (!read_guest(fp, record, sizeof record)) break;
      if (record[1] != 0) {
        std::snprintf(text, sizeof text, " <- 0x%llx", ull(record[1]));
        chain += text;
      }
      if (record[0] <= fp) break;
      fp = record[0];
    }
    logf(LogLevel::info, kTag, "%s caller chain: %s", what, chain.c_str());
  }
  const std::string state = zolt::detail::svc_run_summary();
  logf(LogLevel::info, "runtime", "state at %s:\n%s", what, state.c_str());
  // Guest and runtime threads are still running: no static destructor may
  // run under them. The runtime's end work runs first (a harness run writes
  // its verdict).
  exit_runtime(0);
}

void svc_create_thread(Ctx* ctx) {
  const uint32_t priority = static_cast<uint32_t>(ctx->x[4]);
  const int32_t core = w(ctx->x[5]);
  if (priority >= 64) {
    ctx->x[0] = kResultInvalidPriority;
    return;
  }
  if (core != -2 && (core < 0 || core > 7)) {
    ctx->x[0] = kResultInvalidCoreId;
    return;
  }
  ThreadParams p;
  p.entry = ctx->x[1];
  p.arg = ctx->x[2];
  p.stack_top = ctx->x[3];
  p.priority = static_cast<int32_t>(priority);
  p.ideal_core = core;
  const uint32_t handle = thread_create(p);
  if (handle == 0) {
    ctx->x[0] = kResultOutOfResource;
    return;
  }
  if (log_enabled(LogLevel::debug)) {
    const std::string entry = module_describe(p.entry);
    logf(LogLevel::debug, kTag, "CreateThread entry %s prio %d core %d -> handle 0x%x", entry.c_str(), p.priority,
         core, handle);
  }
  ctx->x[0] = 0;
  ctx->x[1] = handle;
}

void svc_start_thread(Ctx* ctx) { ctx->x[0] = thread_start(static_cast<uint32_t>(ctx->x[0])); }

void svc_exit_thread(Ctx*) { thread_exit(); }

void svc_get_thread_priority(Ctx* ctx) {
  std::shared_ptr<KThread> t = thread_of(ctx->x[1]);
  if (!t) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[0] = 0;
  ctx->x[1] = sx(t->priority);
}

void svc_set_thread_priority(Ctx* ctx) {
  std::shared_ptr<KThread> t = thread_of(ctx->x[0]);
  if (!t) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[0] = thread_set_priority(*t, w(ctx->x[1])) ? 0 : kResultInvalidPriority;
}

void svc_get_thread_core_mask(Ctx* ctx) {
  std::shared_ptr<KThread> t = thread_of(ctx->x[2]);
  if (!t) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[0] = 0;
  ctx->x[1] = sx(t->ideal_core);
  ctx->x[2] = t->core_mask;
}

void svc_set_thread_core_mask(Ctx* ctx) {
  const uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
  int32_t core = w(ctx->x[1]);
  const uint64_t mask = ctx->x[2];
  auto refuse = [&](uint32_t result) {
    logf(LogLevel::warning, kTag, "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx) failed: 0x%x", handle, w(ctx->x[1]),
         ull(mask), result);
    ctx->x[0] = result;
  };
  std::shared_ptr<KThread> t = thread_of(handle);
  if (!t) {
    logf(LogLevel::warning, kTag, "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx): not a thread handle", handle, core,
         ull(mask));
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  if (core == -3) {
    if (mask == 0) return refuse(kResultInvalidCombination);
    core = t->ideal_core;
  } else if (core < -3 || core > 7) {
    return refuse(kResultInvalidCoreId);
  }
  if (mask != 0 && thread_set_core_mask(*t, core, mask)) {
    ctx->x[0] = 0;
    return;
  }
  refuse(kResultInvalidCombination);
}

void svc_get_current_processor_number(Ctx* ctx) { ctx->x[0] = sx(sched_current_core()); }

void svc_get_system_tick(Ctx* ctx) { ctx->x[0] = system_tick(); }

void svc_break(Ctx* ctx) {
  const uint32_t reason = static_cast<uint32_t>(ctx->x[0]);
  char arg_text[128] = "";
  uint32_t v = 0;
  if (ctx->x[2] == 4 && ctx->x[1] != 0 && read_guest(ctx->x[1], &v, sizeof v)) {
    std::snprintf(arg_text, sizeof arg_text, " (4-byte argument 0x%x: as a Result module %u, description %u)", v,
                  v & 0x1FF, (v >> 9) & 0x1FFF);
  }
  logf(LogLevel::error, kTag, "svcBreak reason 0x%x arg 0x%llx size 0x%llx%s lr=0x%llx in f_%llx", reason,
       ull(ctx->x[1]), ull(ctx->x[2]), arg_text, ull(ctx->x[30]), ull(ctx->cur_fn));
  if (reason & 0x80000000u) return;  // a notification: the game goes on
  const std::string state = zolt::detail::svc_run_summary();
  logf(LogLevel::info, "runtime", "state at svcBreak:\n%s", state.c_str());
  raise_guest_break(2);
}

void svc_output_debug_string(Ctx* ctx) {
  const size_t len = static_cast<size_t>(std::min<uint64_t>(ctx->x[1], kMaxDebugText));
  char text[kMaxDebugText + 1];
  if (len != 0 && !read_guest(ctx->x[0], text, len)) {
    ctx->x[0] = kResultInvalidPointer;
    return;
  }
  size_t n = len;
  while (n > 0 && (text[n - 1] == 0 || text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  text[n] = 0;
  logf(LogLevel::info, "guest", "%s", text);
  ctx->x[0] = 0;
}

void svc_return_from_exception(Ctx* ctx) {
  logf(LogLevel::error, kTag, "svcReturnFromException(0x%llx): guest exception handlers are not supported",
       ull(ctx->x[0]));
  raise_guest_break(2);
}

void svc_nop_ok(Ctx* ctx) { ctx->x[0] = 0; }

void svc_nop_void(Ctx*) {}

void svc_register_thread_group() {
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
