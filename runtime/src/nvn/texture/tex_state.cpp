// What the replay reads and moves of a texture image while it records:
// layouts, write generations, the small queries, and teardown of images
// one at a time and all at once.
#include <algorithm>
#include <atomic>

#include "core/log.h"
#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "nvn/front/generations.h"
#include "nvn/front/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::be {
namespace tex {
namespace {

bool writable(VkImageLayout l) {
  switch (l) {
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
    case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL:
      return false;
    default:
      return true;
  }
}

}  // namespace

void move_layout(TexGpu& g, VkCommandBuffer cmd, VkImageLayout layout, int level) {
  if (g.layout == layout || !g.image.image) return;
  if (writable(layout)) bump_gen(g, level);
  const uint32_t layers = g.image_type == VK_IMAGE_TYPE_3D ? VK_REMAINING_ARRAY_LAYERS : g.layers;
  gpu::image_barrier(cmd, g.image.image, g.layout, layout, g.aspect, 0, g.levels, 0, layers);
  g.layout = layout;
}

void destroy_view_list(gfx::Device& dev, const std::vector<VkImageView>& views) {
  for (VkImageView v : views) {
    vkDestroyImageView(dev.device, v, nullptr);
    vk_gauge_image_views().sub();
  }
}

void destroy_views(TexGpu& g) {
  if (!g.views.empty() && gpu::installed()) {
    std::vector<VkImageView> views;
    for (auto& [key, view] : g.views) views.push_back(view);
    destroy_view_list(*gpu::device(), views);
  }
  g.views.clear();
}

void shutdown_views();

}  // namespace tex

namespace gpu {

VkImageLayout tex_layout(Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  return g ? g->layout : VK_IMAGE_LAYOUT_UNDEFINED;
}

VkImageLayout tex_sampled_layout(Texture* t) {
  return tex_is_depth(t) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void tex_transition(Texture* t, Frame& frame, VkImageLayout layout) {
  if (TexGpu* g = tex_gpu(t)) tex::move_layout(*g, frame.cmd, layout, -1);
}

void tex_transition_attach(Texture* t, Frame& frame, VkImageLayout layout, uint32_t level) {
  if (TexGpu* g = tex_gpu(t)) tex::move_layout(*g, frame.cmd, layout, static_cast<int>(std::min<uint32_t>(level, 15)));
}

void tex_mark_gpu_written(Texture* t, int level) {
  TexGpu* g = tex::live_gpu(t);
  if (!g) return;
  tex::bump_gen(*g, level);
  g->gpu_written = true;
  t->cpu_written.store(0, std::memory_order_release);
}

uint64_t tex_write_gen(Texture* t, uint32_t level) {
  const TexGpu* g = tex::live_gpu(t);
  return g ? g->write_gens[std::min<uint32_t>(level, kGenSlots - 1)] : 0;
}

VkImage tex_image(Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g ? g->image.image : VK_NULL_HANDLE;
}

VkFormat tex_vk_format(Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g ? g->format : VK_FORMAT_UNDEFINED;
}

VkImageAspectFlags tex_aspect(Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g ? g->aspect : static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_COLOR_BIT);
}

bool tex_is_depth(Texture* t) { return t && t->format && t->format->aspect != kAspectColor; }
uint32_t tex_levels(Texture* t) { return t ? t->levels : 0; }
uint32_t tex_layers(Texture* t) { return t ? t->layers : 0; }

bool tex_has_storage(Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g && (g->usage & VK_IMAGE_USAGE_STORAGE_BIT);
}

void tex_destroy(TexGpu* g) {
  // Looked up before it is touched: a record shutdown already freed is
  // not in the set.
  if (!g || !tex::live_release(g)) return;
  tex::destroy_views(*g);
  if (g->image.image && installed()) device()->destroy_image(g->image);
  delete g;
}

void tex_shutdown() {
  const std::vector<TexGpu*> all = tex::live_list();
  texture_registry_detach_gpu();
  for (TexGpu* g : all) {
    g->refs = 1;
    tex_destroy(g);
  }
  tex::shutdown_views();
}

}  // namespace gpu
}  // namespace zolt::nvn::be
