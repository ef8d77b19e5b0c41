// The LUT tone-map variant drawn on lavapipe: a near-white result over a
// bright scene comes out scaled by the highlight factor computed here.
#include <gtest/gtest.h>

#include <cmath>

#include "gfx/picture_vk.h"
#include "gfx/tonemap_variant.h"
#include "guest/gpu_kit.h"
#include "picture_kit.h"
#include "picture_spirv.h"

namespace pictest {
namespace {

namespace ex = zolt::gfx;
namespace pv = zolt::gfx::picture;

// Rewrites a LUT tone-map shader for a given ratio, draws it over an 8x8 float target and compares
// every pixel with the same highlight formula worked out on the CPU. SPIR-V words become shader
// modules, then a full-screen pipeline, and the drawn image is read back as floats. The Vulkan
// objects are raw handles without owners, so the test destroys them itself at the end.
class TonemapRender : public zolt::gputest::GpuTest {};

TEST_F(TonemapRender, LutVariantExtendsHighlightsByTheFormula) {
  constexpr float kRatio = 5.0f, kScene = 4.0f;
  Words variant;
  ASSERT_TRUE(ex::spirv_hdr_tonemap_lut(load_spv("lut13"), kRatio, variant));
  const Words vert = load_spv("scene_vert");
  const VkDevice d = dev().device;
  // SPIR-V is held as 32-bit words while the module size is in bytes, hence the factor of 4.
  VkShaderModule vs = pv::make_module(d, vert.data(), vert.size() * 4);
  VkShaderModule fs = pv::make_module(d, variant.data(), variant.size() * 4);
  ASSERT_TRUE(vs && fs);
  VkDescriptorSetLayout set = pv::make_set_layout(d, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT);
  VkPipelineLayout layout = pv::make_pipeline_layout(d, set, VK_SHADER_STAGE_FRAGMENT_BIT, 16);
  VkPipeline pipeline = pv::make_fullscreen(d, layout, VK_FORMAT_R32G32B32A32_SFLOAT, vs, fs, false);
  ASSERT_NE(pipeline, VK_NULL_HANDLE);

  // A float target keeps values above 1, which a normalised format would clamp; both the scaled
  // colour and the alpha here exceed 1.
  gfx::Image target = make_image(dev(), VK_FORMAT_R32G32B32A32_SFLOAT, 8, 8, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
    transition(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = target.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {8, 8}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(cmd, &rendering);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkViewport viewport{0, 0, 8, 8, 0, 1};
    const VkRect2D scissor{{0, 0}, {8, 8}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // Three vertices with no vertex buffer bound: the vertex shader makes the covering triangle
    // from the vertex index.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
  }));
  const std::vector<float> got =
      to_rgba(read_back(dev(), target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 16), VK_FORMAT_R32G32B32A32_SFLOAT);

  // The shader writes white; the scene is 4 on every channel.
  const double headroom = kRatio - 1.0;
  // With a scene of 4 and a headroom of 4 this is (1 - exp(-3 / 4)) * 4, about 2.11; the
  // exponential keeps the gain below the headroom however bright the scene.
  const double g = (1 - std::exp(-std::max(kScene - 1.0, 0.0) / headroom)) * headroom;
  // The ramp is 0 up to a result of 0.9 and reaches 1 at white, so darker results stay unscaled.
  // For white t is 1.
  const double w = 1.0, t = std::clamp((w - 0.9) / 0.1, 0.0, 1.0);
  // The smoothstep of 1 is 1, so the expected factor is about 3.11, and white times that factor is
  // the colour itself.
  const double f = 1 + g * (t * t * (3 - 2 * t));
  for (size_t i = 0; i < got.size(); i += 4) {
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[i + c], f, 1e-3) << i / 4;
    // Alpha is the game's own: the shaper of blue, untouched.
    ASSERT_NEAR(got[i + 3], std::fma(kScene, 5.5555558f, 0.047996f), 1e-3);
  }

  dev().destroy_image(target);
  pv::destroy_pipeline(d, pipeline);
  pv::destroy_pipeline_layout(d, layout);
  pv::destroy_set_layout(d, set);
  pv::destroy_module(d, vs);
  pv::destroy_module(d, fs);
}

}  // namespace
}  // namespace pictest
