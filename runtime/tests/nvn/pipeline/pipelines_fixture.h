// The back end up on lavapipe with the pipelines' decisions taken afresh,
// shader records reflected from compiled fixtures, keys built field by
// field, and one draw of a key into a 64x64 target read back to the CPU.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "gfx/tonemap_variant.h"
#include "guest/gpu_kit.h"
#include "nvn/backend.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/graphics_internal.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/shader_cache/spirv_passes.h"

namespace nvnpipes {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::shader_cache::ShaderStage;
using Words = std::vector<uint32_t>;

// Reads a compiled fixture into words, by the same steps as the loader in pipeline_fixture.h but
// from this suite's own folder. A file that cannot be read fails the test without ending it and
// yields no words.
inline Words load_spv(const std::string& name) {
  std::ifstream in(std::string(BRV_PIPES_FIXTURES) + "/" + name + ".spv", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  Words words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// A record of a compiled fixture with its reflection, as the shader cache
// makes one.
inline ShaderInfo shader(const std::string& name, const char* key) {
  ShaderInfo s;
  s.key = key;
  s.spirv = load_spv(name);
  std::string error;
  // The size is passed as a count of words, not bytes. A failed reflection is reported with its
  // error and the record is still returned.
  EXPECT_TRUE(zolt::nvn::shader_cache::reflect_spirv(s.spirv.data(), s.spirv.size(), s.reflection, &error)) << error;
  // Taken from the reflection, so it has to come after the call above.
  s.stage = s.reflection.stage;
  // Marks every reflected binding as used, whether or not the shader reads it.
  for (auto& b : s.reflection.bindings) b.used = true;
  return s;
}

// A record with no SPIR-V worth building, for keys that never reach Vulkan.
inline ShaderInfo bare(const char* key, ShaderStage stage) {
  ShaderInfo s;
  s.key = key;
  s.stage = stage;
  s.reflection.stage = stage;
  return s;
}

// A vertex and fragment program with the four other stages null. It is built from the callers'
// pointers, so the records should outlive it.
inline pipeline::ProgramStages program(const ShaderInfo* vs, const ShaderInfo* fs) {
  return {vs, fs, nullptr, nullptr, nullptr, nullptr};
}

// An RGBA8 triangle list key: vertex position at location 0 (binding 0,
// two floats), a colour at location 1 (binding 1, three floats), no
// blending, every channel written.
inline pipeline::GraphicsKey triangle_key(const ShaderInfo* vs, const ShaderInfo* fs) {
  // Zeroed first, so fields not set below read as 0. A depth_format of 0 is what draw() takes to
  // mean no depth target.
  pipeline::GraphicsKey k{};
  k.vs = vs;
  k.fs = fs;
  k.color_count = 1;
  k.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
  k.samples = 1;
  k.attr_count = 2;
  k.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
  // The two attributes come from separate bindings, so draw() needs two streams for this key:
  // positions with 2 floats a vertex (stride 8), then colours with 3 (stride 12).
  k.attrs[1] = {1, 1, 0, VK_FORMAT_R32G32B32_SFLOAT};
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  k.polygon_mode = VK_POLYGON_MODE_FILL;
  k.write_mask[0] = 0xF;
  return k;
}

// Run by both SetUp and TearDown, so a test's changes to these keys do not reach the next one. It
// puts back only the keys named here.
inline void reset_pipelines_settings() {
  for (const char* key : {"pipeline_cache", "spirv_salt"}) zolt::config_set("nvn", key, "");
  zolt::config_set("nvn", "pipeline_cache_save", "auto");
  zolt::config_set("nvn", "pipeline_cache_moltenvk", "0");
  zolt::config_set("nvn", "ballot_fix", "auto");
  zolt::config_set("nvn", "reduced_precision", "0");
  zolt::config_set("nvn", "init_outputs", "0");
  zolt::config_set("nvn", "async_whole", "true");
  zolt::config_set("nvn", "async_whole_threads", "2");
  zolt::config_set("nvn", "gpl_ab", "0");
  zolt::config_set("nvn", "pipe_last", "1");
  zolt::config_set("nvn", "subgroup32", "1");
  zolt::config_set("nvn", "async_compute", "1");
  // Whole pipelines unless a test asks for the library.
  zolt::config_set("nvn", "gpl", "0");
  // No recorded keys from the working folder, none written to it.
  zolt::config_set("nvn", "prewarm", "0");
  // Decisions are forgotten after the settings are written; the other way round, one taken in
  // between could keep an old value.
  pipeline::detail::forget_module_settings();
  pipeline::detail::forget_cache_decisions();
  pipeline::detail::forget_pipeline_decisions();
  pipeline::detail::forget_gpl_decisions();
  pipeline::detail::gpl_set_gate_for_test(false);
  // Registered now, so they read from 0 rather than as absent.
  pipeline::detail::gauge_pipelines();
  pipeline::detail::gauge_pipeline_keys();
  pipeline::detail::gauge_pipelines_created();
}

// Tests call bring_up() themselves, after setting what they need. The Prebuild fixture, for
// example, turns the library on between SetUp and bring_up().
class PipesTest : public zolt::gputest::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    reset_pipelines_settings();
  }
  void bring_up() { ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true)); }
  void TearDown() override {
    gpu::tear_down();
    shader_cache::detail::set_spirv_pass_stand_ins({});
    zolt::gfx::detail::set_hdr_tonemap_for_test(nullptr);
    reset_pipelines_settings();
    GpuTest::TearDown();
  }
};

