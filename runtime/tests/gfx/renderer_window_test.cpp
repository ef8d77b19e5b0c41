// The renderer on an SDL window under an X server of the test's own: the
// swapchain, its re-creation on resize and on out-of-date answers, frames
// skipped while minimised, present modes, and screenshots of swapchain
// images (BGRA and RGBA) or their refusal where images cannot be copied.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gfx/renderer.h"
#include "gfx/vk_device.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "renderer_kit.h"
#include "window/platform.h"

namespace {

using zolt::gfx::FrameInfo;
using zolt::gfx::Renderer;
using zolt::gputest::Intercept;

// Runs the renderer against a real SDL window and judges it by its counters, swapchain extent, log
// lines and written PNGs. The fixture opens a 320x200 window and a device on it for each test;
// make() builds a renderer and frame() runs one begin, clear and end cycle, where false means the
// frame was skipped. Answers that a live window system will not give on demand come from free
// functions put in place of the window-size query or a Vulkan entry point. Those functions read
// namespace-level globals, so a test sets the globals before the call that needs them and clears
// them before it ends.
SDL_Window* game_window() {
  // SDL numbers windows from 1 and returns null for an id it does not know, so the scan takes the
  // lowest live id below 16.
  for (Uint32 id = 1; id < 16; ++id)
    if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
  return nullptr;
}

class WindowRenderer : public ::testing::Test {
 protected:
  // The order matters: the platform needs a display and the device needs the window for its
  // surface. A failed ASSERT here skips the test body, but gtest still runs TearDown.
  void SetUp() override {
    ASSERT_FALSE(zolt::gputest::XServer::get().display().empty());
    ASSERT_TRUE(zolt::platform::init({}));
    zolt::platform::WindowDesc window;
    window.title = "renderer test";
    window.width = 320;
    window.height = 200;
    ASSERT_TRUE(zolt::platform::create_window(window));
    zolt::gfx::DeviceDesc desc = zolt::gputest::headless_desc(true);
    desc.headless = 0;
    std::string error;
    device_ = zolt::gfx::Device::create(desc, &error);
    ASSERT_TRUE(device_) << error;
  }
  void TearDown() override {
    // PNG writes can outlast the frame that asked for them, so they are waited for before the
    // error count is read. Renderers local to a test body are already destroyed by now, so
    // validation errors from their teardown count too.
    zolt::gfx::wait_screenshot_writes();
    // Null when SetUp failed before the device was made.
    if (device_) {
      EXPECT_EQ(device_->validation_stats().errors, 0u) << device_->validation_stats().first_error;
    }
  }
  std::unique_ptr<Renderer> make(uint32_t frames = 2) {
    zolt::gfx::RendererDesc desc;
    desc.frames_in_flight = frames;
    std::string error;
    auto r = Renderer::create(*device_, desc, &error);
    EXPECT_TRUE(r) << error;
    return r;
  }
  bool frame(Renderer& r, const VkClearColorValue& c) {
    FrameInfo f;
    // A refused frame has nothing to record, so end_frame must not follow it.
    if (!r.begin_frame(&f)) return false;
    zolt::rtest::clear_frame(f, c, c);
    r.end_frame(nullptr);
    return true;
  }
  std::vector<VkSurfaceFormatKHR> surface_formats() {
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(device_->physical, device_->surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> list(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(device_->physical, device_->surface, &n, list.data());
    return list;
  }
  std::unique_ptr<zolt::gfx::Device> device_;
};

TEST_F(WindowRenderer, ASwapchainOnTheWindowPresentsAndFollowsResizes) {
  zolt::test::LogCapture log;
  auto r = make(2);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->headless());
  EXPECT_EQ(r->extent().width, 320u);
  EXPECT_EQ(r->extent().height, 200u);
  EXPECT_GE(r->image_count(), 3u);
  EXPECT_EQ(zolt::gputest::gauge("vk.swapchains"), 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame(*r, {{0.2f, 0.4f, 0.6f, 1}}));
  EXPECT_EQ(r->stats().presents, 3u);
  // The first swapchain counts as a re-creation, so the counter starts from 1 and not 0.
  EXPECT_EQ(r->stats().recreations, 1u);

  SDL_Window* w = game_window();
  ASSERT_TRUE(w);
  SDL_SetWindowSize(w, 400, 300);
  int pw = 0, ph = 0;
  // The X server applies a resize asynchronously, so events are pumped until the new size shows,
  // for at most 200 rounds of 5 ms, about a second.
  for (int i = 0; i < 200 && (pw != 400 || ph != 300); ++i) {
    SDL_PumpEvents();
    SDL_Delay(5);
    zolt::platform::pixel_size(&pw, &ph);
  }
  ASSERT_EQ(pw, 400);
  bool drawn = false;
  // A frame that meets the stale swapchain may be skipped, so several tries are allowed before one
  // has to draw.
  for (int i = 0; i < 10 && !drawn; ++i) drawn = frame(*r, {{0.2f, 0.4f, 0.6f, 1}});
  ASSERT_TRUE(drawn);
  EXPECT_EQ(r->extent().width, 400u);
  EXPECT_EQ(r->extent().height, 300u);
  // A lower bound, as a resize may take more than one re-creation to settle.
  EXPECT_GE(r->stats().recreations, 2u);
  EXPECT_EQ(zolt::gputest::gauge("vk.swapchains"), 1) << "the old swapchain went";
  EXPECT_GE(log.count("swapchain 400x300, "), 1u);
  r.reset();
  EXPECT_EQ(zolt::gputest::gauge("vk.swapchains"), 0);
}

std::atomic<bool> g_minimised{false};
// Reports 0x0 while g_minimised is set and the real pixel size otherwise, so a test can minimise
// the window without a window manager.
void window_size(int* w, int* h) {
  if (g_minimised) {
    *w = *h = 0;
    return;
  }
  zolt::platform::pixel_size(w, h);
}

TEST_F(WindowRenderer, AWindowStartedMinimisedSkipsFramesUntilItHasASize) {
  // Installed before make() so that creation itself already sees a window without a size.
  zolt::gfx::detail::set_window_size_query(window_size);
  g_minimised = true;
  auto r = make(2);
  ASSERT_TRUE(r) << "creation succeeds without a swapchain";
  EXPECT_EQ(r->image_count(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(frame(*r, {{0, 0, 0, 1}}));
  EXPECT_EQ(r->stats().skipped, 3u);
  EXPECT_EQ(r->stats().recreations, 0u);
  r->set_present_mode(zolt::gfx::PresentMode::mailbox);
  EXPECT_EQ(r->stats().recreations, 0u) << "nothing is made while minimised";
  g_minimised = false;
  EXPECT_TRUE(frame(*r, {{0, 0, 0, 1}}));
  // The first frame that sees a size builds the swapchain, taking the counter from 0 to 1.
  EXPECT_EQ(r->stats().recreations, 1u);
  EXPECT_EQ(r->extent().width, 320u);
  g_minimised = true;
  EXPECT_FALSE(frame(*r, {{0, 0, 0, 1}}));
  // Minimising again only skips the frame; the counter stays at 1.
  EXPECT_EQ(r->stats().recreations, 1u);
  g_minimised = false;
  EXPECT_TRUE(frame(*r, {{0, 0, 0, 1}}));
  // The query is process-wide, so it is dropped here to keep it from later tests.
  zolt::gfx::detail::set_window_size_query(nullptr);
}

std::atomic<int> g_acquire_answer{0};  // 0 pass, 1 out of date (no image), 2 suboptimal (with the image)
Intercept<PFN_vkAcquireNextImageKHR>* g_acquire = nullptr;
// The exchange makes an answer good for one call, so the following acquire passes through. Answer
// 1 returns before the real call, leaving no image acquired and the semaphore unsignalled; answer
// 2 acquires for real, so the frame still owns an image to present.
VkResult VKAPI_PTR acquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem, VkFence f, uint32_t* i) {
  const int a = g_acquire_answer.exchange(0);
  if (a == 1) return VK_ERROR_OUT_OF_DATE_KHR;
  const VkResult r = g_acquire->real()(d, s, t, sem, f, i);
  return a == 2 && r == VK_SUCCESS ? VK_SUBOPTIMAL_KHR : r;
}

std::atomic<int> g_present_answer{0};  // 0 pass, 1 out of date, 2 suboptimal (after a real present)
Intercept<PFN_vkQueuePresentKHR>* g_present = nullptr;
// The real present runs whatever the answer, so the image goes back to the swapchain and the wait
// semaphores are consumed. A real failure wins over the injected one.
VkResult VKAPI_PTR present(VkQueue q, const VkPresentInfoKHR* info) {
  const int a = g_present_answer.exchange(0);
  const VkResult r = g_present->real()(q, info);
  if (r != VK_SUCCESS) return r;
  return a == 1 ? VK_ERROR_OUT_OF_DATE_KHR : a == 2 ? VK_SUBOPTIMAL_KHR : r;
}

TEST_F(WindowRenderer, OutOfDateAndSuboptimalAnswersAskForANewSwapchain) {
  auto r = make(2);
  ASSERT_TRUE(r);
  Intercept<PFN_vkAcquireNextImageKHR> a(&vkAcquireNextImageKHR, acquire);
  Intercept<PFN_vkQueuePresentKHR> p(&vkQueuePresentKHR, present);
  g_acquire = &a;
  g_present = &p;
  const VkClearColorValue c{{0.5f, 0.5f, 0.5f, 1}};
  // Only an out-of-date acquire loses the frame, as it yields no image; in the other three the
  // image is drawn and presented, and the answer just marks the swapchain for replacement.
  struct Case {
    const char* name;
    int acquire, present;
    bool drawn;
  } cases[] = {
      {"acquire out of date", 1, 0, false},
      {"acquire suboptimal", 2, 0, true},
      {"present out of date", 0, 1, true},
      {"present suboptimal", 0, 2, true},
  };
  for (const Case& k : cases) {
    // A plain frame first uses up any re-creation still owed by the previous case, so the snapshot
    // below starts settled.
    ASSERT_TRUE(frame(*r, c)) << k.name;
    const Renderer::Stats before = r->stats();
    g_acquire_answer = k.acquire;
    g_present_answer = k.present;
    EXPECT_EQ(frame(*r, c), k.drawn) << k.name;
    EXPECT_EQ(r->stats().out_of_date, before.out_of_date + 1) << k.name;
    EXPECT_EQ(r->stats().skipped, before.skipped + (k.drawn ? 0 : 1)) << k.name;
    ASSERT_TRUE(frame(*r, c)) << k.name;
    EXPECT_EQ(r->stats().recreations, before.recreations + 1) << k.name << ": re-created at the next frame";
  }
  g_acquire = nullptr;
  g_present = nullptr;
}

TEST_F(WindowRenderer, ASwapchainScreenshotIsInRgbOrderAndOpaque) {
  const std::string dir = zolt::rtest::temp_dir("window_shot");
  // Three distinct channels expose a red and blue swap: BGRA memory holds 200, 120, 40 and the PNG
  // must read 40, 120, 200. An alpha of 0.25 would come out near 64 if it were copied instead of
  // forced to 255.
  const VkClearColorValue c{{40 / 255.0f, 120 / 255.0f, 200 / 255.0f, 0.25f}};
  auto r = make(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format(), VK_FORMAT_B8G8R8A8_UNORM);
  const std::string path = dir + "/window.png";
  r->request_screenshot(path);
  ASSERT_TRUE(frame(*r, c));
  ASSERT_TRUE(frame(*r, c)) << "the image went back to the present layout";
  zolt::gfx::wait_screenshot_writes();
  const zolt::rtest::Png png = zolt::rtest::read_png(path);
  ASSERT_TRUE(png.ok);
  ASSERT_EQ(png.width, 320u);
  ASSERT_EQ(png.height, 200u);
  // The first and last pixels: 320 x 200 x 4 is 256000 bytes, so the offsets are 0 and 255996. A
  // wrong row pitch or a short copy would show at the far end.
  for (size_t at : {size_t(0), png.bytes.size() - 4}) {
    EXPECT_EQ(png.bytes[at + 0], 40);
    EXPECT_EQ(png.bytes[at + 1], 120);
    EXPECT_EQ(png.bytes[at + 2], 200);
    EXPECT_EQ(png.bytes[at + 3], 255) << "alpha is opaque";
  }
  EXPECT_EQ(r->stats().presents, 2u);
}

Intercept<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>* g_caps = nullptr;
// Passes the real capabilities on with the transfer-source bit cleared, as on a surface whose
// images cannot be copied. It has to be in place before make(), since swapchain usage is fixed at
// creation.
VkResult VKAPI_PTR caps_without_copy(VkPhysicalDevice pd, VkSurfaceKHR s, VkSurfaceCapabilitiesKHR* caps) {
  const VkResult r = g_caps->real()(pd, s, caps);
  caps->supportedUsageFlags &= ~VkImageUsageFlags(VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  return r;
}

TEST_F(WindowRenderer, WithoutCopyableImagesScreenshotsAreRefused) {
  Intercept<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR> caps(&vkGetPhysicalDeviceSurfaceCapabilitiesKHR,
                                                                caps_without_copy);
  g_caps = &caps;
  zolt::test::LogCapture log;
  auto r = make(2);
  ASSERT_TRUE(r);
  r->request_screenshot(zolt::rtest::temp_dir("window_nocopy") + "/never.png");
  EXPECT_FALSE(r->capture_pending());
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
  EXPECT_EQ(log.count("screenshot refused: the swapchain's images cannot be copied on this surface"), 1u);
  // The refusal concerns the screenshot alone; frames still draw.
  EXPECT_TRUE(frame(*r, {{0, 0, 0, 1}}));
  g_caps = nullptr;
}

TEST_F(WindowRenderer, PresentModesFallBackToWhatTheSurfaceLists) {
  zolt::test::LogCapture log;
  auto r = make(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->present_mode(), zolt::gfx::PresentMode::fifo);
  // Each entry differs from the mode requested before it, and fifo comes last because the renderer
  // starts with it.
  for (zolt::gfx::PresentMode m : {zolt::gfx::PresentMode::immediate, zolt::gfx::PresentMode::mailbox,
                                   zolt::gfx::PresentMode::fifo_relaxed, zolt::gfx::PresentMode::fifo}) {
    const uint64_t before = r->stats().recreations;
    r->set_present_mode(m);
    EXPECT_EQ(r->requested_present_mode(), m);
    // Exactly one re-creation per request, even where the mode falls back.
    EXPECT_EQ(r->stats().recreations, before + 1) << zolt::gfx::present_mode_name(m);
    // Which modes exist depends on the surface, so both outcomes are accepted, but a fallback has
    // to be logged. The log gathers over the whole loop, hence a lower bound.
    if (r->present_mode_supported(m)) {
      EXPECT_EQ(r->present_mode(), m);
    } else {
      EXPECT_NE(r->present_mode(), m);
      EXPECT_GE(log.count(" (requested mode not available)"), 1u);
    }
    EXPECT_TRUE(frame(*r, {{0, 0, 0, 1}})) << zolt::gfx::present_mode_name(m);
  }
  // Vulkan requires FIFO on every surface that can present, which makes it a dependable fallback.
  EXPECT_TRUE(r->present_mode_supported(zolt::gfx::PresentMode::fifo));
}

}  // namespace
