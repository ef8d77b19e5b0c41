// Making a draw's or dispatch's textures current before its pass opens:
// uploads of CPU-written textures, layout transitions, storage images at
// scale 1 in the general layout, and one-slice 3D copies of 2D textures
// that shaders sample as 3D.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/feedback.h"
#include "nvn/replay/prepare.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/sets.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

constexpr int32_t kTarget3d = 2, kTargetBuffer = 10;
constexpr int kComputeStage = 5;

// The acquire load keeps the reads that follow from being moved ahead of the flag.
bool cpu_dirty(gpu::Texture* t) { return t->cpu_written.load(std::memory_order_acquire) != 0; }

// A pass whose targets have changed would have ended at the next draw anyway, so its end is put
// down to the new targets and not to the work at hand.
PassEnd break_reason(PassEnd otherwise) {
  return render_context().replay.pass.open && !targets_match() ? replay::PassEnd::NewTargets : otherwise;
}

// Describes a 3D texture with the size, format and levels of `t` but one slice and one layer. It
// counts as not written by the CPU, because its contents come from a GPU copy. Its id comes from a
// counter of its own.
gpu::Ref<gpu::Texture> make_copy_texture(gpu::Texture* t) {
  gpu::Ref<gpu::Texture> c = gpu::make_ref<gpu::Texture>();
  c->info = t->info;
  c->info.target = kTarget3d;
  c->info.depth = 1;
  c->format = t->format;
  c->levels = t->levels;
  c->layers = 1;
  c->cpu_written.store(0);
  c->id = render_context().replay.vol3d_next_id++;
  return c;
}

