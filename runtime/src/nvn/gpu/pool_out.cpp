/*
 * Keeps track of results the GPU wrote into a buffer other than the pool's own memory and decides
 * when they are copied back to the pool. out_add records a result as pending; out_end_submit then
 * either records its copy back or, in lazy mode, guards the pool pages and holds the result where
 * it is. From there out_flush copies it for a GPU reader, out_fetch copies it when the CPU touches
 * or asks for the range, and out_retire drops it once its copy has completed. The entry list is
 * shared by the render thread and game threads under g_mu, while a few atomics derived from it let
 * callers skip the lock when nothing can match.
 */
#include "nvn/gpu/pool_out.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "kernel/thread.h"
#include "kernel/ww.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_gpu.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/gpu/render_state.h"

namespace zolt::nvn::gpu {

namespace ww = zolt::mem::ww;

namespace {

constexpr const char* kPoolOutTag = "nvn.pool";
constexpr uint64_t kPage = 4096;
constexpr uint64_t kWaitNs = 5'000'000'000ull;
// How long a read-back waits for the GPU; tests shorten it.
std::atomic<uint64_t> g_wait_ns{kWaitNs};
// Bounds how long out_fetch can be kept busy by a render thread that goes on writing the range: 8
// waits of at most 5 s by default, so about 40 s of waiting in all.
constexpr int kMaxWaits = 8;
constexpr int kReasons = kOutReasons;
using ull = unsigned long long;

// One GPU-written range and where it stands. Written in submission 7 it is first pending, then
// held with written_serial 7 and copy_serial 0. If a reader flushes it in submission 9, both
// serials become 9, and the entry goes once 9 has completed. Without a guard it is dropped as soon
// as its copy is recorded.
struct OutEntry {
  uint64_t id = 0;  // names the entry across a fetch that lets the lock go
  uint64_t addr = 0;
  uint64_t len = 0;
  Mirror* mirror = nullptr;
  // Inclusive page numbers counted from the page that holds the pool's base; they mean something
  // only while mirror is set.
  uint64_t first_page = 0, last_page = 0;
  VkBuffer src = VK_NULL_HANDLE;
  uint64_t src_offset = 0;
  VkBuffer dst = VK_NULL_HANDLE;
  uint64_t dst_offset = 0;
  // Written by the GPU since the last out_end_submit or out_flush that dealt with it. It can be
  // true together with held, when a held range is written again.
  bool pending = false;
  // The pool pages are guarded and the newest finished bytes may be in src alone, so the guard has
  // to stay until a copy has landed.
  bool held = false;
  uint64_t written_serial = 0;
  // 0 means that no copy of the held result is recorded, so a real copy must never be stamped 0.
  uint64_t copy_serial = 0;
  bool test_servable = false;  // a test's stand-in entry
};

// GPU-written ranges are tracked for the whole process: the render thread adds them, the game's threads land them.
std::mutex g_mu;
thread_local bool t_holds_out = false;
thread_local int t_queue_depth = 0;
thread_local bool t_backend = false;

// Under g_mu.
std::vector<OutEntry> g_entries;
uint64_t g_next_id = 0;
// Fetches whose copies are in flight without the lock; a mirror is not
// unregistered (and its buffers freed) under them.
int g_fetching = 0;
// The _any variant is needed because the wait is made on a Locked and not on a std::unique_lock.
std::condition_variable_any g_fetch_cv;
std::vector<Mirror*> g_registered;
bool g_handler_set = false;

// Quick rejection without the lock; `g_uncopied` counts the entries whose
// copy back is still to be recorded.
std::atomic<uint64_t> g_lo{~0ull}, g_hi{0}, g_count{0}, g_uncopied{0};
// Moves with every change of an entry's state.
std::atomic<uint64_t> g_generation{1};

std::atomic<uint64_t> g_end_bytes{0}, g_reader_bytes{0}, g_reader_flushes{0}, g_touch_bytes{0}, g_touch_copies{0},
    g_inval_bytes{0}, g_inval_copies{0}, g_held_total{0}, g_sent_cpu_read{0}, g_sent_unguardable{0}, g_guard_calls{0},
    g_no_wait{0}, g_timeouts{0};
std::atomic<uint64_t> g_reason_bytes[kReasons], g_reason_flushes[kReasons];

// Pages a thread that may not wait found guarded: ww dropped their guard,
// so their held results go back at the next submission end. Lock-free, as
// the thread may hold the tracker's mutex.
constexpr uint64_t kRing = 256;
std::atomic<uint64_t> g_ring[kRing];
std::atomic<uint64_t> g_ring_next{0};
uint64_t g_ring_taken = 0;  // under g_mu
std::atomic<bool> g_ring_lost{false};

// [nvn] compute_out_lazy, read once: -1 not read yet. Asked on every draw.

class Locked {
 public:
  Locked() { lock(); }
  ~Locked() {
    if (owns_) unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  // lock and unlock are public so that out_fetch can let the mutex go midway and the condition
  // variable can wait on a Locked. Both paths keep t_holds_out true to the facts, so a thread
  // asleep in out_unregister does not count as a holder.
  void lock() {
    g_mu.lock();
    t_holds_out = true;
    owns_ = true;
  }
  void unlock() {
    owns_ = false;
    t_holds_out = false;
    g_mu.unlock();
  }

 private:
  bool owns_ = false;
};

uint64_t page_down(uint64_t a) { return a & ~(kPage - 1); }
// Rounds up without wrapping: 4097 gives 8192, and an address in the last page of the address
// space gives ~0 instead of 0.
uint64_t page_up(uint64_t a) { return a > ~(kPage - 1) ? ~0ull : (a + kPage - 1) & ~(kPage - 1); }
// Saturates, so a size that reaches past the address space, such as ~0 from 0x1000, ends at ~0 and
// does not wrap to a small address.
uint64_t end_of(uint64_t address, uint64_t size) { return size > ~0ull - address ? ~0ull : address + size; }

// Compares whole pages, because guards and faults work on pages. An entry at 0x1100 of 0x100 bytes
// overlaps a query at 0x1F00, though they share no byte, since both lie in page 0x1000.
bool overlaps(const OutEntry& e, uint64_t address, uint64_t size) {
  return page_down(address) < page_up(e.addr + e.len) && page_down(e.addr) < page_up(end_of(address, size));
}

// A held entry that was copied and then written again has a nonzero copy_serial, so pending has to
// be asked as well.
bool not_copied(const OutEntry& e) { return e.copy_serial == 0 || e.pending; }

// Under g_mu, after every change of an entry's state.
void update_range() {
  // With no entries the span becomes lo ~0 and hi 0 and the count 0, which maybe_here turns away
  // on the count alone.
  uint64_t lo = ~0ull, hi = 0, uncopied = 0;
  for (const OutEntry& e : g_entries) {
    lo = std::min(lo, e.addr);
    hi = std::max(hi, e.addr + e.len);
    uncopied += not_copied(e);
  }
  g_lo.store(lo);
  g_hi.store(hi);
  g_count.store(g_entries.size());
  g_uncopied.store(uncopied);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// True is only a hint, as the span includes the gaps between entries: with entries at 0x1000 and
// 0x9000 a query at 0x5000 passes. Callers go on to check the list under the lock.
bool maybe_here(uint64_t address, uint64_t size) {
  if (size == 0 || g_count.load(std::memory_order_acquire) == 0) return false;
  return page_down(address) < page_up(g_hi.load()) && page_down(g_lo.load()) < page_up(end_of(address, size));
}

// After entries of `m` over pages [first, last] were removed or released:
// write-watch blocks no remaining held entry covers are unguarded, and the
// pages no remaining entry covers lose `gpu_written`.
void settle(Mirror* m, uint64_t first, uint64_t last) {
  if (!m || m->pages == 0) return;
  last = std::min(last, m->pages - 1);
  if (first > last) return;
  // Whole blocks: a guard covers its block, other entries' pages too.
  const uint64_t base = page_down(m->gpu->base);
  // Blocks are aligned in the address space and not to the pool's start, so the pool's base takes
  // part in the division.
  auto block_of = [&](uint64_t page) { return (base + page * kPage) / ww::kBlock; };
  while (first > 0 && block_of(first - 1) == block_of(first)) --first;
  while (last + 1 < m->pages && block_of(last + 1) == block_of(last)) ++last;
  const uint64_t n = last - first + 1;
  // Coverage is rebuilt from the entries that remain, so callers must remove entries or clear
  // their held flag before they settle the pages.
  std::vector<uint8_t> cover(n, 0);  // 1 some entry, 2 a held one
  for (const OutEntry& e : g_entries) {
    if (e.mirror != m || e.last_page < first || e.first_page > last) continue;
    for (uint64_t p = std::max(first, e.first_page); p <= std::min(last, e.last_page); ++p)
      cover[p - first] = std::max<uint8_t>(cover[p - first], e.held ? 2 : 1);
  }
  for (uint64_t i = 0; i < n;) {
    // One block at a time: kept guarded when any page of it is held.
    uint64_t j = i;
    bool held = false;
    for (; j < n && block_of(first + j) == block_of(first + i); ++j)
      if (cover[j] == 2) held = true;
    // In a block that stays guarded, pages without an entry keep their gpu_written bit. When the
    // last held entry of the block goes, the widening above brings them back into range and they
    // are cleared then.
    if (!held) {
      if (m->region) ww::unguard(m->region, first + i, j - i);
      for (uint64_t k = i; k < j; ++k)
        if (cover[k] == 0) m->gpu_written.clear(first + k);
    }
    i = j;
  }
}

// The copies back of `list` and the barrier that makes them visible to the
// host and to later commands. Nothing when no entry has its buffers.
void record_copies(VkCommandBuffer cmd, const std::vector<const OutEntry*>& list) {
  // Checked first so that a list of entries without buffers records no barrier at all.
  bool any = false;
  for (const OutEntry* e : list) any = any || (e->src && e->dst);
  if (!any || !cmd) return;
  memory_barrier(cmd);
  std::vector<const OutEntry*> since_barrier;
  for (const OutEntry* e : list) {
    if (!e->src || !e->dst) continue;
    // Overlapping results land in the order they were added, newest last.
    for (const OutEntry* o : since_barrier)
      if (o->addr < e->addr + e->len && e->addr < o->addr + o->len) {
        // Copies without a barrier between them may land in either order. With results at [0, 256)
        // and [128, 384), the second copy gets a barrier before it, and the list restarts since
        // the barrier orders all earlier copies. The test is by bytes here, not by pages.
        memory_barrier(cmd);
        since_barrier.clear();
        break;
      }
    const VkBufferCopy region{e->src_offset, e->dst_offset, e->len};
    vkCmdCopyBuffer(cmd, e->src, e->dst, 1, &region);
    since_barrier.push_back(e);
  }
  // Vulkan makes transfer writes visible to a mapped read only through a host-stage dependency;
  // waiting for the submission alone does not do it. The ALL_COMMANDS half serves later GPU
  // readers and writers of the pool.
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

struct Removed {
  Mirror* mirror;
  uint64_t first, last;
  uint64_t addr, len;
};

// Removes the entries `drop` marks, settles their pages; answers the ranges.
std::vector<Removed> remove_marked(const std::vector<uint8_t>& drop) {
  std::vector<Removed> removed;
  std::vector<OutEntry> kept;
  kept.reserve(g_entries.size());
  for (size_t i = 0; i < g_entries.size(); ++i) {
    const OutEntry& e = g_entries[i];
    if (i < drop.size() && drop[i])
      removed.push_back({e.mirror, e.first_page, e.last_page, e.addr, e.len});
    else
      kept.push_back(e);
  }
  g_entries.swap(kept);
  // Runs after the swap, so the removed entries no longer count as cover and their guards can be
  // lifted.
  for (const Removed& r : removed) settle(r.mirror, r.first, r.last);
  update_range();
  return removed;
}

// The callers run this after they have let g_mu go, which is why remove_marked hands the ranges
// out by value.
void spans_written(const std::vector<Removed>& removed) {
  for (const Removed& r : removed)
    if (r.mirror) mirror_span_written(r.addr, r.len);
}

// Marks the page in the CPU-read map of the registered mirror holding it.
void mark_cpu_read(uint64_t address, uint64_t size) {
  const uint64_t end = end_of(address, size);
  for (Mirror* m : g_registered) {
    const uint64_t base = page_down(m->gpu->base);
    const uint64_t top = base + m->pages * kPage;
    if (end <= base || address >= top) continue;
    const uint64_t first = (std::max(address, base) - base) / kPage;
    // `end` is exclusive, hence the -1. With base 0x10000, a range of 0x1000 bytes at 0x10800
    // marks pages 0 and 1, while one at 0x10000 marks page 0 alone.
    const uint64_t last = (std::min(end, top) - 1 - base) / kPage;
    for (uint64_t p = first; p <= last; ++p) m->cpu_read.set(p);
  }
}

// Under g_mu: the pages of no-wait faults become CPU-read pages. True when
// some were lost, so every held result must go back.
bool drain_no_wait_pages() {
  const uint64_t next = g_ring_next.load(std::memory_order_acquire);
  bool lost = g_ring_lost.exchange(false);
  // The ring has lapped its reader. With 10 taken and 300 claimed, 290 exceeds 256, so reading
  // resumes at 44 and the pages of claims 10 to 43 count as lost.
  if (next - g_ring_taken > kRing) {
    lost = true;
    g_ring_taken = next - kRing;
  }
  for (; g_ring_taken < next; ++g_ring_taken) {
    const uint64_t a = g_ring[g_ring_taken % kRing].exchange(0, std::memory_order_acq_rel);
    if (a == 0) {
      lost = true;  // claimed but not written yet
      continue;
    }
    // Slots hold the page address plus one, so that page 0 can be told from an empty slot.
    mark_cpu_read(a - 1, kPage);
  }
  return lost;
}


// A guard fault may wait and fetch only on a guest thread or one of the
// back end's own, and never while its thread holds a lock the fetch needs.
bool may_wait_here() {
  // A fetch locks g_mu, which is not recursive, and submits a copy of its own. Called from a
  // thread that already holds the tracker or the queue, it would block on itself.
  if (t_holds_out || this_thread_holds_queue() || pcopy_landing_here()) return false;
  return zolt::kernel::current_thread() != nullptr || t_backend || on_render_thread();
}

void on_guard_fault(uint64_t page) {
  g_guard_calls.fetch_add(1, std::memory_order_relaxed);
  if (may_wait_here()) {
    out_fetch(page, kPage, true);
    return;
  }
  // The write watch drops the guard when this returns; the result goes
  // back at the next submission end.
  g_no_wait.fetch_add(1, std::memory_order_relaxed);
  // The slot is claimed before it is filled, so a drain in between finds 0 and treats the page as
  // lost, which sends back every held result rather than missing this one.
  const uint64_t n = g_ring_next.fetch_add(1, std::memory_order_acq_rel);
  g_ring[n % kRing].store(page + 1, std::memory_order_release);
}

// The submission that commands recorded now will belong to; off the render thread, or when none is
// being recorded, the current serial stands in. 0 means the back end is not installed.
uint64_t serial_now() {
  if (!installed()) return 0;
  const uint64_t r = on_render_thread() ? recording_serial() : 0;
  return r ? r : current_serial();
}

}  // namespace

// The depth is per thread and a count rather than a flag, so an inner hold that ends does not hide
// an outer one from this_thread_holds_queue.
gpu::QueueHold::QueueHold(OwnedMutex& queue_mutex) : mu_(queue_mutex) {
  mu_.lock();
  ++t_queue_depth;
}

QueueHold::~QueueHold() {
  --t_queue_depth;
  mu_.unlock();
}

bool this_thread_holds_queue() {
  if (t_queue_depth > 0) return true;
  // Lock sites outside the back end do not mark their thread; the mutex
  // keeps its owner.
  return installed() && device()->queue_mutex.held_by_this_thread();
}

void mark_backend_thread() { t_backend = true; }

// The names stand in the order of the reason numbers passed to out_flush; a number out of range
// reads as reason 0, as it does there.
const char* detail::out_reason_name(int reason) {
  static const char* const names[kReasons] = {"reader",
                                               "submit end",
                                               "copies off",
                                               "dispatch",
                                               "draw vertex/index/uniform",
                                               "draw storage/xfb",
                                               "indirect",
                                               "buffer write",
                                               "buffer read",
                                               "texture upload",
                                               "event",
                                               "other"};
  return names[reason >= 0 && reason < kReasons ? reason : 0];
}

std::atomic<int> detail::out_lazy_setting{-1};

bool detail::read_out_lazy() {
  const bool lazy = setting(keys::kNvnComputeOutLazy);
  out_lazy_setting.store(lazy ? 1 : 0, std::memory_order_release);
  return lazy;
}

// A held result whose copy is recorded waits only for its submission to
// retire it: it answers no draw and no op.
bool out_any() { return g_uncopied.load(std::memory_order_acquire) != 0; }

// Unlike out_any, this also counts results whose copy is recorded but not yet known to be
// complete, which out_retire still has to remove.
bool out_tracked() { return g_count.load(std::memory_order_acquire) != 0; }

uint64_t out_generation() { return g_generation.load(std::memory_order_acquire); }

// The span is taken over all entries, copied ones and gaps included, so it can be wider than what
// is still to be copied. It is false, with lo and hi untouched, when nothing is uncopied.
bool out_span(uint64_t* lo, uint64_t* hi) {
  if (g_uncopied.load(std::memory_order_acquire) == 0) return false;
  *lo = page_down(g_lo.load());
  *hi = page_up(g_hi.load());
  return *lo < *hi;
}

bool out_overlaps(uint64_t address, uint64_t size) {
  if (g_uncopied.load(std::memory_order_acquire) == 0 || !maybe_here(address, size)) return false;
  Locked lk;
  for (const OutEntry& e : g_entries)
    if (not_copied(e) && overlaps(e, address, size)) return true;
  return false;
}

// Without a servable mirror span, the answer comes from the entries marked test_servable; one
// uncopied entry on these pages without the mark makes it false.
bool out_servable(uint64_t address, uint64_t size) {
  const MirrorSpan span = mirror_span(address, size);
  if (span.buffer && span.servable) return true;
  Locked lk;
  bool any = false;
  for (const OutEntry& e : g_entries) {
    if (!not_copied(e) || !overlaps(e, address, size)) continue;
    if (!e.test_servable) return false;
    any = true;
  }
  return any;
}

// Matches address and length to the byte, unlike the page overlap used elsewhere, so a query for
// part of a result finds nothing. An empty buffer in the answer means no such entry.
OutExact out_exact(uint64_t address, uint64_t size) {
  if (!maybe_here(address, size)) return {};
  OutExact out;
  {
    Locked lk;
    for (const OutEntry& e : g_entries) {
      if (e.addr != address || e.len != size || !e.src) continue;
      out.buffer = e.src;
      out.offset = e.src_offset;
      break;
    }
  }
  if (out.buffer) out.servable = mirror_span(address, size).servable;
  return out;
}

// True when an entry for the same range and mirror existed and was refreshed; false for a new
// entry, and also when nothing was recorded because the size is 0 or the destination is not
// covered.
bool out_add(uint64_t address, uint64_t size, VkBuffer src, uint64_t src_offset, const BufRef& dst) {
  if (size == 0 || !dst.covered) return false;
  Mirror* m = nullptr;
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  if (hit.pool && hit.pool->gpu) m = hit.pool->gpu->mirror;
  uint64_t first = 0, last = 0;
  if (m) {
    const uint64_t rel = address - page_down(m->gpu->base);
    first = rel / kPage;
    // A range that starts 0x1800 past the base and is 0x1000 long ends at byte 0x27FF, so it
    // covers pages 1 and 2. The last page is clamped to the mirror.
    last = std::min((rel + size - 1) / kPage, m->pages ? m->pages - 1 : 0);
  }
  Locked lk;
  // The lookup ran without the lock. Entries may name only registered mirrors, as out_unregister
  // finds them by that pointer, so otherwise the result is tracked without a mirror and cannot be
  // held.
  if (m && std::find(g_registered.begin(), g_registered.end(), m) == g_registered.end()) m = nullptr;
  auto mark = [&] {
    if (m)
      for (uint64_t p = first; p <= last; ++p) m->gpu_written.set(p);
  };
  for (OutEntry& e : g_entries) {
    if (e.addr != address || e.len != size || e.mirror != m) continue;
    // held and both serials stay as they are: the guard is still in place, so out_end_submit need
    // not set it again, and pending alone makes the entry count as uncopied.
    e.pending = true;
    e.src = src;
    e.src_offset = src_offset;
    e.dst = dst.buffer;
    e.dst_offset = dst.offset;
    mark();
    update_range();
    return true;
  }
  OutEntry e;
  e.id = ++g_next_id;
  e.addr = address;
  e.len = size;
  e.mirror = m;
  e.first_page = first;
  e.last_page = last;
  e.src = src;
  e.src_offset = src_offset;
  e.dst = dst.buffer;
  e.dst_offset = dst.offset;
  e.pending = true;
  g_entries.push_back(e);
  mark();
  update_range();
  return false;
}

// Goes over the entries once per submission; `cmd` has to belong to submission `serial`, as
// out_retire and out_fetch later take that number as the time the copies land.
void out_end_submit(VkCommandBuffer cmd, uint64_t serial) {
  std::vector<Removed> removed;
  {
    Locked lk;
    // Must come before the loop, since it sets the CPU-read bits the loop tests.
    const bool lost = drain_no_wait_pages();
    const bool lazy = out_lazy();
    std::vector<const OutEntry*> copies;
    std::vector<uint8_t> drop(g_entries.size(), 0);
    for (size_t i = 0; i < g_entries.size(); ++i) {
      OutEntry& e = g_entries[i];
      const bool read = e.mirror && e.mirror->cpu_read.any(e.first_page, e.last_page);
      if (!e.pending) {
        // A held result whose guard a thread that could not wait dropped.
        if (e.held && e.copy_serial == 0 && (read || lost)) {
          copies.push_back(&e);
          e.copy_serial = serial;
        }
        continue;
      }
      if (lazy && e.mirror && e.mirror->region) {
        if (read) {
          g_sent_cpu_read.fetch_add(1);
        } else if (!e.held && !ww::guard(e.mirror->region, e.first_page, e.last_page - e.first_page + 1)) {
          g_sent_unguardable.fetch_add(1);
        } else {
          // The guard is up, so a CPU access will fault into out_fetch. copy_serial goes back to 0
          // because an earlier copy does not contain this write.
          e.held = true;
          e.pending = false;
          e.written_serial = serial;
          e.copy_serial = 0;
          g_held_total.fetch_add(1);
          continue;
        }
      }
      copies.push_back(&e);
      e.pending = false;
      // A held entry stays until out_retire sees the copy complete, so the CPU keeps faulting
      // instead of reading the pool too early. One without a guard has nothing left to wait for
      // and is dropped here.
      if (e.held) {
        e.written_serial = e.copy_serial = serial;
      } else {
        drop[i] = 1;
      }
    }
    // `copies` points into g_entries, so this has to come before remove_marked replaces the
    // vector.
    record_copies(cmd, copies);
    uint64_t bytes = 0;
    for (const OutEntry* e : copies) bytes += e->len;
    g_end_bytes.fetch_add(bytes);
    removed = remove_marked(drop);
  }
  spans_written(removed);
}

// Records the copies a GPU reader of the range needs into `cmd`, ahead of the commands that read
// it, and returns the bytes copied. Entries are copied whole: a 16-byte read that touches a 64 KiB
// result copies 64 KiB.
uint64_t out_flush(VkCommandBuffer cmd, uint64_t address, uint64_t size, int reason) {
  if (reason < 0 || reason >= kReasons) reason = 0;
  if (!maybe_here(address, size)) return 0;
  const uint64_t cur = serial_now();
  uint64_t bytes = 0;
  std::vector<Removed> removed;
  {
    Locked lk;
    std::vector<const OutEntry*> copies;
    std::vector<uint8_t> drop(g_entries.size(), 0);
    for (size_t i = 0; i < g_entries.size(); ++i) {
      OutEntry& e = g_entries[i];
      if (!not_copied(e) || !overlaps(e, address, size)) continue;
      copies.push_back(&e);
      bytes += e.len;
      if (e.held) {
        // A CPU fetch waits for this copy, not for the write it copies.
        e.pending = false;
        // Falls back to 1 without a back end, because 0 would mark the result as not copied and it
        // would be flushed again.
        e.copy_serial = e.written_serial = cur ? cur : 1;
      } else {
        drop[i] = 1;
      }
    }
    if (copies.empty()) return 0;
    record_copies(cmd, copies);
    removed = remove_marked(drop);
  }
  // Reason 1 is the end of a submission, so its bytes count with those of out_end_submit and not
  // as a reader's flush.
  if (reason == 1) {
    g_end_bytes.fetch_add(bytes);
  } else {
    g_reader_bytes.fetch_add(bytes);
    g_reader_flushes.fetch_add(1);
  }
  g_reason_bytes[reason].fetch_add(bytes);
  g_reason_flushes[reason].fetch_add(1);
  spans_written(removed);
  return bytes;
}

void out_retire() {
  if (!out_tracked()) return;
  // Without a back end there is no GPU to wait for, so every recorded copy counts as complete.
  const uint64_t done = installed() ? poll_completed() : ~0ull;
  std::vector<Removed> removed;
  {
    Locked lk;
    std::vector<uint8_t> drop(g_entries.size(), 0);
    bool any = false;
    for (size_t i = 0; i < g_entries.size(); ++i) {
      OutEntry& e = g_entries[i];
      // A pending entry stays even if its old copy is complete, as it carries a newer write that
      // has not been dealt with.
      if (e.copy_serial == 0 || e.pending || e.copy_serial > done) continue;
      e.held = false;
      drop[i] = 1;
      any = true;
    }
    if (!any) return;
    removed = remove_marked(drop);
  }
  spans_written(removed);
}

void out_fetch(uint64_t address, uint64_t size, bool from_fault) {
  // A fault is served even with lazy mode off, since pages guarded earlier may still be held.
  if (size == 0 || (!from_fault && !out_lazy())) return;
  const bool rt = on_render_thread();
  const uint64_t cur = rt ? serial_now() : 0;
  Locked lk;
  // Done even when no entry matches, so later results on these pages are sent back at submission
  // end.
  mark_cpu_read(address, size);
  auto newest = [&] {
    uint64_t s = 0;
    for (const OutEntry& e : g_entries)
      if ((e.held || e.written_serial) && overlaps(e, address, size)) s = std::max(s, e.written_serial);
    return s;
  };
  uint64_t known_done = 0;
  for (int waits = 0;;) {
    const uint64_t S = newest();
    // The render thread must not wait for the submission it is still recording, which could never
    // complete while it waits. Otherwise the loop runs until the newest write is known to be done:
    // if 7 completes and a write of 9 arrived meanwhile, it waits again for 9.
    if (S == 0 || S <= known_done || (rt && S >= cur)) break;
    lk.unlock();
    bool go_on = true;
    if (serial_done(S, gpu::PollKind::wait)) {
      known_done = S;
    } else if (waits >= kMaxWaits) {
      go_on = false;
    } else {
      ++waits;
      if (wait_serial(S, g_wait_ns.load(std::memory_order_relaxed))) {
        known_done = S;
      } else {
        g_timeouts.fetch_add(1);
        logf(LogLevel::warning, kPoolOutTag, "compute out: waited 5 s for submission %llu to read its result",
             static_cast<ull>(S));
      }
    }
    lk.lock();
    if (!go_on) break;
  }
  // By value: the lock is let go while they land.
  std::vector<OutEntry> seen, copies;
  for (const OutEntry& e : g_entries) {
    if (!(e.held || e.written_serial) || !overlaps(e, address, size)) continue;
    seen.push_back(e);
    // A copy already recorded in an earlier submission has landed after the wait above. On the
    // render thread, one recorded in the current submission has not been submitted yet, so the
    // bytes are copied again now.
    if (e.copy_serial == 0 || e.pending || (rt && e.copy_serial >= cur)) copies.push_back(e);
  }
  if (seen.empty()) return;
  if (!copies.empty() && installed()) {
    // The copy waits for the GPU: the render thread and other fetches go on
    // meanwhile.
    ++g_fetching;
    // g_fetching was raised under the lock, so out_unregister cannot slip in between and let the
    // buffers be freed while the copy reads them.
    lk.unlock();
    uint64_t bytes = 0;
    std::vector<const OutEntry*> list;
    for (const OutEntry& e : copies) {
      list.push_back(&e);
      bytes += e.len;
    }
    device()->submit_once([&](VkCommandBuffer cmd) { record_copies(cmd, list); });
    (from_fault ? g_touch_bytes : g_inval_bytes).fetch_add(bytes);
    (from_fault ? g_touch_copies : g_inval_copies).fetch_add(1);
    lk.lock();
    if (--g_fetching == 0) g_fetch_cv.notify_all();
  }
  // An entry that changed while the copies landed holds a newer result
  // than they fetched: it stays as it is.
  auto unchanged = [&](const OutEntry& e) {
    for (const OutEntry& w : seen)
      if (w.id == e.id)
        return w.pending == e.pending && w.held == e.held && w.written_serial == e.written_serial &&
               w.copy_serial == e.copy_serial && w.src == e.src && w.src_offset == e.src_offset;
    return false;
  };
  std::vector<uint8_t> drop(g_entries.size(), 0);
  std::vector<Removed> released;
  for (size_t i = 0; i < g_entries.size(); ++i) {
    OutEntry& e = g_entries[i];
    if (!unchanged(e)) continue;
    // A new write is still waiting for its submission end, so the entry stays but loses its hold.
    // The page is now marked as CPU-read, so out_end_submit will copy that write back instead of
    // guarding again.
    if (e.pending) {
      e.held = false;
      e.written_serial = e.copy_serial = 0;
      released.push_back({e.mirror, e.first_page, e.last_page, e.addr, e.len});
    } else {
      drop[i] = 1;
    }
  }
  remove_marked(drop);
  // Released entries are still in the list as plain cover, so this lifts the guard but leaves
  // their gpu_written bits set.
  for (const Removed& r : released) settle(r.mirror, r.first, r.last);
}

uint64_t out_bytes_total() {
  return g_end_bytes.load() + g_reader_bytes.load() + g_touch_bytes.load() + g_inval_bytes.load();
}

void out_register(Mirror* m) {
  Locked lk;
  if (!g_handler_set) {
    ww::set_guard_handler(on_guard_fault);
    g_handler_set = true;
  }
  if (std::find(g_registered.begin(), g_registered.end(), m) == g_registered.end()) g_registered.push_back(m);
}

// Must run while the mirror is still alive: settling its pages uses its region, bitmap and pool
// base. Afterwards no entry points at it.
void out_unregister(Mirror* m) {
  Locked lk;
  // A fetch's copies may read this mirror's buffers.
  g_fetch_cv.wait(lk, [] { return g_fetching == 0; });
  std::vector<uint8_t> drop(g_entries.size(), 0);
  for (size_t i = 0; i < g_entries.size(); ++i) drop[i] = g_entries[i].mirror == m;
  for (OutEntry& e : g_entries)
    if (e.mirror == m) e.held = false;
  remove_marked(drop);
  std::erase(g_registered, m);
}

void out_reset() {
  Locked lk;
  for (OutEntry& e : g_entries) e.held = false;
  remove_marked(std::vector<uint8_t>(g_entries.size(), 1));
  drain_no_wait_pages();
}

void out_log() {
  const auto now = std::chrono::steady_clock::now();
  OutLogMark& l = render_state().out_log;
  if (!l.started) {
    l.started = true;
    l.at = now;
    l.faults = ww::guard_faults();
    return;
  }
  const double secs = std::chrono::duration<double>(now - l.at).count();
  if (secs < 10.0) return;
  // out_stats takes g_mu itself, so it has to be called before the lock below, not inside it.
  const OutStats s = out_stats();
  const uint64_t faults = ww::guard_faults();
  uint64_t held_bytes = 0;
  size_t held_now = 0;
  {
    Locked lk;
    for (const OutEntry& e : g_entries)
      if (e.held && e.copy_serial == 0) {
        ++held_now;
        held_bytes += e.len;
      }
  }
  // Adds bytes, faults and counts together, which is fine because the sum is only compared with 0.
  const uint64_t moved = (s.end_bytes - l.end) + (s.reader_bytes - l.reader) + (s.touch_bytes - l.touch) +
                         (s.invalidate_bytes - l.inval) + (faults - l.faults) + (s.held_total - l.held);
  // Quiet while nothing moves and nothing is held.
  if (moved != 0 || held_now != 0) {
    const uint64_t total = (s.end_bytes - l.end) + (s.reader_bytes - l.reader) + (s.touch_bytes - l.touch) +
                           (s.invalidate_bytes - l.inval);
    logf(LogLevel::info, kPoolOutTag,
         "compute out (%s): copied back %.0f KB/s over %.1f s (end of submission %llu KiB, for GPU readers %llu KiB "
         "in %llu flushes, on demand: CPU touches %llu KiB in %llu copies, invalidates %llu KiB in %llu copies; guard "
         "faults %llu); held in the copy %zu results, %llu KiB (held %llu, sent back at once %llu: CPU-read pages, "
         "%llu: not guardable)",
         out_lazy() ? "lazy" : "always", static_cast<double>(total) / 1024.0 / secs, secs,
         static_cast<ull>((s.end_bytes - l.end) / 1024), static_cast<ull>((s.reader_bytes - l.reader) / 1024),
         static_cast<ull>(s.reader_flushes - l.flushes), static_cast<ull>((s.touch_bytes - l.touch) / 1024),
         static_cast<ull>(s.touch_copies - l.touches), static_cast<ull>((s.invalidate_bytes - l.inval) / 1024),
         static_cast<ull>(s.invalidate_copies - l.invals), static_cast<ull>(faults - l.faults), held_now,
         static_cast<ull>(held_bytes / 1024), static_cast<ull>(s.held_total - l.held),
         static_cast<ull>(s.sent_cpu_read - l.cpu_read), static_cast<ull>(s.sent_unguardable - l.unguardable));
    std::string list;
    for (int r = 0; r < kReasons; ++r) {
      const uint64_t b = g_reason_bytes[r].load(), f = g_reason_flushes[r].load();
      if (b == l.reason_bytes[r] && f == l.reason_flushes[r]) continue;
      char item[96];
      std::snprintf(item, sizeof item, "%s%s %llu KiB/%llu", list.empty() ? "" : ", ", detail::out_reason_name(r),
                    static_cast<ull>((b - l.reason_bytes[r]) / 1024), static_cast<ull>(f - l.reason_flushes[r]));
      list += item;
    }
    if (!list.empty())
      logf(LogLevel::info, kPoolOutTag, "compute out: copy-backs by reason (KiB/flushes over %.1f s): %s", secs, list.c_str());
  }
  // The marks move on even when nothing was logged, so the next line covers its own interval and
  // not the quiet time before it.
  l.at = now;
  l.end = s.end_bytes;
  l.reader = s.reader_bytes;
  l.flushes = s.reader_flushes;
  l.touch = s.touch_bytes;
  l.touches = s.touch_copies;
  l.inval = s.invalidate_bytes;
  l.invals = s.invalidate_copies;
  l.faults = faults;
  l.held = s.held_total;
  l.cpu_read = s.sent_cpu_read;
  l.unguardable = s.sent_unguardable;
  for (int r = 0; r < kReasons; ++r) {
    l.reason_bytes[r] = g_reason_bytes[r].load();
    l.reason_flushes[r] = g_reason_flushes[r].load();
  }
}

OutStats out_stats() {
  OutStats s;
  {
    Locked lk;
    s.entries = g_entries.size();
    for (const OutEntry& e : g_entries) s.held += e.held && e.copy_serial == 0;
  }
  s.end_bytes = g_end_bytes.load();
  s.reader_bytes = g_reader_bytes.load();
  s.reader_flushes = g_reader_flushes.load();
  s.touch_bytes = g_touch_bytes.load();
  s.touch_copies = g_touch_copies.load();
  s.invalidate_bytes = g_inval_bytes.load();
  s.invalidate_copies = g_inval_copies.load();
  s.held_total = g_held_total.load();
  s.sent_cpu_read = g_sent_cpu_read.load();
  s.sent_unguardable = g_sent_unguardable.load();
  s.guard_calls = g_guard_calls.load();
  s.unguarded_no_wait = g_no_wait.load();
  s.wait_timeouts = g_timeouts.load();
  return s;
}

// 0 restores the default wait.
void detail::set_out_wait_ns(uint64_t ns) { g_wait_ns.store(ns ? ns : kWaitNs); }

void out_reset_settings() { detail::out_lazy_setting.store(-1, std::memory_order_release); }

// The entry has no buffers and no mirror, so record_copies skips it and out_end_submit drops it
// without holding it.
void detail::out_make_pending(uint64_t address, uint64_t size, bool servable) {
  OutEntry e;
  e.addr = address;
  e.len = size;
  e.pending = true;
  e.test_servable = servable;
  Locked lk;
  e.id = ++g_next_id;
  g_entries.push_back(e);
  update_range();
}

}  // namespace zolt::nvn::gpu
