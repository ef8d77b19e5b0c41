// Lazy dynamic-rendering passes: opened just before the first work that
// needs one, kept across draws while the targets and modes hold, and ended
// with either tracked writes or a full barrier.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "nvn/gpu/format_table.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

constexpr const char* kPassesTag = "nvn.replay";
// The summary's log text says 20 s, so the two change together.
constexpr int64_t kSummaryNs = 20'000'000'000;
constexpr VkImageLayout kColorLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kFeedbackLayout = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
constexpr VkImageLayout kDepthLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthReadOnlyLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Layers attached when no view picks them: all of an array, but one for a 3D texture (target 2), a
// single-layer texture or none at all.
uint32_t default_layers(const gpu::Texture* t) {
  if (!t || t->layers < 2 || t->info.target == 2) return 1;
  return t->layers;
}

// Works out which part of a texture is attached. What the view leaves unset stays at level 0,
// layer 0, the default layer count and format 0. matches() applies the same rules without building
// the struct, so a change here belongs there too; otherwise passes would be split for nothing or
// kept for the wrong target.
PassTarget effective(gpu::Texture* t, bool has_view, const gpu::TextureViewInfo& view) {
  PassTarget a;
  a.texture = t;
  a.layer_count = default_layers(t);
  if (!has_view) return a;
  if (view.levels_set) a.level = static_cast<uint32_t>(view.base_level);
  if (view.layers_set) {
    a.base_layer = static_cast<uint32_t>(view.first_layer);
    a.layer_count = view.layer_count > 1 ? static_cast<uint32_t>(view.layer_count) : 1;
  }
  if (view.format_set) {
    const gpu::FormatInfo* f = gpu::format_info(static_cast<int>(view.format));
    a.view_format = f ? f->vk : 0;
  }
  return a;
}

PassTarget color_target(uint32_t i) {
  RenderContext& rc = render_context();
  return effective(rc.guest.color_textures[i].get(), rc.guest.color_has_view[i], rc.guest.color_views[i]);
}
PassTarget depth_target() {
  RenderContext& rc = render_context();
  return effective(rc.guest.depth_texture.get(), rc.guest.depth_has_view, rc.guest.depth_view);
}

void release_pending() {
  RenderContext& rc = render_context();
  while (!rc.replay.pending_writes.empty()) rc.replay.pending_writes.pop_back();
}

// The barrier covers every earlier write, so nothing is left to track and the list is emptied with
// it.
void full_barrier() {
  RenderContext& rc = render_context();
  gpu::memory_barrier(rc.replay.cur_frame->cmd);
  rc.replay.full_barriers += 1;
  release_pending();
}

bool pending_in(gpu::Texture* t, VkImageLayout layout) {
  if (!t) return false;
  for (const PendingWrite& w : render_context().replay.pending_writes) {
    gpu::Texture* p = w.texture.get();
    // Two texture objects can share one GPU image, so the image is compared as well as the object.
    // Both null does not count as shared.
    const bool same = p == t || (p->gpu && p->gpu == t->gpu);
    // The texture must still be in the layout it was written in. If it has moved since, that
    // transition already ordered the write.
    if (same && w.layout == layout && texture::tex_layout(t) == layout) return true;
  }
  return false;
}

// A pending attachment written again in the same layout needs its earlier
// writes made visible first; one in another layout is ordered by its
// transition.
void hazard_check(bool ro, uint8_t mask) {
  RenderContext& rc = render_context();
  if (rc.replay.pending_writes.empty()) return;
  bool hazard = false;
  // Each target is looked up in the layout the coming pass will use: with mask 0b10, target 1 is
  // checked in the feedback layout and target 0 in the colour one. The first hit ends the search,
  // since one barrier covers all pending writes.
  for (uint32_t i = 0; i < rc.guest.color_count && !hazard; ++i)
    hazard = pending_in(rc.guest.color_textures[i].get(), (mask >> i) & 1 ? kFeedbackLayout : kColorLayout);
  if (!hazard) hazard = pending_in(rc.guest.depth_texture.get(), ro ? kDepthReadOnlyLayout : kDepthLayout);
  if (hazard) full_barrier();
}