// The one-slice 3D copy of t's layer for a 3D sampler.
void copy_as_3d(gpu::Texture* t, const pipeline::BindingDesc& b, const TexResolved& tr) {
  RenderContext& rc = render_context();
  // The view's first layer, with a negative one taken as 0; layer 0 without a view.
  const uint32_t layer = tr.has_view && tr.view.layers_set ? static_cast<uint32_t>(std::max(tr.view.first_layer, 0)) : 0;
  if (layer >= texture::tex_layers(t)) return;
  Vol3dCopy& v = rc.replay.vol3d_copies[t];
  // The map is keyed by the texture's address. Holding the source keeps that address from being
  // reused by another texture while the entry lives.
  v.source = gpu::Ref<gpu::Texture>::share(t);
  const uint64_t serial = rc.replay.cur_frame ? rc.replay.cur_frame->serial : 0;
  v.used_serial = serial;
  gpu::Texture* c = v.copy.get();
  // An existing copy is used again only while size, format, levels, layer and scale still agree
  // with the source; a change in one of them means a new texture.
  const bool keep = c && c->info.width == t->info.width && c->info.height == t->info.height &&
                    c->info.format == t->info.format && c->levels == t->levels && v.layer == static_cast<int32_t>(layer) &&
                    (!c->gpu || texture::tex_scale(c) == texture::tex_scale(t));
  if (!keep) {
    v.copy = make_copy_texture(t);
    v.layer = static_cast<int32_t>(layer);
    // A value no frame serial reaches, so the contents are copied below even within the same
    // frame.
    v.copied_serial = ~0ull;
    c = v.copy.get();
  }
  if (!texture::tex_gpu_scaled(c, texture::tex_scale(t))) return;
  // One copy per frame serves all draws that sample the texture, unless the CPU has written to it
  // since.
  if (v.copied_serial != serial || cpu_dirty(t)) {
    gpu::Frame& frame = *rc.replay.cur_frame;
    out_texture_read(t);
    // Image copies are not allowed inside a rendering pass. Passing false asks for a full barrier,
    // so that what the pass drew into the source is visible to the copy.
    end_pass(false, break_reason(replay::PassEnd::FeedbackCopy));
    texture::tex_ensure_current(t, frame);
    texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    texture::tex_transition(c, frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    std::vector<VkImageCopy> regions;
    // Every level is copied, from the chosen source layer into the single slice of the copy.
    for (uint32_t i = 0; i < texture::tex_levels(t); ++i) {
      VkImageCopy r{};
      r.srcSubresource = {texture::tex_aspect(t), i, layer, 1};
      r.dstSubresource = {texture::tex_aspect(c), i, 0, 1};
      const VkExtent3D e = texture::tex_image_extent(t, i);
      r.extent = {e.width, e.height, 1};
      regions.push_back(r);
    }
    vkCmdCopyImage(frame.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture::tex_image(c),
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(regions.size()), regions.data());
    texture::tex_mark_gpu_written(c, -1);
    texture::tex_transition(t, frame, texture::tex_sampled_layout(t));
    texture::tex_transition(c, frame, texture::tex_sampled_layout(c));
    v.copied_serial = serial;
    if (gpu::Counters* k = gpu::counters_if()) k->copies.fetch_add(1, std::memory_order_relaxed);
    if (gpu::gpass_on()) gpu::gpass_stamp(frame, "3D copy of a 2D texture", 0);
    if (log_key_once(strf("vol3d %u", t->id))) {
      const shader_cache::DescriptorBinding* d = reflected(b);
      logf(LogLevel::info, "nvn.replay",
           "texture %u (%s %dx%d, target %d) is sampled as 3D by %s binding %s: it gets a 3D copy one slice deep", t->id,
           t->format ? t->format->name : "?", t->info.width, t->info.height, t->info.target,
           b.shader ? b.shader->key.c_str() : "-", d ? d->name.c_str() : "?");
    }
  }
  // Set for this draw even when nothing had to be copied. The epoch moves on because descriptor
  // sets written earlier may name the source texture instead of the copy.
  rc.replay.vol3d_bound[t] = c;
  rc.replay.set_epoch += 1;
  split_count(kSplitEpoch);
  split_count(kSplitEpochVol3d);
}

bool is_target(gpu::Texture* t, bool compute) {
  RenderContext& rc = render_context();
  auto same = [&](gpu::Texture* c) {
    if (!c) return false;
    if (c == t) return true;
    if (!texture::tex_gpu(c) && !texture::tex_gpu_attachment(c)) return false;
    const VkImage image = texture::tex_image(c);
    // Two texture objects can stand for one image, so the image handles decide when the objects
    // differ. A null handle matches nothing.
    return image != VK_NULL_HANDLE && image == texture::tex_image(t);
  };
  if (same(rc.guest.depth_texture.get())) return true;
  // For compute only the depth target counts; the colour targets are not compared.
  if (compute) return false;
  for (uint32_t i = 0; i < rc.guest.color_count && i < 8; ++i)
    if (same(rc.guest.color_textures[i].get())) return true;
  return false;
}

}  // namespace

// Returns the 3D copy that stands in for the texture in the current draw, or null. The pointer is
// borrowed from vol3d_copies.
gpu::Texture* vol3d_copy_for(gpu::Texture* texture) {
  RenderContext& rc = render_context();
  if (rc.replay.vol3d_bound.empty()) return nullptr;
  const auto it = rc.replay.vol3d_bound.find(texture);
  return it == rc.replay.vol3d_bound.end() ? nullptr : it->second;
}

