// Bringing a texture image up to what the CPU wrote into its storage: the
// storage untiled on the CPU into a staging buffer of the frame and copied
// into the image.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "nvn/front/generations.h"
#include "nvn/front/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::be {
namespace tex {
namespace {

constexpr const char* kTag = "nvn.tex";

// Bytes of one texel block of the formats uploaded as they are stored.
uint32_t vk_block_bytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM: case VK_FORMAT_R8_SNORM: case VK_FORMAT_R8_UINT: case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8_SRGB:
      return 1;
    case VK_FORMAT_R8G8_UNORM: case VK_FORMAT_R8G8_SNORM: case VK_FORMAT_R8G8_UINT: case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R16_UNORM: case VK_FORMAT_R16_SNORM: case VK_FORMAT_R16_UINT: case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16_SFLOAT: case VK_FORMAT_R5G6B5_UNORM_PACK16: case VK_FORMAT_B5G6R5_UNORM_PACK16:
    case VK_FORMAT_R4G4B4A4_UNORM_PACK16: case VK_FORMAT_A1R5G5B5_UNORM_PACK16: case VK_FORMAT_R5G5B5A1_UNORM_PACK16:
      return 2;
    case VK_FORMAT_R8G8B8A8_UNORM: case VK_FORMAT_R8G8B8A8_SNORM: case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT: case VK_FORMAT_R8G8B8A8_SRGB: case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB: case VK_FORMAT_A2B10G10R10_UNORM_PACK32: case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32: case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32: case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_SNORM: case VK_FORMAT_R16G16_UINT: case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16_SFLOAT: case VK_FORMAT_R32_UINT: case VK_FORMAT_R32_SINT: case VK_FORMAT_R32_SFLOAT:
      return 4;
    case VK_FORMAT_R16G16B16A16_UNORM: case VK_FORMAT_R16G16B16A16_SNORM: case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT: case VK_FORMAT_R16G16B16A16_SFLOAT: case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT: case VK_FORMAT_R32G32_SFLOAT: case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK: case VK_FORMAT_BC1_RGBA_UNORM_BLOCK: case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
    case VK_FORMAT_BC4_UNORM_BLOCK: case VK_FORMAT_BC4_SNORM_BLOCK:
      return 8;
    case VK_FORMAT_R32G32B32A32_UINT: case VK_FORMAT_R32G32B32A32_SINT: case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_BC2_UNORM_BLOCK: case VK_FORMAT_BC2_SRGB_BLOCK: case VK_FORMAT_BC3_UNORM_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK: case VK_FORMAT_BC5_UNORM_BLOCK: case VK_FORMAT_BC5_SNORM_BLOCK:
    case VK_FORMAT_BC6H_UFLOAT_BLOCK: case VK_FORMAT_BC6H_SFLOAT_BLOCK: case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK:
      return 16;
    default:
      return 0;
  }
}

// The storage as the linear arrangement the image copy takes; false when
// there is nothing to read or the bytes would need converting.
bool linear_bytes(Texture* t, const TexGpu& g, std::vector<uint8_t>* out, TexLayout* layout) {
  const FormatInfo* f = t->format;
  if (!f || g.depth_stencil || g.format != static_cast<VkFormat>(f->vk) || vk_block_bytes(g.format) != f->block_bytes)
    return false;
  *layout = compute_texture_layout(t->info);
  if (!layout->valid || layout->storage_size == 0) return false;
  std::vector<uint8_t> gathered;
  const uint8_t* src = t->storage;
  if (!src) {
    if (!texture_gather_virtual(t, gathered)) return false;
    src = gathered.data();
  }
  if (layout->block_linear) {
    out->resize(layout->layout.linear_size);
    return tegra::untile(layout->desc, layout->layout, src, out->data());
  }
  out->assign(src, src + layout->storage_size);
  return true;
}

}  // namespace
}  // namespace tex

namespace gpu {

bool tex_current_on_gpu(Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  if (!g || t->cpu_written.load(std::memory_order_acquire) || g->streaming) return false;
  return g->gpu_written || g->content_valid;
}

void tex_poll_cpu_writes() {}

void tex_ensure_current(Texture* t, Frame& frame) {
  TexGpu* g = tex_gpu(t);
  if (!g || !g->image.image) return;
  if (g->content_valid && !t->cpu_written.load(std::memory_order_acquire)) return;
  // A scaled image takes the guest size only at scale 1.
  if (!(g->usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) || g->scale != 1.0f) return;
  // Cleared before reading, so a write meanwhile marks it again.
  t->cpu_written.store(0, std::memory_order_release);
  std::vector<uint8_t> bytes;
  TexLayout layout;
  if (!tex::linear_bytes(t, *g, &bytes, &layout)) return;
  const UploadSlice stage = frame.staging(bytes.size());
  if (!stage.buffer || !stage.ptr) {
    t->cpu_written.store(1, std::memory_order_release);
    return;
  }
  std::memcpy(stage.ptr, bytes.data(), bytes.size());

  std::vector<VkBufferImageCopy> regions;
  const FormatInfo* f = t->format;
  if (layout.block_linear) {
    for (uint32_t level = 0; level < layout.layout.levels.size() && level < g->levels; ++level) {
      const tegra::LevelLayout& l = layout.layout.levels[level];
      VkBufferImageCopy r{};
      r.bufferOffset = stage.offset + l.linear_offset;
      r.imageSubresource = {g->aspect, level, 0, g->layers};
      r.imageExtent = {l.width, l.height, l.depth};
      regions.push_back(r);
    }
  } else {
    VkBufferImageCopy r{};
    r.bufferOffset = stage.offset;
    r.bufferRowLength = static_cast<uint32_t>(layout.pitch / f->block_bytes * f->block_w);
    r.imageSubresource = {g->aspect, 0, 0, g->layers};
    const tex::Shape s = tex::shape_of(t);
    r.imageExtent = {s.width, s.height, s.depth};
    regions.push_back(r);
  }
  tex::move_layout(*g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, -1);
  vkCmdCopyBufferToImage(frame.cmd, stage.buffer, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<uint32_t>(regions.size()), regions.data());
  g->content_valid = true;
  g->gpu_written = false;
  if (Counters* c = counters_if()) {
    c->texture_uploads.fetch_add(1, std::memory_order_relaxed);
    c->texture_upload_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  }
}

}  // namespace gpu
}  // namespace zolt::nvn::be
