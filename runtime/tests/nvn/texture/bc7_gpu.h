// BC7 decoded by the Vulkan driver: the blocks uploaded into a BC7 image,
// blitted to RGBA8 and read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gfx/vk_device.h"

namespace bc7gpu {

// False with `error` when the driver cannot do it; `rgba` gets width x
// height texels (both multiples of 4).
inline bool decode(zolt::gfx::Device& dev, const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height,
                   bool srgb, std::vector<uint8_t>& rgba, std::string* error) {
  using namespace zolt::gfx;
  // The image and its blit target are either both sRGB or both UNORM. A blit converts sRGB texels
  // to linear and back on write, so mixing the two kinds would shift the colour values.
  const VkFormat bc7 = srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
  const VkFormat plain = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(dev.physical, bc7, &props);
  // BC7 support is optional in Vulkan, and vkCmdBlitImage needs this feature on its source format.
  // Nothing has been created yet, so returning here leaves nothing to release.
  if (!(props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT)) {
    *error = "the driver cannot blit from BC7";
    return false;
  }
  ImageDesc d;
  d.format = bc7;
  d.width = width;
  d.height = height;
  // One description serves both images, since each is written by one transfer and read by the
  // next: src by upload then blit, dst by blit then readback.
  d.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  Image src, dst;
  if (dev.create_image(d, &src, error) != VK_SUCCESS) return false;
  d.format = plain;
  if (dev.create_image(d, &dst, error) != VK_SUCCESS) {
    dev.destroy_image(src);
    return false;
  }
  Buffer up, down;
  // Widened before multiplying so the product is formed in 64 bits. An 8x4 image needs 8 * 4 * 4 =
  // 128 bytes.
  const uint64_t out_bytes = uint64_t{width} * height * 4;
  dev.create_buffer(blocks.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUse::Upload, &up);
  dev.create_buffer(out_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Readback, &down);
  std::memcpy(up.mapped, blocks.data(), blocks.size());
  // Has to follow the memcpy and precede the submission, or the device could miss host writes in
  // non-coherent memory.
  dev.flush_buffer(up);

  auto barrier = [](VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                    VkAccessFlags dst_access) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Both stages are TRANSFER because the commands being ordered are copies and a blit.
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
  };
  const bool ran = dev.submit_once([&](VkCommandBuffer cmd) {
    // UNDEFINED lets the old contents be dropped, which is fine as the copy and the blit each
    // overwrite a whole image.
    barrier(cmd, src.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT);
    barrier(cmd, dst.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT);
    // Row length and image height stay 0, meaning tightly packed blocks. The extent is in texels:
    // 8x8 reads four 16-byte blocks, 64 bytes.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, up.buffer, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    barrier(cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = blit.dstOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
    // The decoding happens here: a blit converts between formats, while an image copy would move
    // the compressed bits unchanged. Equal extents with NEAREST map each texel to itself, so
    // nothing is filtered.
    vkCmdBlitImage(cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    barrier(cmd, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy back{};
    back.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    back.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, dst.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &back);
  });
  if (ran) {
    // Makes the device's writes visible to the host before the mapped bytes are read.
    dev.invalidate_buffer(down);
    const auto* p = static_cast<const uint8_t*>(down.mapped);
    rgba.assign(p, p + out_bytes);
  } else {
    *error = "the submission did not run";
  }
  dev.destroy_buffer(up);
  dev.destroy_buffer(down);
  dev.destroy_image(src);
  dev.destroy_image(dst);
  return ran;
}

}  // namespace bc7gpu
