/*
 * Turns a GPU address and size into a Vulkan buffer, an offset and a usable range. The registry
 * names the pool, settle() makes or collects its GPU side, and the range is served by a whole
 * import, an overlapping chunk, a lazily made cell (a shadow buffer under pool copy) or a span
 * across several cells. What cannot be served gets the dummy buffer. A worker thread may make GPU
 * sides ahead of first use, and an idle pass drops lazy pieces by present count and submission
 * serial. Destruction, that pass and shutdown agree through g_live_mu on which GPU sides still
 * exist.
 */
#include "nvn/gpu/pools.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hostdetect.h"
#include "core/keys.h"
#include "core/log.h"
#include "gfx/vk_gauges.h"
#include "kernel/mem.h"
#include "kernel/ww.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_gpu.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/gpu/pool_tex.h"
#include "nvn/gpu/render_state.h"
#include "nvn/gpu/upper_calls.h"
#include "win/vm.h"

namespace zolt::nvn::gpu {

// The reason under which this thread's imports are counted: an index into ImportHist::reason.
// Values outside 0 to 10 count as 0.
thread_local constinit int t_pool_reason __attribute__((tls_model("initial-exec"))) = 0;

namespace {

constexpr const char* kPoolsTag = "nvn.pool";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDummyBytes = 65536;

using ull = unsigned long long;

// --- settings and device facts ---------------------------------------------

struct Settings {
  bool prefetch = true;
  uint64_t chunk_step = 0;  // 0: no chunking
  bool lazy = false;
  // Size of a lazy cell. A pool no larger than this is not made lazy by the setting.
  uint64_t lazy_cell = 16 * kMiB;
  bool view = true;
  bool cpu_untile = true;
  // Presents a lazy piece may go unused before it is dropped; 0 keeps the pieces. Pool copy has
  // its own limit.
  uint32_t idle = 1800;
  bool stutter_logs = true;
};

// Settings read once per process.
std::mutex g_settings_mu;
std::optional<Settings> g_settings;

// "auto" follows the host: on under Wine, off elsewhere. Otherwise "on", "true" and "1" switch it
// on and other text leaves it off.
bool decide_lazy() {
  const std::string raw = setting(keys::kNvnPoolLazy);
  bool on = false;
  const char* why = "";
  if (raw == "auto") {
    on = host_is_wine();
    why = on ? ", Wine" : ", not Wine";
  } else {
    on = raw == "on" || raw == "true" || raw == "1";
  }
  logf(LogLevel::info, kPoolsTag, "pool_lazy %s (%s%s)", on ? "on" : "off", raw.c_str(), why);
  return on;
}

// The reference points into g_settings, so it is good until detail::reset_pool_settings() empties
// that.
const Settings& settings() {
  std::lock_guard hold(g_settings_mu);
  if (!g_settings) {
    Settings s;
    s.prefetch = setting(keys::kNvnPoolPrefetch);
    const int64_t step = setting(keys::kNvnPoolImportChunkMb);
    // Rounds up to a multiple of 64 MiB: 100 gives (100 + 63) / 64 = 2, so 128 MiB. Zero and
    // negative values turn chunking off.
    s.chunk_step = step <= 0 ? 0 : ((static_cast<uint64_t>(step) + 63) / 64) * 64 * kMiB;
    s.lazy = decide_lazy();
    s.lazy_cell = static_cast<uint64_t>(setting(keys::kNvnPoolLazyChunkMb)) *
                  kMiB;
    s.view = setting(keys::kNvnPoolView);
    s.cpu_untile = setting(keys::kNvnPoolLazyCpuUntile);
    s.idle = static_cast<uint32_t>(setting(keys::kNvnPoolLazyIdle));
    s.stutter_logs = setting(keys::kDiagStutterLogs);
    g_settings = s;
  }
  return *g_settings;
}

// Not owned: the facts must outlive their use here, until another pointer or null is set.
const PoolDeviceFacts* g_facts_override = nullptr;

// Without a device this reports that host memory cannot be imported, and import_pool() then makes
// a dead GPU side unless pool copy is on.
PoolDeviceFacts facts() {
  if (g_facts_override) return *g_facts_override;
  PoolDeviceFacts f;
  gfx::Device* dev = installed() ? device() : nullptr;
  if (!dev) {
    f.host_import = false;
    return f;
  }
  f.host_import = dev->host_memory_import;
  f.host_alignment = dev->host_pointer_alignment;
  f.max_buffer_size = dev->max_buffer_size;
  f.device_type = dev->props.deviceType;
  if (dev->gpu_index < dev->gpus.size()) f.largest_local_heap = dev->gpus[dev->gpu_index].vram;
  return f;
}

// These three divide rather than mask, so the alignment need not be a power of two, but it must
// not be zero. Rounding up adds `a - 1` first, so `v` must stay that far below the top of the
// range: align_up(0x11000, 0x10000) is 0x20000.
uint64_t align_down(uint64_t v, uint64_t a) { return v / a * a; }
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint64_t div_up(uint64_t v, uint64_t d) { return (v + d - 1) / d; }

// --- process-wide state ----------------------------------------------------

// Every pool's GPU side: the game's threads end them while the render
// thread uses them.
std::mutex g_live_mu;
std::unordered_set<PoolGpu*> g_live;
// GPU sides that cannot serve (unregistered, owned by their pool alone).
std::unordered_set<PoolGpu*> g_dead;
GaugeCounter g_pools_live("nvn.pools_live");
GaugeCounter g_lazy_mb("nvn.pool.lazy_mb");

// Gauges of the lazy imports, counted from every thread.
std::atomic<int64_t> g_lazy_live{0};
// The counters from here on are added to and not taken back, unlike g_lazy_live. Shadows are in
// g_lazy_live but not in the imported bytes, cells or spans; drops count both kinds.
std::atomic<uint64_t> g_lazy_imported{0};
std::atomic<uint64_t> g_lazy_cells{0};
std::atomic<uint64_t> g_lazy_spans{0};
std::atomic<uint64_t> g_lazy_drops{0};
std::atomic<uint64_t> g_lazy_dropped_bytes{0};
std::atomic<uint64_t> g_cpu_untiles{0};

// `bytes` is negative when a piece goes. The total is kept in bytes and divided for the gauge
// alone, so pieces under 1 MiB are not lost to rounding.
void lazy_live_add(int64_t bytes) {
  const int64_t now = g_lazy_live.fetch_add(bytes) + bytes;
  g_lazy_mb.set(now / static_cast<int64_t>(kMiB));
}

// Import histogram: size classes, time classes, reasons.
struct ImportHist {
  GaugeCounter size[5]{GaugeCounter("nvn.pool.import.size_le1"), GaugeCounter("nvn.pool.import.size_le4"),
                       GaugeCounter("nvn.pool.import.size_le16"), GaugeCounter("nvn.pool.import.size_le64"),
                       GaugeCounter("nvn.pool.import.size_leinf")};
  GaugeCounter ms[5]{GaugeCounter("nvn.pool.import.ms_lt1"), GaugeCounter("nvn.pool.import.ms_lt4"),
                     GaugeCounter("nvn.pool.import.ms_lt16"), GaugeCounter("nvn.pool.import.ms_lt50"),
                     GaugeCounter("nvn.pool.import.ms_ltinf")};
  GaugeCounter reason[11]{
      GaugeCounter("nvn.pool.import.reason.other"),     GaugeCounter("nvn.pool.import.reason.vertex"),
      GaugeCounter("nvn.pool.import.reason.index"),     GaugeCounter("nvn.pool.import.reason.uniform"),
      GaugeCounter("nvn.pool.import.reason.storage"),   GaugeCounter("nvn.pool.import.reason.texel"),
      GaugeCounter("nvn.pool.import.reason.indirect"),  GaugeCounter("nvn.pool.import.reason.copy"),
      GaugeCounter("nvn.pool.import.reason.imagecopy"), GaugeCounter("nvn.pool.import.reason.update"),
      GaugeCounter("nvn.pool.import.reason.untile")};
  std::atomic<uint64_t> imports{0};
};
// Gauges of the process.
std::once_flag g_hist_once;
ImportHist* g_hist = nullptr;

void note_import(uint64_t length, double ms) {
  std::call_once(g_hist_once, [] { g_hist = new ImportHist; });
  const double mib = static_cast<double>(length) / kMiB;
  // Size limits are inclusive and time limits exclusive: 4 MiB in 4 ms is size class 1 (up to 4)
  // and time class 2 (under 16).
  const int sc = mib <= 1 ? 0 : mib <= 4 ? 1 : mib <= 16 ? 2 : mib <= 64 ? 3 : 4;
  const int tc = ms < 1 ? 0 : ms < 4 ? 1 : ms < 16 ? 2 : ms < 50 ? 3 : 4;
  const int reason = t_pool_reason >= 0 && t_pool_reason <= 10 ? t_pool_reason : 0;
  g_hist->size[sc].add();
  g_hist->ms[tc].add();
  g_hist->reason[reason].add();
  const uint64_t n = g_hist->imports.fetch_add(1) + 1;
  // `n` comes from the atomic add, so each multiple of 64 is seen by one thread and logged once.
  if (n % 64 == 0 && settings().stutter_logs) {
    auto v = [](const GaugeCounter& g) { return static_cast<long long>(g.get()); };
    const ImportHist& h = *g_hist;
    logf(LogLevel::info, kPoolsTag,
         "pool imports so far, by size (MiB <=1/4/16/64/more): %lld/%lld/%lld/%lld/%lld; by time (ms "
         "<1/4/16/50/more): %lld/%lld/%lld/%lld/%lld; by reason "
         "(other/vertex/index/uniform/storage/texel/indirect/copy/imagecopy/update/untile): "
         "%lld/%lld/%lld/%lld/%lld/%lld/%lld/%lld/%lld/%lld/%lld",
         v(h.size[0]), v(h.size[1]), v(h.size[2]), v(h.size[3]), v(h.size[4]), v(h.ms[0]), v(h.ms[1]), v(h.ms[2]),
         v(h.ms[3]), v(h.ms[4]), v(h.reason[0]), v(h.reason[1]), v(h.reason[2]), v(h.reason[3]), v(h.reason[4]),
         v(h.reason[5]), v(h.reason[6]), v(h.reason[7]), v(h.reason[8]), v(h.reason[9]), v(h.reason[10]));
  }
}

// Test hook: pools whose memory a test buffer holds.
std::mutex g_hook_mu;
std::unordered_map<const gpu::MemoryPool*, VkBuffer> g_pool_buffers;

// Users subtract two counts as unsigned 32-bit values, so the distance stays right when the count
// wraps.
uint32_t present_count() {
  Counters* c = counters_if();
  return c ? static_cast<uint32_t>(c->presents.load(std::memory_order_relaxed)) : 0;
}

void count_dummy_bind() {
  if (Counters* c = counters_if()) c->dummy_binds.fetch_add(1, std::memory_order_relaxed);
}

// --- the dummy buffer (made and destroyed with the replay) --------------

// Pages already warned about, once a process, from any thread.
std::mutex g_warn_mu;
std::unordered_set<uint64_t> g_warned_pages;

// The answer for addresses that cannot be served. Its last field is false even when the request
// would fit in the dummy's 64 KiB, so the caller can tell that this is not the memory asked for.
BufRef fallback(uint64_t address, uint64_t size) {
  count_dummy_bind();
  bool first = false;
  {
    std::lock_guard hold(g_warn_mu);
    // One warning per 4 KiB page: 0x12345678 and 0x12345FFF share page 0x12345, and the second
    // insert reports that it is not new. The log call comes after the lock is released.
    first = g_warned_pages.insert(address >> 12).second;
  }
  if (first)
    logf(LogLevel::warning, kPoolsTag, "GPU address 0x%llx (+0x%llx) is not in an importable memory pool: the dummy buffer is bound",
         static_cast<ull>(address), static_cast<ull>(size));
  return {dummy_buffer(), 0, kDummyBytes, false};
}

// One buffer serves whatever is bound from its piece of the pool, so it carries every usage listed
// here. The transform feedback bit is valid only on a device with that extension enabled.
VkBufferUsageFlags import_usage(bool transform_feedback) {
  VkBufferUsageFlags u = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                         VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                         VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                         VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                         VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  if (transform_feedback) u |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT;
  return u;
}

// --- importing ---------------------------------------------------------------

void describe_pages(uint64_t address, uint64_t length) {
  uint64_t at = address;
  const uint64_t end = address + length;
  // Logs up to eight runs of pages with equal attributes, to show why an import was refused. The
  // RegionSize test keeps the walk from standing still.
  for (int i = 0; i < 8 && at < end; ++i) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0 || info.RegionSize == 0) break;
    const uint64_t run_end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    logf(LogLevel::warning, kPoolsTag, "  pages %p..%p: state 0x%lx, protect 0x%lx, type 0x%lx, allocation %p", info.BaseAddress,
         reinterpret_cast<void*>(run_end), static_cast<unsigned long>(info.State),
         static_cast<unsigned long>(info.Protect), static_cast<unsigned long>(info.Type), info.AllocationBase);
    at = run_end;
  }
  if (at < end) logf(LogLevel::warning, kPoolsTag, "  (more runs up to %p)", reinterpret_cast<void*>(end));
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Puts Vulkan memory and a buffer over the host bytes at g.base + offset. Both values must keep to
// the host pointer alignment that import_pool() applied. On failure `c.failed` is set and whatever
// was obtained so far, a view or memory, stays in the chunk for destroy_chunk() to release.
bool import_range(PoolGpu& g, PoolChunk& c, uint64_t offset, uint64_t length, const char* what, size_t index,
                  size_t count) {
  static const uint16_t zone = ft::zone_id("pool.import");
  static const uint16_t zone_props = ft::zone_id("pool.hostprops");
  static const uint16_t zone_alloc = ft::zone_id("pool.alloc");
  // The trace argument has the pool's flags from bit 16 up and the size in MiB below; the cap
  // keeps the size out of the flags.
  ft::Scope scope(zone, (g.flags << 16) | static_cast<uint32_t>(std::min<uint64_t>(length / kMiB, 0xffff)));
  const auto t0 = std::chrono::steady_clock::now();
  // Set before anything can fail, so that a failed chunk is not tried again at the next bind.
  c.attempted = true;
  c.offset = offset;
  c.length = length;
  gfx::Device* dev = installed() ? device() : nullptr;
  if (!dev || !dev->host_memory_import) {
    c.failed = true;
    return false;
  }
  uint8_t* p = reinterpret_cast<uint8_t*>(g.base + offset);
  if (g.private_views) {
    const uint64_t host = reinterpret_cast<uint64_t>(p);
    // The view starts on a 64 KiB boundary, so the pointer is moved on by the remainder. With a
    // heap base on such a boundary, host offset 0x13000 and length 0x20000 give a view at 0x10000
    // of 0x30000 bytes and a pointer 0x3000 into it.
    const uint64_t view_off = align_down(host, 0x10000) - mem::kHeapBase;
    const uint64_t want = align_up(length + (host % 0x10000), 0x10000);
    const uint64_t reserved = mem::heap_reserved();
    // The rounded length may pass the end of the reserved heap, so it is cut there. If no view can
    // be made, `p` keeps the pool's own address and the import goes on with that.
    const uint64_t view_len = std::min(reserved > view_off ? reserved - view_off : 0, want);
    if (void* v = view_len ? mem::heap_private_view(view_off, view_len) : nullptr) {
      c.view = v;
      p = static_cast<uint8_t*>(v) + (host % 0x10000);
    }
  }
  VkMemoryHostPointerPropertiesEXT props{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  VkResult r;
  {
    ft::Scope s(zone_props);
    r = vkGetMemoryHostPointerPropertiesEXT(dev->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, p,
                                             &props);
  }
  const double ms_props = ms_since(t0);
  if (r != VK_SUCCESS || props.memoryTypeBits == 0) {
    logf(LogLevel::error, kPoolsTag, "vkGetMemoryHostPointerPropertiesEXT failed (%d) for %p (%s %zu of %zu)", r,
         static_cast<void*>(p), what, index, count);
    c.failed = true;
    return false;
  }
  // Takes the lowest memory type allowed for this pointer: bits 0b1100 give type 2. The count is
  // undefined for zero, which the test above has excluded.
  const uint32_t type = static_cast<uint32_t>(__builtin_ctz(props.memoryTypeBits));
  VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  import.pHostPointer = p;
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.pNext = &import;
  alloc.allocationSize = length;
  alloc.memoryTypeIndex = type;
  {
    ft::Scope s(zone_alloc);
    r = vkAllocateMemory(dev->device, &alloc, nullptr, &c.memory);
  }
  const double ms_alloc = ms_since(t0) - ms_props;
  if (r != VK_SUCCESS) {
    c.memory = VK_NULL_HANDLE;
    logf(LogLevel::error, kPoolsTag, "importing pool %p %s %zu of %zu (offset 0x%llx, 0x%llx bytes) failed (%d)",
         reinterpret_cast<void*>(g.base), what, index, count, static_cast<ull>(offset), static_cast<ull>(length), r);
    describe_pages(g.base + offset, length);
    c.failed = true;
    return false;
  }
  vk_gauge_memory_allocs().add();
  vk_gauge_memory_bytes().add(static_cast<int64_t>(length));
  VkExternalMemoryBufferCreateInfo ext{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  // Vulkan wants the buffer to name the handle type of the imported memory it will be bound to.
  ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.pNext = &ext;
  bi.size = length;
  bi.usage = import_usage(dev->transform_feedback);
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  r = vkCreateBuffer(dev->device, &bi, nullptr, &c.buffer);
  if (r == VK_SUCCESS) {
    r = vkBindBufferMemory(dev->device, c.buffer, c.memory, 0);
    if (r != VK_SUCCESS) {
      // The buffer goes at once, so that a null `c.buffer` marks the piece as unusable; the memory
      // stays for destroy_chunk().
      vkDestroyBuffer(dev->device, c.buffer, nullptr);
      c.buffer = VK_NULL_HANDLE;
    }
  } else {
    c.buffer = VK_NULL_HANDLE;
  }
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kPoolsTag, "buffer over pool %p %s %zu of %zu failed (%d)", reinterpret_cast<void*>(g.base), what,
         index, count, r);
    c.failed = true;
    return false;
  }
  if (Counters* k = counters_if()) k->pool_imports.fetch_add(1, std::memory_order_relaxed);
  const double total = ms_since(t0);
  note_import(length, total);
  if (total >= 20)
    logf(LogLevel::info, kPoolsTag,
         "slow pool import: %p, %llu MiB (flags 0x%x, %s %zu of %zu, %s): %.1f ms (host pointer properties %.1f, "
         "vkAllocateMemory %.1f, buffer and bind %.1f) on %s",
         reinterpret_cast<void*>(g.base), static_cast<ull>(length / kMiB), g.flags, what, index, count,
         c.view ? "through a private view" : "at its own address", total, ms_props, ms_alloc,
         total - ms_props - ms_alloc, on_render_thread() ? "the render thread" : "the import worker");
  logf(LogLevel::debug, kPoolsTag, "pool %p %s %zu of %zu imported: offset 0x%llx, 0x%llx bytes, memory type %u",
       reinterpret_cast<void*>(g.base), what, index, count, static_cast<ull>(offset), static_cast<ull>(length), type);
  return true;
}

// The GPU must have finished with the piece. Holders of the buffer handle are told before it is
// destroyed, because Vulkan may give the same value to a new buffer. The chunk is left in its
// default state, so callers that need its offset or length must read them first.
void destroy_chunk(PoolChunk& c) {
  note_destroyed(c.buffer);
  if (c.buffer && upper_calls().buffer_gone) upper_calls().buffer_gone(c.buffer);
  if (c.shadow) {
    pcopy_free(&c);
  } else {
    gfx::Device* dev = installed() ? device() : nullptr;
    if (dev) {
      if (c.buffer) vkDestroyBuffer(dev->device, c.buffer, nullptr);
      if (c.memory) {
        vkFreeMemory(dev->device, c.memory, nullptr);
        vk_gauge_memory_allocs().sub();
        vk_gauge_memory_bytes().sub(static_cast<int64_t>(c.length));
      }
    }
    // Last, because the imported memory lies over the pages of this view.
    if (c.view) mem::heap_private_view_unmap(c.view);
  }
  c = PoolChunk{};
}

// Chooses how a pool will be served and builds its GPU side. Lazy and chunked pools import nothing
// yet, while a whole pool is imported here. A pool that cannot be served still gets an object,
// marked dead, so settle() does not try again at each bind.
PoolGpu* import_pool(const gpu::MemoryPool& pool) {
  auto* g = new PoolGpu;
  g->owner = const_cast<gpu::MemoryPool*>(&pool);
  g->flags = pool.flags;
  const PoolDeviceFacts f = facts();
  const bool copy = pool_copy_on();
  if ((!copy && !f.host_import) || pool.storage == 0 || pool.size == 0) {
    logf(LogLevel::error, kPoolsTag, "pool at %p size 0x%llx cannot be imported (%s)", reinterpret_cast<void*>(pool.storage),
         static_cast<ull>(pool.size), f.host_import || copy ? "no storage" : "VK_EXT_external_memory_host is missing");
    g->dead = true;
    std::lock_guard hold(g_live_mu);
    g_dead.insert(g);
    return g;
  }
  const Settings& s = settings();
  const uint64_t a = std::max(f.host_alignment, mem::host_page_size());
  // The start is rounded down and the end up, since whole host pages are imported. Storage 0x12800
  // of size 0x1000 with alignment 0x1000 gives base 0x12000 and size 0x2000, so offsets into the
  // GPU side count from `base`, not from the pool's first byte.
  g->base = align_down(pool.storage, a);
  const uint64_t end = align_up(pool.storage + pool.size, a);
  if (s.view && mem::heap_has_section() && g->base >= mem::kHeapBase && end <= mem::kHeapBase + mem::heap_reserved())
    g->private_views = true;
  g->size = end - g->base;
  if (copy) {
    g->pcopy = true;
    g->lazy = true;
    g->cell = g->chunk_len = std::min(g->size, pool_copy_cell());
    // One entry per cell: the slot in `cells` of the piece that covers it, or -1 while none does.
    g->cell_index.assign(div_up(g->size, g->cell), -1);
    pcopy_pool_init(g);
    logf(LogLevel::info, kPoolsTag, "pool %p, %llu MiB (flags 0x%x): copied into shadows in cells of %llu KiB as binds first touch them",
         reinterpret_cast<void*>(g->base), static_cast<ull>(g->size / kMiB), g->flags, static_cast<ull>(g->cell / 1024));
  } else {
    const uint64_t S = s.chunk_step;
    const bool lazy = s.lazy && g->size > s.lazy_cell;
    // Chunk i starts at S * i but is S + S / 4 long, so a range may run into the next chunk by a
    // quarter. With S = 64 MiB a chunk has 80 MiB: 20 MiB at offset 60 MiB fit in chunk 0, at 63
    // MiB they need a span.
    const bool chunked = g->private_views && !lazy && S != 0 && S + S / 4 < g->size;
    if (lazy) {
      g->lazy = true;
      g->cell = g->chunk_len = s.lazy_cell;
      g->cell_index.assign(div_up(g->size, g->cell), -1);
      logf(LogLevel::info, kPoolsTag, "pool %p, %llu MiB (flags 0x%x): imported lazily in cells of %llu MiB as binds first touch them (%s)",
           reinterpret_cast<void*>(g->base), static_cast<ull>(g->size / kMiB), g->flags, static_cast<ull>(g->cell / kMiB),
           g->private_views ? "through private views" : "at its own address");
    } else if (chunked) {
      g->cell = S;
      g->chunk_len = S + S / 4;
      g->chunks.resize(div_up(g->size, S));
      logf(LogLevel::info, kPoolsTag, "pool %p, %llu MiB (flags 0x%x): imported in %zu chunks of %llu MiB (%llu MiB overlapping the next) as they are first used",
           reinterpret_cast<void*>(g->base), static_cast<ull>(g->size / kMiB), g->flags, g->chunks.size(),
           static_cast<ull>(g->chunk_len / kMiB), static_cast<ull>(S / 4 / kMiB));
    } else {
      if (f.max_buffer_size != 0 && f.max_buffer_size < g->size) {
        logf(LogLevel::warning, kPoolsTag, "pool of 0x%llx bytes is larger than maxBufferSize 0x%llx: the tail is not reachable by the GPU",
             static_cast<ull>(g->size), static_cast<ull>(f.max_buffer_size));
        g->size = align_down(f.max_buffer_size, a);
      }
      g->cell = g->chunk_len = g->size;
      g->chunks.resize(1);
      if (!import_range(*g, g->chunks[0], 0, g->size, "whole", 0, 1)) {
        // Releases what the failed import had already obtained; the dead GPU side then holds no
        // Vulkan objects.
        destroy_chunk(g->chunks[0]);
        g->dead = true;
        std::lock_guard hold(g_live_mu);
        g_dead.insert(g);
        return g;
      }
    }
  }
  // Entered last, so that the idle pass meets it fully built.
  std::lock_guard hold(g_live_mu);
  g_live.insert(g);
  g_pools_live.add();
  return g;
}

// --- spans -----------------------------------------------------------------

PoolChunk* pool_span(PoolGpu& g, uint64_t rel, uint64_t len) {
  // A recorded span that holds the range gives the answer, also when its import failed: null comes
  // back at once and the same import is not repeated.
  for (PoolChunk& c : g.spans) {
    if (c.shadow || !c.attempted) continue;
    if (c.offset <= rel && rel + len <= c.offset + c.length) return c.buffer && !c.failed ? &c : nullptr;
  }
  // The span covers whole cells. With 16 MiB cells, 2 MiB at offset 15 MiB give a span from 0 to
  // 32 MiB, which can serve later ranges across the same boundary too.
  const uint64_t from = align_down(rel, g.cell);
  const uint64_t to = std::min(g.size, align_up(rel + len, g.cell));
  if (to <= from) return nullptr;
  const PoolDeviceFacts f = facts();
  if (f.max_buffer_size != 0 && to - from > f.max_buffer_size) return nullptr;
  logf(LogLevel::info, kPoolsTag, "pool %p: a range of %llu KiB at offset 0x%llx crosses a chunk boundary: span import of %llu MiB at offset 0x%llx",
       reinterpret_cast<void*>(g.base), static_cast<ull>(len / 1024), static_cast<ull>(rel),
       static_cast<ull>((to - from) / kMiB), static_cast<ull>(from));
  const size_t n = g.spans.size();
  PoolChunk& c = g.spans.emplace_back();
  if (!import_range(g, c, from, to - from, "span", n, n + 1)) {
    // destroy_chunk() clears the entry, so its range is saved and put back together with the
    // failed mark; the search above needs both.
    const uint64_t off = c.offset, length = c.length;
    destroy_chunk(c);
    c.offset = off;
    c.length = length;
    c.attempted = c.failed = true;
    return nullptr;
  }
  return &c;
}

// --- prefetch ----------------------------------------------------------------

enum : int32_t { kIdle = 0, kQueued = 1, kDone = 2, kImporting = 3, kTaken = 4 };

// The process's prefetch thread and its queue.
std::mutex g_pf_mu;
// Serves two waits, the worker's for work and settle()'s for a finished import, which is why the
// notifiers wake all waiters.
std::condition_variable g_pf_cv;
std::deque<gpu::Ref<gpu::MemoryPool>> g_pf_queue;
// True while shutdown ends the worker, then false again, so that a later prefetch can start a new
// one.
bool g_pf_stop = false;
// Never destroyed: a thread still running at exit must not end the process.
std::thread& g_pf_thread = *new std::thread;

void import_loop() {
  log_set_thread_name("nvn-pool-import");
  mark_backend_thread();
  for (;;) {
    gpu::Ref<gpu::MemoryPool> pool;
    {
      std::unique_lock hold(g_pf_mu);
      g_pf_cv.wait(hold, [] { return g_pf_stop || !g_pf_queue.empty(); });
      if (g_pf_stop) return;
      pool = std::move(g_pf_queue.front());
      g_pf_queue.pop_front();
    }
    int32_t expect = kQueued;
    // The worker and settle() both try to move the state on from kQueued and one of them wins. If
    // the render thread was first, this queue entry is stale.
    if (!pool->prefetch_state.compare_exchange_strong(expect, kImporting)) continue;
    PoolGpu* made = nullptr;
    // A finalized pool is not imported; the null is published as the result.
    if (!pool->finalized.load(std::memory_order_acquire)) made = import_pool(*pool);
    {
      // The pointer is stored before kDone, so whoever sees kDone finds it. Holding the mutex
      // keeps settle() from missing the wake-up between testing the state and going to sleep.
      std::lock_guard hold(g_pf_mu);
      pool->prefetched.store(made);
      pool->prefetch_state.store(kDone);
    }
    g_pf_cv.notify_all();
  }
}

// The pool's GPU side, made on first use (render thread).
PoolGpu* settle(gpu::MemoryPool& pool) {
  if (pool.gpu) return pool.gpu;
  int32_t state = kQueued;
  // Takes the work back from the queue if the worker has not begun. Otherwise `state` receives
  // what was found: kIdle means import here, kImporting wait, kDone collect.
  if (!pool.prefetch_state.compare_exchange_strong(state, kTaken)) {
    if (state == kImporting) {
      static const uint16_t zone = ft::zone_id("pool.wait");
      ft::Scope scope(zone);
      std::unique_lock hold(g_pf_mu);
      g_pf_cv.wait(hold, [&] { return pool.prefetch_state.load() == kDone || g_pf_stop; });
      state = pool.prefetch_state.load();
    }
  }
  // The exchange empties the pool's prefetch slot, so the GPU side has one holder. A null result
  // leads to an import on this thread.
  PoolGpu* g = state == kDone ? pool.prefetched.exchange(nullptr) : nullptr;
  if (!g) g = import_pool(pool);
  pool.gpu = g;
  ft::mark("pool.used", (pool.flags << 16) | static_cast<uint32_t>(std::min<uint64_t>(pool.size / kMiB, 0xffff)));
  return g;
}

// `rel` must lie inside the piece. For a chunk at 64 MiB of 80 MiB, `rel` 100 MiB gives buffer
// offset 36 MiB with 44 MiB available. The last field says whether all of `size` fits.
BufRef answer(PoolChunk& c, uint64_t rel, uint64_t size) {
  const uint64_t avail = c.offset + c.length - rel;
  return {c.buffer, rel - c.offset, avail, avail >= size};
}

// The present count tells the idle pass how long the piece has rested, the serial which submission
// may still use it.
void stamp(PoolChunk& c) {
  c.last_present = present_count();
  c.last_serial = installed() ? current_serial() : 0;
}

// `end` is exclusive. A failed or dropped piece covers nothing.
bool covers(const PoolChunk& c, uint64_t rel, uint64_t end) {
  return c.buffer && !c.failed && c.offset <= rel && end <= c.offset + c.length;
}

}  // namespace

