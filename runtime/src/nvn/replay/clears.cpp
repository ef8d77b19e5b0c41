// Clears of the bound render targets, inside the open pass (opened when
// needed): attachment clears, or a masked-clear draw for a partial
// channel or stencil mask.
#include <cmath>
#include <cstring>
#include <string>

#include "core/log.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/gpu/mask_clear.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"

namespace zolt::nvn::replay {
namespace {

constexpr const char* kTrace = "nvn.trace";

// The small offset absorbs the rounding of a float scale: 10 * 0.7f is just under 7 and would
// floor to 6 without it.
int64_t floor_scaled(int64_t edge, float s) { return static_cast<int64_t>(std::floor(static_cast<double>(edge) * s + 0.001)); }
// The same for the far edge: 10 * 1.1f is just over 11 and would round up to 12 without the
// offset.
int64_t ceil_scaled(int64_t edge, float s) { return static_cast<int64_t>(std::ceil(static_cast<double>(edge) * s - 0.001)); }

// Relaxed order is enough, as the number is a statistic that no other data depends on.
void count_clear() {
  if (gpu::Counters* c = gpu::counters_if()) c->clears.fetch_add(1, std::memory_order_relaxed);
}

// The replay's one masked-clear helper, made at the first partial clear.
gpu::MaskClear*& mask_clear_slot() {
  static gpu::MaskClear* helper = new gpu::MaskClear;
  return helper;
}
gpu::MaskClear& mask_clear() { return *mask_clear_slot(); }

// Tries the helper's init once and remembers a failure, so later partial clears go straight to the
// fallback. With no device the attempt is not used up. mask_clear_shutdown() resets both flags for
// the next device.
bool mask_clear_ready() {
  RenderContext& rc = render_context();
  gpu::MaskClear& m = mask_clear();
  if (m.ready()) return true;
  if (!rc.replay.mask_clear_tried && gpu::installed()) {
    rc.replay.mask_clear_tried = true;
    rc.replay.mask_clear_ok = m.init(*gpu::device());
  }
  return rc.replay.mask_clear_ok && m.ready();
}

// The draw changed the pipeline and the dynamic state under the replay.
void after_mask_draw() {
  RenderContext& rc = render_context();
  // With no pipeline recorded as bound, and all draw state marked dirty, the next draw sets
  // everything again instead of relying on values the clear has replaced.
  rc.replay.bound_pipeline = VK_NULL_HANDLE;
  rc.replay.draw_dirty = kDrawDirtyAll;
  dyn_invalidate();
  shadow_invalidate();
}

// A masked colour clear declares one format for every attachment.
bool one_colour_format() {
  RenderContext& rc = render_context();
  for (uint32_t i = 1; i < rc.replay.pass.color_count; ++i) {
    if (rc.replay.pass.color_formats[i] != rc.replay.pass.color_formats[0]) return false;
  }
  return true;
}

// Returns true if the clear was drawn. On false the caller falls back to clearing all channels.
bool masked_colour(const gpu::rec::ClearColor& r, const VkClearRect& rect) {
  RenderContext& rc = render_context();
  // The format test comes first, so a pass the helper cannot serve does not cause its init.
  if (!one_colour_format() || !mask_clear_ready()) return false;
  if (!mask_clear().record(rc.replay.cur_frame->cmd, rc.replay.pass.color_formats[r.index], rc.replay.pass.color_count,
                           r.index, r.mask, r.kind, r.color, rect.rect, rc.replay.pass.samples)) {
    return false;
  }
  after_mask_draw();
  static bool first = true;
  if (first) {
    first = false;
    logf(LogLevel::info, "nvn.replay",
         "replay: ClearColor with a partial channel mask (first): rt%u mask %x, drawn with that colour write mask",
         r.index, r.mask);
  }
  return true;
}

// Depth and stencil go into one draw, with depth written if the record's depth mask is set. All
// colour formats are handed over, so attachments of different formats are no obstacle here, unlike
// in masked_colour().
bool masked_depth_stencil(const gpu::rec::ClearDepthStencil& r, const VkClearRect& rect) {
  RenderContext& rc = render_context();
  if (!mask_clear_ready()) return false;
  if (!mask_clear().record_depth_stencil(rc.replay.cur_frame->cmd, rc.replay.pass.color_formats,
                                         rc.replay.pass.color_count, rc.replay.pass.depth_format, true,
                                         rc.replay.pass.samples, r.depth_mask != 0, r.depth, r.stencil_mask, r.stencil,
                                         rect.rect)) {
    return false;
  }
  after_mask_draw();
  static bool first = true;
  if (first) {
    first = false;
    logf(LogLevel::info, "nvn.replay",
         "replay: ClearDepthStencil with a partial stencil mask (first): mask %x, drawn with that stencil write mask",
         r.stencil_mask);
  }
  return true;
}

}  // namespace

void mask_clear_shutdown() {
  RenderContext& rc = render_context();
  // Cleared even when the helper was never ready, so a failed init can be tried again after the
  // back end returns.
  rc.replay.mask_clear_tried = rc.replay.mask_clear_ok = false;
  gpu::MaskClear*& helper = mask_clear_slot();
  if (!helper->ready()) return;
  if (gpu::installed()) {
    helper->shutdown();
  } else {
    // The device went first: its objects went with it, so only forget them.
    helper = new gpu::MaskClear;
  }
}

// The rectangle every attachment clear uses: the pass, or scissor 0 scaled
// and cut to the pass.
VkClearRect full_rect() {
  RenderContext& rc = render_context();
  const int64_t ew = rc.replay.pass.extent[0], eh = rc.replay.pass.extent[1];
  VkClearRect rect{{{0, 0}, {static_cast<uint32_t>(ew), static_cast<uint32_t>(eh)}}, 0, 1};
  if (rc.guest.scissor_count == 0) return rect;
  int64_t left = rc.guest.scissors[0][0], top = rc.guest.scissors[0][1];
  int64_t right = left + rc.guest.scissors[0][2], bottom = top + rc.guest.scissors[0][3];
  const float s = rc.replay.pass.scale;
  if (s != 1.0f) {
    // Edges are scaled outward, so a pixel the scissor partly covers is cleared too. With scale
    // 1.5, an x range from 1 to 4 becomes 1 to 6.
    left = floor_scaled(left, s);
    top = floor_scaled(top, s);
    right = ceil_scaled(right, s);
    bottom = ceil_scaled(bottom, s);
  }
  int64_t w = right - left, h = bottom - top;
  // Cuts off the part left of the pass by shrinking the width first: left -10 with width 50
  // becomes 0 with width 40.
  if (left < 0) {
    w += left;
    left = 0;
  }
  if (top < 0) {
    h += top;
    top = 0;
  }
  // A scissor that starts beyond the pass gives a negative width, which becomes 0: left 1300 in a
  // pass 1280 wide gives -20, then 0. Unsigned conversion of the negative value would give a huge
  // rectangle.
  w = std::max<int64_t>(std::min<int64_t>(w, ew - left), 0);
  h = std::max<int64_t>(std::min<int64_t>(h, eh - top), 0);
  // The offset can still be large when the width or height is 0, so it is limited before it is
  // narrowed to 32 bits.
  rect.rect = {{static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)), static_cast<int32_t>(std::min<int64_t>(top, INT32_MAX))},
               {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}};
  return rect;
}