// Moves the set epoch on and counts it twice, once in the total and once under its cause, so that
// the split counters show where the bumps come from.
void bump_epoch(int cause) {
  render_context().replay.set_epoch += 1;
  split_count(kSplitEpoch);
  split_count(cause);
}

void summary() {
  RenderContext& rc = render_context();
  const int64_t now = steady_ns();
  // The first call only sets the due time, so the first line logged covers at least a full period.
  // As the check runs from end_pass, nothing is logged while no pass ends.
  if (rc.replay.pass_summary_due == 0) rc.replay.pass_summary_due = now + kSummaryNs;
  if (now < rc.replay.pass_summary_due) return;
  rc.replay.pass_summary_due = now + kSummaryNs;
  const uint64_t* c = rc.replay.pass_end_counts;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  logf(LogLevel::info, kPassesTag,
       "pass ends, last 20 s: %llu passes begun; ended for new targets %llu, a depth read-only / feedback mode change "
       "%llu, uniform updates %llu, texture uploads/layouts %llu (uploads %llu, layouts only %llu), feedback copies "
       "%llu, buffer copies/fills %llu, compute %llu, queries %llu, barriers %llu, other %llu; uniform updates kept "
       "inside the pass %llu, barriers that left the pass open %llu",
       u(rc.replay.passes_begun), u(c[1]), u(c[2]), u(c[3]), u(c[4]), u(rc.replay.pass_end_uploads),
       u(rc.replay.pass_end_layouts), u(c[5]), u(c[6]), u(c[7]), u(c[8]), u(c[9]), u(c[0]), 0ull,
       u(rc.replay.barriers_kept_open));
  rc.replay.passes_begun = 0;
  std::memset(rc.replay.pass_end_counts, 0, sizeof rc.replay.pass_end_counts);
  rc.replay.pass_end_uploads = rc.replay.pass_end_layouts = rc.replay.barriers_kept_open = 0;
}

// Remembers an attachment write that no barrier has covered yet, once per texture. The shared
// reference keeps the texture alive until the next full barrier, after the pass has let go of its
// own.
void track(gpu::Texture* t, VkImageLayout layout) {
  RenderContext& rc = render_context();
  if (!t || !t->gpu) return;
  for (const PendingWrite& w : rc.replay.pending_writes)
    if (w.texture.get() == t) return;
  rc.replay.pending_writes.push_back({gpu::Ref<gpu::Texture>::share(t), layout});
}

VkRenderingAttachmentInfo attachment(VkImageView view, VkImageLayout layout, bool clear) {
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = view;
  a.imageLayout = layout;
  a.resolveMode = VK_RESOLVE_MODE_NONE;
  // An image in an undefined layout has no contents to load, so the caller asks for a clear then.
  // The clear value stays zero unless the caller sets another.
  a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  return a;
}

}  // namespace

bool same_view(const gpu::TextureViewInfo& a, const gpu::TextureViewInfo& b) {
  return a.levels_set == b.levels_set && a.layers_set == b.layers_set && a.format_set == b.format_set &&
         a.swizzle_set == b.swizzle_set && a.depth_stencil_mode_set == b.depth_stencil_mode_set &&
         a.target_set == b.target_set && a.base_level == b.base_level && a.level_count == b.level_count &&
         a.first_layer == b.first_layer && a.layer_count == b.layer_count && a.format == b.format &&
         std::equal(a.swizzle, a.swizzle + 4, b.swizzle) && a.depth_stencil_mode == b.depth_stencil_mode &&
         a.target == b.target;
}

// Reads the setting on first use and keeps it in the replay state, so the log line appears once
// and later calls cost a flag test.
bool epoch_exact_on() {
  RenderContext& rc = render_context();
  if (!rc.replay.epoch_exact_read) {
    rc.replay.epoch_exact = setting(keys::kNvnEpochExact);
    rc.replay.epoch_exact_read = true;
    logf(LogLevel::info, kPassesTag, "set_reuse epoch: %s ([nvn] epoch_exact)",
         rc.replay.epoch_exact ? "exact (no bump for end_pass without a pass or for the same render targets)"
                               : "every pass end and render target op");
  }
  return rc.replay.epoch_exact;
}

