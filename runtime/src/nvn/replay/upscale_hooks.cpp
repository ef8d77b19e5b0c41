/*
 * Steps in at the tone-map draw to replace the low-resolution scene it samples with an upscaled
 * image. Earlier, upscale_camera_draw finds the camera in a G-buffer draw's uniforms and keeps
 * that draw's depth texture as scene_depth. At the tone-map draw, upscale_tonemap_draw_asked
 * chooses the temporal or the spatial path, which picks the scene among the draw's bindings,
 * records the upscale and leaves the pair in scene_subst. The nearest mode records no upscale and
 * lists textures in nearest_inputs instead. The state lives in the render context, and an optional
 * audit counts which scene draws carry jitter.
 */
#include "nvn/replay/upscale_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

constexpr const char* kUpscaleHooksTag = "nvn.replay";
constexpr size_t kCameraWords = 68;
// 68 words make 272 bytes; a smaller uniform range is not tried as a camera block.
constexpr uint64_t kCameraBytes = kCameraWords * 4;
constexpr uint64_t kAuditFrames = 600;
constexpr int kNearestMode = 7;
// SPIR-V image dimensions.
constexpr uint8_t kDim1d = 0, kDim2d = 1, kDim3d = 2, kDimCube = 3;

const UpscaleExtras& X() { return upscale_extras(); }

// The share of the scene texture that is really drawn, per axis. Anything not strictly between 0
// and 1 becomes 1, meaning the whole axis; the negated test also catches NaN, which fails both
// comparisons.
void fraction(float* fx, float* fy) {
  *fx = *fy = 1;
  X().scene_fraction(fx, fy);
  if (!(*fx > 0 && *fx < 1)) *fx = 1;
  if (!(*fy > 0 && *fy < 1)) *fy = 1;
}

// A sampled texture binding of a 2D (not arrayed) or other flat image.
bool scene_input(const pipeline::BindingDesc& b) {
  if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) return false;
  const shader_cache::DescriptorBinding* d = reflected(b);
  if (!d || (d->meaning != shader_cache::BindingMeaning::texture && d->meaning != shader_cache::BindingMeaning::texture_in_buffer)) return false;
  if (d->dim == kDim1d || d->dim == kDim3d || d->dim == kDimCube) return false;
  return !(d->dim == kDim2d && d->arrayed);
}

// The order matters: the image is asked for once the texture is known to have a GPU side.
bool has_image(gpu::Texture* t) { return t && texture::tex_gpu(t) && texture::tex_image(t) != VK_NULL_HANDLE; }

// The same texture, or another over the same image.
bool same_texture(gpu::Texture* a, gpu::Texture* b) {
  // Null matches nothing, not even another null, so a draw without a depth target does not exclude
  // any input.
  if (!a || !b) return false;
  if (a == b) return true;
  const texture::TexGpu* ga = texture::tex_gpu(a);
  const texture::TexGpu* gb = texture::tex_gpu(b);
  return ga && gb && ga->image.image && ga->image.image == gb->image.image;
}

VkExtent2D extent2(gpu::Texture* t) {
  const VkExtent3D e = texture::tex_image_extent(t, 0);
  return {e.width, e.height};
}

uint64_t area(VkExtent2D e) { return uint64_t{e.width} * e.height; }

// Keeps each texture once, however many bindings name it, and ignores further ones when the eight
// places are full.
void add_nearest(gpu::Texture* t) {
  RenderContext& rc = render_context();
  if (rc.replay.nearest_count >= 8) return;
  if (std::find(rc.replay.nearest_inputs, rc.replay.nearest_inputs + rc.replay.nearest_count, t) !=
      rc.replay.nearest_inputs + rc.replay.nearest_count)
    return;
  rc.replay.nearest_inputs[rc.replay.nearest_count++] = t;
}

// Copies up to `bytes` of a uniform range into `out`; false when the CPU
// cannot read it now.
bool read_uniform(const BufferRange& u, uint64_t bytes, void* out) {
  const void* p = cpu_view(u.address, bytes);
  if (!p) return false;
  std::memcpy(out, p, bytes);
  return true;
}

