// Vulkan format facts the image code needs: block compression, sRGB
// partners, which formats an image must be able to reinterpret, and the
// create flags that follow from them.
#include "gfx/vk_device.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_gpu.h"

namespace zolt::nvn::texture::tex {
namespace {

struct Pair {
  VkFormat linear, srgb;
};

constexpr Pair kPairs[] = {
    {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SRGB},
    {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SRGB},
    {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_SRGB},
    {VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_B8G8R8_SRGB},
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
    {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32},
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGB_SRGB_BLOCK},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
    {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK},
    {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
    {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK},
    {VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK},
    {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK},
};

bool is_astc(uint32_t f) { return f >= 157 && f <= 184; }

}  // namespace

bool is_block_compressed(VkFormat f) { return f >= 131 && f <= 184; }

bool is_srgb(VkFormat f) {
  const uint32_t v = static_cast<uint32_t>(f);
  if (is_astc(v)) return v % 2 == 0;
  for (const Pair& p : kPairs)
    if (p.srgb == f) return true;
  return false;
}

VkFormat srgb_partner(VkFormat f) {
  const uint32_t v = static_cast<uint32_t>(f);
  // The ASTC formats come in pairs: odd numbers linear, even sRGB.
  if (is_astc(v)) return static_cast<VkFormat>(v % 2 ? v + 1 : v - 1);
  for (const Pair& p : kPairs) {
    if (p.linear == f) return p.srgb;
    if (p.srgb == f) return p.linear;
  }
  return VK_FORMAT_UNDEFINED;
}

bool is_mutable_format(VkFormat f) {
  if (srgb_partner(f) != VK_FORMAT_UNDEFINED) return true;
  const uint32_t v = static_cast<uint32_t>(f);
  return (v >= 98 && v <= 103) || (v >= 107 && v <= 109);
}

VkImageCreateFlags create_flags_for(VkFormat f, VkImageType type, bool cube) {
  VkImageCreateFlags flags = 0;
  if (type == VK_IMAGE_TYPE_3D) {
    flags = cube ? 0x30 : VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    // Its slices are then viewed only as the whole volume (see the views).
    if (gpu::installed() && !gpu::device()->image_view_2d_on_3d) flags &= ~VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
  } else if (cube) {
    flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  }
  if (is_mutable_format(f)) flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  return flags;
}

}  // namespace zolt::nvn::texture::tex
