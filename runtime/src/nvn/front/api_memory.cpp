// Memory pools, buffers, and texture and sampler pools. A pool's GPU
// address is fixed at creation: its storage address, or for a virtual pool
// a range far above the guest window, so the two never meet.
#include "nvn/front/api_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "nvn/front/api_builders.h"
#include "nvn/front/families.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/front/nvn_types.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/front/thunk.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::front {

namespace {
// Manages the memory objects the guest places its data in. Memory, texture and sampler pools are
// host objects bound to guest blocks, whereas a buffer has no host object and keeps its whole
// state in its own tagged block. Buffers and descriptor pools refer to a memory pool, so that must
// be live first; a retired one is marked finalized because references may outlast it. Registering
// a texture or sampler writes one entry under the pool's lock and raises shared generation
// counters so that cached lookups are redone. This counter holds the next unused virtual address.
std::atomic<uint64_t> g_virtual_next{kVirtualRangeBase};
}

// Rounds the size up to a multiple of 64 KiB and hands out the counter's old value as the start:
// size 0x12345 takes 0x20000. Ranges are not given back, so two virtual pools cannot share an
// address even when one is long finalized. Relaxed order is enough because only the uniqueness of
// the result matters.
uint64_t alloc_virtual_range(uint64_t size) {
  const uint64_t step = (size + 0xFFFF) & ~uint64_t{0xFFFF};
  return g_virtual_next.fetch_add(step, std::memory_order_relaxed);
}

}  // namespace zolt::nvn::front

