// Texture images on lavapipe: made on the render thread, uploaded from
// block-linear guest storage, moved between layouts and read back.
#include <random>

#include "guest/kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace textest {
namespace {

// Every case here calls bring_up first, makes its textures on the test thread and records image
// work inside on_render. What a lambda stores by reference is checked after on_render returns, so
// those checks rely on the lambda having run by then.
class TexImages : public TexTest {};

TEST_F(TexImages, AnUploadedImageReadsBackAsTheTexelsWritten) {
  bring_up();
  // 100x40 RGBA8 with 2 levels: odd GOB columns and a reduced level 1.
  zolt::nvn::gpu::TextureBuilderInfo info = info2d(100, 40);
  // Level 0 has rows of 400 bytes, which take 7 GOB columns of 64 bytes with the last one partly
  // filled; level 1 is 50x20 with rows of 200 bytes.
  info.levels = 2;
  const texture::TexLayout l = texture::compute_texture_layout(info);
  ASSERT_TRUE(l.valid);
  // Two sizes are in play: storage_size covers the block-linear form with its padding, linear_size
  // the plain rows of both levels. The random texels go into the linear copy, tile() spreads them
  // into the guest memory, and the linear copy stays as the reference for the comparison at the
  // end.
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
    // tex_gpu comes first so that there is an image to ask about. Its layout is still UNDEFINED
    // and it does not count as current until tex_ensure_current has brought the guest bytes over.
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    before = texture::tex_layout(t);
    EXPECT_FALSE(texture::tex_current_on_gpu(t));
    texture::tex_ensure_current(t, f);
    EXPECT_TRUE(texture::tex_current_on_gpu(t));
    gen_before = texture::tex_write_gen(t, 0);
    // The copies below read from this layout, so the move has to be recorded before them. The
    // generation is taken on both sides of it to show that the move alone does not renew it.
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    gen_after = texture::tex_write_gen(t, 0);
    level0.record(f.cmd, texture::tex_image(t), texture::tex_aspect(t), 0, texture::tex_image_extent(t, 0), 1);
    level1.record(f.cmd, texture::tex_image(t), texture::tex_aspect(t), 1, texture::tex_image_extent(t, 1), 1);
  });
  EXPECT_EQ(before, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(gen_before, gen_after);  // a read-only layout writes nothing
  EXPECT_EQ(texture::tex_layout(t), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_EQ(texture::tex_vk_format(t), VK_FORMAT_R8G8B8A8_UNORM);
  // Each level sits at its own linear_offset in the reference: 16000 bytes are compared for level
  // 0 and 4000 for level 1.
  EXPECT_EQ(std::memcmp(level0.bytes(), linear.data() + l.layout.levels[0].linear_offset, 100 * 40 * 4), 0);
  EXPECT_EQ(std::memcmp(level1.bytes(), linear.data() + l.layout.levels[1].linear_offset, 50 * 20 * 4), 0);
}

TEST_F(TexImages, LayoutMovesRenewTheGenerationsOfWhatTheyMayWrite) {
  bring_up();
  Texture* t = keep(make_texture(info2d(64, 48), nullptr));
  Texture* none = keep(make_texture(info2d(16, 16, kR32UI2F), nullptr));
  std::vector<uint64_t> g0, g1, g2, g3, g4;
  auto gens = [&] {
    std::vector<uint64_t> v;
    // All 16 generation slots are sampled each time, so a move that renews a wrong slot shows up
    // as well as one that renews none.
    for (uint32_t i = 0; i < 16; ++i) v.push_back(texture::tex_write_gen(t, i));
    return v;
  };
  on_render([&](gpu::Frame& f) {
    texture::tex_gpu(t);
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    g0 = gens();
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Asking again for the layout the image already has must leave the generations alone too; g1
    // is taken after both calls.
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    g1 = gens();
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    g2 = gens();
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The attach form names one slot, so only slot 3 may differ between g2 and g3. The move back
    // to the read-only layout just before lies in the same interval and must add no change.
    texture::tex_transition_attach(t, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 3);
    g3 = gens();
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Index 20 is past the last slot and is counted in slot 15, so g4 differs from g3 there and
    // nowhere else.
    texture::tex_transition_attach(t, f, VK_IMAGE_LAYOUT_GENERAL, 20);
    g4 = gens();
  });
  EXPECT_EQ(g1, g0);
  for (int i = 0; i < 16; ++i) EXPECT_NE(g2[i], g1[i]) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g3[i] != g2[i], i == 3) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g4[i] != g3[i], i == 15) << i;
  // Marking a GPU write renews the slot without any layout move, and it must not look like a CPU
  // write, which would make the texture stale on the GPU.
  texture::tex_mark_gpu_written(t, 2);
  EXPECT_NE(texture::tex_write_gen(t, 2), g4[2]);
  EXPECT_EQ(t->cpu_written.load(), 0);
  EXPECT_TRUE(texture::tex_current_on_gpu(t));

  // A texture without an image answers the neutral values.
  on_render([&](gpu::Frame& f) {
    EXPECT_EQ(texture::tex_image(none), VK_NULL_HANDLE);
    texture::tex_transition(none, f, VK_IMAGE_LAYOUT_GENERAL);
  });
  EXPECT_EQ(texture::tex_write_gen(none, 0), 0u);
  EXPECT_EQ(texture::tex_aspect(none), static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_EQ(texture::tex_layout(none), VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(texture::tex_levels(none), 1u);
}

TEST_F(TexImages, ViewsAreCachedAndRefusalsNamedOnce) {
  bring_up();
  zolt::test::LogCapture log;
  auto cube_info = info2d(32, 32, kRGBA8, 9);
  cube_info.depth = 12;
  Texture* cubes = keep(make_texture(cube_info, nullptr));
  texture::ViewRequest all;
  all.view_type = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
  // This spells out the range that the defaults of the first request stand for, 1 level and 12
  // layers. Equal handles for the two show that the cache compares the resolved range and not the
  // request as written.
  texture::ViewRequest explicit_range = all;
  explicit_range.level_count = 1;
  explicit_range.layer_count = 12;
  texture::ViewRequest cube3;
  cube3.view_type = VK_IMAGE_VIEW_TYPE_CUBE;
  // From layer 3 nine of the 12 layers remain, from layer 6 exactly six. The first request is
  // refused and the second gives a view.
  cube3.base_layer = 3;
  texture::ViewRequest cube6 = cube3;
  cube6.base_layer = 6;
  texture::ViewRequest one_d;
  one_d.view_type = VK_IMAGE_VIEW_TYPE_1D;
  VkImageView a = VK_NULL_HANDLE, b = VK_NULL_HANDLE, c3 = VK_NULL_HANDLE, c6 = VK_NULL_HANDLE, d = VK_NULL_HANDLE;
  VkImageView dummy = VK_NULL_HANDLE, dummy_again = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  on_render([&](gpu::Frame&) {
    a = texture::tex_sampled_view(cubes, all);
    b = texture::tex_sampled_view(cubes, explicit_range);
    c3 = texture::tex_sampled_view(cubes, cube3);
    // The refused request is repeated on purpose: the log count of 1 below holds only if the
    // second refusal stays silent.
    texture::tex_sampled_view(cubes, cube3);
    c6 = texture::tex_sampled_view(cubes, cube6);
    d = texture::tex_sampled_view(cubes, one_d);
    dummy = texture::dummy_view(VK_IMAGE_VIEW_TYPE_CUBE, false);
    dummy_again = texture::dummy_view(VK_IMAGE_VIEW_TYPE_CUBE, false);
    sampler = texture::dummy_sampler();
  });
  EXPECT_NE(a, VK_NULL_HANDLE);
  EXPECT_EQ(a, b);
  EXPECT_EQ(c3, VK_NULL_HANDLE);
  EXPECT_NE(c6, VK_NULL_HANDLE);
  EXPECT_EQ(d, VK_NULL_HANDLE);
  EXPECT_EQ(log.count("view not possible (cube needs a cube-compatible image of 6 layers)"), 1u);
  EXPECT_EQ(log.count("view not possible (1D views are not supported (the image is 2D with height 1))"), 1u);
  EXPECT_NE(dummy, VK_NULL_HANDLE);
  EXPECT_EQ(dummy, dummy_again);
  EXPECT_NE(sampler, VK_NULL_HANDLE);
}

TEST_F(TexImages, ASharedImageGoesWithItsLastSharer) {
  bring_up();
  Memory mem(65536);
  // The references are held here and not passed to keep(), because the test itself decides when
  // each texture dies. Equal info over the same memory is what lets the two share one image.
  Ref<Texture> first = make_texture(info2d(64, 64), mem.data());
  Ref<Texture> second = make_texture(info2d(64, 64), mem.data());
  // Counted before either texture has asked for its image, so the two tex_gpu calls together may
  // add only one.
  const size_t live = texture::tex::live_count();
  on_render([&](gpu::Frame&) {
    texture::tex_gpu(first.get());
    texture::tex_gpu(second.get());
  });
  EXPECT_EQ(texture::tex::live_count(), live + 1);
  retire(second.get());
  second.reset();  // its destructor hands the image to deferred destruction
  gpu::finish();
  // An empty frame after finish() gives deferred destruction its chance to run. The count must
  // still stay up, because the first texture holds the image.
  on_render([&](gpu::Frame&) {});
  EXPECT_EQ(texture::tex::live_count(), live + 1);
  retire(first.get());
  first.reset();
  gpu::finish();
  on_render([&](gpu::Frame&) {});
  EXPECT_EQ(texture::tex::live_count(), live);
}

}  // namespace
}  // namespace textest
