/*
 * Makes test images, moves texels between host vectors and the GPU with one-shot submissions, and
 * turns read-back bytes into floats that tests can compare. Upload and read-back both go through a
 * host-mapped buffer and the same full-pipeline barrier; no layout is remembered here, so the
 * caller has to pass the right one. The second half replaces Vulkan command pointers with wrappers
 * that note a call and then forward it, so the GPU still does the recorded work. The wrappers
 * reach the live recorder through file-level pointers, which allows one recorder at a time.
 */
#include "picture_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "guest/gpu_kit.h"

namespace pictest {

// Exponent 0 covers zero and the subnormals, whose step is 2^-24, and exponent 31 is infinity or
// NaN. Otherwise the hidden bit 0x400 is added, and the bias of 15 plus the 10 mantissa bits fold
// into e - 25: 0x3C00 has e 15 and m 0, so 1024 * 2^-10 gives 1.0.
float half_to_float(uint16_t h) {
  const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  if (e == 31) return m ? NAN : sign * INFINITY;
  return sign * std::ldexp(static_cast<float>(m | 0x400), e - 25);
}

// A failed creation is reported as a test failure but the image is still returned, so the caller
// may go on with one that was not made. The caller also has to destroy it.
gfx::Image make_image(gfx::Device& dev, VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage) {
  gfx::ImageDesc desc;
  desc.format = format;
  desc.width = w;
  desc.height = h;
  // The transfer bits let upload_rgba32f and read_back copy into and out of an image made here.
  desc.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  desc.make_view = true;
  desc.name = "picture test";
  gfx::Image image;
  std::string error;
  EXPECT_EQ(dev.create_image(desc, &image, &error), VK_SUCCESS) << error;
  return image;
}

void transition(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  // Earlier writes are what must be made available; earlier reads need just the ordering that the
  // stage masks give.
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // One mip level and one layer; any further ones would keep their old layout.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// `rgba` must hold width x height x 4 floats, because the copy takes its size from the image and
// not from the vector.
void upload_rgba32f(gfx::Device& dev, const gfx::Image& image, const std::vector<float>& rgba, VkImageLayout layout) {
  gfx::Buffer staging;
  ASSERT_EQ(dev.create_buffer(rgba.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::MemoryUse::Upload, &staging),
            VK_SUCCESS);
  std::memcpy(staging.mapped, rgba.data(), rgba.size() * 4);
  dev.flush_buffer(staging);
  ASSERT_TRUE(dev.submit_once([&](VkCommandBuffer cmd) {
    // UNDEFINED drops the old contents, which the copy overwrites in full, and so accepts an image
    // in whatever layout it was.
    transition(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = image.extent;
    vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    transition(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
  }));
  // Destroying the buffer here relies on submit_once returning after the GPU has finished the
  // copy.
  dev.destroy_buffer(staging);
}

// `texel_bytes` must match the image's format, since it alone sizes the buffer: 4 x 2 texels of
// RGBA16F at 8 bytes need 64. Rows come out tightly packed.
std::vector<uint8_t> read_back(gfx::Device& dev, const gfx::Image& image, VkImageLayout layout, uint32_t texel_bytes) {
  const size_t bytes = static_cast<size_t>(image.extent.width) * image.extent.height * texel_bytes;
  gfx::Buffer buffer;
  EXPECT_EQ(dev.create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::MemoryUse::Readback, &buffer), VK_SUCCESS);
  EXPECT_TRUE(dev.submit_once([&](VkCommandBuffer cmd) {
    transition(cmd, image.image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = image.extent;
    vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &region);
    transition(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);
  }));
  // Memory that is not host-coherent must be invalidated before the CPU reads what the GPU wrote.
  dev.invalidate_buffer(buffer);
  std::vector<uint8_t> out(bytes);
  std::memcpy(out.data(), buffer.mapped, bytes);
  dev.destroy_buffer(buffer);
  return out;
}

std::vector<float> to_rgba(const std::vector<uint8_t>& bytes, VkFormat format) {
  std::vector<float> out;
  switch (format) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
      out.resize(bytes.size() / 4);
      std::memcpy(out.data(), bytes.data(), bytes.size());
      break;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
      // Halves are stored low byte first: bytes 00 3C make 0x3C00, which is 1.0. An odd last byte
      // is ignored.
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(half_to_float(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8)));
      break;
    case VK_FORMAT_R8G8B8A8_UNORM:
      for (uint8_t b : bytes) out.push_back(b / 255.0f);
      break;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
      // Red is in the low ten bits and alpha in the top two, so alpha can be 0, 1/3, 2/3 or 1. The
      // word 0xC00003FF gives 1, 0, 0, 1.
      for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        uint32_t v;
        std::memcpy(&v, &bytes[i], 4);
        out.push_back((v & 1023) / 1023.0f);
        out.push_back(((v >> 10) & 1023) / 1023.0f);
        out.push_back(((v >> 20) & 1023) / 1023.0f);
        out.push_back((v >> 30) / 3.0f);
      }
      break;
    default:
      ADD_FAILURE() << "format " << format;
  }
  return out;
}

