// Bringing texture images up to their guest storage: when an upload
// happens, streaming, the textures left alone, refusals that zero-fill,
// storage that faults, and HDR targets written by the CPU.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>

#include "gfx/extras_state.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_hash.h"
#include "upload_kit.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace uptest {
namespace {

using textest::kRGBA8;

// Its helpers each record into a frame of their own, so consecutive calls to ensure() are uses in
// separate frames.
class UploadPaths : public UploadTest {
 protected:
  // Fills every level and layer of a colour image with `value` bytes.
  void paint(Texture* t, float value) {
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkClearColorValue c{};
      for (float& v : c.float32) v = value;
      const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                        VK_REMAINING_ARRAY_LAYERS};
      vkCmdClearColorImage(f.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &all);
      // Leaves the image in the layout for sampling, as the use that follows expects a texture
      // with contents.
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });
  }
  void ensure(Texture* t) {
    on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
  }
};

// True for an empty vector as well, so callers have to ask for a size above zero.
bool all_zero(const std::vector<uint8_t>& v) {
  for (uint8_t b : v)
    if (b) return false;
  return true;
}

Texture* g_rewrite = nullptr;
// Called for every texture that reaches this point of an upload. It acts on the armed one alone
// and disarms itself before marking, so the simulated write happens once.
void rewrite_once(Texture* t) {
  if (t != g_rewrite) return;
  g_rewrite = nullptr;
  texture::mark_texture_cpu_dirty(t);
}

TEST_F(UploadPaths, AUseWithoutWritesUploadsNothingAndAWriteMeanwhileUploadsOnceMore) {
  start();
  const auto linear = random_bytes(64 * 64 * 4, 1);
  textest::Memory m(64 * 64 * 4);
  Texture* t = tiled(info2d(64, 64), m.data(), linear);
  const uint64_t u0 = uploads();
  on_render([&](gpu::Frame& f) {
    texture::tex_ensure_current(t, f);
    // The second use in the same frame finds the flag already taken and adds no upload.
    texture::tex_ensure_current(t, f);
  });
  EXPECT_EQ(uploads() - u0, 1u);
  EXPECT_EQ(read_level(t, 0, linear.size()), linear);

  // A write landing after the flag was taken and before the storage is read.
  g_rewrite = t;
  texture::detail::set_after_exchange(&rewrite_once);
  texture::mark_texture_cpu_dirty(t);
  ensure(t);
  EXPECT_EQ(uploads() - u0, 2u);
  // The write set the flag again after this upload had taken it, so the upload must not clear it
  // at its end. Otherwise the late write would be lost.
  EXPECT_EQ(t->cpu_written.load(), 1);
  ensure(t);
  ensure(t);
  // The first of the two uses picks up the late write and the second has nothing to do: 1 + 1 + 1
  // uploads in all.
  EXPECT_EQ(uploads() - u0, 3u);
  EXPECT_EQ(t->cpu_written.load(), 0);
}

