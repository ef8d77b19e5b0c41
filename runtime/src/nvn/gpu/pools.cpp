#include "nvn/gpu/pools.h"

#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "nvn/front/memory_pool.h"
#include "nvn/front/pool_registry.h"

namespace zolt::nvn::be::gpu {

thread_local int t_pool_reason = 0;

namespace {

struct Pending {
  uint64_t begin, end;
  bool servable;
};
// Render thread only, like every caller of the tracker.
std::vector<Pending> g_pending;
std::unordered_map<const MemoryPool*, VkBuffer> g_pool_buffers;

uint64_t page_down(uint64_t a) { return a & ~0xfffull; }
uint64_t page_up(uint64_t a) { return a > ~0xfffull ? ~0ull : (a + 0xfff) & ~0xfffull; }

bool overlaps(const Pending& p, uint64_t address, uint64_t size) {
  const uint64_t end = size > ~0ull - address ? ~0ull : address + size;
  return page_down(address) < p.end && p.begin < page_up(end);
}

uint64_t drop_overlapping(uint64_t address, uint64_t size) {
  uint64_t bytes = 0;
  std::erase_if(g_pending, [&](const Pending& p) {
    if (!overlaps(p, address, size)) return false;
    bytes += p.end - p.begin;
    return true;
  });
  return bytes;
}

}  // namespace

bool out_lazy() { return false; }
bool out_any() { return !g_pending.empty(); }
bool out_overlaps(uint64_t address, uint64_t size) {
  if (size == 0) return false;
  for (const Pending& p : g_pending)
    if (overlaps(p, address, size)) return true;
  return false;
}
bool out_servable(uint64_t address, uint64_t size) {
  for (const Pending& p : g_pending)
    if (overlaps(p, address, size) && !p.servable) return false;
  return true;
}
uint64_t out_flush(VkCommandBuffer, uint64_t address, uint64_t size, int) { return drop_overlapping(address, size); }
void out_fetch(uint64_t address, uint64_t size, bool) { drop_overlapping(address, size); }
void out_end_submit(VkCommandBuffer, uint64_t) { g_pending.clear(); }
void out_reset() { g_pending.clear(); }

bool pool_copy_on() { return false; }
MirrorSpan mirror_span(uint64_t, uint64_t) { return {}; }
bool note_gpu_write(uint64_t, uint64_t, int) { return false; }

BufRef resolve_buffer(uint64_t address, uint64_t size) {
  const PoolHit hit = pool_lookup(address);
  if (hit.pool) {
    const auto it = g_pool_buffers.find(hit.pool);
    if (it != g_pool_buffers.end() && hit.offset < hit.pool->size) {
      const uint64_t range = hit.pool->size - hit.offset;
      return {it->second, hit.offset, range, size <= range};
    }
  }
  logf(LogLevel::warning, "nvn.pool", "GPU address 0x%llx (+0x%llx) is not in an importable memory pool: the dummy buffer is bound",
       static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
  return {VK_NULL_HANDLE, 0, 65536, false};
}

void detail::out_make_pending(uint64_t address, uint64_t size, bool servable) {
  g_pending.push_back({page_down(address), page_up(address + size), servable});
}

void detail::set_pool_buffer(const MemoryPool* pool, VkBuffer buffer) {
  if (buffer)
    g_pool_buffers[pool] = buffer;
  else
    g_pool_buffers.erase(pool);
}

void mirror_begin_submit(Frame&, bool) {}

}  // namespace zolt::nvn::be::gpu
