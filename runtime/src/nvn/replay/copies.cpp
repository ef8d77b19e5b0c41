// Transfers outside the pass: texture and buffer clears, buffer and
// texture copies, multisample resolves and uniform-buffer updates. Each
// ends the open pass first, since transfers cannot run inside one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/log.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/texture_calls.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::replay {
namespace {

// Compared with a texture's info.target. For a 3D target the copy code treats z as a depth slice;
// for other targets it treats z as an offset in layers.
constexpr int32_t kTarget3d = 2;
constexpr uint64_t kPage = 16;  // 64-KiB pages: address >> 16
// Bounds the page loop in do_copy_buffer: 16 GiB is 262144 pages of 64 KiB, plus one more when the
// source does not start on a page boundary.
constexpr uint64_t kMaxReadbackSpan = 16ull << 30;

// Copies the bytes out instead of casting the pointer, so a record may sit at any alignment in the
// command list. T has to be trivially copyable, and p must have sizeof(T) readable bytes.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Records name their objects by host pointer. A zero address or an object of another kind gives
// null, which callers must test. The kind is read from the object itself, so a non-zero address
// has to point at a live Obj.
gpu::Texture* texture_of(uint64_t address) {
  auto* obj = reinterpret_cast<gpu::Obj*>(address);
  return obj && obj->kind == static_cast<int32_t>(gpu::Kind::texture) ? static_cast<gpu::Texture*>(obj) : nullptr;
}

// Does nothing when no counters exist. The caller picks the memory order of the increment.
void count_clear(std::memory_order order) {
  if (gpu::Counters* c = gpu::counters_if()) c->clears.fetch_add(1, order);
}
void count_copy(std::memory_order order) {
  if (gpu::Counters* c = gpu::counters_if()) c->copies.fetch_add(1, order);
}
void stamp(const char* label) {
  RenderContext& rc = render_context();
  if (rc.replay.cur_frame && gpu::gpass_on()) gpu::gpass_stamp(*rc.replay.cur_frame, label, 0);
}

// Where a transfer lands in an image. The clear uses the level and the whole layer range; copies
// take only level and first_layer from here, and their layer count comes from the box depth.
struct Subresource {
  uint32_t level = 0;
  uint32_t first_layer = 0;
  uint32_t layers = 1;
};

// Turns an optional view into a level and a layer range. Level and layers are judged separately,
// so a view may set one and leave the other at its default. Negative bases become 0 and a layer
// count below 1 becomes 1. With no layers set, the range runs from layer 0 over the whole texture.
Subresource subresource_of(gpu::Texture* t, const gpu::TextureViewInfo& view, bool has_view) {
  Subresource s;
  s.level = has_view && view.levels_set ? static_cast<uint32_t>(std::max(view.base_level, 0)) : 0;
  if (has_view && view.layers_set) {
    s.first_layer = static_cast<uint32_t>(std::max(view.first_layer, 0));
    s.layers = static_cast<uint32_t>(std::max(view.layer_count, 1));
  } else {
    s.layers = std::max(texture::tex_layers(t), 1u);
  }
  return s;
}

// Signed 64-bit fields let the sums of offset and size, and the products with the scale, be formed
// before anything is narrowed to Vulkan's 32-bit types.
struct Box {
  int64_t x = 0, y = 0, z = 0, width = 0, height = 0, depth = 0;
};

// An explicit region is taken as given, even if empty; do_copy_texture turns empty boxes away
// after scaling. Without a region the box is the full level in guest texels, so scale_box must
// still run on it.
Box box_of(gpu::Texture* t, uint32_t level, const gpu::rec::TextureEndpoint& e) {
  if (e.has_region) return {e.region.x, e.region.y, e.region.z, e.region.width, e.region.height, e.region.depth};
  const VkExtent3D x = texture::tex_extent(t, level);
  return {0, 0, 0, x.width, x.height, x.depth};
}

// A box in guest texels to the image's texels when the image is scaled.
void scale_box(gpu::Texture* t, uint32_t level, Box& b) {
  // The edges are scaled and the size is taken from them, so boxes that touch in guest texels
  // still touch in the image. At scale 1.5, x 1 and width 3 give left 1 (from 1.5) and right 6, so
  // width 5, and a neighbour starting at x 4 begins at 6. Only x and y scale; z and depth stay as
  // they are.
  const float s = texture::tex_scale(t);
  if (s == 1.0f) return;
  const VkExtent3D e = texture::tex_image_extent(t, level);
  const auto left = static_cast<int64_t>(std::trunc(static_cast<double>(b.x) * s));
  const auto top = static_cast<int64_t>(std::trunc(static_cast<double>(b.y) * s));
  // The far edge is clipped to the image, because truncation and a region past the level could
  // otherwise reach outside it. A box wholly beyond the edge comes out with width 0, not a
  // negative one.
  const int64_t right = std::min<int64_t>(static_cast<int64_t>(std::trunc(static_cast<double>(b.x + b.width) * s)), e.width);
  const int64_t bottom =
      std::min<int64_t>(static_cast<int64_t>(std::trunc(static_cast<double>(b.y + b.height) * s)), e.height);
  b.x = left;
  b.y = top;
  b.width = std::max<int64_t>(right - left, 0);
  b.height = std::max<int64_t>(bottom - top, 0);
}

// The optimal-tiling features of a format, asked once per format.
VkFormatFeatureFlags features(VkFormat f) {
  static std::unordered_map<int32_t, VkFormatFeatureFlags> known;
  const auto it = known.find(f);
  if (it != known.end()) return it->second;
  VkFormatProperties p{};
  // Without a device p stays zeroed and the answer is "no features", which makes the blit paths
  // decline.
  if (gpu::installed() && gpu::device()->physical) vkGetPhysicalDeviceFormatProperties(gpu::device()->physical, f, &p);
  return known[f] = p.optimalTilingFeatures;
}

// Both helpers saturate instead of wrapping: u32 turns a negative value into 0, and a value past
// the type's range stops at its limit.
int32_t i32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
uint32_t u32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

}  // namespace

