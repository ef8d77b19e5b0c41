// Vulkan objects the picture passes make alike, each counted in its
// object gauge; a null handle is a failure the caller names.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

namespace zolt::gfx::picture {

VkSampler make_sampler(VkDevice dev, VkFilter filter);
void destroy_sampler(VkDevice dev, VkSampler& s);

// One binding per type, all in `stage`.
VkDescriptorSetLayout make_set_layout(VkDevice dev, const VkDescriptorType* types, uint32_t count,
                                      VkShaderStageFlags stage);
void destroy_set_layout(VkDevice dev, VkDescriptorSetLayout& l);

VkPipelineLayout make_pipeline_layout(VkDevice dev, VkDescriptorSetLayout set, VkShaderStageFlags stage,
                                      uint32_t push_bytes);
void destroy_pipeline_layout(VkDevice dev, VkPipelineLayout& l);

VkDescriptorPool make_pool(VkDevice dev, uint32_t max_sets, const VkDescriptorPoolSize* sizes, uint32_t count);
// The sets go with the pool; their gauge moves by `sets`.
void destroy_pool(VkDevice dev, VkDescriptorPool& p, uint32_t sets);
bool allocate_sets(VkDevice dev, VkDescriptorPool pool, VkDescriptorSetLayout layout, uint32_t count,
                   VkDescriptorSet* out);

VkShaderModule make_module(VkDevice dev, const uint32_t* code, size_t bytes);
void destroy_module(VkDevice dev, VkShaderModule& m);

VkPipeline make_compute(VkDevice dev, VkPipelineLayout layout, VkShaderModule module);
// A full-screen pipeline for dynamic rendering into one `format` target;
// `blend`: source alpha over the destination.
VkPipeline make_fullscreen(VkDevice dev, VkPipelineLayout layout, VkFormat format, VkShaderModule vert,
                           VkShaderModule frag, bool blend,
                           VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
void destroy_pipeline(VkDevice dev, VkPipeline& p);

void write_image(VkDevice dev, VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkSampler sampler,
                 VkImageView view, VkImageLayout layout);

// One image barrier of a whole single-level colour image.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                   VkAccessFlags2 dst_access);

}  // namespace zolt::gfx::picture
