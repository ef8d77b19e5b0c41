/*
 * Keeps device-local copies of guest memory pools, in chunks of up to 64 MiB made on demand, and
 * decides for a read whether the copy or the pool's own buffer serves it. A read that the copy
 * cannot serve yet gets the pool buffer and queues its pages, and mirror_begin_submit records
 * those copies in a later submission. Pages are armed for write tracking before their copy is
 * recorded, so that later CPU writes are noticed, while GPU writes are reported through
 * note_mirror_write. Pages the CPU keeps rewriting turn hot and stay in the pool for a while.
 * mirror_begin_submit has to run before a submission's reads, because it switches the mirrors on
 * or off and restarts the arm time.
 */
#include "nvn/gpu/pool_mirror.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/ww.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_gpu.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pool_tex.h"
#include "nvn/gpu/render_state.h"
#include "nvn/gpu/upper_calls.h"

namespace zolt::nvn::gpu {

namespace ww = zolt::mem::ww;

namespace {

constexpr const char* kPoolMirrorTag = "nvn.pool";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kPage = 4096;
// A bind names one VkBuffer, so a range has to lie inside one chunk to be served. Raising this
// allows larger ranges, but makes a single allocation bigger and the budget coarser.
constexpr uint64_t kChunk = 64 * kMiB;
// 16384 pages. Dividing a page number by this gives its chunk, so page 16385 is the second page of
// chunk 1.
constexpr uint64_t kChunkPages = kChunk / kPage;
using ull = unsigned long long;
// Why a range cannot use a mirror: outside a pool, over 64 MiB, pool
// without a copy, across two chunks, no chunk.
constexpr int kNotEligibleReasons = 5;

struct Cfg {
  bool on = false;
  bool mb_set = false;
  int64_t mb = 0;
  uint64_t arm_ns = 3'000'000;  // 0: no limit
  bool hot_used = true;
};
// Settings read once per process.
std::mutex g_cfg_mu;
// Empty until cfg() first fills it, and again after mirror_reset_settings.
std::optional<Cfg> g_cfg;

// Returns a reference into g_cfg, so it must not be held across mirror_reset_settings. The mutex
// is not recursive: nothing that already holds g_cfg_mu may call this.
const Cfg& cfg() {
  std::lock_guard hold(g_cfg_mu);
  if (!g_cfg) {
    Cfg c;
    const std::string raw = setting(keys::kNvnPoolMirror);
    c.on = raw == "on" || raw == "1" || raw == "true";
    // Kept apart from the value so that an explicit 0 (no copies) differs from a setting that was
    // not given, which lets the device decide.
    c.mb_set = setting_given(keys::kNvnPoolMirrorMb);
    c.mb = setting(keys::kNvnPoolMirrorMb);
    // Milliseconds to nanoseconds: 3 becomes 3,000,000. A value of 0 stays 0, which arm_time_up
    // reads as no limit.
    c.arm_ns = static_cast<uint64_t>(setting(keys::kNvnMirrorArmMs)) * 1'000'000ull;
    c.hot_used = setting(keys::kNvnMirrorHotUsed);
    g_cfg = c;
  }
  return *g_cfg;
}

// The mirror list and its budget are the render thread's (render_state.h);
// the totals below are read from any thread.
std::atomic<bool> g_budget_logged{false}, g_chunk_failed_logged{false};

// Gauges, read by the report from any thread.
GaugeCounter g_bytes("nvn.mirror.bytes");
GaugeCounter g_copied_mb("nvn.mirror.copied_mb");
GaugeCounter g_dev_binds("nvn.mirror.dev_binds");
GaugeCounter g_host_binds("nvn.mirror.host_binds");
GaugeCounter g_hot_pages("nvn.mirror.hot_pages");
// g_chunk_bytes adds up the chunks ever made and is not lowered when they go, unlike g_bytes,
// which is what the budget is checked against.
std::atomic<uint64_t> g_copied{0}, g_deferred{0}, g_chunk_bytes{0};
// Binds by kind (vertex, index, uniform) and outcome (copy, pool, not
// eligible); why ranges were not eligible; GPU writes by kind (calls, pages).
std::atomic<int64_t> g_binds[3][3];
std::atomic<int64_t> g_not_eligible[kNotEligibleReasons];
std::atomic<int64_t> g_writes[6][2];

// At least 1, since a copy_stamp of 0 means the page was never copied. A copy made before the
// first present would otherwise look like no copy to note_cpu_write.
uint32_t present_stamp() {
  Counters* k = counters_if();
  const uint32_t n = k ? static_cast<uint32_t>(k->presents.load(std::memory_order_relaxed)) : 0;
  return std::max<uint32_t>(n, 1);
}

// The budget in bytes, decided on first use and kept in the list until mirror_reset_settings
// clears it. 0 means no pool gets a mirror.
uint64_t cap() {
  MirrorList& list = render_state().mirror;
  if (!list.cap) {
    const Cfg& c = cfg();
    const PoolDeviceFacts f = pool_device_facts();
    const bool has_device = installed();
    const MirrorBudget b = detail::decide_mirror_budget(c.mb_set, c.mb, has_device, f.device_type, f.largest_local_heap);
    list.cap = b.cap;
    logf(LogLevel::info, kPoolMirrorTag, "pool copies: cap %llu MiB (%s; largest device-local heap %llu MiB)%s",
         static_cast<ull>(b.cap / kMiB), b.reason.c_str(), static_cast<ull>(f.largest_local_heap / kMiB),
         b.suffix.c_str());
  }
  return *list.cap;
}

// Arms pages of the pool within the submission's arm time.
bool arm_timed(Mirror& m, uint64_t first, uint64_t count) {
  MirrorList& list = render_state().mirror;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = ww::arm(m.region, first, count);
  // Failed calls count as well, since they cost the submission the same time. mirror_begin_submit
  // sets the sum back to 0.
  list.arm_ns += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  return ok;
}

bool arm_time_up() {
  MirrorList& list = render_state().mirror;
  const uint64_t limit = cfg().arm_ns;
  return limit != 0 && list.arm_ns >= limit;
}

// The end is exclusive: with hot_until 704 a page is hot at present 703 and may be copied again at
// 704.
bool is_hot(const detail::PageHeat& h, uint32_t present) { return present < h.hot_until; }

// The mirror of a pool, made once when it qualifies.
Mirror* mirror_for(PoolGpu* g, const gpu::MemoryPool* pool) {
  MirrorList& list = render_state().mirror;
  if (g->mirror_tried) return g->mirror;
  // Set before the checks, so a refusal is remembered too: a pool turned down once gets null from
  // then on without being tested or logged again.
  g->mirror_tried = true;
  if (!pool || pool->is_virtual || (pool->flags & gpu::kPoolFlagNoMirror) || pool->finalized.load() || g->dead ||
      !g->private_views || g->lazy || cap() == 0)
    return nullptr;
  ww::Region* region = ww::region_create(g->base, g->size);
  if (!region) {
    logf(LogLevel::info, kPoolMirrorTag,
         "pool %p (%llu KiB) gets no device-local copy: its writes cannot be tracked (not in the heap's primary view)",
         reinterpret_cast<void*>(g->base), static_cast<ull>(g->size / 1024));
    return nullptr;
  }
  auto* m = new Mirror;
  m->gpu = g;
  m->region = region;
  m->size = g->size;
  // Rounded down, so a partial page at the end has no state here, and eligible() turns away ranges
  // that reach it. The chunk count below is rounded up instead: a pool of 100 MiB has two chunks,
  // of 64 and 36 MiB.
  m->pages = g->size / kPage;
  m->flags = g->flags;
  m->wanted.assign(m->pages, 0);
  m->heat.assign(m->pages, {});
  m->chunks.resize((g->size + kChunk - 1) / kChunk);
  m->gpu_written.resize(m->pages);
  m->cpu_read.resize(m->pages);
  g->mirror = m;
  list.mirrors.push_back(m);
  out_register(m);
  logf(LogLevel::info, kPoolMirrorTag, "pool %p: device-local copy (%llu KiB in %zu chunks made on demand, pool flags 0x%x, %s)",
       reinterpret_cast<void*>(g->base), static_cast<ull>(g->size / 1024), m->chunks.size(), g->flags,
       "writes tracked");
  return m;
}

// Returns the device-local buffer that holds the page, creating it on first need, or a null handle
// when the page is past the end, the budget is used up or the allocation fails. Callers then stay
// with the pool buffer.
VkBuffer mirror_chunk(Mirror& m, uint64_t page) {
  const uint64_t c = page / kChunkPages;
  if (c >= m.chunks.size()) return VK_NULL_HANDLE;
  if (m.chunks[c].buffer) return m.chunks[c].buffer;
  const uint64_t length = std::min(kChunk, m.size - c * kChunk);
  // Checked with this chunk's real length, so a short last chunk can still fit where a full one
  // would not: with 40 MiB left, a 36 MiB chunk is made and a 64 MiB one refused.
  if (static_cast<uint64_t>(g_bytes.get()) + length > cap()) {
    if (!g_budget_logged.exchange(true))
      logf(LogLevel::info, kPoolMirrorTag, "pool copies: the budget is used up (%llu MiB): further chunks stay in the pools",
           static_cast<ull>(cap() / kMiB));
    return VK_NULL_HANDLE;
  }
  const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                   VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  if (!installed() ||
      device()->create_buffer(length, usage, gfx::MemoryUse::DeviceLocal, &m.chunks[c], "nvn pool mirror") !=
          VK_SUCCESS) {
    // Leaves the handle null, so the next call for this chunk tries again. The flag below limits
    // the message, not the attempts.
    m.chunks[c] = {};
    if (!g_chunk_failed_logged.exchange(true))
      logf(LogLevel::warning, kPoolMirrorTag, "a device-local chunk of %llu MiB could not be made: those pages stay in the pool",
           static_cast<ull>(length / kMiB));
    return VK_NULL_HANDLE;
  }
  g_bytes.add(static_cast<int64_t>(length));
  g_chunk_bytes.fetch_add(length, std::memory_order_relaxed);
  return m.chunks[c].buffer;
}

// The pool chunk whose buffer holds the page, imported when needed.
PoolChunk* pool_chunk_for(PoolGpu& g, uint64_t page) {
  const uint64_t off = page * kPage;
  const uint64_t i = off / g.cell;
  if (i >= g.chunks.size()) return nullptr;
  PoolChunk& c = g.chunks[i];
  // Resolving one byte of the page is enough to have its chunk imported. The chunk is looked at
  // afterwards, as the attempt may have failed.
  if (!c.attempted) resolve_buffer(g.base + off, 1);
  return c.buffer && !c.failed ? &c : nullptr;
}

// A range found to fit one mirror chunk: its pages counted from the pool's start, and its byte
// offset and remaining length counted within the chunk. It says nothing about whether the pages
// are up to date.
struct Eligible {
  Mirror* m = nullptr;
  uint64_t first = 0, count = 0;
  VkBuffer chunk = VK_NULL_HANDLE;
  uint64_t offset = 0, avail = 0;
};

// `why` gets the reason a range is not eligible (in the order of
// kNotEligibleReasons), or -1 when it is or mirrors are off.
std::optional<Eligible> eligible(uint64_t address, uint64_t size, BufRef* pool_ref, int* why = nullptr) {
  MirrorList& list = render_state().mirror;
  int dummy = 0;
  int& reason = why ? *why : dummy;
  reason = -1;
  if (!list.on) return std::nullopt;
  gpu::MemoryPool* pool = nullptr;
  PoolGpu* g = nullptr;
  uint64_t rel = 0;
  const BufRef r = resolve_in_pool(address, size, &pool, &g, &rel);
  // Filled in before the tests that can refuse the range, so a caller that gets no result can
  // still bind the pool buffer. With mirrors off it is left untouched.
  if (pool_ref) *pool_ref = r;
  // The reason is set ahead of the test it belongs to, so a return at any point leaves the right
  // number behind. The numbers index g_not_eligible and must keep the order of the log text.
  reason = 0;
  // The zero size has to be turned away here: the last page is computed from size - 1, which would
  // wrap at the start of a pool.
  if (size == 0 || !r.covered || !g) return std::nullopt;
  const uint64_t first = rel / kPage;
  const uint64_t last = (rel + size - 1) / kPage;
  reason = 1;
  if (last - first + 1 > kChunkPages) return std::nullopt;
  reason = 2;
  Mirror* m = mirror_for(g, pool);
  if (!m || last >= m->pages) return std::nullopt;
  reason = 3;
  if (first / kChunkPages != last / kChunkPages) return std::nullopt;
  reason = 4;
  const VkBuffer chunk = mirror_chunk(*m, first);
  if (!chunk) return std::nullopt;
  reason = -1;
  const uint64_t chunk_start = first / kChunkPages * kChunk;
  // In a 100 MiB pool a range at 70 MiB falls into chunk 1, which starts at 64 MiB: the offset is
  // 6 MiB, and of the chunk's 36 MiB, 30 are left as avail.
  Eligible e{m, first, last - first + 1, chunk, rel - chunk_start, 0};
  e.avail = std::min(kChunk, m->size - chunk_start) - e.offset;
  return e;
}

// Only appends the region; the caller records the command. The source offset counts from the pool
// chunk and the target offset from the mirror chunk, as the two need not start at the same place.
// For page 16385 the target offset is 4096. The pages must not cross a mirror chunk.
void copy_region(VkCommandBuffer cmd, PoolChunk& src, const Mirror& m, uint64_t first, uint64_t count,
                 std::vector<VkBufferCopy>& regions) {
  (void)cmd;
  const uint64_t off = first * kPage;
  regions.push_back({off - src.offset, off - first / kChunkPages * kChunk, count * kPage});
  (void)m;
}

// Every 1200 presents while mirrors are on: what the mirrors hold and how
// binds and GPU writes went.
void log_summary() {
  MirrorList& list = render_state().mirror;
  Counters* k = counters_if();
  const uint64_t presents = k ? k->presents.load(std::memory_order_relaxed) : 0;
  // Compares blocks of 1200 presents instead of exact counts, so a submission that skips the exact
  // multiple still logs: 2399 is block 1, and 2400 or 2405 is block 2.
  if (presents / 1200 <= list.logged_block) return;
  list.logged_block = presents / 1200;
  const uint32_t now = present_stamp();
  uint64_t valid = 0, hot = 0;
  for (const Mirror* m : list.mirrors)
    for (uint64_t p = 0; p < m->pages; ++p) {
      valid += ww::page_valid(m->region, p);
      hot += is_hot(m->heat[p], now);
    }
  auto b = [](int kind, int outcome) { return static_cast<long long>(g_binds[kind][outcome].load()); };
  auto w = [](int kind, int what) { return static_cast<long long>(g_writes[kind][what].load()); };
  auto n = [](int why) { return static_cast<long long>(g_not_eligible[why].load()); };
  logf(LogLevel::info, kPoolMirrorTag,
       "pool mirrors: %zu, %llu MiB, valid %llu MiB, hot %llu KiB; binds to mirrors %lld, to pools %lld; copied %lld "
       "MiB; write faults %llu",
       list.mirrors.size(), static_cast<ull>(g_bytes.get() / static_cast<int64_t>(kMiB)),
       static_cast<ull>(valid * kPage / kMiB), static_cast<ull>(hot * kPage / 1024),
       static_cast<long long>(g_dev_binds.get()), static_cast<long long>(g_host_binds.get()),
       static_cast<long long>(g_copied.load() / kMiB), static_cast<ull>(ww::faults()));
  logf(LogLevel::info, kPoolMirrorTag,
       "pool mirror binds (copy/pool/not eligible): vertex %lld/%lld/%lld index %lld/%lld/%lld uniform "
       "%lld/%lld/%lld; GPU writes (calls/pages): storage %lld/%lld stream-out %lld/%lld image copy %lld/%lld update "
       "%lld/%lld fill %lld/%lld copy %lld/%lld",
       b(0, 0), b(0, 1), b(0, 2), b(1, 0), b(1, 1), b(1, 2), b(2, 0), b(2, 1), b(2, 2), w(0, 0), w(0, 1), w(1, 0),
       w(1, 1), w(2, 0), w(2, 1), w(3, 0), w(3, 1), w(4, 0), w(4, 1), w(5, 0), w(5, 1));
  logf(LogLevel::info, kPoolMirrorTag,
       "pool mirror binds not eligible: outside a pool %lld, over 64 MiB %lld, pool without a copy %lld, across two "
       "chunks %lld, no chunk %lld",
       n(0), n(1), n(2), n(3), n(4));
  std::vector<const Mirror*> order(list.mirrors.begin(), list.mirrors.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const Mirror* a, const Mirror* c) { return a->copied_pages > c->copied_pages; });
  // The walk over the pages below is done for the six mirrors with the most copied pages, which
  // bounds the log's length.
  if (order.size() > 6) order.resize(6);
  for (const Mirror* m : order) {
    uint64_t mv = 0;
    for (uint64_t p = 0; p < m->pages; ++p) mv += ww::page_valid(m->region, p);
    logf(LogLevel::info, kPoolMirrorTag,
         "  mirror of %llu KiB (flags 0x%x): valid %llu KiB, copied %lld KiB, written by the CPU after a copy %lld KiB",
         static_cast<ull>(m->pages * 4), m->flags, static_cast<ull>(mv * 4),
         static_cast<long long>(m->copied_pages * 4), static_cast<long long>(m->written_after_copy * 4));
  }
}

}  // namespace

