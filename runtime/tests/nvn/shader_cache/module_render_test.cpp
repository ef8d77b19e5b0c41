// The module-wide passes on lavapipe: a draw with first instance 5 reads
// 5 where its vertex shader read c0 byte 1604, and the varying it never
// writes arrives as (0, 0, 0, 1); the per-lane counter hands every
// invocation of a compute shader a slot of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gfx/picture_vk.h"
#include "guest/gpu_kit.h"
#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
// These two stay outside the unnamed namespace that opens below. Inside it they would get internal
// linkage and could not bind to definitions in another translation unit.
Words assemble_text(const std::string& text);
Words counter_module();
namespace {

namespace pv = zolt::gfx::picture;
namespace gfx = zolt::gfx;

// Shared setup for both tests. Each test owns the buffers it gets from here and destroys them
// itself, while a descriptor set has no call of its own and goes when its pool is destroyed.
class ModulePassRender : public zolt::gputest::GpuTest {
 protected:
  // The buffer comes back zeroed and flushed, so a word that neither the test nor the shader
  // writes reads as 0. Its memory is the Readback kind whatever the usage, since the tests write
  // through the mapping before the GPU runs and read through it afterwards. The check is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value.
  gfx::Buffer buffer(uint64_t size, VkBufferUsageFlags usage) {
    gfx::Buffer b;
    EXPECT_EQ(dev().create_buffer(size, usage, gfx::MemoryUse::Readback, &b), VK_SUCCESS);
    std::memset(b.mapped, 0, size);
    dev().flush_buffer(b);
    return b;
  }
  // Points binding 0, element 0 of a fresh set at the whole buffer; both indices come from the
  // zero-initialised write. The type has to be the one the layout was made with, and the update
  // has to happen before the set is bound in a command buffer.
  VkDescriptorSet one_set(VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorType type,
                          const gfx::Buffer& b) {
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_TRUE(pv::allocate_sets(dev().device, pool, layout, 1, &set));
    VkDescriptorBufferInfo info{b.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = type;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(dev().device, 1, &write, 0, nullptr);
    return set;
  }
};

TEST_F(ModulePassRender, BaseInstanceAndUnwrittenVaryingReachTheFragment) {
  Words vs = load_spv("c0_base.vert"), out;
  ASSERT_TRUE(shader_cache::spirv_base_instance_from_c0(vs, out));
  // The first pass's result becomes the second's input, so the module drawn has been through both.
  // After the swap, out still holds the fixture's words, which the second pass has to replace
  // rather than extend.
  vs.swap(out);
  ASSERT_TRUE(shader_cache::spirv_init_outputs(vs, out));
  vs.swap(out);
  const Words fs = load_spv("c0_base.frag");
  const VkDevice d = dev().device;
  // Module sizes are given in bytes, hence four times the word count.
  VkShaderModule vm = pv::make_module(d, vs.data(), vs.size() * 4), fm = pv::make_module(d, fs.data(), fs.size() * 4);
  const VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  VkDescriptorSetLayout set_layout = pv::make_set_layout(d, &type, 1, VK_SHADER_STAGE_VERTEX_BIT);
  VkPipelineLayout layout = pv::make_pipeline_layout(d, set_layout, VK_SHADER_STAGE_VERTEX_BIT, 16);
  // A float target keeps the 5 exact; a normalised format would clamp it to 1. The format here
  // must equal the one the target image is created with further down.
  VkPipeline pipeline = pv::make_fullscreen(d, layout, VK_FORMAT_R32G32B32A32_SFLOAT, vm, fm, false);
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  const VkDescriptorPoolSize size{type, 1};
  VkDescriptorPool pool = pv::make_pool(d, 1, &size, 1);
  gfx::Buffer c0 = buffer(2048, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  static_cast<int32_t*>(c0.mapped)[1604 / 4] = 123;  // what the old read would have seen
  // The helper flushed only the zeros, so the 123 written since then needs a flush of its own. It
  // sits in int 401, and a vertex shader still reading c0 would put 123 in red instead of 5.
  dev().flush_buffer(c0);
  VkDescriptorSet set = one_set(pool, set_layout, type, c0);

  gfx::ImageDesc desc;
  desc.format = VK_FORMAT_R32G32B32A32_SFLOAT;
  desc.width = desc.height = 4;
  desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  desc.make_view = true;
  gfx::Image target;
  std::string error;
  ASSERT_EQ(dev().create_image(desc, &target, &error), VK_SUCCESS) << error;
  gfx::Buffer read = buffer(4 * 4 * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
    // The old layout is UNDEFINED because nothing in the image is worth keeping: the attachment is
    // cleared on load. The clear value is left at zero, so a pixel the triangle missed would hold
    // 0 in red and blue and fail the checks for 5 and 1.
    pv::image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = target.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {4, 4}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(cmd, &rendering);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    const VkViewport viewport{0, 0, 4, 4, 0, 1};
    const VkRect2D scissor{{0, 0}, {4, 4}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // Three vertices and one instance, first vertex 0, first instance 5. That last argument is the
    // sole source of the 5 expected in red.
    vkCmdDraw(cmd, 3, 1, 0, 5);
    vkCmdEndRendering(cmd);
    // The copy must wait for the colour writes, and the layout reached here has to be the one
    // named in the copy command.
    pv::image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Row length and image height stay 0, which means tightly packed rows, so pixel i starts at
    // float 4 * i of the buffer.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {4, 4, 1};
    vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_GENERAL, read.buffer, 1, &region);
  }));
  // Makes the GPU's writes visible through the mapping. This and the reads below rely on
  // submit_once returning after the work has finished.
  dev().invalidate_buffer(read);
  const float* px = static_cast<const float*>(read.mapped);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(px[i * 4 + 0], 5.0f) << i;  // the base instance
    EXPECT_EQ(px[i * 4 + 1], 0.0f) << i;  // x + y + z of the unwritten varying
    EXPECT_EQ(px[i * 4 + 2], 1.0f) << i;  // its w
  }
  dev().destroy_image(target);
  dev().destroy_buffer(read);
  dev().destroy_buffer(c0);
  pv::destroy_pool(d, pool, 1);
  pv::destroy_pipeline(d, pipeline);
  pv::destroy_pipeline_layout(d, layout);
  pv::destroy_set_layout(d, set_layout);
  pv::destroy_module(d, vm);
  pv::destroy_module(d, fm);
}

