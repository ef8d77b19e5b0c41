/*
 * Maps a GPU address to the pool whose range holds it, with a small cache per thread in front of
 * an ordered map. Registration and removal change the map under the exclusive lock and renew the
 * generation before they release it, so cached results of other threads go stale without those
 * threads being touched. A lookup reads the generation, tries its thread's cache, then asks the
 * map under the shared lock. Apart from that, placements raise a high-water mark in the pool with
 * atomics, from which the log line and the report compute a fill percentage.
 */
#include "nvn/gpu/pool_registry.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/split.h"
#include "core/watchdog.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/memory_pool.h"

namespace zolt::nvn::gpu {

// Renewed by any thread that adds or removes a pool; lookups cache by it.
std::atomic<uint64_t> g_pool_gen{0};

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Render-split counter slots of the lookup's cache hits and misses.
constexpr int kSplitPoolHit = 14;
constexpr int kSplitPoolMiss = 15;

// The registry of guest memory pools is the process's, as the console's GPU address space is.
std::shared_mutex g_pools_lock;
// Lookups examine one candidate, the pool with the highest start at or below the address, so
// registered pools must not overlap.
std::map<uint64_t, MemoryPool*> g_pools;  // GPU address -> pool, not owning
std::once_flag g_report_once;

// A pool's range [base, end) as seen at generation `gen`. The null pool marks an unused slot,
// which `gen` alone cannot do: its default 0 is also the counter's first value.
struct CacheEntry {
  uint64_t gen = 0;
  uint64_t base = 0;
  uint64_t end = 0;
  MemoryPool* pool = nullptr;
};
// Most recently used first. The generation check makes an entry of a pool
// that was removed anywhere unusable before the removal returns.
thread_local CacheEntry t_pool_cache[2];

bool cache_on() {
  static const bool on = [] {
    const bool v = setting(keys::kNvnPoolCache);
    logf(LogLevel::info, "nvn", "pool_lookup last-hit cache %s ([nvn] pool_cache)", v ? "on" : "off");
    return v;
  }();
  return on;
}

// The split counters are the render thread's plain integers; other callers
// (the submit thread, game threads) are not counted.
void count_split(int slot) {
  if (ft::split_on() && hitch_on_render_thread()) ++ft::g_split_cnt[slot];
}

// The callback takes g_pools_lock shared, so a thread that holds that lock must not sample the
// gauges. Declared after g_pools, this object is destroyed before it.
struct PoolGauges {
  PoolGauges() {
    id = gauge_register("nvn.pool_registry", [] {
      std::shared_lock hold(g_pools_lock);
      return static_cast<int64_t>(g_pools.size());
    });
  }
  ~PoolGauges() { gauge_unregister("nvn.pool_registry", id); }
  uint64_t id = 0;
} g_pool_gauges;

}  // namespace

void pool_register(MemoryPool* pool) {
  if (!pool) return;
  // Done before the lock is taken, because the report wants the same lock.
  std::call_once(g_report_once, [] { diag_add_report(pool_fill_report, true); });
  std::unique_lock hold(g_pools_lock);
  g_pools[pool->gpu_address] = pool;
  // Raised while the lock is still held and after the map has changed: a lookup that reads the new
  // generation then finds the new map.
  g_pool_gen.fetch_add(1, std::memory_order_acq_rel);
}

void pool_unregister(MemoryPool* pool) {
  if (!pool) return;
  std::unique_lock hold(g_pools_lock);
  const auto it = g_pools.find(pool->gpu_address);
  if (it != g_pools.end() && it->second == pool) g_pools.erase(it);
  // Raised even when nothing was erased; the cost is a cache miss.
  g_pool_gen.fetch_add(1, std::memory_order_acq_rel);
}

