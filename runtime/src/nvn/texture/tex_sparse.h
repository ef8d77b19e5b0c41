// Sparse-residency images of very large virtual-pool textures: device
// memory bound only where the guest's 64 KiB tiles hold content, uploads
// of the tiles the CPU changed, and binds before GPU copies. Render thread
// only. Every Vulkan call that touches sparse memory goes through a
// `SparseDevice`, so the logic runs the same over a device that has sparse
// residency and over a stand-in that has none.
#pragma once

#include <volk.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "nvn/texture/tex_gpu_fwd.h"
#include "nvn/texture/texture_layout.h"

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::gpu {
struct Frame;
}
namespace zolt::nvn::texture {

namespace tex {
struct Shape;
}

// The Vulkan calls sparse images need.
class SparseDevice {
 public:
  virtual ~SparseDevice() = default;
  // Sparse binding and 2D sparse residency, and a queue that binds.
  virtual bool available() = 0;
  virtual VkResult create_image(const VkImageCreateInfo& info, VkImage* image) = 0;
  virtual void destroy_image(VkImage image) = 0;
  virtual VkMemoryRequirements memory_requirements(VkImage image) = 0;
  virtual std::vector<VkSparseImageMemoryRequirements> sparse_requirements(VkImage image) = 0;
  virtual VkPhysicalDeviceMemoryProperties memory_properties() = 0;
  virtual VkResult allocate(uint64_t size, uint32_t type, VkDeviceMemory* memory) = 0;
  virtual void free(VkDeviceMemory memory) = 0;
  virtual VkResult create_fence(VkFence* fence) = 0;
  virtual void destroy_fence(VkFence fence) = 0;
  // One submission of both kinds of bind for one image, signalling `fence`;
  // either list may be empty.
  virtual VkResult bind(VkImage image, const std::vector<VkSparseMemoryBind>& opaque,
                        const std::vector<VkSparseImageMemoryBind>& binds, VkFence fence) = 0;
  virtual VkResult wait(VkFence fence) = 0;
};

// The one over the back end's Vulkan device.
SparseDevice& vulkan_sparse_device();

struct SparseState {
  uint64_t block_size = 0;
  uint32_t memory_type = 0;
  VkExtent3D granularity{1, 1, 1};
  uint32_t first_tail_level = 0;
  uint64_t tail_size = 0, tail_offset = 0, tail_stride = 0;
  bool single_tail = false;
  std::vector<VkDeviceMemory> chunks;
  uint64_t last_used = 0, last_capacity = 0;
  // Memory of binds that were dropped unbound, taken again before the chunks.
  struct Block {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t offset = 0, size = 0;
  };
  std::vector<Block> returned;
  uint64_t chunk_size = 0;
  std::set<uint64_t> bound;
  TexLayout layout;
  std::vector<VkSparseImageMemoryBind> pending_image;
  std::vector<VkSparseMemoryBind> pending_opaque;
  // The keys the pending image binds added: a failed flush forgets them.
  std::vector<uint64_t> pending_keys;
  uint64_t bytes_bound = 0;
  uint64_t tiles_uploaded = 0;
  // The device that made the image frees it.
  SparseDevice* device = nullptr;
};

// Column in bits 0 to 19, row from 20, level from 40, layer from 48.
constexpr uint64_t sparse_tile_key(uint32_t layer, uint32_t level, uint32_t row, uint32_t column) {
  return (uint64_t{layer} << 48) | (uint64_t{level} << 40) | (uint64_t{row} << 20) | column;
}

// A level whose memory follows the guest's 64 KiB tiles.
bool sparse_level_tile_mapped(const TexLayout& layout, uint32_t level, uint32_t first_tail_level);

struct TileRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;  // clipped to the level
  uint32_t full_width = 0, full_height = 0;      // of the whole tile
  bool inside = false;                           // false: beyond the level
};
// The texels of the tile at `offset` (from the layer's start) of a
// tile-mapped level whose extent is `level_width` by `level_height`.
TileRect sparse_tile_rect(const TexLayout& layout, uint32_t level, uint64_t offset, uint32_t level_width,
                          uint32_t level_height);



bool create_sparse_texture(gpu::Texture* texture, TexGpu* gpu, const tex::Shape& shape, std::string* error);
bool sparse_bind_rect(TexGpu& gpu, uint32_t layer, uint32_t level, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height);
bool sparse_flush_binds(TexGpu& gpu);
void sparse_update(gpu::Texture* texture, TexGpu& gpu, gpu::Frame& frame);
void tex_sparse_before_copy(gpu::Texture* texture, uint32_t layer, uint32_t level);
// Frees the image and every chunk; the record keeps no image.
void sparse_destroy(TexGpu& gpu);

namespace detail {
// Answers in place of the Vulkan device while set (null restores it).
void set_sparse_device(SparseDevice* device);
// Forget the once-read settings and the log counters.
void reset_sparse_for_tests();
const SparseState* sparse_state(const TexGpu& gpu);
}  // namespace detail

}  // namespace zolt::nvn::texture
