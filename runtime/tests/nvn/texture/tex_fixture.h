// Textures made by hand over host memory of the test's own, the way the
// NVN front-end makes them, and the back end on the shared lavapipe device.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu_fixture.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace textest {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;
using gpu::Ref;
using gpu::Texture;

// NVN formats used here.
constexpr int kRGBA8 = 37, kRGBA8_SRGB = 56, kRGBA16F = 41, kDepth32 = 52, kDepth24S8 = 53, kR32UI2F = 85,
              kBC7 = 77;

inline zolt::nvn::gpu::TextureBuilderInfo info2d(int width, int height, int format = kRGBA8, int target = 1) {
  zolt::nvn::gpu::TextureBuilderInfo i{};
  i.target = target;
  i.width = width;
  i.height = height;
  i.depth = 1;
  i.levels = 1;
  i.samples = 0;
  i.format = format;
  return i;
}

// Host memory 64 KiB aligned, zero-filled.
class Memory {
 public:
  explicit Memory(size_t size) : size_(size) {
    data_ = static_cast<uint8_t*>(std::aligned_alloc(65536, (size + 65535) / 65536 * 65536));
    std::memset(data_, 0, size);
  }
  ~Memory() { std::free(data_); }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

inline uint32_t g_next_id = 1000;

// A texture over `storage` (null: a pool without host memory), filed in
// the registry as the front-end files it.
inline Ref<Texture> make_texture(const zolt::nvn::gpu::TextureBuilderInfo& info, uint8_t* storage,
                                 gpu::MemoryPool* virtual_pool = nullptr, uint64_t offset = 0) {
  const texture::TexLayout l = texture::compute_texture_layout(info);
  auto* t = new Texture;
  t->info = info;
  t->format = l.format;
  t->levels = l.levels;
  t->layers = l.layers;
  t->storage_size = l.storage_size;
  t->block_linear = l.block_linear ? 1 : 0;
  t->block_height = l.block_linear && !l.layout.levels.empty() ? l.layout.levels[0].gob_height : 0;
  t->flag0 = info.flags & 1;
  t->storage = storage;
  if (virtual_pool) {
    t->held_pool = Ref<gpu::MemoryPool>::share(virtual_pool);
    t->held_offset = offset;
  }
  t->id = g_next_id++;
  texture::texture_registry_add(t);
  texture::texture_registry_add_virtual(t);
  return Ref<Texture>::adopt(t);
}

// Leaves the registry, as the front-end's finalize does.
inline void retire(Texture* t) {
  t->finalized.store(1);
  texture::texture_registry_remove(t);
  texture::texture_registry_remove_virtual(t);
}

// Paints rectangles of level 0 as a render pass's draws would, the image
// in COLOR_ATTACHMENT_OPTIMAL: the whole `area` cleared first when a
// background is given (else kept), then each rectangle in its colour.
struct Painted {
  VkRect2D rect;
  VkClearColorValue colour;
};
inline void paint(VkCommandBuffer cmd, Texture* t, VkExtent2D area, const std::vector<Painted>& rects,
                  const VkClearColorValue* background = nullptr) {
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = texture::tex_attachment_view(t, 0, 0, 1, VK_FORMAT_UNDEFINED);
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.loadOp = background ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  if (background) a.clearValue.color = *background;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, area};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &a;
  vkCmdBeginRendering(cmd, &ri);
  for (const Painted& p : rects) {
    VkClearAttachment c{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    c.clearValue.color = p.colour;
    const VkClearRect r{p.rect, 0, 1};
    vkCmdClearAttachments(cmd, 1, &c, 1, &r);
  }
  vkCmdEndRendering(cmd);
}

class TexTest : public nvngpu::BackEndTest {
 protected:
  void SetUp() override {
    BackEndTest::SetUp();
    texture::tex::reset_for_tests();
  }
  void TearDown() override {
    for (auto& t : textures_) retire(t.get());
    BackEndTest::TearDown();
    textures_.clear();
    texture::tex::reset_for_tests();
  }
  Texture* keep(Ref<Texture> t) {
    textures_.push_back(t);
    return t.get();
  }
  // Runs `fn` on the render thread and waits for its GPU work.
  template <class F>
  void on_render(F&& fn) {
    gpu::run_frame_sync([&](gpu::Frame& f) { fn(f); });
  }

  std::vector<Ref<Texture>> textures_;
};

// A host-visible buffer the GPU copies an image level into.
class Readback {
 public:
  Readback(zolt::gfx::Device& dev, uint64_t size) : dev_(dev) {
    EXPECT_EQ(dev.create_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Readback, &buf_,
                                "test readback"),
              VK_SUCCESS);
  }
  ~Readback() { dev_.destroy_buffer(buf_); }
  // Records the copy of one level (all layers) and the barrier to the host.
  void record(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, uint32_t level, VkExtent3D extent,
              uint32_t layers) const {
    VkBufferImageCopy r{};
    r.imageSubresource = {aspect, level, 0, layers};
    r.imageExtent = extent;
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf_.buffer, 1, &r);
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
  }
  const uint8_t* bytes() {
    dev_.invalidate_buffer(buf_);
    return static_cast<const uint8_t*>(buf_.mapped);
  }

 private:
  zolt::gfx::Device& dev_;
  zolt::gfx::Buffer buf_;
};

}  // namespace textest