// The tolerance grows with `b` but has a floor: 0.02 around 200, and 0.0001 for any value of
// magnitude 1 or less.
bool near(float a, float b) { return std::fabs(a - b) <= std::max(std::fabs(b), 1.0f) * 1e-4f; }

// Where a plain scene draw keeps its view-projection, for the report.
std::string find_view_projection(const float vp[16]) {
  RenderContext& rc = render_context();
  for (int slot = 0; slot < 16; ++slot) {
    const BufferRange& u = rc.guest.uniform_buffers[0][slot];
    if (u.address == 0) continue;
    const uint64_t limit = std::min<uint64_t>(u.size, 16384);
    // Whole floats only: a size that is not a multiple of four loses its tail, and the read below
    // asks for just what the vector holds.
    std::vector<float> bytes(limit / 4);
    if (limit < 64 || !read_uniform(u, bytes.size() * 4, bytes.data())) continue;
    // Candidates start at 16-byte steps and must fit entirely, so a 96-byte range is tried at 0,
    // 16 and 32.
    for (uint64_t at = 0; at + 64 <= limit; at += 16) {
      const float* w = bytes.data() + at / 4;
      bool direct = true, transposed = true;
      for (int k = 0; k < 16 && (direct || transposed); ++k) {
        direct = direct && near(w[k], vp[k]);
        // Swaps row and column: k = 1 compares w[4] with vp[1], and k = 4 compares w[1] with
        // vp[4].
        transposed = transposed && near(w[(k % 4) * 4 + k / 4], vp[k]);
      }
      if (direct || transposed)
        return strf("the scene view-projection%s in slot %d at +0x%llx", direct ? "" : " (transposed)", slot,
                    static_cast<unsigned long long>(at));
    }
  }
  return strf("no copy of the scene view-projection in its vertex uniforms (slot 0: %u bytes)",
              static_cast<unsigned>(rc.guest.uniform_buffers[0][0].size));
}

// Sorts one draw into the scene depth as jittered or plain, and every 600 counted tone-map draws
// logs the totals with the ten busiest plain vertex shaders. The caller must have checked that a
// vertex shader is bound, because its key names the row.
void audit_draw() {
  RenderContext& rc = render_context();
  JitterAudit& a = rc.replay.upscale_hooks.audit;
  const shader_cache::ShaderInfo* vs = rc.guest.stage_shaders[0];
  const BufferRange& u0 = rc.guest.uniform_buffers[0][0];
  bool jittered = false;
  // 64 bytes is one 4x4 float matrix, the least that can hold a view-projection.
  if (u0.address != 0 && u0.size >= 64) {
    uint32_t block[kCameraWords] = {};
    // A 100-byte range gives 25 words; the rest of the block stays zero. The full camera test runs
    // only when all 272 bytes are there, while the matrix search is told the true count.
    const size_t n = std::min<uint64_t>(u0.size / 4, kCameraWords);
    if (read_uniform(u0, n * 4, block))
      jittered = (u0.size >= kCameraBytes && X().is_camera_block(block, kCameraWords)) ||
                 X().scene_vp_offset(block, n) >= 0;
  }
  if (jittered) {
    a.jittered += 1;
  } else {
    a.plain += 1;
    JitterAudit::Row& row = a.rows[vs->key];
    row.draws += 1;
    float vp[16];
    // The search is costly, so it runs once per shader and report, at the first plain draw for
    // which a view-projection is available.
    if (row.note.empty() && X().scene_view_projection(vp)) row.note = find_view_projection(vp);
  }
  // The clock is the count of tone-map draws, which temporal_tonemap advances, so a report needs
  // those draws to arrive as well as scene draws.
  if (rc.replay.tonemap_draws - a.last_report < kAuditFrames) return;
  a.last_report = rc.replay.tonemap_draws;
  std::vector<std::pair<std::string, const JitterAudit::Row*>> sorted;
  // `sorted` points into a.rows, so the rows may be cleared only after the lines are built.
  for (const auto& [key, row] : a.rows) sorted.emplace_back(key, &row);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& l, const auto& r) { return l.second->draws > r.second->draws; });
  std::string lines;
  for (size_t i = 0; i < sorted.size() && i < 10; ++i)
    lines += strf("\n  vs %s: %llu draws, %s", sorted[i].first.c_str(),
                  static_cast<unsigned long long>(sorted[i].second->draws), sorted[i].second->note.c_str());
  logf(LogLevel::info, kUpscaleHooksTag,
       "jitter audit, last 600 frames: draws into the scene depth %llu jittered, %llu not (%zu vertex shaders)%s",
       static_cast<unsigned long long>(a.jittered), static_cast<unsigned long long>(a.plain), a.rows.size(),
       lines.c_str());
  a.rows.clear();
  a.jittered = a.plain = 0;
}

