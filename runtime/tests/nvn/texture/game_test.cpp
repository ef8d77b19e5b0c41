// End to end: textures a test guest initialises with NVN calls over a pool
// in the guest heap get images of their shapes on the render thread, and
// a texel the guest writes reaches the image.
#include "kernel/mem.h"
#include "nvn/front/front_game_calls.h"
#include "tex_fixture.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace textest {
namespace {

namespace tc = zolt::nvn::test_calls;
namespace mem = zolt::mem;

struct NvnCopyRegion {
  int32_t x, y, z, width, height, depth;
};

class TexGame : public TexTest {};

TEST_F(TexGame, GuestTexturesGetImagesOfTheirShapes) {
  constexpr uint64_t kPool = 32ull << 20;
  ASSERT_TRUE(mem::heap_create(kPool + (64ull << 20)));
  ASSERT_TRUE(mem::heap_commit(0, kPool));
  bring_up();
  tc::Game g;
  tc::Block<64> pool;
  ASSERT_TRUE(g.pool(pool.p(), mem::kHeapBase, kPool));
  struct Case {
    const char* name;
    tc::Shape shape;
    VkImageType type;
    uint32_t w, h, d, levels, layers;
    VkFormat format;
  };
  const Case cases[] = {
      {"2D with levels", {.width = 100, .height = 60, .levels = 3}, VK_IMAGE_TYPE_2D, 100, 60, 1, 3, 1,
       VK_FORMAT_R8G8B8A8_UNORM},
      {"2D array", {.target = 4, .width = 64, .height = 64, .depth = 3}, VK_IMAGE_TYPE_2D, 64, 64, 1, 1, 3,
       VK_FORMAT_R8G8B8A8_UNORM},
      {"cube", {.target = 8, .width = 32, .height = 32}, VK_IMAGE_TYPE_2D, 32, 32, 1, 1, 6, VK_FORMAT_R8G8B8A8_UNORM},
      {"3D", {.target = 2, .width = 16, .height = 16, .depth = 4}, VK_IMAGE_TYPE_3D, 16, 16, 4, 1, 1,
       VK_FORMAT_R8G8B8A8_UNORM},
      {"1D array is 2D of height 1", {.target = 3, .width = 64, .height = 9, .depth = 2}, VK_IMAGE_TYPE_2D, 64, 1, 1,
       1, 2, VK_FORMAT_R8G8B8A8_UNORM},
      {"depth 24 stencil 8", {.width = 64, .height = 64, .format = kDepth24S8}, VK_IMAGE_TYPE_2D, 64, 64, 1, 1, 1,
       VK_FORMAT_D24_UNORM_S8_UINT},
      {"BC7", {.width = 64, .height = 64, .format = kBC7}, VK_IMAGE_TYPE_2D, 64, 64, 1, 1, 1,
       VK_FORMAT_BC7_UNORM_BLOCK},
  };
  std::vector<tc::Block<64>> blocks(std::size(cases));
  int64_t offset = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    tc::Block<128> b;
    tc::fill(g, b.p(), cases[i].shape, pool.p(), offset);
    ASSERT_EQ(g("nvnTextureInitialize", {blocks[i].p(), b.p()}), 1u) << cases[i].name;
    offset += 1 << 20;
  }
  std::vector<Texture*> textures;
  for (auto& b : blocks) textures.push_back(gpu::live<Texture>(b.p()));

  // The guest writes one texel of the first texture.
  const uint32_t texel = 0x11223344;
  const NvnCopyRegion r{7, 5, 0, 1, 1, 1};
  g("nvnTextureWriteTexels", {blocks[0].p(), nullptr, &r, &texel});

  std::vector<texture::TexGpu*> made;
  Readback rb(dev(), 100 * 60 * 4);
  bool on_thread = false;
  on_render([&](gpu::Frame& f) {
    on_thread = gpu::on_render_thread();
    for (Texture* t : textures) made.push_back(texture::tex_gpu(t));
    texture::tex_ensure_current(textures[0], f);
    texture::tex_transition(textures[0], f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    rb.record(f.cmd, texture::tex_image(textures[0]), VK_IMAGE_ASPECT_COLOR_BIT, 0, {100, 60, 1}, 1);
  });
  EXPECT_TRUE(on_thread);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NE(made[i], nullptr);
    EXPECT_EQ(made[i]->image_type, c.type);
    EXPECT_EQ(made[i]->width, c.w);
    EXPECT_EQ(made[i]->height, c.h);
    EXPECT_EQ(made[i]->depth, c.d);
    EXPECT_EQ(made[i]->levels, c.levels);
    EXPECT_EQ(made[i]->layers, c.layers);
    EXPECT_EQ(made[i]->format, c.format);
    EXPECT_NE(made[i]->image.image, VK_NULL_HANDLE);
  }
  uint32_t back = 0;
  std::memcpy(&back, rb.bytes() + (5 * 100 + 7) * 4, 4);
  EXPECT_EQ(back, texel);
  for (auto& b : blocks) g("nvnTextureFinalize", {b.p()});
  on_render([&](gpu::Frame&) {});
}

}  // namespace
}  // namespace textest