bool mirrors_on() { return render_state().mirror.on; }

// Tells whether the mirror holds current bytes for pages first to last, both included. A page
// passes when it is valid, or when the GPU wrote it in the mirror and it is still armed. One page
// with neither fails the range.
bool new_servable(const Mirror& m, uint64_t first, uint64_t last) {
  // A held result's pages: all written and armed, asked in one go.
  bool written = true;
  for (uint64_t p = first; p <= last && written; ++p) written = m.gpu_written.test(p);
  if (written && ww::all_armed(m.region, first, last - first + 1)) return true;
  // The quick test fails for a mix of valid and GPU-written pages, so those are judged one by one.
  for (uint64_t p = first; p <= last; ++p)
    if (!ww::page_valid(m.region, p) && !(m.gpu_written.test(p) && ww::all_armed(m.region, p, 1))) return false;
  return true;
}

// A given setting wins over the device, and zero or a negative number turns copies off. Otherwise
// the heap decides: 4 GiB gives nothing, 6 GiB gives 1.5 GiB, and from 8 GiB on the result stays
// at 2 GiB.
MirrorBudget detail::decide_mirror_budget(bool set, int64_t mb, bool has_device, uint32_t device_type,
                                          uint64_t heap) {
  const char* none = ": no device-local copies";
  if (set) {
    const uint64_t c = mb > 0 ? static_cast<uint64_t>(mb) * kMiB : 0;
    return {c, "[nvn] pool_mirror_mb", c == 0 ? none : ""};
  }
  if (!has_device) return {0, "under 4 GiB of video memory", none};
  if (device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || device_type == VK_PHYSICAL_DEVICE_TYPE_CPU)
    return {0, "integrated GPU (shares system memory)", none};
  if (heap <= (4ull << 30)) return {0, "under 4 GiB of video memory", none};
  return {std::min<uint64_t>(heap / 4, 2ull << 30), heap < (8ull << 30) ? "a quarter of the video memory" : "2048 MiB", ""};
}

