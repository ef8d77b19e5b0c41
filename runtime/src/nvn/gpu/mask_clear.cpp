// Masked clears: the modules, the two pipeline caches and the draws.
#include "nvn/gpu/mask_clear.h"

#include <algorithm>
#include <string>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/picture_vk.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/mask_clear_frag_k0_l0.h"
#include "nvn/gpu/mask_clear_frag_k0_l1.h"
#include "nvn/gpu/mask_clear_frag_k0_l2.h"
#include "nvn/gpu/mask_clear_frag_k0_l3.h"
#include "nvn/gpu/mask_clear_frag_k0_l4.h"
#include "nvn/gpu/mask_clear_frag_k0_l5.h"
#include "nvn/gpu/mask_clear_frag_k0_l6.h"
#include "nvn/gpu/mask_clear_frag_k0_l7.h"
#include "nvn/gpu/mask_clear_frag_k1_l0.h"
#include "nvn/gpu/mask_clear_frag_k1_l1.h"
#include "nvn/gpu/mask_clear_frag_k1_l2.h"
#include "nvn/gpu/mask_clear_frag_k1_l3.h"
#include "nvn/gpu/mask_clear_frag_k1_l4.h"
#include "nvn/gpu/mask_clear_frag_k1_l5.h"
#include "nvn/gpu/mask_clear_frag_k1_l6.h"
#include "nvn/gpu/mask_clear_frag_k1_l7.h"
#include "nvn/gpu/mask_clear_frag_k2_l0.h"
#include "nvn/gpu/mask_clear_frag_k2_l1.h"
#include "nvn/gpu/mask_clear_frag_k2_l2.h"
#include "nvn/gpu/mask_clear_frag_k2_l3.h"
#include "nvn/gpu/mask_clear_frag_k2_l4.h"
#include "nvn/gpu/mask_clear_frag_k2_l5.h"
#include "nvn/gpu/mask_clear_frag_k2_l6.h"
#include "nvn/gpu/mask_clear_frag_k2_l7.h"
#include "nvn/gpu/mask_clear_vert.h"

namespace zolt::nvn::gpu {
namespace {

constexpr const char* kMaskClearTag = "mask_clear";
// Eight 32-bit words, of which record fills the first four and zeroes the rest. The layout's range
// and the push in record both use this size and must agree. It is well below the 128 bytes every
// Vulkan device offers.
constexpr uint32_t kPushBytes = 32;

// The size is in bytes, as sizeof gives it, not a count of words.
struct Code {
  const uint32_t* words;
  size_t bytes;
};

// Indexed by kind, then by attachment index, the same way init fills fragment_ and pipeline_for
// reads it. Swapped entries would compile and pair a pipeline with the wrong module. An entry left
// out would be zero-filled and reach make_module as null words.
const Code kFragments[gpu::MaskClear::kKinds][gpu::MaskClear::kLocations] = {
    {{kMaskClearFrag_k0_l0, sizeof kMaskClearFrag_k0_l0}, {kMaskClearFrag_k0_l1, sizeof kMaskClearFrag_k0_l1}, {kMaskClearFrag_k0_l2, sizeof kMaskClearFrag_k0_l2}, {kMaskClearFrag_k0_l3, sizeof kMaskClearFrag_k0_l3}, {kMaskClearFrag_k0_l4, sizeof kMaskClearFrag_k0_l4}, {kMaskClearFrag_k0_l5, sizeof kMaskClearFrag_k0_l5}, {kMaskClearFrag_k0_l6, sizeof kMaskClearFrag_k0_l6}, {kMaskClearFrag_k0_l7, sizeof kMaskClearFrag_k0_l7}},
    {{kMaskClearFrag_k1_l0, sizeof kMaskClearFrag_k1_l0}, {kMaskClearFrag_k1_l1, sizeof kMaskClearFrag_k1_l1}, {kMaskClearFrag_k1_l2, sizeof kMaskClearFrag_k1_l2}, {kMaskClearFrag_k1_l3, sizeof kMaskClearFrag_k1_l3}, {kMaskClearFrag_k1_l4, sizeof kMaskClearFrag_k1_l4}, {kMaskClearFrag_k1_l5, sizeof kMaskClearFrag_k1_l5}, {kMaskClearFrag_k1_l6, sizeof kMaskClearFrag_k1_l6}, {kMaskClearFrag_k1_l7, sizeof kMaskClearFrag_k1_l7}},
    {{kMaskClearFrag_k2_l0, sizeof kMaskClearFrag_k2_l0}, {kMaskClearFrag_k2_l1, sizeof kMaskClearFrag_k2_l1}, {kMaskClearFrag_k2_l2, sizeof kMaskClearFrag_k2_l2}, {kMaskClearFrag_k2_l3, sizeof kMaskClearFrag_k2_l3}, {kMaskClearFrag_k2_l4, sizeof kMaskClearFrag_k2_l4}, {kMaskClearFrag_k2_l5, sizeof kMaskClearFrag_k2_l5}, {kMaskClearFrag_k2_l6, sizeof kMaskClearFrag_k2_l6}, {kMaskClearFrag_k2_l7, sizeof kMaskClearFrag_k2_l7}}
};

using gfx::picture::destroy_module;
using gfx::picture::destroy_pipeline;
using gfx::picture::make_module;

// The false result lets a caller log and leave in a single return statement.
bool fail(const char* what) {
  logf(LogLevel::error, kMaskClearTag, "%s failed", what);
  return false;
}

// Accepts 1, 2, 4, 8, 16, 32 and 64, which are exactly the values of VkSampleCountFlagBits, so the
// cast in PipelineParts is valid. A power of two shares no bit with itself less one: 4 & 3 is 0,
// but 6 & 5 is 4.
bool samples_ok(uint32_t samples) { return samples >= 1 && samples <= 64 && (samples & (samples - 1)) == 0; }

// The rectangle with its origin clipped at 0; false when nothing is left.
bool clip(const VkRect2D& rect, VkViewport* viewport, VkRect2D* scissor) {
  // Done in 64 bits because a signed offset plus an unsigned 32-bit extent can overflow 32 bits.
  const int64_t x = rect.offset.x, y = rect.offset.y;
  const int64_t x1 = x + rect.extent.width, y1 = y + rect.extent.height;
  // Vulkan forbids a negative scissor offset, so the part left of or above the origin is cut away
  // and the far edge stays put: offset -10 with extent 30 becomes offset 0 with extent 20.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  // Catches a zero extent as well as a rectangle wholly at negative coordinates. The outputs are
  // not written then.
  if (x0 >= x1 || y0 >= y1) return false;
  *scissor = {{static_cast<int32_t>(x0), static_cast<int32_t>(y0)},
              {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}};
  *viewport = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0),
               static_cast<float>(y1 - y0), 0.0f, 1.0f};
  return true;
}

