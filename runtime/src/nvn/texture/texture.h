// The texture pipeline's image interface: what the replay, the device and
// the GPU core ask of a guest texture's Vulkan image. Everything here runs
// on the render thread unless said otherwise; a texture that has no image
// answers null, 0 or false and the caller binds a substitute.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::nvn::be {
class Texture;
struct TexGpu;
}  // namespace zolt::nvn::be

namespace zolt::nvn::be::gpu {

struct Frame;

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

// The texture's record, its image made at scale 1 on first use; null when
// it cannot be made (remembered: later calls answer null at once).
TexGpu* tex_gpu(Texture* texture);
// For a render target: eligible targets are made at the render scale.
TexGpu* tex_gpu_attachment(Texture* texture);
// Made at `scale` when this call makes it.
TexGpu* tex_gpu_scaled(Texture* texture, float scale);
// Drops one sharer; the last one destroys the image and its views.
void tex_destroy(TexGpu* gpu);
// Destroys every image, view and dummy; the back end is stopping.
void tex_shutdown();

// The configured render scale (1: nothing is scaled).
float render_scale();
// The scale the image was made at; 1 without a live image.
float tex_scale(Texture* texture);
// The scale the texture should have now.
float tex_scale_wanted(Texture* texture);
// Remakes the image at `scale`, copying its content where the format
// allows; true when the image now has that scale. `reason` is logged.
bool tex_rescale(Texture* texture, Frame& frame, float scale, const char* reason);

// --- content -------------------------------------------------------------------

// Uploads the texture's storage when the CPU wrote it since the last
// upload; the caller has ended any open pass.
void tex_ensure_current(Texture* texture, Frame& frame);
// The image holds the texture's current content.
bool tex_current_on_gpu(Texture* texture);
// Once per submission: finds textures the CPU wrote meanwhile.
void tex_poll_cpu_writes();
// Any thread: the CPU wrote the texture's storage.
void mark_texture_cpu_dirty(Texture* texture);

// --- layouts and generations ----------------------------------------------------

// UNDEFINED without a live image; makes nothing.
VkImageLayout tex_layout(Texture* texture);
// DEPTH_STENCIL_READ_ONLY for depth and stencil formats, else SHADER_READ_ONLY.
VkImageLayout tex_sampled_layout(Texture* texture);
// A whole-image move; nothing when the image is already there.
void tex_transition(Texture* texture, Frame& frame, VkImageLayout layout);
// The same, but a writable layout renews only that level's generation.
void tex_transition_attach(Texture* texture, Frame& frame, VkImageLayout layout, uint32_t level);
// The GPU wrote a level (every level when negative).
void tex_mark_gpu_written(Texture* texture, int level);
// Changes whenever the level may have been written; 0 without a live image.
uint64_t tex_write_gen(Texture* texture, uint32_t level);

// --- queries --------------------------------------------------------------------

VkImage tex_image(Texture* texture);
VkFormat tex_vk_format(Texture* texture);
// COLOR without an image.
VkImageAspectFlags tex_aspect(Texture* texture);
// From the texture's format; makes nothing.
bool tex_is_depth(Texture* texture);
// The texture's own counts; make nothing.
uint32_t tex_levels(Texture* texture);
uint32_t tex_layers(Texture* texture);
bool tex_has_storage(Texture* texture);
// The guest size of a level.
VkExtent3D tex_extent(Texture* texture, uint32_t level);
// The image's size of a level (scaled when the image is).
VkExtent3D tex_image_extent(Texture* texture, uint32_t level);

// --- views -----------------------------------------------------------------------

// Null when the request cannot be met (logged once per texture and reason).
VkImageView tex_sampled_view(Texture* texture, const ViewRequest& request);
VkImageView tex_attachment_view(Texture* texture, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                                VkFormat view_format);
// The format tex_attachment_view gives such a view; UNDEFINED without an image.
VkFormat tex_attachment_format(Texture* texture, VkFormat view_format);
// Level 0, layer 0, in the linear partner of an sRGB format.
VkImageView tex_present_view(Texture* texture);
// A 1x1 substitute of that view type, made once.
VkImageView dummy_view(VkImageViewType type, bool depth);
// Nearest filtering, clamp to edge; made once.
VkSampler dummy_sampler();

// --- buffers (GPU core) ----------------------------------------------------------

// Destroys at once the cached buffer views over `buffer`.
void buffer_views_forget(VkBuffer buffer);
// Hands the cached buffer views over `buffer` to deferred destruction.
void forget_buffer_views(VkBuffer buffer);

}  // namespace zolt::nvn::be::gpu
