// GPU-written guest memory: the list of recent GPU writes that CPU reads
// check, the landing of pending copy-backs before GPU work reads or
// overwrites a range, and the two record handlers that write guest memory
// from the GPU: buffer/texture copies and direct memory writes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/format_table.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/texture_calls.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::replay {

namespace {

// Compared with a texture's info.target. A 3D texture reads a region's z and depth as slices of
// one layer, other targets as array layers.
constexpr int32_t kTarget3d = 2;
// vkCmdUpdateBuffer takes at most this many bytes per call.
constexpr uint64_t kUpdateMax = 65536;

// Records the copy-back of pending compute results that touch the range. Without a current frame
// there is no command buffer to record into, so they stay pending. The render pass is ended before
// out_flush reports whether anything landed, which is why the callers test for overlap first: a
// needless call would split the pass.
void flush_range(uint64_t address, uint64_t size, int why) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame) return;
  end_pass(false, replay::PassEnd::Compute);
  // Zero means nothing was landed, so neither the flush counter nor the pass timing should show
  // one.
  if (gpu::out_flush(rc.replay.cur_frame->cmd, address, size, why) == 0) return;
  rc.replay.out_flushes += 1;
  if (gpu::gpass_on()) gpu::gpass_stamp(*rc.replay.cur_frame, "compute out", 0);
}

void count_copy() {
  if (gpu::Counters* c = gpu::counters_if()) c->copies.fetch_add(1, std::memory_order_relaxed);
}

// Rounds up, so a partly covered block counts as a whole one: 10 texels in blocks of 4 give (10 +
// 3) / 4 = 3. The divisor must not be zero; the copy planner clamps its block sizes to at least 1
// for this.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Replaces the source of the completed serial when set through detail::set_completed_source; while
// it is null, poll_completed answers.
uint64_t (*g_completed_source)() = nullptr;
uint64_t completed_now() { return g_completed_source ? g_completed_source() : gpu::poll_completed(); }

}  // namespace

// Short description for log lines. A null texture gives "-", a texture without a format shows "?"
// in its place, and snprintf cuts the text at 95 characters, so the fixed buffer cannot overflow.
std::string texture_label(const gpu::Texture* t) {
  if (!t) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "t%u:%s %dx%dx%d L%u/%u%s%s", t->id, t->format ? t->format->name : "?",
                t->info.width, t->info.height, t->info.depth, t->levels, t->layers, t->info.samples > 1 ? " ms" : "",
                t->info.target == kTarget3d ? " 3D" : "");
  return text;
}

// Only whole 32-bit words are printed: 10 bytes give two words and the last two bytes are left
// out. The memcpy lets the data start at any alignment.
std::string words_of(const void* at, uint64_t bytes) {
  std::string out;
  const auto* p = static_cast<const uint8_t*>(at);
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    out += strf(" %08x", w);
  }
  return out;
}

// Notes that the current frame writes this range, so that cpu_view refuses it until the frame's
// serial has completed. The epoch goes up even for an empty range or without a frame; only the
// entry in the ring needs both.
void gpu_wrote(uint64_t address, uint64_t size, int why) {
  RenderContext& rc = render_context();
  rc.replay.set_epoch += 1;
  split_count(kSplitEpoch);
  split_count(kSplitEpochGpuWrote);
  if (size != 0 && rc.replay.cur_frame) {
    const uint64_t serial = rc.replay.cur_frame->serial;
    // A range that would run past the top of the address space is clipped to the largest address,
    // since a wrapped end would lie below its begin and overlap nothing.
    const uint64_t end = size > ~0ull - address ? ~0ull : address + size;
    // The newest entry sits one before the head. Adding kGpuWrites before subtracting keeps the
    // index from wrapping below zero when the head is 0. A write that repeats the newest range
    // only moves its serial forward and so uses up no slot.
    GpuWrite& newest = rc.replay.gw[(rc.replay.gw_head + kGpuWrites - 1) % kGpuWrites];
    if (rc.replay.gw_count > 0 && newest.begin == address && newest.end == end) {
      newest.serial = serial;
    } else {
      // With the ring full, the slot at the head holds the oldest write and is about to be
      // overwritten. Its range is lost, so its serial is kept as a floor: cpu_view trusts no
      // address until that serial has completed.
      if (rc.replay.gw_count == kGpuWrites)
        rc.replay.gw_forgotten_serial = std::max(rc.replay.gw_forgotten_serial, rc.replay.gw[rc.replay.gw_head].serial);
      else
        rc.replay.gw_count += 1;
      rc.replay.gw[rc.replay.gw_head] = {address, end, serial};
      rc.replay.gw_head = (rc.replay.gw_head + 1) % kGpuWrites;
    }
  }
  // The two bits are the draw-state groups that state_first raises for buffer binds, 0x04 for
  // vertex buffers and 0x02 for the other kinds, so the next draw looks at its buffers again.
  if (gpu::note_gpu_write(address, size, why)) {
    rc.replay.draw_dirty |= 0x6;
    rc.replay.gpu_write_rebind = true;
  }
}

