// The substitutes bound where a texture has no usable view: dummies per
// view type, sized and storage dummies, and the depth stand-in for a
// colour texture sampled with a comparison sampler.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "views_kit.h"

namespace viewtest {
namespace {

// Copies the bytes into 32-bit words, as Vulkan takes SPIR-V. Up to three trailing bytes are
// dropped, and a file that can't be opened gives an empty vector.
std::vector<uint32_t> read_spirv(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Runs the 1D-array test shader over `view`; the texel it read.
std::array<float, 4> sample_1d_array(zolt::gfx::Device& dev, VkImageView view, VkSampler sampler) {
  // The write below points at this local, so it has to outlive the probe run. The layout named
  // here must be the one the dummy's image is in when the shader samples it.
  const VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet input{};
  input.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  input.pImageInfo = &image;
  return zolt::gputest::run_probe_shader(dev, read_spirv(BRV_TEXVIEWS_SPV), input, 7);
}

TEST_F(ViewsTest, AOneDimensionalArrayBindingGetsAOneDimensionalArrayDummy) {
  // An ASSERT that fails in here leaves only the lambda, not the test body.
  gpu::run_on_render_thread([&] {
    // Set up before the first request, because the test counts the views made from here on. A
    // dummy that already existed would be returned without a new view, and the count of one would
    // fail.
    ViewRecorder rec;
    const VkImageView v = zolt::nvn::texture::dummy_view(VK_IMAGE_VIEW_TYPE_1D_ARRAY, false);
    ASSERT_NE(v, VK_NULL_HANDLE);
    ASSERT_EQ(rec.made.size(), 1u);
    EXPECT_EQ(rec.made[0].viewType, VK_IMAGE_VIEW_TYPE_1D_ARRAY);
    EXPECT_NE(v, zolt::nvn::texture::dummy_view(VK_IMAGE_VIEW_TYPE_2D, false));
    // Asking again must give the cached handle, not a second view.
    EXPECT_EQ(zolt::nvn::texture::dummy_view(VK_IMAGE_VIEW_TYPE_1D_ARRAY, false), v);
    // The shader reads the dummy's cleared texel; the validation layer
    // checks the view type against the binding's.
    const std::array<float, 4> texel = sample_1d_array(dev(), v, zolt::nvn::texture::dummy_sampler());
    EXPECT_EQ(texel, (std::array<float, 4>{0, 0, 0, 0}));
  });
}

TEST_F(ViewsTest, StorageAndSizedDummiesHaveTheirShapes) {
  gpu::run_on_render_thread([&] {
    ViewRecorder rec;
    const VkImageView cube = zolt::nvn::texture::dummy_storage_view(VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_UNDEFINED);
    ASSERT_NE(cube, VK_NULL_HANDLE);
    ASSERT_EQ(rec.made.size(), 1u);
    // A cube request is served by a 2D array view of six layers, one per face, and an undefined
    // format falls back to RGBA8. Asking for that array and format directly then returns the same
    // view.
    EXPECT_EQ(rec.made[0].viewType, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    EXPECT_EQ(rec.made[0].subresourceRange.layerCount, 6u);
    EXPECT_EQ(rec.made[0].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(zolt::nvn::texture::dummy_storage_view(VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R8G8B8A8_UNORM), cube);

    const uint32_t limit = dev().props.limits.maxImageDimension2D;
    // Refused sizes give a null handle: a zero width, a height one past the device's limit, no
    // layers, and a 3D type even with a valid size.
    EXPECT_EQ(zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D, 0, 16, 1), VK_NULL_HANDLE);
    EXPECT_EQ(zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D, 16, limit + 1, 1), VK_NULL_HANDLE);
    EXPECT_EQ(zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 16, 16, 0), VK_NULL_HANDLE);
    EXPECT_EQ(zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_3D, 16, 16, 1), VK_NULL_HANDLE);
    // A plain 2D view has one layer, so the 5 is reduced to 1. The later request with 1 layer
    // therefore finds this same view.
    const VkImageView flat = zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D, 24, 12, 5);
    ASSERT_NE(flat, VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.back().subresourceRange.layerCount, 1u);
    EXPECT_EQ(zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D, 24, 12, 1), flat);
    // An array type keeps its layer count, so the same 24x12 size needs a view of its own.
    const VkImageView array = zolt::nvn::texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 24, 12, 3);
    ASSERT_NE(array, VK_NULL_HANDLE);
    EXPECT_NE(array, flat);
    EXPECT_EQ(rec.made.back().subresourceRange.layerCount, 3u);
  });
}