PoolHit pool_lookup(uint64_t a) {
  const bool cached = cache_on();
  uint64_t gen = 0;
  if (cached) {
    // Read before the map. If a pool comes or goes in between, the entry stored below carries the
    // old generation and is refused next time; read afterwards, the generation could mark a stale
    // result as current.
    gen = g_pool_gen.load(std::memory_order_acquire);
    CacheEntry* c = t_pool_cache;
    if (c[0].gen == gen && c[0].pool && a >= c[0].base && a < c[0].end) {
      count_split(kSplitPoolHit);
      return {c[0].pool, a - c[0].base};
    }
    if (c[1].gen == gen && c[1].pool && a >= c[1].base && a < c[1].end) {
      // The hit moves to the front, so the next miss pushes out the other entry.
      std::swap(c[0], c[1]);
      count_split(kSplitPoolHit);
      return {c[0].pool, a - c[0].base};
    }
  }
  // Also counts lookups made with the cache off and addresses that no pool holds.
  count_split(kSplitPoolMiss);

  MemoryPool* found = nullptr;
  uint64_t base = 0, end = 0;
  {
    std::shared_lock hold(g_pools_lock);
    // With pools at 0x1000 and 0x5000, address 0x2800 finds 0x5000 here and steps back to 0x1000;
    // the distance 0x1800 is a hit if that pool is larger than 0x1800 bytes.
    auto it = g_pools.upper_bound(a);
    if (it == g_pools.begin()) return {};
    --it;
    MemoryPool* p = it->second;
    // Compared as a distance so that a pool reaching the top of the address
    // space cannot wrap.
    if (a - it->first >= p->size) return {};
    found = p;
    base = it->first;
    end = base + p->size;
  }
  if (cached) {
    // Reached by hits alone: an address without a pool has returned above and is searched for
    // again next time.
    t_pool_cache[1] = t_pool_cache[0];
    t_pool_cache[0] = {gen, base, end, found};
  }
  return {found, a - base};
}

void pool_note_placement(MemoryPool* pool, uint64_t offset, uint64_t size, const char* what, int width, int height,
                         int format) {
  if (!pool || pool->is_virtual || pool->size == 0) return;
  const uint64_t placed = pool->placements.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t end = offset + size;
  uint64_t before = pool->placed_end.load(std::memory_order_relaxed);
  // A maximum without a lock: a failed exchange reloads `before`, and the loop ends once this end
  // is stored or another thread has stored one at least as high.
  while (before < end && !pool->placed_end.compare_exchange_weak(before, end, std::memory_order_relaxed)) {
  }
  // After a successful exchange `before` still holds the old mark, so `end <= before` means that
  // this placement did not raise it.
  if (pool->size < 64 * kMiB || end <= before) return;

  const double p = static_cast<double>(end) * 100.0 / static_cast<double>(pool->size);
  uint32_t bits = 0;
  if (p >= 50) bits |= 1;
  if (p >= 75) bits |= 2;
  if (p >= 90) bits |= 4;
  if (p >= 95) bits |= 8;
  if (p >= 99) bits |= 16;
  // At 92% the bits are 1, 2 and 4. If 1 and 2 were set before, 4 is new and one line is logged;
  // of two threads that cross together, fetch_or shows the bit as new to one.
  const uint32_t had = pool->fill_bits.fetch_or(bits, std::memory_order_relaxed);
  if ((bits & ~had) == 0) return;

  char desc[64];
  if (width > 0) {
    std::snprintf(desc, sizeof desc, "%s %dx%d format %d", what ? what : "?", width, height, format);
  } else {
    std::snprintf(desc, sizeof desc, "%s", what ? what : "?");
  }
  logf(LogLevel::info, "nvn.pool",
       "pool %p, %llu MiB (flags 0x%x): placed objects now reach %.1f MiB, %.1f%% of it (%llu placed; this one: %s, "
       "%llu KiB at offset 0x%llx)",
       reinterpret_cast<void*>(pool->storage), static_cast<unsigned long long>(pool->size / kMiB), pool->flags,
       static_cast<double>(end) / static_cast<double>(kMiB), p, static_cast<unsigned long long>(placed), desc,
       static_cast<unsigned long long>(size / 1024), static_cast<unsigned long long>(offset));
}

std::string pool_fill_report() {
  // Does not wait: in a crash or freeze the lock's holder may never let go.
  std::shared_lock hold(g_pools_lock, std::try_to_lock);
  if (!hold.owns_lock()) return "graphics pools: (busy)\n";
  std::string out = "graphics pools (highest end of a texture or buffer placed in it / its size):\n";
  bool any = false;
  for (const auto& [gpu, pool] : g_pools) {
    // Leaving out pools under 1 MiB also keeps the divisor below from being zero.
    if (pool->is_virtual || pool->size < kMiB) continue;
    const uint64_t end = pool->placed_end.load(std::memory_order_relaxed);
    strf_append(out, "  pool %p, %llu MiB (flags 0x%x): %.1f MiB, %.1f%%, %llu placed\n",
                reinterpret_cast<void*>(pool->storage), static_cast<unsigned long long>(pool->size / kMiB),
                pool->flags, static_cast<double>(end) / static_cast<double>(kMiB),
                static_cast<double>(end) * 100.0 / static_cast<double>(pool->size),
                static_cast<unsigned long long>(pool->placements.load(std::memory_order_relaxed)));
    any = true;
  }
  if (!any) out += "  (none)\n";
  return out;
}

}  // namespace zolt::nvn::gpu
