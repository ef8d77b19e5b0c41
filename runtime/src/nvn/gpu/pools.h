// Guest memory pools as the GPU sees them: every GPU address range resolves
// to a Vulkan buffer over the pool's own host memory (imported whole, in
// overlapping chunks or lazily in cells), or over a shadow copy when pool
// copy is on; ranges no pool can serve get the dummy buffer.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>

#include "core/once_answer.h"
#include "nvn/gpu/pool_copy.h"

namespace zolt::nvn::gpu {
class MemoryPool;
}

namespace zolt::nvn::gpu {

struct Frame;

// The copy-back of GPU writes to pool memory made through device-local
// copies (nvn/gpu/pool_out.h has the rest). `out_overlaps`: an entry not
// yet copied overlaps the range; `out_servable`: the range can be read from
// a mirror now; `out_flush` copies back now, in `cmd`, what overlaps
// (`size` all ones: everything) and answers the bytes; `out_fetch` brings
// the range's results to the CPU (from the guard handler, or when the CPU
// will read it in lazy mode). `out_any`: some entry's copy back is still
// to be recorded; `out_tracked`: some entry at all, also one whose copy is
// recorded and not yet known complete.
namespace detail {
// [nvn] compute_out_lazy as first read: -1 until then.
extern std::atomic<int> out_lazy_setting;
bool read_out_lazy();
}  // namespace detail
// Pool copy (pool_copy_on) overrides the setting. Inline: every draw asks.
inline bool out_lazy() { return once_answer(detail::out_lazy_setting, detail::read_out_lazy) && !pool_copy_on(); }
bool out_any();
bool out_tracked();
// Page-rounded bounds of every entry, for a quick test of many ranges;
// false when nothing is to copy back.
bool out_span(uint64_t* lo, uint64_t* hi);
// Changes whenever some entry is added, copied or dropped; never 0.
uint64_t out_generation();
bool out_overlaps(uint64_t address, uint64_t size);
bool out_servable(uint64_t address, uint64_t size);
uint64_t out_flush(VkCommandBuffer cmd, uint64_t address, uint64_t size, int why);
void out_fetch(uint64_t address, uint64_t size, bool from_fault);
void out_end_submit(VkCommandBuffer cmd, uint64_t serial);
void out_reset();

struct MirrorSpan {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  bool servable = false;
  uint64_t bytes = 0;
};
MirrorSpan mirror_span(uint64_t address, uint64_t size);
// The GPU wrote pool memory directly; with pool copy the write is recorded
// to land in guest memory once its serial completes (`written`, when known,
// names the buffer that holds the bytes). True when a valid mirror page was
// hit.
bool note_gpu_write(uint64_t address, uint64_t size, int why, VkBuffer written = VK_NULL_HANDLE);

// A guest address range resolved to the Vulkan buffer that holds it.
struct BufRef {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t range = 0;
  bool covered = false;
};
// `range`: bytes from `offset` to the end of the buffer's chunk; `covered`:
// `range` holds all of `size`. Never fails: the dummy buffer stands in.
BufRef resolve_buffer(uint64_t address, uint64_t size);
namespace detail {
extern std::atomic<bool> any_pool_buffer_hook;
}  // namespace detail
// A test has put a buffer of its own in place of a pool's
// (detail::set_pool_buffer). Inline: every buffer binding of a draw asks.
inline bool pool_buffers_hooked() { return detail::any_pool_buffer_hook.load(std::memory_order_relaxed); }

struct PoolGpu;
struct PoolChunk;
// resolve_buffer, also telling the pool, its GPU side and the address's
// offset from the GPU side's base when a pool served the range.
BufRef resolve_in_pool(uint64_t address, uint64_t size, gpu::MemoryPool** pool_out, PoolGpu** gpu_out, uint64_t* rel_out);

// The 64 KiB "nvn dummy buffer": zero but for the (0, 0, 0, 1.0) floats
// at 0xffe0 (65504) and the (0, 0, 0, 1) integers at 0xfff0 (65520); made
// on first call, null without a device. The replay's shutdown destroys it,
// after the texture pipeline has forgotten its views of it.
VkBuffer dummy_buffer();
// The buffer if it has been made; never makes it.
VkBuffer dummy_buffer_made();
void dummy_buffer_destroy();
// The NVN flags of the pool holding the address, 0 when none.
uint32_t pool_flags_at(uint64_t address);
// True when the range lies in a lazy pool and is not resident yet, so the
// texture pipeline untiles on the CPU instead of importing it.
bool pool_lazy_wants_cpu(uint64_t address, uint64_t size);
struct PoolLazyStats {
  bool lazy_on = false;
  int64_t live_bytes = 0;
  uint64_t imported_bytes = 0;
  uint64_t cells = 0;
  uint64_t spans = 0;
  uint64_t drops = 0;
  uint64_t cpu_untiles = 0;
};
PoolLazyStats pool_lazy_stats();
// Bytes ever imported lazily, from any thread.
uint64_t pool_lazy_imported_bytes();
// Drops lazy cells and spans unused for [nvn] pool_lazy_idle presents
// (pool copy: pool_copy_idle) whose last use has completed.
void lazy_drop_idle();
// Destroys one cell or span of a registered pool unless its shadow has
// landings pending.
bool pool_drop_chunk_if_live(PoolGpu* gpu, PoolChunk* chunk);
// Destroys a GPU side and all it imported, now.
void pool_gpu_destroy(PoolGpu* gpu);
// Destroys it once the work queued so far is done (at once without a back end).
void destroy_pool_gpu(PoolGpu* gpu);
// Stops the import and landing threads and destroys every GPU side; a
// later back end starts afresh.
void pool_shutdown();

// What pool imports and lookups of this thread are attributed to. Constant
// initialised, so a draw that sets it reaches it with no init check.
extern thread_local constinit int t_pool_reason __attribute__((tls_model("initial-exec")));

void mirror_begin_submit(Frame& frame, bool phase);

// The device facts pool imports and decisions read.
struct PoolDeviceFacts {
  bool host_import = true;
  uint64_t host_alignment = 4096;  // imports also align to the host page
  uint64_t max_buffer_size = 0;
  uint32_t device_type = 0;
  uint64_t largest_local_heap = 0;
};

namespace detail {
// Makes a range pending copy-back with no buffers behind it; `servable`:
// reads may be served while it is pending.
void out_make_pending(uint64_t address, uint64_t size, bool servable = false);
// `buffer` holds the pool's memory from its byte 0; null forgets it. Such
// a pool is never imported.
void set_pool_buffer(const gpu::MemoryPool* pool, VkBuffer buffer);
// A stand-in for the back end's device facts; null restores them.
void set_device_facts(const PoolDeviceFacts* facts);
// Forgets the settings read once, so a test can change them.
void reset_pool_settings();
}  // namespace detail

}  // namespace zolt::nvn::gpu
