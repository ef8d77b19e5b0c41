// Sampler builders and samplers through their thunks: the default state
// bytes, bitwise comparison, and the set of live samplers.
#include <gtest/gtest.h>

#include <cstring>

#include "front_game_calls.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/sampler.h"

namespace zolt::nvn::front {
namespace {

using test_calls::Block;
using test_calls::Game;
using test_calls::gauge;

TEST(NvnSamplers, DefaultsLeaveTheDeviceAndWriteTheStateBytes) {
  Game g;
  Block<56> b;
  // The fill is neither zero nor a default, so a byte the call skips can be told from one it
  // writes.
  std::memset(b.bytes, 0x5A, sizeof b.bytes);
  g("nvnSamplerBuilderSetDefaults", {b.p()});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.bytes[i], 0x5A) << i;  // the device is untouched
  // These eight bytes follow the device pointer, at bytes 8 to 15.
  const uint8_t codes[8] = {1, 1, 7, 7, 7, 0, 2, 0};
  EXPECT_EQ(std::memcmp(b.bytes + 8, codes, 8), 0);
  float lods[4];
  // Four floats fill bytes 16 to 31. The loop below then covers the remaining 24 bytes up to 56.
  std::memcpy(lods, b.bytes + 16, sizeof lods);
  EXPECT_EQ(lods[0], 0.0f);
  EXPECT_EQ(lods[1], 1000.0f);
  EXPECT_EQ(lods[2], 0.0f);
  EXPECT_EQ(lods[3], 1.0f);
  for (int i = 32; i < 56; ++i) EXPECT_EQ(b.bytes[i], 0) << i;

  EXPECT_EQ(g.f("nvnSamplerBuilderGetLodBias", {b.p()}), 0.0f);
  EXPECT_EQ(g.f("nvnSamplerBuilderGetMaxAnisotropy", {b.p()}), 1.0f);
  int32_t s = 0, t = 0, r = 0;
  g("nvnSamplerBuilderGetWrapMode", {b.p(), &s, &t, &r});
  // The three wrap modes are 7 each, and 7 + 7 + 7 is 21.
  EXPECT_EQ(s + t + r, 21);

  // Border colours: a null colour keeps colour and kind; integers keep their bits.
  const int32_t colour[4] = {-1, 2, 3, 0x7FC00001};
  g("nvnSamplerBuilderSetBorderColori", {b.p(), nullptr});
  // Byte 48 holds the border kind. It stays 0 after the null colour, becomes 1 with the signed
  // call and 2 with the unsigned one.
  EXPECT_EQ(b.bytes[48], 0);
  g("nvnSamplerBuilderSetBorderColori", {b.p(), colour});
  EXPECT_EQ(b.bytes[48], 1);
  float back[4];
  g("nvnSamplerBuilderGetBorderColor", {b.p(), back});
  // The bytes are compared, not the floats: the last word, 0x7FC00001, is a NaN when read as a
  // float and would not equal itself.
  EXPECT_EQ(std::memcmp(back, colour, 16), 0);
  g("nvnSamplerBuilderSetBorderColorui", {b.p(), colour});
  EXPECT_EQ(b.bytes[48], 2);

  Block<48> x;
  ASSERT_EQ(g("nvnSamplerInitialize", {x.p(), b.p()}), 1u);
  // A sampler is the builder's state without the 8-byte device, so builder byte 8 + n is sampler
  // byte n and 56 bytes become 48.
  EXPECT_EQ(std::memcmp(x.bytes, b.bytes + 8, 48), 0);
  g("nvnSamplerBuilderSetLodClamp", {b.p(), 2.0f, 8.0f});
  // The sampler holds its own copy of the state, so it is initialised again to take up the new
  // clamp.
  g("nvnSamplerInitialize", {x.p(), b.p()});
  float lo = 0, hi = 0;
  g("nvnSamplerGetLodClamp", {x.p(), &lo, &hi});
  EXPECT_EQ(lo, 2.0f);
  EXPECT_EQ(hi, 8.0f);
  EXPECT_EQ(g("nvnSamplerGetDebugID", {x.p()}), 0u);