// Called for a page the CPU wrote; returns true when this makes a page hot that was not. Two
// unsettled writes are needed: a write at present 102 sets rewrites to 1, and another at 104 makes
// the page hot until 704. Later rounds last 1200, 2400, 4800 and then 9600 presents, as hot_level
// stops at 4.
bool detail::note_cpu_write(PageHeat& h, uint32_t present, bool hot_used) {
  if (h.copy_stamp == 0) return false;
  // A copy that was used and lasted at least 5 presents has paid for itself, so the page starts
  // over with no rewrites and the shortest hot time. Without hot_used, having been bound is
  // enough.
  const bool settled = hot_used ? h.bound && present - h.copy_stamp >= 5 : h.bound;
  if (settled) {
    h.rewrites = 0;
    h.hot_level = 0;
    return false;
  }
  if (h.rewrites >= 1 && h.rewrites < 255) {
    const bool was_hot = present < h.hot_until;
    h.hot_until = present + 600u * (1u << h.hot_level);
    h.hot_level = static_cast<uint8_t>(std::min(h.hot_level + 1, 4));
    h.rewrites = 0;
    return !was_hot;
  }
  h.rewrites = static_cast<uint8_t>(std::min(h.rewrites + 1, 255));
  return false;
}

namespace {

// A memo's pool import and chunk still serve its range: the pool still has
// that import, which still has that chunk buffer, whole.
[[gnu::always_inline]] inline bool chunk_stands(const MemoryPool* pool, const PoolGpu* g, size_t chunk, VkBuffer buffer) {
  // The pointer is compared before g is read, since a memo may outlive the import it names. The
  // caller must have checked the pool generation first, because the pool itself is read here.
  if (pool->gpu != g || g->dead || chunk >= g->chunks.size()) return false;
  const PoolChunk& c = g->chunks[chunk];
  return c.buffer == buffer && !c.failed && !c.shadow;
}

// The chunk a memo of a range `rel` bytes into the import may name, where a
// lookup again would change nothing but find the same: an import whole or
// in fixed chunks (pieces made on demand are stamped as they are used), the
// range inside that one chunk, no test hook on the pool buffers. None: -1.
ptrdiff_t keepable_chunk(const PoolGpu* g, uint64_t rel, VkBuffer buffer) {
  if (pool_buffers_hooked() || !g || g->lazy || g->pcopy || !g->owner || g->cell == 0) return -1;
  const size_t at = static_cast<size_t>(rel / g->cell);
  if (at >= g->chunks.size() || g->chunks[at].buffer != buffer || g->chunks[at].shadow) return -1;
  return static_cast<ptrdiff_t>(at);
}

// The memo of the range, while everything it names stands: the pool still
// registered and served by the same import without pieces made on demand,
// the mirror and both chunks still there. The one that answered last is
// asked first.
const MirrorReadMemo* read_memo(MirrorList& list, uint64_t address, uint64_t size) {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = (list.read_memo_hit + i) % 4;
    const MirrorReadMemo& k = list.read_memo[at];
    if (!k.mirror || k.address != address || k.size != size) continue;
    // These two checks come before any pointer in the memo is followed: mirror_destroy raises the
    // serial, so a memo of a deleted mirror stops here. A stale entry ends the search and the
    // caller looks the range up again.
    if (k.serial != list.read_memo_serial || k.pool_gen != g_pool_gen.load(std::memory_order_acquire)) return nullptr;
    if (!chunk_stands(k.pool, k.gpu, k.pool_chunk, k.pool_ref.buffer) || k.gpu->mirror != k.mirror) return nullptr;
    if (k.mirror_chunk >= k.mirror->chunks.size() || k.mirror->chunks[k.mirror_chunk].buffer != k.chunk) return nullptr;
    list.read_memo_hit = at;
    return &k;
  }
  return nullptr;
}