// --- resolving ---------------------------------------------------------------

BufRef resolve_in_pool(uint64_t address, uint64_t size, gpu::MemoryPool** pool_out, PoolGpu** gpu_out, uint64_t* rel_out) {
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  if (!hit.pool) return fallback(address, size);
  // The flag is read without the lock, so the usual path does not pay for a hook that is not set.
  if (detail::any_pool_buffer_hook.load(std::memory_order_relaxed)) {
    std::lock_guard hold(g_hook_mu);
    const auto it = g_pool_buffers.find(hit.pool);
    if (it != g_pool_buffers.end() && hit.offset < hit.pool->size) {
      const uint64_t range = hit.pool->size - hit.offset;
      return {it->second, hit.offset, range, size <= range};
    }
  }
  PoolGpu* g = settle(*hit.pool);
  if (g->dead) return fallback(address, size);
  // A pool's GPU addresses are its host addresses, so the aligned host base can be subtracted
  // directly.
  const uint64_t rel = address - g->base;
  // Catches the tail that a maxBufferSize cut has left out, and an address below the base, whose
  // difference wraps to a huge value.
  if (rel >= g->size) {
    count_dummy_bind();
    return {dummy_buffer(), 0, kDummyBytes, false};
  }
  PoolChunk* use = nullptr;
  if (g->lazy) {
    // The exclusive end, at least one byte on and clipped to the pool, so that `j` is a valid
    // cell. With 16 MiB cells, 2 MiB at 15 MiB give w = 17 MiB, i = 0 and j = 1.
    const uint64_t w = std::min(rel + std::max<uint64_t>(size, 1), g->size);
    const uint64_t i = rel / g->cell;
    const uint64_t j = (w - 1) / g->cell;
    bool span = false;
    // The first cell has no piece. If none of the others has one either, a single piece is made
    // for all of i to j. Otherwise a span is used, as an index entry can name one piece and the
    // resident one must keep its entry.
    if (g->cell_index[i] < 0) {
      for (uint64_t k = i + 1; k <= j; ++k)
        if (g->cell_index[k] >= 0) span = true;
      if (!span) {
        int32_t slot;
        // Slots of dropped pieces are used again. They are not erased, because cell_index stores
        // slot numbers.
        if (!g->free_cells.empty()) {
          slot = g->free_cells.back();
          g->free_cells.pop_back();
        } else {
          slot = static_cast<int32_t>(g->cells.size());
          g->cells.emplace_back();
        }
        PoolChunk& c = g->cells[static_cast<size_t>(slot)];
        const uint64_t off = g->cell * i;
        const uint64_t len = std::min(g->size, g->cell * (j + 1)) - off;
        bool ok = false, shadowed = false;
        if (g->pcopy) shadowed = ok = pcopy_alloc(g, &c, off, len, "copy cell");
        // Pool copy was off or could make no shadow: import the pool's own memory instead.
        if (!ok) {
          // Held over both steps, so that the texture pipeline cannot arm its write watch on these
          // pages between the forgetting and the import.
          std::lock_guard hold(tex_arm_import_mutex());
          mem::ww::forget(g->base + off, len, false);
          ok = import_range(*g, c, off, len, "lazy chunk", i, g->cell_index.size());
        }
        // Also done after a failure: later binds then find the failed piece and fall back without
        // another attempt.
        for (uint64_t k = i; k <= j; ++k) g->cell_index[k] = slot;
        if (!ok) return fallback(address, size);
        if (!shadowed) {
          g_lazy_cells.fetch_add(1);
          g_lazy_imported.fetch_add(len);
        }
        lazy_live_add(static_cast<int64_t>(len));
        use = &c;
      }
    } else {
      PoolChunk& c = g->cells[static_cast<size_t>(g->cell_index[i])];
      if (c.failed || !c.buffer) return fallback(address, size);
      // A resident piece serves the range if it reaches the end. It may be longer than a cell, so
      // the length is compared and not the cell numbers.
      if (c.offset + c.length >= w)
        use = &c;
      else
        span = true;
    }
    if (span) {
      if (g->pcopy) {
        bool made = false;
        use = pcopy_span(g, rel, w - rel, &made);
        if (use && made) lazy_live_add(static_cast<int64_t>(use->length));
      }
      if (!use) {
        // pool_span() may answer with an existing span; the count before and after tells whether
        // new bytes must be added to the totals.
        const size_t before = g->spans.size();
        {
          std::lock_guard hold(tex_arm_import_mutex());
          const uint64_t from = align_down(rel, g->cell);
          // The same cell-aligned range that pool_span() imports for this request.
          mem::ww::forget(g->base + from, std::min(g->size, align_up(w, g->cell)) - from, false);
          use = pool_span(*g, rel, w - rel);
        }
        if (use && g->spans.size() != before) {
          g_lazy_spans.fetch_add(1);
          g_lazy_imported.fetch_add(use->length);
          lazy_live_add(static_cast<int64_t>(use->length));
        }
      }
      if (!use) return fallback(address, size);
    }
    // Renews the marks at each resolve, which keeps pieces in use away from the idle pass.
    stamp(*use);
    if (g->dead) return fallback(address, size);
  } else {
    const uint64_t i = rel / g->cell;
    if (i >= g->chunks.size()) return fallback(address, size);
    PoolChunk& c = g->chunks[i];
    if (!c.attempted) {
      const uint64_t off = g->cell * i;
      // The result is not looked at here, because the test below covers this attempt and earlier
      // failed ones alike.
      import_range(*g, c, off, std::min(g->size - off, g->chunk_len), "chunk", i, g->chunks.size());
    }
    if (c.failed || !c.buffer) return fallback(address, size);
    use = &c;
    // The range leaves the chunk but not the pool. If a span cannot be had, the chunk still
    // answers with the bytes it has, and the last field of the answer is false.
    if (size != 0 && !covers(c, rel, rel + size) && rel + size <= g->size) {
      if (PoolChunk* s = pool_span(*g, rel, size)) use = s;
    }
  }
  BufRef r = answer(*use, rel, size);
  if (use->shadow) pcopy_touch(g, use, rel, size);
  if (pool_out) *pool_out = hit.pool;
  if (gpu_out) *gpu_out = g;
  if (rel_out) *rel_out = rel;
  return r;
}