// Works in two walks over the bindings. The first makes the 3D copies; the second only collects
// the textures that need an upload, a layout or a rescale. The pass is then ended once for all of
// them. It has to run before the draw's pass opens, since none of this work may be recorded inside
// one.
void prepare_textures(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  // Emptying an empty map still clears its buckets.
  if (!rc.replay.vol3d_bound.empty()) rc.replay.vol3d_bound.clear();
  if (!rc.replay.cur_frame) return;
  gpu::Frame& frame = *rc.replay.cur_frame;

  for (const pipeline::BindingDesc& b : layout.bindings) {
    const shader_cache::DescriptorBinding* d = reflected(b);
    if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !d || d->dim != 2) continue;
    if (d->meaning != shader_cache::BindingMeaning::texture && d->meaning != shader_cache::BindingMeaning::texture_in_buffer) continue;
    const TexResolved tr = resolve_texture(b);
    gpu::Texture* t = tr.texture;
    // Left alone here are textures that are 3D already, buffers, multisampled ones, formats other
    // than colour, those without an image, and those another binding of this draw has copied.
    if (!t || t->info.target == kTarget3d || t->info.target == kTargetBuffer ||
        gpu::target_is_multisample(t->info.target) || t->info.samples > 1 ||
        (t->format && t->format->aspect != gpu::kAspectColor) || rc.replay.vol3d_bound.count(t) || !texture::tex_gpu(t))
      continue;
    copy_as_3d(t, b, tr);
  }

  std::vector<gpu::Texture*> sampled, general, storage;
  bool dirty = false;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    const shader_cache::DescriptorBinding* d = reflected(b);
    if (!d) continue;
    if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER &&
        (d->meaning == shader_cache::BindingMeaning::texture || d->meaning == shader_cache::BindingMeaning::texture_in_buffer)) {
      gpu::Texture* t = resolved_texture(b);
      if (!t || !texture::tex_gpu(t)) continue;
      // A target is left as its pass has it; the target check only for a texture that needs work.
      if (!cpu_dirty(t) && texture::tex_layout(t) == texture::tex_sampled_layout(t)) continue;
      if (is_target(t, b.slot == kComputeStage)) continue;
      if (cpu_dirty(t)) {
        dirty = true;
        ft::mark(d->meaning == shader_cache::BindingMeaning::texture ? "tx.dirty_bind" : "tx.dirty_uniform", t->id);
      }
      sampled.push_back(t);
    } else if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && d->meaning == shader_cache::BindingMeaning::image) {
      gpu::Texture* t = resolved_texture(b);
      if (!t || !texture::tex_gpu(t)) continue;
      if (t->info.target == kTarget3d && d->dim != 2) continue;
      if (!cpu_dirty(t) && texture::tex_layout(t) == VK_IMAGE_LAYOUT_GENERAL) continue;
      general.push_back(t);
    } else if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
      gpu::Texture* t = resolve_image(b).texture;
      if (!t || !texture::tex_gpu(t) || !texture::tex_has_storage(t)) continue;
      if (cpu_dirty(t) || texture::tex_layout(t) != VK_IMAGE_LAYOUT_GENERAL || texture::tex_scale(t) != 1.0f) {
        dirty |= cpu_dirty(t);
        storage.push_back(t);
      }
    }
  }
  // With nothing to do the open pass stays open, which is the cheap and frequent case for draws in
  // a row.
  if (sampled.empty() && general.empty() && storage.empty()) return;
  for (gpu::Texture* t : sampled) out_texture_read(t);
  for (gpu::Texture* t : storage) out_texture_read(t);
  for (gpu::Texture* t : general) out_texture_read(t);
  // Has to come before end_pass, which closes the pass this looks at. Only passes whose targets
  // still match are counted, and one upload among the textures makes the whole break an upload.
  if (rc.replay.pass.open && targets_match()) (dirty ? rc.replay.pass_end_uploads : rc.replay.pass_end_layouts) += 1;
  end_pass(true, break_reason(replay::PassEnd::TextureUpload));
  if (gpu::Counters* k = gpu::counters_if()) k->pass_breaks.fetch_add(1, std::memory_order_relaxed);
  for (gpu::Texture* t : sampled) {
    texture::tex_ensure_current(t, frame);
    texture::tex_transition(t, frame, texture::tex_sampled_layout(t));
  }
  // Storage images follow the sampled ones, so a texture in both lists ends up in the general
  // layout. The rescale comes first, so that upload and transition apply to the image the shader
  // will use.
  for (gpu::Texture* t : storage) {
    if (texture::tex_scale(t) != 1.0f) texture::tex_rescale(t, frame, 1.0f, "bound as a storage image");
    texture::tex_ensure_current(t, frame);
    texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_GENERAL);
    // The shader may write to the image, so the GPU's contents are marked as the newer ones.
    texture::tex_mark_gpu_written(t, -1);
  }
  for (gpu::Texture* t : general) {
    texture::tex_ensure_current(t, frame);
    texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_GENERAL);
  }
  if (gpu::gpass_on()) gpu::gpass_stamp(frame, "uploads/layouts", 0);
}