// Answers a pointer to guest memory the CPU may read now, or null when the range is not in a
// usable pool or a GPU write to it may not have landed yet. Callers must handle null as "not
// known", not as "zero".
const void* cpu_view(uint64_t address, uint64_t size) {
  RenderContext& rc = render_context();
  if (address == 0 || size == 0) return nullptr;
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  // The offset is compared with the pool size before the subtraction, so size - offset cannot
  // wrap; the last test then keeps the whole range inside the one pool.
  if (!hit.pool || (hit.pool->flags & 1) || hit.pool->storage == 0 || hit.offset > hit.pool->size ||
      size > hit.pool->size - hit.offset)
    return nullptr;
  const uint64_t completed = completed_now();
  // Some write whose range was dropped from the ring may still be running, and it could have been
  // to this very address.
  if (completed < rc.replay.gw_forgotten_serial) return nullptr;
  const uint64_t end = address + size;
  for (uint64_t i = 0; i < rc.replay.gw_count; ++i) {
    const GpuWrite& w = rc.replay.gw[i];
    // Ranges are half open, so touching ends do not collide: a write of 0x1000 to 0x1100 does not
    // block a read that starts at 0x1100. Writes whose serial has completed are in memory already
    // and are passed over.
    if (w.serial > completed && w.begin < end && address < w.end) return nullptr;
  }
  if (gpu::out_tracked()) {
    // The fetch gets a chance to bring pending results into guest memory. The overlap is asked
    // again afterwards, because whatever is still pending would leave the CPU reading old bytes.
    gpu::out_fetch(address, size, false);
    if (gpu::out_overlaps(address, size)) return nullptr;
  }
  return reinterpret_cast<const void*>(address);
}

// Lands everything pending by flushing the whole address range. The test up front keeps the render
// pass open when nothing is pending.
void flush_compute_out(int why) {
  RenderContext& rc = render_context();
  if (!gpu::out_any()) return;
  if (gpu::pool_copy_on() && !rc.replay.pool_copy_warned) {
    rc.replay.pool_copy_warned = true;
    logf(LogLevel::warning, "nvn.replay",
         "pool_copy: a compute result is held in a pool copy; its copy-back is not recorded as a GPU write");
  }
  flush_range(0, ~0ull, why);
}

// For ranges about to be overwritten, or read by something that cannot use a pending result.
// Landing first keeps an old result from being copied over the newer bytes later. An empty range,
// or one that overlaps nothing, leaves the pass alone.
void compute_out_guard(uint64_t address, uint64_t size, int why) {
  if (size != 0 && gpu::out_overlaps(address, size)) flush_range(address, size, why);
}

void out_draw_read(uint64_t address, uint64_t size, bool may_serve, int why) {
  if (address == 0) return;
  // A size of zero means the length is not known; 64 KiB from the address is assumed.
  if (size == 0) size = 65536;
  // A read the mirror serves lands nothing, whatever it overlaps.
  if (may_serve && gpu::mirror_span(address, size).servable) return;
  // With may_serve the read can take a pending result from where it is held, which keeps the pass
  // open. Otherwise the overlap has to land.
  if (gpu::out_overlaps(address, size) && !(may_serve && gpu::out_servable(address, size))) flush_range(address, size, why);
}