BufRef resolve_buffer(uint64_t address, uint64_t size) { return resolve_in_pool(address, size, nullptr, nullptr, nullptr); }

std::atomic<bool> detail::any_pool_buffer_hook{false};

uint32_t pool_flags_at(uint64_t address) {
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  return hit.pool ? hit.pool->flags : 0;
}

// True when reading this range on the GPU would need a new lazy import, so the caller can untile
// on the CPU instead. It makes nothing itself. It counts the times it says yes, not the uploads
// that follow.
bool pool_lazy_wants_cpu(uint64_t address, uint64_t size) {
  const Settings& s = settings();
  if (pool_copy_on() || !s.lazy || !s.cpu_untile) return false;
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  if (!hit.pool) return false;
  bool wants;
  if (const PoolGpu* g = hit.pool->gpu) {
    if (!g->lazy || g->dead) return false;
    const uint64_t rel = address - g->base;
    const uint64_t end = rel + std::max<uint64_t>(size, 1);
    bool resident = false;
    const uint64_t i = rel / g->cell;
    // A cell counts when its piece covers the whole range, not just the first byte; spans are
    // tried next in the same way.
    if (i < g->cell_index.size() && g->cell_index[i] >= 0)
      resident = covers(g->cells[static_cast<size_t>(g->cell_index[i])], rel, end);
    for (const PoolChunk& c : g->spans)
      if (!resident && covers(c, rel, end)) resident = true;
    wants = !resident;
  } else {
    // The pool has no GPU side yet, so its size decides, as in import_pool(): above one cell it
    // would be lazy.
    wants = !hit.pool->is_virtual && hit.pool->size > s.lazy_cell;
  }
  if (wants) g_cpu_untiles.fetch_add(1);
  return wants;
}

