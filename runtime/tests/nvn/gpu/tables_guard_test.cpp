// The format guard with a query the test answers: permissive while no
// device is up, one question per format once one is, and each shortfall
// degraded and warned about once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "guest/kit.h"
#include "nvn/gpu/format_guard.h"

namespace zolt::nvn::gpu {
namespace {

// A device as a table of feature bits, with the questions it was asked.
struct FakeDevice {
  // While false, the query gives no answer at all, which the guard must not confuse with a device
  // that answers "no features".
  bool up = true;
  // A format missing from this table answers 0, so a test lists only the features it wants
  // present.
  std::map<int, FormatFeatureBits> features;
  // Reading this with operator[] inserts a zero entry, so a test proving that a format was never
  // asked about uses count() instead.
  std::map<int, int> asked;

  // The returned query holds a pointer to this object, so the device must outlive the guard and
  // stay in place; the tests declare it first. In return, later changes to up and features reach a
  // guard that already exists.
  gpu::FormatGuard::Query query() {
    return [this](VkFormat f) -> std::optional<FormatFeatureBits> {
      // Counted before the check of up, so questions that get no answer show in the tally too.
      ++asked[f];
      if (!up) return std::nullopt;
      const auto it = features.find(f);
      return it == features.end() ? 0 : it->second;
    };
  }
};

// Builds the full text the log is searched for, with the format as its decimal enum value;
// rewording the guard's message means changing it here as well.
std::string warning(int format, const char* what, const char* consequence) {
  return "VkFormat " + std::to_string(format) + " has no " + what + " support on this device: " + consequence;
}

TEST(NvnFormatGuard, BeforeADeviceEverythingPassesAndNothingIsCached) {
  test::LogCapture log;
  FakeDevice d;
  d.up = false;
  FormatGuard guard(d.query());
  EXPECT_EQ(guard.features(VK_FORMAT_R8G8B8A8_UNORM), ~FormatFeatureBits{0});
  EXPECT_TRUE(guard.blend_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_TRUE(guard.linear_filter_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(guard.vertex_fetch_format(VK_FORMAT_R8G8B8_UNORM), VK_FORMAT_R8G8B8_UNORM);
  // One question each from features, blend_allowed and linear_filter_allowed; the vertex fetch
  // above asks about R8G8B8_UNORM instead.
  EXPECT_EQ(d.asked[VK_FORMAT_R8G8B8A8_UNORM], 3);  // asked again every time

  // Once the device is up its answers are kept.
  d.up = true;
  d.features[VK_FORMAT_R8G8B8A8_UNORM] = kFeatureBlend;
  EXPECT_TRUE(guard.blend_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_FALSE(guard.linear_filter_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(guard.features(VK_FORMAT_R8G8B8A8_UNORM), kFeatureBlend);
  // Three unanswered questions plus one answered: the three calls after the device came up share a
  // single query.
  EXPECT_EQ(d.asked[VK_FORMAT_R8G8B8A8_UNORM], 4);

  // The undefined format is never asked about and always passes.
  EXPECT_EQ(guard.features(VK_FORMAT_UNDEFINED), 0u);
  // Passing here does not follow from the feature bits, which are 0 for this format.
  EXPECT_TRUE(guard.blend_allowed(VK_FORMAT_UNDEFINED));
  EXPECT_TRUE(guard.linear_filter_allowed(VK_FORMAT_UNDEFINED));
  EXPECT_EQ(guard.vertex_fetch_format(VK_FORMAT_UNDEFINED), VK_FORMAT_UNDEFINED);
  EXPECT_EQ(d.asked.count(VK_FORMAT_UNDEFINED), 0u);
  EXPECT_EQ(log.count("has no"), 1u);  // the linear-filter line above
}

TEST(NvnFormatGuard, EachShortfallDegradesEveryTimeAndWarnsOnce) {
  test::LogCapture log;
  FakeDevice d;
  d.features[VK_FORMAT_R16G16B16A16_SFLOAT] = kFeatureBlend | kFeatureLinearFilter | kFeatureVertexBuffer;
  d.features[VK_FORMAT_R8G8B8A8_UNORM] = kFeatureVertexBuffer;
  d.features[VK_FORMAT_R32G32B32_SFLOAT] = kFeatureLinearFilter;  // no vertex fetch, nor its widening
  FormatGuard guard(d.query());
  // Repeating the rounds on one guard shows that the degraded result comes back each time while
  // the query and the warning do not.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(guard.blend_allowed(VK_FORMAT_R16G16B16A16_SFLOAT));
    EXPECT_FALSE(guard.blend_allowed(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_FALSE(guard.linear_filter_allowed(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(guard.vertex_fetch_format(VK_FORMAT_R16G16B16A16_SFLOAT), VK_FORMAT_R16G16B16A16_SFLOAT);
    // R8G8B8_UNORM is not in the table and so has no features, but its four-component form has the
    // vertex bit and is chosen.
    EXPECT_EQ(guard.vertex_fetch_format(VK_FORMAT_R8G8B8_UNORM), VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(guard.vertex_fetch_format(VK_FORMAT_R32G32B32_SFLOAT), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(guard.vertex_fetch_format(VK_FORMAT_R8_UNORM), VK_FORMAT_UNDEFINED);  // nothing to widen to
  }
  EXPECT_EQ(log.count(warning(VK_FORMAT_R8G8B8A8_UNORM, "blend", "blending is off for targets of this format")), 1u);
  EXPECT_EQ(log.count(warning(VK_FORMAT_R8G8B8A8_UNORM, "linear filter", "samplers reading it use nearest")), 1u);
  EXPECT_EQ(log.count(warning(VK_FORMAT_R8G8B8_UNORM, "vertex fetch", "fetched as the 4-component format")), 1u);
  EXPECT_EQ(log.count(warning(VK_FORMAT_R32G32B32_SFLOAT, "vertex fetch",
                              "the attribute is left out of the vertex input")),
            1u);
  EXPECT_EQ(log.count(warning(VK_FORMAT_R8_UNORM, "vertex fetch", "the attribute is left out of the vertex input")),
            1u);
  // The total catches stray warnings that the exact matches miss, such as one for a four-component
  // format tried as a replacement.
  EXPECT_EQ(log.count("has no"), 5u);
  // Covers formats asked about only as replacements, and R8G8B8A8_UNORM, which is asked about both
  // directly and as a replacement yet queried once.
  for (const auto& [format, times] : d.asked) EXPECT_EQ(times, 1) << "format " << format;
}

// R32_SFLOAT is absent from the table, so its rows are the ones that can be lowered: 5/1 becomes
// 4/0, while 4/0 has nothing to lower and reports no change.
TEST(NvnFormatGuard, LimitSamplerLowersLinearFilteringOnlyWhereTheFormatLacksIt) {
  FakeDevice d;
  d.features[VK_FORMAT_R8G8B8A8_UNORM] = kFeatureLinearFilter;
  FormatGuard guard(d.query());
  const struct {
    VkFormat format;
    int min, mag;
    int want_min, want_mag;
    bool changed;
  } cases[] = {
      {VK_FORMAT_R32_SFLOAT, 5, 1, 4, 0, true},
      {VK_FORMAT_R32_SFLOAT, 3, 0, 2, 0, true},
      {VK_FORMAT_R32_SFLOAT, 1, 1, 0, 0, true},
      {VK_FORMAT_R32_SFLOAT, 4, 1, 4, 0, true},  // the choice between mips stays
      {VK_FORMAT_R32_SFLOAT, 4, 0, 4, 0, false},
      {VK_FORMAT_R8G8B8A8_UNORM, 5, 1, 5, 1, false},
  };
  for (const auto& c : cases) {
    // limit_sampler writes through its pointers, so it gets copies and the row keeps its inputs.
    int min = c.min, mag = c.mag;
    float aniso = 16.0f;
    EXPECT_EQ(guard.limit_sampler(c.format, &min, &mag, &aniso), c.changed) << c.min << "/" << c.mag;
    EXPECT_EQ(min, c.want_min);
    EXPECT_EQ(mag, c.want_mag);
    // Anisotropy drops to 1 only together with a filter change; the unchanged 4/0 row keeps 16
    // although its format lacks linear filtering.
    EXPECT_EQ(aniso, c.changed ? 1.0f : 16.0f);
  }
  // Nearest filtering never asks the device.
  int min = 2, mag = 0;
  float aniso = 4.0f;
  EXPECT_FALSE(guard.limit_sampler(VK_FORMAT_R16_SFLOAT, &min, &mag, &aniso));
  EXPECT_EQ(d.asked.count(VK_FORMAT_R16_SFLOAT), 0u);
}

TEST(NvnFormatGuard, AGuardWithoutAQueryThrowsWhenAsked) {
  FormatGuard guard(nullptr);
  // Construction with an empty query succeeds; the exception comes from the first call that needs
  // an answer.
  EXPECT_THROW(guard.features(VK_FORMAT_R8_UNORM), std::bad_function_call);
}

TEST(NvnFormatGuard, TheProcessGuardPassesEverythingUntilADeviceIsInstalled) {
  // The process guard is shared between tests, so any installed device is cleared first.
  set_format_guard_device(nullptr);
  EXPECT_EQ(format_guard().features(VK_FORMAT_R8G8B8A8_UNORM), ~FormatFeatureBits{0});
  EXPECT_TRUE(format_guard().blend_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(&format_guard(), &format_guard());
}

}  // namespace
}  // namespace zolt::nvn::gpu