// What both pipelines share; the caller fills stages, blending, depth and
// rendering.
struct PipelineParts {
  // Left without bindings or attributes, so no vertex buffer is needed and the vertex shader has
  // to produce its positions on its own.
  VkPipelineVertexInputStateCreateInfo vertex{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  explicit PipelineParts(uint32_t samples) {
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    // Only the counts are fixed here; the viewport and scissor values are dynamic state that both
    // record methods set before drawing.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling the winding of the triangle cannot make the clear vanish.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // Vulkan wants a line width of 1 here even though no lines are drawn, unless wide lines are
    // enabled or the width is dynamic.
    raster.lineWidth = 1;
    multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(samples);
  }
  // Stores pointers to this object's own members, so the object must stay alive and in place until
  // the pipeline has been created.
  void into(VkGraphicsPipelineCreateInfo& info) const {
    info.pVertexInputState = &vertex;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
  }
};

}  // namespace

// Builds the cache key for a depth/stencil pipeline. Colour formats 37 and 97, depth format 129
// with both flags set and 4 samples give "37,97,|129sd|4". The separators keep 3 and 7 apart from
// 37. The clear depth, stencil mask and stencil reference are left out because they are set at
// record time and need no pipeline of their own.
std::string ds_clear_key(const VkFormat* colour_formats, uint32_t colour_count, VkFormat ds_format, bool stencil,
                         uint32_t samples, bool depth) {
  std::string key;
  for (uint32_t i = 0; i < colour_count; ++i) key += std::to_string(static_cast<int32_t>(colour_formats[i])) + ",";
  key += "|" + std::to_string(static_cast<int32_t>(ds_format));
  key += stencil ? "s" : "-";
  key += depth ? "d" : "-";
  key += "|" + std::to_string(samples);
  return key;
}

// Shutdown uses the device, so the device must outlive this object unless shutdown was called
// earlier.
MaskClear::~MaskClear() { shutdown(); }

bool gpu::MaskClear::init(gfx::Device& device) {
  // A second call succeeds without doing anything, even if it names another device; shutdown has
  // to come first to switch.
  if (device_) return true;
  // Set before anything is created, because shutdown returns at once without a device and could
  // not clean up after a failed step.
  device_ = &device;
  const VkDevice dev = device.device;
  vertex_ = make_module(dev, kMaskClearVert, sizeof kMaskClearVert);
  // The comma runs shutdown first and then returns fail's false. With device_ null again, init can
  // be tried anew.
  if (!vertex_) return shutdown(), fail("vertex shader module");
  for (uint32_t k = 0; k < kKinds; ++k) {
    for (uint32_t l = 0; l < kLocations; ++l) {
      fragment_[k][l] = make_module(dev, kFragments[k][l].words, kFragments[k][l].bytes);
      if (!fragment_[k][l]) return shutdown(), fail("fragment shader module");
    }
  }
  const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushBytes};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(dev, &info, nullptr, &layout_) != VK_SUCCESS) {
    // Nulled so that shutdown neither destroys a layout that was never made nor lowers its gauge.
    layout_ = VK_NULL_HANDLE;
    return shutdown(), fail("pipeline layout");
  }
  vk_gauge_pipeline_layouts().add();
  return true;
}