// Finds the scene colour, runs the temporal upscaler on it with the kept depth, and records the
// substitution. On every early return scene_subst stays empty, as upscale_tonemap_draw_asked left
// it, so the draw samples its own texture.
void temporal_tonemap(const pipeline::ProgLayout& layout, const shader_cache::ShaderInfo& fs) {
  RenderContext& rc = render_context();
  gpu::Texture* target = rc.guest.color_textures[0].get();
  rc.replay.tonemap_draws += 1;
  if (!rc.replay.upscale_hooks.tonemap_logged) {
    rc.replay.upscale_hooks.tonemap_logged = true;
    const VkExtent2D e = has_image(target) ? extent2(target)
                                           : VkExtent2D{static_cast<uint32_t>(target->info.width),
                                                        static_cast<uint32_t>(target->info.height)};
    logf(LogLevel::info, kUpscaleHooksTag, "temporal: tone-map draw %s intercepted (target %ux%u)", fs.key.c_str(), e.width,
         e.height);
  }
  // Before a camera is found evaluate is still called, but with null handles and zero sizes, and
  // its result is not used.
  if (!X().camera_ready()) {
    X().evaluate(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, {0, 0}, {0, 0},
                 false, {0, 0});
    return;
  }
  // This is the depth kept by upscale_camera_draw, not the one bound at this draw.
  gpu::Texture* depth = rc.replay.scene_depth.get();
  if (!has_image(target) || !has_image(depth)) {
    if (!rc.replay.upscale_hooks.no_gbuffer_logged) {
      rc.replay.upscale_hooks.no_gbuffer_logged = true;
      logf(LogLevel::warning, kUpscaleHooksTag, "temporal: camera found but no usable target / G-buffer depth texture at the "
                                    "tone-map draw");
    }
    return;
  }
  gpu::Texture* colour = nullptr;
  const pipeline::BindingDesc* colour_binding = nullptr;
  TexResolved colour_resolved;
  uint64_t best = 0;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (!scene_input(b)) continue;
    const TexResolved r = resolve_texture(b);
    gpu::Texture* t = r.texture;
    if (!has_image(t) || texture::tex_is_depth(t) || same_texture(t, depth)) continue;
    const uint64_t a = area(extent2(t));
    // The largest colour input wins and the earlier binding wins a tie: of 960x540 (518400 texels)
    // and 1920x1080 (2073600), the second is taken. Depth images, and anything sharing the scene
    // depth's image, were skipped above.
    if (colour && a <= best) continue;
    colour = t;
    colour_binding = &b;
    colour_resolved = r;
    best = a;
  }
  if (!colour) {
    if (!rc.replay.upscale_hooks.no_scene_logged) {
      rc.replay.upscale_hooks.no_scene_logged = true;
      logf(LogLevel::warning, kUpscaleHooksTag, "temporal: the tone-map draw samples no 2D colour texture to use as the scene");
    }
    return;
  }
  const VkExtent2D ce = extent2(colour), de = extent2(depth);
  // Colour and depth may differ in size, so the region both cover is used, unless scene_part says
  // that only a fraction of it was drawn.
  VkExtent2D render{std::min(ce.width, de.width), std::min(ce.height, de.height)};
  const VkExtent2D out_target = extent2(target);
  VkExtent2D output{0, 0}, scene{};
  if (scene_part(render, out_target, &scene, &output)) render = scene;

  gpu::Frame& frame = *rc.replay.cur_frame;
  // Layout changes and compute work must be recorded outside the render pass, so it ends before
  // the transitions. The checks that need no commands come first, so that a draw with no usable
  // input does not break its pass.
  end_pass(false, replay::PassEnd::Compute);
  texture::tex_ensure_current(colour, frame);
  texture::tex_transition(colour, frame, texture::tex_sampled_layout(colour));
  texture::tex_transition(depth, frame, texture::tex_sampled_layout(depth));
  const VkImageView colour_view = texture::tex_sampled_view(colour, make_request(*reflected(*colour_binding), colour_resolved));
  texture::ViewRequest dr;
  dr.view_type = VK_IMAGE_VIEW_TYPE_2D;
  dr.depth_aspect = 1;
  dr.sample_kind = 0;
  const VkImageView depth_view = texture::tex_sampled_view(depth, dr);
  if (!colour_view || !depth_view) return;
  const VkImageView result =
      X().evaluate(gpu::device(), frame.cmd, colour_view, depth_view, texture::tex_sampled_layout(depth), render,
                   out_target, rc.guest.depth_mode == 0, output);
  // The upscaler was handed this command buffer and may have bound its own state, so what the
  // replay remembers as bound can no longer be relied on. This is needed even when no result came
  // back.
  forget_bound_commands();
  if (result) rc.replay.scene_subst = {colour, result};
}