uint64_t pool_lazy_imported_bytes() { return g_lazy_imported.load(std::memory_order_relaxed); }

PoolLazyStats pool_lazy_stats() {
  return {settings().lazy,   g_lazy_live.load(),  g_lazy_imported.load(), g_lazy_cells.load(),
          g_lazy_spans.load(), g_lazy_drops.load(), g_cpu_untiles.load()};
}

void prefetch_pool(gpu::MemoryPool* pool) {
  const Settings& s = settings();
  if (!pool || !s.prefetch || pool->is_virtual || pool->storage == 0 || pool->size == 0 || !gpu::installed()) return;
  const uint64_t S = s.chunk_step;
  // A pool that would be chunked or lazy imports its pieces at first use, so making its GPU side
  // early would save no import.
  if (S != 0 && pool->size > S + S / 4) return;
  if (s.lazy && pool->size > s.lazy_cell) return;
  {
    std::lock_guard hold(g_pf_mu);
    if (g_pf_stop) return;
    int32_t expect = kIdle;
    // A pool is queued once. Shutdown puts the state back to idle, after which it can be queued
    // again.
    if (!pool->prefetch_state.compare_exchange_strong(expect, kQueued)) return;
    // Started with the first pool to import, and again after a shutdown has joined the earlier
    // thread.
    if (!g_pf_thread.joinable()) g_pf_thread = std::thread(import_loop);
    g_pf_queue.push_back(gpu::Ref<gpu::MemoryPool>::share(pool));
  }
  g_pf_cv.notify_all();
}