void do_clear_color(const uint8_t* payload, uint32_t) {
  RenderContext& rc = render_context();
  gpu::rec::ClearColor r;
  // Copied out because the payload is a plain byte pointer, with no promise of the struct's
  // alignment.
  std::memcpy(&r, payload, sizeof r);
  // An index of 8 or more counts as no target, and the clear is dropped below before the index
  // reaches the pass formats.
  const gpu::Texture* target = r.index < 8 ? rc.guest.color_textures[r.index].get() : nullptr;
  // Traced before the early returns, so clears that end up doing nothing show in the trace as
  // well.
  if (rc.replay.tracing) {
    float f[4];
    std::memcpy(f, r.color, sizeof f);
    const std::string value = r.kind == 0 ? strf("%g %g %g %g", f[0], f[1], f[2], f[3])
                                          : strf("%08x %08x %08x %08x", r.color[0], r.color[1], r.color[2], r.color[3]);
    const VkClearRect rect = full_rect();
    logf(LogLevel::info, kTrace, "clear color rt%u mask %x kind %u %s value %s rect %d %d %u %u", r.index, r.mask,
         r.kind, texture_label(target).c_str(), value.c_str(), rect.rect.offset.x, rect.rect.offset.y,
         rect.rect.extent.width, rect.rect.extent.height);
  }
  if (!rc.guest.render_enable || !target || (r.mask & 0xf) == 0) return;
  // Has to come before the formats and the rectangle are read, as it may open the pass they
  // describe.
  if (!ensure_pass(false, 0) || rc.replay.pass.color_formats[r.index] == VK_FORMAT_UNDEFINED) return;
  const VkClearRect rect = full_rect();
  // Four channel bits make a full clear: mask 0xf takes the plain path below, and 0x7 is drawn
  // with a write mask to keep alpha.
  if ((r.mask & 0xf) != 0xf) {
    if (rect.rect.extent.width && rect.rect.extent.height && masked_colour(r, rect)) {
      count_clear();
      return;
    }
    gpu::note_unsupported("ClearColor with a partial channel mask (all channels are cleared)");
  }
  VkClearAttachment a{};
  a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  a.colorAttachment = r.index;
  // The bytes are copied as they are: the Vulkan clear value is a union of float, signed and
  // unsigned words, and the attachment's format decides how they are read.
  std::memcpy(&a.clearValue.color, r.color, sizeof r.color);
  // Vulkan refuses a rectangle without area; such a clear changes nothing.
  if (rect.rect.extent.width && rect.rect.extent.height)
    vkCmdClearAttachments(rc.replay.cur_frame->cmd, 1, &a, 1, &rect);
  count_clear();
}

