// Copies and resolves between an image and a format it is not kept in
// (a fallback format, or float16 for the HDR scene): through a transient
// image of the other format and a blit, which converts and scales.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/log.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::texture {
namespace {

// Moves texels between a buffer and an image, or resolves one image into another, when the two
// sides differ in format or scale. Both paths run their checks, create a short-lived image, then
// record into the frame a plain copy or resolve on one side of it and a converting blit on the
// other. A refusal comes before the first recorded command, so the command buffer is untouched and
// the caller can take another route. The textures' own images must already be in the transfer
// source or destination layout, because barriers here cover the short-lived image alone.
constexpr const char* kTexConvertTag = "nvn.tex";

// Vulkan does not allow a blit between an integer format and a normalized or float one, so these
// formats cannot take the converting path.
bool integer_format(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UINT: case VK_FORMAT_R8_SINT: case VK_FORMAT_R8G8_UINT: case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8_UINT: case VK_FORMAT_R8G8B8_SINT: case VK_FORMAT_B8G8R8_UINT: case VK_FORMAT_B8G8R8_SINT:
    case VK_FORMAT_R8G8B8A8_UINT: case VK_FORMAT_R8G8B8A8_SINT: case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_B8G8R8A8_SINT: case VK_FORMAT_A8B8G8R8_UINT_PACK32: case VK_FORMAT_A8B8G8R8_SINT_PACK32:
    case VK_FORMAT_A2R10G10B10_UINT_PACK32: case VK_FORMAT_A2R10G10B10_SINT_PACK32:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32: case VK_FORMAT_A2B10G10R10_SINT_PACK32: case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT: case VK_FORMAT_R16G16_UINT: case VK_FORMAT_R16G16_SINT: case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16_SINT: case VK_FORMAT_R16G16B16A16_UINT: case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_UINT: case VK_FORMAT_R32_SINT: case VK_FORMAT_R32G32_UINT: case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_UINT: case VK_FORMAT_R32G32B32_SINT: case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT: case VK_FORMAT_R64_UINT: case VK_FORMAT_R64_SINT: case VK_FORMAT_R64G64_UINT:
    case VK_FORMAT_R64G64_SINT: case VK_FORMAT_R64G64B64_UINT: case VK_FORMAT_R64G64B64_SINT:
    case VK_FORMAT_R64G64B64A64_UINT: case VK_FORMAT_R64G64B64A64_SINT: case VK_FORMAT_S8_UINT:
      return true;
    default:
      return false;
  }
}

// Depth formats are not ruled out here: both callers refuse depth/stencil images before they ask.
bool blittable(VkFormat f) { return f != VK_FORMAT_UNDEFINED && !tex::is_block_compressed(f) && !integer_format(f); }

// Asks about optimal tiling alone; what a format can do with linear tiling is not considered.
VkFormatFeatureFlags features(VkFormat f) {
  VkFormatProperties p{};
  vkGetPhysicalDeviceFormatProperties(gpu::device()->physical, f, &p);
  return p.optimalTilingFeatures;
}

// True when all the wanted bits are present, not just one of them; wants are passed as OR-ed
// masks.
bool has(VkFormatFeatureFlags have, VkFormatFeatureFlags want) { return (have & want) == want; }

// Maps an unscaled coordinate to image pixels, rounding halves away from zero and clamping to
// 0..limit. With s = 1.5, v = 101 gives 151.5 and so 152, or 150 if the limit is 150. Scaling both
// ends of a region this way, not its size, makes neighbours meet: 0..1 and 1..2 become 0..2 and
// 2..3.
int32_t scaled_coord(float s, int64_t v, uint32_t limit) {
  const int64_t r = std::llround(static_cast<double>(s) * static_cast<double>(v));
  return static_cast<int32_t>(std::clamp<int64_t>(r, 0, limit));
}

// A one-level, single-sample image for one conversion; false with the
// device's reason.
bool make_transient(VkImageType type, VkFormat format, VkExtent3D extent, uint32_t layers, gfx::Image* out,
                    std::string* error) {
  gfx::ImageDesc d;
  d.type = type;
  d.format = format;
  d.width = extent.width;
  d.height = extent.height;
  // Depth and layers exclude each other in Vulkan: a 3D image has one layer, and the other types
  // have depth 1.
  d.depth = type == VK_IMAGE_TYPE_3D ? extent.depth : 1;
  d.layers = type == VK_IMAGE_TYPE_3D ? 1 : layers;
  // Both usages are needed in either direction, since the image is first written by one transfer
  // and then read by the next.
  d.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  d.name = "nvn converting transfer";
  // Success needs an image handle as well as the result code, so callers can use out->image
  // without another check.
  return gpu::device()->create_image(d, out, error) == VK_SUCCESS && out->image;
}

