// Texture images on lavapipe: made on the render thread, uploaded from
// block-linear guest storage, moved between layouts and read back.
#include <random>

#include "tex_fixture.h"

namespace textest {
namespace {

class TexImages : public TexTest {};

TEST_F(TexImages, AnUploadedImageReadsBackAsTheTexelsWritten) {
  bring_up();
  // 100x40 RGBA8 with 2 levels: odd GOB columns and a reduced level 1.
  zolt::nvn::TextureBuilderInfo info = info2d(100, 40);
  info.levels = 2;
  const be::TexLayout l = be::compute_texture_layout(info);
  ASSERT_TRUE(l.valid);
  Memory mem(l.storage_size);
  std::vector<uint8_t> linear(l.layout.linear_size);
  std::mt19937 rng(7);
  for (auto& b : linear) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE(tegra::tile(l.desc, l.layout, linear.data(), mem.data()));
  Texture* t = keep(make_texture(info, mem.data()));

  Readback level0(dev(), 100 * 40 * 4), level1(dev(), 50 * 20 * 4);
  VkImageLayout before = VK_IMAGE_LAYOUT_GENERAL;
  uint64_t gen_before = 0, gen_after = 0;
  on_render([&](gpu::Frame& f) {
    ASSERT_NE(gpu::tex_gpu(t), nullptr);
    before = gpu::tex_layout(t);
    EXPECT_FALSE(gpu::tex_current_on_gpu(t));
    gpu::tex_ensure_current(t, f);
    EXPECT_TRUE(gpu::tex_current_on_gpu(t));
    gen_before = gpu::tex_write_gen(t, 0);
    gpu::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    gen_after = gpu::tex_write_gen(t, 0);
    level0.record(f.cmd, gpu::tex_image(t), gpu::tex_aspect(t), 0, gpu::tex_image_extent(t, 0), 1);
    level1.record(f.cmd, gpu::tex_image(t), gpu::tex_aspect(t), 1, gpu::tex_image_extent(t, 1), 1);
  });
  EXPECT_EQ(before, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(gen_before, gen_after);  // a read-only layout writes nothing
  EXPECT_EQ(gpu::tex_layout(t), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_EQ(gpu::tex_vk_format(t), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(std::memcmp(level0.bytes(), linear.data() + l.layout.levels[0].linear_offset, 100 * 40 * 4), 0);
  EXPECT_EQ(std::memcmp(level1.bytes(), linear.data() + l.layout.levels[1].linear_offset, 50 * 20 * 4), 0);
}

}  // namespace
}  // namespace textest