// Upscales the scene from this one frame, without depth or camera. The caller has checked that the
// target has an image.
void spatial_tonemap(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  gpu::Texture* target_tex = rc.guest.color_textures[0].get();
  const VkExtent3D target3 = texture::tex_image_extent(target_tex, 0);
  if (X().upscale_mode() == kNearestMode) {
    nearest_scene_for_draw(layout, target3);
    return;
  }
  const VkExtent2D target{target3.width, target3.height};
  gpu::Texture* depth_target = rc.guest.depth_texture.get();
  gpu::Texture* source = nullptr;
  const pipeline::BindingDesc* source_binding = nullptr;
  TexResolved source_resolved;
  // Takes the first flat input with an image, in binding order, rather than the largest as
  // temporal_tonemap does; the bound depth target is passed over because the draw may be using it.
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (!scene_input(b)) continue;
    const TexResolved r = resolve_texture(b);
    if (!has_image(r.texture) || same_texture(r.texture, depth_target)) continue;
    source = r.texture;
    source_binding = &b;
    source_resolved = r;
    break;
  }
  if (!source) return;
  const VkExtent2D src = extent2(source);
  // scene_part writes these only when it returns true; otherwise the whole source is the scene and
  // `output` stays 0x0.
  VkExtent2D scene = src, output{0, 0};
  const bool part = scene_part(src, target, &scene, &output);
  // A full-size source can still hold a small scene: 1920x1080 at fraction 0.5 has a 960x540 scene
  // for a 1920x1080 target and goes on. A 3840x2160 source at 0.5 already has 1920x1080 of scene,
  // so the next test stops it.
  if (!(part || src.width < target.width || src.height < target.height)) return;
  if (!(scene.width < target.width || scene.height < target.height)) return;
  gfx::SpatialUpscaler* up = X().scene_upscaler(gpu::device(), scene, target);
  if (!up) return;
  gpu::Frame& frame = *rc.replay.cur_frame;
  end_pass(false, replay::PassEnd::Compute);
  texture::tex_ensure_current(source, frame);
  texture::tex_transition(source, frame, texture::tex_sampled_layout(source));
  const VkImageView view = texture::tex_sampled_view(source, make_request(*reflected(*source_binding), source_resolved));
  if (!view) return;
  const VkImageView result =
      up->upscale(frame.cmd, view, scene, src, target, true, X().prescale(), X().sharpness(), output);
  // Runs whether or not the upscale gave an image, since commands may have been recorded either
  // way.
  shadow_invalidate();
  if (result) rc.replay.scene_subst = {source, result};
}

}  // namespace