namespace {

// out_draw_bindings past its check, apart so that a draw whose answers
// stand pays no more than the check.
[[gnu::noinline]] void land_draw_bindings(RenderContext& rc) {
  // The span encloses all pending results and gives each binding below a cheap first test. No span
  // means nothing is pending and nothing to land.
  uint64_t lo = 0, hi = 0;
  if (!gpu::out_span(&lo, &hi)) return;
  // Most bindings lie nowhere near a pending result: a compare each.
  auto near = [&](const BufferRange& b) {
    // An unsized binding counts as 64 KiB here too. With results pending from 0x20000 to 0x21000,
    // an unsized binding at 0x18000 reaches to 0x28000 and is near; one at 0x21000 is not, since
    // it starts where the span ends.
    return b.address != 0 && b.address < hi && lo < b.address + (b.size ? b.size : 65536);
  };
  // The shader bindings change far less often than the vertex buffers: an
  // answer stands while neither they nor the pending results changed.
  const bool sets = rc.replay.out_sets_clean_gen != gpu::out_generation();
  const uint64_t align = rc.replay.facts.min_uniform_align;
  // Stages 0 to 4 are the ones a draw uses; index 5 is compute. A stage without a shader reads
  // none of its bindings, so they may stay pending.
  for (int stage = 0; sets && stage < 5; ++stage) {
    if (!rc.guest.stage_shaders[stage]) continue;
    for (const BufferRange& u : rc.guest.uniform_buffers[stage]) {
      if (!near(u)) continue;
      const uint64_t size = u.size ? u.size : 65536;
      if (!gpu::out_overlaps(u.address, size)) continue;
      // A uniform buffer read straight from the held result must meet the device's offset
      // alignment. An address that misses it, or an unknown alignment of zero, makes the result
      // land instead.
      const bool aligned = align != 0 && u.address % align == 0;
      if (!(aligned && gpu::out_servable(u.address, size))) flush_range(u.address, size, kWhyDrawRead);
    }
    for (const BufferRange& b : rc.guest.storage_buffers[stage]) {
      if (!near(b)) continue;
      const uint64_t size = b.size ? b.size : 65536;
      if (gpu::out_overlaps(b.address, size) && !gpu::out_servable(b.address, size)) flush_range(b.address, size, kWhyDrawStorage);
    }
  }
  if (sets) {
    // Transform feedback buffers are written by the draw, so a held result cannot stand in for
    // them: may_serve is false and an overlap lands.
    for (const BufferRange& x : rc.guest.xfb_buffers)
      if (near(x)) out_draw_read(x.address, x.size, false, kWhyDrawStorage);
  }
  // Landing only copies or drops entries: what was clean stays clean.
  if (sets) rc.replay.out_sets_clean_gen = gpu::out_generation();
  // The vertex buffers likewise, between their binds, once none lay near.
  if (rc.replay.out_vertex_clean_gen == gpu::out_generation()) return;
  // A vertex buffer near the span is looked at again on the next draw, even if it was served this
  // time. Only a pass over the buffers that found none near lets the answer stand.
  bool any_near = false;
  for (const BufferRange& v : rc.guest.vertex_buffers) {
    if (!near(v)) continue;
    any_near = true;
    out_draw_read(v.address, v.size, true, kWhyDrawRead);
  }
  if (!any_near) rc.replay.out_vertex_clean_gen = gpu::out_generation();
}

}  // namespace

// Makes a draw's bound buffers readable with respect to pending compute results. Each answer is
// the generation it was found at: a new pending result moves the generation on, and a changed bind
// sets the stored one to 0, and either leads back into land_draw_bindings.
void out_draw_bindings() {
  RenderContext& rc = render_context();
  // Both answers standing, nothing would look at a binding.
  const uint64_t generation = gpu::out_generation();
  if (rc.replay.out_sets_clean_gen == generation && rc.replay.out_vertex_clean_gen == generation) return;
  land_draw_bindings(rc);
}