// Follows one texture into streaming and back out of it, and a second one whose streak breaks.
// Both lie in a pool, since the re-reads use the GPU untile.
TEST_F(UploadPaths, StreamingFollowsRewritesAndEndsWhenAReReadFails) {
  start();
  pool(kHeap, 4 * kMiB);
  const auto linear = random_bytes(256 * 256 * 4, 2);
  Texture* t = tiled(info2d(256, 256), at(kHeap), linear);
  t->pool_condition = 1;
  Texture* paused = tiled(info2d(256, 256), at(kHeap + kMiB), linear);
  paused->pool_condition = 1;
  ensure(t);
  ensure(paused);
  texture::TexGpu* g = texture::tex::live_gpu(t);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(g->gpu_untiled);

  // Rewrites 1 to 7 at most 4 presents apart: still ordinary.
  const uint32_t at_present[] = {1, 5, 6, 10, 11, 12, 16};
  for (uint32_t p : at_present) {
    g_presents = p;
    texture::mark_texture_cpu_dirty(t);
    ensure(t);
  }
  EXPECT_FALSE(g->streaming);
  EXPECT_EQ(g->dirty_streak, 7u);
  // The eighth rewrite, again 4 presents after the last one at 16, is the one that turns streaming
  // on.
  g_presents = 20;
  texture::mark_texture_cpu_dirty(t);
  ensure(t);
  EXPECT_TRUE(g->streaming);
  // While streaming, the image is never reported as current, so each new present leads to another
  // look at the storage.
  EXPECT_FALSE(texture::tex_current_on_gpu(t));

  // One re-read per present, written or not: new bytes without a write
  // show at the next present.
  const auto second = random_bytes(linear.size(), 6);
  const texture::TexLayout l = texture::compute_texture_layout(t->info);
  ASSERT_TRUE(tegra::tile(l.desc, l.layout, second.data(), at(kHeap)));
  // Still present 20, which has had its read, so the image keeps the old bytes although the
  // storage has changed.
  ensure(t);
  EXPECT_EQ(read_level(t, 0, linear.size()), linear);
  g_presents = 21;
  ensure(t);
  EXPECT_EQ(g->streamed_present, 21u);
  EXPECT_EQ(read_level(t, 0, second.size()), second);

  // A failed re-read returns it to the ordinary path, uploaded on the CPU.
  zolt::config_set("nvn", "gpu_untile", "false");
  // The untiler keeps its setting, so it has to be reset before the changed value counts.
  texture::detail::reset_untile_for_tests();
  g_presents = 22;
  const uint64_t u = uploads();
  ensure(t);
  EXPECT_FALSE(g->streaming);
  // The same use that fails to re-read also uploads on the CPU, so the image holds the right bytes
  // with no further write.
  EXPECT_FALSE(g->gpu_untiled);
  EXPECT_EQ(uploads(), u + 1);
  EXPECT_EQ(t->cpu_written.load(), 0);
  EXPECT_EQ(read_level(t, 0, second.size()), second);

  // A pause of 5 presents restarts the streak.
  texture::TexGpu* pg = texture::tex::live_gpu(paused);
  // The steps 30, 31 and 32 build a streak, and the gap from 32 to 37 is 5, one more than allowed.
  // The write at 37 counts as the first of a new streak.
  for (uint32_t p : {30u, 31u, 32u, 37u}) {
    g_presents = p;
    texture::mark_texture_cpu_dirty(paused);
    ensure(paused);
  }
  EXPECT_EQ(pg->dirty_streak, 1u);
  EXPECT_EQ(pg->last_dirty_present, 37u);
}

TEST_F(UploadPaths, AScaledTargetWrittenByTheCpuIsNotUploadedAndWarnedTwentyTimesAtMost) {
  start();
  zolt::test::LogCapture log;
  textest::Memory m(64 * 64 * 4);
  auto info = info2d(64, 64);
  info.flags = 1;
  Texture* t = keep(textest::make_texture(info, m.data()));
  // The scaled image must exist before the first use, or ensure() would create one at normal size
  // and upload to it.
  on_render([&](gpu::Frame&) { texture::tex_gpu_scaled(t, 2.0f); });
  ASSERT_EQ(texture::tex_scale(t), 2.0f);
  const uint64_t u0 = uploads();
  for (int i = 0; i < 25; ++i) {
    texture::mark_texture_cpu_dirty(t);
    ensure(t);
    // The flag is cleared although nothing is uploaded: the write is dropped, not kept for later,
    // and each of the 25 rounds starts anew.
    EXPECT_EQ(t->cpu_written.load(), 0);
  }
  EXPECT_EQ(uploads(), u0);
  EXPECT_EQ(log.count("the CPU wrote a scaled render target: the write is not uploaded"), 20u);
}

TEST_F(UploadPaths, DepthMultisampleAndImagelessTexturesAreLeftAlone) {
  start();
  textest::Memory m(256 * 1024);
  auto ms = info2d(64, 64, kRGBA8, 5);
  ms.samples = 4;
  Texture* cases[] = {keep(textest::make_texture(info2d(64, 64, textest::kDepth32), m.data())),
                      keep(textest::make_texture(ms, m.data())),
                      keep(textest::make_texture(info2d(16, 16, textest::kR32UI2F), m.data()))};
  const uint64_t u0 = uploads();
  for (Texture* t : cases) {
    ensure(t);
    // Unlike the scaled target, these keep the flag set, so the write is still pending. The
    // undefined layout shows that no command touched an image.
    EXPECT_EQ(t->cpu_written.load(), 1) << t->id;
    EXPECT_EQ(texture::tex_layout(t), VK_IMAGE_LAYOUT_UNDEFINED) << t->id;
  }
  EXPECT_EQ(uploads(), u0);
}

