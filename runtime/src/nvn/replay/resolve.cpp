#include "nvn/replay/resolve.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::replay {
namespace {

// The 32-bit handle word a shader reads from one of its uniform buffers.
uint64_t handle_in_buffer(int stage, const shader_cache::DescriptorBinding& d) {
  const int u = d.cb_index - 3;
  if (u < 0 || u > 15 || d.cb_offset < 0 || stage < 0 || stage >= kStages) return 0;
  const BufferRange& r = render_context().guest.uniform_buffers[stage][u];
  const uint64_t at = 4ull * static_cast<uint64_t>(d.cb_offset);
  if (r.address == 0 || r.size < at + 4) return 0;
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const void*>(r.address + at), 4);
  return word;
}

// The texture-pool half of a lookup.
void texture_entry(uint64_t handle, TexResolved& out) {
  gpu::TexturePool* pool = render_context().guest.texture_pool.get();
  if (!pool) return;
  const uint64_t index = handle & 0xfffff;
  // The game thread registers entries while the render thread replays.
  std::shared_lock hold(pool->mutex);
  if (index >= static_cast<uint64_t>(pool->count) || index >= pool->entries.size()) return;
  const gpu::TexturePool::Entry& e = pool->entries[index];
  if (!e.registered || !e.texture) return;
  out.texture = e.texture.get();
  out.view = e.view;
  out.has_view = e.has_view != 0;
}

// The handle a binding reads, the binding's reflection read once: every
// pass over a draw's bindings asks it. `image_index`: an image handle's
// texture index alone (an image handle never selects a sampler).
// `word`: where the handle was read when it is the draw's own bound one.
inline uint64_t read_handle(const pipeline::BindingDesc& b, bool images_only, bool image_index,
                            const uint64_t** word = nullptr) {
  const shader_cache::DescriptorBinding* d = reflected(b);
  if (!d || b.slot < 0 || b.slot >= kStages) return 0;
  const GState& guest = render_context().guest;
  switch (d->meaning) {
    case shader_cache::BindingMeaning::texture:
      if (images_only) return 0;
      if (d->meaning_index < 0 || d->meaning_index > 63) return 0;
      if (word) *word = &guest.texture_handles[b.slot][d->meaning_index];
      return guest.texture_handles[b.slot][d->meaning_index];
    case shader_cache::BindingMeaning::image: {
      const uint64_t h = d->meaning_index >= 0 && d->meaning_index <= 15 ? guest.image_handles[b.slot][d->meaning_index] : 0;
      return image_index ? h & 0xfffff : h;
    }
    case shader_cache::BindingMeaning::texture_in_buffer:
      return handle_in_buffer(b.slot, *d);
    default:
      return 0;
  }
}

inline uint64_t texture_handle(const pipeline::BindingDesc& binding, const uint64_t** word = nullptr) {
  return read_handle(binding, false, true, word);
}

constexpr size_t kHandleResolves = 512;

// The handle table's entry for a handle; null before the table is made.
// The table outlives submissions: an entry answers only while the bind
// generation it was made under stands, so it resolves as the pools would.
ResolveEntry* handle_entry(RenderContext& rc, uint64_t handle) {
  std::vector<ResolveEntry>& table = rc.replay.handle_resolves;
  return table.empty() ? nullptr : &table[((handle * 0x9e3779b97f4a7c15ull) >> 32) & (kHandleResolves - 1)];
}

// The armed cache's entry of a binding; null for a binding outside the
// armed layout.
ResolveEntry* armed_entry(RenderContext& rc, const pipeline::BindingDesc& binding) {
  const pipeline::ProgLayout* layout = rc.replay.resolve_layout;
  if (!layout || layout->bindings.empty() || &binding < layout->bindings.data() ||
      &binding >= layout->bindings.data() + layout->bindings.size())
    return nullptr;
  return &rc.replay.resolve_cache[static_cast<size_t>(&binding - layout->bindings.data())];
}

// The same, without the search for the binding this pass resolved last.
ResolveEntry* armed_entry_of(RenderContext& rc, const pipeline::BindingDesc& binding) {
  if (ResolveEntry* e = detail::last_armed_entry(binding)) return e;
  return armed_entry(rc, binding);
}

}  // namespace