// Called before a texture is uploaded from guest memory. Copied back eagerly, everything lands;
// lazily, only what overlaps the texture's storage, taken as 4096 bytes when its size is not
// known.
void out_texture_read(gpu::Texture* texture) {
  if (!gpu::out_lazy()) {
    flush_compute_out(kWhyTextureUpload);
    return;
  }
  if (!texture || !texture->storage || !texture->info.memory_pool) return;
  const auto address = reinterpret_cast<uint64_t>(texture->storage);
  const uint64_t size = texture->storage_size ? texture->storage_size : 4096;
  if (gpu::out_overlaps(address, size)) flush_range(address, size, kWhyTextureUpload);
}

// Finds the buffer a GPU read should use: the held result when it can serve the whole range,
// otherwise the memory pool's buffer after the overlap has landed. With flush false nothing is
// recorded and the pool's buffer is returned while the result stays pending.
gpu::BufRef held_or_pool(uint64_t address, uint64_t size, int why, bool flush) {
  if (size != 0 && gpu::out_overlaps(address, size)) {
    if (gpu::out_lazy() && gpu::out_servable(address, size)) {
      const gpu::MirrorSpan span = gpu::mirror_span(address, size);
      gpu::BufRef ref = gpu::resolve_buffer(address, size);
      // The pool must cover the range as well, because the answer keeps the pool's other fields
      // and swaps in only buffer, offset and range from the held copy.
      if (span.buffer && ref.buffer && ref.covered) {
        ref.buffer = span.buffer;
        ref.offset = span.offset;
        ref.range = span.bytes;
        return ref;
      }
    }
    if (flush && gpu::out_overlaps(address, size)) flush_range(address, size, why);
  }
  return gpu::resolve_buffer(address, size);
}

void do_write_memory(uint64_t address, const void* data, uint32_t size) {
  RenderContext& rc = render_context();
  const PoolReason reason(9);
  if (!rc.replay.cur_frame || size == 0) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  // The count of full barriers is read before the pass ends, to tell below whether ending it
  // already recorded one.
  const uint64_t barriers = rc.replay.full_barriers;
  end_pass(false, replay::PassEnd::UniformUpdate);
  // Ending the pass may have just recorded the same barrier.
  if (rc.replay.full_barriers == barriers) gpu::memory_barrier(frame.cmd);
  const gpu::BufRef ref = gpu::resolve_buffer(address, size);
  if (!ref.buffer || !ref.covered) return;
  // Noted only after the range has resolved, so a skipped write does not hold up CPU reads.
  gpu_wrote(address, size, 3);

  // vkCmdUpdateBuffer wants a 4-aligned offset, a size that is a multiple
  // of 4 and at most 64 KiB: the aligned middle goes through it in pieces,
  // an unaligned head or tail through an upload and a buffer copy.
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Traced for an offset of 6 and a size of 13: the head is 2 bytes and brings the offset to 8,
  // the middle is 11 rounded down to 8, and the tail is the last 3. A write shorter than the head
  // is all head.
  const uint64_t head = std::min<uint64_t>(size, (4 - ref.offset % 4) % 4);
  const uint64_t middle = (size - head) & ~3ull;
  const uint64_t tail = size - head - middle;
  auto copy_through_upload = [&](uint64_t at, uint64_t n) {
    if (n == 0) return;
    const gpu::UploadSlice up = frame.upload(n, 4);
    if (!up.buffer || !up.ptr) {
      log_once("write-memory-upload", "a memory write's unaligned bytes could not be staged: they are skipped");
      return;
    }
    std::memcpy(up.ptr, bytes + at, n);
    const VkBufferCopy region{up.offset, ref.offset + at, n};
    vkCmdCopyBuffer(frame.cmd, up.buffer, ref.buffer, 1, &region);
  };
  copy_through_upload(0, head);
  // A middle of 150000 bytes goes out as 65536, 65536 and 18928. The limit is itself a multiple of
  // 4, so each piece keeps the alignment the head set up.
  for (uint64_t at = head; at < head + middle; at += kUpdateMax) {
    const uint64_t n = std::min(kUpdateMax, head + middle - at);
    vkCmdUpdateBuffer(frame.cmd, ref.buffer, ref.offset + at, n, bytes + at);
  }
  copy_through_upload(head + middle, tail);
  // Commands recorded after this one may read the range, so the write has to be made visible to
  // them.
  gpu::memory_barrier(frame.cmd);
  if (gpu::gpass_on()) gpu::gpass_stamp(frame, "write memory", 0);
}