TEST_F(UploadPaths, APreparedFormatUnlikeTheImagesIsRefusedAndTheImageZeroFilled) {
  start();
  zolt::test::LogCapture log;
  // The image falls back to RGBA16F; the storage stays R11G11B10F.
  texture::tex::detail::set_support([](const zolt::gfx::ImageDesc& d, std::string* why) {
    // Only the packed float format is refused; the fallback and all other images are still
    // accepted.
    if (d.format != VK_FORMAT_B10G11R11_UFLOAT_PACK32) return true;
    if (why) *why = "refused by the test";
    return false;
  });
  textest::Memory m(64 * 64 * 4);
  std::memset(m.data(), 0x5a, m.size());
  Texture* t = keep(textest::make_texture(info2d(64, 64, kR11G11B10F), m.data()));
  // Creates the image while the refusal is in force. The hook is removed right after, so it
  // affects the choice of format and not the upload.
  on_render([&](gpu::Frame&) { texture::tex_gpu(t); });
  texture::tex::detail::set_support(nullptr);
  ASSERT_EQ(texture::tex_vk_format(t), VK_FORMAT_R16G16B16A16_SFLOAT);
  // The image must hold something other than zero first, or the clearing below could not be told
  // from doing nothing.
  paint(t, 0.5f);
  const uint64_t u0 = uploads();
  ensure(t);
  EXPECT_EQ(uploads(), u0);
  // The image has four halves, 8 bytes, for each texel, where the storage has 4.
  EXPECT_TRUE(all_zero(read_level(t, 0, 64 * 64 * 8)));
  EXPECT_EQ(log.count("not uploaded (the image format differs from the storage format or the image cannot be "
                      "written): the image is cleared"),
            1u);
  // A cleared image counts as valid contents.
  EXPECT_TRUE(texture::tex::live_gpu(t)->content_valid);
}

TEST_F(UploadPaths, ABc7StoredAstcTextureThatFailsPreparationHoldsZeroBlocksEverywhere) {
  start();
  // Where the device samples ASTC itself, the image is not stored as BC7 and there is nothing to
  // test.
  if (dev().astc_ldr) GTEST_SKIP() << "the device samples ASTC: no BC7-stored image";
  zolt::config_set("nvn", "bc7_cache", "");
  // 32x32, 3 levels, 2 layers.
  auto info = info2d(32, 32, kAstc8x8Srgb, 4);
  info.depth = 2;
  info.levels = 3;
  const texture::TexLayout l = texture::compute_texture_layout(info);
  ASSERT_TRUE(l.valid);
  auto bytes = random_bytes(l.storage_size, 3);
  Texture* t = keep(textest::make_texture(info, bytes.data()));
  ensure(t);
  texture::TexGpu* g = texture::tex::live_gpu(t);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(g->astc_as_bc7);
  const uint32_t sizes[] = {32, 16, 8};
  // 32 texels are 8 blocks a side, so level 0 takes 8 * 8 * 16 bytes for each of 2 layers. It has
  // to hold real data before the failure, or the zeros afterwards would prove nothing.
  ASSERT_FALSE(all_zero(read_level(t, 0, 8 * 8 * 16 * 2)));

  t->storage = nullptr;  // preparation has nothing to read
  texture::mark_texture_cpu_dirty(t);
  ensure(t);
  // Put back right after the failed attempt, so the texture does not keep a null storage pointer
  // for the rest of the test.
  t->storage = bytes.data();
  for (uint32_t level = 0; level < 3; ++level) {
    // Sides of 32, 16 and 8 texels are 8, 4 and 2 blocks. The last level is therefore 2 * 2 * 16 *
    // 2 = 128 bytes over both layers.
    const uint32_t blocks = (sizes[level] + 3) / 4;
    EXPECT_TRUE(all_zero(read_level(t, level, uint64_t{blocks} * blocks * 16 * 2))) << "level " << level;
  }
}

