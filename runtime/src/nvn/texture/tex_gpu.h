// The Vulkan side of one guest texture image, shared by every texture over
// the same storage, and the texture pipeline's internals around it. Render
// thread only, but for the live set's own mutex.
#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/gpu/texture.h"
#include "nvn/texture/tex_gpu_fwd.h"
#include "nvn/texture/tex_readback_state.h"

namespace zolt::nvn::gpu {
struct FormatInfo;
struct Frame;
}

namespace zolt::nvn::texture {
constexpr uint32_t kGenSlots = 16;
// A sampled view request as words: its type with the aspect and sample
// kind, its levels and layers, its format and its four swizzles.
constexpr size_t kRequestWords = 7;
}

// The core's opaque texture side, defined here.
namespace zolt::nvn::gpu {

// A draw that samples the texture reads the first cache line alone
// (liveness, layout, format, the sampled view asked for last and its
// request, the image handle), so those fields lead and the record starts a
// line; the shape and the other views' memo follow.
struct alignas(64) TextureGpu {
  bool dead = false;
  bool hdr_promoted = false;
  bool mutable_format = false;
  bool cube = false;
  bool content_valid = false;
  bool streaming = false;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkFormat format = VK_FORMAT_UNDEFINED;
  // The sampled view asked for last, its request as words, so that a texture
  // sampled alike draw after draw skips the request's checks; cleared with
  // the views.
  std::array<uint32_t, texture::kRequestWords> last_request{};
  // Unique to each value the request and its view take (0: none), so that
  // a caller keeping the view beside its own request knows it still stands.
  // In the padding before the view: the image handle stays on this line.
  uint32_t last_request_serial = 0;
  VkImageView last_request_view = VK_NULL_HANDLE;
  // Its handle ends the first line: the draw compares it with the targets'.
  gfx::Image image{};
  VkImageType image_type = VK_IMAGE_TYPE_2D;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  uint32_t width = 1, height = 1, depth = 1, levels = 1, layers = 1;  // as made, scaled
  float scale = 1.0f;
  const gpu::FormatInfo* format_entry = nullptr;
  // The view asked for last, so that a texture sampled draw after draw
  // finds it beside the record rather than in the map; cleared with it.
  VkImageView last_view = VK_NULL_HANDLE;
  std::array<uint32_t, 12> last_view_key{};
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  VkImageUsageFlags usage = 0;
  VkImageCreateFlags create_flags = 0;
  bool astc_as_bc7 = false;
  bool depth_stencil = false;
  bool gpu_written = false;
  bool scale_pinned = false;
  // View key (type, base level, level count, base layer, layer count,
  // format, aspect, four swizzles, 0) to view.
  std::map<std::array<uint32_t, 12>, VkImageView> views;
  int32_t refs = 1;
  void* sparse = nullptr;
  uint32_t dirty_streak = 0, last_dirty_present = 0;
  uint32_t streamed_present = 0;
  bool gpu_untiled = false;
  uint64_t write_gens[texture::kGenSlots] = {};
  bool feedback_tried = false;
  // The textures whose pointer names this record, so that shutdown can
  // clear every one of them, registered or not. Under the live-set mutex.
  std::vector<gpu::Texture*> users;
  texture::TexReadback readback;
};

}  // namespace zolt::nvn::gpu

namespace zolt::nvn::texture {

namespace tex {

// The guest shape of a texture, as an image would have it unscaled.
struct Shape {
  VkImageType type = VK_IMAGE_TYPE_2D;
  uint32_t width = 1, height = 1, depth = 1, levels = 1, layers = 1;
  bool cube = false;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
};
Shape shape_of(const gpu::Texture* texture);

VkExtent3D level_extent(VkExtent3D extent, uint32_t level);
// A new value for one level's slot, or all 16 when `level` is negative.
void bump_gen(TexGpu& gpu, int level);
void fresh_gens(TexGpu& gpu);
// The texture's record when it has a live one; makes nothing.
inline TexGpu* live_gpu(const gpu::Texture* t) { return t && t->gpu && !t->gpu->dead ? t->gpu : nullptr; }
// Moves the whole image, renewing the generation of `level` (all when
// negative) on a move into a writable layout.
void move_layout(TexGpu& gpu, VkCommandBuffer cmd, VkImageLayout layout, int level);
// Empties a record's view cache and its memos, handing the views to the
// caller to destroy once no frame uses them.
std::vector<VkImageView> take_image_views(TexGpu& gpu);
// Destroys the views of a record's cache at once.
void destroy_views(TexGpu& gpu);

bool is_block_compressed(VkFormat format);
bool is_srgb(VkFormat format);
// The sRGB or linear partner of a format; UNDEFINED when it has none.
VkFormat srgb_partner(VkFormat format);
bool is_mutable_format(VkFormat format);
// Create flags an image of `format` with this shape needs.
VkImageCreateFlags create_flags_for(VkFormat format, VkImageType type, bool cube);

// Rounds half away from zero, as the render scale wants.
uint32_t scaled(float scale, uint32_t size);

// Tests: forget the render scale, the once-read settings and the counters.
void reset_for_tests();
size_t live_count();

}  // namespace tex

namespace detail {
// What the two calls below do when the answer is not at hand.
TexGpu* tex_gpu_unmade(gpu::Texture* texture);
void ensure_current_slow(gpu::Texture* texture, gpu::Frame& frame);
}  // namespace detail

// The texture's record, its image made at scale 1 on first use; null when
// it cannot be made (remembered: later calls answer null at once). A made
// record answers inline.
inline TexGpu* tex_gpu(gpu::Texture* t) {
  if (t && t->gpu) [[likely]]
    return tex::live_gpu(t);
  return detail::tex_gpu_unmade(t);
}

// Uploads the texture's storage when the CPU wrote it since the last
// upload; the caller has ended any open pass. A current texture costs its
// flag reads inline (a dead record is current too: it is left alone).
inline void tex_ensure_current(gpu::Texture* t, gpu::Frame& frame) {
  // Content valid and not streaming, in one compare and branch; the current
  // texture falls through with no branch taken.
  const TexGpu* c = t ? t->gpu : nullptr;
  if (!c || c->content_valid <= c->streaming || t->cpu_written.load(std::memory_order_acquire) != 0) [[unlikely]]
    detail::ensure_current_slow(t, frame);
}

}  // namespace zolt::nvn::texture
