/*
 * Copies a texture's image from the GPU into the guest storage the game reads. download_texture
 * turns away what cannot be read back, then picks one of two paths. Off the render thread, with
 * async on, download_async queues a copy of the asked range into a buffer kept with the image,
 * waits for its serial and lands the bytes, holding the image's rb_mutex throughout. Otherwise
 * download_all_levels_sync drains the GPU and copies the whole image. Write generations per level
 * and done marks per layer let an unchanged image skip the copy, and one selected texture may be
 * answered with its previous data while a private copy is still under way.
 */
#include "nvn/texture/tex_readback.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/atomic_ref.h"
#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "gfx/frame_limiter.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/tex_readback_detail.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"
#include "win/platform.h"

namespace zolt::nvn::texture {

namespace rbdiag {

// Decides whether a read may be answered with the previous read's bytes. `previous` is the stamp
// of the data now in guest storage and must agree with the new one in texture, storage, flush
// generation and full-readback count, so any reported guest write or whole-image copy in between
// rules deferral out.
bool eligible(bool defer_on, uint32_t selected, bool candidate, bool repeat, bool valid, const Stamp& previous,
              const Stamp& stamp) {
  if (!defer_on || selected == 0 || !valid || !repeat || !candidate) return false;
  if (stamp.texture_id != selected || stamp.storage == 0 || stamp.storage_size == 0) return false;
  // Both stamps must name exactly level 0 of layer 0, which is why the range fields need no
  // comparison of their own below.
  const auto one_image = [](const Stamp& s) {
    return s.first_level == 0 && s.level_count == 1 && s.first_layer == 0 && s.layer_count == 1;
  };
  return one_image(stamp) && one_image(previous) && previous.texture_id == stamp.texture_id &&
         previous.flush_gen == stamp.flush_gen && previous.storage == stamp.storage &&
         previous.storage_size == stamp.storage_size && previous.full_readbacks == stamp.full_readbacks;
}

}  // namespace rbdiag

DeferredReadback::~DeferredReadback() {
  // A copy into this buffer may still be running on the GPU, so its destruction is put off. The
  // lambda takes the handle by value because this object is gone by the time it runs. The queued
  // job shares ownership too, so dropping a pending readback does not pull the buffer from under a
  // job that has yet to record.
  if (!buffer.buffer || !gpu::installed()) return;
  gfx::Buffer held = buffer;
  gpu::defer_destroy([held]() mutable {
    if (gpu::installed()) gpu::device()->destroy_buffer(held);
  });
}

// The image goes on the render thread once the GPU is done with it, so its
// buffer may go at once.
TexReadback::~TexReadback() {
  if (rb_buffer.buffer && gpu::installed()) gpu::device()->destroy_buffer(rb_buffer);
}

namespace {

constexpr const char* kTexReadbackTag = "nvn.tex";
// In nanoseconds. It limits both how old the data in guest storage may be for a deferred answer
// and how long a deferred copy may stay pending.
constexpr int64_t kTwoSeconds = 2000000000;
constexpr int64_t kHandOffSpinUs = 100;
constexpr int64_t kCopySpinUs = 300;

// Half-open spans: levels first_level up to first_level + level_count, and layers likewise.
// download_texture clamps the counts to the guest layout before the helpers index with them.
struct Range {
  uint32_t first_level = 0, level_count = 0, first_layer = 0, layer_count = 0;
};

struct Config {
  bool async = true;
  // In milliseconds when zero or more; -1 stands for no grace and -2 for one frame. rb_grace_ns
  // turns it into nanoseconds.
  int64_t grace_ms = -1;
  bool check = false;
  bool log = false;
  bool defer = false;
  uint32_t defer_texture = 0;
};

// What the recording job tells the waiting thread. Neither flag set means that nothing was copied,
// either because rb_record turned the request down or because the job went away without running,
// and the read then fails.
struct RbJob {
  uint64_t record_ns = 0;
  bool skipped = false;
  bool recorded = false;
};

// Yields the game thread's core until `done` holds or `us` microseconds
// have passed; whether it holds. Waking a sleeper on another core can cost
// more than these short waits themselves.
template <class Done>
bool yield_until(Done done, int64_t us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (!done()) {
    // The condition is tried once more at the deadline, so a result that arrived during the last
    // yield still counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::yield();
  }
  return true;
}

// The ordinary copy's one hand-off back to the game thread: the render
// thread tells it once, when it lets go of the job (by then the job ran
// and, when a flush was asked for, its slot went to the queue), or the
// game thread's own queueing tells it when the job was never queued. The
// game thread then waits on the GPU alone.
struct RbHandOff {
  // A plain field although two threads use it: the render thread writes it before `told` is set,
  // and the game thread reads it after await has seen `told`.
  RbJob job;
  std::atomic<bool> told{false};
  std::atomic<bool> sleeping{false};
  std::mutex mu;
  std::condition_variable cv;

