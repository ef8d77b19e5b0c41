// The process's format guard asking lavapipe: the formats it lacks (the
// A1B5G5R5 rows, A2B10G10R10_SINT) and those it keeps for buffers only
// (RGB8, RGB16) degrade as the device says, each warned about once, and no
// question breaks a validation rule.
#include <gtest/gtest.h>

#include <string>

#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "nvn/gpu/format_guard.h"
#include "nvn/gpu/format_table.h"

namespace zolt::nvn::gpu {
namespace {

class NvnFormatGuardOnLavapipe : public gputest::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    set_format_guard_device(&dev());
  }
  void TearDown() override {
    set_format_guard_device(nullptr);
    GpuTest::TearDown();
  }
  // The driver's answer, asked here directly.
  FormatFeatureBits driver(VkFormat f) {
    if (static_cast<uint32_t>(f) == kVkA1B5G5R5) return 0;  // lavapipe has no such format
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(dev().physical, f, &p);
    return p.optimalTilingFeatures | static_cast<FormatFeatureBits>(p.bufferFeatures) << 32;
  }
};

TEST_F(NvnFormatGuardOnLavapipe, MissingAndBufferOnlyFormatsDegradeOnceEach) {
  test::LogCapture log;
  FormatGuard& guard = format_guard();
  const VkFormat a1b5 = static_cast<VkFormat>(format_info(58)->vk);
  ASSERT_EQ(format_info(59)->vk, format_info(58)->vk);
  ASSERT_EQ(format_info(152)->vk, format_info(58)->vk);
  const VkFormat formats[] = {a1b5,
                              static_cast<VkFormat>(format_info(106)->vk),  // A2B10G10R10_SINT
                              static_cast<VkFormat>(format_info(28)->vk),   // RGB8I: R8G8B8_SINT
                              VK_FORMAT_R8G8B8_UNORM,
                              VK_FORMAT_R16G16B16_UNORM,
                              VK_FORMAT_R8G8B8A8_UNORM};
  int expected_lines = 0;
  for (VkFormat f : formats) {
    SCOPED_TRACE(static_cast<int>(f));
    const FormatFeatureBits want = driver(f);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(guard.features(f), want);
      EXPECT_EQ(guard.blend_allowed(f), (want & kFeatureBlend) != 0);
      EXPECT_EQ(guard.linear_filter_allowed(f), (want & kFeatureLinearFilter) != 0);
    }
    expected_lines += (want & kFeatureBlend) == 0;
    expected_lines += (want & kFeatureLinearFilter) == 0;
  }
  // What lavapipe is known to lack: none of these four rows can be blended
  // or filtered, and A1B5G5R5 has no features at all.
  EXPECT_EQ(guard.features(a1b5), 0u);
  EXPECT_FALSE(guard.blend_allowed(static_cast<VkFormat>(format_info(106)->vk)));
  // RGB8 and RGB16 are buffer formats only: no image use, but fetched as
  // vertices as they are (or widened where the driver cannot).
  for (VkFormat f : {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R16G16B16_UNORM}) {
    EXPECT_FALSE(guard.blend_allowed(f));
    const VkFormat wide = vertex_four_component(f);
    const VkFormat want = (driver(f) & kFeatureVertexBuffer)      ? f
                          : (driver(wide) & kFeatureVertexBuffer) ? wide
                                                                  : VK_FORMAT_UNDEFINED;
    EXPECT_EQ(guard.vertex_fetch_format(f), want);
    EXPECT_EQ(guard.vertex_fetch_format(f), want);
    expected_lines += want != f;
  }
  EXPECT_TRUE(guard.blend_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_TRUE(guard.linear_filter_allowed(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(static_cast<int>(log.count("support on this device")), expected_lines);
  EXPECT_GE(expected_lines, 8);  // blend and filter for the four rows lavapipe lacks
}

}  // namespace
}  // namespace zolt::nvn::gpu