// --- idle drop -------------------------------------------------------------

namespace {
void log_drop(const PoolGpu& g, const PoolChunk& c, bool cell, uint32_t idle) {
  logf(LogLevel::info, kPoolsTag, "pool %p: %s %s at offset 0x%llx (%llu KiB) dropped, unused for %u presents",
       reinterpret_cast<void*>(g.base), c.shadow ? "shadow" : "import", cell ? "cells" : "span",
       static_cast<ull>(c.offset), static_cast<ull>(c.length / 1024), idle);
}
}  // namespace

void lazy_drop_idle() {
  PoolPassMarks& marks = render_state().pool_pass;
  const bool copy = pool_copy_on();
  if (!copy && !settings().lazy) return;
  const uint32_t n = present_count();
  const uint32_t limit = copy ? pool_copy_idle() : settings().idle;
  // The first call sets the starting point, so that presents counted earlier do not set off a pass
  // or a summary.
  if (!marks.started) {
    marks.started = true;
    marks.last_pass = n;
    marks.last_summary = n;
  }
  if (n - marks.last_summary >= 1200) {
    marks.last_summary = n;
    if (copy) {
      pcopy_log_summary(n);
    } else {
      logf(LogLevel::info, kPoolsTag,
           "lazy pool imports: %lld MiB live; imported %llu MiB in %llu chunks and %llu spans so far, dropped %llu MiB "
           "in %llu; %llu texture uploads on the CPU instead of an import",
           static_cast<long long>(g_lazy_live.load() / static_cast<int64_t>(kMiB)),
           static_cast<ull>(g_lazy_imported.load() / kMiB), static_cast<ull>(g_lazy_cells.load()),
           static_cast<ull>(g_lazy_spans.load()), static_cast<ull>(g_lazy_dropped_bytes.load() / kMiB),
           static_cast<ull>(g_lazy_drops.load()), static_cast<ull>(g_cpu_untiles.load()));
    }
  }
  // Scans at most every 64 presents, or more often if the limit is smaller: limit 1800 gives 64,
  // limit 30 gives 30. With limit 0 the next lines record the pass and leave.
  if (n - marks.last_pass < std::min<uint32_t>(limit == 0 ? 64 : limit, 64)) return;
  marks.last_pass = n;
  if (limit == 0) return;
  // Without a device both serials are at their maximum, so the serial tests below hold for a piece
  // stamped with 0.
  const uint64_t done = installed() ? poll_completed() : ~0ull;
  const uint64_t cur = installed() ? current_serial() : ~0ull;
  std::lock_guard hold(g_live_mu);
  for (PoolGpu* g : g_live) {
    if (!g->lazy) continue;
    auto idle = [&](const PoolChunk& c) {
      // A piece may go when it has rested for more than `limit` presents, the submission that last
      // used it has completed, and it is not used by the one being recorded. With limit 1800 at
      // present 5000, a piece last used at 3200 stays and one from 3199 goes.
      return c.buffer && !c.failed && n - c.last_present > limit && c.last_serial <= done && c.last_serial < cur &&
             !(c.shadow && pcopy_busy(&c));
    };
    for (size_t slot = 0; slot < g->cells.size(); ++slot) {
      PoolChunk& c = g->cells[slot];
      if (!idle(c)) continue;
      log_drop(*g, c, true, n - c.last_present);
      g_lazy_drops.fetch_add(1);
      g_lazy_dropped_bytes.fetch_add(c.length);
      lazy_live_add(-static_cast<int64_t>(c.length));
      // The cells the piece covered: offset 32 MiB and length 32 MiB with 16 MiB cells are cells 2
      // and 3. They go back to -1 before the slot can be given to another piece.
      const uint64_t first = c.offset / g->cell;
      const uint64_t last = div_up(c.offset + c.length, g->cell);
      for (uint64_t k = first; k < last && k < g->cell_index.size(); ++k)
        if (g->cell_index[k] == static_cast<int32_t>(slot)) g->cell_index[k] = -1;
      destroy_chunk(c);
      g->free_cells.push_back(static_cast<int32_t>(slot));
    }
    for (auto it = g->spans.begin(); it != g->spans.end();) {
      if (!idle(*it)) {
        ++it;
        continue;
      }
      log_drop(*g, *it, false, n - it->last_present);
      g_lazy_drops.fetch_add(1);
      g_lazy_dropped_bytes.fetch_add(it->length);
      lazy_live_add(-static_cast<int64_t>(it->length));
      destroy_chunk(*it);
      // A shadow pool keeps the entry: pool copy may hold pointers to it.
      if (g->pcopy)
        ++it;
      else
        it = g->spans.erase(it);
    }
  }
}

