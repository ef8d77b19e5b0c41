// FSR 1 on lavapipe: the dispatch grid, what EASU and RCAS must keep of a
// known picture (a constant, a ramp within its nearest texels), the range
// compression's round trip and cap, the first-time clear of a larger
// target, the sharpness in stops, and the constants' half floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "gfx/spatial_upscaler.h"
#include "guest/gpu_kit.h"
#include "picture_kit.h"

namespace pictest {
namespace {

namespace ex = zolt::gfx;

// Runs pictures through one shared FSR 1 instance and hands back the result as floats, four per
// pixel. A test that wants the recorded commands makes its RecordedCommands before it calls
// upscale.
class FsrTest : public zolt::gputest::GpuTest {
 protected:
  // Made on first use and then kept for all tests of the fixture, so the result image one test
  // leaves is what the next one finds. Tests that count first-time work have to allow for that.
  static ex::Fsr1Spatial& fsr() {
    static ex::Fsr1Spatial* f = [] {
      auto* made = new ex::Fsr1Spatial();
      EXPECT_TRUE(made->init(zolt::gputest::device()));
      return made;
    }();
    return *f;
  }

  // Upscales `rgba` (w x h) to `out` and reads back the result image.
  std::vector<float> upscale(const std::vector<float>& rgba, VkExtent2D in, VkExtent2D out, bool hdr, float prescale,
                             float sharpness, VkExtent2D target = {0, 0}) {
    gfx::Image src = make_image(dev(), VK_FORMAT_R32G32B32A32_SFLOAT, in.width, in.height, VK_IMAGE_USAGE_SAMPLED_BIT);
    upload_rgba32f(dev(), src, rgba, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    VkImageView view = VK_NULL_HANDLE;
    // The source's whole area is the picture, so its extent is given twice. A null view leaves the
    // returned vector empty, which callers check before indexing.
    EXPECT_TRUE(dev().submit_once(
        [&](VkCommandBuffer cmd) { view = fsr().upscale(cmd, src.view, in, in, out, hdr, prescale, sharpness, target); }));
    std::vector<float> got;
    if (view) {
      EXPECT_EQ(view, fsr().result_image().view);
      // Reads the whole result image: `target` in size when one is given, otherwise `out`. Pixels
      // are four half floats, 8 bytes.
      got = to_rgba(read_back(dev(), fsr().result_image(), VK_IMAGE_LAYOUT_GENERAL, 8), VK_FORMAT_R16G16B16A16_SFLOAT);
    }
    dev().destroy_image(src);
    return got;
  }
};

std::vector<float> filled(VkExtent2D e, float r, float g, float b) {
  std::vector<float> v(static_cast<size_t>(e.width) * e.height * 4);
  for (size_t i = 0; i < v.size(); i += 4) v[i] = r, v[i + 1] = g, v[i + 2] = b, v[i + 3] = 1;
  return v;
}

TEST_F(FsrTest, DispatchesOneGroupPerSixteenPixelTileForEachPass) {
  RecordedCommands rec;
  const VkExtent2D in{1280, 720}, out{1920, 1080};
  ASSERT_FALSE(upscale(filled(in, 0.5f, 0.5f, 0.5f), in, out, false, 1, 0.8f).empty());
  ASSERT_EQ(rec.dispatches.size(), 2u);
  for (const auto& d : rec.dispatches) {
    // Both passes run over the output: 1920 / 16 = 120, and 1080 / 16 = 67.5 goes up to 68 so that
    // the last half tile is drawn too.
    EXPECT_EQ(d.x, 120u);
    EXPECT_EQ(d.y, 68u);
    EXPECT_EQ(d.z, 1u);
  }
}

TEST_F(FsrTest, ConstantPictureStaysConstantAtAnyRatio) {
  struct Case {
    const char* name;
    VkExtent2D in, out;
  };
  const Case cases[] = {{"1.5x", {64, 36}, {96, 54}}, {"3x", {40, 24}, {120, 72}}, {"downscale", {90, 50}, {60, 34}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = upscale(filled(c.in, 0.3f, 0.6f, 0.9f), c.in, c.out, false, 1, 1.0f);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.out.width) * c.out.height * 4);
    double worst = 0;
    for (size_t i = 0; i < got.size(); i += 4) {
      worst = std::max({worst, std::fabs(got[i] - 0.3), std::fabs(got[i + 1] - 0.6), std::fabs(got[i + 2] - 0.9)});
      EXPECT_EQ(got[i + 3], 1.0f);
    }
    // Half floats between 0.5 and 1 are 1/2048 apart, so 0.9 may be off by two steps.
    EXPECT_LE(worst, 1.0 / 1024);
  }
}

TEST_F(FsrTest, RampUpscaleNeverLeavesTheFourNearestTexels) {
  const VkExtent2D in{32, 16}, out{64, 32};
  std::vector<float> rgba(static_cast<size_t>(in.width) * in.height * 4);
  // Clamped so that columns beyond the edge repeat the edge texel. One step of the ramp is 0.8 /
  // 31, about 0.026.
  auto value = [&](int x) { return 0.1f + 0.8f * static_cast<float>(std::clamp<int>(x, 0, in.width - 1)) / (in.width - 1); };
  for (uint32_t y = 0; y < in.height; ++y)
    for (uint32_t x = 0; x < in.width; ++x) {
      float* p = &rgba[(y * in.width + x) * 4];
      p[0] = p[1] = p[2] = value(static_cast<int>(x));
      p[3] = 1;
    }
  // RCAS at its lightest (2 stops); at 0 stops it sharpens EASU's curve
  // past the texels by about a tenth of a step, which is not a fault.
  const std::vector<float> got = upscale(rgba, in, out, false, 1, 0.0f);
  ASSERT_FALSE(got.empty());
  const double slack = 1.0 / 1024;
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      // The output pixel's centre in texel units: x = 1 gives 1.5 / 2 - 0.5 = 0.25, between texels
      // 0 and 1. x = 0 gives -0.25, where both bounds are the edge value 0.1. All rows are alike,
      // so two columns bound the four texels.
      const double pp = (x + 0.5) * in.width / out.width - 0.5;
      const int fx = static_cast<int>(std::floor(pp));
      const double lo = value(fx), hi = value(fx + 1);
      const float v = got[(y * out.width + x) * 4];
      EXPECT_GE(v, lo - slack) << x << "," << y;
      EXPECT_LE(v, hi + slack) << x << "," << y;
    }
}

TEST_F(FsrTest, RangeCompressionRoundTripsAndCapsBrightValues) {
  const VkExtent2D in{32, 18}, out{48, 27};
  struct Case {
    float in, want, tolerance;
  };
  // 10 x 0.1 compresses to 0.5; 99990 x 0.1 would reach 0.9999 and comes
  // back at the 0.999 cap: 0.999 / 0.001 / 0.1.
  const Case cases[] = {{10.0f, 10.0f, 10.0f / 1024}, {99990.0f, 9990.0f, 8.0f}};
  for (const Case& c : cases) {
    const std::vector<float> got = upscale(filled(in, c.in, c.in, c.in), in, out, true, ex::scene_upscale_prescale(), 0.5f);
    ASSERT_FALSE(got.empty());
    // Looks at the first, a middle and the last pixel; each index is a multiple of 4 and so lands
    // on red.
    for (size_t i : {size_t{0}, got.size() / 2, got.size() - 4}) EXPECT_NEAR(got[i], c.want, c.tolerance) << c.in;
  }
}

TEST_F(FsrTest, LargerTargetIsClearedTheFirstTimeOnly) {
  // The 40 x 40 size must stay this test's own: the instance is shared, and another test with the
  // same target could have had the clear already.
  const VkExtent2D in{16, 16}, out{32, 24}, target{40, 40};
  RecordedCommands rec;
  const std::vector<float> got = upscale(filled(in, 0.5f, 0.5f, 0.5f), in, out, false, 1, 0.5f, target);
  ASSERT_EQ(got.size(), 40u * 40 * 4);
  EXPECT_EQ(rec.clears, 1);
  // Rows and columns on both sides of the 32 x 24 edge, plus the corners. Alpha 0 outside tells
  // cleared texels from drawn black ones.
  for (uint32_t y : {0u, 23u, 24u, 39u})
    for (uint32_t x : {0u, 31u, 32u, 39u}) {
      const float* p = &got[(y * 40 + x) * 4];
      const bool inside = x < out.width && y < out.height;
      EXPECT_NEAR(p[0], inside ? 0.5f : 0.0f, 1e-3) << x << "," << y;
      EXPECT_EQ(p[3], inside ? 1.0f : 0.0f) << x << "," << y;
    }
  (void)upscale(filled(in, 0.5f, 0.5f, 0.5f), in, out, false, 1, 0.5f, target);
  EXPECT_EQ(rec.clears, 1);
}

TEST_F(FsrTest, SharpnessBecomesStopsOfRcas) {
  const VkExtent2D in{16, 16}, out{32, 32};
  struct Case {
    float sharpness, stops;
  };
  // Fits stops = 2 * (1 - sharpness) with sharpness held to 0..1, so -1 acts as 0 and 3 as 1.
  const Case cases[] = {{1.0f, 0.0f}, {0.0f, 2.0f}, {-1.0f, 2.0f}, {0.5f, 1.0f}, {3.0f, 0.0f}};
  for (const Case& c : cases) {
    RecordedCommands rec;
    ASSERT_FALSE(upscale(filled(in, 0.5f, 0.5f, 0.5f), in, out, false, 1, c.sharpness).empty());
    ASSERT_EQ(rec.compute_pushes.size(), 2u);
    // The second push belongs to RCAS, whose first word is the linear sharpness 2^-stops:
    // sharpness 0.5 is 1 stop and gives 0.5.
    const std::vector<uint8_t>& rcas = rec.compute_pushes[1];
    ASSERT_EQ(rcas.size(), 32u);
    float word;
    std::memcpy(&word, rcas.data(), 4);
    EXPECT_FLOAT_EQ(word, std::exp2(-c.stops)) << c.sharpness;
  }
}

TEST(FsrConstants, RcasHalfPairRoundsTowardsZeroAndSaturates) {
  struct Case {
    float value;
    uint16_t half;
  };
  // 0.99999 would round to 1 but must give the half below it, 0x3bff. 1e-6 is 16.8 subnormal steps
  // of 2^-24 and keeps 16, 0x0010. Values past 65504, infinity included, stay at the largest
  // finite half, 0x7bff.
  const Case cases[] = {
      {1.0f, 0x3c00}, {0.25f, 0x3400}, {1.0f + 1.0f / 2048, 0x3c00},  // halfway: down, not to even
      {0.99999f, 0x3bff}, {65504.0f, 0x7bff}, {65519.0f, 0x7bff}, {65520.0f, 0x7bff}, {1e9f, 0x7bff},
      {INFINITY, 0x7bff}, {-2.0f, 0xc000}, {1e-6f, 0x0010}, {0.0f, 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(ex::half_towards_zero(c.value), c.half) << c.value;
  for (float stops : {0.0f, 0.37f, 1.0f, 2.0f}) {
    uint32_t con[4];
    ex::fsr1_rcas_consts(con, stops);
    const float s = std::exp2(-stops);
    EXPECT_EQ(con[0], std::bit_cast<uint32_t>(s));
    const uint16_t h = static_cast<uint16_t>(con[1] & 0xffff);
    // The second word holds the same half in its upper and lower 16 bits.
    EXPECT_EQ(con[1] >> 16, h);
    EXPECT_LE(half_to_float(h), s);
    // The next half up must exceed the value; with the check before it, this makes h the largest
    // half not above s.
    EXPECT_GT(half_to_float(static_cast<uint16_t>(h + 1)), s);
    EXPECT_EQ(con[2] | con[3], 0u);
  }
}

}  // namespace
}  // namespace pictest
