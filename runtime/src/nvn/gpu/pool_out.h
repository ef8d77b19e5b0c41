// Compute write-back: GPU work that writes pool memory through a
// device-local copy (a mirror chunk or a shadow buffer) registers each
// write as an entry, and the bytes are copied back to the pool's host
// memory at the end of the submission, before a GPU reader, or, in lazy
// mode, only once the CPU touches the guarded pages or says it will read
// them. The tracker's state is under one mutex; the calls that answer
// "anything here?" reject without it.
#pragma once

#include <volk.h>

#include <cstdint>
#include <mutex>

#include "core/owned_mutex.h"
#include "nvn/gpu/pools.h"

namespace zolt::nvn::gpu {

struct Mirror;

// The written copy of an entry with exactly a range: where the GPU wrote
// it, and whether the range can be read from the mirror now.
struct OutExact {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  bool servable = false;
};
OutExact out_exact(uint64_t address, uint64_t size);
// Registers a GPU write of [address, address + size) held in `src` at
// `src_offset` that must reach `dst` (the pool); true when an entry for
// the same range and mirror was refreshed.
bool out_add(uint64_t address, uint64_t size, VkBuffer src, uint64_t src_offset, const BufRef& dst);
// Submission start: drops the entries whose copy has completed.
void out_retire();
void out_log();
uint64_t out_bytes_total();
// A mirror whose pages may be guarded; the first one installs the guard
// handler.
void out_register(Mirror* mirror);
// Drops the entries of a mirror that goes away.
void out_unregister(Mirror* mirror);

// The fault handler must not wait on a lock its thread holds or on work
// only its thread can submit. These mark the threads that hold the
// device's queue mutex, and the back end's own threads.
class QueueHold {
 public:
  explicit QueueHold(OwnedMutex& queue_mutex);
  ~QueueHold();
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  OwnedMutex& mu_;
};
bool this_thread_holds_queue();
void mark_backend_thread();

struct OutStats {
  uint64_t entries = 0;
  uint64_t held = 0;              // held and not copied now
  uint64_t end_bytes = 0;         // copied at the end of submissions
  uint64_t reader_bytes = 0;      // copied before GPU readers
  uint64_t reader_flushes = 0;
  uint64_t touch_bytes = 0;       // fetched after a CPU touch of a guard
  uint64_t touch_copies = 0;
  uint64_t invalidate_bytes = 0;  // fetched because the CPU will read
  uint64_t invalidate_copies = 0;
  uint64_t held_total = 0;
  uint64_t sent_cpu_read = 0;     // copied at once: the CPU read the pages
  uint64_t sent_unguardable = 0;  // copied at once: the pages could not be guarded
  uint64_t guard_calls = 0;       // pages the guard handler was called for
  uint64_t unguarded_no_wait = 0; // of those, on threads that may not wait
  uint64_t wait_timeouts = 0;
};
OutStats out_stats();
void out_reset_settings();

namespace detail {
// The flush reason's name in the log; unknown reasons count as 0.
const char* out_reason_name(int reason);
// How long a fetch waits each time for the submission that wrote its
// range (5 s; tests shorten it). 0 restores it.
void set_out_wait_ns(uint64_t ns);
}  // namespace detail

}  // namespace zolt::nvn::gpu