// Reads the setting once; upscale_hooks_reset clears the flag, so the next call reads it again.
void upscale_audit_read() {
  JitterAudit& audit = render_context().replay.upscale_hooks.audit;
  if (audit.read) return;
  audit.on = setting(keys::kUpscaleJitterAudit);
  audit.read = true;
}

// Meant to run for each draw before the tone-map one. Once the camera is ready the search stops,
// leaving only the audit.
void upscale_camera_draw() {
  RenderContext& rc = render_context();
  const shader_cache::ShaderInfo* vs = rc.guest.stage_shaders[0];
  gpu::Texture* depth = rc.guest.depth_texture.get();
  const BufferRange& u0 = rc.guest.uniform_buffers[0][0];
  // A candidate draw writes at least four colour targets and depth, and its first vertex uniform
  // range is big enough for the whole camera block.
  if (rc.guest.color_count >= 4 && depth && vs && !X().camera_ready() && u0.address != 0 && u0.size >= kCameraBytes) {
    uint32_t copy[kCameraWords];
    if (read_uniform(u0, kCameraBytes, copy)) {
      // Works on a local copy, so the guest's uniform memory is not changed from here.
      tsr_jitter(copy, kCameraWords);
      X().note_gbuffer(copy, kCameraWords);
      // The draw that makes the camera ready also names the scene depth. The shared reference
      // keeps that texture alive until temporal_tonemap needs it, even if the guest binds another.
      if (X().camera_ready()) rc.replay.scene_depth = gpu::Ref<gpu::Texture>::share(depth);
    }
  }
  upscale_audit_read();
  // Counts only draws into the very depth texture kept as the scene's, so shadow maps and other
  // passes with their own depth stay out of the figures.
  if (rc.replay.upscale_hooks.audit.on && rc.replay.scene_depth && rc.replay.scene_depth.get() == depth && vs)
    audit_draw();
}

namespace {
// A bind that changes the fragment shader clears the memo, so while one
// stays bound its address names it.
bool is_tonemap_fs(const shader_cache::ShaderInfo& fs) {
  UpscaleHookState& h = render_context().replay.upscale_hooks;
  if (h.tonemap_fs != &fs) {
    h.tonemap_answer = X().is_tonemap(fs.spirv, fs.key.c_str());
    h.tonemap_fs = &fs;
  }
  return h.tonemap_answer;
}
}  // namespace

// The bound fragment shader is not one already found not to be the
// tone-map one (upscale_tonemap_draw).
bool detail::upscale_tonemap_draw_asked(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  // Cleared before any return, so an earlier draw's substitute or nearest list cannot leak into
  // this one.
  rc.replay.scene_subst = {};
  rc.replay.nearest_count = 0;
  const shader_cache::ShaderInfo* fs = rc.guest.stage_shaders[1];
  if (!fs || !rc.replay.cur_frame) return false;
  gpu::Texture* target = rc.guest.color_count != 0 ? rc.guest.color_textures[0].get() : nullptr;
  if (!target) return false;
  // The tone-map shader is known by its code; ask only when a mode wants it.
  const bool temporal = X().temporal_wanted();
  if (temporal && is_tonemap_fs(*fs)) {
    temporal_tonemap(layout, *fs);
    return true;
  }
  // Reached when temporal is off or the shader is not the tone-map one. The mode is asked first,
  // so the shader is not examined when no scene upscale is wanted.
  if (!(X().scene_upscale_wanted() && is_tonemap_fs(*fs) && has_image(target))) return false;
  spatial_tonemap(layout);
  return true;
}

// Dropping the remembered address makes is_tonemap_fs ask again at the next draw, even if the new
// shader has the same address.
void upscale_program_changed() { render_context().replay.upscale_hooks.tonemap_fs = nullptr; }

