// Image views of texture images, cached per image, and the substitutes
// bound where a texture has no image. Render thread only.
#include <array>
#include <map>
#include <set>
#include <string>

#include "core/log.h"
#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "nvn/front/texture.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::be {
namespace tex {
namespace {

constexpr const char* kTag = "nvn.tex";
constexpr VkComponentMapping kIdentity{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

struct Dummy {
  gfx::Image image{};
  VkImageView view = VK_NULL_HANDLE;
  bool made = false;
};

struct Shared {
  std::map<std::pair<int, bool>, Dummy> dummies;
  VkSampler sampler = VK_NULL_HANDLE;
  bool sampler_made = false;
  std::set<std::string> refused;
};
Shared g_shared;

VkImageView bad_view(const Texture* t, const std::string& reason) {
  const std::string key = "view " + std::to_string(t->id) + " " + reason;
  if (g_shared.refused.insert(key).second)
    logf(LogLevel::warning, kTag, "texture %u: view not possible (%s): the binding gets the dummy view", t->id,
         reason.c_str());
  return VK_NULL_HANDLE;
}

VkImageView view_for(TexGpu& g, VkImageViewType type, uint32_t base_level, uint32_t levels, uint32_t base_layer,
                     uint32_t layers, VkFormat format, VkImageAspectFlags aspect, VkComponentMapping sw) {
  const std::array<uint32_t, 12> key{static_cast<uint32_t>(type), base_level, levels, base_layer, layers,
                                     static_cast<uint32_t>(format), aspect, static_cast<uint32_t>(sw.r),
                                     static_cast<uint32_t>(sw.g), static_cast<uint32_t>(sw.b),
                                     static_cast<uint32_t>(sw.a), 0};
  if (auto it = g.views.find(key); it != g.views.end()) return it->second;
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = g.image.image;
  info.viewType = type;
  info.format = format;
  info.components = sw;
  info.subresourceRange = {aspect, base_level, levels, base_layer, layers};
  VkImageViewUsageCreateInfo narrowed{};
  if (!(aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))) {
    const VkImageUsageFlags restricted =
        g.usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                   VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT);
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(gpu::device()->physical, format, &fp);
    VkImageUsageFlags usage = restricted;
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) usage &= ~VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
      usage &= ~VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (usage != restricted && usage != 0) {
      narrowed.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
      narrowed.usage = usage;
      info.pNext = &narrowed;
    }
  }
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(gpu::vkdev(), &info, nullptr, &view) != VK_SUCCESS) {
    logf(LogLevel::warning, kTag, "vkCreateImageView failed for a view of format %d", static_cast<int>(format));
    return VK_NULL_HANDLE;
  }
  vk_gauge_image_views().add();
  g.views.emplace(key, view);
  return view;
}

uint32_t layer_bound(const TexGpu& g) { return g.image_type == VK_IMAGE_TYPE_3D ? g.depth : g.layers; }

VkImageAspectFlags whole_aspect(const TexGpu& g) { return g.aspect; }

bool make_dummy(Dummy& d, VkImageViewType type, bool depth) {
  d.made = true;
  gfx::Device& dev = *gpu::device();
  gfx::ImageDesc desc;
  desc.format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
  desc.type = type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY ? VK_IMAGE_TYPE_1D
              : type == VK_IMAGE_VIEW_TYPE_3D                                     ? VK_IMAGE_TYPE_3D
                                                                                  : VK_IMAGE_TYPE_2D;
  const bool cube = type == VK_IMAGE_VIEW_TYPE_CUBE || type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
  desc.layers = cube ? 6 : 1;
  desc.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  desc.name = depth ? "nvn dummy depth" : "nvn dummy";
  std::string error;
  if (dev.create_image(desc, &d.image, &error) != VK_SUCCESS) {
    logf(LogLevel::warning, kTag, "dummy view image failed: %s", error.c_str());
    return false;
  }
  const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  VkImage image = d.image.image;
  const bool cleared = dev.submit_once([&](VkCommandBuffer cmd) {
    gpu::image_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, aspect, 0, 1, 0,
                       VK_REMAINING_ARRAY_LAYERS);
    const VkImageSubresourceRange range{aspect, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    if (depth) {
      const VkClearDepthStencilValue v{1.0f, 0};
      vkCmdClearDepthStencilImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
    } else {
      const VkClearColorValue v{};
      vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
    }
    gpu::image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       aspect, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS);
  });
  if (!cleared) {
    logf(LogLevel::warning, kTag, "dummy view clear failed");
    dev.destroy_image(d.image);
    return false;
  }
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = image;
  info.viewType = type;
  info.format = desc.format;
  info.components = kIdentity;
  info.subresourceRange = {aspect, 0, 1, 0, desc.layers};
  if (vkCreateImageView(dev.device, &info, nullptr, &d.view) != VK_SUCCESS) {
    d.view = VK_NULL_HANDLE;
    dev.destroy_image(d.image);
    return false;
  }
  vk_gauge_image_views().add();
  return true;
}

}  // namespace

void shutdown_views() {
  gfx::Device* dev = gpu::installed() ? gpu::device() : nullptr;
  if (dev) {
    for (auto& [key, d] : g_shared.dummies) {
      if (d.view) {
        vkDestroyImageView(dev->device, d.view, nullptr);
        vk_gauge_image_views().sub();
      }
      if (d.image.image) dev->destroy_image(d.image);
    }
    if (g_shared.sampler) {
      vkDestroySampler(dev->device, g_shared.sampler, nullptr);
      vk_gauge_samplers().sub();
    }
  }
  g_shared = Shared{};
}

}  // namespace tex