// Once the pages are not all valid: in lazy compute-out the mirror still
// serves them when each is valid or GPU-written and still armed. That
// needs a GPU-written page (`written`: one of them is), so a range without
// one is not asked further.
bool serves_written(const Mirror& m, uint64_t first, uint64_t count, bool written) {
  return written && out_lazy() && new_servable(m, first, first + count - 1);
}

// The mirror can serve the pages now.
bool servable(const Mirror& m, uint64_t first, uint64_t count) {
  return ww::all_valid(m.region, first, count) ||
         serves_written(m, first, count, m.gpu_written.any(first, first + count - 1));
}

// An eligible range bound: from the mirror when it can serve the pages,
// else from the pool with the pages queued for copying. The pages' state
// is read from the words that hold it where the read names them.
[[gnu::always_inline]] inline BufRef bind_read(const MirrorReadMemo& r, uint64_t size, int kind) {
  // Works on a filled memo, whether or not it is kept in the list, so the first bind of a range
  // and the repeated ones take the same path.
  Mirror& m = *r.mirror;
  const uint64_t first = r.first, end = r.first + r.count;
  // A range whose bits share one word is tested with a single load and mask; without such a word
  // the region is asked page by page range.
  const bool valid = r.valid ? (r.valid->load(std::memory_order_acquire) & r.valid_mask) == r.valid_mask
                             : ww::all_valid(m.region, first, r.count);
  const bool written = r.written ? (r.written->load(std::memory_order_acquire) & r.written_mask) != 0
                                 : m.gpu_written.any(first, end - 1);
  if (valid || serves_written(m, first, r.count, written)) {
    // Marks the copy as used, which note_cpu_write needs to tell a copy worth making from one
    // rewritten before anyone read it.
    for (uint64_t p = first; p < end; ++p) m.heat[p].bound = true;
    g_dev_binds.add();
    g_binds[kind][0].fetch_add(1, std::memory_order_relaxed);
    return {r.chunk, r.offset, r.avail, r.avail >= size};
  }
  g_binds[kind][1].fetch_add(1, std::memory_order_relaxed);
  // The current read still goes to the pool. The queued pages and the widened want_min to want_max
  // range are picked up by the next mirror_begin_submit that has budget left.
  for (uint64_t p = first; p < end; ++p) m.wanted[p] = 1;
  m.pending = true;
  m.want_min = std::min(m.want_min, first);
  m.want_max = std::max(m.want_max, end - 1);
  g_host_binds.add();
  return r.pool_ref;
}

