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
#include "kernel/svc_thunk.h"
#include "kernel/sync.h"
#include "kernel/ww.h"

namespace zolt {
namespace {

using namespace zolt::kernel;

constexpr const char* kSvcSyncTag = "svc";

// Callers may use e->state after a single null test, because an event object without shared state
// is turned into null here as well.
std::shared_ptr<KEvent> event_of(uint64_t reg) {
  std::shared_ptr<KEvent> e = handle_get_as<KEvent>(static_cast<uint32_t>(reg), kKindEvent);
  return e && e->state ? e : nullptr;
}

// The flag is stored before the waiters are notified. Waiters look at their objects again when
// nudged, so a notification sent first could find the flag still clear and leave them asleep.
uint32_t signal_event(uint32_t handle) {
  std::shared_ptr<KEvent> e = event_of(handle);
  if (!e) return kResultInvalidHandle;
  e->state->signaled.store(1, std::memory_order_release);
  notify_waitable_changed();
  return 0;
}

// No notification follows, since clearing a flag cannot end a wait.
uint32_t clear_event(uint32_t handle) {
  std::shared_ptr<KEvent> e = event_of(handle);
  if (!e) return kResultInvalidHandle;
  e->state->signaled.store(0, std::memory_order_release);
  return 0;
}

uint32_t reset_signal(uint32_t handle) {
  std::shared_ptr<KEvent> e = event_of(handle);
  if (!e) return kResultInvalidHandle;
  // Test and clear are one atomic step, so when two threads reset the same signalled event, one
  // gets 0 and the other kResultInvalidState.
  return e->state->signaled.exchange(0, std::memory_order_acq_rel) ? 0 : kResultInvalidState;
}

uint32_t close_handle(uint32_t h, Ctx* ctx) {
  if (h == kCurrentThreadHandle || h == kCurrentProcessHandle || !handle_get(h)) {
    logf(LogLevel::warning, kSvcSyncTag, "CloseHandle(0x%x): not a handle (lr=0x%llx)", h,
         static_cast<unsigned long long>(ctx->x[30]));
    return kResultInvalidHandle;
  }
  handle_close(h);
  return 0;
}

// The index comes back as 32 bits, -1 as 0xFFFFFFFF.
uint32_t wait_synchronization_call(Out<uint32_t>& index_out, uint64_t array, uint32_t count, int64_t timeout) {
  // Bounds the copy into the fixed array below. The count is unsigned, so a negative guest value
  // arrives as a huge one and is refused here too.
  if (count > static_cast<uint32_t>(kMaxWaitHandles)) return kResultOutOfRange;
  uint32_t handles[kMaxWaitHandles];
  if (count > 0) {
    const uint64_t bytes = uint64_t{count} * 4;
    // The first test catches an array that wraps past the top of the address space. With a count
    // of 0 the pointer is not looked at.
    if (array + bytes < array || !mem::is_mapped(array, bytes)) return kResultInvalidPointer;
    mem::ww::OsReadScope scope(reinterpret_cast<const void*>(array), bytes);
    std::memcpy(handles, reinterpret_cast<const void*>(array), bytes);
  }
  int index = -1;
  const uint32_t result = wait_synchronization(handles, static_cast<int>(count), timeout, &index);
  // Set after timeouts and cancellations too. The early returns above leave it unset, so x1 then
  // keeps its old value.
  index_out = static_cast<uint32_t>(index);
  return result;
}

// The console's call has no result.
void signal_pwk(uint64_t key, int32_t count) { signal_process_wide_key(key, count); }

// Both handles refer to one EventState, so a signal through either is seen through both. The
// outputs are set only once both handles exist: x1 gets the writable one, x2 the readable one.
uint32_t create_event(Out<uint32_t>& writable_out, Out<uint32_t>& readable_out) {
  auto state = std::make_shared<EventState>();
  const uint32_t writable = handle_add(std::make_shared<KEvent>(state, true));
  if (writable == 0) return kResultOutOfHandles;
  const uint32_t readable = handle_add(std::make_shared<KEvent>(state, false));
  if (readable == 0) {
    // Gives the first handle back, so a failed call leaves no entry in the handle table.
    handle_close(writable);
    return kResultOutOfHandles;
  }
  writable_out = writable;
  readable_out = readable;
  return 0;
}

}  // namespace

ZOLT_SVC_ENTRY(svc_signal_event, signal_event)
ZOLT_SVC_ENTRY(svc_clear_event, clear_event)
ZOLT_SVC_ENTRY(svc_reset_signal, reset_signal)
ZOLT_SVC_ENTRY(svc_close_handle, close_handle)
ZOLT_SVC_ENTRY(svc_wait_synchronization, wait_synchronization_call)
ZOLT_SVC_ENTRY(svc_cancel_synchronization, kernel::cancel_synchronization)
ZOLT_SVC_ENTRY(svc_arbitrate_lock, kernel::arbitrate_lock)
ZOLT_SVC_ENTRY(svc_arbitrate_unlock, kernel::arbitrate_unlock)
ZOLT_SVC_ENTRY(svc_wait_pwk, kernel::wait_process_wide_key)
ZOLT_SVC_ENTRY(svc_signal_pwk, signal_pwk)
ZOLT_SVC_ENTRY(svc_wait_for_address, kernel::wait_for_address)
ZOLT_SVC_ENTRY(svc_signal_to_address, kernel::signal_to_address)
ZOLT_SVC_ENTRY(svc_create_event, create_event)

}  // namespace zolt