TEST_F(ViewsTest, TheDepthStandInHoldsTheTexturesFirstRedValue) {
  zolt::test::LogCapture log;
  textest::Memory mem(65536);
  gpu::run_on_render_thread([&] {
    // R8 with 128 first: about 0.502, written to its own depth dummy.
    uint8_t* red = mem.data();
    red[0] = 128;
    Texture* r8 = with_storage(textest::info2d(4, 4, kR8), red);
    const VkImageView half = zolt::nvn::texture::dcmp_view(r8, VK_IMAGE_VIEW_TYPE_2D);
    ASSERT_NE(half, VK_NULL_HANDLE);
    // 128 / 255 = 0.50196, logged with three decimals.
    EXPECT_EQ(log.count("compared with its red channel, 0.502"), 1u);
    EXPECT_EQ(zolt::nvn::texture::dcmp_view(r8, VK_IMAGE_VIEW_TYPE_2D), half);
    EXPECT_EQ(log.count("compared with its red channel"), 1u);  // the cached value is used

    // A compressed texture is not read: 1.0, said so.
    Texture* bc1 = with_storage(textest::info2d(4, 4, kBC1), mem.data() + 4096);
    const VkImageView one = zolt::nvn::texture::dcmp_view(bc1, VK_IMAGE_VIEW_TYPE_2D);
    ASSERT_NE(one, VK_NULL_HANDLE);
    EXPECT_NE(one, half);
    EXPECT_EQ(log.count("1.000 (format not read: 1.0)"), 1u);

    // Eight values are remembered; a ninth takes the nearest one's dummy.
    std::vector<VkImageView> slots{half, one};
    const uint8_t more[] = {10, 40, 70, 100, 190, 220};
    for (size_t i = 0; i < std::size(more); ++i) {
      // Each texture has its own 1024 bytes. The six end at 14336, below the ninth's at 16384, so
      // no write changes another's red value.
      uint8_t* p = mem.data() + 8192 + 1024 * i;
      p[0] = more[i];
      const VkImageView v = zolt::nvn::texture::dcmp_view(with_storage(textest::info2d(4, 4, kR8), p), VK_IMAGE_VIEW_TYPE_2D);
      ASSERT_NE(v, VK_NULL_HANDLE);
      for (VkImageView s : slots) EXPECT_NE(v, s);
      slots.push_back(v);
    }
    uint8_t* ninth = mem.data() + 16384;
    // 45 is 5 away from 40 and 25 away from 70, so it shares slot 3.
    ninth[0] = 45;  // nearest 40
    EXPECT_EQ(zolt::nvn::texture::dcmp_view(with_storage(textest::info2d(4, 4, kR8), ninth), VK_IMAGE_VIEW_TYPE_2D), slots[3]);

    // A flush makes the texture read again.
    red[0] = 10;
    // The new byte alone is not noticed, since the value read earlier is cached; the mark causes
    // the reread. 10 already has its dummy in slot 2, so the full table is no obstacle.
    zolt::nvn::texture::mark_texture_cpu_dirty(r8);
    EXPECT_EQ(zolt::nvn::texture::dcmp_view(r8, VK_IMAGE_VIEW_TYPE_2D), slots[2]);
  });
}

