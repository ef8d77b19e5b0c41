// The texture pipeline's calls the replay makes.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::nvn::be {
class Texture;
struct TexGpu;
}  // namespace zolt::nvn::be

namespace zolt::nvn::be::gpu {

struct Frame;

void tex_poll_cpu_writes();
TexGpu* tex_gpu(Texture* texture);
TexGpu* tex_gpu_attachment(Texture* texture);
float tex_scale(Texture* texture);
float tex_scale_wanted(Texture* texture);
void tex_rescale(Texture* texture, Frame& frame, float scale, const char* reason);
VkImageLayout tex_layout(Texture* texture);
void tex_transition(Texture* texture, Frame& frame, VkImageLayout layout);
void tex_transition_attach(Texture* texture, Frame& frame, VkImageLayout layout, uint32_t level);
void tex_mark_gpu_written(Texture* texture, int level);
VkImageView tex_attachment_view(Texture* texture, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                                VkFormat view_format);
VkFormat tex_attachment_format(Texture* texture, VkFormat view_format);
VkExtent3D tex_image_extent(Texture* texture, uint32_t level);
VkImageAspectFlags tex_aspect(Texture* texture);
VkFormat tex_vk_format(Texture* texture);

}  // namespace zolt::nvn::be::gpu