// A range the memos do not hold: looked up, bound, and kept where its
// chunk may be (keepable_chunk).
[[gnu::noinline]] BufRef resolve_read_anew(MirrorList& list, uint64_t address, uint64_t size, int kind) {
  // Read before the lookups, so that a pool registered meanwhile leaves the memo stale.
  const uint64_t pool_gen = g_pool_gen.load(std::memory_order_acquire);
  BufRef pool_ref;
  int why = -1;
  const std::optional<Eligible> e = eligible(address, size, &pool_ref, &why);
  if (!e) {
    g_binds[kind][2].fetch_add(1, std::memory_order_relaxed);
    if (why >= 0) g_not_eligible[why].fetch_add(1, std::memory_order_relaxed);
    return pool_ref;
  }
  // The pool fields stay null until keepable_chunk agrees. The memo then serves this one bind and
  // is dropped, so a range with pieces made on demand is looked up each time.
  MirrorReadMemo r{address, size, pool_gen, list.read_memo_serial, nullptr, nullptr, e->m, pool_ref, 0,
                   e->first / kChunkPages, e->first, e->count, e->offset, e->avail, e->chunk};
  r.valid = ww::valid_word(e->m->region, e->first, e->count, &r.valid_mask);
  r.written = e->m->gpu_written.word(e->first, e->first + e->count - 1, &r.written_mask);
  PoolGpu* g = e->m->gpu;
  if (const ptrdiff_t at = g ? keepable_chunk(g, address - g->base, pool_ref.buffer) : -1; at >= 0) {
    r.pool = g->owner;
    r.gpu = g;
    r.pool_chunk = static_cast<size_t>(at);
    // The four slots are overwritten in turn, so a fifth range replaces the oldest entry.
    list.read_memo[list.read_memo_next++ % 4] = r;
  }
  return bind_read(r, size, kind);
}