// Clears one mip level over the layer range of the view. The order matters: the pass is closed,
// the contents are brought up to date, and only then does the image move to the transfer layout
// that the clear commands name.
void do_clear_texture(const uint8_t* payload) {
  RenderContext& rc = render_context();
  const auto r = load<gpu::rec::ClearTexture>(payload);
  gpu::Texture* t = texture_of(r.texture);
  if (!t || !texture::tex_gpu(t) || !rc.replay.cur_frame) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::BufferCopy);
  const Subresource sub = subresource_of(t, r.view, r.has_view != 0);
  texture::tex_ensure_current(t, frame);
  texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  texture::tex_mark_gpu_written(t, -1);
  // The region is only compared with the level to decide on the note; the clear range below does
  // not use it. A width or height of 0 counts as the full size, so a region at 0,0 with size 0x0
  // is not partial.
  if (r.has_region) {
    const VkExtent3D e = texture::tex_extent(t, sub.level);
    const bool partial = r.region.x != 0 || r.region.y != 0 ||
                         (r.region.width != 0 && static_cast<uint32_t>(r.region.width) < e.width) ||
                         (r.region.height != 0 && static_cast<uint32_t>(r.region.height) < e.height);
    if (partial) gpu::note_unsupported("ClearTexture of a sub-region (the whole level is cleared)");
  }
  // Vulkan does not allow vkCmdClearColorImage on block-compressed formats, so the function leaves
  // before recording a clear.
  if (texture::tex::is_block_compressed(texture::tex_vk_format(t))) {
    gpu::note_unsupported("ClearTexture of a block-compressed texture");
    return;
  }
  const VkImageSubresourceRange range{texture::tex_aspect(t), sub.level, 1, sub.first_layer, sub.layers};
  // For depth textures the first colour word carries the bits of a float, so it is copied bitwise
  // and not converted. The stencil value handed over is 0.
  if (texture::tex_is_depth(t)) {
    float depth;
    std::memcpy(&depth, &r.color[0], 4);
    const VkClearDepthStencilValue v{depth, 0};
    vkCmdClearDepthStencilImage(frame.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
  } else {
    // The colour words are copied as raw bits into the union. Vulkan reads them as float, signed
    // or unsigned according to the image format, so no conversion is needed here.
    VkClearColorValue v;
    std::memcpy(&v, r.color, sizeof r.color);
    vkCmdClearColorImage(frame.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
  }
  count_clear(std::memory_order_relaxed);
  stamp("clear texture");
}

// The fill repeats the value from the first byte asked; a head or tail
// the fill cannot reach (it wants 4-byte offsets and sizes) is written
// as bytes, so every byte of the range is written and no byte outside it.
void do_clear_buffer(uint64_t address, uint64_t size, uint32_t value) {
  RenderContext& rc = render_context();
  // Stays in scope for the whole function, so it also covers the head and tail writes made through
  // do_write_memory.
  const PoolReason reason(7);
  if (!rc.replay.cur_frame) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::BufferCopy);
  // A zero size yields an empty reference: nothing is filled, yet the barrier, the count and the
  // stamp below still happen.
  const gpu::BufRef ref = size ? gpu::resolve_buffer(address, size) : gpu::BufRef{};
  if (ref.buffer && ref.covered) {
    uint8_t pattern[4];
    std::memcpy(pattern, &value, 4);
    // Alignment is judged on the offset inside the VkBuffer, not on the guest address. With offset
    // 6 and size 13, head is 2, body is 11 rounded down to 8, and tail is 3. The min matters for
    // tiny ranges: size 1 at offset 5 gives head 1 and nothing else.
    const uint64_t head = std::min<uint64_t>(size, (4 - ref.offset % 4) % 4);
    const uint64_t body = (size - head) & ~3ull;
    const uint64_t tail = size - head - body;
    // The index `at` counts from the first byte asked, which keeps the pattern in phase across the
    // three parts. Head and tail are at most 3 bytes, so b is large enough.
    auto bytes_at = [&](uint64_t at, uint64_t n) {
      uint8_t b[4];
      for (uint64_t i = 0; i < n; ++i) b[i] = pattern[(at + i) % 4];
      do_write_memory(address + at, b, static_cast<uint32_t>(n));
    };
    if (head) bytes_at(0, head);
    if (body) {
      // The body begins head bytes into the pattern, so the word is rotated to match. With pattern
      // bytes 11 22 33 44 and head 2, the fill repeats 33 44 11 22, and a tail after 8 body bytes
      // starts again at 33.
      uint8_t rotated[4];
      for (uint64_t i = 0; i < 4; ++i) rotated[i] = pattern[(head + i) % 4];
      uint32_t word;
      std::memcpy(&word, rotated, 4);
      vkCmdFillBuffer(frame.cmd, ref.buffer, ref.offset + head, body, word);
    }
    if (tail) bytes_at(head + body, tail);
    // The whole range is reported once, head and tail included, after the three writes are
    // recorded.
    gpu_wrote(address, size, 4);
  }
  gpu::memory_barrier(frame.cmd);
  count_clear(std::memory_order_seq_cst);
  stamp("fill buffer");
}

