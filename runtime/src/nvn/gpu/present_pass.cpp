// The present pass: its fixed pipeline, the rectangles of one present, and
// the draw.
#include "nvn/gpu/present_pass.h"

#include <algorithm>
#include <cmath>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/picture_vk.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/present_frag.h"
#include "nvn/gpu/present_vert.h"

namespace zolt::nvn::gpu {
namespace {

// Draws one source image into one output image with a fixed full-screen pipeline. init() builds
// every Vulkan object once, and each record() turns the extents and crop into two rectangles,
// points the next descriptor set at the source view and hands the rectangles to the fragment stage
// as push constants. The rectangle arithmetic lives in a free function that touches no Vulkan
// object, so it can be run without a device. init() must succeed before record() draws anything,
// and a failed init() goes through shutdown(), which leaves the object ready for another attempt.
constexpr const char* kPresentPassTag = "present";

// The block pushed to the fragment stage: destination as fractions of the target, source rectangle
// in texels, then source width, source height and the flip flag. Field order and size have to
// match what the shader declares, so a change here needs the same change there.
struct PushConstants {
  float destination[4];
  float source[4];
  float size[4];
};
// Three groups of four floats are 48 bytes, within the 128 bytes of push constants that Vulkan
// guarantees.
static_assert(sizeof(PushConstants) == 48);

using gfx::picture::destroy_module;
using gfx::picture::make_fullscreen;
using gfx::picture::make_module;
using gfx::picture::make_sampler;

// Returns false in every case, so an error path can clean up, log and return in a single
// expression.
bool fail(const char* what) {
  logf(LogLevel::error, kPresentPassTag, "%s failed", what);
  return false;
}

}  // namespace

// Works out the source rectangle first, because the letterbox follows the shape of the crop and
// not that of the whole image. Both extents must be non-zero; record() checks that before it
// calls.
PresentGeometry present_geometry(VkExtent2D target, VkExtent2D source, const int* crop, bool keep_aspect,
                                 bool nearest_mode) {
  PresentGeometry g;
  const int64_t sw = source.width, sh = source.height;
  int64_t x0 = 0, y0 = 0, x1 = sw, y1 = sh;
  if (crop && crop[2] > 0 && crop[3] > 0) {
    // The start is held inside the image and the end at least one texel beyond it, so the
    // rectangle keeps an area. In a 1280 wide source, x 1200 with width 200 gives 1200 to 1280, 80
    // texels; x 2000 gives the last column, 1279 to 1280.
    x0 = std::clamp<int64_t>(crop[0], 0, sw - 1);
    y0 = std::clamp<int64_t>(crop[1], 0, sh - 1);
    // The sum is taken in 64 bits, since a large offset plus a large width could overflow an int.
    x1 = std::max(std::min<int64_t>(int64_t{crop[0]} + crop[2], sw), x0 + 1);
    y1 = std::max(std::min<int64_t>(int64_t{crop[1]} + crop[3], sh), y0 + 1);
  }
  g.source[0] = static_cast<float>(x0);
  g.source[1] = static_cast<float>(y0);
  g.source[2] = static_cast<float>(x1 - x0);
  g.source[3] = static_cast<float>(y1 - y0);

  const double tw = target.width, th = target.height;
  double dw = tw, dh = th;
  if (keep_aspect) {
    // The tighter side fills the target and the other shrinks. A 1280x960 crop on a 1920x1080
    // target has aspect 1.333, below 1.778, so the width becomes 1440 and the destination is {240,
    // 0, 1440, 1080}, with a 240 pixel bar on each side.
    const double aspect = static_cast<double>(x1 - x0) / static_cast<double>(y1 - y0);
    if (aspect > tw / th) {
      dh = tw / aspect;
    } else {
      dw = aspect * th;
    }
  }
  g.destination[0] = (tw - dw) / 2;
  g.destination[1] = (th - dh) / 2;
  g.destination[2] = dw;
  g.destination[3] = dh;
  // At one texel per pixel there is nothing to blend, so nearest is chosen even when the mode did
  // not ask for it. The tolerance absorbs rounding from the aspect division.
  g.nearest = nearest_mode || (std::fabs(dw - static_cast<double>(x1 - x0)) < 1e-9 &&
                               std::fabs(dh - static_cast<double>(y1 - y0)) < 1e-9);
  return g;
}

// Does nothing once a pipeline exists: a later call keeps the first device and format until
// shutdown() has run. Each failure below releases what was built so far before it reports.
bool gpu::PresentPass::init(gfx::Device& device, VkFormat format) {
  if (pipeline_) return true;
  device_ = &device;
  format_ = format;
  const VkDevice dev = device.device;

  linear_ = make_sampler(dev, VK_FILTER_LINEAR);
  if (!linear_) return shutdown(), fail("linear sampler");
  nearest_ = make_sampler(dev, VK_FILTER_NEAREST);
  if (!nearest_) return shutdown(), fail("nearest sampler");

  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = 1;
  set_info.pBindings = &binding;
  if (vkCreateDescriptorSetLayout(dev, &set_info, nullptr, &set_layout_) != VK_SUCCESS) {
    // The handle is cleared after a failed create so that shutdown() neither destroys it nor
    // lowers a gauge that was not raised. The later steps do the same.
    set_layout_ = VK_NULL_HANDLE;
    return shutdown(), fail("descriptor set layout");
  }
  vk_gauge_descriptor_set_layouts().add();

  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSets};
  VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = kSets;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &size;
  if (vkCreateDescriptorPool(dev, &pool_info, nullptr, &pool_) != VK_SUCCESS) {
    pool_ = VK_NULL_HANDLE;
    return shutdown(), fail("descriptor pool");
  }
  vk_gauge_descriptor_pools().add();

