// Shader bindings resolved to the guest textures, views and samplers the
// pools hold, with a per-draw cache so that every pass over one draw's
// bindings resolves each binding once, and the view request a resolved
// texture makes. Render thread only; the pools are read under their
// shared locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/once_answer.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture_view.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::gpu {
class Texture;
class TexturePool;
class SamplerPool;
}
namespace zolt::nvn::pipeline {
struct BindingDesc;
struct ProgLayout;
}
namespace zolt::nvn::shader_cache {
struct DescriptorBinding;
}
namespace zolt::nvn::replay {
}  // namespace zolt::nvn::replay

namespace zolt::nvn::replay {

// `view` means something only with `has_view`, `sampler` only with
// `has_sampler`: every reader asks the flag first, so a copy may leave the
// other out (the flags lead for that).
struct TexResolved {
  gpu::Texture* texture = nullptr;
  bool has_view = false;
  bool has_sampler = false;
  gpu::TextureViewInfo view = gpu::identity_view();
  gpu::SamplerInfo sampler = default_sampler();

  static gpu::SamplerInfo default_sampler() {
    gpu::SamplerInfo s{};
    s.max_lod = 1000.0f;
    s.max_anisotropy = 1.0f;
    return s;
  }
};

namespace detail {
// -1 until the setting is read; read_resolve_once reads it.
extern std::atomic<int> resolve_once;
bool read_resolve_once();
}  // namespace detail
// The key `resolve_once` of section `nvn` (default on), read once.
inline bool resolve_once_on() { return once_answer(detail::resolve_once, detail::read_resolve_once); }

// Arms the cache for one draw or dispatch of `layout`; releases it when
// it goes out of scope.
class ResolveScope {
 public:
  ResolveScope() = default;
  // Both inline (replay_state.h): every draw arms one.
  inline ~ResolveScope();
  ResolveScope(const ResolveScope&) = delete;
  ResolveScope& operator=(const ResolveScope&) = delete;
  inline void arm(const pipeline::ProgLayout* layout);

 private:
  static void grow(const pipeline::ProgLayout& layout);
};

// Starts the loads of what a bound texture handle's resolution reads, so
// that the draw after the bind finds its handle-table entry in cache; only
// a hint (it changes nothing).
void prefetch_handle(uint64_t handle);
// The handle-table entry alone, for a handle a later record binds: its
// line is then at hand when that bind asks prefetch_handle.
void prefetch_handle_entry(uint64_t handle);

// Keeps the kept set's slot and words just found beside the handle-table
// entry of the texture the binding holds, for prefetch_handle's next bind.
void note_set_hints(const pipeline::BindingDesc& binding, const void* slot, const void* words);

// The texture a bound handle resolves to, from the handle table (with
// resolve_once on): for a draw that reads nothing else of the resolution.
gpu::Texture* handle_texture(uint64_t handle);
// note_set_hints for the texture of a handle the draw bound.
void note_handle_hints(uint64_t handle, const void* slot, const void* words);
// The guest word a texture binding reads its handle from; null for a
// binding of any other meaning or slot out of range.
const uint64_t* texture_handle_word(const pipeline::BindingDesc& binding);

// The handle a binding reads: a bound texture or image slot, or a word of
// one of the stage's uniform buffers; 0 where it has none.
uint64_t binding_handle(const pipeline::BindingDesc& binding, bool images_only);
// The answer lives in the armed cache, or until the next call for a binding
// outside it: a caller that resolves again copies it first.
// Inline (replay_state.h) for a binding the pass just resolved.
inline const TexResolved& resolve_texture(const pipeline::BindingDesc& binding);
// resolve_texture's texture alone, without copying the rest.
inline gpu::Texture* resolved_texture(const pipeline::BindingDesc& binding);
namespace detail {
const TexResolved& resolve_texture_anew(const pipeline::BindingDesc& binding);
gpu::Texture* resolved_texture_anew(const pipeline::BindingDesc& binding);
}  // namespace detail
TexResolved resolve_image(const pipeline::BindingDesc& binding);
TexResolved resolve_handle(uint64_t handle);
// The sampled view of `t` (the texture `resolved` names, or what stands in
// for it) for binding `d`, `resolved` being what resolve_texture gave for
// `binding`: its request is worked out once per resolution of the handle,
// the view kept while the texture's own memo of it stands.
VkImageView sampled_view(const pipeline::BindingDesc& binding, const shader_cache::DescriptorBinding& d,
                         const TexResolved& resolved, gpu::Texture* t, bool one_slice);
// What of a binding's reflection its view request reads (make_request):
// bindings of one shape get one view of a texture.
uint64_t view_shape(const shader_cache::DescriptorBinding& d, bool one_slice = false);
// `one_slice`: the view's layer selection is left out (a one-slice copy
// stands in for the texture).
texture::ViewRequest make_request(const shader_cache::DescriptorBinding& binding, const TexResolved& resolved,
                                  bool one_slice = false);

namespace detail {
// How many pool lookups resolve_handle made, for the tests of the cache.
uint64_t resolve_lookups();
void resolve_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
