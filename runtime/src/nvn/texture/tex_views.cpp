// Image views of texture images, cached per image, and the substitutes
// bound where a texture has no usable view: dummies per view type, sized
// and storage dummies, and a depth image standing in for a colour texture
// sampled with a comparison sampler. Render thread only.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::texture {
namespace tex {
namespace {

constexpr const char* kTexViewsTag = "nvn.tex";
constexpr VkComponentMapping kIdentity{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// The view type of each dummy slot.
constexpr VkImageViewType kDummyTypes[kDummySlots] = {
    VK_IMAGE_VIEW_TYPE_1D,         VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE,
    VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_VIEW_TYPE_1D_ARRAY};
// dcmp_view tests this before it inserts and then empties the whole cache, so up to 4097 entries
// can stand at once. Losing them costs only a fresh read of each texture's first texel.
constexpr size_t kDcmpCacheMax = 4096;

// The inverse of kDummyTypes: both must keep the same order, because slot_spec reads the view type
// back from the slot. A type not listed shares the 2D slot.
int slot_of(VkImageViewType type) {
  switch (type) {
    case VK_IMAGE_VIEW_TYPE_1D: return 0;
    case VK_IMAGE_VIEW_TYPE_2D: return 1;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY: return 2;
    case VK_IMAGE_VIEW_TYPE_CUBE: return 3;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY: return 4;
    case VK_IMAGE_VIEW_TYPE_3D: return 5;
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY: return 6;
    default: return 1;
  }
}

// Warns once per texture id and reason, then returns null so that callers can return its result
// directly. A reason with other numbers in its text counts as new; shutdown_views forgets them
// all.
VkImageView bad_view(const gpu::Texture* t, const std::string& reason) {
  DummyViews& views = render_state().views;
  const std::string key = "view " + std::to_string(t->id) + " " + reason;
  if (views.refused.insert(key).second)
    logf(LogLevel::warning, kTexViewsTag, "texture %u: view not possible (%s): the binding gets the dummy view", t->id,
         reason.c_str());
  return VK_NULL_HANDLE;
}

// The 32-bit families, each as (unsigned, signed, float).
constexpr VkFormat kFamilies[3][3] = {
    {VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_SFLOAT},
    {VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32_SFLOAT},
    {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_SFLOAT},
};

// Two formats with the same index have the same texel size and channel count and differ only in
// how the bits are read. Gives -1 for a format outside the table.
int family_of(VkFormat f) {
  for (int i = 0; i < 3; ++i)
    for (VkFormat m : kFamilies[i])
      if (m == f) return i;
  return -1;
}

// Decides whether a view of this format may be made of the image. Any format but the image's own
// needs an image created mutable, and then has to be its sRGB partner or a member of the same
// 32-bit family.
bool format_view_ok(const TexGpu& g, VkFormat view) {
  if (view == g.format) return true;
  if (!g.mutable_format) return false;
  // The test for UNDEFINED keeps a missing partner from matching an undefined view format.
  if (srgb_partner(g.format) == view && view != VK_FORMAT_UNDEFINED) return true;
  const int fam = family_of(g.format);
  // Without fam >= 0, two formats outside the families would both give -1 and pass as related.
  return fam >= 0 && fam == family_of(view);
}

// Maps a requested format to the one the image really has where it was created with a substitute.
// If no case applies the request comes back unchanged, so callers still have to pass the result
// through format_view_ok.
VkFormat promoted_view_format(const TexGpu& g, VkFormat req) {
  const gpu::FormatInfo* e = g.format_entry;
  // The image was created with the table entry's fallback: a request for the entry's first choice
  // means the image as it is.
  if (e && static_cast<VkFormat>(e->vk) == req && e->vk_fallback && static_cast<VkFormat>(e->vk_fallback) == g.format &&
      req != g.format)
    return g.format;
  if (g.hdr_promoted && (req == VK_FORMAT_R8G8B8A8_UNORM || req == VK_FORMAT_R8G8B8A8_SRGB)) return g.format;
  // An image held as 32-bit float depth answers requests for the matching 24-bit depth format,
  // with or without stencil.
  if ((req == VK_FORMAT_X8_D24_UNORM_PACK32 && g.format == VK_FORMAT_D32_SFLOAT) ||
      (req == VK_FORMAT_D24_UNORM_S8_UINT && g.format == VK_FORMAT_D32_SFLOAT_S8_UINT))
    return g.format;
  const uint32_t r = static_cast<uint32_t>(req);
  // Vulkan numbers the ASTC LDR formats in a row from 157, UNORM odd and SRGB even, so parity
  // tells which is wanted. A request for 158 (4x4 SRGB) on an image in a UNORM format gets that
  // format's sRGB partner; a request for 157 gets the image's own format.
  if (r >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && r <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK && g.astc_as_bc7) {
    const VkFormat partner = srgb_partner(g.format);
    if (partner == VK_FORMAT_UNDEFINED) return g.format;
    const bool want_srgb = r % 2 == 0;
    return is_srgb(g.format) == want_srgb ? g.format : partner;
  }
  return req;
}

// Picks the format to render with: the 32-bit integer formats become the float format of the same
// width, which on a mutable image reads the same bits. R32_UINT becomes R32_SFLOAT, for example.
// Undefined stands for the image's own format.
VkFormat attachment_format_of(const TexGpu& g, VkFormat f) {
  if (f == VK_FORMAT_UNDEFINED) f = g.format;
  if (!g.mutable_format) return f;
  VkFormat to = VK_FORMAT_UNDEFINED;
  switch (f) {
    case VK_FORMAT_R32_UINT: case VK_FORMAT_R32_SINT: to = VK_FORMAT_R32_SFLOAT; break;
    case VK_FORMAT_R32G32_UINT: case VK_FORMAT_R32G32_SINT: to = VK_FORMAT_R32G32_SFLOAT; break;
    case VK_FORMAT_R32G32B32A32_UINT: case VK_FORMAT_R32G32B32A32_SINT: to = VK_FORMAT_R32G32B32A32_SFLOAT; break;
    default: return f;
  }
  // The float format is taken only if the image can be viewed with it. Otherwise the request stays
  // as it was, and tex_attachment_view refuses it if it does not fit either.
  return to == g.format || format_view_ok(g, to) ? to : f;
}

// Finds or creates a view, looking first at the last one used and then in the image's map. Ranges
// and format compatibility are the callers' duty; nothing is checked here. Code that destroys the
// views in g.views must also clear last_view and last_request_view, since both are handed out
// without a look at the map.
VkImageView view_for(TexGpu& g, VkImageViewType type, uint32_t base_level, uint32_t levels, uint32_t base_layer,
                     uint32_t layers, VkFormat format, VkImageAspectFlags aspect, VkComponentMapping sw) {
  // Every parameter that shapes the view is in the key, so requests that differ in one of them
  // never share a view. A new parameter must be added here too.
  const std::array<uint32_t, 12> key{static_cast<uint32_t>(type), base_level, levels, base_layer, layers,
                                     static_cast<uint32_t>(format), aspect, static_cast<uint32_t>(sw.r),
                                     static_cast<uint32_t>(sw.g), static_cast<uint32_t>(sw.b),
                                     static_cast<uint32_t>(sw.a), 0};
  if (g.last_view && g.last_view_key == key) return g.last_view;
  if (auto it = g.views.find(key); it != g.views.end()) [[likely]] {
    g.last_view_key = key;
    g.last_view = it->second;
    return it->second;
  }
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = g.image.image;
  info.viewType = type;
  info.format = format;
  info.components = sw;
  info.subresourceRange = {aspect, base_level, levels, base_layer, layers};
  VkImageViewUsageCreateInfo narrowed{};
  narrowed.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
  // A view inherits the image's usage unless told otherwise, and Vulkan wants the view's format to
  // support each usage it has. An sRGB view of an image with storage usage, say, would be invalid
  // on a device without sRGB storage, so unsupported bits are dropped for this view. Depth and
  // stencil views keep the image's usage.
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
    // A view with no usage left is invalid either way; the image's own
    // usage at least names what it was made for.
    if (usage != restricted && usage != 0) {
      narrowed.usage = usage;
      info.pNext = &narrowed;
    }
  }
  VkImageView view = VK_NULL_HANDLE;
  // A failure is not cached: the next call with the same key tries again, and logs again if that
  // fails too.
  if (vkCreateImageView(gpu::vkdev(), &info, nullptr, &view) != VK_SUCCESS) {
    logf(LogLevel::warning, kTexViewsTag, "vkCreateImageView failed for a view of format %d", static_cast<int>(format));
    return VK_NULL_HANDLE;
  }
  vk_gauge_image_views().add();
  g.views.emplace(key, view);
  g.last_view_key = key;
  g.last_view = view;
  return view;
}

// 2D views address the slices of a 3D image as layers, so its depth takes the place of the layer
// count.
uint32_t layer_bound(const TexGpu& g) { return g.image_type == VK_IMAGE_TYPE_3D ? g.depth : g.layers; }

// Cube and 2D array views, like plain 2D ones, are made from 2D images, which is what the default
// covers.
VkImageType image_type_for(VkImageViewType type) {
  switch (type) {
    case VK_IMAGE_VIEW_TYPE_1D: case VK_IMAGE_VIEW_TYPE_1D_ARRAY: return VK_IMAGE_TYPE_1D;
    case VK_IMAGE_VIEW_TYPE_3D: return VK_IMAGE_TYPE_3D;
    default: return VK_IMAGE_TYPE_2D;
  }
}

// The view goes before the image it refers to. A dummy that failed has null handles and passes
// through untouched, without disturbing the gauge. The reset also clears the made flag, so the
// slot can be filled again.
void destroy_dummy(gfx::Device& dev, DummyView& d) {
  if (d.view) {
    vkDestroyImageView(dev.device, d.view, nullptr);
    vk_gauge_image_views().sub();
  }
  if (d.image.image) dev.destroy_image(d.image);
  d = DummyView{};
}

// A cleared image of one level and its view; the made flag is set first,
// so a failed dummy stays null.
struct DummySpec {
  VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D;
  VkImageType image_type = VK_IMAGE_TYPE_2D;
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  // Selects the depth aspect and the depth clear in make_dummy; format has to be a depth format
  // when this is set.
  bool depth = false;
  // The depth clear value. Colour dummies ignore it and are cleared to zero in all four channels.
  float value = 1.0f;
  uint32_t width = 1, height = 1, layers = 1;
  bool cube = false;
  // The clear needs TRANSFER_DST, so any replacement for this default must keep that bit.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // The layout the dummy is left in after its clear. It has to match the way the view is bound,
  // since make_dummy does no further transition.
  VkImageLayout final_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const char* name = "nvn dummy";
  // Used as a log format string: it must take exactly one %s, the error text.
  const char* image_failed = "dummy view image failed: %s";
};

// A dummy's one-off clear belongs to no frame's recording, so it goes
// through the device's own entry points: nothing that watches or batches
// the recording sees it.
struct OneOffCalls {
  // The device the pointers below were loaded from; null until the first use.
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkCmdPipelineBarrier2 barrier = nullptr;
  PFN_vkCmdClearColorImage clear_colour = nullptr;
  PFN_vkCmdClearDepthStencilImage clear_depth = nullptr;
};

// Loads the entry points on first use and again when the device handle changes, because pointers
// from vkGetDeviceProcAddr are valid for that one device only. Any of them may be null, which
// make_dummy checks before it records.
const OneOffCalls& one_off_calls(gfx::Device& dev) {
  static OneOffCalls calls;
  if (calls.device != dev.device) {
    calls.device = dev.device;
    calls.barrier = reinterpret_cast<PFN_vkCmdPipelineBarrier2>(vkGetDeviceProcAddr(dev.device, "vkCmdPipelineBarrier2"));
    // A device that offers synchronization2 as an extension has the command under its KHR name.
    if (!calls.barrier)
      calls.barrier =
          reinterpret_cast<PFN_vkCmdPipelineBarrier2>(vkGetDeviceProcAddr(dev.device, "vkCmdPipelineBarrier2KHR"));
    calls.clear_colour =
        reinterpret_cast<PFN_vkCmdClearColorImage>(vkGetDeviceProcAddr(dev.device, "vkCmdClearColorImage"));
    calls.clear_depth =
        reinterpret_cast<PFN_vkCmdClearDepthStencilImage>(vkGetDeviceProcAddr(dev.device, "vkCmdClearDepthStencilImage"));
  }
  return calls;
}

// One barrier with the widest stages and accesses serves both sides of the clear: it makes the
// image ready for the transfer write, then makes that write visible to whatever stage samples or
// stores to the dummy later.
void one_off_barrier(const OneOffCalls& calls, VkCommandBuffer cmd, VkImage image, VkImageLayout from,
                     VkImageLayout to, const VkImageSubresourceRange& range) {
  VkImageMemoryBarrier2 b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = range;
  VkDependencyInfo dep{};
  dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  calls.barrier(cmd, &dep);
}

// Creates the image, clears it, moves it to its final layout and makes the view. A failure at any
// step frees the image and leaves a null view. As made stays true, the callers do not try again
// until shutdown_views resets the slot.
void make_dummy(DummyView& d, const DummySpec& s) {
  d.made = true;
  gfx::Device& dev = *gpu::device();
  gfx::ImageDesc desc;
  desc.type = s.image_type;
  desc.format = s.format;
  desc.width = s.width;
  desc.height = s.height;
  desc.depth = 1;
  desc.levels = 1;
  desc.layers = s.layers;
  desc.samples = VK_SAMPLE_COUNT_1_BIT;
  desc.usage = s.usage;
  desc.flags = s.cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  desc.tiling = VK_IMAGE_TILING_OPTIMAL;
  desc.make_view = false;
  desc.name = s.name;
  std::string error;
  if (dev.create_image(desc, &d.image, &error) != VK_SUCCESS) {
    logf(LogLevel::warning, kTexViewsTag, s.image_failed, error.c_str());
    d.image = {};
    return;
  }
  const VkImageAspectFlags aspect = s.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  const VkImage image = d.image.image;
  const OneOffCalls& calls = one_off_calls(dev);
  // A missing entry point skips the submission and counts as a failed clear. The view is made only
  // after this succeeds, so no caller gets a view of an image that was never cleared or is still
  // in the wrong layout.
  const bool cleared = calls.barrier && calls.clear_colour && calls.clear_depth && dev.submit_once([&](VkCommandBuffer cmd) {
    const VkImageSubresourceRange range{aspect, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    // Coming from UNDEFINED discards the old contents, which is fine for a new image about to be
    // cleared whole.
    one_off_barrier(calls, cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
    if (s.depth) {
      const VkClearDepthStencilValue v{s.value, 0};
      calls.clear_depth(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
    } else {
      const VkClearColorValue v{};
      calls.clear_colour(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
    }
    one_off_barrier(calls, cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, s.final_layout, range);
  });
  if (!cleared) {
    logf(LogLevel::warning, kTexViewsTag, "dummy view clear failed");
    dev.destroy_image(d.image);
    d.image = {};
    return;
  }
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = image;
  info.viewType = s.type;
  info.format = s.format;
  info.components = kIdentity;
  info.subresourceRange = {aspect, 0, 1, 0, s.layers};
  if (vkCreateImageView(dev.device, &info, nullptr, &d.view) != VK_SUCCESS) {
    d.view = VK_NULL_HANDLE;
    dev.destroy_image(d.image);
    d.image = {};
    return;
  }
  vk_gauge_image_views().add();
}

// Describes the 1x1 dummy of a slot. Both cube types need six layers, so a cube array dummy holds
// one cube; the other array types get a single layer. Depth uses 32-bit float, which stores the
// value without rounding.
DummySpec slot_spec(int slot, bool depth, float value) {
  DummySpec s;
  s.type = kDummyTypes[slot];
  s.image_type = image_type_for(s.type);
  s.depth = depth;
  s.value = value;
  s.format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
  s.cube = s.type == VK_IMAGE_VIEW_TYPE_CUBE || s.type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
  s.layers = s.cube ? 6 : 1;
  s.name = depth ? "nvn dummy depth" : "nvn dummy";
  return s;
}

// The standard sRGB curve for one byte. Bytes up to 10 (0.0392) take the linear part; 188 (0.737)
// takes the power part and gives about 0.503.
float srgb_decode(uint8_t b) {
  const float c = static_cast<float>(b) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The value slot for a depth value: an equal remembered one, a new one
// while fewer than eight are remembered, else the nearest.
int value_slot(float v) {
  DummyViews& views = render_state().views;
  // Exact equality is enough here because dcmp_red never returns NaN, which would match no slot
  // and use up a new one on each call.
  for (int i = 0; i < views.value_count; ++i)
    if (views.values[static_cast<size_t>(i)] == v) return i;
  // Slots are not reused for other values before shutdown_views, because the dummies made for a
  // slot are already cleared to its value.
  if (views.value_count < kDummyValues) {
    views.values[static_cast<size_t>(views.value_count)] = v;
    return views.value_count++;
  }
  // With all slots taken and 0.25 the closest remembered value, 0.3 gets the slot of 0.25. On a
  // tie the lower index wins.
  int best = 0;
  for (int i = 1; i < kDummyValues; ++i)
    if (std::fabs(views.values[static_cast<size_t>(i)] - v) < std::fabs(views.values[static_cast<size_t>(best)] - v))
      best = i;
  return best;
}

// Takes the first texel of the guest storage, from mapped memory if there is any, else through the
// held pool. Where no texel can be had or its format is not decoded, it returns 1.0 and read stays
// false.
float first_red(gpu::Texture* t, bool* read) {
  *read = false;
  const gpu::FormatInfo* f = t->format;
  // The limit of 16 bytes is the size of the texel buffer below; a compressed block has no single
  // texel to take.
  if (!f || f->compressed || f->block_bytes == 0 || f->block_bytes > 16) return 1.0f;
  uint8_t texel[16] = {};
  bool have = false;
  if (t->storage && t->storage_size >= f->block_bytes) {
    std::memcpy(texel, t->storage, f->block_bytes);
    have = true;
  } else if (t->held_pool) {
    have = texture_read_virtual(t, 0, f->block_bytes, texel);
  }
  if (!have) return 1.0f;
  return dcmp_red(static_cast<VkFormat>(f->vk), texel, read);
}

}  // namespace

// Zero and subnormals are mant * 2^-24; normal numbers get the hidden bit and are scaled by 2^(exp
// - 25). 0x3800 has exp 14 and mant 0, so 1024 * 2^-11 = 0.5.
float half_to_float(uint16_t h) {
  const uint32_t sign = h >> 15, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  float v;
  if (exp == 0) {
    v = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    v = mant ? std::nanf("") : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

// Picks the family member for the kind of sampling: 1 gives float, 2 signed, any other non-zero
// kind unsigned. Kind 0 and formats outside the 32-bit families come back unchanged.
VkFormat shader_partner(VkFormat f, int kind) {
  const int fam = family_of(f);
  if (fam < 0 || kind == 0) return f;
  return kFamilies[fam][kind == 1 ? 2 : kind == 2 ? 1 : 0];
}

// Destroys the dummies while the device is still there; if it is not, their records are just
// dropped. The reset also forgets the refusals, the cached red values and the remembered depth
// values. These last must go together with the dcmp dummies, which are cleared to them.
void shutdown_views() {
  DummyViews& views = render_state().views;
  if (gpu::installed()) {
    gfx::Device& dev = *gpu::device();
    for (auto& [key, d] : views.storage) destroy_dummy(dev, d);
    for (auto& [key, d] : views.sized) destroy_dummy(dev, d);
    for (DummyView& d : views.colour) destroy_dummy(dev, d);
    for (DummyView& d : views.depth) destroy_dummy(dev, d);
    for (auto& slots : views.dcmp)
      for (DummyView& d : slots) destroy_dummy(dev, d);
  }
  views = DummyViews{};
}

namespace detail {
size_t dcmp_cache_size() { return render_state().views.dcmp_cache.size(); }
}  // namespace detail

}  // namespace tex

float dcmp_red(VkFormat f, const uint8_t* p, bool* read) {
  *read = true;
  float v;
  switch (f) {
    case VK_FORMAT_R8_UNORM: case VK_FORMAT_R8G8_UNORM: case VK_FORMAT_R8G8B8_UNORM: case VK_FORMAT_R8G8B8A8_UNORM:
      v = static_cast<float>(p[0]) / 255.0f;
      break;
    case VK_FORMAT_R8_SNORM: case VK_FORMAT_R8G8_SNORM: case VK_FORMAT_R8G8B8A8_SNORM:
      // Negative values, down to -128 / 127, end up as 0 in the clamp below.
      v = static_cast<float>(static_cast<int8_t>(p[0])) / 127.0f;
      break;
    case VK_FORMAT_R8_SRGB: case VK_FORMAT_R8G8_SRGB: case VK_FORMAT_R8G8B8_SRGB: case VK_FORMAT_R8G8B8A8_SRGB:
      v = texture::tex::srgb_decode(p[0]);
      break;
    case VK_FORMAT_B8G8R8_UNORM: case VK_FORMAT_B8G8R8A8_UNORM:
      // Blue comes first in these formats, so red is the third byte.
      v = static_cast<float>(p[2]) / 255.0f;
      break;
    case VK_FORMAT_B8G8R8_SRGB: case VK_FORMAT_B8G8R8A8_SRGB:
      v = texture::tex::srgb_decode(p[2]);
      break;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: {
      uint32_t w;
      std::memcpy(&w, p, 4);
      // Red sits in the lowest ten bits of the packed word: 512 gives about 0.5005.
      v = static_cast<float>(w & 0x3ff) / 1023.0f;
      break;
    }
    case VK_FORMAT_R16_UNORM: case VK_FORMAT_R16G16_UNORM: case VK_FORMAT_R16G16B16A16_UNORM: {
      uint16_t h;
      std::memcpy(&h, p, 2);
      v = static_cast<float>(h) / 65535.0f;
      break;
    }
    case VK_FORMAT_R16_SFLOAT: case VK_FORMAT_R16G16_SFLOAT: case VK_FORMAT_R16G16B16A16_SFLOAT: {
      uint16_t h;
      std::memcpy(&h, p, 2);
      v = tex::half_to_float(h);
      break;
    }
    case VK_FORMAT_R32_SFLOAT: case VK_FORMAT_R32G32_SFLOAT: case VK_FORMAT_R32G32B32A32_SFLOAT:
      std::memcpy(&v, p, 4);
      break;
    default:
      *read = false;
      return 1.0f;
  }
  // This has to come before the clamp, which would let NaN through. The texel still counts as
  // read.
  if (std::isnan(v)) return 1.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

namespace {

// Everything of a request the view depends on (not its depth flag), the
// small fields a byte each; false for a request whose small fields do not
// fit a byte (none the replay makes), which is then never kept.
bool request_words(const ViewRequest& r, std::array<uint32_t, kRequestWords>* out) {
  const auto type = static_cast<uint32_t>(r.view_type);
  const uint32_t swizzle[4] = {static_cast<uint32_t>(r.swizzle.r), static_cast<uint32_t>(r.swizzle.g),
                               static_cast<uint32_t>(r.swizzle.b), static_cast<uint32_t>(r.swizzle.a)};
  // The small fields are packed side by side, so a value above 0xff would spill into its neighbour
  // and two different requests could look the same. OR-ing them tests all five at once.
  if ((type | swizzle[0] | swizzle[1] | swizzle[2] | swizzle[3]) > 0xff) return false;
  *out = {type | uint32_t{r.depth_aspect} << 8 | uint32_t{r.sample_kind} << 16,
          r.base_level,
          r.level_count,
          r.base_layer,
          r.layer_count,
          static_cast<uint32_t>(r.view_format),
          swizzle[0] | swizzle[1] << 8 | swizzle[2] << 16 | swizzle[3] << 24};
  return true;
}

// A 3D image made without 2D-array compatibility (the device cannot view
// its slices in 2D) has only its 3D view.
bool slices_viewable(const TexGpu& g) {
  return g.image_type != VK_IMAGE_TYPE_3D || (g.create_flags & VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT);
}

// Checks a request against the image, fills in the counts given as 0, settles format and aspect
// and leaves the rest to view_for. Whatever does not fit is refused through bad_view, which gives
// null.
VkImageView sampled_view_checked(gpu::Texture* t, TexGpu* g, const ViewRequest& r) {
  if (r.base_level >= g->levels) return texture::tex::bad_view(t, "base level out of range");
  // A count of 0 means the rest of the chain: base 3 of 10 levels gives 7. The check above keeps
  // this subtraction from wrapping.
  const uint32_t levels = r.level_count ? r.level_count : g->levels - r.base_level;
  if (levels == 0 || r.base_level + levels > g->levels) return texture::tex::bad_view(t, "level range out of range");
  const uint32_t bound = texture::tex::layer_bound(*g);
  const auto type = static_cast<VkImageViewType>(r.view_type);
  uint32_t layers = 1;
  if ((type == VK_IMAGE_VIEW_TYPE_2D || type == VK_IMAGE_VIEW_TYPE_2D_ARRAY) && !slices_viewable(*g))
    return texture::tex::bad_view(t, "2D view of a 3D image: the device cannot view its slices in 2D");
  switch (type) {
    // One layer is viewed whatever layer_count says; for a 3D image it is one slice.
    case VK_IMAGE_VIEW_TYPE_2D:
      if (r.base_layer >= bound) return texture::tex::bad_view(t, "2D view of a layer out of range");
      break;
    // A 3D view covers the full depth, so Vulkan wants base layer 0 and a count of 1.
    case VK_IMAGE_VIEW_TYPE_3D:
      if (g->image_type != VK_IMAGE_TYPE_3D || r.base_layer != 0)
        return texture::tex::bad_view(t, "3D view of an image that is not 3D");
      break;
    case VK_IMAGE_VIEW_TYPE_CUBE:
      if (g->image_type == VK_IMAGE_TYPE_3D || !g->cube || r.base_layer % 6 || r.base_layer + 6 > g->layers)
        return texture::tex::bad_view(t, "cube needs a cube-compatible image of 6 layers");
      layers = 6;
      break;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
      // A base beyond the end gives 0 here instead of a wrapped subtraction, and the next line
      // refuses it.
      layers = r.layer_count ? r.layer_count : (r.base_layer < bound ? bound - r.base_layer : 0);
      if (layers == 0 || r.base_layer + layers > bound) return texture::tex::bad_view(t, "2D array layer range out of range");
      break;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
      // The same rule in whole cubes: base 6 of 18 layers with count 0 gives 12, two cubes.
      layers = r.layer_count ? r.layer_count : (r.base_layer < g->layers ? g->layers - r.base_layer : 0);
      if (g->image_type == VK_IMAGE_TYPE_3D || !g->cube || layers == 0 || layers % 6 || r.base_layer % 6 ||
          r.base_layer + layers > g->layers)
        return texture::tex::bad_view(t, "cube array needs a cube-compatible image with a multiple of 6 layers");
      break;
    default:
      return texture::tex::bad_view(t, "1D views are not supported (the image is 2D with height 1)");
  }
  VkFormat format = r.view_format ? texture::tex::promoted_view_format(*g, r.view_format) : g->format;
  // A shader that samples a 32-bit image as another numeric type needs a view of that type:
  // R32_UINT with sample_kind 1 is viewed as R32_SFLOAT. A request that already reads the image in
  // another format is left alone.
  if (r.sample_kind && g->mutable_format && format == g->format) {
    const VkFormat partner = tex::shader_partner(format, r.sample_kind);
    if (texture::tex::format_view_ok(*g, partner)) format = partner;
  }
  // The final check is needed because promoted_view_format passes on formats it does not know. The
  // text names both formats, so each bad pairing on a texture is logged once.
  if (!texture::tex::format_view_ok(*g, format)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "view format %d is not compatible with the image's %d (NVN texture format %d, image mutable %d)",
                  static_cast<int>(format), static_cast<int>(g->format), static_cast<int>(t->info.format),
                  g->mutable_format ? 1 : 0);
    return texture::tex::bad_view(t, text);
  }
  VkImageAspectFlags aspect = g->aspect;
  // A sampled view may show depth or stencil but not both, so the request chooses one. Images with
  // a single aspect ignore the flag.
  if (aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
    aspect = r.depth_aspect ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_STENCIL_BIT;
  return texture::tex::view_for(*g, type, r.base_level, levels, r.base_layer, layers, format, aspect, r.swizzle);
}

}  // namespace

// Remembers the last successful request of the texture, so that a repeat skips all checks and the
// view lookup. A refused request is not remembered and goes through the checks each time.
VkImageView tex_sampled_view(gpu::Texture* t, const ViewRequest& r) {
  TexGpu* g = tex_gpu(t);
  if (!g) return VK_NULL_HANDLE;
  std::array<uint32_t, kRequestWords> words;
  const bool kept = request_words(r, &words);
  if (kept && g->last_request_view && g->last_request == words) return g->last_request_view;
  const VkImageView v = sampled_view_checked(t, g, r);
  if (v && kept) {
    // One counter serves all textures. The serial changes when a new request is remembered and
    // stays the same when the remembered one is answered.
    static uint32_t serials = 0;
    g->last_request = words;
    g->last_request_view = v;
    // Never 0, which stands for none.
    if (++serials == 0) serials = 1;
    g->last_request_serial = serials;
  }
  return v;
}

// Tells which format tex_attachment_view will use, as that function calls this one. It does not
// say that the image can be viewed that way; the check is made there. Undefined means there is no
// image.
VkFormat tex_attachment_format(gpu::Texture* t, VkFormat requested) {
  const TexGpu* g = tex_gpu(t);
  if (!g) return VK_FORMAT_UNDEFINED;
  const VkFormat f = requested ? texture::tex::promoted_view_format(*g, requested) : g->format;
  return texture::tex::attachment_format_of(*g, f);
}

// Makes a one-level view for rendering. Here a layer_count of 0 means one layer, unlike in
// tex_sampled_view, where it means all that remain.
VkImageView tex_attachment_view(gpu::Texture* t, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                                VkFormat requested) {
  TexGpu* g = tex_gpu(t);
  if (!g) return VK_NULL_HANDLE;
  if (level >= g->levels) return texture::tex::bad_view(t, "attachment level out of range");
  const uint32_t n = layer_count ? layer_count : 1;
  const uint32_t bound = texture::tex::layer_bound(*g);
  // Comparing with bound - base_layer cannot overflow, as a sum could; the first test keeps the
  // subtraction from wrapping.
  if (base_layer >= bound || n > bound - base_layer) return texture::tex::bad_view(t, "attachment layers out of range");
  if (!slices_viewable(*g))
    return texture::tex::bad_view(t, "attachment of a 3D image: the device cannot view its slices in 2D");
  const VkFormat format = tex_attachment_format(t, requested);
  if (!texture::tex::format_view_ok(*g, format)) return texture::tex::bad_view(t, "attachment format is not compatible with the image");
  const VkImageViewType type = n > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  // Attachments keep the image's full aspect, depth and stencil together, and Vulkan requires the
  // identity swizzle for them.
  return texture::tex::view_for(*g, type, level, 1, base_layer, n, format, g->aspect, texture::tex::kIdentity);
}

// Swaps an sRGB format for its linear partner, since devices commonly lack sRGB storage. Otherwise
// the request comes back as given, even when undefined: an undefined request on an R8G8B8A8_SRGB
// image gives the UNORM format, on a UNORM image it stays undefined.
VkFormat tex_storage_format(gpu::Texture* t, VkFormat requested) {
  const TexGpu* g = tex_gpu(t);
  if (!g || !g->mutable_format) return requested;
  const VkFormat f = requested ? requested : g->format;
  if (tex::is_srgb(f)) return tex::srgb_partner(f);
  return requested;
}

// Views the first level and layer. A mutable sRGB image is read through its linear partner, so
// sampling returns the stored values without decoding them.
VkImageView tex_present_view(gpu::Texture* t) {
  TexGpu* g = tex_gpu(t);
  if (!g) return VK_NULL_HANDLE;
  if (!slices_viewable(*g)) return texture::tex::bad_view(t, "present view of a 3D image: the device cannot view its slices in 2D");
  VkFormat format = g->format;
  if (g->mutable_format && tex::is_srgb(format)) format = tex::srgb_partner(format);
  return texture::tex::view_for(*g, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1, format, g->aspect, texture::tex::kIdentity);
}

// The made flag is tested rather than the view, so a dummy that failed gives null from then on
// without another attempt. Depth dummies are cleared to 1.0, the far end of the usual range.
VkImageView dummy_view(VkImageViewType type, bool depth) {
  DummyViews& views = render_state().views;
  if (!gpu::installed()) return VK_NULL_HANDLE;
  const int slot = texture::tex::slot_of(type);
  DummyView& d = depth ? views.depth[static_cast<size_t>(slot)] : views.colour[static_cast<size_t>(slot)];
  if (!d.made) [[unlikely]]
    texture::tex::make_dummy(d, texture::tex::slot_spec(slot, depth, 1.0f));
  return d.view;
}

VkImageView dummy_view_sized(VkImageViewType type, uint32_t width, uint32_t height, uint32_t layers) {
  DummyViews& views = render_state().views;
  if (!gpu::installed()) return VK_NULL_HANDLE;
  if (type != VK_IMAGE_VIEW_TYPE_2D && type != VK_IMAGE_VIEW_TYPE_2D_ARRAY) return VK_NULL_HANDLE;
  const VkPhysicalDeviceLimits& limits = gpu::device()->props.limits;
  // Sizes are checked before the map is touched, because operator[] below adds an entry for any
  // key it is given.
  if (width == 0 || height == 0 || width > limits.maxImageDimension2D || height > limits.maxImageDimension2D)
    return VK_NULL_HANDLE;
  if (type == VK_IMAGE_VIEW_TYPE_2D) {
    // A 2D view has one layer whatever was asked, so requests that differ only in layers share one
    // entry.
    layers = 1;
  } else if (layers == 0 || layers > limits.maxImageArrayLayers) {
    return VK_NULL_HANDLE;
  }
  DummyView& d = views.sized[{static_cast<int>(type), width, height, layers}];
  if (!d.made) {
    texture::tex::DummySpec s;
    s.type = type;
    s.width = width;
    s.height = height;
    s.layers = layers;
    texture::tex::make_dummy(d, s);
  }
  return d.view;
}

// Makes storage dummies per type and format, left in GENERAL, the layout for storage access. The
// format is not checked beforehand: an image that cannot be created logs a warning and leaves the
// entry null.
VkImageView dummy_storage_view(VkImageViewType type, VkFormat format) {
  DummyViews& views = render_state().views;
  if (!gpu::installed()) return VK_NULL_HANDLE;
  if (format == VK_FORMAT_UNDEFINED) format = VK_FORMAT_R8G8B8A8_UNORM;
  // Cubes share the 2D array dummy, whose six layers match the faces of one cube. This must come
  // before the lookup so that they find the same entry.
  if (type == VK_IMAGE_VIEW_TYPE_CUBE || type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
  DummyView& d = views.storage[{static_cast<int>(type), static_cast<int>(format)}];
  if (!d.made) {
    texture::tex::DummySpec s;
    s.type = type;
    s.image_type = texture::tex::image_type_for(type);
    s.format = format;
    s.layers = type == VK_IMAGE_VIEW_TYPE_1D_ARRAY || type == VK_IMAGE_VIEW_TYPE_2D_ARRAY ? 6 : 1;
    s.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    s.final_layout = VK_IMAGE_LAYOUT_GENERAL;
    s.name = "nvn dummy storage";
    s.image_failed = "dummy storage image failed: %s";
    texture::tex::make_dummy(d, s);
  }
  return d.view;
}

// Gives a constant depth image whose value is the red of the texture's first texel, so a
// comparison has the same outcome at every coordinate. The value is cached per texture id and the
// dummies per value slot and view type.
VkImageView dcmp_view(gpu::Texture* t, VkImageViewType type) {
  DummyViews& views = render_state().views;
  if (!t || !gpu::installed()) return VK_NULL_HANDLE;
  const uint64_t gen = tex::flush_generation(t);
  float value;
  auto it = views.dcmp_cache.find(t->id);
  // The cached value holds while the texture's generation is unchanged; a new one makes first_red
  // read the storage again.
  if (it != views.dcmp_cache.end() && it->second.gen == gen) {
    value = it->second.value;
  } else {
    bool read = false;
    value = texture::tex::first_red(t, &read);
    if (!read) value = 1.0f;
    if (views.dcmp_cache.size() > texture::tex::kDcmpCacheMax) views.dcmp_cache.clear();
    views.dcmp_cache[t->id] = {gen, value};
    logf(LogLevel::info, texture::tex::kTexViewsTag,
         "depth comparison on a colour texture %u (%s %dx%d): compared with its red channel, %.3f%s", t->id,
         t->format ? t->format->name : "?", t->info.width, t->info.height, static_cast<double>(value),
         read ? "" : " (format not read: 1.0)");
  }
  const int vslot = texture::tex::value_slot(value);
  // Once the slots are full this can differ from the texture's own value. The dummy is cleared to
  // the slot's value, because all textures that map to the slot share it.
  const float used = views.values[static_cast<size_t>(vslot)];
  const int slot = texture::tex::slot_of(type);
  DummyView& d = views.dcmp[static_cast<size_t>(vslot)][static_cast<size_t>(slot)];
  if (!d.made) texture::tex::make_dummy(d, texture::tex::slot_spec(slot, true, used));
  return d.view;
}

}  // namespace zolt::nvn::texture
