/*
 * Files textures by host address and by virtual pool, so that a CPU write or a pool remap can be
 * turned into the set of textures it touches. Those searches collect references under g_mu, drop
 * the lock, and only then mark each texture through mark_texture_cpu_dirty, which advances the
 * texture's generation and the global scan epoch. Virtual textures have no single address, so the
 * read, hash and pointer functions first resolve their pool mappings into host segments. Links
 * between textures and GPU records sit under a second lock, g_users_mu, which is taken after g_mu
 * where both are held.
 */
#include "nvn/texture/texture_registry.h"
#include "core/atomic_ref.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/tex_hash.h"

namespace zolt::nvn::texture {

// Set once background preparation runs; every registering thread reads it.
std::atomic<uint8_t> g_tex_prep_on{0};

namespace {

// The texture registry is the process's: every game thread registers and looks up textures.
std::mutex g_mu;
// Keyed by storage address. A multimap, because several textures may be filed over the same
// storage.
std::multimap<uint64_t, gpu::Texture*> g_index;
std::vector<gpu::Texture*> g_virtual;
// The largest storage ever filed: how far below a write a texture that
// covers it can start.
uint64_t g_largest = 0;

// The callbacks take g_mu, so the gauges must not be read by a thread that already holds it. The
// one instance is declared after the mutex and both containers, so it is destroyed before them and
// the callbacks are gone by the time those go.
struct RegistryGauges {
  RegistryGauges() {
    gauge_register("nvn.texture_registry", [] {
      std::lock_guard hold(g_mu);
      return static_cast<int64_t>(g_index.size());
    });
    gauge_register("nvn.texture_registry.virtual", [] {
      std::lock_guard hold(g_mu);
      return static_cast<int64_t>(g_virtual.size());
    });
  }
  ~RegistryGauges() {
    gauge_unregister("nvn.texture_registry");
    gauge_unregister("nvn.texture_registry.virtual");
  }
};
// The registry's gauges, registered once a process.
RegistryGauges g_gauges;

// The scan epoch t_seen was filled in. The starting value makes a thread's first call clear the
// table.
thread_local uint64_t t_epoch = ~0ull;
// Handles this thread has already looked up in the current epoch, one key per slot, with 0 as an
// empty slot.
thread_local uint64_t t_seen[256];

// A test recorder of registry calls.
std::atomic<bool> g_record{false};
std::mutex g_calls_mu;
std::vector<detail::TexCall> g_calls;

// Costs one relaxed load while recording is off. The object pointer is kept without a reference,
// so it identifies the object and may outlive it.
void note(const char* what, const void* object, uint64_t a = 0, uint64_t b = 0, int64_t c = 0, int64_t d = 0) {
  if (!g_record.load(std::memory_order_relaxed)) return;
  std::lock_guard hold(g_calls_mu);
  g_calls.push_back({what, object, a, b, c, d});
}

uint64_t address_of(const gpu::Texture* t) { return reinterpret_cast<uint64_t>(t->storage); }

// One piece of a virtual texture that lies in host memory.
struct VSeg {
  uint64_t offset = 0;  // from the texture's start
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  gpu::Ref<gpu::MemoryPool> pool;  // keeps the bytes alive
};

bool is_virtual(const gpu::Texture* t) { return t && t->held_pool && t->storage_size > 0; }

// Resolves the mappings that overlap the texture into host pieces with offsets from the texture's
// start. Pieces come in the order of the mapping list, not sorted, and unmapped parts give no
// piece. False means not virtual; a virtual texture with nothing mapped returns true and an empty
// list. Each piece holds its backing pool, so callers can read the bytes after mapping_lock is
// released.
bool virtual_segments(gpu::Texture* t, std::vector<VSeg>* out) {
  if (!is_virtual(t)) return false;
  gpu::MemoryPool* vp = t->held_pool.get();
  const uint64_t begin = t->held_offset, end = t->held_offset + t->storage_size;
  std::lock_guard hold(vp->mapping_lock);
  for (const gpu::MemoryPool::VirtualMap& m : vp->mappings) {
    const uint64_t start = std::max(begin, m.virtual_offset);
    const uint64_t stop = std::min(end, m.virtual_offset + m.size);
    if (start >= stop) continue;
    gpu::MemoryPool* backing = m.physical.get();
    if (!backing || backing->storage == 0) continue;
    // For example, a texture at 0x20000 in its pool and a mapping at virtual 0x10000, physical
    // 0x4000, size 0x20000: start is 0x20000, so at is 0x4000 + 0x10000 = 0x14000 and the piece's
    // offset is 0.
    const uint64_t at = m.physical_offset + (start - m.virtual_offset);
    // The first test catches a sum that wrapped around. The last compares against the room left
    // after at, so it cannot overflow itself. A mapping that runs past its backing is skipped
    // whole, not shortened.
    if (at < m.physical_offset || at > backing->size || stop - start > backing->size - at) continue;
    out->push_back({start - begin, reinterpret_cast<const uint8_t*>(backing->storage + at), stop - start,
                    gpu::Ref<gpu::MemoryPool>::share(backing)});
  }
  return true;
}

// Offsets count from the texture's start. The list is flat pairs of begin and end, so both values
// go in under one lock; otherwise two threads could interleave their halves. Empty ranges are
// dropped.
void add_dirty_range(gpu::Texture* t, uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  std::lock_guard hold(t->pipe_mutex);
  t->pipe_list.push_back(begin);
  t->pipe_list.push_back(end);
}

// Only traces the write. The callers set the dirty state themselves.
void mark_written(gpu::Texture* t, uint64_t a, uint64_t b) {
  if (ft::on()) ft::mark("tx.flush", t->id);
  tev(t, "cpu_wrote", a, b);
}

// Decides whether two textures could share one GPU image. Size, layout, format and shape must all
// agree, since equal addresses alone say nothing about how the bytes are read.
bool same_image(const gpu::Texture* a, const gpu::Texture* b) {
  const gpu::TextureBuilderInfo& p = a->info;
  const gpu::TextureBuilderInfo& q = b->info;
  return a->storage_size == b->storage_size && a->levels == b->levels && a->layers == b->layers &&
         a->format == b->format && a->block_linear == b->block_linear && a->block_height == b->block_height &&
         p.target == q.target && p.width == q.width && p.height == q.height && p.depth == q.depth &&
         p.samples == q.samples;
}

}  // namespace

namespace tex {
namespace {
// Guards every record's list of users and the pointers it names.
std::mutex g_users_mu;
}  // namespace

// Links both ways under one lock, so a record's users and the textures' pointers agree. Several
// textures may name the same record.
void attach_gpu(gpu::Texture* t, TexGpu* g) {
  std::lock_guard hold(g_users_mu);
  t->gpu = g;
  g->users.push_back(t);
}

// Unlinks the record and hands it to the caller. The exchange under the lock means that of two
// racing callers one gets the record and the other null.
TexGpu* take_gpu(gpu::Texture* t) {
  std::lock_guard hold(g_users_mu);
  TexGpu* g = std::exchange(t->gpu, nullptr);
  // A record lives while a texture names it: shutdown clears every user
  // before it frees the records.
  if (g) std::erase(g->users, t);
  return g;
}

void detach_users(const std::vector<TexGpu*>& records) {
  std::lock_guard hold(g_users_mu);
  for (TexGpu* g : records) {
    // A texture in the list may have been given another record since, so its pointer is cleared
    // only if it still names this one.
    for (gpu::Texture* t : g->users)
      if (t->gpu == g) t->gpu = nullptr;
    g->users.clear();
  }
}
TexGpu* gpu_now(const gpu::Texture* t) {
  std::lock_guard hold(g_users_mu);
  return t->gpu;
}

// The count advances with each mark_texture_cpu_dirty, so two readings that differ mean the
// texture was marked in between.
uint64_t flush_generation(const gpu::Texture* t) {
  return zolt::AtomicRef<uint64_t>(const_cast<gpu::Texture*>(t)->pipe_value).load(std::memory_order_acquire);
}

}  // namespace tex

}  // namespace zolt::nvn::texture


