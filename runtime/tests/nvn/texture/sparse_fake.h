// A sparse device for a GPU that has none: it answers with the standard
// 64 KiB block shapes and a device-local memory type, records every bind,
// and backs each image with an ordinary image of the same shape so that
// the upload copies land and can be read back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/texture/tex_sparse.h"

namespace sparsetest {

namespace texture = zolt::nvn::texture;

struct TexelBlock {
  uint32_t bytes = 4, width = 1, height = 1;
};

// A format not listed counts as 4 bytes a texel. A test that uses one of another size needs a case
// here, or the block shape worked out from it will not fit.
inline TexelBlock texel_block(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM: return {1, 1, 1};
    case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK: return {8, 4, 4};
    case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK: return {16, 4, 4};
    default: return {4, 1, 1};
  }
}

class FakeSparse : public texture::SparseDevice {
 public:
  explicit FakeSparse(zolt::gfx::Device& dev) : dev_(dev) {}
  // Catches an image that the code under test created and dropped. The fake must outlive the
  // textures made on it, or their images still count as live here.
  ~FakeSparse() override { EXPECT_TRUE(images_.empty()) << "a sparse image was never destroyed"; }

  // Knobs.
  int fail_binds = 0;         // the next this many bind submissions fail
  int allocations_left = -1;  // negative: no limit
  int tail_first = -1;        // the first tail level; negative: from the shape
  // Any other value is returned in place of an image, but the request is still added to created.
  VkResult create_result = VK_SUCCESS;
  // In order: the colour requirement is reported as metadata, the only memory type allowed is the
  // host-visible one, and the block size is flagged as nonstandard.
  bool no_colour = false, no_device_local = false, nonstandard = false;

  // What was asked.
  std::vector<VkImageCreateInfo> created;
  std::vector<VkSparseImageMemoryBind> bound;  // by submissions that succeeded
  std::vector<VkSparseMemoryBind> bound_opaque;
  int submissions = 0;
  std::vector<uint64_t> allocated;  // sizes
  uint32_t allocated_type = ~0u;
  // Only a count. Comparing it with allocated.size() shows whether as many blocks were given back
  // as were taken.
  int freed = 0;