namespace gpu {

VkImageView tex_sampled_view(Texture* t, const ViewRequest& r) {
  TexGpu* g = tex_gpu(t);
  if (!g) return VK_NULL_HANDLE;
  if (r.base_level >= g->levels) return tex::bad_view(t, "base level out of range");
  const uint32_t levels = r.level_count ? r.level_count : g->levels - r.base_level;
  if (levels == 0 || r.base_level + levels > g->levels) return tex::bad_view(t, "level range out of range");
  const uint32_t bound = tex::layer_bound(*g);
  const auto type = static_cast<VkImageViewType>(r.view_type);
  uint32_t layers = 1;
  switch (type) {
    case VK_IMAGE_VIEW_TYPE_2D:
      if (r.base_layer >= bound) return tex::bad_view(t, "2D view of a layer out of range");
      break;
    case VK_IMAGE_VIEW_TYPE_3D:
      if (g->image_type != VK_IMAGE_TYPE_3D || r.base_layer != 0)
        return tex::bad_view(t, "3D view of an image that is not 3D");
      break;
    case VK_IMAGE_VIEW_TYPE_CUBE:
      if (g->image_type == VK_IMAGE_TYPE_3D || !g->cube || r.base_layer % 6 || r.base_layer + 6 > g->layers)
        return tex::bad_view(t, "cube needs a cube-compatible image of 6 layers");
      layers = 6;
      break;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
      layers = r.layer_count ? r.layer_count : (r.base_layer < bound ? bound - r.base_layer : 0);
      if (layers == 0 || r.base_layer + layers > bound) return tex::bad_view(t, "2D array layer range out of range");
      break;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
      layers = r.layer_count ? r.layer_count : (r.base_layer < g->layers ? g->layers - r.base_layer : 0);
      if (g->image_type == VK_IMAGE_TYPE_3D || !g->cube || layers == 0 || layers % 6 || r.base_layer % 6 ||
          r.base_layer + layers > g->layers)
        return tex::bad_view(t, "cube array needs a cube-compatible image with a multiple of 6 layers");
      break;
    default:
      return tex::bad_view(t, "1D views are not supported (the image is 2D with height 1)");
  }
  const VkFormat format = r.view_format ? r.view_format : g->format;
  if (format != g->format && !g->mutable_format) {
    char text[160];
    std::snprintf(text, sizeof text, "view format %d is not compatible with the image's %d (NVN texture format %d, image mutable %d)",
                  static_cast<int>(format), static_cast<int>(g->format), t->info.format, g->mutable_format ? 1 : 0);
    return tex::bad_view(t, text);
  }
  VkImageAspectFlags aspect = g->aspect;
  if (aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
    aspect = r.depth_aspect ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_STENCIL_BIT;
  return tex::view_for(*g, type, r.base_level, levels, r.base_layer, layers, format, aspect, r.swizzle);
}

VkFormat tex_attachment_format(Texture* t, VkFormat view_format) {
  const TexGpu* g = tex_gpu(t);
  if (!g) return VK_FORMAT_UNDEFINED;
  return view_format ? view_format : g->format;
}

VkImageView tex_attachment_view(Texture* t, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                                VkFormat view_format) {
  TexGpu* g = tex_gpu(t);
  if (!g) return VK_NULL_HANDLE;
  if (level >= g->levels) return tex::bad_view(t, "attachment level out of range");
  const uint32_t n = layer_count ? layer_count : 1;
  const uint32_t bound = tex::layer_bound(*g);
  if (base_layer >= bound || base_layer + n > bound) return tex::bad_view(t, "attachment layers out of range");
  const VkFormat format = tex_attachment_format(t, view_format);
  if (format != g->format && !g->mutable_format) return tex::bad_view(t, "attachment format is not compatible with the image");
  const VkImageViewType type = n > 1 || g->image_type == VK_IMAGE_TYPE_3D ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                                                          : VK_IMAGE_VIEW_TYPE_2D;
  return tex::view_for(*g, type, level, 1, base_layer, n, format, tex::whole_aspect(*g), tex::kIdentity);
}

VkImageView tex_present_view(Texture* t) {
  TexGpu* g = tex_gpu(t);
  if (!g) return VK_NULL_HANDLE;
  VkFormat format = g->format;
  if (g->mutable_format && tex::is_srgb(format)) format = tex::srgb_partner(format);
  return tex::view_for(*g, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1, format, g->aspect, tex::kIdentity);
}

VkImageView dummy_view(VkImageViewType type, bool depth) {
  if (!installed()) return VK_NULL_HANDLE;
  // A 1D-array binding gets the 2D dummy: images here are never 1D.
  if (type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY) type = VK_IMAGE_VIEW_TYPE_2D;
  tex::Dummy& d = tex::g_shared.dummies[{static_cast<int>(type), depth}];
  if (!d.made) tex::make_dummy(d, type, depth);
  return d.view;
}

VkSampler dummy_sampler() {
  if (!installed()) return VK_NULL_HANDLE;
  if (!tex::g_shared.sampler_made) {
    tex::g_shared.sampler_made = true;
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = VK_FILTER_NEAREST;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxLod = VK_LOD_CLAMP_NONE;
    if (vkCreateSampler(vkdev(), &info, nullptr, &tex::g_shared.sampler) == VK_SUCCESS) {
      vk_gauge_samplers().add();
    } else {
      tex::g_shared.sampler = VK_NULL_HANDLE;
    }
  }
  return tex::g_shared.sampler;
}

}  // namespace gpu
}  // namespace zolt::nvn::be
