// Pool copy: pools served by host-visible shadow copies instead of imports.
// Binds copy guest pages into the shadow once per page per job; GPU writes
// are recorded with their serial and land back in guest memory once the
// timeline reaches it, on the first thread that sees it or on the landing
// thread "nvn-pool-land".
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>

#include "core/once_answer.h"

namespace zolt::nvn::gpu {

struct PoolGpu;
struct PoolChunk;

namespace detail {
// The decision once made: -1 until then.
extern std::atomic<int> pool_copy_answer;
bool pool_copy_decide();
}  // namespace detail
// Asked several times a draw: the final answer inline, the decision out of
// line until there is one.
inline bool pool_copy_on() { return once_answer(detail::pool_copy_answer, detail::pool_copy_decide); }
uint64_t pool_copy_cell();
uint32_t pool_copy_idle();
// A pool was ever set up for copy.
bool pool_copy_any();

void pcopy_pool_init(PoolGpu* pool);
// Fills `chunk` with a new shadow of [offset, offset + length); false when
// none can be made (the caller imports instead).
bool pcopy_alloc(PoolGpu* pool, PoolChunk* chunk, uint64_t offset, uint64_t length, const char* label);
void pcopy_evict_for(uint64_t bytes);
PoolChunk* pcopy_span(PoolGpu* pool, uint64_t offset, uint64_t length, bool* made);
// Copies the range's guest pages into the shadow; `length` 0: to its end.
void pcopy_touch(PoolGpu* pool, PoolChunk* shadow, uint64_t offset, uint64_t length);
void pool_copy_touch(uint64_t address, uint64_t length);
void pcopy_note_write(uint64_t address, uint64_t length, VkBuffer written);
// Lands every recorded write whose serial is at most `completed`.
void pcopy_land(uint64_t completed);
// The timeline reached `value` and is about to say so: the writes up to it
// land first, so a waiter that sees the serial done finds them in guest
// memory. Takes the landing locks; never call it holding a pool-copy lock.
void pcopy_land_before_completed(uint64_t value);
// This thread is landing writes now.
bool pcopy_landing_here();
bool pcopy_busy(const PoolChunk* shadow);
void pcopy_free(PoolChunk* shadow);
void pcopy_log_summary(uint32_t presents);
void pcopy_shutdown();
void pcopy_reset_settings();
// The device facts changed: the next ask decides again.
void pcopy_forget_decision();

struct PoolCopyStats {
  int64_t live_bytes = 0;
  uint64_t live_shadows = 0;
  uint64_t freed = 0;
  uint64_t spans = 0;
  uint64_t cap_drops = 0;
  uint64_t fallbacks = 0;
  uint64_t unreadable = 0;
  uint64_t writes = 0;
  uint64_t unmatched = 0;
  uint64_t span_writes = 0;
  uint64_t copied = 0;
  uint64_t landed = 0;
  uint64_t waiting = 0;
};
PoolCopyStats pool_copy_stats();
// Bytes ever copied into shadows and landed back in guest memory, from any
// thread, without the records lock.
uint64_t pool_copy_copied_bytes();
uint64_t pool_copy_landed_bytes();

namespace detail {
// The auto decision from device facts, without the log line.
bool decide_pool_copy_auto(bool host_import, uint32_t device_type, uint64_t largest_local_heap);
}  // namespace detail

}  // namespace zolt::nvn::gpu