  VkDescriptorSetLayout layouts[kSets];
  // Allocation takes one layout per set, so the same layout is repeated for all of them.
  std::fill(std::begin(layouts), std::end(layouts), set_layout_);
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = pool_;
  alloc.descriptorSetCount = kSets;
  alloc.pSetLayouts = layouts;
  if (vkAllocateDescriptorSets(dev, &alloc, sets_) != VK_SUCCESS) {
    std::fill(std::begin(sets_), std::end(sets_), VK_NULL_HANDLE);
    return shutdown(), fail("descriptor sets");
  }
  vk_gauge_descriptor_sets().add(kSets);

  const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(PushConstants)};
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout_;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(dev, &layout_info, nullptr, &layout_) != VK_SUCCESS) {
    layout_ = VK_NULL_HANDLE;
    return shutdown(), fail("pipeline layout");
  }
  vk_gauge_pipeline_layouts().add();

  VkShaderModule vert = make_module(dev, kPresentVert, sizeof kPresentVert);
  VkShaderModule frag = vert ? make_module(dev, kPresentFrag, sizeof kPresentFrag) : VK_NULL_HANDLE;
  if (!vert || !frag) {
    destroy_module(dev, vert);
    return shutdown(), fail("shader module");
  }
  // The modules are needed only while the pipeline is built, so both are released before the
  // result is checked.
  pipeline_ = make_fullscreen(dev, layout_, format, vert, frag, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  destroy_module(dev, vert);
  destroy_module(dev, frag);
  if (!pipeline_) return shutdown(), fail("graphics pipeline");
  next_set_ = 0;
  return true;
}

void gpu::PresentPass::record(VkCommandBuffer cmd, VkImageView target, VkExtent2D target_extent, VkImageView source,
                         VkExtent2D source_extent, const int* crop, bool keep_aspect) {
  // A zero extent would break the clamps and divisions in present_geometry, so such a draw is
  // skipped and no descriptor set is used up.
  if (!pipeline_ || target_extent.width == 0 || target_extent.height == 0 || source_extent.width == 0 ||
      source_extent.height == 0)
    return;
  const bool nearest_mode = gfx::upscale_mode() == gfx::UpscaleMode::nearest;
  const PresentGeometry g = present_geometry(target_extent, source_extent, crop, keep_aspect, nearest_mode);

  // The set is rewritten by the CPU at once, not when the command buffer executes, so each draw
  // takes the next one in the ring instead of touching one the GPU may still read.
  const VkDescriptorSet set = sets_[next_set_];
  next_set_ = (next_set_ + 1) % kSets;
  VkDescriptorImageInfo image{g.nearest ? nearest_ : linear_, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(device_->device, 1, &write, 0, nullptr);

  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = target;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Only the letterboxed draw can leave pixels uncovered, so only it pays for a clear to black.
  // Without keep-aspect the destination is the whole target and the old contents do not matter.
  colour.loadOp = keep_aspect ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, target_extent};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  vkCmdBeginRendering(cmd, &rendering);

  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
  const VkViewport viewport{0, 0, static_cast<float>(target_extent.width), static_cast<float>(target_extent.height),
                            0, 1};
  const VkRect2D scissor{{0, 0}, target_extent};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  const double tw = target_extent.width, th = target_extent.height;
  // Destination pixels become fractions of the target: {240, 0, 1440, 1080} on 1920x1080 is pushed
  // as {0.125, 0, 0.75, 1}.
  const PushConstants pc{
      {static_cast<float>(g.destination[0] / tw), static_cast<float>(g.destination[1] / th),
       static_cast<float>(g.destination[2] / tw), static_cast<float>(g.destination[3] / th)},
      {g.source[0], g.source[1], g.source[2], g.source[3]},
      {static_cast<float>(source_extent.width), static_cast<float>(source_extent.height), flip ? 1.0f : 0.0f, 0.0f},
  };
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRendering(cmd);
}

// Can be called repeatedly and on a half-built object: without a device it returns, and handles
// that are null are passed over.
void gpu::PresentPass::shutdown() {
  if (!device_) return;
  const VkDevice dev = device_->device;
  // The GPU may still be running commands that use these objects, so the device has to be idle
  // before the first destroy.
  device_->wait_idle();
  if (pipeline_) {
    vkDestroyPipeline(dev, pipeline_, nullptr);
    vk_gauge_pipelines().sub();
  }
  if (layout_) {
    vkDestroyPipelineLayout(dev, layout_, nullptr);
    vk_gauge_pipeline_layouts().sub();
  }
  // The sets go with their pool, so only their gauge is lowered here. They come from one
  // allocation, so the first one stands for all.
  if (sets_[0]) vk_gauge_descriptor_sets().sub(kSets);
  if (pool_) {
    vkDestroyDescriptorPool(dev, pool_, nullptr);
    vk_gauge_descriptor_pools().sub();
  }
  if (set_layout_) {
    vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
    vk_gauge_descriptor_set_layouts().sub();
  }
  for (VkSampler* s : {&linear_, &nearest_}) {
    if (!*s) continue;
    vkDestroySampler(dev, *s, nullptr);
    vk_gauge_samplers().sub();
  }
  // Cleared handles are what let init() build again and keep the destructor from destroying twice.
  pipeline_ = VK_NULL_HANDLE;
  layout_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  set_layout_ = VK_NULL_HANDLE;
  linear_ = nearest_ = VK_NULL_HANDLE;
  std::fill(std::begin(sets_), std::end(sets_), VK_NULL_HANDLE);
  next_set_ = 0;
  device_ = nullptr;
}

}  // namespace zolt::nvn::gpu