// Works out which part of `source` holds the scene and how large the substitute image must be.
// False means the scene fills both axes, and then neither result is written.
bool scene_part(VkExtent2D source, VkExtent2D target, VkExtent2D* scene, VkExtent2D* output) {
  RenderContext& rc = render_context();
  float fx, fy;
  fraction(&fx, &fy);
  if (fx >= 1 && fy >= 1) return false;
  auto part = [](float f, uint32_t full) {
    const auto v = static_cast<int64_t>(std::lround(f * static_cast<float>(full)));
    // At least one texel and at most the full size. The inner max keeps the upper bound at 1 or
    // more for an empty source, since std::clamp needs ordered bounds.
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 1, std::max<int64_t>(full, 1)));
  };
  scene->width = part(fx, source.width);
  scene->height = part(fy, source.height);
  // The draw still samples only the fraction, so the image is enlarged to make that part match the
  // target. At 0.75, a 1920x1080 source has a 1440x810 scene; for a 1920x1080 target the image is
  // 2560x1440, and three quarters of it is again 1920x1080.
  output->width = std::max(static_cast<uint32_t>(static_cast<float>(target.width) / fx), target.width);
  output->height = std::max(static_cast<uint32_t>(static_cast<float>(target.height) / fy), target.height);
  if (!rc.replay.upscale_hooks.scene_part_logged) {
    rc.replay.upscale_hooks.scene_part_logged = true;
    logf(LogLevel::info, kUpscaleHooksTag,
         "scene upscale: the scene covers %ux%u of its %ux%u target (fraction %.3f x %.3f): %ux%u -> %ux%u, handed "
         "to the tone-map draw in a %ux%u image",
         scene->width, scene->height, source.width, source.height, static_cast<double>(fx), static_cast<double>(fy),
         scene->width, scene->height, target.width, target.height, output->width, output->height);
  }
  return true;
}

// Chooses which inputs are to be sampled nearest. With a full fraction that is the largest input
// below the target size; with a smaller one, every input at least as large as the target on both
// axes, up to the list's limit.
void nearest_scene_for_draw(const pipeline::ProgLayout& layout, VkExtent3D target) {
  RenderContext& rc = render_context();
  float fx, fy;
  fraction(&fx, &fy);
  const float f = std::min(fx, fy);
  gpu::Texture* depth_target = rc.guest.depth_texture.get();
  gpu::Texture* largest = nullptr;
  uint64_t best = 0;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (!scene_input(b) || reflected(b)->depth == 1) continue;
    gpu::Texture* t = resolved_texture(b);
    if (!has_image(t) || texture::tex_is_depth(t) || same_texture(t, depth_target)) continue;
    const VkExtent2D e = extent2(t);
    const bool small = e.width < target.width || e.height < target.height;
    // For a 1920x1080 target with inputs of 1920x1080, 960x540 and 480x270, a fraction of 1 picks
    // just the 960x540 one, and 0.5 picks just the 1920x1080 one.
    if (f >= 1) {
      if (small && (!largest || area(e) > best)) {
        largest = t;
        best = area(e);
      }
    } else if (!small) {
      add_nearest(t);
    }
  }
  if (f >= 1 && largest) add_nearest(largest);
  // Logs when the count changes, not at every frame.
  if (static_cast<int64_t>(rc.replay.nearest_count) != rc.replay.upscale_hooks.nearest_logged) {
    rc.replay.upscale_hooks.nearest_logged = rc.replay.nearest_count;
    logf(LogLevel::info, kUpscaleHooksTag,
         "scene upscale: nearest, %u input(s) of the tone-map draw sampled nearest (%s)", rc.replay.nearest_count,
         f < 1 ? "the scene part of full-size targets" : "the largest input below the target size");
  }
}

// Also forgets the remembered shader, the audit counts and the log-once flags, so each message can
// appear again.
void detail::upscale_hooks_reset() { render_context().replay.upscale_hooks = UpscaleHookState{}; }

}  // namespace zolt::nvn::replay
