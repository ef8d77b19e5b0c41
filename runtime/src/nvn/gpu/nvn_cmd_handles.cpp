/*
 * Keeps a process-wide table from handle numbers to recorded lists, plus an ordered index of the
 * address regions those lists occupy. Registering a list first evicts whatever its region
 * overlaps, which keeps the indexed regions disjoint and lets an overlap search look at just one
 * neighbour below. The release paths all remove entries through one helper that keeps table, index
 * and unbacked count in step. One mutex guards these three, while the plain counters are atomics.
 */
#include "nvn/gpu/nvn_cmd_handles.h"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/gauge.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/memory_pool.h"

namespace zolt::nvn::gpu {
namespace {

struct HandleEntry {
  Ref<CmdList> list;
  uint64_t start;
  uint64_t end;
};

// Half-open: 0x100 to 0x100 is empty, so such an entry never enters g_regions.
bool has_region(uint64_t start, uint64_t end) { return start < end; }
// A substitute region counts as unbacked yet is still indexed in g_regions, so the two tallies can
// include the same handle.
bool is_unbacked(uint64_t start, uint64_t end) { return !has_region(start, end) || start >= kSubstituteBase; }

// The command-handle table is the process's, as the console's handles are: every game thread records.
std::mutex g_lock;
std::unordered_map<uint64_t, HandleEntry> g_handles;
std::map<uint64_t, uint64_t> g_regions;  // region start -> handle, one node per handle with a region
uint64_t g_unbacked = 0;                  // entries whose region is empty or a substitute
std::atomic<uint64_t> g_next{0x1000};
std::atomic<uint64_t> g_missing{0};
std::atomic<uint64_t> g_released{0};

// Lists dropped under the lock die after it is released, so a list's
// last reference never runs object destructors inside the table.
using Dropped = std::vector<Ref<CmdList>>;

// The caller holds g_lock and declares `dropped` before its guard, so the guard unlocks first and
// the lists are let go after. An unknown handle is ignored.
void drop_locked(uint64_t handle, Dropped& dropped) {
  const auto it = g_handles.find(handle);
  if (it == g_handles.end()) return;
  HandleEntry& e = it->second;
  if (has_region(e.start, e.end)) {
    const auto node = g_regions.find(e.start);
    if (node != g_regions.end() && node->second == handle) g_regions.erase(node);
  }
  if (is_unbacked(e.start, e.end)) --g_unbacked;
  dropped.push_back(std::move(e.list));
  g_handles.erase(it);
}

// Every handle whose region overlaps [start, end). Regions in the map never
// overlap each other, so only the nearest one below can reach into it.
std::vector<uint64_t> overlapping_locked(uint64_t start, uint64_t end) {
  // Example: with 0x100..0x200 indexed, a query for 0x180..0x300 finds no start of its own there,
  // steps back to 0x100 and takes it because 0x200 > 0x180. A query from 0x200 merely touches it
  // and leaves it out.
  std::vector<uint64_t> out;
  auto it = g_regions.lower_bound(start);
  if (it != g_regions.begin()) {
    const auto below = std::prev(it);
    const auto e = g_handles.find(below->second);
    if (e != g_handles.end() && e->second.end > start) it = below;
  }
  for (; it != g_regions.end() && it->first < end; ++it) out.push_back(it->second);
  return out;
}

// Defined after the lock and the maps, so it is destroyed before them and the gauges are
// unregistered while the table still exists. The callbacks take g_lock, so a gauge must not be
// read with it held.
struct HandleGauges {
  HandleGauges() {
    add("nvn.handles", [] {
      std::lock_guard hold(g_lock);
      return static_cast<int64_t>(g_handles.size());
    });
    add("nvn.handle_regions", [] {
      std::lock_guard hold(g_lock);
      return static_cast<int64_t>(g_regions.size());
    });
    add("nvn.handles_unbacked", [] {
      std::lock_guard hold(g_lock);
      return static_cast<int64_t>(g_unbacked);
    });
    add("nvn.handles_finalized", [] { return static_cast<int64_t>(g_released.load(std::memory_order_relaxed)); });
  }
  ~HandleGauges() {
    for (const auto& [name, id] : ids) gauge_unregister(name, id);
  }
  void add(const char* name, int64_t (*fn)()) { ids.emplace_back(name, gauge_register(name, fn)); }
  std::vector<std::pair<const char*, uint64_t>> ids;
} g_handle_gauges;

}  // namespace

uint64_t handle_register(Ref<CmdList> list) {
  if (!list) return 0;
  const uint64_t handle = g_next.fetch_add(8, std::memory_order_relaxed);
  list->handle = handle;
  // Copied out now because `list` is moved into the table below.
  const uint64_t start = list->range_begin, end = list->range_end;
  Dropped dropped;
  {
    std::lock_guard hold(g_lock);
    if (has_region(start, end)) {
      for (const uint64_t h : overlapping_locked(start, end)) drop_locked(h, dropped);
      g_regions[start] = handle;
    }
    const auto [it, added] = g_handles.try_emplace(handle, HandleEntry{std::move(list), start, end});
    if (added && is_unbacked(start, end)) ++g_unbacked;
  }
  return handle;
}

Ref<CmdList> handle_lookup(uint64_t handle) {
  std::lock_guard hold(g_lock);
  const auto it = g_handles.find(handle);
  if (it == g_handles.end()) {
    g_missing.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  it->second.list->uses.fetch_add(1, std::memory_order_relaxed);
  // The copy takes its reference under the lock, so a concurrent drop cannot delete the list
  // first.
  return it->second.list;
}

void handle_release(uint64_t handle) {
  g_released.fetch_add(1, std::memory_order_relaxed);
  Dropped dropped;
  std::lock_guard hold(g_lock);
  drop_locked(handle, dropped);
}

void handle_release_unbacked(uint64_t handle) {
  Dropped dropped;
  std::lock_guard hold(g_lock);
  const auto it = g_handles.find(handle);
  if (it != g_handles.end() && is_unbacked(it->second.start, it->second.end)) drop_locked(handle, dropped);
}

void handles_release_pool(const MemoryPool* pool) {
  if (!pool || pool->storage == 0) return;
  const uint64_t begin = pool->gpu_address;
  const uint64_t end = begin + pool->size;
  Dropped dropped;
  std::lock_guard hold(g_lock);
  // Collected first, since drop_locked erases from g_regions and would invalidate the loop's
  // iterator.
  std::vector<uint64_t> inside;
  for (auto it = g_regions.lower_bound(begin); it != g_regions.end() && it->first < end; ++it) {
    inside.push_back(it->second);
  }
  for (const uint64_t h : inside) drop_locked(h, dropped);
}

uint64_t handles_missing() { return g_missing.load(std::memory_order_relaxed); }

}  // namespace zolt::nvn::gpu