TEST_F(UploadPaths, StorageTheGameUnmappedIsLoggedAndZeroFilled) {
  start();
  zolt::test::LogCapture log;
  const size_t size = 64 * 64 * 4;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const auto linear = random_bytes(size, 4);
  Texture* t = tiled(info2d(64, 64), static_cast<uint8_t*>(p), linear);
  // Creates the image without uploading, so paint() can fill it while the texture still counts as
  // written.
  on_render([&](gpu::Frame&) { texture::tex_gpu(t); });
  paint(t, 1.0f);
  // Closing the pages stands in for the game's unmapping; the mapping itself stays, so the
  // contents are back when the protection is lifted.
  ASSERT_EQ(mprotect(p, size, PROT_NONE), 0);
  ensure(t);
  ASSERT_EQ(mprotect(p, size, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(log.count("not uploaded (the storage could not be read): the image is cleared"), 1u);
  EXPECT_TRUE(all_zero(read_level(t, 0, size)));
  // The failed upload takes the flag with it. The image is not tried again until another write
  // marks the texture.
  EXPECT_EQ(t->cpu_written.load(), 0);
  // The next write uploads as usual.
  texture::mark_texture_cpu_dirty(t);
  ensure(t);
  EXPECT_EQ(read_level(t, 0, size), linear);
  munmap(p, size);
}

TEST(StorageHash, IsTheContentHashOfReadableStorageAndFailsOtherwise) {
  // Two host pages, so that the second can go away alone.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Only the second page is closed later, so the hash fails after it could already have read the
  // first.
  const size_t size = 2 * page;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::memset(p, 0x33, size);
  gpu::Texture t;
  t.storage = static_cast<uint8_t*>(p);
  t.storage_size = size;
  uint64_t h = 0;
  EXPECT_TRUE(texture::texprep::hash_storage(t, h));
  // The stored hash must equal the one over plain memory, as values from both are meant to be
  // comparable.
  EXPECT_EQ(h, texture::hash_bytes(p, size));
  // The second page goes away: no hash, and the process carries on.
  ASSERT_EQ(mprotect(static_cast<uint8_t*>(p) + page, page, PROT_NONE), 0);
  EXPECT_FALSE(texture::texprep::hash_storage(t, h));
  t.storage = nullptr;
  EXPECT_FALSE(texture::texprep::hash_storage(t, h));
  munmap(p, size);
}

// Expands a 16-bit float by hand. An exponent of 0 is zero or a subnormal, m * 2^-24; otherwise
// 0x3C00 has e = 15 and m = 0 and gives 1.0. An exponent of 31 is not treated as infinity or NaN,
// which is enough for colours between 0 and 1.
float half_to_float(uint16_t h) {
  const uint32_t e = (h >> 10) & 31, m = h & 1023;
  const float v = e == 0 ? std::ldexp(static_cast<float>(m), -24) : std::ldexp(1.0f + m / 1024.0f, int(e) - 15);
  return (h & 0x8000) ? -v : v;
}

// The sRGB curve is linear near black: 10 / 255 = 0.039 is divided by 12.92, while 11 / 255 =
// 0.043 already takes the power branch.
float srgb_decode(uint8_t b) {
  const float c = b / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

TEST_F(UploadPaths, ACpuWriteIntoAnHdrTargetLandsAsTheDecodedHalves) {
  start();
  zolt::gfx::HdrState on = zolt::gfx::hdr_state();
  const zolt::gfx::HdrState before = on;
  on.active = 1;
  // HDR has to be active before ensure() creates the image, as promotion is decided there.
  zolt::gfx::hdr_set_state(on);
  auto info = info2d(64, 64, textest::kRGBA8_SRGB);
  info.flags = 1;
  const auto linear = random_bytes(64 * 64 * 4, 5);
  textest::Memory m(64 * 64 * 4);
  Texture* t = tiled(info, m.data(), linear);
  ensure(t);
  // Restored before the first ASSERT, so a failure below cannot leave HDR on for later tests.
  zolt::gfx::hdr_set_state(before);
  texture::TexGpu* g = texture::tex::live_gpu(t);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(g->hdr_promoted);
  EXPECT_EQ(t->cpu_written.load(), 0);
  const auto got = read_level(t, 0, 64 * 64 * 8);
  float worst = 0;
  // Byte i of the source corresponds to half i of the image, since both have four channels in the
  // same order. Every fourth one is alpha, which is stored linearly and so is only divided by 255.
  for (size_t i = 0; i < linear.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, got.data() + 2 * i, 2);
    const float want = (i % 4 == 3) ? linear[i] / 255.0f : srgb_decode(linear[i]);
    worst = std::max(worst, std::fabs(half_to_float(h) - want));
  }
  // lavapipe's sRGB decode in the blit is off by up to about 1.6e-3.
  EXPECT_LE(worst, 2e-3f);
}

}  // namespace
}  // namespace uptest