void prefetch_handle_entry(uint64_t handle) {
  if (const ResolveEntry* h = handle_entry(render_context(), handle)) {
    __builtin_prefetch(h);
    __builtin_prefetch(&h->resolved);
  }
}

void prefetch_handle(uint64_t handle) {
  const ResolveEntry* h = handle_entry(render_context(), handle);
  if (!h || h->handle != handle || !h->resolved.texture) return;
  __builtin_prefetch(h->resolved.texture);
  if (h->record_hint) __builtin_prefetch(h->record_hint);
  for (const void* hint : h->set_hints)
    if (hint) __builtin_prefetch(hint);
}

void note_set_hints(const pipeline::BindingDesc& binding, const void* slot, const void* words) {
  // The handle the draw resolved the binding with, as the armed cache holds
  // it (mostly the binding just resolved).
  if (const ResolveEntry* e = armed_entry_of(render_context(), binding); e && e->source)
    note_handle_hints(e->handle, slot, words);
}

std::atomic<int> detail::resolve_once{-1};

bool detail::read_resolve_once() {
  const bool once = setting(keys::kNvnResolveOnce);
  detail::resolve_once.store(once ? 1 : 0, std::memory_order_release);
  logf(LogLevel::info, "nvn.replay", "texture bindings: %s ([nvn] resolve_once)",
       once ? "resolved once per draw" : "resolved by every caller");
  return once;
}

void ResolveScope::grow(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  rc.replay.resolve_cache.resize(layout.bindings.size());
  // Its entries may have moved.
  rc.replay.resolve_last_binding = nullptr;
  rc.replay.resolve_last_entry = nullptr;
}

uint64_t binding_handle(const pipeline::BindingDesc& b, bool images_only) { return read_handle(b, images_only, false); }

TexResolved resolve_handle(uint64_t handle) {
  TexResolved out;
  render_context().replay.resolve_lookups += 1;
  split_count(kSplitResolves);
  texture_entry(handle, out);
  gpu::SamplerPool* samplers = render_context().guest.sampler_pool.get();
  if (!samplers) return out;
  const uint64_t index = (handle >> 20) & 0xfff;
  // As for the texture pool: the game thread writes it meanwhile.
  std::shared_lock hold(samplers->mutex);
  if (index < static_cast<uint64_t>(samplers->count) && index < samplers->entries.size() &&
      index < samplers->registered.size() && samplers->registered[index]) {
    out.sampler = samplers->entries[index];
    out.has_sampler = true;
  }
  return out;
}