void gpu::MaskClear::shutdown() {
  if (!device_) return;
  // Submitted command buffers may still use these pipelines, and Vulkan forbids destroying them
  // until that work has finished.
  device_->wait_idle();
  const VkDevice dev = device_->device;
  for (auto& [key, p] : colour_) destroy_pipeline(dev, p);
  colour_.clear();
  for (auto& [key, p] : depth_stencil_) destroy_pipeline(dev, p);
  depth_stencil_.clear();
  if (layout_) {
    vkDestroyPipelineLayout(dev, layout_, nullptr);
    vk_gauge_pipeline_layouts().sub();
    layout_ = VK_NULL_HANDLE;
  }
  for (auto& kind : fragment_) {
    for (VkShaderModule& m : kind) destroy_module(dev, m);
  }
  destroy_module(dev, vertex_);
  // Cleared last, which turns a repeated shutdown, such as the one from the destructor, into a
  // no-op.
  device_ = nullptr;
}

// Returns the cached colour pipeline for the key or creates it. A failure is not cached, so the
// next call with the same key tries, and logs, again.
VkPipeline gpu::MaskClear::pipeline_for(const Key& key) {
  if (const auto it = colour_.find(key); it != colour_.end()) return it->second;
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_[key.kind][key.index];
  stages[1].pName = "main";
  const PipelineParts parts(key.samples);
  VkPipelineColorBlendAttachmentState attachments[kLocations] = {};
  // The other attachments keep a write mask of 0 and so their contents: index 2 of 4 with mask 5
  // writes only red and blue of attachment 2. Vulkan accepts blend entries that differ like this
  // only with the independentBlend feature enabled.
  attachments[key.index].colorWriteMask = key.mask & 15;
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = key.count;
  blend.pAttachments = attachments;
  const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkFormat formats[kLocations];
  // Each of the count attachments is declared with the same format, so the rendering this is
  // recorded into must match that. Entries past count stay unset and are not read.
  std::fill(formats, formats + key.count, static_cast<VkFormat>(key.format));
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = key.count;
  rendering.pColorAttachmentFormats = formats;
  // The formats chained here stand in for a render pass, which dynamic rendering does without. No
  // depth or stencil format is given, so this pipeline is meant for rendering with colour
  // attachments only.
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = 2;
  info.pStages = stages;
  parts.into(info);
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout_;
  VkPipeline p = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device_->device, VK_NULL_HANDLE, 1, &info, nullptr, &p) != VK_SUCCESS) {
    logf(LogLevel::error, kMaskClearTag, "graphics pipeline failed (format %d, %u/%u attachments, mask 0x%x, kind %u)",
         key.format, key.index, key.count, key.mask, key.kind);
    return VK_NULL_HANDLE;
  }
  vk_gauge_pipelines().add();
  colour_.emplace(key, p);
  return p;
}

