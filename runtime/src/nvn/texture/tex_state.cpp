// What the replay reads and moves of a texture image while it records:
// layouts, write generations, the small queries, and teardown of images
// one at a time and all at once.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/atomic_ref.h"
#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/tex_sparse.h"
#include "nvn/texture/tex_upload.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/texture_registry.h"
#include "nvn/texture/texup.h"

namespace zolt::nvn::texture {
namespace tex {
namespace {

constexpr const char* kTexStateTag = "nvn.tex";
// The device's answer, asked once per process.
int g_feedback_feature = -1;

// Answers for the layouts listed and counts every other one as writable, VK_IMAGE_LAYOUT_GENERAL
// among them. Erring that way costs one extra write generation in move_layout, while a writable
// layout listed as read-only would let a write pass without a new generation.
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

// Records the barrier and sets g.layout to what the image will have once the commands recorded so
// far have run, so calls must come in recording order. If the layout is already right or there is
// no image, nothing happens, not even a generation bump. The level goes to bump_gen alone, with -1
// from callers that mean no single level; the barrier covers the whole image either way.
void move_layout(TexGpu& g, VkCommandBuffer cmd, VkImageLayout layout, int level) {
  if (g.layout == layout || !g.image.image) return;
  if (writable(layout)) bump_gen(g, level);
  // A Vulkan 3D image has one array layer, its slices being depth, so the barrier names the
  // remaining layers instead of g.layers.
  const uint32_t layers = g.image_type == VK_IMAGE_TYPE_3D ? VK_REMAINING_ARRAY_LAYERS : g.layers;
  gpu::image_barrier(cmd, g.image.image, g.layout, layout, g.aspect, 0, g.levels, 0, layers);
  // The game's thread checks the layout as it asks for a readback.
  zolt::AtomicRef(g.layout).store(layout, std::memory_order_relaxed);
}

// The views are reported before they are destroyed, because Vulkan may give the same handle value
// to a later object. The GPU must be done with them.
void destroy_view_list(gfx::Device& dev, const std::vector<VkImageView>& views) {
  gpu::note_destroyed(views);
  for (VkImageView v : views) {
    vkDestroyImageView(dev.device, v, nullptr);
    vk_gauge_image_views().sub();
  }
}

// Empties the record's view map and passes the handles to the caller, who must destroy them. The
// last_view and last_request fields are reset with it, or they would still name a view that is
// about to go.
std::vector<VkImageView> take_image_views(TexGpu& g) {
  std::vector<VkImageView> views;
  views.reserve(g.views.size());
  for (auto& [key, view] : g.views) views.push_back(view);
  g.views.clear();
  g.last_view = VK_NULL_HANDLE;
  g.last_request_view = VK_NULL_HANDLE;
  g.last_request_serial = 0;
  return views;
}

// Destroys at once, so it suits an image the GPU no longer uses; tex_enable_feedback_loop takes
// the views and defers instead. With no device installed the handles are just dropped.
void destroy_views(TexGpu& g) {
  std::vector<VkImageView> views = take_image_views(g);
  if (!views.empty() && gpu::installed()) destroy_view_list(*gpu::device(), views);
}

namespace detail {
// A negative value goes back to asking the device, 1 forces the feature on, and other values turn
// it off.
void set_feedback_loop_feature(int on) { g_feedback_feature = on; }
}  // namespace detail

}  // namespace tex


void tex_transition(gpu::Texture* t, gpu::Frame& frame, VkImageLayout layout) {
  if (TexGpu* g = tex_gpu(t)) tex::move_layout(*g, frame.cmd, layout, -1);
}

// Attaching writes one level, so that level is named for the generation instead of -1. Levels past
// 15 count as 15: level 20 bumps the same slot as level 15.
void tex_transition_attach(gpu::Texture* t, gpu::Frame& frame, VkImageLayout layout, uint32_t level) {
  if (TexGpu* g = tex_gpu(t)) tex::move_layout(*g, frame.cmd, layout, static_cast<int>(std::min<uint32_t>(level, 15)));
}

// The GPU's write takes over from a pending CPU write. With gpu_written set and cpu_written at 0,
// detail::ensure_current_slow leaves the image alone and does not upload the storage over it.
void tex_mark_gpu_written(gpu::Texture* t, int level) {
  TexGpu* g = tex::live_gpu(t);
  if (!g) return;
  tex::bump_gen(*g, level);
  g->gpu_written = true;
  t->cpu_written.store(0, std::memory_order_release);
}

// Levels beyond the last slot share that slot's generation, and a texture without a live record
// reads as 0.
uint64_t tex_write_gen(gpu::Texture* t, uint32_t level) {
  const TexGpu* g = tex::live_gpu(t);
  return g ? g->write_gens[std::min<uint32_t>(level, kGenSlots - 1)] : 0;
}

VkFormat tex_vk_format(gpu::Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g ? g->format : VK_FORMAT_UNDEFINED;
}

VkImageAspectFlags tex_aspect(gpu::Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g ? g->aspect : static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_COLOR_BIT);
}

uint32_t tex_levels(gpu::Texture* t) { return t ? t->levels : 0; }
uint32_t tex_layers(gpu::Texture* t) { return t ? t->layers : 0; }

bool tex_has_storage(gpu::Texture* t) {
  const TexGpu* g = tex_gpu(t);
  return g && (g->usage & VK_IMAGE_USAGE_STORAGE_BIT);
}

// Looks at the usage of the image as it now is, so the answer turns true after
// tex_enable_feedback_loop has replaced the image.
bool tex_has_feedback_loop(gpu::Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  return g && (g->usage & VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT);
}

// Swaps the texture's image for a copy that has feedback loop usage, and returns true if the image
// has it already. A record gets one attempt: feedback_tried is set before the checks, so a refusal
// or failed creation is not retried. It records barriers and an image copy, which Vulkan does not
// allow inside a render pass.
bool tex_enable_feedback_loop(gpu::Texture* t, gpu::Frame& frame) {
  LogLines& lines = render_state().lines;
  TexGpu* g = tex_gpu(t);
  if (!g || !g->image.image) return false;
  if (g->usage & VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT) return true;
  if (g->feedback_tried) return false;
  g->feedback_tried = true;
  gfx::Device& dev = *gpu::device();
  const bool feature = texture::tex::g_feedback_feature < 0 ? dev.feedback_loop_layout : texture::tex::g_feedback_feature == 1;
  // The old image must have transfer source usage, since its content is copied out of it below.
  const VkImageUsageFlags needed = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (!feature || g->sparse || g->depth_stencil || t->info.samples > 1 || g->samples != VK_SAMPLE_COUNT_1_BIT ||
      g->image_type != VK_IMAGE_TYPE_2D || (g->usage & needed) != needed)
    return false;

  gfx::ImageDesc desc;
  desc.type = VK_IMAGE_TYPE_2D;
  desc.format = g->format;
  desc.width = g->width;
  desc.height = g->height;
  desc.depth = 1;
  desc.levels = std::max(t->levels, 1u);
  desc.layers = std::max(t->layers, 1u);
  desc.samples = VK_SAMPLE_COUNT_1_BIT;
  desc.usage = g->usage | VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
  desc.flags = g->create_flags;
  desc.tiling = VK_IMAGE_TILING_OPTIMAL;
  desc.make_view = false;
  desc.name = "nvn texture";
  std::string reason;
  gfx::Image made{};
  // Nothing of the image in the record has changed up to here, so on failure the texture goes on
  // with its old image.
  if (!tex::image_supported_by(dev, desc, &reason) || dev.create_image(desc, &made, &reason) != VK_SUCCESS) {
    logf(LogLevel::warning, texture::tex::kTexStateTag,
         "texture %u (%s %ux%u): no feedback loop usage (%s): its feedback draws keep the copy", t->id,
         g->format_entry ? g->format_entry->name : "?", g->width, g->height, reason.c_str());
    return false;
  }
  if (lines.remade < 40) {
    ++lines.remade;
    logf(LogLevel::info, texture::tex::kTexStateTag,
         "texture %u: %s %ux%u (%u levels) remade with feedback loop usage (a draw samples it while rendering to it)",
         t->id, g->format_entry ? g->format_entry->name : "?", g->width, g->height, desc.levels);
  }

  // An image still in the undefined layout has no content to carry over. The copy is then skipped
  // and the new image starts undefined as well.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (g->layout != VK_IMAGE_LAYOUT_UNDEFINED) {
    tex::move_layout(*g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, -1);
    gpu::image_barrier(frame.cmd, made.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, g->aspect, 0,
                  desc.levels, 0, VK_REMAINING_ARRAY_LAYERS);
    std::vector<VkImageCopy> regions;
    // Limited to the levels both images have, as the new image takes its counts from the texture
    // and the old one from the record.
    const uint32_t levels = std::min(desc.levels, g->levels);
    for (uint32_t level = 0; level < levels; ++level) {
      const VkExtent3D e = tex::level_extent({g->width, g->height, 1}, level);
      VkImageCopy r{};
      r.srcSubresource = {g->aspect, level, 0, std::min(desc.layers, g->layers)};
      r.dstSubresource = r.srcSubresource;
      r.extent = e;
      regions.push_back(r);
    }
    vkCmdCopyImage(frame.cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, made.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(regions.size()), regions.data());
    layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  }