TEST_F(ModulePassRender, PerLaneCounterGivesEveryInvocationItsOwnSlot) {
  // The 32 has to match the workgroup size of the counter module: 4 groups of 32 make 128
  // invocations, which the counter word is checked against at the end.
  constexpr uint32_t kGroups = 4, kInvocations = kGroups * 32;
  Words cs = counter_module(), out;
  shader_cache::BallotRewrite r;
  ASSERT_TRUE(shader_cache::spirv_ballot_per_lane(cs, out, r));
  const VkDevice d = dev().device;
  VkShaderModule m = pv::make_module(d, out.data(), out.size() * 4);
  const VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  VkDescriptorSetLayout set_layout = pv::make_set_layout(d, &type, 1, VK_SHADER_STAGE_COMPUTE_BIT);
  VkPipelineLayout layout = pv::make_pipeline_layout(d, set_layout, VK_SHADER_STAGE_COMPUTE_BIT, 16);
  VkPipeline pipeline = pv::make_compute(d, layout, m);
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  const VkDescriptorPoolSize size{type, 1};
  VkDescriptorPool pool = pv::make_pool(d, 1, &size, 1);
  // One counter word, 128 slots and 64 words beyond them, 193 words or 772 bytes. A slot index
  // that runs too far, up to 191, still lands inside the buffer.
  gfx::Buffer slots = buffer(4 * (1 + kInvocations + 64), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  auto* words = static_cast<uint32_t*>(slots.mapped);
  // The counter in word 0 keeps the zero it was created with, as the count starts there. The slots
  // get a value no invocation has, so one that was never written cannot pass for a result.
  std::fill(words + 1, words + 1 + kInvocations + 64, 0xffffffffu);
  dev().flush_buffer(slots);
  VkDescriptorSet set = one_set(pool, set_layout, type, slots);
  ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, kGroups, 1, 1);
  }));
  dev().invalidate_buffer(slots);
  EXPECT_EQ(words[0], kInvocations);
  std::vector<uint32_t> got(words + 1, words + 1 + kInvocations);
  // Invocations reach the counter in no fixed order, so only the sorted list is predictable: 0 to
  // 127. If two shared a slot, one value would be overwritten; with 9 lost, got[9] would be 10 and
  // the check would stop there.
  std::sort(got.begin(), got.end());
  for (uint32_t i = 0; i < kInvocations; ++i) ASSERT_EQ(got[i], i) << "each invocation once";
  dev().destroy_buffer(slots);
  pv::destroy_pool(d, pool, 1);
  pv::destroy_pipeline(d, pipeline);
  pv::destroy_pipeline_layout(d, layout);
  pv::destroy_set_layout(d, set_layout);
  pv::destroy_module(d, m);
}

}  // namespace
}  // namespace nvnspirv