// Mirrors off: the range resolved again while the pool is registered and
// unhooked, served by the same import and chunk, as resolve_buffer would
// find it; else resolved and kept where the mirror memo would be.
BufRef resolve_pool_read(MirrorList& list, uint64_t address, uint64_t size) {
  const uint64_t pool_gen = g_pool_gen.load(std::memory_order_acquire);
  for (const PoolReadMemo& k : list.pool_memo) {
    if (!k.gpu || k.address != address || k.size != size) continue;
    // Leaves the loop at a stale match, and the range is resolved again below. The generation is
    // compared first, since chunk_stands reads the pool.
    if (k.pool_gen != pool_gen || pool_buffers_hooked() || !chunk_stands(k.pool, k.gpu, k.chunk, k.ref.buffer)) break;
    return k.ref;
  }
  gpu::MemoryPool* pool = nullptr;
  PoolGpu* g = nullptr;
  uint64_t rel = 0;
  const BufRef r = resolve_in_pool(address, size, &pool, &g, &rel);
  if (g && g->owner == pool)
    if (const ptrdiff_t at = keepable_chunk(g, rel, r.buffer); at >= 0)
      list.pool_memo[list.pool_memo_next++ % 2] = {address, size, pool_gen, pool, g, static_cast<size_t>(at), r};
  return r;
}

}  // namespace

BufRef resolve_read(uint64_t address, uint64_t size, int kind) {
  MirrorList& list = render_state().mirror;
  if (!list.on) return resolve_pool_read(list, address, size);
  // Folds an unknown kind into 0 to 2, as it indexes g_binds: 4 becomes 1 and -1 becomes 2.
  if (kind < 0 || kind > 2) kind = ((kind % 3) + 3) % 3;
  if (const MirrorReadMemo* k = read_memo(list, address, size)) return bind_read(*k, size, kind);
  return resolve_read_anew(list, address, size, kind);
}

// Reports where the range lies in the mirror and whether its pages can be read there now. Unlike
// resolve_read it queues nothing, so asking does not lead to a copy. An empty span means the range
// has no mirror chunk.
MirrorSpan mirror_span(uint64_t address, uint64_t size) {
  const std::optional<Eligible> e = eligible(address, size, nullptr);
  if (!e) return {};
  return {e->chunk, e->offset, servable(*e->m, e->first, e->count), e->avail};
}

// Brings the range up to date at once by recording copies into cmd, and returns true when the
// mirror can serve all of it afterwards. On false, some copies may already be recorded and counted
// in bytes. No barrier is recorded here, so ordering the copy against other work is up to the
// caller, and cmd must be outside a render pass.
bool mirror_fill(VkCommandBuffer cmd, uint64_t address, uint64_t size, uint64_t* bytes) {
  if (bytes) *bytes = 0;
  const std::optional<Eligible> e = eligible(address, size, nullptr);
  if (!e) return false;
  Mirror& m = *e->m;
  PoolChunk* src = pool_chunk_for(*m.gpu, e->first);
  if (!src) return false;
  const uint32_t now = present_stamp();
  for (uint64_t p = e->first; p < e->first + e->count; ++p) {
    const bool banned = ww::page_banned(m.region, p);
    // Checked for the whole range before anything is recorded, so a single hot or banned page
    // costs no arming or copying. Such a page is fine while it is still valid.
    if (!ww::page_valid(m.region, p) && (is_hot(m.heat[p], now) || banned)) return false;
  }
  bool ok = true;
  std::vector<VkBufferCopy> regions;
  uint64_t p = e->first;
  const uint64_t end = e->first + e->count;
  // Pages a compute-out entry covers hold newer bytes in the mirror than
  // in the pool: they are never copied over.
  auto stale = [&](uint64_t q) { return !ww::page_valid(m.region, q) && !m.gpu_written.test(q); };
  while (p < end) {
    if (!stale(p)) {
      ++p;
      continue;
    }
    // Neighbouring stale pages become one region: in pages 10 to 14 with 12 valid, the runs are 10
    // to 11 and 13 to 14.
    uint64_t q = p + 1;
    while (q < end && stale(q)) ++q;
    if (arm_time_up()) {
      g_deferred.fetch_add(1);
      ok = false;
    } else if (arm_timed(m, p, q - p)) {
      for (uint64_t k = p; k < q; ++k) {
        m.heat[k].copy_stamp = now;
        // The caller wants these pages now, so the copy counts as used from the start.
        // mirror_begin_submit sets false instead and waits for a real bind.
        m.heat[k].bound = true;
        m.wanted[k] = 0;
      }
      copy_region(cmd, *src, m, p, q - p, regions);
      m.copied_pages += static_cast<int64_t>(q - p);
      g_copied.fetch_add((q - p) * kPage);
      if (bytes) *bytes += (q - p) * kPage;
    } else {
      ok = false;
    }
    p = q;
  }
  if (!regions.empty())
    vkCmdCopyBuffer(cmd, src->buffer, e->chunk, static_cast<uint32_t>(regions.size()), regions.data());
  if (!ok) return false;
  return ww::all_valid(m.region, e->first, e->count) || new_servable(m, e->first, end - 1);
}