TEST_F(ViewsTest, TheDepthStandInCacheIsEmptiedPastItsLimit) {
  zolt::test::LogCapture quiet;
  textest::Memory mem(4096);
  gpu::run_on_render_thread([&] {
    Texture* t = with_storage(textest::info2d(4, 4, kR8), mem.data());
    const uint32_t id = t->id;
    // The inclusive bound gives 4097 ids. Changing the id makes one texture stand for many, since
    // the cache tells textures apart by it.
    for (uint32_t i = 0; i <= 4096; ++i) {
      t->id = 500000 + i;
      zolt::nvn::texture::dcmp_view(t, VK_IMAGE_VIEW_TYPE_2D);
    }
    // The cache may pass 4096 by one entry: it is emptied by the next new id, not by the one that
    // crosses the limit. That id is then stored, which leaves a size of 1. The exact count also
    // needs the cache to start empty.
    EXPECT_EQ(tex::detail::dcmp_cache_size(), 4097u);
    t->id = 600000;
    zolt::nvn::texture::dcmp_view(t, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(tex::detail::dcmp_cache_size(), 1u);
    // Puts back the id the texture was made with, for whatever uses it after this test body.
    t->id = id;
  });
}

TEST(DcmpRed, DecodesTheRedChannelOfEachFormat) {
  // Padded with zeros to 16 bytes, the size of the largest texel below (four 32-bit floats), so
  // decoding any of these formats stays inside the array.
  auto bytes = [](std::initializer_list<uint8_t> b) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
  };
  auto word = [](uint32_t w) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), &w, 4);
    return a;
  };
  auto f32 = [](float f) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), &f, 4);
    return a;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    VkFormat format;
    std::array<uint8_t, 16> texel;
    bool read;
    float want;
  };
  // Results are clamped to 0..1 and NaN becomes 1. Snorm 0x81 is -127, so -1, and clamps to 0. The
  // sRGB pair straddles the curve's switch at 0.04045: 10 / 255 = 0.0392 is linear, 11 / 255 =
  // 0.0431 takes the power. In the A2B10G10R10 word all bits above the low ten are set, so a
  // missing mask would show. Half 0x0001 is the smallest subnormal, 2^-24.
  const Case cases[] = {
      {"R8 unorm", VK_FORMAT_R8_UNORM, bytes({51}), true, 0.2f},
      {"RGBA8 unorm", VK_FORMAT_R8G8B8A8_UNORM, bytes({255, 0, 0, 0}), true, 1.0f},
      {"R8 snorm negative clamps", VK_FORMAT_R8_SNORM, bytes({0x81}), true, 0.0f},
      {"RG8 snorm", VK_FORMAT_R8G8_SNORM, bytes({127, 0}), true, 1.0f},
      {"sRGB at the linear segment", VK_FORMAT_R8_SRGB, bytes({10}), true, (10.0f / 255.0f) / 12.92f},
      {"sRGB past 0.04045", VK_FORMAT_R8G8B8A8_SRGB, bytes({11}),  true,
       static_cast<float>(std::pow((11.0 / 255.0 + 0.055) / 1.055, 2.4))},
      {"BGRA8 reads byte 2", VK_FORMAT_B8G8R8A8_UNORM, bytes({0, 0, 102, 0}), true, 0.4f},
      {"BGRA8 sRGB reads byte 2", VK_FORMAT_B8G8R8A8_SRGB, bytes({0, 0, 255, 0}), true, 1.0f},
      {"A2B10G10R10 low bits", VK_FORMAT_A2B10G10R10_UNORM_PACK32, word(0xfffffc00u | 341u), true, 341.0f / 1023.0f},
      {"R16 unorm", VK_FORMAT_R16G16_UNORM, word(13107), true, 0.2f},
      {"half 0.5", VK_FORMAT_R16_SFLOAT, word(0x3800), true, 0.5f},
      {"half subnormal", VK_FORMAT_R16G16B16A16_SFLOAT, word(0x0001), true, 5.9604645e-8f},
      {"half infinity clamps", VK_FORMAT_R16_SFLOAT, word(0x7c00), true, 1.0f},
      {"half NaN", VK_FORMAT_R16_SFLOAT, word(0x7e00), true, 1.0f},
      {"float", VK_FORMAT_R32G32_SFLOAT, f32(0.25f), true, 0.25f},
      {"float NaN", VK_FORMAT_R32_SFLOAT, f32(nan), true, 1.0f},
      {"float above 1", VK_FORMAT_R32G32B32A32_SFLOAT, f32(3.0f), true, 1.0f},
      {"not decoded", VK_FORMAT_R32_UINT, word(0), false, 1.0f},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that never sets it fails.
    bool read = !c.read;
    EXPECT_FLOAT_EQ(zolt::nvn::texture::dcmp_red(c.format, c.texel.data(), &read), c.want) << c.name;
    EXPECT_EQ(read, c.read) << c.name;
  }
}

}  // namespace
}  // namespace viewtest