// Width and height of every target. At 4 bytes a pixel a row is 256 bytes and an image 16384, and
// weights() maps pixels to clip space with the same number.
constexpr uint32_t kSize = 64;

// One vertex stream of floats per binding (stride = floats per vertex x 4).
struct Stream {
  std::vector<float> data;
  // Left at 0 the stride is 0 too, and every vertex reads the same data.
  uint32_t floats_per_vertex = 0;
};

// Rows are packed without gaps: pixel (x, y) starts at rgba[(y * kSize + x) * 4] and is depth[y *
// kSize + x]. For (3, 2) those are indices 524 and 131.
struct Target {
  std::vector<uint8_t> rgba;  // kSize x kSize x 4, empty when nothing drew
  std::vector<float> depth;   // with a depth target
};

// Clears the colour target to 0 (and the depth to 1), draws three
// vertices with `pipeline` and reads both back.
inline Target draw(zolt::gfx::Device& dev, VkPipeline pipeline, const pipeline::GraphicsKey& key,
                   const std::vector<Stream>& streams, bool blend_constants_white = false) {
  using namespace zolt::gfx;
  Target out;
  // The key alone decides which targets exist. A single RGBA8 image is made whatever the count or
  // formats, so a key with colour has to describe just that for its pipeline to match.
  const bool colour = key.color_count > 0;
  const bool depth = key.depth_format != 0;
  Image image, depth_image;
  std::string error;
  if (colour) {
    ImageDesc d;
    d.format = VK_FORMAT_R8G8B8A8_UNORM;
    d.width = d.height = kSize;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    d.make_view = true;
    EXPECT_EQ(dev.create_image(d, &image, &error), VK_SUCCESS) << error;
  }
  if (depth) {
    ImageDesc d;
    // The format is the key's own, but the result is read back as 32-bit floats and only the depth
    // aspect is moved between layouts, which suits a format such as VK_FORMAT_D32_SFLOAT.
    d.format = static_cast<VkFormat>(key.depth_format);
    d.width = d.height = kSize;
    d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    d.make_view = true;
    EXPECT_EQ(dev.create_image(d, &depth_image, &error), VK_SUCCESS) << error;
  }
  // Both readback buffers are made even when a target is absent, which lets the cleanup free them
  // without a test. Four bytes a pixel fits RGBA8 and a float depth alike.
  Buffer readback, depth_readback;
  EXPECT_EQ(dev.create_buffer(kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Readback, &readback),
            VK_SUCCESS);
  EXPECT_EQ(dev.create_buffer(kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Readback,
                              &depth_readback),
            VK_SUCCESS);
  std::vector<Buffer> vbs(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    const size_t bytes = streams[i].data.size() * 4;
    EXPECT_EQ(dev.create_buffer(bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, MemoryUse::Upload, &vbs[i]), VK_SUCCESS);
    std::memcpy(vbs[i].mapped, streams[i].data.data(), bytes);
    // The mapped memory may not be coherent, in which case the GPU could miss the copied vertices
    // without a flush.
    dev.flush_buffer(vbs[i]);
  }

  // The results are read and the resources destroyed straight after this call, so it has to return
  // only once the GPU has finished.
  const bool ran = dev.submit_once([&](VkCommandBuffer cmd) {
    // Moves one image, with a single mip and layer, between layouts. It waits on all commands on
    // both sides, which is heavy but spares each use from naming its stages.
    auto barrier = [&](VkImage img, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to) {
      VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
      b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
      b.oldLayout = from;
      b.newLayout = to;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = img;
      b.subresourceRange = {aspect, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &b);
    };
    // The braces zero all but the structure type, so the colour clear value is already transparent
    // black and only depth needs one set.
    VkRenderingAttachmentInfo colour_att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingAttachmentInfo depth_att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {kSize, kSize}};
    info.layerCount = 1;
    if (colour) {
      // Coming from UNDEFINED discards the old contents, which is fine because the attachment is
      // cleared on load.
      barrier(image.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
              VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      colour_att.imageView = image.view;
      colour_att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      colour_att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      colour_att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      info.colorAttachmentCount = 1;
      info.pColorAttachments = &colour_att;
    }
    if (depth) {
      barrier(depth_image.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
              VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
      depth_att.imageView = depth_image.view;
      depth_att.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
      depth_att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      depth_att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      depth_att.clearValue.depthStencil = {1.0f, 0};
      info.pDepthAttachment = &depth_att;
    }
    vkCmdBeginRendering(cmd, &info);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The height is positive, so clip-space y of -1 is row 0 at the top. weights() relies on that
    // direction.
    const VkViewport vp{0, 0, float(kSize), float(kSize), 0, 1};
    const VkRect2D sc{{0, 0}, {kSize, kSize}};
    // Vulkan wants every state a pipeline leaves dynamic set before the draw, and forbids setting
    // one it fixes after it is bound. This list therefore has to match the dynamic states of the
    // pipelines drawn here.
    vkCmdSetViewportWithCount(cmd, 1, &vp);
    vkCmdSetScissorWithCount(cmd, 1, &sc);
    // With culling off, the triangle's winding cannot hide it.
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cmd, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    vkCmdSetDepthTestEnable(cmd, depth ? VK_TRUE : VK_FALSE);
    vkCmdSetDepthWriteEnable(cmd, depth ? VK_TRUE : VK_FALSE);
    // Every fragment passes, so with a depth target a covered pixel holds the triangle's depth and
    // the rest keep the cleared 1.
    vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
    vkCmdSetDepthBoundsTestEnable(cmd, VK_FALSE);
    vkCmdSetStencilTestEnable(cmd, VK_FALSE);
    vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
    vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
    vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    vkCmdSetDepthBias(cmd, 0, 0, 0);
    const float white[4] = {1, 1, 1, 1};
    const float black[4] = {0, 0, 0, 0};
    // Only blend factors that read the constants notice the flag.
    vkCmdSetBlendConstants(cmd, blend_constants_white ? white : black);
    vkCmdSetDepthBounds(cmd, 0, 1);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetLineWidth(cmd, 1.0f);
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceSize> offsets, sizes, strides;
    for (size_t i = 0; i < streams.size(); ++i) {
      buffers.push_back(vbs[i].buffer);
      offsets.push_back(0);
      sizes.push_back(streams[i].data.size() * 4);
      // Strides come from the stream and not from the key: 2 floats a vertex give 8 bytes. Stream
      // i is bound at binding i.
      strides.push_back(streams[i].floats_per_vertex * 4);
    }
    // The bind call needs at least one buffer, so a draw without streams skips it.
    if (!buffers.empty())
      vkCmdBindVertexBuffers2(cmd, 0, static_cast<uint32_t>(buffers.size()), buffers.data(), offsets.data(),
                              sizes.data(), strides.data());
    // One instance of three vertices, so each per-vertex stream has to hold three entries.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    // Rendering has to end first, as image copies are not allowed inside it.
    vkCmdEndRendering(cmd);
    // A row length and image height of 0 mean tightly packed rows, which the indexing of Target
    // depends on. The depth copy below reuses this region with its aspect changed.
    const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {kSize, kSize, 1}};
    if (colour) {
      barrier(image.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
    }
    if (depth) {
      barrier(depth_image.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      VkBufferImageCopy d = region;
      d.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
      vkCmdCopyImageToBuffer(cmd, depth_image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, depth_readback.buffer, 1,
                             &d);
    }
    // Makes the copies visible to the CPU; finishing the submission alone does not guarantee that.
    VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr, 0,
                         nullptr);
  });
  EXPECT_TRUE(ran);
  // After a failed submission the vectors stay empty and the cleanup below still runs.
  if (ran && colour) {
    // Drops stale CPU cache lines before the mapped memory is read, needed where it is not
    // coherent.
    dev.invalidate_buffer(readback);
    const auto* p = static_cast<const uint8_t*>(readback.mapped);
    out.rgba.assign(p, p + kSize * kSize * 4);
  }
  if (ran && depth) {
    dev.invalidate_buffer(depth_readback);
    const auto* p = static_cast<const float*>(depth_readback.mapped);
    out.depth.assign(p, p + kSize * kSize);
  }
  // Freed only now that the pixels are copied into the result, since the mapped pointers end with
  // their buffers.
  for (Buffer& b : vbs) dev.destroy_buffer(b);
  dev.destroy_buffer(readback);
  dev.destroy_buffer(depth_readback);
  if (colour) dev.destroy_image(image);
  if (depth) dev.destroy_image(depth_image);
  return out;
}

// The triangle every draw test uses, in clip space.
constexpr float kTri[6] = {-0.8f, -0.7f, 0.9f, -0.2f, -0.1f, 0.85f};

// The triangle as a stream: six floats, two a vertex, for binding 0 of triangle_key().
inline Stream positions() { return {{kTri, kTri + 6}, 2}; }

// Barycentric weights of a pixel centre in kTri; false outside by a
// margin that keeps edge pixels (the rasteriser's rule) out of the checks.
inline bool weights(uint32_t x, uint32_t y, float w[3], float margin) {
  // Pixel centre to clip space, the reverse of the viewport in draw(): column 0 gives 0.5 / 64 * 2
  // - 1 = -0.984375 and column 63 gives 0.984375.
  const float px = (float(x) + 0.5f) / kSize * 2 - 1, py = (float(y) + 0.5f) / kSize * 2 - 1;
  const float x0 = kTri[0], y0 = kTri[1], x1 = kTri[2], y1 = kTri[3], x2 = kTri[4], y2 = kTri[5];
  // Twice the signed area, here 1.7 * 1.55 - 0.7 * 0.5 = 2.285. Dividing by the signed value keeps
  // the weights positive inside for either winding.
  const float area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
  w[0] = ((x1 - px) * (y2 - py) - (x2 - px) * (y1 - py)) / area;
  w[1] = ((x2 - px) * (y0 - py) - (x0 - px) * (y2 - py)) / area;
  // The three sum to 1, and w[i] belongs to vertex i, so a test can blend vertex colours with
  // them. Pixel (32, 32) gets about 0.31, 0.33 and 0.35.
  w[2] = 1 - w[0] - w[1];
  return w[0] > margin && w[1] > margin && w[2] > margin;
}

// Not the opposite of weights(): a pixel near an edge is neither inside nor outside. With a margin
// of 0.05, a lowest weight of 0.02 fails both tests, while -0.1 is outside.
inline bool outside(uint32_t x, uint32_t y, float margin) {
  float w[3];
  // The result is ignored because the weights are filled in either way.
  weights(x, y, w, 0);
  return w[0] < -margin || w[1] < -margin || w[2] < -margin;
}

}  // namespace nvnpipes
