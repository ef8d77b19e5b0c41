// The texture pipeline's image interface: what the replay, the device and
// the GPU core ask of a guest texture's Vulkan image. Everything here runs
// on the render thread unless said otherwise; a texture that has no image
// answers null, 0 or false and the caller binds a substitute.
#pragma once

#include <volk.h>

#include <cstdint>

#include "nvn/gpu/format_table.h"
#include "nvn/texture/tex_gpu.h"

namespace zolt::nvn::gpu {
struct SamplerInfo;
struct TextureViewInfo;
class Texture;
}
namespace zolt::nvn::gpu {
struct Frame;
}
namespace zolt::nvn::texture {

// The red channel of one texel in [0, 1] (NaN reads as 1); `read` is
// cleared, and 1 answered, for a format it cannot decode.
float dcmp_red(VkFormat format, const uint8_t* texel, bool* read);
}  // namespace zolt::nvn::texture

namespace zolt::nvn::texture {

// What a sampled view must be.
struct ViewRequest {
  int32_t view_type = VK_IMAGE_VIEW_TYPE_2D;
  uint8_t depth_binding = 0;  // the binding's depth flag; not read here
  uint32_t base_level = 0;
  uint32_t level_count = 0;  // 0: every level from base_level on
  uint32_t base_layer = 0;
  uint32_t layer_count = 0;  // 0: every layer from base_layer on
  VkFormat view_format = VK_FORMAT_UNDEFINED;  // the image's own when undefined
  VkComponentMapping swizzle{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                             VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  uint8_t depth_aspect = 1;  // depth-and-stencil images: depth when set, else stencil
  uint8_t sample_kind = 0;   // 0 as stored, 1 float, 2 signed, 3 unsigned
};

// --- images ------------------------------------------------------------------

// tex_gpu (the texture's record) and tex_ensure_current (its content
// uploaded) are inline in tex_gpu.h: the replay asks them for every texture
// a draw binds.
namespace detail {
TexGpu* tex_gpu_attachment_unmade(gpu::Texture* texture);
}
// For a render target: eligible targets are made at the render scale. A
// made record answers inline, as tex_gpu's does.
inline TexGpu* tex_gpu_attachment(gpu::Texture* t) {
  if (t && t->gpu) [[likely]]
    return tex::live_gpu(t);
  return detail::tex_gpu_attachment_unmade(t);
}
// Made at `scale` when this call makes it.
TexGpu* tex_gpu_scaled(gpu::Texture* texture, float scale);
// Drops one sharer; the last one destroys the image and its views.
void tex_destroy(TexGpu* gpu);
// Destroys every image, view and dummy; the back end is stopping.
void tex_shutdown();

// The configured render scale (1: nothing is scaled).
float render_scale();
// The scale the image was made at; 1 without a live image.
float tex_scale(gpu::Texture* texture);
// The scale the texture should have now.
float tex_scale_wanted(gpu::Texture* texture);
// Remakes the image at `scale`, copying its content where the format
// allows; true when the image now has that scale. `reason` is logged.
bool tex_rescale(gpu::Texture* texture, gpu::Frame& frame, float scale, const char* reason);

// --- content -------------------------------------------------------------------

// The image holds the texture's current content.
bool tex_current_on_gpu(gpu::Texture* texture);
// The image has attachment-feedback-loop usage; makes nothing.
bool tex_has_feedback_loop(gpu::Texture* texture);
// Remakes the image once with attachment-feedback-loop usage, copying its
// levels; true when the image now has that usage.
bool tex_enable_feedback_loop(gpu::Texture* texture, gpu::Frame& frame);
// Once per submission: finds textures the CPU wrote meanwhile.
void tex_poll_cpu_writes();
// Any thread: the CPU wrote the texture's storage.
void mark_texture_cpu_dirty(gpu::Texture* texture);

// --- converted copies and resolves -----------------------------------------

// A buffer-image copy between the buffer and an image kept in another
// format than the guest's, through a transient image and a blit (the
// render scale applied). The image is already in TRANSFER_DST (into it)
// or TRANSFER_SRC (out of it). False with a static `reason` when refused.
bool tex_copy_buffer_converted(gpu::Texture* texture, gpu::Frame& frame, VkBuffer buffer, const VkBufferImageCopy& region,
                               bool to_image, const char** reason);
// A multisample resolve into a single-sampled texture of another format,
// each side's region in its own image's scale. Source in TRANSFER_SRC,
// destination in TRANSFER_DST.
bool tex_resolve_converted(gpu::Texture* src, gpu::Texture* dst, gpu::Frame& frame, const VkImageResolve& region,
                           const char** reason);

// --- layouts and generations ----------------------------------------------------

// From the texture's format; makes nothing. Inline, as the next three are:
// a draw asks them of every texture it samples.
inline bool tex_is_depth(gpu::Texture* t) { return t && t->format && t->format->aspect != gpu::kAspectColor; }
// UNDEFINED without a live image; makes nothing.
inline VkImageLayout tex_layout(gpu::Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  return g ? g->layout : VK_IMAGE_LAYOUT_UNDEFINED;
}
// DEPTH_STENCIL_READ_ONLY for depth and stencil formats, else SHADER_READ_ONLY.
inline VkImageLayout tex_sampled_layout(gpu::Texture* t) {
  return tex_is_depth(t) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}
// A whole-image move; nothing when the image is already there.
void tex_transition(gpu::Texture* texture, gpu::Frame& frame, VkImageLayout layout);
// The same, but a writable layout renews only that level's generation.
void tex_transition_attach(gpu::Texture* texture, gpu::Frame& frame, VkImageLayout layout, uint32_t level);
// The GPU wrote a level (every level when negative).
void tex_mark_gpu_written(gpu::Texture* texture, int level);
// Changes whenever the level may have been written; 0 without a live image.
uint64_t tex_write_gen(gpu::Texture* texture, uint32_t level);

// --- queries --------------------------------------------------------------------

// Makes the record as tex_gpu does.
inline VkImage tex_image(gpu::Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g ? g->image.image : VK_NULL_HANDLE;
}
VkFormat tex_vk_format(gpu::Texture* texture);
// COLOR without an image.
VkImageAspectFlags tex_aspect(gpu::Texture* texture);
// The texture's own counts; make nothing.
uint32_t tex_levels(gpu::Texture* texture);
uint32_t tex_layers(gpu::Texture* texture);
bool tex_has_storage(gpu::Texture* texture);
// The guest size of a level.
VkExtent3D tex_extent(gpu::Texture* texture, uint32_t level);
// The image's size of a level (scaled when the image is).
VkExtent3D tex_image_extent(gpu::Texture* texture, uint32_t level);

// --- views -----------------------------------------------------------------------

// Null when the request cannot be met (logged once per texture and reason).
VkImageView tex_sampled_view(gpu::Texture* texture, const ViewRequest& request);
// What tex_sampled_view answered last for the texture and a serial unique
// to that answer; a null view when it has none (or no record).
struct LastSampledView {
  VkImageView view = VK_NULL_HANDLE;
  uint32_t serial = 0;
};
inline LastSampledView tex_last_sampled_view(gpu::Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  if (!g || !g->last_request_view) return {};
  return {g->last_request_view, g->last_request_serial};
}
VkImageView tex_attachment_view(gpu::Texture* texture, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                                VkFormat view_format);
// The format tex_attachment_view gives such a view; UNDEFINED without an image.
VkFormat tex_attachment_format(gpu::Texture* texture, VkFormat view_format);
// Level 0, layer 0, in the linear partner of an sRGB format.
VkImageView tex_present_view(gpu::Texture* texture);
// The format a storage view of the texture takes (0: the image's own).
VkFormat tex_storage_format(gpu::Texture* texture, VkFormat requested);

// --- substitutes -----------------------------------------------------------------

// A 1x1 substitute of that view type, made once.
VkImageView dummy_view(VkImageViewType type, bool depth);
// A black 2D or 2D-array image of the texture's size, so size queries see
// it; null for any other type or a size the device cannot make.
VkImageView dummy_view_sized(VkImageViewType type, uint32_t width, uint32_t height, uint32_t layers);
// A cleared storage image in GENERAL layout; format 0 is RGBA8.
VkImageView dummy_storage_view(VkImageViewType type, VkFormat format);
// A 1x1 depth image holding the texture's first red value, for a colour
// texture sampled with a comparison sampler.
VkImageView dcmp_view(gpu::Texture* texture, VkImageViewType type);

// --- samplers --------------------------------------------------------------------

// Cached by the whole description; the dummy sampler when one cannot be made.
VkSampler sampler_for(const gpu::SamplerInfo& info);
// The same, with filtering lowered for an image format the device cannot
// filter linearly.
VkSampler sampler_for(const gpu::SamplerInfo& info, gpu::Texture* texture);
// Nearest filtering, clamp to edge; made once (retried while it fails).
VkSampler dummy_sampler();

// --- texel buffers -----------------------------------------------------------------

// The cached view of a buffer range; null (kept until the buffer is
// forgotten) when it cannot be made. Any thread.
VkBufferView make_buffer_view(VkBuffer buffer, uint64_t offset, uint64_t range, VkFormat format);
// A texel-buffer view over the texture's storage, reporting the address,
// byte range and format it used; null when it cannot be made.
// `sample_kind` as in ViewRequest.
VkBufferView tex_buffer_view(gpu::Texture* texture, const gpu::TextureViewInfo* view, int sample_kind, VkFormat format,
                             bool storage, uint64_t* out_address, uint64_t* out_size, VkFormat* out_format);
// A view of the first 0xffe0 bytes of the dummy buffer; R32_SFLOAT when
// the format is 0 or has no texel-buffer support.
VkBufferView dummy_buffer_view(VkFormat format, bool storage);

// --- buffers (GPU core) ----------------------------------------------------------

// Destroys at once the cached buffer views over `buffer`; for a buffer the
// GPU no longer uses. Any thread.
void buffer_views_forget(VkBuffer buffer);
// Hands the cached buffer views over `buffer` to deferred destruction. Any thread.
void forget_buffer_views(VkBuffer buffer);

}  // namespace zolt::nvn::texture
