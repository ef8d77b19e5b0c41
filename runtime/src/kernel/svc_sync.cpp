// The synchronisation calls: event pairs, closing handles, waits on
// objects, the guest mutex hand-over, condition variables on process-wide
// keys and the address arbiter.
#include <cstring>
#include <memory>

#include "core/ctx.h"
#include "core/log.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/svc.h"
#include "kernel/sync.h"
#include "kernel/ww.h"

namespace zolt {
namespace {

using namespace zolt::kernel;

constexpr const char* kTag = "svc";

std::shared_ptr<KEvent> event_of(uint64_t reg) {
  std::shared_ptr<KEvent> e = handle_get_as<KEvent>(static_cast<uint32_t>(reg), kKindEvent);
  return e && e->state ? e : nullptr;
}

uint32_t u32(uint64_t reg) { return static_cast<uint32_t>(reg); }
int32_t s32(uint64_t reg) { return static_cast<int32_t>(static_cast<uint32_t>(reg)); }

}  // namespace

void svc_signal_event(Ctx* ctx) {
  std::shared_ptr<KEvent> e = event_of(ctx->x[0]);
  if (!e) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  e->state->signaled.store(1, std::memory_order_release);
  notify_waitable_changed();
  ctx->x[0] = 0;
}

void svc_clear_event(Ctx* ctx) {
  std::shared_ptr<KEvent> e = event_of(ctx->x[0]);
  if (!e) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  e->state->signaled.store(0, std::memory_order_release);
  ctx->x[0] = 0;
}

void svc_reset_signal(Ctx* ctx) {
  std::shared_ptr<KEvent> e = event_of(ctx->x[0]);
  if (!e) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[0] = e->state->signaled.exchange(0, std::memory_order_acq_rel) ? 0 : kResultInvalidState;
}

void svc_close_handle(Ctx* ctx) {
  const uint32_t h = u32(ctx->x[0]);
  if (h == kCurrentThreadHandle || h == kCurrentProcessHandle || !handle_get(h)) {
    logf(LogLevel::warning, kTag, "CloseHandle(0x%x): not a handle (lr=0x%llx)", h,
         static_cast<unsigned long long>(ctx->x[30]));
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  handle_close(h);
  ctx->x[0] = 0;
}

void svc_wait_synchronization(Ctx* ctx) {
  const uint64_t array = ctx->x[1];
  const uint32_t count = u32(ctx->x[2]);
  if (count > static_cast<uint32_t>(kMaxWaitHandles)) {
    ctx->x[0] = kResultOutOfRange;
    return;
  }
  uint32_t handles[kMaxWaitHandles];
  if (count > 0) {
    const uint64_t bytes = uint64_t{count} * 4;
    if (array + bytes < array || !mem::is_mapped(array, bytes)) {
      ctx->x[0] = kResultInvalidPointer;
      return;
    }
    mem::ww::OsReadScope scope(reinterpret_cast<const void*>(array), bytes);
    std::memcpy(handles, reinterpret_cast<const void*>(array), bytes);
  }
  int index = -1;
  const uint32_t result =
      wait_synchronization(handles, static_cast<int>(count), static_cast<int64_t>(ctx->x[3]), &index);
  ctx->x[0] = result;
  ctx->x[1] = static_cast<uint32_t>(index);
}

void svc_cancel_synchronization(Ctx* ctx) { ctx->x[0] = cancel_synchronization(u32(ctx->x[0])); }

void svc_arbitrate_lock(Ctx* ctx) { ctx->x[0] = arbitrate_lock(u32(ctx->x[0]), ctx->x[1], u32(ctx->x[2])); }

void svc_arbitrate_unlock(Ctx* ctx) { ctx->x[0] = arbitrate_unlock(ctx->x[0]); }

void svc_wait_pwk(Ctx* ctx) {
  ctx->x[0] = wait_process_wide_key(ctx->x[0], ctx->x[1], u32(ctx->x[2]), static_cast<int64_t>(ctx->x[3]));
}

// The console's call has no result.
void svc_signal_pwk(Ctx* ctx) { signal_process_wide_key(ctx->x[0], s32(ctx->x[1])); }

void svc_wait_for_address(Ctx* ctx) {
  ctx->x[0] = wait_for_address(ctx->x[0], u32(ctx->x[1]), s32(ctx->x[2]), static_cast<int64_t>(ctx->x[3]));
}

void svc_signal_to_address(Ctx* ctx) {
  ctx->x[0] = signal_to_address(ctx->x[0], u32(ctx->x[1]), s32(ctx->x[2]), s32(ctx->x[3]));
}

void svc_create_event(Ctx* ctx) {
  auto state = std::make_shared<EventState>();
  const uint32_t writable = handle_add(std::make_shared<KEvent>(state, true));
  if (writable == 0) {
    ctx->x[0] = kResultOutOfHandles;
    return;
  }
  const uint32_t readable = handle_add(std::make_shared<KEvent>(state, false));
  if (readable == 0) {
    handle_close(writable);
    ctx->x[0] = kResultOutOfHandles;
    return;
  }
  ctx->x[0] = 0;
  ctx->x[1] = writable;
  ctx->x[2] = readable;
}

}  // namespace zolt
