#include "gfx/picture_vk.h"

#include <vector>

#include "core/gauge.h"
#include "gfx/vk_gauges.h"

namespace zolt::gfx::picture {

VkSampler make_sampler(VkDevice dev, VkFilter filter) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter;
  info.minFilter = filter;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.maxLod = 0;
  VkSampler s = VK_NULL_HANDLE;
  if (vkCreateSampler(dev, &info, nullptr, &s) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_samplers().add();
  return s;
}

void destroy_sampler(VkDevice dev, VkSampler& s) {
  if (!s) return;
  vkDestroySampler(dev, s, nullptr);
  vk_gauge_samplers().sub();
  s = VK_NULL_HANDLE;
}

VkDescriptorSetLayout make_set_layout(VkDevice dev, const VkDescriptorType* types, uint32_t count,
                                      VkShaderStageFlags stage) {
  std::vector<VkDescriptorSetLayoutBinding> bindings(count);
  for (uint32_t i = 0; i < count; ++i) bindings[i] = {i, types[i], 1, stage, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = count;
  info.pBindings = bindings.data();
  VkDescriptorSetLayout l = VK_NULL_HANDLE;
  if (vkCreateDescriptorSetLayout(dev, &info, nullptr, &l) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_descriptor_set_layouts().add();
  return l;
}

void destroy_set_layout(VkDevice dev, VkDescriptorSetLayout& l) {
  if (!l) return;
  vkDestroyDescriptorSetLayout(dev, l, nullptr);
  vk_gauge_descriptor_set_layouts().sub();
  l = VK_NULL_HANDLE;
}

VkPipelineLayout make_pipeline_layout(VkDevice dev, VkDescriptorSetLayout set, VkShaderStageFlags stage,
                                      uint32_t push_bytes) {
  const VkPushConstantRange range{stage, 0, push_bytes};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = 1;
  info.pSetLayouts = &set;
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &range;
  VkPipelineLayout l = VK_NULL_HANDLE;
  if (vkCreatePipelineLayout(dev, &info, nullptr, &l) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_pipeline_layouts().add();
  return l;
}

void destroy_pipeline_layout(VkDevice dev, VkPipelineLayout& l) {
  if (!l) return;
  vkDestroyPipelineLayout(dev, l, nullptr);
  vk_gauge_pipeline_layouts().sub();
  l = VK_NULL_HANDLE;
}

VkDescriptorPool make_pool(VkDevice dev, uint32_t max_sets, const VkDescriptorPoolSize* sizes, uint32_t count) {
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.maxSets = max_sets;
  info.poolSizeCount = count;
  info.pPoolSizes = sizes;
  VkDescriptorPool p = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(dev, &info, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_descriptor_pools().add();
  return p;
}

void destroy_pool(VkDevice dev, VkDescriptorPool& p, uint32_t sets) {
  if (!p) return;
  vkDestroyDescriptorPool(dev, p, nullptr);
  vk_gauge_descriptor_pools().sub();
  vk_gauge_descriptor_sets().sub(sets);
  p = VK_NULL_HANDLE;
}

bool allocate_sets(VkDevice dev, VkDescriptorPool pool, VkDescriptorSetLayout layout, uint32_t count,
                   VkDescriptorSet* out) {
  std::vector<VkDescriptorSetLayout> layouts(count, layout);
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorPool = pool;
  info.descriptorSetCount = count;
  info.pSetLayouts = layouts.data();
  if (vkAllocateDescriptorSets(dev, &info, out) != VK_SUCCESS) {
    for (uint32_t i = 0; i < count; ++i) out[i] = VK_NULL_HANDLE;
    return false;
  }
  vk_gauge_descriptor_sets().add(count);
  return true;
}

VkShaderModule make_module(VkDevice dev, const uint32_t* code, size_t bytes) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = bytes;
  info.pCode = code;
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(dev, &info, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_shader_modules().add();
  return m;
}

void destroy_module(VkDevice dev, VkShaderModule& m) {
  if (!m) return;
  vkDestroyShaderModule(dev, m, nullptr);
  vk_gauge_shader_modules().sub();
  m = VK_NULL_HANDLE;
}

VkPipeline make_compute(VkDevice dev, VkPipelineLayout layout, VkShaderModule module) {
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layout;
  VkPipeline p = VK_NULL_HANDLE;
  if (vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_pipelines().add();
  return p;
}

VkPipeline make_fullscreen(VkDevice dev, VkPipelineLayout layout, VkFormat format, VkShaderModule vert,
                           VkShaderModule frag, bool blend, VkPrimitiveTopology topology) {
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vert;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = frag;
  stages[1].pName = "main";
  VkPipelineVertexInputStateCreateInfo vertex{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = topology;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  if (blend) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  VkPipelineColorBlendStateCreateInfo blending{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blending.attachmentCount = 1;
  blending.pAttachments = &attachment;
  const VkDynamicState states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = states;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blending;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  VkPipeline p = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_pipelines().add();
  return p;
}

void destroy_pipeline(VkDevice dev, VkPipeline& p) {
  if (!p) return;
  vkDestroyPipeline(dev, p, nullptr);
  vk_gauge_pipelines().sub();
  p = VK_NULL_HANDLE;
}

void write_image(VkDevice dev, VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkSampler sampler,
                 VkImageView view, VkImageLayout layout) {
  const VkDescriptorImageInfo image{sampler, view, layout};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = binding;
  write.descriptorCount = 1;
  write.descriptorType = type;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(dev, 1, &write, 0, nullptr);
}

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                   VkAccessFlags2 dst_access) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = src_stage;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stage;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

}  // namespace zolt::gfx::picture
