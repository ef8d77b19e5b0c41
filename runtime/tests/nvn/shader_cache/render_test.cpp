// Rewritten fragment shaders in pipelines on lavapipe with the validation
// layer on: the second colour source blending, and outputs made private in
// a pipeline with no colour target.
#include <cstring>

#include "guest/gpu_kit.h"
#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
namespace {

using zolt::gfx::Buffer;
using zolt::gfx::Image;
using zolt::gfx::ImageDesc;
using zolt::gfx::MemoryUse;

// Edge of the square target in pixels. Viewport, scissor, render area, copy extent and readback
// size all derive from it, and it must stay at least 2 because render reads pixel (1, 1).
constexpr uint32_t kSize = 4;
// Serves as the destination colour of the blend, so the expected values of the blending test
// depend on it as well as the clear itself.
constexpr float kClear[4] = {1.0f, 0.0f, 0.5f, 0.0f};

// Vulkan takes codeSize in bytes, hence the word count times 4. A failed creation is recorded by
// EXPECT, which does not stop the run, and a null handle is returned. The caller owns the module;
// render destroys both of its modules at its end.
VkShaderModule make_render_module(zolt::gfx::Device& dev, const Words& words) {
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = words.size() * 4;
  mi.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateShaderModule(dev.device, &mi, nullptr, &module), VK_SUCCESS);
  return module;
}

// Draws one triangle over a kSize square RGBA32F target (none when
// `target` is false) and returns pixel (1, 1), or nothing without a target.
std::vector<float> render(zolt::gfx::Device& dev, const Words& fs, bool target, bool dual_source) {
  // Stays empty unless there is a target and the pipeline was created, so a caller that wants a
  // pixel has to check the size before indexing.
  std::vector<float> pixel;
  VkShaderModule vs_module = make_render_module(dev, load_spv("full.vert"));
  VkShaderModule fs_module = make_render_module(dev, fs);
  // An empty layout: no descriptor sets and no push constants, so a fragment shader given to
  // render must not use any resources.
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  vkCreatePipelineLayout(dev.device, &li, nullptr, &layout);
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs_module;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs_module;
  stages[1].pName = "main";
  // No bindings or attributes are declared and no vertex buffer is bound later, so the vertex
  // shader has to produce its three positions without vertex inputs.
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkViewport viewport{0, 0, float(kSize), float(kSize), 0, 1};
  VkRect2D scissor{{0, 0}, {kSize, kSize}};
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  // The zeroed fields mean filled polygons and no culling, so the winding of the triangle does not
  // matter. The line width has to be 1.0 unless the wide lines feature is enabled, even though no
  // lines are drawn.
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  // All four channels are written. With the zero left by the initialiser the draw would not change
  // the target.
  blend.colorWriteMask = 0xf;
  // Computes first * second + destination * (1 - second) per channel, with alpha using the second
  // source's alpha. The SRC1 factors are valid only with the device's dualSrcBlend feature, which
  // the blending test asserts before it gets here.
  if (dual_source) {
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC1_COLOR;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC1_ALPHA;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // This count, the one in the rendering create info and the one given to vkCmdBeginRendering have
  // to agree, so all three follow `target`. With a count of 0 the attachment pointers are ignored
  // and can stay set.
  cb.attachmentCount = target ? 1 : 0;
  cb.pAttachments = &blend;
  const VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
  // Dynamic rendering: there is no render pass object, so the pipeline learns its attachment
  // format from this chained struct. The image below is created with the same `format`, as the two
  // must match.
  VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = target ? 1 : 0;
  ri.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pi.pNext = &ri;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &rs;
  pi.pMultisampleState = &ms;
  pi.pColorBlendState = &cb;
  pi.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The result is kept because it decides whether anything is submitted. A failure is only
  // recorded, so the function still runs on to its cleanup.
  const VkResult made = vkCreateGraphicsPipelines(dev.device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline);
  EXPECT_EQ(made, VK_SUCCESS);

  // Zeroed so that the recording code can copy their handles into structs without a target too;
  // those structs are then not used by any command that reads the handles.
  Image image{};
  Buffer readback{};
  if (target) {
    ImageDesc desc;
    desc.format = format;
    desc.width = kSize;
    desc.height = kSize;
    // The image is first rendered to and then copied from, and each use has to be declared at
    // creation.
    desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    desc.make_view = true;
    std::string error;
    EXPECT_EQ(dev.create_image(desc, &image, &error), VK_SUCCESS) << error;
    // 16 bytes per pixel, four 32-bit floats, so 4 * 4 * 16 = 256 bytes.
    dev.create_buffer(kSize * kSize * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Readback, &readback);
  }
  if (made == VK_SUCCESS) {
    dev.submit_once([&](VkCommandBuffer cmd) {
      // The old layout is left at zero, which is UNDEFINED: earlier contents may be discarded,
      // which is fine because the attachment is cleared on load.
      VkImageMemoryBarrier to_target{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      to_target.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      to_target.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      to_target.srcQueueFamilyIndex = to_target.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      to_target.image = image.image;
      to_target.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      if (target)
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                             0, nullptr, 0, nullptr, 1, &to_target);
      VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      colour.imageView = image.view;
      colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      // The clear gives blending a known destination, and STORE keeps the result for the copy that
      // follows.
      colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      std::memcpy(colour.clearValue.color.float32, kClear, sizeof kClear);
      VkRenderingInfo rend{VK_STRUCTURE_TYPE_RENDERING_INFO};
      rend.renderArea = scissor;
      rend.layerCount = 1;
      rend.colorAttachmentCount = target ? 1 : 0;
      rend.pColorAttachments = &colour;
      vkCmdBeginRendering(cmd, &rend);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      vkCmdDraw(cmd, 3, 1, 0, 0);
      vkCmdEndRendering(cmd);
      // Without a target there is nothing to copy. The draw has been recorded by then, so the
      // pipeline is still used and not merely created.
      if (!target) return;
      // Starts from the first barrier to keep its image, subresource range and queue families. It
      // makes the colour writes available before the transfer reads them and moves the image to
      // the layout that the copy names.
      VkImageMemoryBarrier to_copy = to_target;
      to_copy.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      to_copy.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &to_copy);
      // Zero row length and image height mean tightly packed rows, which the pixel offset used
      // after the submit relies on.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {kSize, kSize, 1};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
      // Makes the copied bytes available to host reads; the layout barriers above cover only the
      // image.
      VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                           nullptr, 0, nullptr);
    });
    if (target) {
      // Has to come before the read through `mapped`, since host caches may hold stale data when
      // the memory is not coherent.
      dev.invalidate_buffer(readback);
      // Row 1, column 1, four floats a pixel: (1 * 4 + 1) * 4 = float 20, or byte 80. The values
      // are copied into `pixel` because the buffer is destroyed below.
      const auto* p = static_cast<const float*>(readback.mapped) + (1 * kSize + 1) * 4;
      pixel.assign(p, p + 4);
    }
  }
  if (target) {
    dev.destroy_buffer(readback);
    dev.destroy_image(image);
  }
  if (pipeline) vkDestroyPipeline(dev.device, pipeline, nullptr);
  vkDestroyPipelineLayout(dev.device, layout, nullptr);
  vkDestroyShaderModule(dev.device, vs_module, nullptr);
  vkDestroyShaderModule(dev.device, fs_module, nullptr);
  return pixel;
}

