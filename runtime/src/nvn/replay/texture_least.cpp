// Until the texture pipeline's images land: no texture has an image.
#include "nvn/replay/texture_calls.h"

namespace zolt::nvn::be::gpu {

void tex_poll_cpu_writes() {}
// Null here goes with the null views, zero extents and undefined formats below, so a caller sees
// one consistent answer: no image.
TexGpu* tex_gpu(Texture*) { return nullptr; }
TexGpu* tex_gpu_attachment(Texture*) { return nullptr; }
// Both scales are 1.0, so wanted and actual agree and sizes multiplied by either stay unchanged.
float tex_scale(Texture*) { return 1.0f; }
float tex_scale_wanted(Texture*) { return 1.0f; }
void tex_rescale(Texture*, Frame&, float, const char*) {}
VkImageLayout tex_layout(Texture*) { return VK_IMAGE_LAYOUT_UNDEFINED; }
void tex_transition(Texture*, Frame&, VkImageLayout) {}
void tex_transition_attach(Texture*, Frame&, VkImageLayout, uint32_t) {}
void tex_mark_gpu_written(Texture*, int) {}
VkImageView tex_attachment_view(Texture*, uint32_t, uint32_t, uint32_t, VkFormat) { return VK_NULL_HANDLE; }
VkFormat tex_attachment_format(Texture*, VkFormat) { return VK_FORMAT_UNDEFINED; }
// Zero in each dimension, so a caller must test before dividing by it.
VkExtent3D tex_image_extent(Texture*, uint32_t) { return {0, 0, 0}; }
VkImageAspectFlags tex_aspect(Texture*) { return 0; }
VkFormat tex_vk_format(Texture*) { return VK_FORMAT_UNDEFINED; }

}  // namespace zolt::nvn::be::gpu
