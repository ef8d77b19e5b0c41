/*
 * Keeps GPU-visible copies of guest pool memory and moves bytes both ways. pcopy_touch copies
 * guest pages into a shadow made by pcopy_alloc, and stamps them with the job's serial.
 * pcopy_note_write snapshots the shadow bytes a job will write and queues a record; once the
 * timeline reaches that serial, pcopy_land writes the bytes that differ from the snapshot back to
 * guest memory. The pool's page_serials join the two paths: a nonzero entry marks a GPU write
 * still to land, whose page must not be refilled from stale guest bytes. Where both are needed,
 * g_landing_mu is taken before g_records_mu.
 */
#include "nvn/gpu/pool_copy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "kernel/ww.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_gpu.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pool_tex.h"
#include "nvn/gpu/pools.h"
#include "nvn/gpu/render_state.h"
#include "win/exception.h"

namespace zolt::nvn::gpu {

// The shadow state of a pool-copy chunk.
struct Shadow {
  gfx::Buffer buf;
  // Per 4 KiB page: 0 never copied, all ones copied outside a recorded
  // job, else the recording serial that last copied it.
  std::vector<uint64_t> stamps;
  // Queued or landing records that name this shadow. It drops after the bytes are copied, not when
  // the record leaves the queue, so pcopy_busy stays true during a landing.
  uint32_t pending = 0;  // under the records mutex
  // One page range, [touched_first, touched_end) counted from the shadow's start, known to be
  // settled for job touched_serial. It lets pcopy_touch return without looking at the stamps.
  uint64_t touched_serial = 0;
  uint64_t touched_first = 0;
  uint64_t touched_end = 0;
  // pcopy_evict_for finds shadows through g_live, which holds bare chunks, and needs the pool to
  // drop one.
  PoolGpu* owner = nullptr;
};

namespace {

constexpr const char* kPoolCopyTag = "nvn.pool";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kPage = 4096;
// The largest serial, used in three ways: as g_next_land it means nothing is queued, as a
// completed serial it means all work counts as done, and as a stamp it means copied outside a job.
constexpr uint64_t kNone = ~0ull;
using ull = unsigned long long;

struct Cfg {
  bool is_auto = true;
  bool forced_on = false;
  std::string text;
  uint64_t cell = 16 * kMiB;
  // Counted in presents, not in time.
  uint32_t idle = 600;
  // In bytes; 0 turns the limit off. It is a soft limit: pcopy_alloc goes over it when nothing can
  // be dropped.
  uint64_t cap = 1536 * kMiB;
};

// Pool copy is one process-wide service: its settings, decision, live shadows and landing thread.
std::mutex g_cfg_mu;
std::optional<Cfg> g_cfg;

// Reads the settings on the first call and again after pcopy_reset_settings. The reference points
// into g_cfg, so don't keep it across a reset.
const Cfg& cfg() {
  std::lock_guard hold(g_cfg_mu);
  if (!g_cfg) {
    Cfg c;
    c.text = setting(keys::kNvnPoolCopy);
    c.is_auto = c.text == "auto";
    // Other text than these three and "auto" leaves both flags false, which means off.
    c.forced_on = c.text == "1" || c.text == "on" || c.text == "true";
    c.cell = static_cast<uint64_t>(setting(keys::kNvnPoolCopyCellMb)) * kMiB;
    c.idle = static_cast<uint32_t>(setting(keys::kNvnPoolCopyIdle));
    c.cap = static_cast<uint64_t>(setting(keys::kNvnPoolCopyMb)) * kMiB;
    g_cfg = c;
  }
  return *g_cfg;
}

// Decision cache.
std::mutex g_decide_mu;
// The automatic decision holds for one device, physical device and set of facts; a change in any
// of the three makes pool_copy_decide work it out again.
const void* g_decided_for = nullptr;
VkPhysicalDevice g_decided_physical = VK_NULL_HANDLE;
const void* g_decided_facts = nullptr;
bool g_decided = false;
bool g_decision = false;
bool g_logged = false;

// One GPU write waiting to land. The pointers are not owned: pcopy_free removes the queued records
// of a shadow before deleting its state.
struct Land {
  PoolGpu* pool;
  PoolChunk* shadow;
  // Counted from the pool's base, not the shadow's; pcopy_land subtracts the shadow's own offset
  // to find the mapped bytes.
  uint64_t offset;
  uint64_t length;
  uint64_t serial;
  // The shadow's bytes when the write was recorded: only bytes the GPU
  // changed land, so CPU writes to the rest of the range survive.
  std::vector<uint8_t> before;
};

// Shared with the landing thread and the game's threads, each under its lock.
std::mutex g_live_mu;  // the live shadow list
std::vector<PoolChunk*> g_live;
std::mutex g_records_mu;
// New records go to the back. pcopy_land stops at the first serial that is too high, so it relies
// on serials not falling from front to back.
std::deque<Land> g_queue;
// The front record's serial, written under g_records_mu but read without it, so that threads can
// tell cheaply whether a landing is due.
std::atomic<uint64_t> g_next_land{kNone};
// Held for a whole landing, so that pcopy_free cannot destroy a buffer whose mapped bytes are
// still being read.
std::mutex g_landing_mu;
std::mutex g_thread_mu;
std::condition_variable g_thread_cv;
bool g_stop = false;
// Never destroyed: a thread still running at exit must not end the process.
std::thread& g_thread = *new std::thread;

// The shadow this thread touched last. `freed` is the value of g_freed at that time: a free on
// another thread changes the counter and so makes this entry invalid without reaching into this
// thread.
struct Last {
  PoolGpu* pool = nullptr;
  PoolChunk* shadow = nullptr;
  uint64_t freed = 0;
};
thread_local Last t_last;
// Makes a nested pcopy_land on the same thread return at once; it would otherwise lock
// g_landing_mu, which is not recursive, a second time.
thread_local bool t_landing = false;
// Any shadow at all, read on every thread's write path without a lock.
std::atomic<bool> g_any{false};

// Gauges, counted from every thread.
std::atomic<int64_t> g_live_bytes{0};
// g_freed is more than a gauge: last_valid compares it to detect that a shadow has been freed, so
// it must not be reset or skipped.
std::atomic<uint64_t> g_live_count{0}, g_freed{0}, g_spans{0}, g_cap_drops{0}, g_fallbacks{0}, g_unreadable{0},
    g_writes{0}, g_unmatched{0}, g_span_writes{0}, g_copied{0}, g_landed{0}, g_serial_bytes{0}, g_sum_serial{0};
std::atomic<bool> g_over_cap_logged{false}, g_fallback_logged{false};

// A gauge read through a function while it lives.
class GaugeFn {
 public:
  GaugeFn(const char* name, int64_t (*fn)()) : name_(name), id_(gauge_register(name, fn)) {}
  ~GaugeFn() { gauge_unregister(name_, id_); }
  // The destructor unregisters by id, so a copy would unregister the same gauge twice.
  GaugeFn(const GaugeFn&) = delete;
  GaugeFn& operator=(const GaugeFn&) = delete;