namespace zolt::nvn::texture {

void texture_registry_add(gpu::Texture* t) {
  note("texture_registry_add", t);
  if (!t || !t->storage) return;
  std::lock_guard hold(g_mu);
  g_index.emplace(address_of(t), t);
  // Never lowered on removal. A value that is too large only lengthens the walk in
  // textures_cpu_wrote, while one that is too small would make it miss textures.
  g_largest = std::max(g_largest, t->storage_size);
}

// The storage pointer must still be the one the texture was filed under, since it is the search
// key. Other textures at the same address stay filed.
void texture_registry_remove(gpu::Texture* t) {
  note("texture_registry_remove", t);
  if (!t || !t->storage) return;
  std::lock_guard hold(g_mu);
  auto [lo, hi] = g_index.equal_range(address_of(t));
  for (auto it = lo; it != hi; ++it) {
    if (it->second == t) {
      g_index.erase(it);
      return;
    }
  }
}

void texture_registry_add_virtual(gpu::Texture* t) {
  if (!t || !t->held_pool) return;
  note("texture_registry_add_virtual", t);
  std::lock_guard hold(g_mu);
  g_virtual.push_back(t);
}

// Needs held_pool still set: once the texture has let go of its pool this does nothing, and the
// list would keep the pointer.
void texture_registry_remove_virtual(gpu::Texture* t) {
  if (!t || !t->held_pool) return;
  note("texture_registry_remove_virtual", t);
  std::lock_guard hold(g_mu);
  g_virtual.erase(std::remove(g_virtual.begin(), g_virtual.end(), t), g_virtual.end());
}

size_t texture_registry_size() {
  std::lock_guard hold(g_mu);
  return g_index.size();
}

// Finds every filed texture the range [w0, w1) touches, through pool mappings and through the
// address index. Locks nest as g_mu, then the pool's mapping_lock, then the texture's pipe_mutex
// inside add_dirty_range.
void textures_cpu_wrote(const void* address, uint64_t size) {
  note("textures_cpu_wrote", address, reinterpret_cast<uint64_t>(address), size);
  static const uint16_t zone = ft::zone_id("tex.cpu_wrote");
  ft::Scope timed(zone);
  const uint64_t w0 = reinterpret_cast<uint64_t>(address), w1 = w0 + size;
  // References, because the textures are used after g_mu is released and could otherwise be
  // destroyed by then.
  std::vector<gpu::Ref<gpu::Texture>> hits;
  {
    std::lock_guard hold(g_mu);
    for (gpu::Texture* t : g_virtual) {
      gpu::MemoryPool* vp = t->held_pool.get();
      const uint64_t t0 = t->held_offset, t1 = t->held_offset + t->storage_size;
      bool hit = false;
      std::lock_guard pool_hold(vp->mapping_lock);
      for (const gpu::MemoryPool::VirtualMap& m : vp->mappings) {
        const gpu::MemoryPool* backing = m.physical.get();
        if (!backing || backing->storage == 0) continue;
        const uint64_t h0 = backing->storage + m.physical_offset, h1 = h0 + m.size;
        if (h0 >= w1 || h1 <= w0) continue;
        if (m.virtual_offset >= t1 || m.virtual_offset + m.size <= t0) continue;
        // One flag for all mappings, so a texture reached through several of them is listed once
        // though it may gain several ranges.
        hit = true;
        // The written part in virtual offsets, clipped to the texture.
        const uint64_t v0 = std::max(m.virtual_offset + (std::max(w0, h0) - h0), t0);
        // For example, a mapping at virtual 0x10000 backed by host 0x5000 and a write to 0x5800 up
        // to 0x5900: v0 is 0x10800 and v1 is 0x10900. A texture starting at 0x10000 gets the range
        // 0x800 to 0x900.
        const uint64_t v1 = std::min(m.virtual_offset + (std::min(w1, h1) - h0), t1);
        if (v0 < v1) add_dirty_range(t, v0 - t0, v1 - t0);
      }
      if (hit) hits.push_back(gpu::Ref<gpu::Texture>::share(t));
    }
    // Walk down from the last texture starting below the write's end; a
    // texture that starts more than the largest storage below the write
    // cannot reach it.
    auto it = g_index.lower_bound(w1);
    while (it != g_index.begin()) {
      --it;
      const uint64_t a = it->first;
      const uint64_t s = std::max<uint64_t>(it->second->storage_size, 1);
      if (a < w1 && a + s > w0) {
        // Smaller textures may start higher yet end before the write, so a miss does not end the
        // walk. With a largest size of 0x1000 and a write at 0x5000, one at 0x4800 of 0x400 bytes
        // is passed over, and the first miss at 0x4000 or lower stops it.
        hits.push_back(gpu::Ref<gpu::Texture>::share(it->second));
      } else if (a + std::max<uint64_t>(g_largest, 1) <= w0) {
        break;
      }
    }
  }
  timed.set_arg(static_cast<uint32_t>(hits.size()));
  for (const gpu::Ref<gpu::Texture>& t : hits) {
    mark_written(t.get(), w0, size);
    // Raised first, so the flag is already set when mark_texture_cpu_dirty calls into texture
    // preparation.
    t->cpu_written.store(1, std::memory_order_release);
    texture::mark_texture_cpu_dirty(t.get());
  }
}

void virtual_textures_remapped(const gpu::MemoryPool* pool, uint64_t offset, uint64_t size) {
  note("virtual_textures_remapped", pool, offset, size);
  std::vector<gpu::Ref<gpu::Texture>> hits;
  {
    std::lock_guard hold(g_mu);
    for (gpu::Texture* t : g_virtual) {
      if (t->held_pool.get() != pool) continue;
      if (t->held_offset >= offset + size || t->held_offset + t->storage_size <= offset) continue;
      hits.push_back(gpu::Ref<gpu::Texture>::share(t));
    }
  }
  for (const gpu::Ref<gpu::Texture>& t : hits) {
    const uint64_t t0 = t->held_offset;
    // Clips the remap to the texture. A texture of 0x20000 bytes at 0x20000 and a remap of 0x18000
    // bytes at 0x10000 give the range 0 to 0x8000. The overlap test above ensures it is not empty.
    add_dirty_range(t.get(), std::max(offset, t0) - t0, std::min(offset + size, t0 + t->storage_size) - t0);
    mark_written(t.get(), offset, size);
    t->cpu_written.store(1, std::memory_order_release);
    texture::mark_texture_cpu_dirty(t.get());
  }
}

bool texture_gather_virtual(gpu::Texture* t, std::vector<uint8_t>& out) {
  std::vector<VSeg> segs;
  if (!virtual_segments(t, &segs)) return false;
  // Zeroes the whole buffer first, so unmapped parts read as zero and bytes from an earlier use of
  // the vector do not remain.
  out.assign(t->storage_size, 0);
  for (const VSeg& s : segs) std::memcpy(out.data() + s.offset, s.data, s.size);
  return true;
}

// Copies what is mapped, leaves zeros elsewhere, and then works out whether the copies cover the
// range without a gap. A length of 0 on a virtual texture returns true and does not touch the
// buffer.
bool texture_read_virtual(gpu::Texture* t, uint64_t position, uint64_t length, void* buffer) {
  std::vector<VSeg> segs;
  if (!virtual_segments(t, &segs)) return false;
  auto* dst = static_cast<uint8_t*>(buffer);
  if (length) std::memset(dst, 0, length);
  const uint64_t end = position + length;
  std::vector<std::pair<uint64_t, uint64_t>> copied;
  for (const VSeg& s : segs) {
    const uint64_t a = std::max(position, s.offset), b = std::min(end, s.offset + s.size);
    if (a >= b) continue;
    std::memcpy(dst + (a - position), s.data + (a - s.offset), b - a);
    copied.emplace_back(a, b);
  }
  // Pieces arrive in mapping order and may overlap, so coverage is measured over sorted ranges.
  // For a read of 0 to 100 with copies 0 to 40 and 60 to 100, covered stops at 40 and the result
  // is false.
  std::sort(copied.begin(), copied.end());
  uint64_t covered = position;
  for (const auto& [a, b] : copied) {
    if (a > covered) break;
    covered = std::max(covered, b);
  }
  return covered >= end;
}

bool texture_virtual_tile_ptrs(gpu::Texture* t, std::vector<uint8_t*>& out) {
  std::vector<VSeg> segs;
  if (!virtual_segments(t, &segs)) return false;
  constexpr uint64_t kTile = 65536;
  // Rounds up: 100000 bytes make 2 tiles. Segments are clipped to the storage, so a last tile that
  // is only partly used comes out null.
  const uint64_t tiles = (t->storage_size + kTile - 1) / kTile;
  out.assign(tiles, nullptr);
  for (uint64_t i = 0; i < tiles; ++i) {
    const uint64_t a = i * kTile, b = a + kTile;
    for (const VSeg& s : segs) {
      if (s.offset <= a && s.offset + s.size >= b) {
        out[i] = const_cast<uint8_t*>(s.data + (a - s.offset));
        break;
      }
    }
  }
  return true;
}

// The pool argument is written only on success. The caller must keep it for as long as it uses the
// returned pointer, since it is what holds the bytes.
uint8_t* texture_virtual_direct(gpu::Texture* t, gpu::Ref<gpu::MemoryPool>& pool) {
  std::vector<VSeg> segs;
  if (!virtual_segments(t, &segs) || segs.size() != 1) return nullptr;
  if (segs[0].offset != 0 || segs[0].size != t->storage_size) return nullptr;
  pool = segs[0].pool;
  return const_cast<uint8_t*>(segs[0].data);
}

bool texture_hash_virtual(gpu::Texture* t, uint64_t* out) {
  std::vector<VSeg> segs;
  if (!virtual_segments(t, &segs)) return false;
  uint64_t h = t->storage_size ^ 0x9e3779b97f4a7c15ull;
  // Chains each piece onto the hash so far and mixes in its offset, so the same bytes mapped
  // elsewhere in the texture hash differently. The result also depends on how the storage is split
  // into mappings and on their order.
  for (const VSeg& s : segs) h = hash_bytes(s.data, s.size) ^ (s.offset + h * 0xc2b2ae3d27d4eb4full);
  if (out) *out = h;
  return true;
}

gpu::Ref<gpu::Texture> texture_registry_find_alias(gpu::Texture* t) {
  if (!t || !t->storage || (t->info.flags & 0x1)) return {};
  std::lock_guard hold(g_mu);
  auto [lo, hi] = g_index.equal_range(address_of(t));
  // Entries with equal keys keep the order they were added in, so the first match is the earliest
  // filed.
  for (auto it = lo; it != hi; ++it) {
    gpu::Texture* o = it->second;
    if (o == t || o->finalized.load(std::memory_order_acquire) || !o->gpu || !same_image(o, t)) continue;
    return gpu::Ref<gpu::Texture>::share(o);
  }
  return {};
}

// A null predicate takes every live texture. The returned references keep the textures valid after
// the lock is gone.
std::vector<gpu::Ref<gpu::Texture>> texture_registry_collect(TexturePredicate predicate, void* user) {
  std::vector<gpu::Ref<gpu::Texture>> out;
  std::lock_guard hold(g_mu);
  for (const auto& [address, t] : g_index) {
    if (t->finalized.load(std::memory_order_acquire)) continue;
    if (predicate && !predicate(t, user)) continue;
    out.push_back(gpu::Ref<gpu::Texture>::share(t));
  }
  return out;
}

void textures_mark_override_candidates_dirty() {
  std::vector<gpu::Ref<gpu::Texture>> hits;
  {
    std::lock_guard hold(g_mu);
    for (const auto& [address, t] : g_index) {
      if (t->finalized.load(std::memory_order_acquire) || !t->format) continue;
      // Candidates are sRGB BC7 images with one level and one layer, at most 128 texels on each
      // side.
      if (t->format->vk != VK_FORMAT_BC7_SRGB_BLOCK || t->levels != 1 || t->layers != 1) continue;
      if (t->info.width > 128 || t->info.height > 128 || t->info.samples > 1) continue;
      hits.push_back(gpu::Ref<gpu::Texture>::share(t));
    }
  }
  for (const gpu::Ref<gpu::Texture>& t : hits) {
    t->cpu_written.store(1, std::memory_order_release);
    texture::mark_texture_cpu_dirty(t.get());
  }
}

// Clears only the textures' pointers; the records' own user lists stay as they are. Both locks are
// held throughout, so gpu_now sees either the state before or the state after.
void texture_registry_detach_gpu() {
  std::lock_guard hold(g_mu);
  std::lock_guard hold_users(texture::tex::g_users_mu);
  for (const auto& [address, t] : g_index) t->gpu = nullptr;
  for (gpu::Texture* t : g_virtual) t->gpu = nullptr;
}

void textures_note_bound(gpu::TexturePool* pool, const uint64_t* handles, int count) {
  if (!pool || !handles || count < 1 || !g_tex_prep_on.load(std::memory_order_relaxed) || !gpu::installed())
    return;
  const uint64_t epoch = gpu::g_tex_scan_epoch.load(std::memory_order_relaxed);
  // mark_texture_cpu_dirty advances the epoch, so after any texture is marked, handles seen before
  // are looked up again and reported anew.
  if (epoch != t_epoch) {
    std::memset(t_seen, 0, sizeof t_seen);
    t_epoch = epoch;
  }
  // Deferred, so a call whose handles were all seen already never touches the pool's lock.
  std::shared_lock<std::shared_mutex> hold(pool->mutex, std::defer_lock);
  for (int i = 0; i < count; ++i) {
    const uint64_t key = reinterpret_cast<uint64_t>(pool) ^ (handles[i] * 0x9e3779b97f4a7c15ull);
    // The top 8 bits choose one of the 256 slots. Two keys that share a slot evict each other,
    // which costs a repeated lookup and nothing more.
    uint64_t& slot = t_seen[key >> 56];
    if (slot == key) continue;
    slot = key;
    if (!hold.owns_lock()) hold.lock();
    // The low 20 bits of a handle are the texture's index: 0x300012 gives 0x12.
    const uint64_t index = handles[i] & 0xfffff;
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // limit.
    if (index >= static_cast<uint64_t>(std::max(pool->count, 0)) || index >= pool->entries.size()) continue;
    const gpu::TexturePool::Entry& e = pool->entries[index];
    if (e.registered && e.texture) texture::texture_bound(e.texture.get());
  }
}

void tev(gpu::Texture* t, const char* event, uint64_t a, uint64_t b) {
  // note makes the same check; testing here first avoids building the string while recording is
  // off.
  if (g_record.load(std::memory_order_relaxed)) note((std::string("tev ") + (event ? event : "")).c_str(), t, a, b);
  // Read once, at the first call; later changes to the setting have no effect.
  static const bool on = setting(keys::kNvnTraceTexEvents) != 0;
  if (!on || !t || !t->format || t->info.width != 128 || t->levels != 8 || t->layers != 6) return;
  logf(LogLevel::info, "nvn.tev", "t%u %s mem %p size %llu: %llx %llx", t->id, event ? event : "",
       static_cast<const void*>(t->storage), static_cast<unsigned long long>(t->storage_size),
       static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}

void tx_mark(const char* what, const gpu::Texture* t) {
  if (!t || !what) return;
  if (ft::on()) ft::mark(what, t->id);
  if (g_record.load(std::memory_order_relaxed)) note((std::string("tx_mark ") + what).c_str(), t);
}


void texture_registered(gpu::Texture* t) {
  note("texture_registered", t);
  if (t) texprep::on_registered(t);
}

// Records that the CPU changed the texture's bytes: tells texture preparation, advances the
// generation that flush_generation reads, and starts a new scan epoch so that textures_note_bound
// reports the texture at its next bind. It takes no registry lock itself.
void mark_texture_cpu_dirty(gpu::Texture* t) {
  note("mark_texture_cpu_dirty", t);
  if (!t) return;
  texprep::on_flushed(t);
  zolt::AtomicRef<uint64_t>(t->pipe_value).fetch_add(1, std::memory_order_relaxed);
  gpu::g_tex_scan_epoch.fetch_add(1, std::memory_order_relaxed);
  t->cpu_written.store(1, std::memory_order_release);
}

// Queues the release for the render thread instead of freeing here. Does nothing for a null
// texture, without a GPU, or once the GPU is stopping.
void release_texture_gpu(gpu::Texture* t) {
  note("release_texture_gpu", t);
  gpu::Gpu* g = t ? gpu::gpu_if() : nullptr;
  if (!g) return;
  // Moved into the job, so the texture outlives its last outside user until the job has run.
  gpu::Ref<gpu::Texture> held = gpu::Ref<gpu::Texture>::share(t);
  {
    std::lock_guard hold(g->queue_mu);
    if (g->stopping) return;
    g->jobs.push_back([held = std::move(held)] {
      gpu::Texture* tex = held.get();
      // Checked when the job runs, not when it is queued. If a texture was queued twice, the
      // second job finds no GPU state left and returns.
      if (!tex->finalized.load(std::memory_order_acquire) || !tex->gpu) return;
      TexGpu* state = tex::take_gpu(tex);
      gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
      gpu::destroy_texture_gpu(state);
    });
    gpu::render_queue_gauge().add();
  }
  g->queue_cv.notify_one();
}


namespace detail {

void tex_calls_record(bool on) { g_record.store(on, std::memory_order_relaxed); }

void tex_call_note(const char* what, const void* object, uint64_t a, uint64_t b, int64_t c, int64_t d) {
  note(what, object, a, b, c, d);
}

// Leaves an empty list behind and does not change whether recording is on.
std::vector<TexCall> tex_calls_take() {
  std::lock_guard hold(g_calls_mu);
  return std::exchange(g_calls, {});
}

uint64_t registry_largest() {
  std::lock_guard hold(g_mu);
  return g_largest;
}

}  // namespace detail
}  // namespace zolt::nvn::texture
