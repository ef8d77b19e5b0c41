// What image each texture gets on lavapipe: render scale and its
// eligibility, sharing, refused formats, the sparse size limit, format
// fallbacks and probed usage; rescaling keeps or loses content as it should.
#include <cmath>

#include "core/config.h"
#include "gfx/frame_limiter.h"
#include "guest/kit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace textest {
namespace {

class TexTable : public TexTest {
 protected:
  void TearDown() override {
    zolt::config_set("gfx", "render_scale", "");
    zolt::config_set("nvn", "test_no_d24", "0");
    zolt::config_set("nvn", "sparse_image_max_mb", "1024");
    zolt::gfx::tuning()->render_scale.store(0);
    texture::tex::detail::set_support(nullptr);
    TexTest::TearDown();
  }
  void scale_setting(const char* value) {
    zolt::config_set("gfx", "render_scale", value);
    texture::tex::reset_for_tests();
  }
  Texture* target(int w, int h, int format = kRGBA8, int target = 1) {
    return keep(make_texture(info2d(w, h, format, target), nullptr));
  }
  texture::TexGpu* attach(Texture* t) {
    texture::TexGpu* g = nullptr;
    on_render([&](gpu::Frame&) { g = texture::tex_gpu_attachment(t); });
    return g;
  }
};

// While no render scale is set it is read once a recording: one that
// arrives during play takes effect at the next recording.
TEST_F(TexTable, ARenderScaleSetDuringPlayTakesEffectAtTheNextRecording) {
  bring_up();
  scale_setting("");
  float first = 0, same = 0, next = 0;
  on_render([&](gpu::Frame&) {
    first = texture::render_scale();
    zolt::config_set("gfx", "render_scale", "1.5");
    same = texture::render_scale();
  });
  on_render([&](gpu::Frame&) { next = texture::render_scale(); });
  EXPECT_EQ(first, 1.0f);
  EXPECT_EQ(same, 1.0f) << "read once a recording";
  EXPECT_EQ(next, 1.5f) << "the next recording reads it again";
}

TEST_F(TexTable, RenderTargetsAreScaledWhenEligible) {
  bring_up();
  zolt::test::LogCapture log;
  scale_setting("1.5");
  struct Case {
    const char* name;
    int w, h;
    uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {"1920x1080 at 1.5", 1920, 1080, 2880, 1620},
      {"a power-of-two square stays", 1024, 1024, 1024, 1024},
      {"1024x512 is scaled", 1024, 512, 1536, 768},
      {"narrower than 32 stays", 16, 100, 16, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = target(c.w, c.h);
    texture::TexGpu* g = attach(t);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, c.want_w);
    EXPECT_EQ(g->height, c.want_h);
    const VkExtent3D e = texture::tex_image_extent(t, 0);
    EXPECT_EQ(e.width, c.want_w);
    EXPECT_EQ(texture::tex_extent(t, 0).width, static_cast<uint32_t>(c.w));
  }
  EXPECT_EQ(log.count("rendered at 2880x1620 (scale 1.500)"), 1u);
  EXPECT_EQ(log.count("render scale 1.500 ([gfx] render_scale)"), 1u);

  // Over the device's largest 2D image when scaled: made at 1, not wanted scaled.
  scale_setting("4");
  const uint32_t limit = dev().props.limits.maxImageDimension2D;
  Texture* wide = target(static_cast<int>(limit / 4 + 10), 64);
  texture::TexGpu* g = attach(wide);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->scale, 1.0f);
  float wanted = 0;
  on_render([&](gpu::Frame&) { wanted = texture::tex_scale_wanted(wide); });
  EXPECT_EQ(wanted, 1.0f);
}