// Turns NVN's byte strides into the texel counts Vulkan wants and works out how many buffer bytes
// the copy touches. It records nothing and leaves bufferOffset at 0, as only the caller knows
// where the buffer resolved. A refused plan must not be copied with.
CopyPlan plan_buffer_texture_copy(const P_CopyBufTex& p, const CopyGeometry& g) {
  CopyPlan plan;
  VkBufferImageCopy& r = plan.region;
  const uint32_t level = p.has_view && p.view.levels_set ? static_cast<uint32_t>(std::max(p.view.base_level, 0)) : 0;
  const uint32_t base = p.has_view && p.view.layers_set ? static_cast<uint32_t>(std::max(p.view.first_layer, 0)) : 0;
  int32_t x = 0, y = 0, z = 0;
  uint32_t width = g.level_extent.width, height = g.level_extent.height, depth = g.level_extent.depth;
  if (p.has_region) {
    x = p.region.x, y = p.region.y, z = p.region.z;
    width = p.region.width, height = p.region.height, depth = p.region.depth;
  }
  const uint64_t bw = std::max(g.block_w, 1u), bh = std::max(g.block_h, 1u), bb = std::max(g.block_bytes, 1u);
  // Block formats count whole blocks: a width of 130 in 4-wide blocks of 16 bytes is 33 blocks, or
  // 528 bytes.
  const uint64_t row_bytes = bb * ceil_div(width, bw);
  // A stride of zero or less means tightly packed rows, so k is never zero in the divisions below.
  const uint64_t k = p.row_stride >= 1 ? static_cast<uint64_t>(p.row_stride) : row_bytes;
  // Bytes become texels: a stride of 1024 with 4-byte texels is a row length of 256. A stride
  // smaller than one block gives 0, which Vulkan reads as tightly packed, and pitch then follows
  // row_bytes to match.
  uint64_t row_length = bw * (k / bb);
  const uint64_t pitch = row_length == 0 ? row_bytes : (k / bb) * bb;
  // The image stride is divided into rows, then scaled to texels: 65536 bytes with rows of 1024
  // and 4-high blocks are 64 block rows, or 256 texels.
  uint64_t image_height = p.image_stride >= 1 ? bh * (static_cast<uint64_t>(p.image_stride) / k) : 0;

  uint32_t base_layer = base, layers = 1, slices = 1;
  if (g.is_3d) {
    slices = std::max(depth, 1u);
  } else if (g.texture_layers > 1 && !p.has_view && !(p.has_region && depth > 1)) {
    // An array copied without a view or a region deeper than one layer
    // covers every layer; a deeper region names its layers itself.
    layers = g.texture_layers;
    depth = 1;
  } else if (depth > 1) {
    // On an array the region's z and depth pick layers: a view starting at layer 4 with z 2 and
    // depth 3 copies layers 6 to 8. Vulkan wants offset 0 and depth 1 for images that are not 3D,
    // so both are reset.
    base_layer = static_cast<uint32_t>(std::max(z, 0)) + base;
    layers = depth;
    z = 0;
    depth = 1;
  }
  if (!g.is_3d) depth = 1;
  // With one image the distance to the next does not matter, and a small image stride should not
  // get the copy refused below.
  if (slices * static_cast<uint64_t>(layers) == 1) image_height = 0;

  const uint64_t rows = ceil_div(height, bh);
  const uint64_t rows_per_image = image_height ? ceil_div(image_height, bh) : rows;
  const bool overflow = rows > 0xffffffffull || row_length > 0xffffffffull || image_height > 0xffffffffull;
  // Vulkan takes a row length or image height of zero, or one at least as large as the region. The
  // region must also not be empty, and the values must fit its 32-bit fields.
  if (width == 0 || height == 0 || overflow || (row_length != 0 && row_length < width) ||
      (image_height != 0 && image_height < height)) {
    plan.refused = true;
    return plan;
  }
  const uint64_t images = static_cast<uint64_t>(slices) * layers;
  // The last row counts only its own bytes, not the full pitch, so a copy that ends close to a
  // pool's end still fits. For 64x64 texels of 4 bytes with a stride of 1024 that is 256 + 1024 *
  // 63 = 64768; a second image adds 64 more rows and makes 130304.
  plan.bytes = row_bytes + pitch * ((rows - 1) + rows_per_image * (images - 1));

  r.bufferOffset = 0;
  r.bufferRowLength = static_cast<uint32_t>(row_length);
  r.bufferImageHeight = static_cast<uint32_t>(image_height);
  r.imageSubresource = {static_cast<VkImageAspectFlags>(g.depth_format ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                       : VK_IMAGE_ASPECT_COLOR_BIT),
                        level, base_layer, layers};
  r.imageOffset = {x, y, z};
  r.imageExtent = {width, height, depth};
  return plan;
}