bool pool_drop_chunk_if_live(PoolGpu* gpu, PoolChunk* chunk) {
  std::lock_guard hold(g_live_mu);
  // The set is asked by pointer value first. The chunk belongs to the GPU side, so it may be read
  // only once that is known to exist.
  if (!g_live.count(gpu) || !chunk->buffer) return false;
  // A shadow with copy work open is refused. Serials are not checked here as in the idle pass, so
  // the caller must know that the GPU has finished with an imported piece.
  if (chunk->shadow && pcopy_busy(chunk)) return false;
  const bool lazy_piece = gpu->lazy;
  for (size_t slot = 0; slot < gpu->cells.size(); ++slot) {
    if (&gpu->cells[slot] != chunk) continue;
    const uint64_t first = chunk->offset / gpu->cell;
    const uint64_t last = div_up(chunk->offset + chunk->length, gpu->cell);
    for (uint64_t k = first; k < last && k < gpu->cell_index.size(); ++k)
      if (gpu->cell_index[k] == static_cast<int32_t>(slot)) gpu->cell_index[k] = -1;
    if (lazy_piece) lazy_live_add(-static_cast<int64_t>(chunk->length));
    destroy_chunk(*chunk);
    gpu->free_cells.push_back(static_cast<int32_t>(slot));
    return true;
  }
  for (PoolChunk& s : gpu->spans) {
    if (&s != chunk) continue;
    if (lazy_piece) lazy_live_add(-static_cast<int64_t>(chunk->length));
    // The entry stays in the list, emptied. pool_span() skips it because `attempted` is false
    // again, and pointers to it remain valid.
    destroy_chunk(*chunk);
    return true;
  }
  // Chunks of a pool that is not lazy are not searched, so they are not dropped this way.
  return false;
}