  // The two flags are set and tested in opposite order on the two sides: tell sets `told` and then
  // reads `sleeping`, await sets `sleeping` and then reads `told`. With sequentially consistent
  // accesses at least one side sees the other, so tell can leave the mutex alone when nobody
  // sleeps. Weaker memory orders would break this, leaving the waiter to its 20 ms timeout.
  void tell() {
    told.store(true);
    if (!sleeping.load()) return;
    std::lock_guard hold(mu);
    cv.notify_all();
  }
  void await() {
    // The render thread usually answers within a few tens of microseconds.
    if (yield_until([this] { return told.load(std::memory_order_acquire); }, kHandOffSpinUs)) return;
    sleeping.store(true);
    std::unique_lock hold(mu);
    while (!told.load()) cv.wait_for(hold, std::chrono::milliseconds(20));
  }
};

// Held by the job only; its end is the hand-off.
struct RbTeller {
  // This share keeps the mutex and condition variable alive until tell returns, since the waiter
  // may leave and drop its own share as soon as `told` is set.
  std::shared_ptr<RbHandOff> hand;
  ~RbTeller() {
    if (hand) hand->tell();
  }
};

// The image's size and scale as a game thread decides its readback on them,
// read in step with a rescale on the render thread.
struct Seen {
  uint32_t width = 1, height = 1, depth = 1;
  float scale = 1.0f;
};

Seen seen(TexGpu& g) {
  // Taking all four values under one lock keeps a rescale from pairing the old size with the new
  // scale.
  std::lock_guard hold(g.readback.shape_mu);
  return {g.width, g.height, g.depth, g.scale};
}

struct RbTimes {
  uint64_t queue_ns = 0, record_ns = 0, grace_ns = 0, wait_ns = 0, invalidate_ns = 0, tile_ns = 0, total_ns = 0;
  bool forced_flush = false, async = true, skipped = false, deferred = false;
};

// Settings read once per process.
std::mutex g_config_mu;
std::atomic<bool> g_config_loaded{false};
// Filled under g_config_mu and then read without it; the release store to g_config_loaded
// publishes the finished values to threads that load the flag with acquire.
Config g_config;

struct LogState {
  std::mutex mu;
  // `lines` runs on for the whole process and drives the throttling of single lines; the other
  // counters cover the current summary window and return to zero with each summary.
  uint64_t reads = 0, total_sum = 0, total_max = 0, over_16ms = 0, forced = 0, lines = 0;
  int64_t last_line = 0, last_summary = 0;
};
// Never freed, so a thread that still reads back while the process exits finds the state alive.
LogState& log_state() {
  static LogState* s = new LogState;
  return *s;
}

struct NoteState {
  std::mutex mu;
  std::set<uint32_t> ids;
};
NoteState& note_state() {
  static NoteState* s = new NoteState;
  return *s;
}

// Log-line counters of read-backs, which any thread may make, and a test hook.
std::atomic<uint32_t> g_scaled_warnings{0};
std::atomic<uint32_t> g_poll_lines{0};
void (*g_after_wait)() = nullptr;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The clock of the two-second windows: coarse (a few ms) and cheap, which
// the windows allow; timings use now_ns.
int64_t window_now() { return zwin::coarse_now_ns(); }

// The guest arrangement a readback lands in. Pitch-linear storage is one
// level of rows `pitch` apart in each depth slice and layer; a pitch that
// is no whole number of blocks, and a multisampled or buffer texture, have
// none (the image is then not read back).
TexLayout readback_layout(const zolt::nvn::gpu::TextureBuilderInfo& info) {
  TexLayout l = compute_texture_layout(info);
  // A block-linear layout already carries its level geometry; the rest of this function builds the
  // single level of a pitch-linear one.
  if (!l.valid || l.block_linear) return l;
  const zolt::nvn::gpu::FormatInfo* f = l.format;
  if (info.target == 10 || info.samples > 1 || !f || f->block_bytes == 0 || l.pitch % f->block_bytes != 0) {
    l.valid = false;
    return l;
  }
  tegra::LevelLayout lv;
  lv.width = static_cast<uint32_t>(info.width);
  lv.height = info.target == 0 || info.target == 3 ? 1 : static_cast<uint32_t>(info.height);
  lv.depth = info.target == 2 ? static_cast<uint32_t>(info.depth) : 1;
  // Rounded up to whole blocks: a width of 30 texels with blocks 4 wide gives (30 + 3) / 4 = 8
  // blocks.
  lv.blocks_x = (lv.width + f->block_w - 1) / f->block_w;
  lv.blocks_y = (lv.height + f->block_h - 1) / f->block_h;
  lv.pitch = l.pitch;
  // Both sizes count full pitches because the copy keeps the guest's row spacing: 16 block rows at
  // a pitch of 256 with depth 1 make 4096 bytes.
  lv.linear_size = lv.tiled_size = uint64_t{lv.depth} * lv.blocks_y * l.pitch;
  // One entry whatever l.levels says. download_texture compares the two, so a pitch-linear texture
  // that claims more than one level is not read back.
  l.layout.levels = {lv};
  l.layout.layer_stride = lv.linear_size;
  l.layout.linear_size = l.layout.tiled_size = lv.linear_size * l.layers;
  l.layout.valid = true;
  return l;
}

uint32_t flush_gen(const gpu::Texture* t) {
  return static_cast<uint32_t>(tex::flush_generation(t));
}

// Nonzero while the guest's bytes are newer than the image, as after report_cpu_write in
// tex_patch.cpp. A readback must then leave the storage alone or it would undo the CPU's write.
// The acquire pairs with that function's release store.
bool cpu_written(const gpu::Texture* t) { return t->cpu_written.load(std::memory_order_acquire) != 0; }

const char* on_off(bool b) { return b ? "on" : "off"; }

const char* thread_name() {
  const char* n = log_thread_name();
  return n && *n ? n : "?";
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Double-checked load: the flag is tested without the lock first, and again under it so that two
// threads arriving together load and log the settings once.
const Config& rb_config() {
  if (g_config_loaded.load(std::memory_order_acquire)) return g_config;
  std::lock_guard hold(g_config_mu);
  if (g_config_loaded.load(std::memory_order_relaxed)) return g_config;
  Config c;
  c.async = setting(keys::kNvnReadbackAsync);
  c.grace_ms = setting(keys::kNvnReadbackGraceMs);
  c.check = setting(keys::kNvnReadbackCheck);
  c.log = setting(keys::kNvnReadbackLog);
  c.defer = setting(keys::kNvnReadbackDefer);
  const int64_t id = setting(keys::kNvnReadbackDeferTexture);
  // An id outside 1 to 4294967295 becomes 0, which rbdiag::eligible takes as no texture selected.
  c.defer_texture = id >= 1 && id <= 4294967295ll ? static_cast<uint32_t>(id) : 0;
  g_config = c;
  g_config_loaded.store(true, std::memory_order_release);
  logf(LogLevel::info, kTexReadbackTag,
       "readback candidate: private buffers, completion-only polling, selected texture %u (0 disables); "
       "experimental stale-data semantics",
       c.defer_texture);
  const std::string grace = c.grace_ms == -1   ? std::string("auto (0)")
                            : c.grace_ms == -2 ? std::string("one frame")
                                               : std::to_string(c.grace_ms);
  logf(LogLevel::info, kTexReadbackTag, "readback: async %s, grace %s ms, check %s, log %s, defer %s", on_off(c.async),
       grace.c_str(), on_off(c.check), on_off(c.log), on_off(c.defer));
  return g_config;
}

// How long a waiter lets the copy go unflushed before it forces a flush. A setting of 5 gives
// 5,000,000 ns and -1 gives 0. Other negative values give one frame at the limiter's target, so 60
// fps gives 16,666,666 ns, or 33 ms when there is no target. Zero also changes the path in
// download_async: the render thread flushes right after recording and the waiter spins first.
uint64_t rb_grace_ns() {
  const int64_t grace = rb_config().grace_ms;
  if (grace >= 0) return static_cast<uint64_t>(grace) * 1000000ull;
  if (grace == -1) return 0;
  FrameLimiter* l = gpu::limiter();
  const double fps = l ? l->target_fps() : 0.0;
  if (fps > 0) return static_cast<uint64_t>(1e9 / fps);
  return 33000000ull;
}

// CRC-32, reflected polynomial 0xEDB88320, continued across calls.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  // The running value is neither seeded nor inverted here, so that calls can be chained over
  // several layers; rb_log_crc starts from all ones and inverts after the last layer.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

void rb_report(const gpu::Texture* t, const TexGpu& g, const Seen& shape, const RbTimes& times) {
  LogState& s = log_state();
  std::lock_guard hold(s.mu);
  const int64_t now = now_ns();
  if (s.last_summary == 0) s.last_summary = now;
  ++s.reads;
  s.total_sum += times.total_ns;
  s.total_max = std::max(s.total_max, times.total_ns);
  if (times.total_ns > 16000000) ++s.over_16ms;
  if (times.forced_flush) ++s.forced;
  // The first 200 reads each get a line; after that a line appears at most once a second, while
  // the counters above still take in every read.
  if (s.lines < 200 || now - s.last_line >= 1000000000) {
    ++s.lines;
    s.last_line = now;
    logf(LogLevel::info, kTexReadbackTag,
         "readback_log: texture %u (%s %ux%u), thread %s, %s%s%s: queue %.2f record %.2f grace %.2f wait %.2f "
         "invalidate %.2f tile %.2f total %.2f ms%s",
         t->id, g.format_entry ? g.format_entry->name : "?", shape.width, shape.height, thread_name(),
         times.async ? "async" : "sync", times.skipped ? " skipped" : "", times.deferred ? " deferred" : "",
         ms(times.queue_ns), ms(times.record_ns), ms(times.grace_ns), ms(times.wait_ns), ms(times.invalidate_ns),
         ms(times.tile_ns), ms(times.total_ns), times.forced_flush ? " forced-flush" : "");
  }
  // Checked when a read comes in, with no timer behind it, so after an idle spell the window can
  // be longer than the ten seconds the text names.
  if (now - s.last_summary >= 10 * 1000000000ll) {
    logf(LogLevel::info, kTexReadbackTag,
         "readback_log: %llu reads in 10 s: mean %.2f ms, max %.2f ms, %llu over 16 ms, %llu with a forced flush",
         static_cast<unsigned long long>(s.reads), s.reads ? ms(s.total_sum) / static_cast<double>(s.reads) : 0.0,
         ms(s.total_max), static_cast<unsigned long long>(s.over_16ms), static_cast<unsigned long long>(s.forced));
    s.reads = s.total_sum = s.total_max = s.over_16ms = s.forced = 0;
    s.last_summary = now;
  }
}

// Logs a texture's first outcome, for at most 20 textures per process. Later reads of the same
// texture stay silent even when they end differently.
void rb_note(const gpu::Texture* t, TexGpu& g, const Seen& shape, const TexLayout& l, const Range& r,
             const char* outcome) {
  // Each image remembers the last id it was noted for, sparing the lock.
  std::atomic<uint32_t>& noted = g.readback.rb_noted_id;
  // The plain load settles the common case without a write. The exchange then lets one of several
  // racing threads go on, the others seeing the id already there.
  if (noted.load(std::memory_order_relaxed) == t->id || noted.exchange(t->id, std::memory_order_relaxed) == t->id)
    return;
  NoteState& s = note_state();
  {
    std::lock_guard hold(s.mu);
    // The set is still needed after the per-image check, because the same texture id can turn up
    // with another image record whose rb_noted_id is fresh.
    if (s.ids.size() >= 20 || !s.ids.insert(t->id).second) return;
  }
  logf(LogLevel::info, kTexReadbackTag, "readback: texture %u (%s %ux%ux%u, %u levels, %u layers), thread %s: level %u+%u, layer %u+%u: %s",
       t->id, g.format_entry ? g.format_entry->name : "?", shape.width, shape.height, shape.depth, l.levels, l.layers,
       thread_name(), r.first_level, r.level_count, r.first_layer, r.layer_count, outcome);
}

// Whether layer `k` of level `lv` lies inside the texture's storage.
bool slice_fits(const gpu::Texture* t, const TexLayout& l, const tegra::LevelLayout& lv, uint32_t k) {
  // Computed in 64 bits from the start of the storage: layer 2 with a stride of 4096, a level
  // offset of 1024 and a size of 512 ends at 8192 + 1024 + 512 = 9728.
  const uint64_t end = uint64_t{k} * l.layout.layer_stride + lv.tiled_offset + lv.tiled_size;
  return end <= t->storage_size;
}

// The bytes of one row of blocks of a pitch-linear level, and its rows.
uint64_t row_bytes(const TexLayout& l, const tegra::LevelLayout& lv) { return uint64_t{lv.blocks_x} * l.format->block_bytes; }
// The depth slices of a level follow one another without a gap, so a 3D level is walked as one run
// of blocks_y * depth rows.
uint64_t rows_of(const tegra::LevelLayout& lv) { return uint64_t{lv.blocks_y} * lv.depth; }

// One layer of a level in the copy's arrangement (`from`, the read-back
// buffer's bytes of it) into the guest's. Pitch-linear rows keep the bytes
// between them; a block-linear level is tiled.
void land_slice(const TexLayout& l, const tegra::LevelLayout& lv, const uint8_t* from, uint8_t* to) {
  if (l.block_linear) {
    tegra::tile_level(l.desc, lv, from, to);
    return;
  }
  for (uint64_t r = 0; r < rows_of(lv); ++r) std::memcpy(to + r * lv.pitch, from + r * lv.pitch, row_bytes(l, lv));
}

// One layer of a level of the guest's storage, rows tightly packed.
void read_slice(const TexLayout& l, const tegra::LevelLayout& lv, const uint8_t* from, uint8_t* linear) {
  if (l.block_linear) {
    tegra::untile_level(l.desc, lv, from, linear);
    return;
  }
  const uint64_t n = row_bytes(l, lv);
  for (uint64_t r = 0; r < rows_of(lv); ++r) std::memcpy(linear + r * n, from + r * lv.pitch, n);
}

// Hashes the guest storage after the read, not the copy buffer, so the value describes the bytes
// the game will see. Each level gets one line covering the asked layers in order.
void rb_log_crc(const gpu::Texture* t, const TexLayout& l, const Range& r) {
  for (uint32_t i = r.first_level; i < r.first_level + r.level_count; ++i) {
    const tegra::LevelLayout& lv = l.layout.levels[i];
    uint32_t crc = 0;
    if (lv.linear_size != 0 && r.layer_count != 0) {
      crc = 0xFFFFFFFFu;
      std::vector<uint8_t> linear(lv.linear_size);
      for (uint32_t k = r.first_layer; k < r.first_layer + r.layer_count; ++k) {
        // Cleared for every layer because a slice outside the storage is hashed as zeros, and
        // because packed pitch-linear rows can leave the tail unwritten: 16 rows of 120 bytes fill
        // 1920 of the 4096 bytes a pitch of 256 reserves.
        std::fill(linear.begin(), linear.end(), 0);
        if (slice_fits(t, l, lv, k))
          read_slice(l, lv, t->storage + uint64_t{k} * l.layout.layer_stride + lv.tiled_offset, linear.data());
        crc = crc32_update(crc, linear.data(), linear.size());
      }
      crc ^= 0xFFFFFFFFu;
    }
    logf(LogLevel::info, kTexReadbackTag, "readback: texture %u level %u crc32 %08x", t->id, i, crc);
  }
}

void rb_tile(gpu::Texture* t, const uint8_t* bytes, const TexLayout& l, const Range& r) {
  static const uint16_t zone = ft::zone_id("rb.tile");
  ft::Scope scope(zone);
  for (uint32_t i = r.first_level; i < r.first_level + r.level_count; ++i) {
    const tegra::LevelLayout& lv = l.layout.levels[i];
    for (uint32_t k = r.first_layer; k < r.first_layer + r.layer_count; ++k) {
      if (!slice_fits(t, l, lv, k)) continue;
      // Layers sit in the buffer at their absolute index, not relative to first_layer. record_copy
      // with `shifted` set writes them to the same places, and the two formulas must change
      // together.
      land_slice(l, lv, bytes + lv.linear_offset + uint64_t{k} * lv.linear_size,
                 t->storage + uint64_t{k} * l.layout.layer_stride + lv.tiled_offset);
    }
  }
}

void record_copy(VkCommandBuffer cmd, TexGpu& g, const TexLayout& l, const Range& r, VkBuffer target, bool shifted) {
  std::vector<VkBufferImageCopy> regions;
  for (uint32_t i = r.first_level; i < r.first_level + r.level_count; ++i) {
    const tegra::LevelLayout& lv = l.layout.levels[i];
    VkBufferImageCopy c{};
    // Vulkan stores a region's layers one after another from bufferOffset. With first_layer 2 and
    // slices of 4096 bytes the region starts 8192 bytes past the level's offset, where rb_tile
    // looks for layer 2. Without `shifted` the first copied layer lands at the level's offset
    // itself, which is the same place when first_layer is 0.
    c.bufferOffset = lv.linear_offset + (shifted ? uint64_t{r.first_layer} * lv.linear_size : 0);
    // Pitch-linear rows land in the buffer as far apart as in the guest.
    if (!l.block_linear) c.bufferRowLength = static_cast<uint32_t>(lv.pitch / l.format->block_bytes * l.format->block_w);
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, r.first_layer, r.layer_count};
    c.imageExtent = {lv.width, lv.height, lv.depth};
    regions.push_back(c);
  }
  // Vulkan does not allow a copy with zero regions.
  if (!regions.empty())
    vkCmdCopyImageToBuffer(cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                           static_cast<uint32_t>(regions.size()), regions.data());
}

// Levels from kGenSlots - 1 upwards share the last slot, so a write to one of them makes the
// others look written too. That can cost a needless copy.
uint64_t gen_of(const TexGpu& g, uint32_t level) { return g.write_gens[std::min<uint32_t>(level, kGenSlots - 1)]; }

// Render thread, in an ordinary job: which levels' entries are current.
void note_current(TexGpu& g) {
  TexReadback& rb = g.readback;
  // The result is stored as flags so that skip_without_job can use it on the game thread without
  // reading the image's generations, which the render thread may be changing.
  rb.rb_level_current.assign(g.levels, 0);
  for (uint32_t i = 0; i < g.levels && i < rb.rb_level_gens.size(); ++i)
    rb.rb_level_current[i] = rb.rb_level_gens[i] == gen_of(g, i);
}

// The render thread's skip test answered on the game thread: only when no
// job was issued since the last ordinary one, so nothing can have written
// the image meanwhile. Under rb_mutex.
bool skip_without_job(const TexGpu& g, const Range& r) {
  const TexReadback& rb = g.readback;
  // Serial 0 means that no earlier job left usable bookkeeping. The serial of a skipped job serves
  // as well as that of a copy, since both ran note_current.
  if (rb.rb_job_serial == 0 || gpu::last_serial() != rb.rb_job_serial) return false;
  // The sizes differ after rb_land, which empties these lists; an ordinary job then has to rebuild
  // them.
  if (rb.rb_level_current.size() != rb.rb_layers_done.size()) return false;
  if (uint64_t{r.first_level} + r.level_count > rb.rb_level_current.size()) return false;
  for (uint32_t i = r.first_level; i < r.first_level + r.level_count; ++i) {
    if (!rb.rb_level_current[i]) return false;
    const std::vector<uint8_t>& done = rb.rb_layers_done[i];
    if (uint64_t{r.first_layer} + r.layer_count > done.size()) return false;
    for (uint32_t k = r.first_layer; k < r.first_layer + r.layer_count; ++k)
      if (!done[k]) return false;
  }
  return true;
}

// The recording job's body, on the render thread. With `target` it copies
// into that buffer without the skip test or the bookkeeping.
void rb_record(gpu::Frame& frame, gpu::Texture* t, TexGpu* g, const TexLayout& l, const Range& r, RbJob& job,
               gfx::Buffer* target) {
  static const uint16_t zone = ft::zone_id("rb.record");
  ft::Scope scope(zone);
  const bool timed = rb_config().log;
  const int64_t start = timed ? now_ns() : 0;
  // A destructor takes the time so that each of the early returns below is measured as well.
  struct Timer {
    RbJob& job;
    bool timed;
    int64_t start;
    ~Timer() {
      if (timed) job.record_ns = static_cast<uint64_t>(now_ns() - start);
    }
  } timer{job, timed, start};

  // The game thread checked much of this before queueing, but the texture may have received
  // another record or scale since. The test that the texture still names `g` comes first, so a
  // record it no longer uses is not read.
  if (t->gpu != g || g->dead || g->layout == VK_IMAGE_LAYOUT_UNDEFINED || g->scale != 1.0f) return;
  if (uint64_t{r.first_level} + r.level_count > g->levels || uint64_t{r.first_layer} + r.layer_count > g->layers)
    return;
  TexReadback& rb = g->readback;
  // First use of the image, or the lists were emptied by rb_land. With every layer marked as not
  // done, the next test cannot skip a non-empty request.
  if (rb.rb_level_gens.size() != g->levels) {
    rb.rb_level_gens.assign(g->levels, 0);
    rb.rb_layers_done.assign(g->levels, std::vector<uint8_t>(g->layers, 0));
  }
  if (!target) {
    // A request with no levels or no layers has nothing to copy.
    bool skip = true;
    for (uint32_t i = r.first_level; i < r.first_level + r.level_count && skip && r.layer_count; ++i) {
      // A level is skipped only when its generation is the one last copied and each asked layer
      // was part of a copy made at that generation.
      if (rb.rb_level_gens[i] != gen_of(*g, i)) skip = false;
      for (uint32_t k = r.first_layer; k < r.first_layer + r.layer_count && skip; ++k)
        if (!rb.rb_layers_done[i][k]) skip = false;
    }
    if (skip) {
      job.skipped = true;
      note_current(*g);
      return;
    }
  }
  if (r.level_count == 0 || r.layer_count == 0) return;

  gfx::Buffer& buffer = target ? *target : rb.rb_buffer;
  uint64_t need = 0;
  for (uint32_t i = r.first_level; i < r.first_level + r.level_count; ++i) {
    const tegra::LevelLayout& lv = l.layout.levels[i];
    // Measured from layer 0 because layers keep their absolute places: layer 2 alone with slices
    // of 4096 bytes needs the level's offset plus 12288 bytes.
    need = std::max(need, lv.linear_offset + uint64_t{r.first_layer + r.layer_count} * lv.linear_size);
  }
  // The buffer grows and does not shrink. When the larger one cannot be made or mapped, the old
  // one stays in place and the read fails.
  if (buffer.size < need) {
    gfx::Buffer made{};
    if (gpu::device()->create_buffer(need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::MemoryUse::Readback, &made,
                                "nvn texture readback") != VK_SUCCESS ||
        !made.mapped) {
      if (made.buffer) gpu::device()->destroy_buffer(made);
      return;
    }
    // An earlier copy may still be using the old buffer on the GPU, so it is destroyed later
    // rather than here.
    if (buffer.buffer) {
      gfx::Buffer old = buffer;
      gpu::defer_destroy([old]() mutable {
        if (gpu::installed()) gpu::device()->destroy_buffer(old);
      });
    }
    buffer = made;
  }

  // Taken before the layout moves, which may renew the generations themselves. The bookkeeping
  // below compares with these values to tell a real write from the copy's own transitions.
  std::vector<uint64_t> before(g->levels);
  for (uint32_t i = 0; i < g->levels; ++i) before[i] = gen_of(*g, i);
  const VkImageLayout was = g->layout;
  tex::move_layout(*g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, -1);
  record_copy(frame.cmd, *g, l, r, buffer.buffer, true);
  // Makes the transfer's writes visible to host reads once the serial completes. The reader still
  // has to invalidate the mapped range before it looks.
  VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(frame.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
  tex::move_layout(*g, frame.cmd, was, -1);

  if (!target) {
    for (uint32_t i = 0; i < g->levels; ++i) {
      const bool asked = i >= r.first_level && i < r.first_level + r.level_count;
      if (asked) {
        // Marks from an older generation no longer hold. If layer 0 was copied at generation 7 and
        // the level stood at 9 before this copy of layer 1, layer 0's mark is cleared, so a later
        // read of it copies again.
        if (rb.rb_level_gens[i] != before[i]) std::fill(rb.rb_layers_done[i].begin(), rb.rb_layers_done[i].end(), 0);
        for (uint32_t k = r.first_layer; k < r.first_layer + r.layer_count; ++k) rb.rb_layers_done[i][k] = 1;
        rb.rb_level_gens[i] = gen_of(*g, i);
      } else if (rb.rb_level_gens[i] == before[i]) {
        // The copy's own trip through TRANSFER_SRC does not count as a change.
        rb.rb_level_gens[i] = gen_of(*g, i);
      }
    }
    note_current(*g);
  }
  job.recorded = true;
}

// Also marks the stored data as unfit for deferral, so an ordinary read has to succeed before
// another deferred copy can start.
void drop_deferred(TexReadback& rb) {
  rb.rb_deferred.reset();
  rb.rb_valid = false;
}

// 0 pending, 1 landed or nothing pending, 2 dropped.
int rb_land(gpu::Texture* t, TexGpu& g, const TexLayout& l, const rbdiag::Stamp& stamp) {
  TexReadback& rb = g.readback;
  if (!rb.rb_deferred) return 1;
  DeferredReadback& d = *rb.rb_deferred;
  gpu::ReadbackProgress progress{};
  const int state = gpu::poll_readback_serial(d.serial, &progress);
  if (rb_config().log && g_poll_lines.fetch_add(1, std::memory_order_relaxed) < 200)
    logf(LogLevel::info, kTexReadbackTag,
         "readback_poll: texture %u serial %llu state %s, reserved %llu flushed %llu submitted %llu timeline %llu",
         t->id, static_cast<unsigned long long>(d.serial),
         state == 0   ? "pending"
         : state == 1 ? "complete"
                      : "failed",
         static_cast<unsigned long long>(progress.issued), static_cast<unsigned long long>(progress.flushed),
         static_cast<unsigned long long>(progress.recorded), static_cast<unsigned long long>(progress.gpu_value));
  // A pending copy is left in place for a later read; a failed one is dropped by the caller's next
  // step through rb_valid or here by answering 2.
  if (state != 1) return state == 0 ? 0 : 2;
  const rbdiag::Stamp& s = d.stamp;
  const bool fits = s.level_count != 0 && s.layer_count != 0 && uint64_t{s.first_level} + s.level_count <= l.levels &&
                    uint64_t{s.first_layer} + s.layer_count <= l.layers;
  // The copy lands only if nothing relevant moved since it was requested: same range and storage,
  // no reported guest write, no whole-image readback, texture not finalized. Otherwise its older
  // bytes could replace newer ones.
  if (d.recorded.load(std::memory_order_acquire) && d.buffer.buffer && d.buffer.mapped && s == stamp &&
      flush_gen(t) == s.flush_gen && rb.full_readbacks.load(std::memory_order_acquire) == s.full_readbacks &&
      !cpu_written(t) && !t->finalized.load(std::memory_order_acquire) && fits) {
    gpu::device()->invalidate_buffer(d.buffer);
    rb_tile(t, static_cast<const uint8_t*>(d.buffer.mapped), l,
            {s.first_level, s.level_count, s.first_layer, s.layer_count});
    // The done marks describe the last ordinary copy, while the storage now holds this private
    // one, taken at another moment. Forgetting them makes the next ordinary read copy afresh.
    rb.rb_level_gens.clear();
    rb.rb_layers_done.clear();
    rb.rb_level_current.clear();
    rb.rb_job_serial = 0;
    rb.rb_stamp = s;
    rb.rb_valid = true;
    // The age counts from the request, not from the landing, so time spent pending uses up part of
    // the two-second window.
    rb.rb_filled_at = d.requested_at;
    rb.rb_deferred.reset();
    return 1;
  }
  drop_deferred(rb);
  return 2;
}

// Drains the GPU, records a copy of all levels and layers in a synchronous frame and rewrites the
// guest storage from it. `r` is used for the log note and the checksum alone; the copy itself
// ignores it.
bool download_all_levels_sync(gpu::Texture* t, TexGpu* g, const Seen& shape, const TexLayout& l, const Range& r,
                              int64_t start) {
  const Config& cfg = rb_config();
  gpu::finish();
  gfx::Buffer buffer{};
  gpu::run_frame_sync([&](gpu::Frame& f) {
    if (t->gpu != g || g->dead) return;
    if (gpu::device()->create_buffer(l.layout.linear_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::MemoryUse::Readback,
                                &buffer, "nvn texture readback") != VK_SUCCESS ||
        !buffer.mapped) {
      if (buffer.buffer) gpu::device()->destroy_buffer(buffer);
      // The cleared handle is how the lambda reports failure to the code after the frame.
      buffer = {};
      return;
    }
    g->readback.read_back = true;
    const VkImageLayout was = g->layout;
    tex::move_layout(*g, f.cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, -1);
    // The image may hold fewer levels or layers than the guest layout.
    const Range all{0, std::min(l.levels, g->levels), 0, std::min(l.layers, g->layers)};
    record_copy(f.cmd, *g, l, all, buffer.buffer, false);
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(f.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    tex::move_layout(*g, f.cmd, was, -1);
  });
  if (!buffer.buffer) return false;
  // On a lost device the copy may not have run, so the storage keeps its bytes.
  if (gpu::installed() && gpu::device()->lost.load()) {
    gpu::device()->destroy_buffer(buffer);
    return false;
  }
  gpu::device()->invalidate_buffer(buffer);
  if (l.block_linear) {
    tegra::tile(l.desc, l.layout, static_cast<const uint8_t*>(buffer.mapped), t->storage);
  } else {
    const tegra::LevelLayout& lv = l.layout.levels[0];
    for (uint32_t k = 0; k < std::min(l.layers, g->layers); ++k)
      land_slice(l, lv, static_cast<const uint8_t*>(buffer.mapped) + uint64_t{k} * lv.linear_size,
                 t->storage + uint64_t{k} * l.layout.layer_stride);
  }
  gpu::device()->destroy_buffer(buffer);
  // Part of each stamp: raising it keeps a deferred copy requested earlier from landing over the
  // bytes just written.
  g->readback.full_readbacks.fetch_add(1, std::memory_order_acq_rel);
  if (cfg.log) {
    RbTimes times;
    times.async = false;
    times.total_ns = static_cast<uint64_t>(now_ns() - start);
    rb_report(t, *g, shape, times);
  }
  rb_note(t, *g, shape, l, r, "copied every level (GPU drained)");
  if (cfg.check) rb_log_crc(t, l, r);
  return true;
}

// Under the image's rb_mutex.
bool download_async(gpu::Texture* t, TexGpu* g, const Seen& shape, const TexLayout& l, const Range& r, int64_t start) {
  const Config& cfg = rb_config();
  TexReadback& rb = g->readback;
  // Taken before anything is queued, so that a guest write reported during the copy or the wait
  // shows up later as a changed flush generation.
  const rbdiag::Stamp stamp{t->id,
                            flush_gen(t),
                            reinterpret_cast<uint64_t>(t->storage),
                            t->storage_size,
                            r.first_level,
                            r.level_count,
                            r.first_layer,
                            r.layer_count,
                            rb.full_readbacks.load(std::memory_order_acquire)};
  const int64_t now = window_now();
  const std::array<uint32_t, 4> range{r.first_level, r.level_count, r.first_layer, r.layer_count};
  // The same range asked for again in under two seconds; rb_last_request_at of 0 means there was
  // no earlier request.
  const bool repeat =
      rb.rb_last_request_at != 0 && now - rb.rb_last_request_at <= 1999999999 && range == rb.rb_last_request;
  rb.rb_last_request_at = now;
  rb.rb_last_request = range;
  // Deferral is limited to one small image shape. Its 30 x 16 texels of 4 bytes take 1920 bytes
  // packed, so the 65536 limit leaves ample room for wider rows.
  const bool candidate = g->format == VK_FORMAT_R8G8B8A8_SRGB && shape.width == 30 && shape.height == 16 &&
                         shape.depth == 1 && l.levels == 1 && l.layers == 1 && l.layout.linear_size <= 65536;
  const bool ok = rbdiag::eligible(cfg.defer, cfg.defer_texture, candidate, repeat, rb.rb_valid, rb.rb_stamp, stamp);
  // This read is about to take the ordinary path, and a copy requested before it must not land
  // afterwards over newer data.
  if (rb.rb_deferred && !ok) drop_deferred(rb);
  const auto unchanged = [&] {
    return now - rb.rb_filled_at < kTwoSeconds && flush_gen(t) == stamp.flush_gen &&
           rb.full_readbacks.load(std::memory_order_acquire) == stamp.full_readbacks && !cpu_written(t);
  };
  const auto report_deferred = [&] {
    if (!cfg.log) return;
    RbTimes times;
    times.deferred = true;
    times.total_ns = static_cast<uint64_t>(now_ns() - start);
    rb_report(t, *g, shape, times);
  };

  // In a steady run, read 1 copies normally and sets rb_valid. Read 2, soon after, posts copy A
  // and returns with read 1's bytes. Read 3 lands A if it has completed and posts copy B,
  // returning A's bytes. If A is still pending, read 3 returns the older bytes while they count as
  // unchanged, and otherwise falls through to the ordinary copy.
  if (ok) {
    if (rb.rb_deferred) {
      if (now - rb.rb_deferred->requested_at >= kTwoSeconds) {
        drop_deferred(rb);
      } else {
        const int landed = rb_land(t, *g, l, stamp);
        if (landed == 2) return false;
        if (landed == 0) {
          if (unchanged()) {
            report_deferred();
            return true;
          }
          drop_deferred(rb);
        }
      }
    }
    if (rb.rb_valid && !rb.rb_deferred && unchanged()) {
      auto d = std::make_shared<DeferredReadback>();
      d->stamp = stamp;
      d->requested_at = now;
      // Nobody waits for this job, so it holds its own share of the texture and its own copies of
      // the layout and range. The ordinary job below can use plain pointers and references because
      // this thread stays until that job is gone.
      gpu::Ref<gpu::Texture> held = gpu::Ref<gpu::Texture>::share(t);
      d->serial = gpu::queue_readback_post([held, g, l, r, d](gpu::Frame& f) {
        gpu::Texture* tex = held.get();
        if (tex->finalized.load(std::memory_order_acquire) || flush_gen(tex) != d->stamp.flush_gen) return;
        RbJob job;
        rb_record(f, tex, g, l, r, job, &d->buffer);
        // Published with release after rb_record has filled in d->buffer; rb_land loads the flag
        // with acquire before it touches the buffer.
        d->recorded.store(job.recorded, std::memory_order_release);
      });
      rb.rb_deferred = d;
      report_deferred();
      rb_note(t, *g, shape, l, r, "deferred (the previous read's data; this copy lands on the next read)");
      if (cfg.check) rb_log_crc(t, l, r);
      return true;
    }
  }

  RbJob job;
  RbTimes times;
  uint64_t serial = 0;
  if (skip_without_job(*g, r)) {
    job.skipped = true;
  } else {
    static const uint16_t zone = ft::zone_id("rb.queue");
    ft::Scope scope(zone);
    auto hand = std::make_shared<RbHandOff>();
    auto teller = std::make_shared<RbTeller>();
    teller->hand = hand;
    RbHandOff* h = hand.get();
    gpu::Job record = [teller, h, t, g, &l, r](gpu::Frame& f) { rb_record(f, t, g, l, r, h->job, nullptr); };
    // The job must hold the last share of the teller, since the teller's end is what wakes this
    // thread. A share kept here would leave await below waiting forever.
    teller.reset();
    // Without a grace the waiter would ask for the flush at once: the
    // render thread flushes right after recording instead.
    serial = gpu::queue_submit(std::move(record), false, false, rb_grace_ns() == 0);
    hand->await();
    job = hand->job;
    // A failed job stores 0, which keeps skip_without_job from trusting the marks on the next
    // read.
    rb.rb_job_serial = job.skipped || job.recorded ? serial : 0;
  }
  if (cfg.log) {
    times.queue_ns = static_cast<uint64_t>(now_ns() - start);
    times.record_ns = job.record_ns;
  }
  if (job.skipped) {
    rb.rb_stamp = stamp;
    rb.rb_valid = true;
    // Without a job no time was spent waiting, so `now` still serves; after one, the clock is read
    // again.
    rb.rb_filled_at = serial ? window_now() : now;
    if (cfg.log) {
      times.skipped = true;
      times.total_ns = static_cast<uint64_t>(now_ns() - start);
      rb_report(t, *g, shape, times);
    }
    rb_note(t, *g, shape, l, r, "skipped (not written since the last readback)");
    if (cfg.check) rb_log_crc(t, l, r);
    return true;
  }
  if (!job.recorded) {
    rb.rb_valid = false;
    return false;
  }
  {
    static const uint16_t zone = ft::zone_id("rb.wait");
    ft::Scope scope(zone);
    gpu::WaitTimes wait{};
    const int64_t before_wait = cfg.log ? now_ns() : 0;
    // Flushed already: the copy is usually done within a few hundred
    // microseconds.
    const uint64_t grace = rb_grace_ns();
    if (grace == 0) yield_until([serial] { return gpu::poll_completed() >= serial; }, kCopySpinUs);
    const int64_t spun = cfg.log ? now_ns() - before_wait : 0;
    // Called even after the spin, which may have run out before the copy completed.
    gpu::wait_serial_grace(serial, grace, cfg.log ? &wait : nullptr);
    times.grace_ns = wait.grace_ns;
    times.wait_ns = static_cast<uint64_t>(spun) + wait.wait_ns;
    times.forced_flush = wait.was_unflushed;
  }
  if (g_after_wait) g_after_wait();
  // The wait can end on a lost device without a finished copy, so the buffer is not landed then.
  if (!gpu::installed() || gpu::device()->lost.load()) return false;
  const int64_t before_invalidate = cfg.log ? now_ns() : 0;
  gpu::device()->invalidate_buffer(rb.rb_buffer);
  const int64_t before_tile = cfg.log ? now_ns() : 0;
  rb_tile(t, static_cast<const uint8_t*>(rb.rb_buffer.mapped), l, r);
  rb.rb_stamp = stamp;
  // A guest write reported while this thread waited leaves the data unfit as a base for deferral,
  // though this read itself still succeeds.
  rb.rb_valid = flush_gen(t) == stamp.flush_gen;
  rb.rb_filled_at = window_now();
  if (cfg.log) {
    times.invalidate_ns = static_cast<uint64_t>(before_tile - before_invalidate);
    times.tile_ns = static_cast<uint64_t>(now_ns() - before_tile);
    times.total_ns = static_cast<uint64_t>(now_ns() - start);
    rb_report(t, *g, shape, times);
  }
  rb_note(t, *g, shape, l, r, "copied");
  if (cfg.check) rb_log_crc(t, l, r);
  return true;
}

}  // namespace

bool download_texture(gpu::Texture* t, uint32_t first_level, uint32_t level_count, uint32_t first_layer,
                      uint32_t layer_count) {
  texture::detail::tex_call_note("download_texture", t, 0, 0, (int64_t{first_level} << 32) | level_count,
                            (int64_t{first_layer} << 32) | layer_count);
  if (!t || !gpu::installed()) return false;
  if (!t->storage || !t->format) return false;
  TexGpu* g = tex::gpu_now(t);
  // The copy moves raw bytes, so the image must have the guest's own format: an image converted
  // from ASTC to BC7, or one whose Vulkan format differs from the table's, would put foreign bytes
  // into guest memory.
  if (!g || g->dead || g->depth_stencil || g->astc_as_bc7 || g->sparse ||
      static_cast<uint32_t>(g->format) != t->format->vk)
    return false;
  const Seen shape = seen(*g);
  if (shape.scale != 1.0f) {
    if (g_scaled_warnings.fetch_add(1, std::memory_order_relaxed) <= 9)
      logf(LogLevel::warning, kTexReadbackTag, "texture %u: a scaled render target is not read back into game memory", t->id);
    return false;
  }
  // The CPU's bytes are newer than the image. A pending deferred copy is dropped as well, so that
  // it cannot land over them on a later read.
  if (cpu_written(t)) {
    std::lock_guard hold(g->readback.rb_mutex);
    drop_deferred(g->readback);
    return false;
  }
  if (!(g->usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) ||
      zolt::AtomicRef(g->layout).load(std::memory_order_relaxed) == VK_IMAGE_LAYOUT_UNDEFINED)
    return false;
  const auto fits = [&](const TexLayout& l) {
    // Every level and layer re-tiled must lie inside the storage.
    return l.valid && first_level < l.levels && first_layer < l.layers && l.layout.tiled_size <= t->storage_size &&
           l.layout.levels.size() >= l.levels;
  };
  // To be called after `fits`, since the subtractions would wrap if the first level or layer lay
  // outside the layout. With 5 levels, asking for 10 from level 3 yields 2.
  const auto range = [&](const TexLayout& l) {
    return Range{first_level, std::min(level_count, l.levels - first_level), first_layer,
                 std::min(layer_count, l.layers - first_layer)};
  };
  const Config& cfg = rb_config();
  const int64_t start = cfg.log ? now_ns() : 0;
  // The render thread must not take this path: it would wait for a job that only it can run.
  if (cfg.async && !gpu::on_render_thread()) {
    TexReadback& rb = g->readback;
    // Held through the GPU wait, so two threads reading the same image take turns with its buffer
    // and bookkeeping.
    std::lock_guard hold(rb.rb_mutex);
    // A texture's builder state does not change while it lives.
    if (!rb.rb_layout || rb.rb_layout_of != t || rb.rb_layout_id != t->id) {
      rb.rb_layout = std::make_shared<const TexLayout>(readback_layout(t->info));
      rb.rb_layout_of = t;
      // The id is kept beside the address because a new texture may be created where a destroyed
      // one lay.
      rb.rb_layout_id = t->id;
    }
    const TexLayout& l = *rb.rb_layout;
    if (!fits(l)) return false;
    return download_async(t, g, shape, l, range(l), start);
  }
  const TexLayout l = readback_layout(t->info);
  if (!fits(l)) return false;
  return download_all_levels_sync(t, g, shape, l, range(l), start);
}

// Asks the texture's own image record first and, when it has none, the record of an alias found in
// the registry. The flag is set by download_all_levels_sync.
bool tex_was_read_back(gpu::Texture* t) {
  if (!t) return false;
  if (t->gpu) return t->gpu->readback.read_back;
  const gpu::Ref<gpu::Texture> alias = texture_registry_find_alias(t);
  return alias && alias->gpu ? alias->gpu->readback.read_back : false;
}

namespace detail {

uint64_t rb_grace_ns() { return texture::rb_grace_ns(); }

// Puts the process-wide settings, counters and hook back to their starting state, and the next
// rb_config call reads the settings again. What an image record remembers, such as its noted id,
// stays.
void reset_readback_for_tests() {
  {
    std::lock_guard hold(g_config_mu);
    g_config_loaded.store(false);
  }
  {
    std::lock_guard hold(note_state().mu);
    note_state().ids.clear();
  }
  {
    LogState& s = log_state();
    std::lock_guard hold(s.mu);
    s.reads = s.total_sum = s.total_max = s.over_16ms = s.forced = s.lines = 0;
    s.last_line = s.last_summary = 0;
  }
  g_scaled_warnings.store(0);
  g_poll_lines.store(0);
  g_after_wait = nullptr;
}

// The hook runs after the GPU wait and before the bytes land, with the image's rb_mutex held, so
// it must not read the same texture back itself.
void set_after_readback_wait(void (*fn)()) { g_after_wait = fn; }

}  // namespace detail
}  // namespace zolt::nvn::texture