// For a range whose new bytes are already in the mirror: arming the pages makes them count as
// valid without a copy. It is all or nothing, so one hot or banned page leaves the range as it
// was.
void mirror_span_written(uint64_t address, uint64_t size) {
  MirrorList& list = render_state().mirror;
  if (!list.on || size == 0) return;
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  if (!hit.pool || !hit.pool->gpu || !hit.pool->gpu->mirror) return;
  Mirror& m = *hit.pool->gpu->mirror;
  const uint64_t rel = address - m.gpu->base;
  // Rounds inwards, because a page covered in part would still hold old bytes in the rest. A range
  // of 8192 bytes at offset 100 validates page 1 alone.
  const uint64_t first = (rel + kPage - 1) / kPage;
  const uint64_t last_end = std::min((rel + size) / kPage, m.pages);
  if (first >= last_end) return;
  const uint32_t now = present_stamp();
  for (uint64_t p = first; p < last_end; ++p)
    if (is_hot(m.heat[p], now) || ww::page_banned(m.region, p)) return;
  if (arm_time_up()) {
    g_deferred.fetch_add(1);
    return;
  }
  if (!arm_timed(m, first, last_end - first)) return;
  for (uint64_t p = first; p < last_end; ++p) {
    m.heat[p].copy_stamp = now;
    m.wanted[p] = 0;
  }
}

// Tells the mirror that the GPU wrote the range in the pool, and returns whether a page of it was
// valid before. It does not look at list.on, since mirrors outlive being switched off and would
// otherwise keep old pages marked as valid.
bool note_mirror_write(uint64_t address, uint64_t size, int kind) {
  MirrorList& list = render_state().mirror;
  kind = ((kind % 6) + 6) % 6;
  if (list.mirrors.empty() || size == 0) return false;
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  if (!hit.pool || !hit.pool->gpu || !hit.pool->gpu->mirror) return false;
  Mirror& m = *hit.pool->gpu->mirror;
  const uint64_t rel = address - m.gpu->base;
  const uint64_t first = rel / kPage;
  if (first >= m.pages) return false;
  // Rounds outwards, the reverse of mirror_span_written, as a page touched in part is out of date
  // too: 8192 bytes at offset 100 cover pages 0 to 2.
  const uint64_t last = std::min((rel + size - 1) / kPage, m.pages - 1);
  g_writes[kind][0].fetch_add(1, std::memory_order_relaxed);
  g_writes[kind][1].fetch_add(static_cast<int64_t>(last - first + 1), std::memory_order_relaxed);
  bool was_valid = false;
  for (uint64_t p = first; p <= last; ++p) {
    was_valid = was_valid || ww::page_valid(m.region, p);
    // Drops a queued copy as well. The next read that misses queues the page again.
    m.wanted[p] = 0;
  }
  ww::invalidate(m.region, first, last - first + 1);
  return was_valid;
}