namespace {
// The pass fields a graphics pipeline key reads.
struct KeyedFormats {
  uint32_t color_count;
  VkFormat color[8];
  VkFormat depth;
  bool stencil;
  uint32_t samples;
  bool operator==(const KeyedFormats&) const = default;
};
KeyedFormats keyed_formats(const PassRecord& p) {
  KeyedFormats k{p.color_count, {}, p.depth_format, p.depth_has_stencil, p.samples};
  // All eight slots are copied and compared, used or not. That works because ensure_pass clears
  // every format before it fills in the new ones.
  std::copy(p.color_formats, p.color_formats + 8, k.color);
  return k;
}

// What effective() would make of the target, compared field by field as it
// is worked out: a PassTarget built on the stack and compared whole costs a
// failed store forwarding per field pair, every draw.
bool matches(const PassTarget& a, gpu::Texture* t, bool has_view, const gpu::TextureViewInfo& view) {
  if (a.texture != t) return false;
  if (!has_view) return a.level == 0 && a.base_layer == 0 && a.layer_count == default_layers(t) && a.view_format == 0;
  if (a.level != (view.levels_set ? static_cast<uint32_t>(view.base_level) : 0u)) return false;
  if (view.layers_set) {
    if (a.base_layer != static_cast<uint32_t>(view.first_layer) ||
        a.layer_count != (view.layer_count > 1 ? static_cast<uint32_t>(view.layer_count) : 1u))
      return false;
  } else if (a.base_layer != 0 || a.layer_count != default_layers(t)) {
    return false;
  }
  if (!view.format_set) return a.view_format == 0;
  const gpu::FormatInfo* f = gpu::format_info(static_cast<int>(view.format));
  return a.view_format == (f ? static_cast<uint32_t>(f->vk) : 0u);
}
}  // namespace

// Tells whether the pass record still describes the guest's bound targets. It does not look at
// pass.open or at the depth and feedback modes; ensure_pass checks those itself.
bool targets_match() {
  RenderContext& rc = render_context();
  PassRecord& pass = rc.replay.pass;
  if (pass.color_count != rc.guest.color_count) return false;
  // Found alike since the last bind: only the textures are compared again,
  // for callers that set the guest's targets themselves.
  if (targets_still_match(rc)) return true;
  for (uint32_t i = 0; i < rc.guest.color_count; ++i)
    if (!matches(pass.color[i], rc.guest.color_textures[i].get(), rc.guest.color_has_view[i], rc.guest.color_views[i]))
      return false;
  if (!matches(pass.depth, rc.guest.depth_texture.get(), rc.guest.depth_has_view, rc.guest.depth_view)) return false;
  // Only a full comparison that succeeded is remembered, under the current serial, so that the
  // shortcut above can answer the next call.
  pass.matched = rc.replay.targets_serial;
  return true;
}

float attach_targets(bool rescale) {
  RenderContext& rc = render_context();
  // Eight colour targets and the depth target.
  gpu::Texture* targets[9];
  uint32_t n = 0;
  for (uint32_t i = 0; i < rc.guest.color_count; ++i)
    if (rc.guest.color_textures[i]) targets[n++] = rc.guest.color_textures[i].get();
  if (rc.guest.depth_texture) targets[n++] = rc.guest.depth_texture.get();
  if (n == 0) return 1.0f;
  float smallest = 0.0f, largest = 0.0f;
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!texture::tex_gpu_attachment(targets[i])) continue;
    if (rescale && rc.replay.cur_frame && texture::tex_scale_wanted(targets[i]) != texture::tex_scale(targets[i]))
      texture::tex_rescale(targets[i], *rc.replay.cur_frame, texture::tex_scale_wanted(targets[i]),
                           "used as a render target");
    // Read again after the rescale, since the texture may not have reached the scale it wanted.
    const float s = texture::tex_scale(targets[i]);
    if (s > 0 && (smallest == 0 || s < smallest)) smallest = s;
    largest = std::max(largest, s);
    any = true;
  }
  if (!any || smallest == 0) return 1.0f;
  if (smallest != largest && rescale && rc.replay.cur_frame) {
    for (uint32_t i = 0; i < n; ++i) {
      if (texture::tex_gpu_attachment(targets[i]) && texture::tex_scale(targets[i]) != smallest)
        texture::tex_rescale(targets[i], *rc.replay.cur_frame, smallest,
                             "a render target of the same pass cannot be scaled");
    }
  }
  return smallest;
}