namespace zolt::nvn::front {
namespace {

using gpu::MemoryPool;
using gpu::Ref;
using gpu::SamplerPool;
using gpu::TexturePool;
namespace b = buffer_record;

constexpr const char* kApiMemoryTag = "nvn";
// One tebibyte. Besides refusing absurd sizes, the cap keeps the rounding in alloc_virtual_range
// from overflowing and lets sizes fit the signed gauge.
constexpr uint64_t kMaxPoolSize = 1ull << 40;

GaugeCounter g_pools_gauge("nvn.memory_pools");
GaugeCounter g_pool_bytes("nvn.memory_pools.bytes");
GaugeCounter g_buffers("nvn.buffers");
GaugeCounter g_texture_pools("nvn.texture_pools");
GaugeCounter g_sampler_pools("nvn.sampler_pools");
GaugeCounter g_texture_handles("nvn.texture_handles");
GaugeCounter g_sampler_handles("nvn.sampler_handles");

// True the first time only.
bool first(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

// Fields in guest blocks are read and written through memcpy at byte offsets, which needs neither
// alignment nor a matching C++ type.
template <class T>
T load(const void* p, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
  return v;
}
template <class T>
void store(void* p, size_t offset, T v) {
  std::memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v);
}

// --- memory pools --------------------------------------------------------

void retire_pool(MemoryPool* p) {
  // Shared by finalizing and by initializing over a live pool. It does not detach the block; the
  // caller either unbinds it or binds a new pool. The size subtracted must be the one added at
  // creation, so p->size has to stay unchanged in between.
  g_pools_gauge.sub();
  g_pool_bytes.sub(static_cast<int64_t>(p->size));
  gpu::handles_release_pool(p);
  gpu::pool_unregister(p);
  // The object can live on through references held by events, descriptor pools and virtual
  // mappings. The flag tells them the storage is gone; event_word reads it with acquire before
  // touching memory.
  p->finalized.store(1, std::memory_order_release);
}

int32_t nvnMemoryPoolInitialize(NVNmemoryPool* block, const NVNmemoryPoolBuilder* builder) {
  if (!block || !builder) return 0;
  const MemoryPoolBuilderInfo info = decode(builder);
  if (info.size == 0 || info.size > kMaxPoolSize) {
    logf(LogLevel::warning, kApiMemoryTag, "nvnMemoryPoolInitialize: size %llu is not usable, pool not created",
         static_cast<unsigned long long>(info.size));
    return 0;
  }
  const bool is_virtual = (info.flags & gpu::kPoolFlagVirtual) != 0;
  // A virtual pool needs no storage of its own, since its ranges are backed later through
  // nvnMemoryPoolMapVirtual.
  if (!is_virtual && info.memory == 0) {
    logf(LogLevel::warning, kApiMemoryTag, "nvnMemoryPoolInitialize: a non-virtual pool has no storage, pool not created");
    return 0;
  }
  static std::atomic<bool> unaligned_said{false};
  // Joining the two values with OR tests both at once: memory 0x10000000 with size 0x1800 leaves
  // 0x800 in the low bits. first runs only after a misalignment is found, so aligned pools do not
  // use up the single message.
  if (((info.memory | info.size) & 4095) != 0 && first(unaligned_said)) {
    logf(LogLevel::warning, kApiMemoryTag, "nvnMemoryPoolInitialize: storage or size is not 4096 aligned; accepted");
  }
  // Comes after the checks, so a refused call leaves the existing pool working.
  if (MemoryPool* old = gpu::live<MemoryPool>(block)) retire_pool(old);

  auto* p = new MemoryPool;
  p->storage = is_virtual ? 0 : info.memory;
  p->size = info.size;
  p->flags = info.flags;
  p->is_virtual = is_virtual ? 1 : 0;
  p->no_mirror = (info.flags & gpu::kPoolFlagNoMirror) ? 1 : 0;
  // For an ordinary pool the GPU address equals the storage address, so buffer addresses convert
  // to host memory by a plain offset.
  p->gpu_address = is_virtual ? front::alloc_virtual_range(info.size) : info.memory;
  // The fields are complete before the pool is registered and bound, as from then on other code
  // can find it.
  gpu::pool_register(p);
  gpu::bind_guest(block, p);
  g_pools_gauge.add();
  g_pool_bytes.add(static_cast<int64_t>(info.size));
  return 1;
}

void nvnMemoryPoolFinalize(NVNmemoryPool* block) {
  MemoryPool* p = gpu::live<MemoryPool>(block);
  if (!p) return;
  retire_pool(p);
  gpu::unbind_guest(block);
}

// Returns null for a virtual pool too, whose storage is 0.
void* nvnMemoryPoolMap(const NVNmemoryPool* block) {
  const MemoryPool* p = gpu::live<MemoryPool>(block);
  return p ? reinterpret_cast<void*>(p->storage) : nullptr;
}

// The host range [offset, offset + size) of a pool or buffer clipped to its
// `limit` bytes from `base`; false when nothing is left.
bool clip(uint64_t base, uint64_t limit, int64_t offset, int64_t size, uint64_t* start, uint64_t* length) {
  // A negative size turns into a huge unsigned value and is cut to what remains, so -1 means up to
  // the end. With a limit of 0x1000, offset 0xF00 and size 0x200 leave a length of 0x100. When
  // nothing is left the outputs are not written.
  if (size == 0 || offset < 0 || static_cast<uint64_t>(offset) >= limit) return false;
  *start = base + static_cast<uint64_t>(offset);
  *length = std::min(static_cast<uint64_t>(size), limit - static_cast<uint64_t>(offset));
  return true;
}

void nvnMemoryPoolFlushMappedRange(const NVNmemoryPool* block, int64_t offset, int64_t size) {
  const MemoryPool* p = gpu::live<MemoryPool>(block);
  uint64_t start = 0, length = 0;
  if (!p || p->storage == 0 || !clip(p->storage, p->size, offset, size, &start, &length)) return;
  // After a flush the texture side learns that the CPU changed these bytes, so textures built from
  // them can be brought up to date.
  texture::textures_cpu_wrote(reinterpret_cast<const void*>(start), length);
}

void nvnMemoryPoolInvalidateMappedRange(const NVNmemoryPool* block, int64_t offset, int64_t size) {
  const MemoryPool* p = gpu::live<MemoryPool>(block);
  uint64_t start = 0, length = 0;
  if (!p || p->storage == 0 || !clip(p->storage, p->size, offset, size, &start, &length)) return;
  // The opposite direction of a flush: the GPU core is told that the CPU is about to read this
  // range.
  gpu::cpu_will_read(start, length);
}

uint64_t nvnMemoryPoolGetBufferAddress(const NVNmemoryPool* block) {
  const MemoryPool* p = gpu::live<MemoryPool>(block);
  return p ? p->gpu_address : 0;
}

uint64_t nvnMemoryPoolGetSize(const NVNmemoryPool* block) {
  const MemoryPool* p = gpu::live<MemoryPool>(block);
  return p ? p->size : 0;
}

uint32_t nvnMemoryPoolGetFlags(const NVNmemoryPool* block) {
  const MemoryPool* p = gpu::live<MemoryPool>(block);
  return p ? p->flags : 0;
}

// Whether `size` bytes from `offset` lie inside `limit` bytes.
bool inside(int64_t offset, uint64_t size, uint64_t limit) {
  // The size is compared first so that limit - size cannot wrap, and no sum is formed that could
  // overflow. Offset 0x1000 with size 0x1000 just fits a limit of 0x2000.
  return offset >= 0 && size <= limit && static_cast<uint64_t>(offset) <= limit - size;
}

int32_t nvnMemoryPoolMapVirtual(NVNmemoryPool* block, int32_t count, const NVNmappingRequest* requests) {
  MemoryPool* pool = gpu::live<MemoryPool>(block);
  if (!pool || count < 0) return 0;
  // An empty batch succeeds before the requests pointer is looked at, so it may be null here.
  if (count == 0) return 1;
  if (!requests) return 0;
  static std::atomic<uint32_t> logged{0};
  static std::atomic<bool> refused_said{false};
  bool all_done = true;
  for (int32_t i = 0; i < count; ++i) {
    const NVNmappingRequest& r = requests[i];
    // Such a request is passed over without turning the result into a failure, unlike one that
    // lies outside a pool.
    if (r.virtual_offset < 0 || r.size == 0) continue;
    // A null result here makes the request an unmap. That applies to an empty pool field and
    // equally to an address where no pool is live.
    MemoryPool* physical = gpu::live<MemoryPool>(reinterpret_cast<const void*>(r.physical_pool));
    // A request past either pool would have the texture pipeline read and
    // write outside the pool's memory.
    const bool fits = inside(r.virtual_offset, r.size, pool->size) &&
                      (!physical || inside(r.physical_offset, r.size, physical->size));
    if (!fits) {
      if (first(refused_said)) {
        logf(LogLevel::warning, kApiMemoryTag,
             "nvnMemoryPoolMapVirtual: virtual 0x%llx + 0x%llx <- physical 0x%llx lies outside a pool (virtual pool "
             "0x%llx, physical pool 0x%llx bytes); request skipped",
             static_cast<unsigned long long>(r.virtual_offset), static_cast<unsigned long long>(r.size),
             static_cast<unsigned long long>(r.physical_offset), static_cast<unsigned long long>(pool->size),
             static_cast<unsigned long long>(physical ? physical->size : 0));
      }
      // Later requests are still carried out; the return value 0 tells that at least one was
      // skipped, not which one.
      all_done = false;
      continue;
    }
    // Only the first eight mappings are logged, counted over all pools.
    if (logged.fetch_add(1, std::memory_order_relaxed) < 8) {
      logf(LogLevel::info, kApiMemoryTag,
           "nvnMemoryPoolMapVirtual: virtual 0x%llx + 0x%llx <- physical pool %p + 0x%llx (storage class %d)%s",
           static_cast<unsigned long long>(r.virtual_offset), static_cast<unsigned long long>(r.size),
           reinterpret_cast<void*>(r.physical_pool), static_cast<unsigned long long>(r.physical_offset),
           r.storage_class, physical ? "" : " (unmaps the range)");
    }
    const uint64_t v = static_cast<uint64_t>(r.virtual_offset), end = v + r.size;
    {
      // The lock is taken per request, so a reader may see the state between two requests of a
      // batch but not a half-built list.
      std::lock_guard hold(pool->mapping_lock);
      std::vector<gpu::MemoryPool::VirtualMap> next;
      // One request can grow the list by two at most: a mapping split in the middle becomes two
      // pieces, and the new range is added.
      next.reserve(pool->mappings.size() + 2);
      for (const gpu::MemoryPool::VirtualMap& m : pool->mappings) {
        const uint64_t m_end = m.virtual_offset + m.size;
        // Ends are exclusive, so a mapping that merely touches the request is kept whole.
        if (m_end <= v || m.virtual_offset >= end) {
          next.push_back(m);
          continue;
        }
        // Keeps the part before the request. For a mapping of [0, 0x30000) at physical 0x100000
        // and a request for [0x10000, 0x20000), this piece is [0, 0x10000), still at 0x100000.
        if (m.virtual_offset < v) next.push_back({m.virtual_offset, v - m.virtual_offset, m.physical, m.physical_offset});
        if (m_end > end) {
          // The part behind the request must skip the physical bytes in front of it. In the same
          // example advance is 0x20000, so [0x20000, 0x30000) continues at physical 0x120000.
          const uint64_t advance = end - m.virtual_offset;
          next.push_back({end, m_end - end, m.physical, m.physical_offset + advance});
        }
      }
      // Whatever overlapped is already cut out, so an unmap needs nothing more. A new mapping
      // cannot overlap the rest, but it goes to the end: the list is not sorted by address. Its
      // reference keeps the physical pool object alive.
      if (physical) {
        next.push_back({v, r.size, Ref<MemoryPool>::share(physical), static_cast<uint64_t>(r.physical_offset)});
      }
      pool->mappings.swap(next);
    }
    // Runs after the lock is released and with the new list in place, so textures over this range
    // are re-examined against the new backing.
    texture::virtual_textures_remapped(pool, v, r.size);
  }
  return all_done ? 1 : 0;
}

void nvnMemoryPoolSetDebugLabel(NVNmemoryPool*, const char*) {}

// --- buffers -------------------------------------------------------------

bool tagged(const NVNbuffer* buf) { return buf && load<uint64_t>(buf, b::kTag) == b::kTagValue; }

// The block stores the guest address of the pool, resolved anew on each use. A pool finalized in
// the meantime gives null instead of a stale host pointer.
MemoryPool* buffer_pool(const NVNbuffer* buf) {
  return gpu::live<MemoryPool>(reinterpret_cast<const void*>(load<uint64_t>(buf, b::kPool)));
}

int32_t nvnBufferInitialize(NVNbuffer* buf, const NVNbufferBuilder* builder) {
  if (!buf || !builder) return 0;
  const BufferBuilderInfo info = decode(builder);
  MemoryPool* p = gpu::live<MemoryPool>(reinterpret_cast<const void*>(info.pool));
  const int64_t offset = static_cast<int64_t>(info.offset);
  if (!p || offset < 0) return 0;
  // Written as a subtraction after the offset is known to fit, so offset plus size cannot wrap. In
  // a pool of 0x1000 bytes, offset 0xF00 leaves 0x100, and a size of 0x200 is refused.
  if (p->size < info.offset || info.size > p->size - info.offset) {
    logf(LogLevel::warning, kApiMemoryTag, "nvnBufferInitialize: %llu+%llu bytes do not fit in a pool of %llu, buffer not created",
         static_cast<unsigned long long>(info.offset), static_cast<unsigned long long>(info.size),
         static_cast<unsigned long long>(p->size));
    return 0;
  }
  // Has to be read before the tag is written below; otherwise a new buffer would look like an old
  // one and not be counted.
  const bool had_tag = tagged(buf);
  store<uint64_t>(buf, b::kAddress, p->gpu_address + info.offset);
  store<uint64_t>(buf, b::kSize, info.size);
  store<uint64_t>(buf, b::kPool, info.pool);
  // The tag marks the block as initialized, and the calls that read the other fields check it
  // first.
  store<uint64_t>(buf, b::kTag, b::kTagValue);
  if (!had_tag) g_buffers.add();
  gpu::pool_note_placement(p, info.offset, info.size, "buffer", 0, 0, 0);
  if (gpu::installed()) gpu::prefetch_pool(p);
  return 1;
}

void nvnBufferFinalize(NVNbuffer* buf) {
  // Without this test, finalizing a block that was not initialized would lower the gauge.
  if (!tagged(buf)) return;
  g_buffers.sub();
  std::memset(buf, 0, b::kCleared);
}

// The buffer's host range in its pool, when the pool has storage the
// buffer's address lies in.
bool buffer_host(const NVNbuffer* buf, uint64_t* host) {
  const MemoryPool* p = buffer_pool(buf);
  const uint64_t address = load<uint64_t>(buf, b::kAddress);
  // Virtual pools have no single host range to point into. The address test guards the subtraction
  // below, which would wrap if the pool's block had since been initialized again at a higher
  // address.
  if (!p || p->is_virtual || p->storage == 0 || address < p->gpu_address) return false;
  *host = p->storage + (address - p->gpu_address);
  return true;
}

void* nvnBufferMap(const NVNbuffer* buf) {
  uint64_t host = 0;
  if (!tagged(buf) || !buffer_host(buf, &host)) return nullptr;
  return reinterpret_cast<void*>(host);
}

uint64_t nvnBufferGetAddress(const NVNbuffer* buf) { return tagged(buf) ? load<uint64_t>(buf, b::kAddress) : 0; }
uint64_t nvnBufferGetSize(const NVNbuffer* buf) { return tagged(buf) ? load<uint64_t>(buf, b::kSize) : 0; }
// The GPU address doubles as the debug id.
uint64_t nvnBufferGetDebugID(const NVNbuffer* buf) { return nvnBufferGetAddress(buf); }

NVNmemoryPool* nvnBufferGetMemoryPool(const NVNbuffer* buf) {
  return tagged(buf) ? reinterpret_cast<NVNmemoryPool*>(load<uint64_t>(buf, b::kPool)) : nullptr;
}

uint64_t nvnBufferGetMemoryOffset(const NVNbuffer* buf) {
  if (!tagged(buf)) return 0;
  const MemoryPool* p = buffer_pool(buf);
  const uint64_t address = load<uint64_t>(buf, b::kAddress);
  // Offset 0 is also the answer when the pool is no longer live, since the offset is worked out
  // from the pool's address and not stored in the block.
  if (!p || p->gpu_address > address) return 0;
  return address - p->gpu_address;
}

void nvnBufferFlushMappedRange(const NVNbuffer* buf, int64_t offset, int64_t size) {
  uint64_t host = 0, start = 0, length = 0;
  if (!tagged(buf) || !buffer_host(buf, &host)) return;
  // The limit is the buffer's size, not the pool's, so an oversized request does not reach into
  // whatever lies behind the buffer.
  if (!clip(host, load<uint64_t>(buf, b::kSize), offset, size, &start, &length)) return;
  texture::textures_cpu_wrote(reinterpret_cast<const void*>(start), length);
}

void nvnBufferInvalidateMappedRange(const NVNbuffer* buf, int64_t offset, int64_t size) {
  uint64_t host = 0, start = 0, length = 0;
  if (!tagged(buf) || !buffer_host(buf, &host)) return;
  if (!clip(host, load<uint64_t>(buf, b::kSize), offset, size, &start, &length)) return;
  gpu::cpu_will_read(start, length);
}

void nvnBufferSetDebugLabel(NVNbuffer*, const char*) {}

// --- texture and sampler pools -------------------------------------------

void retire_texture_pool(TexturePool* tp) {
  // Each entry's flag is 0 or 1, so the sum is the number of slots that were counted in the gauge.
  // Registration raises the gauge once per slot, which makes the two balance.
  int64_t registered = 0;
  {
    std::shared_lock hold(tp->mutex);
    for (const auto& e : tp->entries) registered += e.registered;
  }
  g_texture_handles.sub(registered);
  g_texture_pools.sub();
  // Drops the reference to the memory pool. Like retire_pool, this leaves the block's binding to
  // the caller.
  tp->pool.reset();
}

void retire_sampler_pool(SamplerPool* sp) {
  // Counts and releases in the same way as retire_texture_pool, except that the flags sit in an
  // array of their own beside the entries.
  int64_t registered = 0;
  {
    std::shared_lock hold(sp->mutex);
    for (const uint8_t r : sp->registered) registered += r;
  }
  g_sampler_handles.sub(registered);
  g_sampler_pools.sub();
  sp->pool.reset();
}

int32_t nvnTexturePoolInitialize(NVNtexturePool* block, const NVNmemoryPool* memory, int64_t offset, int32_t count) {
  if (!block) return 0;
  MemoryPool* p = gpu::live<MemoryPool>(memory);
  if (!p || count < 0) {
    static std::atomic<bool> said{false};
    if (first(said)) {
      logf(LogLevel::warning, kApiMemoryTag,
           "nvnTexturePoolInitialize: the memory pool is not a live pool or the count is negative; pool not created");
    }
    return 0;
  }
  // Done after the checks, so a refused call keeps the old pool and its registrations.
  if (TexturePool* old = gpu::live<TexturePool>(block)) retire_texture_pool(old);
  auto* tp = new TexturePool;
  tp->pool = Ref<MemoryPool>::share(p);
  tp->offset = offset;
  tp->count = count;
  // One slot per id. A count of 0 is accepted and yields a pool in which every id is out of range.
  tp->entries.resize(static_cast<size_t>(count));
  gpu::bind_guest(block, tp);
  // Keeps the guest's own pointer in the block for nvnTexturePoolGetMemoryPool, because the host
  // object holds only the resolved pool.
  store<uint64_t>(block, kPoolBlockMemoryPool, reinterpret_cast<uint64_t>(memory));
  g_texture_pools.add();
  // A new pool may take a freed one's address: what a handle resolved to
  // under the old one is asked again.
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int32_t nvnSamplerPoolInitialize(NVNsamplerPool* block, const NVNmemoryPool* memory, int64_t offset, int32_t count) {
  if (!block) return 0;
  MemoryPool* p = gpu::live<MemoryPool>(memory);
  if (!p || count < 0) {
    static std::atomic<bool> said{false};
    if (first(said)) {
      logf(LogLevel::warning, kApiMemoryTag,
           "nvnSamplerPoolInitialize: the memory pool is not a live pool or the count is negative; pool not created");
    }
    return 0;
  }
  if (SamplerPool* old = gpu::live<SamplerPool>(block)) retire_sampler_pool(old);
  auto* sp = new SamplerPool;
  sp->pool = Ref<MemoryPool>::share(p);
  sp->offset = offset;
  sp->count = count;
  sp->entries.assign(static_cast<size_t>(count), SamplerInfo{});
  // Starts all slots as unregistered, which the gauge handling in sampler_pool_store relies on.
  sp->registered.assign(static_cast<size_t>(count), 0);
  gpu::bind_guest(block, sp);
  store<uint64_t>(block, kPoolBlockMemoryPool, reinterpret_cast<uint64_t>(memory));
  g_sampler_pools.add();
  // As for a texture pool.
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void nvnTexturePoolFinalize(NVNtexturePool* block) {
  TexturePool* tp = gpu::live<TexturePool>(block);
  if (!tp) return;
  retire_texture_pool(tp);
  gpu::unbind_guest(block);
}

void nvnSamplerPoolFinalize(NVNsamplerPool* block) {
  SamplerPool* sp = gpu::live<SamplerPool>(block);
  if (!sp) return;
  retire_sampler_pool(sp);
  gpu::unbind_guest(block);
}

void nvnTexturePoolRegisterTexture(const NVNtexturePool* block, int32_t id, const NVNtexture* texture,
                                   const NVNtextureView* view) {
  TexturePool* tp = gpu::live<TexturePool>(block);
  if (!tp) return;
  // This check keeps the indexing below in bounds, as entries was sized to count when the pool was
  // made.
  if (id < 0 || id >= tp->count) {
    static std::atomic<bool> said{false};
    if (first(said)) logf(LogLevel::warning, kApiMemoryTag, "nvnTexturePoolRegister: a texture id outside the pool is ignored");
    return;
  }
  gpu::Texture* tex = gpu::live<gpu::Texture>(texture);
  // Without a view the entry gets the identity view, and has_view records that none was given.
  // Decoding happens before the lock to keep the locked part short.
  const TextureViewInfo info = view ? decode(view) : identity_view();

  // Locking is deferred so that the time spent waiting can be measured when tracing is on; both
  // branches leave the lock held.
  std::unique_lock<std::shared_mutex> hold(tp->mutex, std::defer_lock);
  if (ft::on()) {
    const uint64_t start = ft::now_ns();
    hold.lock();
    // The zone id is looked up once and reused by later calls.
    static const uint16_t zone = ft::zone_id("tex.pool_register.lock");
    ft::event(zone, start, ft::now_ns(), static_cast<uint32_t>(id));
  } else {
    hold.lock();
  }
  gpu::TexturePool::Entry& e = tp->entries[static_cast<size_t>(id)];
  // Registering the entry's own texture again keeps its reference.
  if (e.texture.get() != tex) e.texture = Ref<gpu::Texture>::share(tex);
  e.view = info;
  e.has_view = view ? 1 : 0;
  // Writing to a slot that is already registered replaces its contents but not its count, which
  // retire_texture_pool depends on.
  if (!e.registered) g_texture_handles.add();
  e.registered = 1;
  texture::tx_mark("tx.reg", tex);
  // Raised after the entry is written and while the lock is held, so code that notices the new
  // value and then locks the pool reads the new entry.
  gpu::g_tex_scan_epoch.fetch_add(1, std::memory_order_relaxed);
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  // The pool's lock is still held here. std::shared_mutex is not recursive, so nothing reached
  // from this call may lock the same pool again.
  if (tex && gpu::installed()) texture::texture_registered(tex);
}

// Images and textures share one set of slots: registering an image under id 5 replaces a texture
// registered under 5.
void nvnTexturePoolRegisterImage(const NVNtexturePool* block, int32_t id, const NVNtexture* texture,
                                 const NVNtextureView* view) {
  nvnTexturePoolRegisterTexture(block, id, texture, view);
}

// Common end of both sampler registrations, which differ only in what they decode the settings
// from. The decoding is finished before this runs, so the lock covers just the store and the
// bookkeeping.
void sampler_pool_store(const NVNsamplerPool* block, int32_t id, const SamplerInfo& info) {
  SamplerPool* sp = gpu::live<SamplerPool>(block);
  if (!sp) return;
  if (id < 0 || id >= sp->count) {
    static std::atomic<bool> said{false};
    if (first(said)) logf(LogLevel::warning, kApiMemoryTag, "nvnSamplerPoolRegister: a sampler id outside the pool is ignored");
    return;
  }
  std::unique_lock hold(sp->mutex);
  sp->entries[static_cast<size_t>(id)] = info;
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  // The gauge rises on the first registration of a slot; later ones overwrite the entry without
  // being counted again.
  if (!sp->registered[static_cast<size_t>(id)]) g_sampler_handles.add();
  sp->registered[static_cast<size_t>(id)] = 1;
}

void nvnSamplerPoolRegisterSampler(const NVNsamplerPool* block, int32_t id, const NVNsampler* sampler) {
  sampler_pool_store(block, id, decode(sampler));
}

void nvnSamplerPoolRegisterSamplerBuilder(const NVNsamplerPool* block, int32_t id, const NVNsamplerBuilder* builder) {
  sampler_pool_store(block, id, decode(builder));
}

// The template argument names the host type the block must be bound to. The field is read only
// after that check, so an uninitialized block gives null instead of stray bytes.
template <class P>
NVNmemoryPool* pool_memory(const void* block) {
  return gpu::live<P>(block) ? reinterpret_cast<NVNmemoryPool*>(load<uint64_t>(block, kPoolBlockMemoryPool)) : nullptr;
}
template <class P>
int64_t pool_offset(const void* block) {
  const P* p = gpu::live<P>(block);
  return p ? p->offset : 0;
}
template <class P>
int32_t pool_count(const void* block) {
  const P* p = gpu::live<P>(block);
  return p ? p->count : 0;
}

NVNmemoryPool* nvnTexturePoolGetMemoryPool(const NVNtexturePool* b) { return pool_memory<TexturePool>(b); }
int64_t nvnTexturePoolGetMemoryOffset(const NVNtexturePool* b) { return pool_offset<TexturePool>(b); }
int32_t nvnTexturePoolGetSize(const NVNtexturePool* b) { return pool_count<TexturePool>(b); }
NVNmemoryPool* nvnSamplerPoolGetMemoryPool(const NVNsamplerPool* b) { return pool_memory<SamplerPool>(b); }
int64_t nvnSamplerPoolGetMemoryOffset(const NVNsamplerPool* b) { return pool_offset<SamplerPool>(b); }
int32_t nvnSamplerPoolGetSize(const NVNsamplerPool* b) { return pool_count<SamplerPool>(b); }
void nvnTexturePoolSetDebugLabel(NVNtexturePool*, const char*) {}
void nvnSamplerPoolSetDebugLabel(NVNsamplerPool*, const char*) {}

}  // namespace

// Each entry point above needs a line here to be reachable by the guest, as the functions
// themselves are local to this unit.
void register_api_memory() {
  NVN_REGISTER(nvnMemoryPoolInitialize);
  NVN_REGISTER(nvnMemoryPoolSetDebugLabel);
  NVN_REGISTER(nvnMemoryPoolFinalize);
  NVN_REGISTER(nvnMemoryPoolMap);
  NVN_REGISTER(nvnMemoryPoolFlushMappedRange);
  NVN_REGISTER(nvnMemoryPoolInvalidateMappedRange);
  NVN_REGISTER(nvnMemoryPoolGetBufferAddress);
  NVN_REGISTER(nvnMemoryPoolMapVirtual);
  NVN_REGISTER(nvnMemoryPoolGetSize);
  NVN_REGISTER(nvnMemoryPoolGetFlags);
  NVN_REGISTER(nvnTexturePoolInitialize);
  NVN_REGISTER(nvnTexturePoolSetDebugLabel);
  NVN_REGISTER(nvnTexturePoolFinalize);
  NVN_REGISTER(nvnTexturePoolRegisterTexture);
  NVN_REGISTER(nvnTexturePoolRegisterImage);
  NVN_REGISTER(nvnTexturePoolGetMemoryPool);
  NVN_REGISTER(nvnTexturePoolGetMemoryOffset);
  NVN_REGISTER(nvnTexturePoolGetSize);
  NVN_REGISTER(nvnSamplerPoolInitialize);
  NVN_REGISTER(nvnSamplerPoolSetDebugLabel);
  NVN_REGISTER(nvnSamplerPoolFinalize);
  NVN_REGISTER(nvnSamplerPoolRegisterSampler);
  NVN_REGISTER(nvnSamplerPoolRegisterSamplerBuilder);
  NVN_REGISTER(nvnSamplerPoolGetMemoryPool);
  NVN_REGISTER(nvnSamplerPoolGetMemoryOffset);
  NVN_REGISTER(nvnSamplerPoolGetSize);
  NVN_REGISTER(nvnBufferInitialize);
  NVN_REGISTER(nvnBufferSetDebugLabel);
  NVN_REGISTER(nvnBufferFinalize);
  NVN_REGISTER(nvnBufferMap);
  NVN_REGISTER(nvnBufferGetAddress);
  NVN_REGISTER(nvnBufferFlushMappedRange);
  NVN_REGISTER(nvnBufferInvalidateMappedRange);
  NVN_REGISTER(nvnBufferGetMemoryPool);
  NVN_REGISTER(nvnBufferGetMemoryOffset);
  NVN_REGISTER(nvnBufferGetSize);
  NVN_REGISTER(nvnBufferGetDebugID);
}

}  // namespace zolt::nvn::front