 private:
  const char* name_;
  uint64_t id_;
};

struct CopyGauges {
  GaugeFn live{"nvn.pool.copy.live_mb", [] { return g_live_bytes.load() / static_cast<int64_t>(kMiB); }};
  // Set by pcopy_touch when the serial changes, so it shows the amount copied under the previous
  // serial, while the GaugeFn members read running values when asked.
  GaugeCounter copied_kb{"nvn.pool.copy.copied_kb"};
  GaugeFn landed{"nvn.pool.copy.landed_kb", [] { return static_cast<int64_t>(g_landed.load() / 1024); }};
  GaugeFn unmatched{"nvn.pool.copy.write_unmatched", [] { return static_cast<int64_t>(g_unmatched.load()); }};
  GaugeFn fallback{"nvn.pool.copy.import_fallback", [] { return static_cast<int64_t>(g_fallbacks.load()); }};
  GaugeFn unreadable{"nvn.pool.copy.unreadable", [] { return static_cast<int64_t>(g_unreadable.load()); }};
  GaugeFn span_writes{"nvn.pool.copy.span_writes", [] { return static_cast<int64_t>(g_span_writes.load()); }};
};
CopyGauges g_gauges;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Copies without letting a fault in guest memory end the process; false
// when it faulted.
bool guarded_copy(void* to, const void* from, size_t n) {
  zwin::SehFrame frame;
  // The direct call returns 0 and goes on to the copy; a fault jumps back here with another value.
  // Part of the range may be written by then, so callers redo it with copy_pieces.
  if (sigsetjmp(frame.jmp, 0) != 0) return false;
  std::memcpy(to, from, n);
  return true;
}

// Copies in pieces that end at 4 KiB boundaries of `boundary_of` (the
// guest side); a piece that faults is zero-filled in `to` when
// `zero_on_fault`, else skipped. Answers the faulting pieces.
uint64_t copy_pieces(uint8_t* to, const uint8_t* from, size_t n, uint64_t boundary_of, bool zero_on_fault) {
  uint64_t faults = 0;
  size_t done = 0;
  while (done < n) {
    const uint64_t at = boundary_of + done;
    // With boundary_of ending in 0xf00 and n = 5000, the pieces are 256, 4096 and 648 bytes, so a
    // bad guest page costs just its own piece.
    const size_t piece = std::min<size_t>(n - done, kPage - (at % kPage));
    if (!guarded_copy(to + done, from + done, piece)) {
      ++faults;
      if (zero_on_fault) std::memset(to + done, 0, piece);
    }
    done += piece;
  }
  return faults;
}

// Needs g_records_mu. Call it after a change to the front of g_queue, or the lock-free tests of
// g_next_land go by an old serial.
void set_next_locked() { g_next_land.store(g_queue.empty() ? kNone : g_queue.front().serial); }

// Discards the queue without landing it: the bytes of these writes do not reach guest memory. Used
// when the device is lost and at shutdown.
void drop_all_records() {
  std::lock_guard hold(g_records_mu);
  for (Land& r : g_queue)
    if (r.shadow->sh && r.shadow->sh->pending) r.shadow->sh->pending -= 1;
  g_queue.clear();
  set_next_locked();
}

// Lands writes when no other thread happens to poll the timeline. It sleeps while the queue is
// empty, else waits for the oldest serial in short steps, so that it notices g_stop soon.
void land_loop() {
  log_set_thread_name("nvn-pool-land");
  mark_backend_thread();
  std::unique_lock hold(g_thread_mu);
  while (!g_stop) {
    const uint64_t next = g_next_land.load();
    if (next == kNone) {
      g_thread_cv.wait_for(hold, std::chrono::milliseconds(50));
      continue;
    }
    // Released during the GPU wait and the landing, so that pcopy_shutdown can set g_stop and
    // pcopy_note_write can notify without being held up.
    hold.unlock();
    if (!installed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (timeline_wait(next, 5'000'000)) {
      pcopy_land(poll_completed());
    } else if (device()->lost.load()) {
      drop_all_records();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hold.lock();
  }
}

// Rounds up: 4097 bytes need two 4096-byte pages, 4096 need one, 0 need none. `d` must not be 0.
uint64_t div_up(uint64_t v, uint64_t d) { return (v + d - 1) / d; }

bool last_valid(const Last& l) {
  // The g_freed test must come before the shadow is dereferenced: after a free, the chunk it
  // points to may be gone.
  return l.shadow && l.freed == g_freed.load(std::memory_order_acquire) && l.shadow->shadow && l.shadow->buffer;
}

// A page this shadow never held may have a newer GPU write in another
// shadow that has not landed: its guest bytes are stale. When that write
// belongs to an earlier job, have it land first (flushing recorded work and
// waiting a bounded time), so the page is filled with the GPU's bytes.
uint64_t settle_unlanded(PoolGpu* pool, const Shadow* sh, uint64_t pool_page0, uint64_t first, uint64_t endp,
                         uint64_t S, uint64_t C) {
  uint64_t newest = 0;
  for (uint64_t q = first; q < endp; ++q) {
    const uint64_t pp = pool_page0 + q;
    // A page with a stamp already has contents in this shadow, so pcopy_touch can hold it back
    // instead of waiting for the GPU.
    if (sh->stamps[q] != 0 || pp >= pool->page_count) continue;
    const uint64_t w = pool->page_serials[pp].load(std::memory_order_acquire);
    // A write of job S itself cannot be waited for, as that job is still being recorded. With C =
    // 40, S = 43 and page serials 39, 42 and 43, the answer is 42. Waiting for the newest covers
    // the older ones too, since the timeline passes them first.
    if (w > C && (S == 0 || w < S)) newest = std::max(newest, w);
  }
  if (newest == 0 || !installed()) return C;
  // The awaited job may still be unsubmitted, and then its serial would not be reached within the
  // wait.
  submit_recorded();
  if (!timeline_wait(newest, 1'000'000'000ull)) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      logf(LogLevel::warning, kPoolCopyTag,
           "pool_copy: submission %llu, whose GPU write a new shadow needs, did not complete in 1 s: guest bytes used "
           "(logged once)",
           static_cast<ull>(newest));
    return C;
  }
  const uint64_t done = poll_completed();
  pcopy_land(done);
  // The caller goes on with this newer serial, so the pages just landed pass its test against
  // page_serials.
  return done;
}

}  // namespace

bool detail::decide_pool_copy_auto(bool host_import, uint32_t device_type, uint64_t largest_local_heap) {
  // Without host import nothing but shadows can reach the GPU.
  if (!host_import) return true;
  // The limit includes exactly 8 GiB (1 << 33). A heap size of 0 answers false.
  return device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU && largest_local_heap >= 1 &&
         largest_local_heap <= (1ull << 33);
}

// The answer once it is final for the device in use, -1 before: asked on
// every draw, so the decision's lock is taken only until then.
std::atomic<int> detail::pool_copy_answer{-1};

// A forced setting and Wine are settled without a device; the other case waits until one is
// installed. The choice is published in pool_copy_answer, after which pool_copy_on no longer needs
// to come here.
bool detail::pool_copy_decide() {
  const Cfg& c = cfg();
  std::lock_guard hold(g_decide_mu);
  bool on = false;
  const char* why = "";
  if (!c.is_auto) {
    on = c.forced_on;
  } else if (host_is_wine()) {
    on = true;
    why = ", Wine";
  } else if (!gpu::installed() || !installed()) {
    // Returns without storing an answer, so that the next ask tries again; until then the pool
    // copy counts as off.
    return false;  // no final answer yet
  } else {
    gfx::Device* dev = device();
    const PoolDeviceFacts f = pool_device_facts();
    const void* facts_key = pool_device_facts_key();
    if (!g_decided || g_decided_for != dev || g_decided_physical != dev->physical || g_decided_facts != facts_key) {
      g_decided = true;
      g_decided_for = dev;
      g_decided_physical = dev->physical;
      g_decided_facts = facts_key;
      g_decision = detail::decide_pool_copy_auto(f.host_import, f.device_type, f.largest_local_heap);
    }
    on = g_decision;
    why = !f.host_import ? ", the device cannot import host memory"
          : on           ? ", integrated GPU with at most 8 GiB of device-local memory"
                         : ", not Wine or a small integrated GPU";
  }
  if (!g_logged) {
    g_logged = true;
    logf(LogLevel::info, kPoolCopyTag, "pool_copy %s (%s%s)", on ? "on" : "off", c.text.c_str(), why);
    if (on)
      logf(LogLevel::info, kPoolCopyTag,
           "pool_copy: shadows in cells of %llu MiB, dropped after %u idle presents, cap %llu MiB; pool_lazy, "
           "pool_lazy_chunk_mb, pool_lazy_idle, pool_lazy_cpu_untile and compute_out_lazy are ignored",
           static_cast<ull>(c.cell / kMiB), c.idle, static_cast<ull>(c.cap / kMiB));
  }
  detail::pool_copy_answer.store(on ? 1 : 0, std::memory_order_release);
  return on;
}

// Keeps the settings and g_logged, so the next decision uses the same configuration and is not
// logged a second time.
void pcopy_forget_decision() {
  std::lock_guard hold(g_decide_mu);
  g_decided = false;
  detail::pool_copy_answer.store(-1, std::memory_order_release);
}

uint64_t pool_copy_cell() { return cfg().cell; }
uint32_t pool_copy_idle() { return cfg().idle; }
// Nothing here sets g_any back to false, so this can be true with no shadow alive.
bool pool_copy_any() { return g_any.load(std::memory_order_acquire); }

void pcopy_pool_init(PoolGpu* pool) {
  pool->page_count = div_up(pool->size, kPage);
  // One serial per guest page: that of the newest GPU write recorded for it, or 0 once it has
  // landed. pcopy_touch reads it to tell whether the guest bytes are current.
  pool->page_serials = std::make_unique<std::atomic<uint64_t>[]>(pool->page_count);
  for (uint64_t i = 0; i < pool->page_count; ++i) pool->page_serials[i].store(0, std::memory_order_relaxed);
  g_any.store(true, std::memory_order_release);
  std::lock_guard hold(g_thread_mu);
  // Starts the landing thread with the first pool, and again for a pool set up after
  // pcopy_shutdown has joined it.
  if (!g_thread.joinable()) {
    g_stop = false;
    g_thread = std::thread(land_loop);
  }
}

// On failure `chunk` is left as it was, so the caller can still use it for an import. On success
// the chunk holds the new Shadow, which owns the buffer until pcopy_free.
bool pcopy_alloc(PoolGpu* pool, PoolChunk* chunk, uint64_t offset, uint64_t length, const char* label) {
  static const uint16_t zone = ft::zone_id("pool.copy.alloc");
  ft::Scope scope(zone);
  const Cfg& c = cfg();
  // With a cap of 1536 MiB and 1528 MiB live, a 16 MiB cell would reach 1544 MiB, so idle shadows
  // are dropped first.
  if (c.cap != 0 && static_cast<uint64_t>(g_live_bytes.load()) + length > c.cap) {
    pcopy_evict_for(length);
    if (static_cast<uint64_t>(g_live_bytes.load()) + length > c.cap && !g_over_cap_logged.exchange(true))
      logf(LogLevel::info, kPoolCopyTag,
           "pool_copy: %llu MiB of shadows live, over the cap of %llu MiB, and none idle enough to drop: allocated "
           "anyway (logged once)",
           static_cast<ull>(g_live_bytes.load() / static_cast<int64_t>(kMiB)), static_cast<ull>(c.cap / kMiB));
  }
  gfx::Device* dev = installed() ? device() : nullptr;
  gfx::Buffer buf;
  VkResult r = VK_ERROR_INITIALIZATION_FAILED;
  if (dev) {
    VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                               VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                               VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    if (dev->transform_feedback) usage |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT;
    r = dev->create_buffer(length, usage, gfx::MemoryUse::HostShadow, &buf, "nvn pool shadow");
  }
  // A buffer that was made but not mapped is no use as a shadow, because the CPU fills it and
  // reads it back; it is destroyed and counted as a fallback.
  if (r != VK_SUCCESS || !buf.mapped) {
    if (buf.buffer) dev->destroy_buffer(buf);
    g_fallbacks.fetch_add(1);
    if (!g_fallback_logged.exchange(true))
      logf(LogLevel::warning, kPoolCopyTag,
           "pool_copy: a shadow of %llu KiB (pool %p %s at offset 0x%llx) could not be made: imported instead (logged "
           "once; counter nvn.pool.copy.import_fallback)",
           static_cast<ull>(length / 1024), reinterpret_cast<void*>(pool->base), label, static_cast<ull>(offset));
    return false;
  }
  auto* sh = new Shadow;
  sh->buf = buf;
  // Stamp 0 makes the first pcopy_touch on the render thread fill the page even while a GPU write
  // to it is outstanding.
  sh->stamps.assign(div_up(length, kPage), 0);
  sh->owner = pool;
  *chunk = PoolChunk{};
  chunk->buffer = buf.buffer;
  chunk->offset = offset;
  chunk->length = length;
  chunk->attempted = true;
  chunk->shadow = true;
  chunk->sh = sh;
  {
    std::lock_guard hold(g_live_mu);
    // The list keeps the chunk's address, so the chunk must stay in place until pcopy_free takes
    // it out.
    g_live.push_back(chunk);
  }
  g_live_bytes.fetch_add(static_cast<int64_t>(length));
  g_live_count.fetch_add(1);
  logf(LogLevel::debug, kPoolCopyTag, "pool %p: shadow %s at offset 0x%llx, %llu KiB", reinterpret_cast<void*>(pool->base), label,
       static_cast<ull>(offset), static_cast<ull>(length / 1024));
  return true;
}

// Drops the longest idle shadows until `n` more bytes fit under the cap, or no candidate is left.
void pcopy_evict_for(uint64_t n) {
  static const uint16_t zone = ft::zone_id("pool.copy.evict");
  ft::Scope scope(zone);
  const uint64_t done = installed() ? poll_completed() : kNone;
  const uint64_t cur = installed() ? current_serial() : kNone;
  Counters* k = counters_if();
  const uint32_t presents = k ? static_cast<uint32_t>(k->presents.load()) : 0;
  std::vector<std::pair<PoolChunk*, PoolGpu*>> candidates;
  {
    std::lock_guard hold(g_live_mu);
    // Candidates are shadows whose last job has completed and lies before the current serial. With
    // no device installed both limits are kNone, so finished work is assumed.
    for (PoolChunk* c : g_live)
      if (c->buffer && c->last_serial <= done && c->last_serial < cur) candidates.emplace_back(c, c->sh->owner);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    // The unsigned difference is the age in presents and survives a wrap of the counter: presents
    // 5 and last_present 0xfffffffe give 7.
    return static_cast<uint32_t>(presents - a.first->last_present) > static_cast<uint32_t>(presents - b.first->last_present);
  });
  const uint64_t cap = cfg().cap;
  uint64_t dropped = 0;
  // Works on a copied list with g_live_mu released, since pcopy_free takes that lock itself.
  for (auto& [c, owner] : candidates) {
    if (static_cast<uint64_t>(g_live_bytes.load()) + n <= cap) break;
    {
      std::lock_guard hold(g_records_mu);
      // Freeing a shadow erases its queued records, so dropping this one would lose GPU writes
      // that have not landed.
      if (c->sh && c->sh->pending) continue;
    }
    // Read before the drop, which may clear the chunk.
    const uint64_t length = c->length;
    if (pool_drop_chunk_if_live(owner, c)) {
      g_cap_drops.fetch_add(1);
      dropped += length;
    }
  }
  if (dropped)
    logf(LogLevel::info, kPoolCopyTag, "pool_copy: over the cap of %llu MiB: dropped %llu MiB of the least recently used shadows",
         static_cast<ull>(cap / kMiB), static_cast<ull>(dropped / kMiB));
}

// Finds or makes a shadow for a range that no single cell holds. Answers null when none can be
// made; `made` may be null and is set to true just for a new span.
PoolChunk* pcopy_span(PoolGpu* pool, uint64_t offset, uint64_t length, bool* made) {
  if (made) *made = false;
  for (PoolChunk& c : pool->spans)
    if (c.shadow && c.buffer && c.offset <= offset && offset + length <= c.offset + c.length) return &c;
  // Widens the range to whole cells and clips it to the pool: with 16 MiB cells, 2 MiB at offset
  // 15 MiB gives a span from 0 to 32 MiB.
  const uint64_t from = offset / pool->cell * pool->cell;
  const uint64_t to = std::min(pool->size, div_up(offset + length, pool->cell) * pool->cell);
  if (to <= from) return nullptr;
  gfx::Device* dev = installed() ? device() : nullptr;
  if (dev && dev->max_buffer_size != 0 && to - from > dev->max_buffer_size) return nullptr;
  PoolChunk* slot = nullptr;
  bool appended = false;
  for (PoolChunk& c : pool->spans)
    if (!c.buffer && !c.failed && c.length == 0) {
      slot = &c;
      break;
    }
  if (!slot) {
    slot = &pool->spans.emplace_back();
    appended = true;
  }
  if (!pcopy_alloc(pool, slot, from, to - from, "span")) {
    // An appended slot is the last one and can be popped. A reused slot stays, still empty, for a
    // later try.
    if (appended) pool->spans.pop_back();
    return nullptr;
  }
  logf(LogLevel::info, kPoolCopyTag,
       "pool %p: a range of %llu KiB at offset 0x%llx crosses a cell boundary: shadow span of %llu MiB at offset 0x%llx",
       reinterpret_cast<void*>(pool->base), static_cast<ull>(length / 1024), static_cast<ull>(offset),
       static_cast<ull>((to - from) / kMiB), static_cast<ull>(from));
  g_spans.fetch_add(1);
  if (made) *made = true;
  return slot;
}

// Offsets count from the pool's base. Stamps and the touched range are used on the render thread
// alone; other threads copy without recording it, and do not fill pages whose GPU write is
// outstanding.
void pcopy_touch(PoolGpu* pool, PoolChunk* c, uint64_t a, uint64_t len) {
  Shadow* sh = c->sh;
  if (!sh || a < c->offset || a >= c->offset + c->length) return;
  const uint64_t shadow_end = c->offset + c->length;
  const uint64_t end = len == 0 ? shadow_end : std::min(a + len, shadow_end);
  const uint64_t first = (a - c->offset) / kPage;
  // For a shadow at offset 0, a = 5000 and len = 4000 give first = 1 and endp = 3: partly covered
  // pages are copied whole.
  const uint64_t endp = div_up(end - c->offset, kPage);
  const bool rt = on_render_thread();
  uint64_t S = 0;
  if (rt) {
    t_last = {pool, c, g_freed.load(std::memory_order_acquire)};
    S = recording_serial();
    // The whole range was settled earlier in this job. Copying again could replace bytes that the
    // job's recorded work depends on.
    if (S != 0 && sh->touched_serial == S && sh->touched_first <= first && endp <= sh->touched_end) return;
  }
  uint64_t C = installed() ? completed_serial() : kNone;
  auto* dst = static_cast<uint8_t*>(sh->buf.mapped);
  const uint64_t pool_page0 = c->offset / kPage;
  // Completed writes land before their pages are read from guest memory.
  if (C >= g_next_land.load(std::memory_order_acquire)) pcopy_land(C);
  if (rt) C = settle_unlanded(pool, sh, pool_page0, first, endp, S, C);
  uint64_t copied = 0;
  bool held_back = false;
  uint64_t p = first;
  while (p < endp) {
    auto copyable = [&](uint64_t q) {
      if (S != 0 && sh->stamps[q] == S) return false;
      const uint64_t pp = pool_page0 + q;
      const uint64_t w = pp < pool->page_count ? pool->page_serials[pp].load(std::memory_order_acquire) : 0;
      // No GPU write is outstanding, so guest memory is current. A page serial of 0 passes for any
      // C.
      if (C >= w) return true;
      // This shadow has never held the page, so even guest bytes that may be old are better than
      // undefined contents.
      if (rt && sh->stamps[q] == 0) return true;
      // The shadow may hold GPU bytes that guest memory lacks, and a copy would overwrite them.
      // The flag keeps the range out of the touched range, so a later touch looks at it again.
      held_back = true;
      return false;
    };
    if (!copyable(p)) {
      ++p;
      continue;
    }
    uint64_t q = p + 1;
    while (q < endp && copyable(q)) ++q;
    const uint64_t off = p * kPage;
    // The last page may be partial: a 10000-byte shadow ends at 10000, not at 12288.
    const uint64_t bytes = std::min(q * kPage, c->length) - off;
    const uint64_t guest = pool->base + c->offset + off;
    // Tries the whole run in one copy, and goes page by page when it faults, so that readable
    // pages still arrive and the others become zero.
    if (!guarded_copy(dst + off, reinterpret_cast<const void*>(guest), bytes))
      g_unreadable.fetch_add(copy_pieces(dst + off, reinterpret_cast<const uint8_t*>(guest), bytes, guest, true));
    if (rt)
      for (uint64_t k = p; k < q; ++k) sh->stamps[k] = S != 0 ? S : kNone;
    copied += bytes;
    p = q;
  }
  if (S != 0 && !held_back) {
    // Ranges that overlap or adjoin are joined: [4, 8) and [8, 10) become [4, 10). A separate
    // range such as [20, 22) replaces the old one, since a union would claim the pages in between.
    if (sh->touched_serial == S && first <= sh->touched_end && sh->touched_first <= endp) {
      sh->touched_first = std::min(sh->touched_first, first);
      sh->touched_end = std::max(sh->touched_end, endp);
    } else {
      sh->touched_serial = S;
      sh->touched_first = first;
      sh->touched_end = endp;
    }
  }
  g_copied.fetch_add(copied);
  if (rt) {
    if (S != g_sum_serial.load(std::memory_order_relaxed)) {
      g_gauges.copied_kb.set(static_cast<int64_t>(g_serial_bytes.load() / 1024));
      g_serial_bytes.store(0);
      g_sum_serial.store(S);
    }
    g_serial_bytes.fetch_add(copied);
  }
  static const uint16_t zone = ft::zone_id("pool.copy.touch");
  ft::mark("pool.copy.touch", copied / 1024 > 0xffffffffull ? ~0u : static_cast<uint32_t>(copied / 1024));
  (void)zone;
}

// Acts just when the address lies in the shadow this thread touched last; otherwise it does
// nothing. pcopy_touch clips the length to that shadow.
void pool_copy_touch(uint64_t address, uint64_t len) {
  if (len == 0 || !pool_copy_on() || !last_valid(t_last)) return;
  PoolGpu* pool = t_last.pool;
  PoolChunk* c = t_last.shadow;
  if (address < pool->base) return;
  const uint64_t rel = address - pool->base;
  if (rel >= c->offset && rel < c->offset + c->length) pcopy_touch(pool, c, rel, len);
}

// Call it while the write is being recorded, before the GPU runs it: pcopy_land finds the GPU's
// changes by comparing with the snapshot taken here.
void pcopy_note_write(uint64_t address, uint64_t len, VkBuffer written) {
  if (len == 0) return;
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  if (!hit.pool || !hit.pool->gpu) return;
  PoolGpu* pool = hit.pool->gpu;
  if (!pool->pcopy || pool->dead || !pool->page_serials || address < pool->base) return;
  const uint64_t off = address - pool->base;
  if (off >= pool->size) return;
  auto holds = [&](const PoolChunk& c) { return c.shadow && c.buffer && c.offset <= off && off < c.offset + c.length; };
  PoolChunk* found = nullptr;
  bool in_span = false;
  // A cell and a span can cover the same address, but the GPU's bytes go into the buffer it
  // writes, so a match by buffer comes before one by address.
  if (written) {
    for (PoolChunk& c : pool->cells)
      if (!found && c.buffer == written && holds(c)) found = &c;
    for (PoolChunk& c : pool->spans)
      if (!found && c.buffer == written && holds(c)) found = &c, in_span = true;
  }
  if (!found && last_valid(t_last) && t_last.pool == pool && holds(*t_last.shadow) &&
      (!written || t_last.shadow->buffer == written)) {
    found = t_last.shadow;
    for (PoolChunk& c : pool->spans)
      if (&c == found) in_span = true;
  }
  if (!found) {
    const uint64_t i = off / pool->cell;
    if (i < pool->cell_index.size() && pool->cell_index[i] >= 0 &&
        holds(pool->cells[static_cast<size_t>(pool->cell_index[i])]))
      found = &pool->cells[static_cast<size_t>(pool->cell_index[i])];
    for (PoolChunk& c : pool->spans)
      if (!found && holds(c)) found = &c, in_span = true;
    if (!found) return;
    g_unmatched.fetch_add(1);
  }
  // `holds` checks just the start, so the end is clipped here. A 12 KiB write that starts 4 KiB
  // before the shadow's end records 4 KiB.
  const uint64_t end = std::min({pool->size, off + len, found->offset + found->length});
  const uint64_t rs = installed() ? recording_serial() : 0;
  // Outside a recording the write belongs to the current serial; 1 stands in when no device is
  // installed.
  const uint64_t W = rs != 0 ? rs : (installed() ? current_serial() : 1);
  if (in_span) g_span_writes.fetch_add(1);
  for (uint64_t pp = off / kPage; pp < div_up(end, kPage) && pp < pool->page_count; ++pp) {
    // Serials here only rise, so the page stays marked until its newest write lands.
    if (pool->page_serials[pp].load(std::memory_order_relaxed) < W)
      pool->page_serials[pp].store(W, std::memory_order_release);
  }
  bool wake = false;
  {
    std::lock_guard hold(g_records_mu);
    int looked = 0;
    for (auto it = g_queue.rbegin(); it != g_queue.rend() && looked < 8; ++it, ++looked) {
      if (it->serial != W) break;
      // An earlier record of the same job covers the range, and its older snapshot already serves
      // for finding changes. The search looks back over eight records at most, so a repeat further
      // back just adds a record.
      if (it->shadow == found && it->offset <= off && end <= it->offset + it->length) return;
    }
    Land rec{pool, found, off, end - off, W, {}};
    const auto* src = static_cast<const uint8_t*>(found->sh->buf.mapped) + (off - found->offset);
    rec.before.assign(src, src + (end - off));
    // With records already queued the front does not change, and the landing thread already has a
    // serial to wait for.
    wake = g_queue.empty();
    g_queue.push_back(std::move(rec));
    found->sh->pending += 1;
    g_writes.fetch_add(1);
    if (wake) set_next_locked();
  }
  if (wake) {
    // land_loop holds this mutex from reading g_next_land until it sleeps, so taking it here keeps
    // the notification from falling in between and being lost.
    std::lock_guard hold(g_thread_mu);
    g_thread_cv.notify_all();
  }
}

void pcopy_land(uint64_t C) {
  if (t_landing || C < g_next_land.load(std::memory_order_acquire)) return;
  t_landing = true;
  std::vector<Land> taken;
  uint64_t landed = 0, unreadable = 0;
  {
    std::lock_guard landing(g_landing_mu);
    {
      std::lock_guard hold(g_records_mu);
      // Records are moved out under the lock and copied after it is released, so pcopy_note_write
      // is not blocked by the copying.
      while (!g_queue.empty() && g_queue.front().serial <= C) {
        taken.push_back(std::move(g_queue.front()));
        g_queue.pop_front();
      }
    }
    for (Land& r : taken) {
      PoolChunk* c = r.shadow;
      const auto* now = static_cast<const uint8_t*>(c->sh->buf.mapped) + (r.offset - c->offset);
      auto* guest = reinterpret_cast<uint8_t*>(r.pool->base + r.offset);
      // Runs of bytes the GPU changed since the write was recorded.
      uint64_t i = 0;
      while (i < r.length) {
        // Skips unchanged bytes 64 at a time. With length 200 and bytes 70 and 71 changed, 0 to 63
        // are skipped at once, 64 to 69 singly, [70, 72) is written, 128 to 191 are skipped at
        // once and the rest singly.
        if (i % 64 == 0 && r.length - i >= 64 && std::memcmp(now + i, r.before.data() + i, 64) == 0) {
          i += 64;
          continue;
        }
        if (now[i] == r.before[i]) {
          ++i;
          continue;
        }
        uint64_t j = i + 1;
        while (j < r.length && now[j] != r.before[j]) ++j;
        mem::ww::before_os_write(guest + i, j - i);
        // On a fault the pieces that can be written still are; the others are skipped, not zeroed,
        // because the target is the guest's own memory.
        if (!guarded_copy(guest + i, now + i, j - i))
          unreadable += copy_pieces(guest + i, now + i, j - i, r.pool->base + r.offset + i, false);
        landed += j - i;
        i = j;
      }
      for (uint64_t pp = r.offset / kPage; pp < div_up(r.offset + r.length, kPage) && pp < r.pool->page_count; ++pp) {
        uint64_t expect = r.serial;
        // Clears the page just when no newer write was recorded: a page at serial 45 stays at 45
        // while 42 lands, so pcopy_touch keeps holding it back.
        r.pool->page_serials[pp].compare_exchange_strong(expect, 0);
      }
    }
    std::lock_guard hold(g_records_mu);
    for (Land& r : taken)
      if (r.shadow->sh && r.shadow->sh->pending) r.shadow->sh->pending -= 1;
    set_next_locked();
  }
  t_landing = false;
  g_unreadable.fetch_add(unreadable);
  g_landed.fetch_add(landed);
  if (!taken.empty()) ft::mark("pool.copy.land", landed / 1024 > 0xffffffffull ? ~0u : static_cast<uint32_t>(landed / 1024));
}

bool pcopy_landing_here() { return t_landing; }

void pcopy_land_before_completed(uint64_t value) {
  if (g_any.load(std::memory_order_acquire) && value >= g_next_land.load(std::memory_order_acquire)) pcopy_land(value);
}

bool pcopy_busy(const PoolChunk* shadow) {
  std::lock_guard hold(g_records_mu);
  return shadow->sh && shadow->sh->pending != 0;
}

void pcopy_free(PoolChunk* c) {
  {
    std::lock_guard hold(g_live_mu);
    // Leaves the live list first, so that eviction can no longer pick it.
    std::erase(g_live, c);
  }
  g_freed.fetch_add(1, std::memory_order_release);
  // Waits for a landing under way: its records have left g_queue, so the erase below would miss
  // them while they still use this shadow. The calling thread must not be landing itself.
  std::lock_guard landing(g_landing_mu);
  {
    std::lock_guard hold(g_records_mu);
    // These writes are discarded, not landed; check pcopy_busy first when their bytes matter.
    std::erase_if(g_queue, [&](const Land& r) { return r.shadow == c; });
    set_next_locked();
  }
  if (t_last.shadow == c) t_last = {};
  g_live_bytes.fetch_sub(static_cast<int64_t>(c->length));
  g_live_count.fetch_sub(1);
  if (Shadow* sh = c->sh) {
    note_destroyed(sh->buf.buffer);
    if (installed()) device()->destroy_buffer(sh->buf);
    delete sh;
  }
  // Just `sh` is reset; the chunk's other fields keep their old values.
  c->sh = nullptr;
}

void pcopy_log_summary(uint32_t) {
  CopySummary& sum = render_state().copy_summary;
  const double t = now_s();
  if (!sum.started) {
    sum.started = true;
    sum.time = t;
  }
  // Rates cover the time since the previous summary. The floor avoids a division by zero on the
  // first call, which has just set sum.time.
  const double secs = std::max(t - sum.time, 0.001);
  const uint64_t copied = g_copied.load(), landed = g_landed.load();
  size_t waiting;
  {
    std::lock_guard hold(g_records_mu);
    waiting = g_queue.size();
  }
  logf(LogLevel::info, kPoolCopyTag,
       "pool_copy: %lld MiB of shadows live in %llu chunks (%llu spans made, %llu dropped by the cap); copied in %.1f "
       "MiB/s, landed %.1f MiB/s; %llu writes recorded, %zu waiting; %llu import fallbacks, %llu unreadable pages, "
       "%llu writes matched by cell, %llu span writes",
       static_cast<long long>(g_live_bytes.load() / static_cast<int64_t>(kMiB)), static_cast<ull>(g_live_count.load()),
       static_cast<ull>(g_spans.load()), static_cast<ull>(g_cap_drops.load()),
       static_cast<double>(copied - sum.copied) / kMiB / secs,
       static_cast<double>(landed - sum.landed) / kMiB / secs, static_cast<ull>(g_writes.load()), waiting,
       static_cast<ull>(g_fallbacks.load()), static_cast<ull>(g_unreadable.load()), static_cast<ull>(g_unmatched.load()),
       static_cast<ull>(g_span_writes.load()));
  sum.copied = copied;
  sum.landed = landed;
  sum.time = t;
}

void pcopy_shutdown() {
  {
    std::lock_guard hold(g_thread_mu);
    g_stop = true;
  }
  g_thread_cv.notify_all();
  // Joined without g_thread_mu, which land_loop must take again before it can see g_stop.
  if (g_thread.joinable()) g_thread.join();
  {
    std::lock_guard hold(g_thread_mu);
    // Cleared so that a thread started later does not end at once.
    g_stop = false;
  }
  // After the join, so the landing thread no longer works on the queue. Writes still waiting are
  // discarded.
  drop_all_records();
  t_last = {};
}

void pcopy_reset_settings() {
  {
    std::lock_guard hold(g_cfg_mu);
    g_cfg.reset();
  }
  std::lock_guard hold(g_decide_mu);
  g_decided = false;
  // Unlike pcopy_forget_decision, this lets the next decision be logged again, as the settings
  // behind it may differ.
  g_logged = false;
  detail::pool_copy_answer.store(-1, std::memory_order_release);
}

uint64_t pool_copy_copied_bytes() { return g_copied.load(std::memory_order_relaxed); }
uint64_t pool_copy_landed_bytes() { return g_landed.load(std::memory_order_relaxed); }

// The counters are read one after another while other threads may change them, so the values need
// not belong to one moment.
PoolCopyStats pool_copy_stats() {
  PoolCopyStats s;
  s.live_bytes = g_live_bytes.load();
  s.live_shadows = g_live_count.load();
  s.freed = g_freed.load();
  s.spans = g_spans.load();
  s.cap_drops = g_cap_drops.load();
  s.fallbacks = g_fallbacks.load();
  s.unreadable = g_unreadable.load();
  s.writes = g_writes.load();
  s.unmatched = g_unmatched.load();
  s.span_writes = g_span_writes.load();
  s.copied = g_copied.load();
  s.landed = g_landed.load();
  std::lock_guard hold(g_records_mu);
  s.waiting = g_queue.size();
  return s;
}

}  // namespace zolt::nvn::gpu