void do_copy_buffer(uint64_t source, uint64_t destination, uint64_t size) {
  RenderContext& rc = render_context();
  // Notes the source pages of a copy whose destination pool has flag bit 0 clear, while async
  // compute is on. This runs before the frame check, so pages are noted even when no copy can be
  // recorded. The size test keeps span - 1 from wrapping.
  if (size != 0 && pipeline::async_compute_on() && (gpu::pool_flags_at(destination) & 1) == 0) {
    const uint64_t span = std::min(size, kMaxReadbackSpan);
    // The last page is found from the last byte, not from one past it. A source of 0x1FFF0 with
    // size 0x20 ends at 0x2000F, so pages 1 and 2 are inserted.
    for (uint64_t page = source >> kPage; page <= (source + span - 1) >> kPage; ++page)
      rc.replay.readback_pages.insert(page);
  }
  const PoolReason reason(7);
  if (!rc.replay.cur_frame) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::BufferCopy);
  if (size != 0) {
    const gpu::BufRef from = held_or_pool(source, size, kWhyBufferRead, true);
    const gpu::BufRef to = gpu::resolve_buffer(destination, size);
    // Both ranges must be fully covered by a buffer, otherwise no copy is recorded. The source
    // goes through held_or_pool and the destination straight to the pool lookup, so the two
    // offsets belong to different lookups and must not be mixed.
    if (from.buffer && from.covered && to.buffer && to.covered) {
      const VkBufferCopy region{from.offset, to.offset, size};
      vkCmdCopyBuffer(frame.cmd, from.buffer, to.buffer, 1, &region);
      gpu_wrote(destination, size, 5);
    }
  }
  gpu::memory_barrier(frame.cmd);
  count_copy(std::memory_order_seq_cst);
  stamp("copy buffer");
}