  // The commands recorded above still read the old image, so it and its views move into the
  // deferred closure, which owns them from here on.
  std::vector<VkImageView> views = tex::take_image_views(*g);
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  gfx::Image old = g->image;
  gpu::defer_destroy([old, views]() mutable {
    if (!gpu::installed()) return;
    gfx::Device& d = *gpu::device();
    // The views go before the image they were made from.
    tex::destroy_view_list(d, views);
    d.destroy_image(old);
  });

  // The record must describe the new image in full: the next move_layout starts its barrier from
  // this layout, which is the transfer destination after a copy and undefined without one.
  g->image = made;
  g->layout = layout;
  g->usage = desc.usage;
  g->levels = desc.levels;
  g->layers = desc.layers;
  // The move to the transfer source layout above bumped nothing, as that layout is read-only, so
  // the change of image gets its generation here.
  tex::bump_gen(*g, -1);
  return true;
}

// Destroys without deferring, so the GPU must be finished with the image. When live_release
// returns false the record is left untouched.
void tex_destroy(TexGpu* g) {
  // Looked up before it is touched: a record shutdown already freed is
  // not in the set.
  if (!g || !tex::live_release(g)) return;
  tex::destroy_views(*g);
  if (g->sparse) sparse_destroy(*g);
  if (g->image.image && gpu::installed()) gpu::device()->destroy_image(g->image);
  delete g;
}

void tex_shutdown() {
  texup::shutdown();
  texprep::release_staging();
  // A list of its own, because tex_destroy releases records from the live set while the loop runs.
  const std::vector<TexGpu*> all = tex::live_list();
  // Textures outside the registry (GPU-only render targets) point at their
  // records too; none may keep a pointer to a freed one. First, so that a
  // texture destroyed meanwhile has left its record's users.
  tex::detach_users(all);
  texture_registry_detach_gpu();
  for (TexGpu* g : all) {
    // Whatever users were counted, the single release in tex_destroy has to be the last one, so
    // the count is forced to 1.
    g->refs = 1;
    tex_destroy(g);
  }
  tex::shutdown_samplers();
  tex::shutdown_views();
  // The untiler's objects would otherwise outlive the device.
  untiler_shutdown();
}

}  // namespace zolt::nvn::texture
