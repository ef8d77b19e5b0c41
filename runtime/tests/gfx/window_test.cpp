// The windowed road: the window layer without a window, and an SDL window
// on an X server of the test's own with the device's surface on it.
#include <gtest/gtest.h>

#include <string>

#include "gfx/vk_device.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "window/platform.h"

namespace {

using zolt::gfx::Device;

// Both marks must be in the same line, and each comparison adds 0 or 1, so a line counts once
// however often they occur in it.
size_t validation_errors_logged(const zolt::test::LogCapture& log) {
  size_t n = 0;
  for (const std::string& line : log.lines())
    n += line.find(" E t") != std::string::npos && line.find("] vulkan: ") != std::string::npos;
  return n;
}

// Needs a process in which no window has been made yet; the next test leaves its window open.
TEST(WindowRoad, WithoutAWindowTheDeviceAsksForOneOrHeadless) {
  // Starting from -1 shows that the call writes zeros and does not just leave the values alone.
  int w = -1, h = -1;
  zolt::platform::pixel_size(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  zolt::platform::pixel_size(nullptr, nullptr);
  EXPECT_FALSE(zolt::platform::has_window());
  EXPECT_EQ(zolt::platform::native_hwnd(), nullptr);
  uint64_t surface = 0;
  EXPECT_FALSE(zolt::platform::create_vulkan_surface(nullptr, &surface));

  zolt::gfx::DeviceDesc desc = zolt::gputest::headless_desc(false);
  // With headless off, creation depends on a platform window and has to stop with the message
  // below.
  desc.headless = 0;
  std::string error;
  EXPECT_FALSE(Device::create(desc, &error));
  EXPECT_EQ(error, "no platform window: create one (platform::create_window) or run headless");
}

TEST(WindowRoad, AnSdlWindowGetsTheDevicesSurface) {
  ASSERT_FALSE(zolt::gputest::XServer::get().display().empty());
  zolt::test::LogCapture log;
  ASSERT_TRUE(zolt::platform::init({}));
  zolt::platform::WindowDesc window;
  window.title = "gfx test";
  window.width = 320;
  window.height = 200;
  ASSERT_TRUE(zolt::platform::create_window(window));
  // At density 1.00 the pixel size equals the window size, which the 320 and 200 below rely on.
  EXPECT_EQ(log.count("window 320x200, pixels 320x200, density 1.00"), 1u);
  int w = 0, h = 0;
  zolt::platform::pixel_size(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);

  {
    // Made before the device so that it sees the creation calls. The block ends the device's life
    // before the log is checked, so validation errors raised during teardown are counted too.
    zolt::gputest::CreationRecorder rec;
    zolt::gfx::DeviceDesc desc = zolt::gputest::headless_desc(true);
    desc.headless = 0;
    std::string error;
    std::unique_ptr<Device> d = Device::create(desc, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_NE(d->surface, VK_NULL_HANDLE);
    EXPECT_TRUE(d->owns_surface);
    // A surface alone is not enough: the device's chosen queue family must be able to present to
    // it.
    VkBool32 present = VK_FALSE;
    EXPECT_EQ(vkGetPhysicalDeviceSurfaceSupportKHR(d->physical, d->queue_family, d->surface, &present), VK_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_TRUE(rec.instance_has("VK_KHR_surface"));
    EXPECT_TRUE(rec.instance_has("VK_KHR_xlib_surface"));
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // recorded.
    ASSERT_FALSE(rec.device_extensions.empty());
    EXPECT_EQ(rec.device_extensions.back(), "VK_KHR_swapchain");
    EXPECT_EQ(log.count(", validation on, window surface"), 1u);
    EXPECT_EQ(d->validation_stats().errors, 0u) << d->validation_stats().first_error;
  }
  // The surface goes with the device, before its instance.
  EXPECT_EQ(validation_errors_logged(log), 0u);
  // Destroying the device and its surface must leave the window itself in place.
  EXPECT_TRUE(zolt::platform::has_window());
}

TEST(WindowRoad, ShaderBacklogNeverNegative) {
  // Setting 12 first means the later 0 comes from clamping -3 and not from an untouched start
  // value.
  zolt::gfx::set_shader_backlog(12);
  EXPECT_EQ(zolt::gfx::shader_backlog(), 12);
  zolt::gfx::set_shader_backlog(-3);
  EXPECT_EQ(zolt::gfx::shader_backlog(), 0);
}

}  // namespace
