// The per-draw support block: the render scales of the pass and of each
// sampled texture, for translated shaders that sample scaled images.
// Blocks with equal scales are shared within a submission by a hash of
// their contents.
#include <cstring>

#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/support.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

// Slot 0 carries the pass scale and slots 1 to 72 the texture scales, hence the limit of 72 in the
// vertex case below.
constexpr int kSlots = 73;
// Byte offsets into the support block: the image count, then one float per slot at a 16-byte
// stride, so slot 3 lies at 192 + 48 = 240.
constexpr size_t kFragmentImageCount = 176, kScaleSlots = 192;
constexpr int kVertexStage = 0, kFragmentStage = 1, kComputeStage = 5;

// Counts the bindings with one descriptor and a type from 1 to 5. Vertex-stage scales start after
// this many fragment slots; no fragment shader gives 0.
uint32_t fragment_image_count(const shader_cache::ShaderInfo* fragment) {
  if (!fragment) return 0;
  uint32_t n = 0;
  for (const shader_cache::DescriptorBinding& d : fragment->reflection.bindings)
    n += d.count == 1 && d.type >= 1 && d.type <= 5;
  return n;
}

}  // namespace

// Relies on support_for_draw having cleared `support_cur`: when no scale differs from 1, or no
// upload memory is had, it returns with that untouched and the default block is bound.
void support_for_scaled_draw(const pipeline::ProgLayout& layout, bool dispatch) {
  RenderContext& rc = render_context();

  float slots[kSlots];
  for (float& s : slots) s = 1.0f;
  bool changed = false;
  if (!dispatch && rc.replay.pass.scale != 1.0f) {
    slots[0] = rc.replay.pass.scale;
    changed = true;
  }
  const shader_cache::ShaderInfo* fragment = rc.guest.stage_shaders[kFragmentStage];
  const uint32_t images = dispatch ? 0 : fragment_image_count(fragment);
  const shader_cache::ShaderInfo* other = rc.guest.stage_shaders[dispatch ? kComputeStage : kVertexStage];
  gpu::Texture* first_target = rc.guest.color_count > 0 && rc.guest.color_textures[0] ? rc.guest.color_textures[0].get()
                                                                                      : rc.guest.depth_texture.get();

  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !b.shader || b.index < 0 ||
        static_cast<size_t>(b.index) >= b.shader->reflection.bindings.size())
      continue;
    const shader_cache::DescriptorBinding& d = b.shader->reflection.bindings[static_cast<size_t>(b.index)];
    const bool in_fragment = !dispatch && fragment && b.shader == fragment;
    const bool in_other = other && b.shader == other;
    if (d.count != 1 || d.binding > 639 || !(in_fragment || in_other)) continue;
    if (d.meaning != shader_cache::BindingMeaning::texture && d.meaning != shader_cache::BindingMeaning::texture_in_buffer) continue;
    gpu::Texture* t = resolved_texture(b);
    if (!t) continue;
    if (!rc.replay.fb_subst.empty()) {
      if (const auto it = rc.replay.fb_subst.find(t); it != rc.replay.fb_subst.end()) t = it->second;
    }
    const float scale = texture::tex_scale(t);
    if (scale == 1.0f) continue;
    // The low six bits keep a fragment or compute slot within 1 to 64: binding 130 gives 2, hence
    // slot 3.
    const uint32_t slot_b = d.binding & 63;
    if (in_fragment) {
      float value = scale;
      if (first_target && t->info.width >= 1 && t->info.height >= 1) {
        // The sign carries a second fact: negative means the target is the same multiple of the
        // texture in both directions. A 1920x1080 target and a 960x540 texture give 2 and 2, so a
        // scale of 1.5 is stored as -1.5.
        const float wx = static_cast<float>(first_target->info.width) / static_cast<float>(t->info.width);
        const float hy = static_cast<float>(first_target->info.height) / static_cast<float>(t->info.height);
        if (wx == hy) value = -scale;
      }
      slots[slot_b + 1] = value;
    } else if (dispatch) {
      slots[slot_b + 1] = scale;
    } else {
      // With 4 fragment images, vertex binding 2 lands in slot 4 + 1 + 2 = 7. A slot past the
      // array is dropped without marking the block as changed.
      const uint32_t slot = images + 1 + slot_b;
      if (slot > 72) continue;
      slots[slot] = scale;
    }
    changed = true;
  }
  if (!changed) return;

  // The image count seeds the hash because it is written into the block too: equal scales with
  // different counts need different blocks.
  uint64_t h = 14695981039346656037ull + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(images)));
  for (const float s : slots) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    h = (h ^ bits) * 1099511628211ull;
  }
  if (const auto it = rc.replay.support_cache.find(h); it != rc.replay.support_cache.end()) {
    rc.replay.support_cur = it->second;
    return;
  }
  if (!rc.replay.cur_frame) return;
  const UploadAlloc up = rc.replay.cur_frame->upload(shader_cache::kSupportBufferBytes, 256);
  if (!up.buffer || !up.ptr) return;
  std::array<uint8_t, shader_cache::kSupportBufferBytes> block = shader_cache::support_buffer_defaults();
  std::memcpy(block.data() + kFragmentImageCount, &images, 4);
  for (int k = 0; k < kSlots; ++k) std::memcpy(block.data() + kScaleSlots + 16 * k, &slots[k], 4);
  std::memcpy(up.ptr, block.data(), block.size());
  // Cached only after the copy, so a later hit finds a filled block.
  rc.replay.support_cache.emplace(h, up);
  rc.replay.support_cur = up;
}

}  // namespace zolt::nvn::replay