  const SamplerInfo none = decode(static_cast<const NVNsampler*>(nullptr));
  EXPECT_EQ(none, SamplerInfo{});
  // A null sampler decodes to an empty SamplerInfo, with 0 here and not the builder's default of
  // 1000.
  EXPECT_EQ(none.max_lod, 0.0f);
}

TEST(NvnSamplers, ComparisonIsBitwise) {
  Game g;
  Block<56> a, b;
  g("nvnSamplerBuilderSetDefaults", {a.p()});
  g("nvnSamplerBuilderSetDefaults", {b.p()});
  Block<48> x, y, z;
  g("nvnSamplerInitialize", {x.p(), a.p()});
  g("nvnSamplerInitialize", {y.p(), a.p()});
  EXPECT_EQ(g("nvnSamplerCompare", {x.p(), y.p()}), 1u);
  EXPECT_EQ(g("nvnSamplerCompare", {x.p(), nullptr}), 0u);

  // The two zeros differ only in the sign bit, which a float comparison ignores.
  g("nvnSamplerBuilderSetLodBias", {a.p(), -0.0f});
  g("nvnSamplerBuilderSetLodBias", {b.p(), 0.0f});
  g("nvnSamplerInitialize", {x.p(), a.p()});
  g("nvnSamplerInitialize", {z.p(), b.p()});
  EXPECT_EQ(g.f("nvnSamplerGetLodBias", {x.p()}), 0.0f);  // equal as floats...
  EXPECT_EQ(g("nvnSamplerCompare", {x.p(), z.p()}), 0u);   // ...but not as state
  EXPECT_FALSE(decode(reinterpret_cast<const NVNsampler*>(x.p())) == decode(reinterpret_cast<const NVNsampler*>(z.p())));
  EXPECT_FALSE(decode(reinterpret_cast<const NVNsamplerBuilder*>(a.p())) ==
               decode(reinterpret_cast<const NVNsamplerBuilder*>(b.p())));

  // The three bytes after the border kind are not state.
  g("nvnSamplerInitialize", {x.p(), b.p()});
  // The border kind is byte 48 of the builder and so byte 40 of the sampler, which makes 41 the
  // first byte after it.
  x.bytes[41] = 0x77;
  EXPECT_EQ(g("nvnSamplerCompare", {x.p(), z.p()}), 1u);
}

TEST(NvnSamplers, TheLiveSetCountsEachAddressOnce) {
  Game g;
  const int64_t before = gauge("nvn.samplers");
  Block<56> b;
  g("nvnSamplerBuilderSetDefaults", {b.p()});
  Block<48> x, y;
  g("nvnSamplerInitialize", {x.p(), b.p()});
  // Initialising x again must not add a second entry, so x and y together raise the gauge by 2.
  g("nvnSamplerInitialize", {x.p(), b.p()});
  g("nvnSamplerInitialize", {y.p(), b.p()});
  EXPECT_EQ(gauge("nvn.samplers"), before + 2);
  g("nvnSamplerFinalize", {x.p()});
  // The second finalize finds x already gone and must not lower the gauge again.
  g("nvnSamplerFinalize", {x.p()});
  EXPECT_EQ(gauge("nvn.samplers"), before + 1);
  EXPECT_EQ(g("nvnSamplerInitialize", {nullptr, b.p()}), 0u);
  EXPECT_EQ(g("nvnSamplerInitialize", {y.p(), nullptr}), 0u);
  g("nvnSamplerFinalize", {y.p()});
  // Back at the start, which also shows that neither refused initialise added an entry.
  EXPECT_EQ(gauge("nvn.samplers"), before);
}

}  // namespace
}  // namespace zolt::nvn::front