// Both copy directions share this path: plan the region, resolve the buffer, bring the image up to
// date, copy or convert, then note what was written. Everything that can refuse the buffer range
// comes before the image is touched.
void do_copy_buffer_texture(const P_CopyBufTex& p, bool to_texture) {
  RenderContext& rc = render_context();
  const PoolReason reason(8);
  gpu::Texture* t = p.texture;
  const char* direction = to_texture ? "buffer copy into" : "copy to a buffer from";
  const std::string label = texture_label(t);
  if (t && t->info.target == kTarget3d && rc.replay.copy3d_logs < 30) {
    rc.replay.copy3d_logs += 1;
    logf(LogLevel::info, "nvn.copy", "%s 3D %s region %s (%d,%d,%d %dx%dx%d) buffer %llx row %lld image %lld",
         to_texture ? "buffer -> texture" : "texture -> buffer", label.c_str(), p.has_region ? "given" : "whole",
         p.has_region ? p.region.x : 0, p.has_region ? p.region.y : 0, p.has_region ? p.region.z : 0,
         p.has_region ? p.region.width : 0, p.has_region ? p.region.height : 0, p.has_region ? p.region.depth : 0,
         static_cast<unsigned long long>(p.buffer), static_cast<long long>(p.row_stride),
         static_cast<long long>(p.image_stride));
  }
  if (!t || !rc.replay.cur_frame || !texture::tex_gpu(t)) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::BufferCopy);

  CopyGeometry g;
  if (t->format) {
    g.block_w = t->format->block_w;
    g.block_h = t->format->block_h;
    g.block_bytes = t->format->block_bytes;
    g.depth_format = t->format->aspect != gpu::kAspectColor;
  }
  const uint32_t level = p.has_view && p.view.levels_set ? static_cast<uint32_t>(std::max(p.view.base_level, 0)) : 0;
  // The whole-level size is the default region, so this level has to be picked the same way as in
  // plan_buffer_texture_copy.
  g.level_extent = texture::tex_extent(t, level);
  g.is_3d = t->info.target == kTarget3d;
  g.texture_layers = texture::tex_layers(t);
  CopyPlan plan = plan_buffer_texture_copy(p, g);

  auto refuse = [&](const char* why, uint64_t bytes) {
    if (rc.replay.copy_skip_logs >= 20) return;
    rc.replay.copy_skip_logs += 1;
    logf(LogLevel::warning, "nvn.replay", "%s %s skipped: %s (buffer %llx, %llu bytes, %ux%u region, row %lld image %lld)",
         direction, label.c_str(), why, static_cast<unsigned long long>(p.buffer),
         static_cast<unsigned long long>(bytes), plan.region.imageExtent.width, plan.region.imageExtent.height,
         static_cast<long long>(p.row_stride), static_cast<long long>(p.image_stride));
  };
  if (plan.refused) return refuse("the region is empty or the buffer strides are smaller than it", 0);

  gpu::BufRef ref;
  if (to_texture) {
    // Reading may use a result that is still held. Writing in the other branch lands it first, or
    // a later copy-back would replace the texels just copied.
    ref = held_or_pool(p.buffer, plan.bytes, kWhyBufferRead, true);
  } else {
    compute_out_guard(p.buffer, plan.bytes, kWhyBufferWrite);
    ref = gpu::resolve_buffer(p.buffer, plan.bytes);
  }
  if (!ref.buffer || !ref.covered || ref.range < plan.bytes)
    return refuse("the buffer range is not wholly in an imported memory pool", plan.bytes);
  plan.region.bufferOffset = ref.offset;

  const VkFormat image_format = texture::tex_vk_format(t);
  const unsigned aspect = g.depth_format ? gpu::kAspectDepth : gpu::kAspectColor;
  // Some NVN formats live in an image of another layout. A plain copy would move the raw bytes of
  // the wrong layout, so these go through a conversion.
  const bool converting = t->format && !gpu::vk_copy_layout_matches(image_format, static_cast<VkFormat>(t->format->vk), aspect);
  const bool scaled = texture::tex_scale(t) != 1.0f;

  if (to_texture) {
    // The copy may cover only part of the image, so the rest has to hold the guest's current
    // texels before the GPU version becomes the valid one.
    texture::tex_ensure_current(t, frame);
    texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    texture::tev(t, "copy_buffer_to_texture", p.buffer, plan.bytes);
    for (uint32_t i = 0; i < plan.region.imageSubresource.layerCount; ++i)
      texture::tex_sparse_before_copy(t, plan.region.imageSubresource.baseArrayLayer + i, plan.region.imageSubresource.mipLevel);
  } else {
    texture::tex_ensure_current(t, frame);
    texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  }

  bool copied = false;
  if (converting || scaled) {
    const char* why = nullptr;
    copied = texture::tex_copy_buffer_converted(t, frame, ref.buffer, plan.region, to_texture, &why);
    // Without a conversion the bytes would be garbage, so the copy is dropped. An image that is
    // only scaled falls through to the plain copy with a warning.
    if (!copied && converting) {
      if (rc.replay.copy_convert_logs < 20) {
        rc.replay.copy_convert_logs += 1;
        logf(LogLevel::warning, "nvn.replay",
             "%s %s skipped: the image (format %d) is not laid out like the NVN format and cannot be converted (%s)",
             direction, label.c_str(), static_cast<int>(image_format), why ? why : "?");
      }
      return;
    }
    if (!copied && rc.replay.copy_scaled_logs < 10) {
      rc.replay.copy_scaled_logs += 1;
      logf(LogLevel::warning, "nvn.replay",
           "%s a scaled render target %s: no scaling blit (%s), the copy uses NVN texel coordinates (wrong part of the "
           "image)",
           to_texture ? "buffer copied into" : "copy from", label.c_str(), why ? why : "?");
    }
  }
  if (!copied) {
    if (to_texture)
      vkCmdCopyBufferToImage(frame.cmd, ref.buffer, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &plan.region);
    else
      vkCmdCopyImageToBuffer(frame.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ref.buffer, 1, &plan.region);
  }
  // Each direction tells the side it wrote: the texture is marked as written by the GPU, or the
  // buffer range enters the list that cpu_view checks.
  if (to_texture)
    texture::tex_mark_gpu_written(t, -1);
  else
    gpu_wrote(p.buffer, plan.bytes, 2);
  gpu::memory_barrier(frame.cmd);
  count_copy();
  if (gpu::gpass_on()) gpu::gpass_stamp(frame, to_texture ? "copy buffer->texture" : "copy texture->buffer", 0);
}

void detail::set_completed_source(uint64_t (*source)()) { g_completed_source = source; }

}  // namespace zolt::nvn::replay