// Ends transform feedback while the pass is still open, as Vulkan requires it to end in the
// rendering instance it began in. The counter buffer receives the position reached, so that a
// later begin can go on from there.
void xfb_end_in_pass() {
  RenderContext& rc = render_context();
  if (!rc.replay.xfb_active) return;
  const VkBuffer counter = rc.replay.xfb_counter_buffer.buffer;
  // Each slot takes 16 bytes, so slot 3 writes its counter at byte 48. The valid flags wrap at 256
  // entries: slot 259 sets flag 3.
  const VkDeviceSize offset = rc.replay.xfb_counter_slot * 16ull;
  vkCmdEndTransformFeedbackEXT(rc.replay.cur_frame->cmd, 0, 1, &counter, &offset);
  rc.replay.xfb_active = false;
  rc.replay.xfb_paused = true;
  rc.replay.xfb_counter_valid[rc.replay.xfb_counter_slot % 256] = 1;
}

// Makes sure a pass with the guest's targets and these modes is open, and returns whether one is.
// An open pass that fits is kept as it is. Otherwise the old one ends, hazards are settled, the
// targets are scaled and moved to their layouts, and a new one begins. `ro` makes depth read-only;
// bit i of `mask` puts colour target i in the feedback layout.
bool ensure_pass(bool ro, uint8_t mask) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame) return false;
  gpu::Frame& frame = *rc.replay.cur_frame;
  PassEnd reason = replay::PassEnd::NewTargets;
  if (rc.replay.pass.open && targets_match()) {
    if (rc.replay.pass.depth_read_only == ro && rc.replay.pass.feedback_mask == mask) return true;
    reason = replay::PassEnd::ModeChange;
  }
  // The order matters: ending the old pass adds its writes to the pending list, and the hazard
  // check then looks for them there. Both may record barriers, which belong between passes.
  end_pass(true, reason);
  hazard_check(ro, mask);
  if (gpu::gpass_on()) gpu::gpass_stamp(frame, "gap", 0);
  rc.replay.pass_draw_count = 0;
  rc.replay.pass_vertex_count = 0;

  PassRecord& pass = rc.replay.pass;
  // A bound pipeline outlives the pass; one keyed for other formats does not fit the new one.
  const KeyedFormats before = keyed_formats(pass);
  // Rescaling can change a texture's image and size, so it comes before any view, layout or extent
  // is taken, and while no pass is open.
  pass.scale = attach_targets(true);
  pass.color_count = rc.guest.color_count;
  for (uint32_t i = 0; i < 8; ++i) pass.color[i] = i < rc.guest.color_count ? color_target(i) : PassTarget{};
  pass.depth = depth_target();
  pass.depth_read_only = ro;
  pass.feedback_mask = mask;
  // The record has just been rewritten, so an earlier match must not answer for it.
  pass.matched = 0;
  // Slots that end up without a view must read as undefined; formats left from the last pass would
  // give the pipeline a wrong key.
  std::memset(pass.color_formats, 0, sizeof pass.color_formats);
  pass.depth_format = VK_FORMAT_UNDEFINED;
  pass.depth_has_stencil = false;

  VkRenderingAttachmentInfo colors[8];
  // The pass covers what all attachments have in common. Targets of 1280x720 and 1024x1024 give an
  // area of 1024x720.
  uint32_t width = UINT32_MAX, height = UINT32_MAX, layers = UINT32_MAX;
  bool any_view = false;
  for (uint32_t i = 0; i < pass.color_count; ++i) {
    // A slot without a usable texture stays in the array with a null view, so that the targets
    // after it keep their index.
    colors[i] = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    const PassTarget& a = pass.color[i];
    if (!a.texture || !texture::tex_gpu(a.texture)) continue;
    // The pass record stores plain pointers; this reference keeps the texture alive until the pass
    // ends, even if the guest binds another.
    pass.held[i] = gpu::Ref<gpu::Texture>::share(a.texture);
    const VkImageLayout layout = (mask >> i) & 1 ? kFeedbackLayout : kColorLayout;
    // Taken before the transition, which would hide that the image had no contents yet.
    const VkImageLayout previous = texture::tex_layout(a.texture);
    texture::tex_transition_attach(a.texture, frame, layout, a.level);
    texture::tex_mark_gpu_written(a.texture, static_cast<int>(a.level));
    const VkImageView view = texture::tex_attachment_view(a.texture, a.level, a.base_layer, a.layer_count,
                                                 static_cast<VkFormat>(a.view_format));
    if (!view) continue;
    colors[i] = attachment(view, layout, previous == VK_IMAGE_LAYOUT_UNDEFINED);
    pass.color_formats[i] = texture::tex_attachment_format(a.texture, static_cast<VkFormat>(a.view_format));
    const VkExtent3D e = texture::tex_image_extent(a.texture, a.level);
    width = std::min(width, e.width);
    height = std::min(height, e.height);
    layers = std::min(layers, a.layer_count);
    any_view = true;
  }

  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  bool depth_view = false;
  if (gpu::Texture* t = pass.depth.texture; t && texture::tex_gpu(t)) {
    pass.held[8] = gpu::Ref<gpu::Texture>::share(t);
    const VkImageLayout layout = ro ? kDepthReadOnlyLayout : kDepthLayout;
    const VkImageLayout previous = texture::tex_layout(t);
    texture::tex_transition(t, frame, layout);
    // Read-only depth is not written by the pass, so its texture is not marked, and for the same
    // reason it is never cleared below.
    if (!ro) texture::tex_mark_gpu_written(t, -1);
    const VkImageView view = texture::tex_attachment_view(t, pass.depth.level, pass.depth.base_layer, pass.depth.layer_count,
                                                 static_cast<VkFormat>(pass.depth.view_format));
    if (view) {
      depth = attachment(view, layout, !ro && previous == VK_IMAGE_LAYOUT_UNDEFINED);
      // Takes effect only when the load operation is a clear: depth starts at the far value 1 and
      // stencil at 0.
      depth.clearValue.depthStencil = {1.0f, 0};
      pass.depth_format = texture::tex_vk_format(t);
      pass.depth_has_stencil = (texture::tex_aspect(t) & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
      const VkExtent3D e = texture::tex_image_extent(t, pass.depth.level);
      width = std::min(width, e.width);
      height = std::min(height, e.height);
      layers = std::min(layers, pass.depth.layer_count);
      depth_view = true;
    }
  }

  if (!any_view && !depth_view) {
    // A transform feedback draw can do its work without attachments, so it still gets a pass, one
    // pixel in size. Any other draw is refused. By then the recorded formats have been reset, so
    // the references are dropped and the pipeline is marked to be looked at again.
    if (!(rc.replay.xfb_enabled && rc.replay.facts.transform_feedback)) {
      for (gpu::Ref<gpu::Texture>& held : pass.held) held.reset();
      rc.replay.draw_dirty |= 1;
      return false;
    }
    width = height = 1;
  }
  pass.extent[0] = width;
  pass.extent[1] = height;
  const gpu::Texture* first = pass.color[0].texture;
  pass.samples = first && first->info.samples >= 2 ? static_cast<uint32_t>(first->info.samples) : 1;

  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {width, height}};
  // Without a view no attachment lowered the layer count, and a pass needs at least one layer.
  info.layerCount = layers == UINT32_MAX ? 1 : layers;
  info.colorAttachmentCount = any_view || depth_view ? pass.color_count : 0;
  info.pColorAttachments = colors;
  info.pDepthAttachment = depth_view ? &depth : nullptr;
  // Depth and stencil live in one image here, so both point at the same attachment.
  info.pStencilAttachment = depth_view && pass.depth_has_stencil ? &depth : nullptr;
  if (gpu::gpass_on()) gpu::gpass_stamp(frame, "pass setup", 0);
  vkCmdBeginRendering(frame.cmd, &info);

  pass.open = true;
  rc.replay.passes_begun += 1;
  bump_epoch(kSplitEpochBeginPass);
  split_count(kSplitPasses);
  if (gpu::Counters* c = gpu::counters_if()) c->passes.fetch_add(1, std::memory_order_relaxed);
  // New textures in the same formats keep the bound pipeline; only another colour count, format,
  // stencil or sample count asks for a new one.
  if (!(keyed_formats(pass) == before)) rc.replay.draw_dirty |= 1;
  return true;
}