class SpirvRender : public zolt::gputest::GpuTest {};

// src0 and src1 stand for the two colours that dual.frag outputs and have to be kept in step with
// it. Red, for example, is 0.5 * 0.5 + 1.0 * (1 - 0.5) = 0.75, and blue is 1.0 * 0.25 + 0.5 * (1 -
// 0.25) = 0.625. The channels of the second source differ, so a factor taken from the wrong
// channel shows up.
TEST_F(SpirvRender, SecondSourceBlendsAsComputed) {
  ASSERT_TRUE(dev().dual_src_blend);
  Words fs;
  ASSERT_TRUE(shader_cache::spirv_dual_source_output(load_spv("dual.frag"), fs));
  const float src0[4] = {0.5f, 0.25f, 1.0f, 1.0f}, src1[4] = {0.5f, 0.5f, 0.25f, 1.0f};
  const std::vector<float> got = render(dev(), fs, true, true);
  ASSERT_EQ(got.size(), 4u);
  for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(got[c], src0[c] * src1[c] + kClear[c] * (1.0f - src1[c])) << c;
}

// The empty result of render is ignored. What counts is that the rewrite succeeds and that the
// EXPECT on pipeline creation inside render holds for both fixtures.
TEST_F(SpirvRender, PrivateOutputsBuildWithoutAColourTarget) {
  for (const char* fixture : {"outputs.frag", "outputs.v14.frag"}) {
    Words fs;
    ASSERT_TRUE(shader_cache::spirv_outputs_to_private(load_spv(fixture), fs)) << fixture;
    render(dev(), fs, false, false);
  }
}

}  // namespace
}  // namespace nvnspirv