// Copies one box between two textures. Equal formats and equal sizes in image texels use
// vkCmdCopyImage; everything else goes through a blit, which can convert and scale.
void do_copy_texture(const uint8_t* payload) {
  RenderContext& rc = render_context();
  const auto r = load<gpu::rec::CopyTextureToTexture>(payload);
  gpu::Texture* src = texture_of(r.src.texture);
  gpu::Texture* dst = texture_of(r.dst.texture);
  if (!src || !dst || !texture::tex_gpu(src) || !texture::tex_gpu(dst) || !rc.replay.cur_frame) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::BufferCopy);
  const Subresource ss = subresource_of(src, r.src.view, r.src.has_view != 0);
  const Subresource ds = subresource_of(dst, r.dst.view, r.dst.has_view != 0);
  Box sb = box_of(src, ss.level, r.src);
  Box db = box_of(dst, ds.level, r.dst);
  // Each box is scaled by its own texture's scale. A full copy from a 2x image to an unscaled one
  // therefore ends with different sizes and takes the blit path below.
  scale_box(src, ss.level, sb);
  scale_box(dst, ds.level, db);
  // Empty boxes are dropped before a layout changes or the destination is marked as written.
  if (sb.width <= 0 || sb.height <= 0 || db.width <= 0 || db.height <= 0) return;

  texture::tex_ensure_current(src, frame);
  if (dst != src) texture::tex_ensure_current(dst, frame);
  // One image cannot be in the source and destination transfer layouts at once, so a copy within a
  // texture uses GENERAL for both sides and makes a single transition.
  const bool self = src == dst;
  const VkImageLayout src_layout = self ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  const VkImageLayout dst_layout = self ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  texture::tex_transition(src, frame, src_layout);
  if (!self) texture::tex_transition(dst, frame, dst_layout);
  texture::tev(dst, "copy_texture_to_texture", reinterpret_cast<uint64_t>(src), 0);
  const bool dst_3d = dst->info.target == kTarget3d;
  // The sparse step has to precede the copy. A 3D texture is handled as layer 0; otherwise it runs
  // per layer touched. With first_layer 2, z 1 and depth 3, that is layers 3, 4 and 5.
  if (dst_3d) {
    texture::tex_sparse_before_copy(dst, 0, ds.level);
  } else {
    const int64_t layers = std::max<int64_t>(db.depth, 1);
    for (int64_t l = 0; l < layers; ++l)
      texture::tex_sparse_before_copy(dst, ds.first_layer + static_cast<uint32_t>(db.z + l), ds.level);
  }
  texture::tex_mark_gpu_written(dst, -1);

  const bool src_3d = src->info.target == kTarget3d;
  // Compared after scaling, in image texels, because vkCmdCopyImage has one extent for both sides.
  const bool same_size = sb.width == db.width && sb.height == db.height && sb.depth == db.depth;
  if (texture::tex_vk_format(src) == texture::tex_vk_format(dst) && same_size) {
    VkImageCopy c{};
    c.srcSubresource = {texture::tex_aspect(src), ss.level, ss.first_layer, 1};
    c.dstSubresource = {texture::tex_aspect(dst), ds.level, ds.first_layer, 1};
    c.srcOffset = {i32(sb.x), i32(sb.y), i32(sb.z)};
    c.dstOffset = {i32(db.x), i32(db.y), i32(db.z)};
    c.extent = {u32(sb.width), u32(sb.height), u32(std::max<int64_t>(sb.depth, 1))};
    // For 2D images Vulkan wants z 0 and depth 1, with slices named as layers. With first_layer 1,
    // z 2 and depth 4, the source becomes base layer 3 with 4 layers.
    if (!src_3d && sb.depth > 1) {
      // Layers of a 2D array, copied as layers.
      c.srcSubresource.baseArrayLayer = ss.first_layer + u32(sb.z);
      c.dstSubresource.baseArrayLayer = ds.first_layer + u32(db.z);
      c.srcSubresource.layerCount = c.dstSubresource.layerCount = u32(sb.depth);
      c.srcOffset.z = c.dstOffset.z = 0;
      c.extent.depth = 1;
    }
    vkCmdCopyImage(frame.cmd, texture::tex_image(src), src_layout, texture::tex_image(dst), dst_layout, 1, &c);
  } else {
    VkImageBlit b{};
    b.srcSubresource = {texture::tex_aspect(src), ss.level, ss.first_layer, 1};
    b.dstSubresource = {texture::tex_aspect(dst), ds.level, ds.first_layer, 1};
    // A blit takes two corners per side, the second one exclusive, in place of an offset and an
    // extent. A depth below 1 still spans one slice.
    b.srcOffsets[0] = {i32(sb.x), i32(sb.y), i32(sb.z)};
    b.srcOffsets[1] = {i32(sb.x + sb.width), i32(sb.y + sb.height), i32(sb.z + std::max<int64_t>(sb.depth, 1))};
    b.dstOffsets[0] = {i32(db.x), i32(db.y), i32(db.z)};
    b.dstOffsets[1] = {i32(db.x + db.width), i32(db.y + db.height), i32(db.z + std::max<int64_t>(db.depth, 1))};
    const bool depth = texture::tex_is_depth(src) || texture::tex_is_depth(dst);
    // Linear filtering is used when the record's flag bit 0 asks for it, or when the two scales
    // differ and neither texture is depth, since Vulkan allows only nearest filtering for depth
    // blits.
    const bool linear = (r.src.flags & 1) != 0 || (texture::tex_scale(src) != texture::tex_scale(dst) && !depth);
    const VkFormatFeatureFlags from = features(texture::tex_vk_format(src)), to = features(texture::tex_vk_format(dst));
    // Blit support is optional per format in Vulkan, and linear filtering is a separate feature of
    // the source format, so both are checked before the command is recorded.
    if (!(from & VK_FORMAT_FEATURE_BLIT_SRC_BIT) || !(to & VK_FORMAT_FEATURE_BLIT_DST_BIT) ||
        (linear && !(from & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT))) {
      gpu::note_unsupported("CopyTextureToTexture between formats or sizes the device cannot blit");
      return;
    }
    vkCmdBlitImage(frame.cmd, texture::tex_image(src), src_layout, texture::tex_image(dst), dst_layout, 1, &b,
                   linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
  }
  gpu::memory_barrier(frame.cmd);
  count_copy(std::memory_order_relaxed);
  stamp("copy texture");
}