void do_clear_depth_stencil(const uint8_t* payload, uint32_t) {
  RenderContext& rc = render_context();
  gpu::rec::ClearDepthStencil r;
  std::memcpy(&r, payload, sizeof r);
  if (rc.replay.tracing) {
    logf(LogLevel::info, kTrace, "clear depth/stencil d %g (mask %d) s %d (mask %x)", static_cast<double>(r.depth),
         static_cast<int>(r.depth_mask), static_cast<int>(r.stencil), r.stencil_mask);
  }
  if (!rc.guest.render_enable || !rc.guest.depth_texture) return;
  if (!ensure_pass(false, 0)) return;
  VkImageAspectFlags aspects = 0;
  if (r.depth_mask) aspects |= VK_IMAGE_ASPECT_DEPTH_BIT;
  // The stencil aspect is asked for just when the pass's format has one, as Vulkan requires. A
  // stencil-only clear on a depth-only format leaves no aspect and ends at the next test.
  if (r.stencil_mask && rc.replay.pass.depth_has_stencil) aspects |= VK_IMAGE_ASPECT_STENCIL_BIT;
  if (!aspects || rc.replay.pass.depth_format == VK_FORMAT_UNDEFINED) return;
  const VkClearRect rect = full_rect();
  // A clear command ignores the stencil write mask, so a partial mask needs the draw: 0x0f goes
  // that way, while 0xff is a plain clear. The helper draw clears depth too, so nothing is left to
  // do after it.
  if ((aspects & VK_IMAGE_ASPECT_STENCIL_BIT) && (r.stencil_mask & 0xff) != 0xff && !rc.replay.pass.depth_read_only) {
    if (rect.rect.extent.width && rect.rect.extent.height && masked_depth_stencil(r, rect)) {
      count_clear();
      return;
    }
    gpu::note_unsupported("ClearDepthStencil with a partial stencil mask (the whole stencil is cleared)");
  }
  VkClearAttachment a{};
  // One clear covers both aspects. A value for an aspect that is not named here is ignored.
  a.aspectMask = aspects;
  a.clearValue.depthStencil = {r.depth, r.stencil};
  // Vulkan refuses a rectangle without area; such a clear changes nothing.
  if (rect.rect.extent.width && rect.rect.extent.height)
    vkCmdClearAttachments(rc.replay.cur_frame->cmd, 1, &a, 1, &rect);
  count_clear();
}

}  // namespace zolt::nvn::replay