VkPipeline gpu::MaskClear::ds_pipeline_for(const VkFormat* colour_formats, uint32_t colour_count, VkFormat ds_format,
                                      bool stencil, uint32_t samples, bool depth) {
  const std::string key = ds_clear_key(colour_formats, colour_count, ds_format, stencil, samples, depth);
  if (const auto it = depth_stencil_.find(key); it != depth_stencil_.end()) return it->second;
  // There is no fragment stage: depth and stencil are written by fixed-function tests, and no
  // colour output is wanted.
  VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
  stage.module = vertex_;
  stage.pName = "main";
  const PipelineParts parts(samples);
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // Vulkan writes depth only while the depth test is on, so the test stays enabled and is made to
  // pass always; depthWriteEnable alone decides whether depth changes.
  ds.depthTestEnable = VK_TRUE;
  ds.depthWriteEnable = depth ? VK_TRUE : VK_FALSE;
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  ds.stencilTestEnable = stencil ? VK_TRUE : VK_FALSE;
  VkStencilOpState face{};
  // Every outcome replaces, so the stencil reference is written whatever the tests say. Write mask
  // and reference stay 0 here because both are dynamic.
  face.failOp = VK_STENCIL_OP_REPLACE;
  face.passOp = VK_STENCIL_OP_REPLACE;
  face.depthFailOp = VK_STENCIL_OP_REPLACE;
  face.compareOp = VK_COMPARE_OP_ALWAYS;
  face.compareMask = 0xff;
  ds.front = face;
  ds.back = face;
  // Zero write masks keep the colour attachments untouched. They are declared only so that the
  // pipeline matches the rendering in progress.
  VkPipelineColorBlendAttachmentState attachments[kLocations] = {};
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = colour_count;
  blend.pAttachments = attachments;
  const VkDynamicState dynamic_states[4] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                            VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 4;
  dynamic.pDynamicStates = dynamic_states;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = colour_count;
  rendering.pColorAttachmentFormats = colour_formats;
  // Given even when only stencil is cleared, since it describes the attachment in use and not what
  // is written.
  rendering.depthAttachmentFormat = ds_format;
  rendering.stencilAttachmentFormat = stencil ? ds_format : VK_FORMAT_UNDEFINED;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = 1;
  info.pStages = &stage;
  parts.into(info);
  info.pDepthStencilState = &ds;
  info.pColorBlendState = colour_count ? &blend : nullptr;
  info.pDynamicState = &dynamic;
  info.layout = layout_;
  VkPipeline p = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device_->device, VK_NULL_HANDLE, 1, &info, nullptr, &p) != VK_SUCCESS) {
    logf(LogLevel::error, kMaskClearTag, "depth/stencil clear pipeline failed (depth format %d, stencil %d, %u colour attachments)",
         static_cast<int32_t>(ds_format), stencil ? 1 : 0, colour_count);
    return VK_NULL_HANDLE;
  }
  vk_gauge_pipelines().add();
  depth_stencil_.emplace(key, p);
  return p;
}

// Records one colour clear into cmd, which must already be inside a matching rendering. False
// means bad arguments, no init or a failed pipeline; true also covers a clear with nothing to do.
// The pipeline, viewport, scissor and push constants stay changed afterwards, so the caller has to
// set its own again.
bool gpu::MaskClear::record(VkCommandBuffer cmd, VkFormat format, uint32_t count, uint32_t index, uint32_t mask,
                       uint32_t kind, const uint32_t* value, VkRect2D rect, uint32_t samples) {
  // With count at most kLocations and index below count, the array accesses in pipeline_for stay
  // in bounds.
  if (count < 1 || count > kLocations || !device_ || index >= count || kind >= kKinds || !samples_ok(samples)) {
    return false;
  }
  VkViewport viewport;
  VkRect2D scissor;
  if ((mask & 15) == 0 || !clip(rect, &viewport, &scissor)) return true;
  // Only the low four mask bits enter the key, so masks 0x0f and 0xff share one pipeline.
  const VkPipeline p = pipeline_for({static_cast<int32_t>(format), count, index, mask & 15, kind, samples});
  if (!p) return false;
  uint32_t push[kPushBytes / 4] = {};
  // Value must point at four words, which are copied bit for bit without conversion. Null clears
  // with zeros.
  if (value) std::copy(value, value + 4, push);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushBytes, push);
  // Three vertices of a strip make one triangle, and the scissor confines it to the rectangle.
  vkCmdDraw(cmd, 3, 1, 0, 0);
  return true;
}

// Clears depth, stencil or both in a single draw, with the same meaning of the result and the same
// state left behind as record, plus the stencil mask and reference.
bool gpu::MaskClear::record_depth_stencil(VkCommandBuffer cmd, const VkFormat* colour_formats, uint32_t colour_count,
                                     VkFormat ds_format, bool stencil, uint32_t samples, bool depth, float depth_value,
                                     uint32_t stencil_mask, uint32_t stencil_value, VkRect2D rect) {
  if (samples == 0 || ds_format == VK_FORMAT_UNDEFINED || colour_count > kLocations || !device_ ||
      !samples_ok(samples)) {
    return false;
  }
  // Forced to 0 without stencil so that the test below sees nothing to write. With depth off, a
  // stencil mask of 0x100 also ends up as 0 and returns true without drawing.
  const uint32_t write_mask = stencil ? stencil_mask & 0xff : 0;
  VkViewport viewport;
  VkRect2D scissor;
  if ((!depth && write_mask == 0) || !clip(rect, &viewport, &scissor)) return true;
  const VkPipeline p = ds_pipeline_for(colour_formats, colour_count, ds_format, stencil, samples, depth);
  if (!p) return false;
  // The triangle's depth becomes the clear value.
  viewport.minDepth = viewport.maxDepth = std::clamp(depth_value, 0.0f, 1.0f);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  // The pipeline declares both as dynamic, so they are set at record time, and one pipeline serves
  // any mask and clear value.
  vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, write_mask);
  vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, stencil_value & 0xff);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  return true;
}

}  // namespace zolt::nvn::gpu
