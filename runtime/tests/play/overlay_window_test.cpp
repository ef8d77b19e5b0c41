// The overlay end to end on an SDL window under an X server of the test's
// own: the renderer presents to the window's swapchain with the counter
// on, screenshots leave it out unless asked, and a software-keyboard
// question is answered by keys pushed through the window's event queue.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "gfx/renderer.h"
#include "gfx/vk_device.h"
#include "guest/gpu_kit.h"
#include "play/overlay_ui.h"
#include "renderer_kit.h"
#include "services/am/swkbd.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using zolt::gfx::FrameInfo;
using zolt::gfx::OverlayUi;
using zolt::gfx::Renderer;

// Renders a flat picture on a small window and checks what the overlay adds to it. Work advances
// only through the fixture's frame step, which first hands window events to the overlay and then
// draws and presents, so a test that waits for the overlay has to keep drawing. The counter test
// reads pixels back from written screenshots, while the keyboard test blocks a second thread on
// the question and answers it from the thread that draws.
constexpr VkClearColorValue kBg = {{200 / 255.0f, 120 / 255.0f, 40 / 255.0f, 1}};

class OverlayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zolt::gputest::XServer::get().display().empty());
    ASSERT_TRUE(zolt::platform::init({}));
    zolt::platform::WindowDesc window;
    window.title = "overlay test";
    window.width = 320;
    window.height = 180;
    window.resizable = false;
    ASSERT_TRUE(zolt::platform::create_window(window));
    zolt::gfx::DeviceDesc desc = zolt::gputest::headless_desc(true);
    // The kit's headless description is reused with this one switch turned back, since these tests
    // present to a window.
    desc.headless = 0;
    std::string error;
    device_ = zolt::gfx::Device::create(desc, &error);
    ASSERT_TRUE(device_) << error;
    renderer_ = Renderer::create(*device_, zolt::gfx::RendererDesc{}, &error);
    ASSERT_TRUE(renderer_) << error;
    zolt::gfx::OverlayContext c{device_.get(), renderer_.get(), nullptr, true};
    overlay_ = OverlayUi::make(c, &error);
    ASSERT_TRUE(overlay_) << error;
    overlay_->install_on_renderer();
  }
  // Runs even when SetUp stopped halfway, hence the check of device_. The overlay was given raw
  // pointers to the renderer and the device, so it goes first and the device last. The errors are
  // read after the other two are gone, so those raised by their destruction count too.
  void TearDown() override {
    zolt::gfx::wait_screenshot_writes();
    overlay_.reset();
    renderer_.reset();
    if (device_) {
      EXPECT_EQ(device_->validation_stats().errors, 0u) << device_->validation_stats().first_error;
    }
  }
  // One presented frame over the background, after the window's events
  // went to the overlay as play mode hands them on.
  void frame() {
    zolt::platform::pump_events(false, 0);
    zolt::input::Event events[64];
    const size_t n = zolt::input::queue_drain(events, 64);
    for (size_t i = 0; i < n; ++i) overlay_->handle_event(events[i]);
    overlay_->apply_present_pending();
    FrameInfo f;
    // With no frame to draw into, nothing is presented, though the events above have already
    // reached the overlay.
    if (!renderer_->begin_frame(&f)) return;
    zolt::rtest::clear_frame(f, kBg, kBg);
    renderer_->end_frame(nullptr);
  }
  zolt::rtest::Png screenshot(const std::string& name) {
    const std::string path = zolt::rtest::temp_dir("overlay_window") + "/" + name + ".png";
    // The request is carried out by the next frame, and the file is written apart from it, so the
    // wait must come before the read.
    renderer_->request_screenshot(path);
    frame();
    zolt::gfx::wait_screenshot_writes();
    return zolt::rtest::read_png(path);
  }

  std::unique_ptr<zolt::gfx::Device> device_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<OverlayUi> overlay_;
};

TEST_F(OverlayWindow, TheCounterIsPresentedAndScreenshotsLeaveItOutUnlessAsked) {
  overlay_->set_counter(true, 0, 0, false);
  const uint64_t before = renderer_->stats().presents;
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_GE(renderer_->stats().presents, before + 5);
  EXPECT_TRUE(overlay_->last_frame().counter) << "the presented frames carry the counter";
  const VkExtent2D e = renderer_->extent();
  ASSERT_GT(e.height, 0u);
  // The box's left padding, 0.8f and 0.4f from the corner (f = 14 here).
  const int x = 14, y = 23;
  // Four bytes a pixel, row by row: at width 320 the offset is (23 * 320 + 14) * 4 = 29496. The
  // pointer leads into the caller's picture, which must outlive it.
  auto pixel = [&](const zolt::rtest::Png& png) { return &png.bytes[(size_t(y) * png.width + x) * 4]; };
  const zolt::rtest::Png without = screenshot("without");
  ASSERT_TRUE(without.ok);
  EXPECT_NEAR(pixel(without)[0], 200, 2) << "no counter in the screenshot";
  EXPECT_NEAR(pixel(without)[1], 120, 2);
  overlay_->set_counter(true, 0, 0, true);
  const zolt::rtest::Png with = screenshot("with");
  ASSERT_TRUE(with.ok);
  // Black at alpha 140 leaves 115/255 of the picture: 200 becomes 90 and 120 becomes 54, far
  // outside the tolerance of 2 from the bare background.
  EXPECT_NEAR(pixel(with)[0], std::lround(200 * 115 / 255.0), 2) << "in screenshots: the box darkens it";
  EXPECT_NEAR(pixel(with)[1], std::lround(120 * 115 / 255.0), 2);
}

TEST_F(OverlayWindow, KeysTypedOnTheWindowAnswerTheSoftwareKeyboard) {
  zolt::services::swkbdui::Request r;
  r.header = "Name?";
  // The question blocks until it is answered, so it gets its own thread and its own copy of the
  // request.
  auto answer = std::async(std::launch::async, [r] {
    std::string text;
    const bool ok = zolt::services::swkbdui::ask(r, &text);
    return ok ? text : std::string("(cancelled)");
  });
  for (int i = 0; i < 500 && !overlay_->keyboard_open(); ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(overlay_->keyboard_open());
  for (const char* t : {"a", "b", "c"}) {
    SDL_Event ev{};
    ev.type = SDL_TEXTINPUT;
    // The event starts zeroed and the last byte is never written, so the text stays terminated.
    std::strncpy(ev.text.text, t, sizeof ev.text.text - 1);
    ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
  }
  // Delivers the three letters before Return is pushed, and draws the keyboard while it is still
  // open.
  frame();
  EXPECT_TRUE(overlay_->last_frame().keyboard) << "the keyboard is on screen";
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_RETURN;
  key.key.keysym.sym = SDLK_RETURN;
  ASSERT_EQ(SDL_PushEvent(&key), 1) << SDL_GetError();
  // Return is only handled inside a frame, so drawing goes on until the asking thread has its
  // answer, for at most 100 frames.
  for (int i = 0; i < 100 && answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) frame();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "abc");
  EXPECT_FALSE(overlay_->keyboard_open());
}

}  // namespace