namespace {

// False while the entry still answers for this handle, pass and pool set;
// otherwise it is stamped for them and its caller resolves again.
bool restamp(RenderContext& rc, ResolveEntry& e, uint64_t epoch, uint64_t gen, uint64_t handle) {
  const gpu::TexturePool* textures = rc.guest.texture_pool.get();
  const gpu::SamplerPool* samplers = rc.guest.sampler_pool.get();
  if (e.epoch == epoch && e.bind_gen == gen && e.handle == handle && e.texture_pool == textures &&
      e.sampler_pool == samplers)
    return false;
  e.epoch = epoch;
  e.bind_gen = gen;
  e.handle = handle;
  e.texture_pool = textures;
  e.sampler_pool = samplers;
  return true;
}

// A copy of what a resolution holds: the view and sampler only where its
// flags say they are there, so that most copies read one line.
void take(TexResolved& to, const TexResolved& from) {
  to.texture = from.texture;
  to.has_view = from.has_view;
  to.has_sampler = from.has_sampler;
  if (from.has_view) to.view = from.view;
  if (from.has_sampler) to.sampler = from.sampler;
}

// What the pools hold for a handle, from the handle table while this
// submission saw nothing registered since; from the pools otherwise.
ResolveEntry& resolve_known(RenderContext& rc, uint64_t handle, uint64_t gen) {
  if (rc.replay.handle_resolves.empty()) rc.replay.handle_resolves.resize(kHandleResolves);
  ResolveEntry& h = *handle_entry(rc, handle);
  if (restamp(rc, h, rc.replay.handle_epoch, gen, handle)) {
    h.resolved = resolve_handle(handle);
    h.record_hint = h.resolved.texture ? h.resolved.texture->gpu : nullptr;
    h.view_shape = ResolveEntry::kNoShape;
  }
  return h;
}

// Out of line, so that the entry found current costs its compares alone.
[[gnu::noinline]] void refresh(RenderContext& rc, ResolveEntry& e, uint64_t handle, uint64_t gen) {
  ResolveEntry& h = resolve_known(rc, handle, gen);
  take(e.resolved, h.resolved);
  e.source = &h;
}

// The armed cache's entry for the binding, resolved again when stale;
// null for a binding outside the armed layout.
// Inline in both readers: every pass over a draw's textures asks it.
[[gnu::always_inline]] inline const ResolveEntry* cached(const pipeline::BindingDesc& binding, uint64_t handle,
                                                       const uint64_t* word) {
  RenderContext& rc = render_context();
  ResolveEntry* e = armed_entry(rc, binding);
  if (!e) return nullptr;
  const uint64_t gen = gpu::g_bind_gen.load(std::memory_order_acquire);
  if (restamp(rc, *e, rc.replay.resolve_epoch, gen, handle))
    refresh(rc, *e, handle, gen);
  else
    split_count(kSplitFromArray);
  if (word) {
    rc.replay.resolve_last_binding = &binding;
    rc.replay.resolve_last_entry = e;
    rc.replay.resolve_last_word = word;
    rc.replay.resolve_last_epoch = rc.replay.resolve_epoch;
  }
  return e;
}

}  // namespace

gpu::Texture* handle_texture(uint64_t handle) {
  RenderContext& rc = render_context();
  return resolve_known(rc, handle, gpu::g_bind_gen.load(std::memory_order_acquire)).resolved.texture;
}

void note_handle_hints(uint64_t handle, const void* slot, const void* words) {
  // The handle table's entry, while it still holds the handle.
  ResolveEntry* h = handle_entry(render_context(), handle);
  if (!h || h->handle != handle) return;
  h->set_hints[0] = slot;
  h->set_hints[1] = words;
}

const uint64_t* texture_handle_word(const pipeline::BindingDesc& binding) {
  const uint64_t* word = nullptr;
  texture_handle(binding, &word);
  return word;
}

const TexResolved& detail::resolve_texture_anew(const pipeline::BindingDesc& binding) {
  const uint64_t* word = nullptr;
  const uint64_t handle = texture_handle(binding, &word);
  if (const ResolveEntry* e = cached(binding, handle, word)) return e->resolved;
  TexResolved& spare = render_context().replay.resolve_spare;
  spare = resolve_handle(handle);
  return spare;
}

gpu::Texture* detail::resolved_texture_anew(const pipeline::BindingDesc& binding) {
  const uint64_t* word = nullptr;
  const uint64_t handle = texture_handle(binding, &word);
  const ResolveEntry* e = cached(binding, handle, word);
  return e ? e->resolved.texture : resolve_handle(handle).texture;
}

TexResolved resolve_image(const pipeline::BindingDesc& binding) {
  TexResolved out;
  const shader_cache::DescriptorBinding* d = reflected(binding);
  if (!d || (d->meaning != shader_cache::BindingMeaning::image && d->meaning != shader_cache::BindingMeaning::texture_in_buffer)) return out;
  texture_entry(binding_handle(binding, true), out);
  return out;
}