TEST_F(TexTable, TheRenderScaleSetting) {
  struct Case {
    const char* value;
    float want;
  };
  const Case cases[] = {
      {"0.1", 0.25f},
      {"3.999", static_cast<float>(std::round(3.999 * 1080) / 1080)},
      {"1.005", 1.0f},
      {"9", 4.0f},
      {"-2", 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    scale_setting(c.value);
    EXPECT_FLOAT_EQ(texture::render_scale(), c.want);
  }
  // Empty, with the play settings' 0: 1 and looked at again next time.
  scale_setting("");
  EXPECT_EQ(texture::render_scale(), 1.0f);
  zolt::gfx::tuning()->render_scale.store(2.0f);
  EXPECT_EQ(texture::render_scale(), 2.0f);
  zolt::gfx::tuning()->render_scale.store(3.0f);
  EXPECT_EQ(texture::render_scale(), 2.0f);  // cached once known
}

TEST_F(TexTable, SharingRefusalsAndFallbacks) {
  bring_up();
  zolt::test::LogCapture log;
  Memory mem(65536);
  Texture* first = keep(make_texture(info2d(64, 64), mem.data()));
  Texture* second = keep(make_texture(info2d(64, 64), mem.data()));
  Texture* ui2f = target(16, 16, kR32UI2F);
  zolt::config_set("nvn", "test_no_d24", "1");
  texture::tex::reset_for_tests();
  Texture* d24 = target(64, 64, kDepth24S8);
  Texture* d24b = target(32, 32, kDepth24S8);
  Texture* srgb = target(64, 64, kRGBA8_SRGB);
  Texture* half = target(64, 64, kRGBA16F);
  Texture* d32 = target(64, 64, kDepth32);
  const uint64_t failed = gpu::counters()->textures_failed.load();
  texture::TexGpu *a = nullptr, *b = nullptr, *dead1 = nullptr, *dead2 = nullptr;
  on_render([&](gpu::Frame&) {
    a = texture::tex_gpu(first);
    b = texture::tex_gpu(second);
    dead1 = texture::tex_gpu(ui2f);
    dead2 = texture::tex_gpu(ui2f);
    texture::tex_gpu(d24);
    texture::tex_gpu(d24b);
    texture::tex_gpu(srgb);
    texture::tex_gpu(half);
    texture::tex_gpu(d32);
  });
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refs, 2);
  EXPECT_EQ(log.count("shares the image of texture"), 1u);

  EXPECT_EQ(dead1, nullptr);
  EXPECT_EQ(dead2, nullptr);
  EXPECT_EQ(log.count("no image (no Vulkan format for NVN format R32_UI2F): the texture is not usable on the GPU"),
            1u);
  EXPECT_EQ(gpu::counters()->textures_failed.load(), failed + 1);

  EXPECT_EQ(texture::tex_vk_format(d24), VK_FORMAT_D32_SFLOAT_S8_UINT);
  EXPECT_EQ(texture::tex_aspect(d24), static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(log.count("made in its fallback format ([nvn] test_no_d24)"), 1u);
  EXPECT_EQ(texture::tex_vk_format(d32), VK_FORMAT_D32_SFLOAT);
  EXPECT_EQ(texture::tex_sampled_layout(d32), VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
  EXPECT_TRUE(d32->gpu->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  EXPECT_FALSE(texture::tex_has_storage(d32));
  EXPECT_EQ(texture::tex_vk_format(half), VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_TRUE(texture::tex_has_storage(half));
  // lavapipe refuses storage on sRGB: it comes through the linear partner.
  EXPECT_EQ(texture::tex_vk_format(srgb), VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_TRUE(texture::tex_has_storage(srgb));
  EXPECT_TRUE(srgb->gpu->create_flags & VK_IMAGE_CREATE_EXTENDED_USAGE_BIT);
  EXPECT_TRUE(srgb->gpu->create_flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
  VkImageView present = VK_NULL_HANDLE;
  on_render([&](gpu::Frame&) { present = texture::tex_present_view(srgb); });
  EXPECT_NE(present, VK_NULL_HANDLE);
}

TEST_F(TexTable, VirtualTexturesOverTheSizeLimitNeedSparseResidency) {
  bring_up();
  zolt::test::LogCapture log;
  Ref<gpu::MemoryPool> vpool = gpu::make_ref<gpu::MemoryPool>();
  vpool->is_virtual = 1;
  vpool->size = 64ull << 20;
  const auto info = info2d(1024, 512);  // 2 MiB of RGBA8
  zolt::config_set("nvn", "sparse_image_max_mb", "1");
  texture::tex::reset_for_tests();
  Texture* refused = keep(make_texture(info, nullptr, vpool.get(), 0));
  texture::TexGpu* g = nullptr;
  on_render([&](gpu::Frame&) { g = texture::tex_gpu(refused); });
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(log.count("no image (sparse texture of 2 MB (1024x512, 1 layers, 1 levels, NVN format 37) is over [nvn] "
                      "sparse_image_max_mb; needs sparse residency)"),
            1u);
  zolt::config_set("nvn", "sparse_image_max_mb", "0");
  texture::tex::reset_for_tests();
  Texture* made = keep(make_texture(info, nullptr, vpool.get(), 0x400000));
  on_render([&](gpu::Frame&) { g = texture::tex_gpu(made); });
  EXPECT_NE(g, nullptr);
}

TEST_F(TexTable, AstcIsStoredAsBc7WithoutAstcAndNativelyWithIt) {
  bring_up();
  Texture* bc7 = target(64, 64, 121);  // RGBA_ASTC_4x4
  on_render([&](gpu::Frame&) { texture::tex_gpu(bc7); });
  ASSERT_NE(bc7->gpu, nullptr);
  EXPECT_EQ(bc7->gpu->format, VK_FORMAT_BC7_UNORM_BLOCK);
  EXPECT_TRUE(bc7->gpu->astc_as_bc7);
  EXPECT_FALSE(bc7->gpu->dead);

  // A device that answers yes to ASTC: the entry's own format is chosen.
  const bool had = dev().astc_ldr;
  dev().astc_ldr = true;
  std::vector<VkFormat> asked;
  texture::tex::detail::set_support([&](const zolt::gfx::ImageDesc& d, std::string*) {
    asked.push_back(d.format);
    return true;
  });
  Texture* native = target(64, 64, 121);
  on_render([&](gpu::Frame&) { texture::tex_gpu(native); });
  dev().astc_ldr = had;
  texture::tex::detail::set_support(nullptr);
  ASSERT_NE(native->gpu, nullptr);
  EXPECT_EQ(native->gpu->format, VK_FORMAT_ASTC_4x4_UNORM_BLOCK);
  EXPECT_FALSE(native->gpu->astc_as_bc7);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], VK_FORMAT_ASTC_4x4_UNORM_BLOCK);
}

TEST_F(TexTable, RescaleKeepsSingleSampleContentAndPins) {
  bring_up();
  zolt::test::LogCapture log;
  Texture* t = target(64, 64);
  const VkClearColorValue colour{{0.25f, 0.5f, 0.75f, 1.0f}};
  bool up = false, down = false, again = true;
  on_render([&](gpu::Frame& f) {
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(f.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    up = texture::tex_rescale(t, f, 2.0f, "used as a render target");
  });
  ASSERT_TRUE(up);
  EXPECT_EQ(texture::tex_scale(t), 2.0f);
  EXPECT_EQ(texture::tex_image_extent(t, 0).width, 128u);
  EXPECT_EQ(log.count("now rendered at 128x128 (used as a render target)"), 1u);
  Readback at2(dev(), 128 * 128 * 4), at1(dev(), 64 * 64 * 4);
  on_render([&](gpu::Frame& f) {
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    at2.record(f.cmd, texture::tex_image(t), VK_IMAGE_ASPECT_COLOR_BIT, 0, {128, 128, 1}, 1);
  });
  on_render([&](gpu::Frame& f) {
    down = texture::tex_rescale(t, f, 1.0f, "bound as a storage image");
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    at1.record(f.cmd, texture::tex_image(t), VK_IMAGE_ASPECT_COLOR_BIT, 0, {64, 64, 1}, 1);
  });
  ASSERT_TRUE(down);
  const uint8_t want[4] = {64, 128, 191, 255};
  for (const uint8_t* p : {at2.bytes(), at1.bytes()}) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], want[i], 1) << i;
  }
  // Back at 1 it stays there.
  on_render([&](gpu::Frame& f) { again = texture::tex_rescale(t, f, 2.0f, "used as a render target"); });
  EXPECT_FALSE(again);
  EXPECT_EQ(texture::tex_scale(t), 1.0f);
}

TEST_F(TexTable, RescaleOfAMultisampleTargetLosesItsContent) {
  bring_up();
  auto info = info2d(64, 48, kRGBA8, 5);
  info.samples = 4;
  Texture* t = keep(make_texture(info, nullptr));
  bool ok = false;
  on_render([&](gpu::Frame& f) {
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ok = texture::tex_rescale(t, f, 2.0f, "used as a render target");
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(texture::tex_layout(t), VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(texture::tex_image_extent(t, 0).height, 96u);
}

VKAPI_ATTR VkResult VKAPI_CALL no_images(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*, VkImage*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(TexTable, AnyFailedRescalePins) {
  bring_up();
  zolt::test::LogCapture log;
  scale_setting("1.5");
  Texture* t = target(100, 60);
  ASSERT_NE(attach(t), nullptr);
  EXPECT_EQ(texture::tex_scale(t), 1.5f);
  bool ok = true;
  {
    zolt::gputest::Intercept<PFN_vkCreateImage> fail(&vkCreateImage, no_images);
    on_render([&](gpu::Frame& f) { ok = texture::tex_rescale(t, f, 1.0f, "bound as a storage image"); });
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.count("texture " + std::to_string(t->id) + ": cannot remake it at 100x60"), 1u);
  EXPECT_TRUE(t->gpu->scale_pinned);
  float wanted = 0;
  on_render([&](gpu::Frame& f) {
    ok = texture::tex_rescale(t, f, 1.0f, "bound as a storage image");
    wanted = texture::tex_scale_wanted(t);
  });
  EXPECT_TRUE(ok);  // the way back to 1 stays open
  EXPECT_EQ(wanted, 1.0f);
  // Failing on the way up pins too: the replay does not retry every attach.
  Texture* u = target(100, 60);
  on_render([&](gpu::Frame&) { texture::tex_gpu(u); });
  {
    zolt::gputest::Intercept<PFN_vkCreateImage> fail(&vkCreateImage, no_images);
    on_render([&](gpu::Frame& f) { ok = texture::tex_rescale(u, f, 1.5f, "used as a render target"); });
  }
  EXPECT_FALSE(ok);
  on_render([&](gpu::Frame&) { wanted = texture::tex_scale_wanted(u); });
  EXPECT_EQ(wanted, 1.0f);
}

std::vector<Texture*> g_bound;
void note_bound(Texture* t) { g_bound.push_back(t); }

TEST_F(TexTable, BoundHandlesReachPreparationOncePerEpoch) {
  bring_up();
  Ref<gpu::TexturePool> pool = gpu::make_ref<gpu::TexturePool>();
  pool->count = 4;
  pool->entries.resize(4);
  Texture* t = target(32, 32);
  replaytest::file_texture(*pool, 2, Ref<Texture>::share(t));
  texture::detail::set_texture_bound_hook(note_bound);
  texture::g_tex_prep_on.store(1);
  g_bound.clear();
  const uint64_t h = 2;
  texture::textures_note_bound(pool.get(), &h, 1);
  texture::textures_note_bound(pool.get(), &h, 1);
  EXPECT_EQ(g_bound.size(), 1u);
  gpu::g_tex_scan_epoch.fetch_add(1);
  texture::textures_note_bound(pool.get(), &h, 1);
  EXPECT_EQ(g_bound.size(), 2u);
  // Another handle of the same slot evicts it: it is reported again.
  uint64_t other = 2 | (1ull << 20);
  const auto key = [&](uint64_t x) { return reinterpret_cast<uint64_t>(pool.get()) ^ (x * 0x9e3779b97f4a7c15ull); };
  while ((key(other) >> 56) != (key(h) >> 56)) other += 1ull << 20;
  const uint64_t three[3] = {h, other, h};
  gpu::g_tex_scan_epoch.fetch_add(1);
  texture::textures_note_bound(pool.get(), three, 3);
  EXPECT_EQ(g_bound.size(), 5u);  // h, other (same index 2), h again
  texture::textures_note_bound(nullptr, &h, 1);
  texture::textures_note_bound(pool.get(), &h, 0);
  EXPECT_EQ(g_bound.size(), 5u);
  texture::g_tex_prep_on.store(0);
  texture::detail::set_texture_bound_hook(nullptr);
  pool->entries[2].texture.reset();
}

}  // namespace
}  // namespace textest