namespace {

// What every texture of a settled draw leaves as it stands: no 3D or
// feedback copy waiting to be forgotten, and a frame to draw in.
bool settling_open(const RenderContext& rc) {
  return rc.replay.vol3d_bound.empty() && rc.replay.fb_subst.empty() && rc.replay.cur_frame && !rc.replay.tracing;
}

// A sampled 2D-like texture needs nothing before the draw: current, in its
// sampled layout, neither the depth target (nor its image) nor a colour one.
[[gnu::always_inline]] inline bool sampled_settled(gpu::Texture* t, const gpu::Texture* depth,
                                                   const texture::TexGpu* depth_gpu) {
  if (t && t == depth) return false;
  const texture::TexGpu* g = t ? texture::tex_gpu(t) : nullptr;
  // A null texture, or one without a GPU image, has nothing to upload or move, so it does not hold
  // the draw up.
  if (!g) return true;
  if (cpu_dirty(t) || g->layout != texture::tex_sampled_layout(t)) return false;
  if (depth_gpu && g->image.image && g->image.image == depth_gpu->image.image) return false;
  return slots_of(t) == 0;
}

}  // namespace

// Answers whether the draw's textures can be used as they stand, without changing anything. A plan
// names the texture handles directly and only those are checked; without one the layout's bindings
// are walked. Storage images, image bindings and 3D samplers get a no without a closer look, which
// leaves them to the full preparation.
bool textures_settled(const pipeline::ProgLayout& layout, const SetPlan* plan) {
  RenderContext& rc = render_context();
  if (!settling_open(rc)) return false;
  gpu::Texture* depth = rc.guest.depth_texture.get();
  const texture::TexGpu* depth_gpu = depth ? texture::tex_gpu(depth) : nullptr;
  if (plan) {
    for (uint32_t i = 0; i < plan->count; ++i) {
      const PlanEntry& e = plan->entries[i];
      if (e.kind == PlanEntry::texture && !sampled_settled(handle_texture(*e.handle), depth, depth_gpu)) return false;
    }
    return true;
  }
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) return false;
    if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
    const shader_cache::DescriptorBinding* d = reflected(b);
    if (!d) continue;
    if (d->meaning == shader_cache::BindingMeaning::image) return false;
    if (d->meaning != shader_cache::BindingMeaning::texture && d->meaning != shader_cache::BindingMeaning::texture_in_buffer)
      continue;
    if (d->dim == 2) return false;
    if (!sampled_settled(resolved_texture(b), depth, depth_gpu)) return false;
  }
  return true;
}

// vol3d_bound is the current draw's and every draw empties it first, so the
// sweep leaves it alone.
void vol3d_sweep(uint64_t serial) {
  // The sweep runs on every 128th serial and drops copies unused for more than 600. One last used
  // at 100 survives the sweep at 640 and goes at 768. Adding 600 on the left avoids an unsigned
  // wrap at small serials.
  if (serial % 128 != 0) return;
  std::erase_if(render_context().replay.vol3d_copies,
                [&](const auto& e) { return e.second.used_serial + 600 < serial; });
}

void detail::vol3d_reset() {
  RenderContext& rc = render_context();
  // vol3d_bound holds plain pointers into these copies, so the two maps are emptied together.
  rc.replay.vol3d_copies.clear();
  rc.replay.vol3d_bound.clear();
  rc.replay.vol3d_next_id = 0x7e000000;
}

}  // namespace zolt::nvn::replay