// The recorded commands still refer to the image when this is called, so destroying it at once
// would pull it from under the GPU. The lambda owns a copy of the handle and is mutable so that
// the copy can be passed on as non-const.
void free_transient(gfx::Image image) {
  gpu::defer_destroy([image]() mutable {
    // The device may have been taken down by the time the deferred call runs; then there is
    // nothing to call.
    if (gpu::installed()) gpu::device()->destroy_image(image);
  });
}

const char* kind_of(const TexGpu& g) { return g.hdr_promoted ? "HDR float16" : "fallback"; }

}  // namespace

// Buffer to image: copy into a transient of the guest format, then blit into the image. Image to
// buffer runs the same two steps backwards. The image must be in TRANSFER_DST_OPTIMAL for the
// first and TRANSFER_SRC_OPTIMAL for the second. On success `reason` is set to null, on refusal to
// a fixed string that need not be freed.
bool tex_copy_buffer_converted(gpu::Texture* t, gpu::Frame& frame, VkBuffer buffer, const VkBufferImageCopy& region,
                               bool to_image, const char** reason) {
  auto refuse = [&](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  TexGpu* g = t ? tex_gpu(t) : nullptr;
  LogLines& lines = render_state().lines;
  if (!g || !g->image.image || !t->format) return refuse("no image");
  // The mask must be exactly the colour aspect; colour combined with another bit is refused too.
  if (g->depth_stencil || region.imageSubresource.aspectMask != VK_IMAGE_ASPECT_COLOR_BIT)
    return refuse("depth/stencil");
  // The image is kept in g->format, while the buffer holds texels in the guest's own format; the
  // blit bridges these two.
  const VkFormat image_format = g->format, guest = static_cast<VkFormat>(t->format->vk);
  if (!blittable(image_format) || !blittable(guest)) return refuse("no blit between the formats");
  // vkCmdBlitImage takes single-sample images on both sides.
  if (t->info.samples > 1) return refuse("multisampled");
  if (!(g->usage & (to_image ? VK_IMAGE_USAGE_TRANSFER_DST_BIT : VK_IMAGE_USAGE_TRANSFER_SRC_BIT)))
    return refuse("image lacks transfer usage");
  // The image is one end of the blit. The transient, in the guest format, is the other end and
  // also the target or source of the buffer copy, so it needs a transfer feature on top of a blit
  // one.
  const VkFormatFeatureFlags fi = features(image_format), fg = features(guest);
  const bool blit_ok = to_image ? has(fi, VK_FORMAT_FEATURE_BLIT_DST_BIT) &&
                                      has(fg, VK_FORMAT_FEATURE_TRANSFER_DST_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT)
                                : has(fi, VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
                                      has(fg, VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT);
  if (!blit_ok) return refuse("format lacks blit support");
  const VkExtent3D ext = region.imageExtent;
  const uint32_t layers = region.imageSubresource.layerCount;
  if (ext.width == 0 || ext.height == 0 || ext.depth == 0 || layers == 0) return refuse("empty region");

  const bool is3d = g->image_type == VK_IMAGE_TYPE_3D;
  // The clamp limit is the size of the addressed mip level in the image's own pixels, whereas the
  // region comes in unscaled texels.
  const VkExtent3D level = tex::level_extent({g->width, g->height, g->depth}, region.imageSubresource.mipLevel);
  const float s = g->scale;
  const VkOffset3D o = region.imageOffset;
  // Scale applies to x and y and leaves depth slices alone. For images that are not 3D the z range
  // must be 0..1, whatever the region's offset says.
  VkOffset3D r0{scaled_coord(s, o.x, level.width), scaled_coord(s, o.y, level.height), is3d ? o.z : 0};
  // The sums are made in 64 bits, because adding a signed offset to an unsigned extent in 32 bits
  // would wrap.
  VkOffset3D r1{scaled_coord(s, int64_t{o.x} + ext.width, level.width),
                scaled_coord(s, int64_t{o.y} + ext.height, level.height),
                is3d ? o.z + static_cast<int32_t>(ext.depth) : 1};
  // Clamping collapses a region beyond the edge: x 120..130 in a level 100 wide becomes 100..100.
  // A region that scales to less than half a pixel collapses as well, such as one texel at 0 with
  // scale 0.25.
  if (r1.x <= r0.x || r1.y <= r0.y) return refuse("region outside the image");

  gfx::Image tr{};
  std::string error;
  // The transient has the region's unscaled size, so the buffer copy is one to one and the blit
  // alone does the scaling.
  if (!make_transient(g->image_type, guest, ext, layers, &tr, &error)) {
    if (lines.copy_transient < 5) {
      ++lines.copy_transient;
      logf(LogLevel::warning, kTexConvertTag, "texture %u: no transient %ux%u image for a converting copy: %s", t->id, ext.width,
           ext.height, error.c_str());
    }
    return refuse("transient image refused");
  }
  // At scale 2 a region 64 wide covers 128 image pixels and counts as resized; at scale 1 it stays
  // 64 and texels map one to one.
  const bool resized = static_cast<uint32_t>(r1.x - r0.x) != ext.width || static_cast<uint32_t>(r1.y - r0.y) != ext.height;
  const VkFormat blit_src = to_image ? guest : image_format;
  // Nearest keeps texel values unmixed when sizes match. Linear is allowed only if the blit's
  // source format supports linear filtering, so a resized blit from other formats also falls back
  // to nearest.
  const VkFilter filter = resized && has(features(blit_src), VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)
                              ? VK_FILTER_LINEAR
                              : VK_FILTER_NEAREST;
  const uint32_t tr_layers = is3d ? 1 : layers;
  // The transient is written first in both directions. Starting from UNDEFINED discards its
  // contents, which is fine because nothing has been stored in it yet.
  gpu::image_barrier(frame.cmd, tr.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, tr_layers);
  // Buffer offset, row length and image height stay as the caller gave them; only the image side
  // is moved to the transient's origin, level 0 and layer 0.
  VkBufferImageCopy moved = region;
  moved.imageOffset = {0, 0, 0};
  moved.imageSubresource.mipLevel = 0;
  moved.imageSubresource.baseArrayLayer = 0;
  VkImageBlit blit{};
  const VkImageSubresourceLayers whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
  const VkOffset3D all{static_cast<int32_t>(ext.width), static_cast<int32_t>(ext.height),
                       is3d ? static_cast<int32_t>(ext.depth) : 1};
  if (to_image) {
    vkCmdCopyBufferToImage(frame.cmd, buffer, tr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &moved);
    // The blit reads what the copy has just written, so the transient must change from destination
    // to source layout between them.
    gpu::image_barrier(frame.cmd, tr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, tr_layers);
    blit.srcSubresource = whole;
    blit.srcOffsets[1] = all;
    blit.dstSubresource = region.imageSubresource;
    blit.dstOffsets[0] = r0;
    blit.dstOffsets[1] = r1;
    vkCmdBlitImage(frame.cmd, tr.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g->image.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, filter);
  } else {
    // In this direction the scaled rectangle is the source and the blit shrinks or stretches it to
    // the unscaled size the buffer expects.
    blit.srcSubresource = region.imageSubresource;
    blit.srcOffsets[0] = r0;
    blit.srcOffsets[1] = r1;
    blit.dstSubresource = whole;
    blit.dstOffsets[1] = all;
    vkCmdBlitImage(frame.cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, tr.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, filter);
    gpu::image_barrier(frame.cmd, tr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, tr_layers);
    vkCmdCopyImageToBuffer(frame.cmd, tr.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &moved);
  }
  free_transient(tr);
  // At most 20 such lines are logged until the counter is reset, as a game may repeat the same
  // copy many times a frame.
  if (lines.copy < 20) {
    ++lines.copy;
    logf(LogLevel::info, kTexConvertTag, "texture %u: copy %s %s %ux%u (level %u, %u layer(s)) converted through a %s blit (image format %d)",
         t->id, to_image ? "buffer ->" : "-> buffer", t->format->name, ext.width, ext.height,
         region.imageSubresource.mipLevel, layers, kind_of(*g), static_cast<int>(image_format));
  }
  if (reason) *reason = nullptr;
  return true;
}

// vkCmdResolveImage neither converts nor scales, so the samples are first resolved into a
// transient of the source's format and then blitted to the destination. The source image must be
// in TRANSFER_SRC_OPTIMAL and the destination in TRANSFER_DST_OPTIMAL.
bool tex_resolve_converted(gpu::Texture* src, gpu::Texture* dst, gpu::Frame& frame, const VkImageResolve& region,
                           const char** reason) {
  auto refuse = [&](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  TexGpu* s = src ? tex_gpu(src) : nullptr;
  LogLines& lines = render_state().lines;
  TexGpu* d = dst ? tex_gpu(dst) : nullptr;
  if (!s || !d || !s->image.image || !d->image.image) return refuse("no image");
  if (s->depth_stencil || d->depth_stencil) return refuse("depth/stencil");
  if (!blittable(s->format) || !blittable(d->format)) return refuse("no blit between the formats");
  // The destination is written by a blit, which cannot write multisampled images.
  if (dst->info.samples > 1 || gpu::target_is_multisample(dst->info.target)) return refuse("multisampled destination");
  if (!(d->usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) return refuse("destination lacks transfer usage");
  // The source format is also the transient's: Vulkan wants the colour attachment feature for a
  // resolve target, and the blit then reads from it.
  if (!has(features(s->format), VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) ||
      !has(features(d->format), VK_FORMAT_FEATURE_BLIT_DST_BIT))
    return refuse("format lacks blit support");
  if (region.extent.width == 0 || region.extent.height == 0) return refuse("empty region");

  // Each side in its own image's scale, rounded as the copies round.
  const VkExtent3D se = tex::level_extent({s->width, s->height, 1}, region.srcSubresource.mipLevel);
  const VkExtent3D de = tex::level_extent({d->width, d->height, 1}, region.dstSubresource.mipLevel);
  const VkOffset3D so = region.srcOffset, dof = region.dstOffset;
  // The same region can have different sizes on the two sides. With source scale 2 and destination
  // scale 1, a 64x64 region reads 128x128 pixels and writes 64x64.
  const int32_t sx0 = scaled_coord(s->scale, so.x, se.width), sy0 = scaled_coord(s->scale, so.y, se.height);
  const int32_t sx1 = scaled_coord(s->scale, int64_t{so.x} + region.extent.width, se.width);
  const int32_t sy1 = scaled_coord(s->scale, int64_t{so.y} + region.extent.height, se.height);
  const int32_t dx0 = scaled_coord(d->scale, dof.x, de.width), dy0 = scaled_coord(d->scale, dof.y, de.height);
  const int32_t dx1 = scaled_coord(d->scale, int64_t{dof.x} + region.extent.width, de.width);
  const int32_t dy1 = scaled_coord(d->scale, int64_t{dof.y} + region.extent.height, de.height);
  if (sx1 <= sx0 || sy1 <= sy0 || dx1 <= dx0 || dy1 <= dy0) return refuse("region outside the image");
  // Sized in source pixels because a resolve keeps the extent; the change of size is left to the
  // blit.
  const VkExtent3D te{static_cast<uint32_t>(sx1 - sx0), static_cast<uint32_t>(sy1 - sy0), 1};

  gfx::Image tr{};
  std::string error;
  if (!make_transient(VK_IMAGE_TYPE_2D, s->format, te, 1, &tr, &error)) {
    if (lines.resolve_transient < 5) {
      ++lines.resolve_transient;
      logf(LogLevel::warning, kTexConvertTag, "texture %u: no transient %ux%u image for a converting resolve: %s", dst->id,
           region.extent.width, region.extent.height, error.c_str());
    }
    return refuse("transient image refused");
  }
  gpu::image_barrier(frame.cmd, tr.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  VkImageResolve r{};
  r.srcSubresource = region.srcSubresource;
  r.srcOffset = {sx0, sy0, 0};
  // One layer passes through the transient, so a resolve handles a single layer per call.
  r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r.extent = te;
  vkCmdResolveImage(frame.cmd, s->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, tr.image,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
  // The resolve's writes must be finished before the blit reads them.
  gpu::image_barrier(frame.cmd, tr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  const bool resized = te.width != static_cast<uint32_t>(dx1 - dx0) || te.height != static_cast<uint32_t>(dy1 - dy0);
  const VkFilter filter = resized && has(features(s->format), VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)
                              ? VK_FILTER_LINEAR
                              : VK_FILTER_NEAREST;
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(te.width), static_cast<int32_t>(te.height), 1};
  blit.dstSubresource = region.dstSubresource;
  blit.dstOffsets[0] = {dx0, dy0, 0};
  blit.dstOffsets[1] = {dx1, dy1, 1};
  vkCmdBlitImage(frame.cmd, tr.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->image.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, filter);
  free_transient(tr);
  if (lines.resolve < 20) {
    ++lines.resolve;
    logf(LogLevel::info, kTexConvertTag, "texture %u: downsample of texture %u (%ux%u) converted through a %s blit (format %d -> %d)",
         dst->id, src->id, region.extent.width, region.extent.height, kind_of(*d), static_cast<int>(s->format),
         static_cast<int>(d->format));
  }
  if (reason) *reason = nullptr;
  return true;
}

namespace detail {
// Zeroes the four log counters so that a test sees the capped lines again from the start.
void reset_convert_for_tests() {
  LogLines& lines = render_state().lines;
  lines.copy_transient = lines.copy = lines.resolve_transient = lines.resolve = 0;
}
}  // namespace detail

}  // namespace zolt::nvn::texture