VkImageView sampled_view(const pipeline::BindingDesc& binding, const shader_cache::DescriptorBinding& d,
                         const TexResolved& resolved, gpu::Texture* t, bool one_slice) {
  RenderContext& rc = render_context();
  // The handle table's entry, while it still holds the resolution the armed
  // one took (mostly the binding just resolved).
  const ResolveEntry* e = armed_entry_of(rc, binding);
  ResolveEntry* h = e && &e->resolved == &resolved ? e->source : nullptr;
  if (h && (h->handle != e->handle || h->epoch != rc.replay.handle_epoch || h->bind_gen != e->bind_gen)) h = nullptr;
  // Programs sampling a texture alike share it.
  const uint64_t shape = view_shape(d, one_slice);
  if (h && h->view_shape == shape) {
    const texture::LastSampledView last = texture::tex_last_sampled_view(t);
    if (last.view == h->view && last.serial == h->view_serial) return last.view;
  }
  const VkImageView v = texture::tex_sampled_view(t, make_request(d, resolved, one_slice));
  if (!h) return v;
  const texture::LastSampledView last = texture::tex_last_sampled_view(t);
  // Kept only when the texture kept it for this request too.
  if (v && last.view == v) {
    h->view_shape = shape;
    h->view_serial = last.serial;
    h->view = v;
  } else {
    h->view_shape = ResolveEntry::kNoShape;
  }
  return v;
}

uint64_t view_shape(const shader_cache::DescriptorBinding& d, bool one_slice) {
  return uint64_t{d.dim} | uint64_t{d.arrayed} << 8 | uint64_t{d.depth} << 16 | uint64_t{d.sampled_scalar} << 24 |
         uint64_t{one_slice} << 32;
}

texture::ViewRequest make_request(const shader_cache::DescriptorBinding& d, const TexResolved& r, bool one_slice) {
  texture::ViewRequest q;
  switch (d.dim) {
    case 0:
      q.view_type = d.arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
      break;
    case 1:
      q.view_type = d.arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
      break;
    case 2:
      q.view_type = VK_IMAGE_VIEW_TYPE_3D;
      break;
    case 3:
      q.view_type = d.arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
      break;
    default:
      q.view_type = VK_IMAGE_VIEW_TYPE_2D;
      break;
  }
  q.depth_binding = d.depth;
  uint32_t swizzle[4] = {2, 3, 4, 5};
  uint32_t ds_mode = 0;
  if (r.texture) {
    for (int i = 0; i < 4; ++i) swizzle[i] = static_cast<uint32_t>(r.texture->info.swizzle[i]);
    ds_mode = static_cast<uint32_t>(r.texture->info.depth_stencil_mode);
  }
  if (r.has_view) {
    const gpu::TextureViewInfo& v = r.view;
    if (v.levels_set) {
      q.base_level = static_cast<uint32_t>(v.base_level);
      q.level_count = static_cast<uint32_t>(v.level_count);
    }
    if (v.layers_set && !one_slice) {
      q.base_layer = static_cast<uint32_t>(v.first_layer);
      q.layer_count = static_cast<uint32_t>(v.layer_count);
    }
    if (v.format_set) {
      const gpu::FormatInfo* f = gpu::format_info(static_cast<int>(v.format));
      q.view_format = f ? static_cast<VkFormat>(f->vk) : VK_FORMAT_UNDEFINED;
    }
    if (v.swizzle_set) std::memcpy(swizzle, v.swizzle, sizeof swizzle);
    if (v.depth_stencil_mode_set) ds_mode = v.depth_stencil_mode;
  }
  q.swizzle = {gpu::vk_swizzle(static_cast<int>(swizzle[0])), gpu::vk_swizzle(static_cast<int>(swizzle[1])),
               gpu::vk_swizzle(static_cast<int>(swizzle[2])), gpu::vk_swizzle(static_cast<int>(swizzle[3]))};
  q.depth_aspect = ds_mode == 0 ? 1 : 0;
  q.sample_kind = d.sampled_scalar >= 1 && d.sampled_scalar <= 3 ? d.sampled_scalar : 0;
  return q;
}

uint64_t detail::resolve_lookups() { return render_context().replay.resolve_lookups; }

void detail::resolve_reset() {
  RenderContext& rc = render_context();
  detail::resolve_once.store(-1, std::memory_order_release);
  rc.replay.resolve_epoch = 0;
  rc.replay.resolve_layout = nullptr;
  rc.replay.resolve_cache.clear();
  rc.replay.resolve_last_binding = nullptr;
  rc.replay.resolve_last_entry = nullptr;
  rc.replay.resolve_last_word = nullptr;
  rc.replay.handle_resolves.clear();
  rc.replay.resolve_lookups = 0;
}

}  // namespace zolt::nvn::replay