void mirror_begin_submit(Frame& frame, bool enabled) {
  MirrorList& list = render_state().mirror;
  (void)setup_coalesce_on();
  lazy_drop_idle();
  if (pool_copy_any() && installed()) pcopy_land(poll_completed());
  // resolve_read and the others go by this flag until the next submission, so the choice stays the
  // same within one.
  list.on = enabled && cfg().on;
  out_retire();
  out_log();
  if (!list.on) {
    if (out_any()) out_flush(frame.cmd, 0, ~0ull, 2);
    return;
  }
  log_summary();
  list.arm_ns = 0;
  if (list.mirrors.empty()) return;
  const bool coalesce = setup_coalesce_on();
  // Shared by all mirrors, so at most 16384 pages are copied per submission. Mirrors later in the
  // list wait when earlier ones use it up.
  uint64_t budget = 64 * kMiB;
  const uint32_t now = present_stamp();
  bool barrier_done = false, copied_any = false;
  std::vector<uint64_t> written;
  for (Mirror* mp : list.mirrors) {
    Mirror& m = *mp;
    written.clear();
    // Done even for mirrors with nothing queued, and before pages are chosen, so that the heat
    // test below already knows the latest CPU writes.
    ww::take_written(m.region, written);
    m.written_after_copy += written.size();
    for (uint64_t p : written) {
      if (p >= m.pages) continue;
      m.wanted[p] = 0;
      if (detail::note_cpu_write(m.heat[p], now, cfg().hot_used)) g_hot_pages.add();
    }
    if (!m.pending) continue;
    if (arm_time_up()) {
      g_deferred.fetch_add(1);
      continue;
    }
    // Cleared before the scan, which sets it again if it has to stop early. The range is read out
    // before it is reset to empty.
    m.pending = false;
    const uint64_t from = coalesce ? std::min(m.want_min, m.pages) : 0;
    const uint64_t to = coalesce ? std::min(m.want_max + 1, m.pages) : m.pages;
    m.want_min = ~0ull;
    m.want_max = 0;
    // Regions grouped by mirror chunk, each with the pool chunk that holds
    // its first page.
    std::map<uint64_t, std::pair<PoolChunk*, std::vector<VkBufferCopy>>> groups;
    auto copyable = [&](uint64_t p) {
      return m.wanted[p] && !ww::page_valid(m.region, p) && !m.gpu_written.test(p) && !is_hot(m.heat[p], now) &&
             !ww::page_banned(m.region, p);
    };
    for (uint64_t p = from; p < to; ++p) {
      if (!m.wanted[p]) continue;
      if (!copyable(p)) {
        m.wanted[p] = 0;
        continue;
      }
      if (budget < kPage || arm_time_up()) {
        if (arm_time_up()) g_deferred.fetch_add(1);
        // Keeps the rest of the queue for the next submission, from the page it stopped at up to
        // the old end.
        m.pending = true;
        m.want_min = std::min(m.want_min, p);
        m.want_max = std::max(m.want_max, to - 1);
        break;
      }
      PoolChunk* src = pool_chunk_for(*m.gpu, p);
      if (!mirror_chunk(m, p) || !src) {
        m.wanted[p] = 0;
        continue;
      }
      auto& group = groups[p / kChunkPages];
      if (!group.first) group.first = src;
      // A copy command has one source buffer. Pages whose pool chunk differs from the group's
      // first are dropped from the queue and stay served by the pool.
      if (group.first != src) {
        m.wanted[p] = 0;
        continue;
      }
      uint64_t q = p + 1;
      // The run ends at a page not to be copied, at the mirror chunk's end, when the budget is
      // reached, or before a page that the source chunk does not hold in full.
      while (q < to && copyable(q) && q / kChunkPages == p / kChunkPages && (q - p + 1) * kPage <= budget &&
             (q + 1) * kPage <= src->offset + src->length)
        ++q;
      // Arming comes before the copy is recorded. The other way round, a CPU write between the two
      // would go unnoticed and the mirror would keep old bytes as valid.
      if (arm_timed(m, p, q - p)) {
        for (uint64_t k = p; k < q; ++k) {
          m.wanted[k] = 0;
          m.heat[k].copy_stamp = now;
          m.heat[k].bound = false;
        }
        copy_region(frame.cmd, *src, m, p, q - p, group.second);
        budget -= (q - p) * kPage;
        m.copied_pages += static_cast<int64_t>(q - p);
        g_copied.fetch_add((q - p) * kPage);
      } else {
        for (uint64_t k = p; k < q; ++k) m.wanted[k] = 0;
      }
      // One less than the run's end, because the loop adds one.
      p = q - 1;
    }
    for (auto& [c, group] : groups) {
      if (group.second.empty() || !group.first->buffer) continue;
      // Recorded once, ahead of the first copy of any mirror, and left out when there is nothing
      // to copy.
      if (!barrier_done) {
        memory_barrier(frame.cmd);
        barrier_done = true;
      }
      vkCmdCopyBuffer(frame.cmd, group.first->buffer, m.chunks[c].buffer, static_cast<uint32_t>(group.second.size()),
                      group.second.data());
      copied_any = true;
    }
  }
  g_copied_mb.set(static_cast<int64_t>(g_copied.load() / kMiB));
  // One barrier for all copies: it makes the transfer writes visible to reads in later commands of
  // the frame, which may bind the mirror chunks straight away.
  if (copied_any) {
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(frame.cmd, &dep);
    if (gpass_on()) gpass_stamp(frame, "mirror", 0);
  }
}

// Frees the mirror of an import; does nothing without one. The mirror leaves the lists before its
// memory goes, and the holders of each buffer are told before it is destroyed. mirror_tried stays
// set, so mirror_for then returns null for this import.
void mirror_destroy(PoolGpu* g) {
  MirrorList& list = render_state().mirror;
  Mirror* m = g->mirror;
  if (!m) return;
  out_unregister(m);
  std::erase(list.mirrors, m);
  for (gfx::Buffer& b : m->chunks) {
    if (!b.buffer) continue;
    if (upper_calls().buffer_gone) upper_calls().buffer_gone(b.buffer);
    note_destroyed(b.buffer);
    g_bytes.sub(static_cast<int64_t>(b.size));
    if (installed()) device()->destroy_buffer(b);
  }
  ww::region_destroy(m->region);
  delete m;
  g->mirror = nullptr;
  // Makes the read memos stale, since they hold the pointer just deleted.
  list.read_memo_serial += 1;
}

// Reads the mirror list, so it belongs on the render thread. The counters are loaded one after
// another and may not add up exactly while others are counting.
MirrorStats mirror_stats() {
  MirrorList& list = render_state().mirror;
  MirrorStats s{list.mirrors.size(), static_cast<uint64_t>(g_bytes.get()), g_copied.load(), g_dev_binds.get(),
                g_host_binds.get(), static_cast<uint64_t>(g_hot_pages.get()), g_deferred.load(), {}, {}, {}};
  for (int k = 0; k < 3; ++k)
    for (int o = 0; o < 3; ++o) s.binds[k][o] = g_binds[k][o].load();
  for (int r = 0; r < kNotEligibleReasons; ++r) s.not_eligible[r] = g_not_eligible[r].load();
  for (int k = 0; k < 6; ++k)
    for (int w = 0; w < 2; ++w) s.writes[k][w] = g_writes[k][w].load();
  return s;
}

// Touches atomics alone, so it can be called from any thread.
MirrorTotals mirror_totals() {
  return {g_copied.load(std::memory_order_relaxed), g_deferred.load(std::memory_order_relaxed),
          g_chunk_bytes.load(std::memory_order_relaxed)};
}

// Makes the next cfg() read the settings again and the next cap() decide the budget anew. Existing
// mirrors and their chunks stay, even if the new cap is smaller; it then just stops further
// chunks.
void mirror_reset_settings() {
  MirrorList& list = render_state().mirror;
  std::lock_guard hold(g_cfg_mu);
  g_cfg.reset();
  list.cap.reset();
  g_budget_logged = false;
}

}  // namespace zolt::nvn::gpu