// Reduces level 0, layer 0 of a colour texture into another. It picks among four commands: a copy
// or a blit for a single-sampled source, a plain resolve for equal formats, and a converting
// resolve for the rest.
void do_downsample(const uint8_t* payload) {
  RenderContext& rc = render_context();
  const auto r = load<gpu::rec::Downsample>(payload);
  gpu::Texture* src = texture_of(r.src);
  gpu::Texture* dst = texture_of(r.dst);
  if (!src || !dst || !texture::tex_gpu(src) || !texture::tex_gpu(dst) || !rc.replay.cur_frame) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::BufferCopy);
  // The subresources below name the colour aspect, so depth is turned away before a layout
  // changes.
  if (texture::tex_is_depth(src)) {
    gpu::note_unsupported("Downsample of a depth texture");
    return;
  }
  texture::tex_transition(src, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  texture::tex_transition(dst, frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  texture::tex_mark_gpu_written(dst, -1);
  const VkExtent3D se = texture::tex_image_extent(src, 0), de = texture::tex_image_extent(dst, 0);
  VkImageResolve region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // The common size keeps the region inside both images: a 1920x1080 source and a 1280x720
  // destination give 1280x720 from the top-left corner. Nothing is stretched.
  region.extent = {std::min(se.width, de.width), std::min(se.height, de.height), 1};
  if (texture::tex_scale(src) != texture::tex_scale(dst))
    log_once("downsample-scale", "Downsample between a scaled and an unscaled texture: only the common part is resolved");
  // Shared by successive calls, so the warning appears at most 20 times in a run even if a game
  // repeats the same downsample each frame.
  static int32_t fail_logs = 0;
  auto skipped = [&](const char* why) {
    if (fail_logs >= 20) return;
    ++fail_logs;
    logf(LogLevel::warning, "nvn.replay",
         "downsample of %s into %s skipped: formats %d and %d differ and cannot be converted (%s)",
         texture_label(src).c_str(), texture_label(dst).c_str(), static_cast<int>(texture::tex_vk_format(src)),
         static_cast<int>(texture::tex_vk_format(dst)), why ? why : "");
  };
  const bool same_format = texture::tex_vk_format(src) == texture::tex_vk_format(dst);
  if (src->info.samples < 2) {
    // A resolve wants a multisampled source: a single-sampled one is copied,
    // or blitted into another format where the device can blit both.
    if (same_format) {
      VkImageCopy c{};
      c.srcSubresource = region.srcSubresource;
      c.dstSubresource = region.dstSubresource;
      c.extent = region.extent;
      vkCmdCopyImage(frame.cmd, texture::tex_image(src), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     texture::tex_image(dst), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    } else if (!(features(texture::tex_vk_format(src)) & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ||
               !(features(texture::tex_vk_format(dst)) & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
      skipped("the device cannot blit between the formats");
    } else {
      // Source and destination corners are equal, so texels map one to one and nearest filtering
      // loses nothing. The blit serves only to change the format.
      VkImageBlit b{};
      b.srcSubresource = region.srcSubresource;
      b.dstSubresource = region.dstSubresource;
      b.srcOffsets[1] = b.dstOffsets[1] = {static_cast<int32_t>(region.extent.width),
                                           static_cast<int32_t>(region.extent.height), 1};
      vkCmdBlitImage(frame.cmd, texture::tex_image(src), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     texture::tex_image(dst), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    }
  } else if (same_format) {
    // vkCmdResolveImage needs the same format on both sides, which is why differing formats go to
    // the branch below.
    vkCmdResolveImage(frame.cmd, texture::tex_image(src), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture::tex_image(dst),
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  } else {
    const char* why = "";
    // On failure the helper can hand back a reason through why, which goes into the limited log.
    // The barrier and the count below follow either way.
    if (!texture::tex_resolve_converted(src, dst, frame, region, &why)) skipped(why);
  }
  gpu::memory_barrier(frame.cmd);
  count_copy(std::memory_order_relaxed);
  stamp("downsample");
}

// The whole size lands: do_write_memory takes unaligned heads and tails.
void do_update_uniform_buffer(uint64_t address, const void* data, uint32_t size) {
  // An empty update is dropped here; otherwise data must hold size readable bytes.
  if (size != 0) do_write_memory(address, data, size);
}

}  // namespace zolt::nvn::replay
