// Guest memory pools as the GPU sees them, in their least forms: the
// copy-back tracker of GPU-written pool memory (nothing is ever pending: no
// GPU work writes pool memory yet), pool copy and mirrors (off), and the
// resolve of a guest range to the buffer over its pool.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::nvn::be {
class MemoryPool;
}

namespace zolt::nvn::be::gpu {

struct Frame;

// The copy-back tracker. Nothing of the replay's own GPU work is tracked
// yet; a test hook makes ranges pending, and flushing or fetching a range
// drops the pending ranges it overlaps.
bool out_lazy();
bool out_any();
bool out_overlaps(uint64_t address, uint64_t size);
bool out_servable(uint64_t address, uint64_t size);
uint64_t out_flush(VkCommandBuffer cmd, uint64_t address, uint64_t size, int why);
void out_fetch(uint64_t address, uint64_t size, bool wait);
void out_end_submit(VkCommandBuffer cmd, uint64_t serial);
void out_reset();

// Pool copy and mirrors are off in this back end.
bool pool_copy_on();
struct MirrorSpan {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  bool servable = false;
  uint64_t bytes = 0;
};
MirrorSpan mirror_span(uint64_t address, uint64_t size);
// True when mirrored or shadowed memory was written: none here.
bool note_gpu_write(uint64_t address, uint64_t size, int why);

// A guest address range resolved to the Vulkan buffer that holds it.
struct BufRef {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t range = 0;
  bool covered = false;
};
// Pools reach the GPU only where a buffer over their memory was
// registered (the pool import is not built); any other range answers no
// buffer, not covered, with the pool warning.
BufRef resolve_buffer(uint64_t address, uint64_t size);

// What pool imports and lookups of this thread are attributed to.
extern thread_local int t_pool_reason;

void mirror_begin_submit(Frame& frame, bool phase);

namespace detail {
// Makes a range pending copy-back; `servable`: a held result serves reads.
void out_make_pending(uint64_t address, uint64_t size, bool servable = false);
// `buffer` holds the pool's memory from its byte 0; null forgets it.
void set_pool_buffer(const MemoryPool* pool, VkBuffer buffer);
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