namespace {
// The wrappers use this without a null check, so it must be set for as long as they are installed.
RecordedCommands* g_recorded = nullptr;
// The wrappers forward through these saved pointers; calling the replaced names would lead back
// into the wrappers.
PFN_vkCmdDispatch g_real_dispatch = nullptr;
PFN_vkCmdBeginRendering g_real_begin = nullptr;
PFN_vkCmdPushConstants g_real_push = nullptr;
PFN_vkCmdDraw g_real_draw = nullptr;
PFN_vkCmdClearColorImage g_real_clear = nullptr;

void VKAPI_CALL fake_dispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
  g_recorded->dispatches.push_back({x, y, z});
  g_real_dispatch(cmd, x, y, z);
}
void VKAPI_CALL fake_begin(VkCommandBuffer cmd, const VkRenderingInfo* info) {
  // Attachment 0 is read unconditionally, so a pass begun while recording needs at least one
  // colour attachment.
  g_recorded->load_ops.push_back(info->pColorAttachments[0].loadOp);
  g_real_begin(cmd, info);
}
void VKAPI_CALL fake_push(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                          uint32_t size, const void* values) {
  // The bytes are copied because the caller's pointer need not outlive the call. Pushes for other
  // stages are forwarded without being kept.
  if (stages & VK_SHADER_STAGE_COMPUTE_BIT) {
    const auto* p = static_cast<const uint8_t*>(values);
    g_recorded->compute_pushes.emplace_back(p, p + size);
  }
  g_real_push(cmd, layout, stages, offset, size, values);
}
void VKAPI_CALL fake_draw(VkCommandBuffer cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  ++g_recorded->draws;
  g_real_draw(cmd, a, b, c, d);
}
void VKAPI_CALL fake_clear(VkCommandBuffer cmd, VkImage image, VkImageLayout layout, const VkClearColorValue* colour,
                           uint32_t count, const VkImageSubresourceRange* ranges) {
  ++g_recorded->clears;
  g_real_clear(cmd, image, layout, colour, count, ranges);
}

struct Intercepts {
  zolt::gputest::Intercept<PFN_vkCmdDispatch> dispatch{&vkCmdDispatch, fake_dispatch};
  zolt::gputest::Intercept<PFN_vkCmdBeginRendering> begin{&vkCmdBeginRendering, fake_begin};
  zolt::gputest::Intercept<PFN_vkCmdPushConstants> push{&vkCmdPushConstants, fake_push};
  zolt::gputest::Intercept<PFN_vkCmdDraw> draw{&vkCmdDraw, fake_draw};
  zolt::gputest::Intercept<PFN_vkCmdClearColorImage> clear{&vkCmdClearColorImage, fake_clear};
};
Intercepts* g_intercepts = nullptr;
}  // namespace

// The recorder is set before the wrappers go in, but the real pointers can be fetched only
// afterwards. No other thread may record commands until this returns.
RecordedCommands::RecordedCommands() {
  g_recorded = this;
  g_intercepts = new Intercepts();
  g_real_dispatch = g_intercepts->dispatch.real();
  g_real_begin = g_intercepts->begin.real();
  g_real_push = g_intercepts->push.real();
  g_real_draw = g_intercepts->draw.real();
  g_real_clear = g_intercepts->clear.real();
}

RecordedCommands::~RecordedCommands() {
  // The wrappers go before g_recorded is cleared; in the other order a command in between would
  // write through null.
  delete g_intercepts;
  g_intercepts = nullptr;
  g_recorded = nullptr;
}

}  // namespace pictest