// Ends the open pass, if there is one, and settles its writes. With `keep` they may be tracked and
// left for a later hazard check; without it a full barrier follows at once. It may be called with
// no pass open. `reason` only feeds the summary counts.
void end_pass(bool keep, PassEnd reason) {
  RenderContext& rc = render_context();
  PassRecord& pass = rc.replay.pass;
  if (!epoch_exact_on() || pass.open)
    bump_epoch(kSplitEpochEndPass);
  else
    split_count(kSplitSkippedEndPass);
  if (!rc.replay.cur_frame) return;
  if (!pass.open) {
    // Writes tracked from earlier passes still need their barrier when the caller is about to do
    // work that relies on it.
    if (!keep && !rc.replay.pending_writes.empty()) full_barrier();
    return;
  }
  rc.replay.pass_end_counts[static_cast<int>(reason)] += 1;
  summary();
  // A one-time request: the next pass to end gets a full barrier whatever the caller asked for.
  if (rc.replay.full_barrier_next_end) {
    rc.replay.full_barrier_next_end = false;
    keep = false;
  }
  xfb_end_in_pass();
  vkCmdEndRendering(rc.replay.cur_frame->cmd);
  pass.open = false;

  if (gpu::gpass_on()) {
    char label[112];
    std::snprintf(label, sizeof label, "pass %ux%u c%u:%d d%d%s", pass.extent[0], pass.extent[1], pass.color_count,
                  static_cast<int>(pass.color_formats[0]), static_cast<int>(pass.depth_format),
                  pass.depth_read_only ? " ro" : "");
    gpu::gpass_stamp(*rc.replay.cur_frame, label, rc.replay.pass_draw_count);
    char mark[120];
    std::snprintf(mark, sizeof mark, "gv:%s", label);
    // The vertex count is 64 bits wide and the mark takes 32, so it is capped rather than wrapped.
    ft::mark(mark, static_cast<uint32_t>(std::min<uint64_t>(rc.replay.pass_vertex_count, UINT32_MAX)));
  }

  // Tracking needs the narrow barrier mode, a caller that allows it and no demand for a full
  // barrier from the pass itself. Read-only depth is left out, as there is no write to remember.
  if (rc.replay.narrow_barriers && keep && !rc.replay.pass_full_barrier) {
    for (uint32_t i = 0; i < pass.color_count; ++i)
      track(pass.color[i].texture, (pass.feedback_mask >> i) & 1 ? kFeedbackLayout : kColorLayout);
    if (!pass.depth_read_only) track(pass.depth.texture, kDepthLayout);
  } else {
    full_barrier();
  }
  rc.replay.pass_full_barrier = false;
  // The pipeline and the dynamic state stay bound across passes (the next
  // pass re-keys the pipeline only for other formats, the state only for
  // another size or depth mode); the sets and vertex buffers are looked at
  // again, since what they hold may have moved.
  rc.replay.draw_dirty |= 0x6;
  rc.replay.dyn_key.pass_check = true;
  // Released last: track() above still reads the textures through the record and takes references
  // of its own.
  for (gpu::Ref<gpu::Texture>& held : pass.held) held.reset();
}

}  // namespace zolt::nvn::replay