// --- destruction -----------------------------------------------------------

void pool_gpu_destroy(PoolGpu* gpu) {
  if (!gpu) return;
  {
    // Membership decides: a pointer in neither set was destroyed already
    // (by shutdown) and must not be read.
    std::lock_guard hold(g_live_mu);
    if (g_live.erase(gpu)) {
      g_pools_live.sub();
    } else if (!g_dead.erase(gpu)) {
      return;
    }
  }
  mirror_destroy(gpu);
  for (PoolChunk& c : gpu->chunks) destroy_chunk(c);
  for (PoolChunk& c : gpu->spans) {
    // Dropped pieces and failed imports have no buffer and are not in the live total, so they must
    // not be subtracted here.
    if (gpu->lazy && c.buffer) lazy_live_add(-static_cast<int64_t>(c.length));
    destroy_chunk(c);
  }
  for (PoolChunk& c : gpu->cells) {
    if (gpu->lazy && c.buffer) lazy_live_add(-static_cast<int64_t>(c.length));
    destroy_chunk(c);
  }
  delete gpu;
}

namespace {
// Installs the release function during static initialization, so the pool's own code can reach it
// through a pointer.
[[maybe_unused]] const bool g_release_hooked = [] {
  gpu::g_release_pool_gpu.store(&destroy_pool_gpu, std::memory_order_release);
  return true;
}();
}  // namespace

