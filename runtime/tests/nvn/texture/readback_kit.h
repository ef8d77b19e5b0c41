// Textures over storage of their own with their images made on lavapipe,
// the GPU writing a pattern into them, and what the tiler makes of it.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "core/config.h"
#include "gfx/frame_limiter.h"
#include "nvn/backend.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/tex_readback_detail.h"
#include "tex_fixture.h"

namespace rbtest {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;
using gpu::Texture;
using textest::info2d;
using textest::kRGBA8;

constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr uint8_t kSentinel = 0xA5;

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline zolt::nvn::gpu::TextureBuilderInfo info(int w, int h, int levels, int layers, int format = kRGBA8) {
  auto i = info2d(w, h, format, layers > 1 ? 4 : 1);
  i.levels = levels;
  i.depth = layers;
  return i;
}

class ReadbackTest : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    zolt::config_clear();
    texture::detail::reset_readback_for_tests();
  }
  void TearDown() override {
    TexTest::TearDown();
    zolt::config_clear();
    texture::detail::reset_readback_for_tests();
  }
  void start(std::initializer_list<std::pair<const char*, const char*>> kv = {},
             zolt::FrameLimiter* limiter = nullptr) {
    for (const auto& [k, v] : kv) zolt::config_set("nvn", k, v);
    zolt::config_set("nvn", "submit_batch", "1");
    zolt::config_set("nvn", "poll_flush", "auto");
    ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, limiter, true));
  }

  // A texture over storage of its own with its image made and current.
  struct Tex {
    std::unique_ptr<textest::Memory> memory;
    Texture* t = nullptr;
    texture::TexLayout l;
    std::vector<uint8_t> storage() const { return {t->storage, t->storage + t->storage_size}; }
  };
  // `linear`, when given, is tiled into the storage before the upload.
  Tex make(const zolt::nvn::gpu::TextureBuilderInfo& i, const std::vector<uint8_t>& linear = {}) {
    Tex x;
    x.l = texture::compute_texture_layout(i);
    EXPECT_TRUE(x.l.valid);
    x.memory = std::make_unique<textest::Memory>(x.l.storage_size);
    if (!linear.empty()) {
      EXPECT_TRUE(tegra::tile(x.l.desc, x.l.layout, linear.data(), x.memory->data()));
    }
    x.t = keep(textest::make_texture(i, x.memory->data()));
    on_render([&](gpu::Frame& f) {
      EXPECT_NE(texture::tex_gpu(x.t), nullptr);
      texture::tex_ensure_current(x.t, f);
    });
    return x;
  }

  // The GPU writes `linear` (every level and layer, the tiler's linear
  // arrangement) into the image; the guest storage is not touched.
  void gpu_write(Tex& x, const std::vector<uint8_t>& linear, uint32_t only_level = kAll) {
    zolt::gfx::Buffer b{};
    ASSERT_EQ(dev().create_buffer(linear.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, zolt::gfx::MemoryUse::Upload, &b,
                                  "test pattern"),
              VK_SUCCESS);
    std::memcpy(b.mapped, linear.data(), linear.size());
    dev().flush_buffer(b);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(x.t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      std::vector<VkBufferImageCopy> regions;
      for (uint32_t i = 0; i < x.l.levels; ++i) {
        if (only_level != kAll && i != only_level) continue;
        const tegra::LevelLayout& lv = x.l.layout.levels[i];
        VkBufferImageCopy c{};
        c.bufferOffset = lv.linear_offset;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, x.l.layers};
        c.imageExtent = {lv.width, lv.height, lv.depth};
        regions.push_back(c);
      }
      vkCmdCopyBufferToImage(f.cmd, b.buffer, texture::tex_image(x.t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<uint32_t>(regions.size()), regions.data());
      texture::tex_transition(x.t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      texture::tex_mark_gpu_written(x.t, only_level == kAll ? -1 : static_cast<int>(only_level));
      f.adopt_staging(b);
    });
    x.t->cpu_written.store(0);
  }

  // What the storage holds once those levels and layers of `linear` are
  // tiled over `before`.
  static std::vector<uint8_t> expected(const Tex& x, std::vector<uint8_t> before, const std::vector<uint8_t>& linear,
                                       uint32_t level, uint32_t levels, uint32_t layer, uint32_t layers) {
    for (uint32_t i = level; i < level + levels; ++i) {
      const tegra::LevelLayout& lv = x.l.layout.levels[i];
      for (uint32_t k = layer; k < layer + layers; ++k)
        tegra::tile_level(x.l.desc, lv, linear.data() + lv.linear_offset + k * lv.linear_size,
                          before.data() + k * x.l.layout.layer_stride + lv.tiled_offset);
    }
    return before;
  }
  static void fill(Tex& x, uint8_t value) { std::memset(x.t->storage, value, x.t->storage_size); }
};

}  // namespace rbtest