  bool available() override { return true; }
  VkResult create_image(const VkImageCreateInfo& info, VkImage* image) override {
    created.push_back(info);
    if (create_result != VK_SUCCESS) return create_result;
    zolt::gfx::ImageDesc d;
    d.type = VK_IMAGE_TYPE_2D;
    d.format = info.format;
    d.width = info.extent.width;
    d.height = info.extent.height;
    d.depth = 1;
    d.levels = info.mipLevels;
    d.layers = info.arrayLayers;
    d.samples = VK_SAMPLE_COUNT_1_BIT;
    // Source usage so that tests can read the image back.
    d.usage = info.usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    // The backing image gets ordinary memory, so the sparse flags are taken off. The caller's
    // original flags stay readable in created.
    d.flags = info.flags & ~static_cast<VkImageCreateFlags>(VK_IMAGE_CREATE_SPARSE_BINDING_BIT |
                                                            VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT |
                                                            VK_IMAGE_CREATE_SPARSE_ALIASED_BIT);
    d.tiling = VK_IMAGE_TILING_OPTIMAL;
    d.make_view = false;
    d.name = "sparse stand-in";
    zolt::gfx::Image img{};
    std::string error;
    const VkResult r = static_cast<VkResult>(dev_.create_image(d, &img, &error));
    if (r != VK_SUCCESS) {
      ADD_FAILURE() << error;
      return r;
    }
    // The request is kept beside the image because sparse_requirements later works out the mip
    // tail from its extent, format and level count.
    images_[img.image] = {img, info};
    *image = img.image;
    return VK_SUCCESS;
  }
  size_t live_images() const { return images_.size(); }
  void destroy_image(VkImage image) override {
    auto it = images_.find(image);
    // A handle that is unknown or already destroyed fails the test and leaves the function before
    // the iterator is used.
    ASSERT_NE(it, images_.end());
    dev_.destroy_image(it->second.image);
    images_.erase(it);
  }
  VkMemoryRequirements memory_requirements(VkImage) override {
    VkMemoryRequirements r{};
    // No memory of this size exists. 4 GiB merely leaves room for the mip tail, which is placed at
    // 2 GiB.
    r.size = 1ull << 32;
    r.alignment = 65536;
    // Bits 1 and 2 are set, so type 2 is the one device-local choice allowed. Taking the first
    // device-local type without looking at the mask would give 0.
    r.memoryTypeBits = no_device_local ? 0b010 : 0b110;  // type 0 is device-local too, but not allowed
    return r;
  }
  std::vector<VkSparseImageMemoryRequirements> sparse_requirements(VkImage image) override {
    const VkImageCreateInfo& info = images_.at(image).info;
    const TexelBlock b = texel_block(info.format);
    // Each row times its texel size is 64 KiB, such as 128 * 128 * 4. For BC1 the row counts
    // blocks: 128x64 blocks of 4x4 make 512x256 texels.
    static constexpr uint32_t kShape[5][2] = {{256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}};
    const uint32_t i = b.bytes == 1 ? 0 : b.bytes == 2 ? 1 : b.bytes == 4 ? 2 : b.bytes == 8 ? 3 : 4;
    VkSparseImageMemoryRequirements colour{};
    colour.formatProperties.aspectMask = no_colour ? VK_IMAGE_ASPECT_METADATA_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    if (nonstandard) colour.formatProperties.flags |= VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT;
    colour.formatProperties.imageGranularity = {kShape[i][0] * b.width, kShape[i][1] * b.height, 1};
    const VkExtent3D g = colour.formatProperties.imageGranularity;
    uint32_t tail = info.mipLevels;
    // The tail begins at the first level that is not a whole number of blocks. With 4-byte texels
    // and 512x512, levels of 512, 256 and 128 fit and 64 does not, so it starts at level 3. If
    // each level fits, tail equals the level count and its size is 0.
    for (uint32_t level = 0; level < info.mipLevels && tail_first < 0; ++level) {
      const uint32_t w = std::max(info.extent.width >> level, 1u), h = std::max(info.extent.height >> level, 1u);
      if (w % g.width != 0 || h % g.height != 0) {
        tail = level;
        break;
      }
    }
    if (tail_first >= 0) tail = static_cast<uint32_t>(tail_first);
    colour.imageMipTailFirstLod = tail;
    colour.imageMipTailSize = tail < info.mipLevels ? 65536 : 0;
    // The tail of layer n is bound at 2 GiB plus n MiB, so the offsets in bound_opaque tell which
    // layer was meant.
    colour.imageMipTailOffset = 1ull << 31;
    colour.imageMipTailStride = 1ull << 20;
    // A metadata requirement first: only the last colour one counts.
    VkSparseImageMemoryRequirements metadata{};
    metadata.formatProperties.aspectMask = VK_IMAGE_ASPECT_METADATA_BIT;
    return {metadata, colour};
  }
  VkPhysicalDeviceMemoryProperties memory_properties() override {
    VkPhysicalDeviceMemoryProperties p{};
    p.memoryTypeCount = 3;
    p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    p.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    p.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    return p;
  }
  VkResult allocate(uint64_t size, uint32_t type, VkDeviceMemory* memory) override {
    // With a limit of 2, two calls succeed and the third fails. Failed calls are not recorded.
    if (allocations_left == 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    if (allocations_left > 0) --allocations_left;
    // The size is added before the handle is built from the count, so the first handle is 0x1001
    // and each allocation gets its own. Handles are numbers only, with no memory behind them.
    allocated.push_back(size);
    allocated_type = type;
    *memory = reinterpret_cast<VkDeviceMemory>(static_cast<uintptr_t>(0x1000 + allocated.size()));
    return VK_SUCCESS;
  }
  void free(VkDeviceMemory) override { ++freed; }
  VkResult create_fence(VkFence* fence) override {
    *fence = reinterpret_cast<VkFence>(static_cast<uintptr_t>(0x9000 + submissions));
    return VK_SUCCESS;
  }
  void destroy_fence(VkFence) override {}
  VkResult bind(VkImage image, const std::vector<VkSparseMemoryBind>& opaque,
                const std::vector<VkSparseImageMemoryBind>& binds, VkFence) override {
    EXPECT_TRUE(images_.count(image));
    // Counted before the failure check, so submissions includes the failed ones while bound and
    // bound_opaque do not.
    ++submissions;
    if (fail_binds > 0) {
      --fail_binds;
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    bound.insert(bound.end(), binds.begin(), binds.end());
    bound_opaque.insert(bound_opaque.end(), opaque.begin(), opaque.end());
    return VK_SUCCESS;
  }
  // Binds take effect at once in this fake, so there is nothing to wait for and fences need no
  // state.
  VkResult wait(VkFence) override { return VK_SUCCESS; }

  // The binds of one level and layer that cover texel (x, y).
  int binds_at(uint32_t layer, uint32_t level, uint32_t x, uint32_t y) const {
    int n = 0;
    // The list is never cleared, so a block bound twice counts twice. Tail binds are in
    // bound_opaque and are not counted here.
    for (const VkSparseImageMemoryBind& b : bound) {
      if (b.subresource.arrayLayer != layer || b.subresource.mipLevel != level) continue;
      // The far edges are exclusive: a bind at x 128 with width 128 covers 128 to 255, so
      // neighbouring blocks do not both claim texel 256.
      if (x >= static_cast<uint32_t>(b.offset.x) && x < b.offset.x + b.extent.width &&
          y >= static_cast<uint32_t>(b.offset.y) && y < b.offset.y + b.extent.height)
        ++n;
    }
    return n;
  }

 private:
  struct Made {
    zolt::gfx::Image image;
    VkImageCreateInfo info;
  };
  zolt::gfx::Device& dev_;
  std::map<VkImage, Made> images_;
};

}  // namespace sparsetest