void destroy_pool_gpu(PoolGpu* gpu) {
  if (!gpu) return;
  {
    std::lock_guard hold(g_live_mu);
    // The pool is going away while its GPU side may live on until the deferred destruction. With
    // no owner, pool_shutdown() does not write into the freed pool.
    if (g_live.count(gpu) || g_dead.count(gpu)) gpu->owner = nullptr;
  }
  // Submitted work may still use the buffers, so destruction is deferred while a device is
  // installed. If shutdown destroys the GPU side first, the deferred call finds it in neither set
  // and returns.
  if (installed())
    defer_destroy([gpu] { pool_gpu_destroy(gpu); });
  else
    pool_gpu_destroy(gpu);
}

void pool_shutdown() {
  pcopy_shutdown();
  std::deque<gpu::Ref<gpu::MemoryPool>> dropped;
  {
    std::lock_guard hold(g_pf_mu);
    g_pf_stop = true;
    dropped.swap(g_pf_queue);
  }
  g_pf_cv.notify_all();
  // Joined without g_pf_mu, which the worker needs to see the stop or to publish an import under
  // way. After this no new GPU side can come from the worker.
  if (g_pf_thread.joinable()) g_pf_thread.join();
  dropped.clear();
  {
    std::lock_guard hold(g_pf_mu);
    g_pf_stop = false;
  }
  std::vector<PoolGpu*> live;
  {
    std::lock_guard hold(g_live_mu);
    // The pointers are copied out because pool_gpu_destroy() takes g_live_mu itself and the mutex
    // is not recursive.
    live.assign(g_live.begin(), g_live.end());
    live.insert(live.end(), g_dead.begin(), g_dead.end());
    for (PoolGpu* g : live) {
      if (!g->owner) continue;
      if (g->owner->gpu == g) g->owner->gpu = nullptr;
      // A prefetched GPU side that was not collected yet is taken back from its pool as well.
      // Another value in that slot is left alone.
      PoolGpu* expect = g;
      g->owner->prefetched.compare_exchange_strong(expect, nullptr);
      // Back to kIdle, so the pool can be prefetched or settled afresh if it is used again.
      g->owner->prefetch_state.store(0);
      g->owner = nullptr;
    }
  }
  for (PoolGpu* g : live) pool_gpu_destroy(g);
}

bool note_gpu_write(uint64_t address, uint64_t size, int why, VkBuffer written) {
  // Pool copy is told of the write in addition to the mirror; the result is the mirror's alone.
  if (pool_copy_any()) pcopy_note_write(address, size, written);
  return note_mirror_write(address, size, why);
}

void detail::set_pool_buffer(const gpu::MemoryPool* pool, VkBuffer buffer) {
  std::lock_guard hold(g_hook_mu);
  // The buffer it replaces may go as soon as it is no longer named.
  if (const auto it = g_pool_buffers.find(pool); it != g_pool_buffers.end() && it->second != buffer)
    note_destroyed(it->second);
  if (buffer)
    g_pool_buffers[pool] = buffer;
  else
    g_pool_buffers.erase(pool);
  // Kept equal to "the map is not empty" under the lock, for the test without a lock in
  // resolve_in_pool().
  detail::any_pool_buffer_hook.store(!g_pool_buffers.empty());
  // What was found for the pool before names its own buffer.
  g_pool_gen.fetch_add(1, std::memory_order_acq_rel);
}

void detail::set_device_facts(const PoolDeviceFacts* f) {
  // Null brings back the facts of the installed device. Pool copy must decide again, as its
  // decision may rest on the earlier facts.
  g_facts_override = f;
  pcopy_forget_decision();
}
PoolDeviceFacts pool_device_facts() { return facts(); }
const void* pool_device_facts_key() { return g_facts_override; }

void detail::reset_pool_settings() {
  PoolPassMarks& marks = render_state().pool_pass;
  {
    std::lock_guard hold(g_settings_mu);
    // Ends the life of references that settings() gave out; the next call reads the settings anew.
    g_settings.reset();
  }
  // The next idle pass then takes its starting counts again.
  marks.started = false;
  pcopy_reset_settings();
  mirror_reset_settings();
  out_reset_settings();
  std::lock_guard hold(g_warn_mu);
  g_warned_pages.clear();
}

}  // namespace zolt::nvn::gpu
