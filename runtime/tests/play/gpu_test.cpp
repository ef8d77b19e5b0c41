// The overlay on lavapipe, offscreen, under the validation layer: drawn
// over a known background through the renderer's hook and read back from
// the renderer's screenshot, against values worked out from the drawing
// rules (box fills and their alpha, the pointer's shape).
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <future>
#include <cstring>
#include <memory>
#include <string>

#include "core/config.h"
#include "gfx/extras_state.h"
#include "gfx/renderer.h"
#include "guest/gpu_kit.h"
#include "play/overlay_ui.h"
#include "play/state.h"
#include "renderer_kit.h"
#include "window/input.h"

namespace {

using zolt::gfx::FrameInfo;
using zolt::gfx::OverlayUi;
using zolt::gfx::Renderer;

// Each frame starts from this colour. The three channels differ and none is 0 or 255, so a black
// fill moves each one by its own amount: at alpha 140 the pixel 200, 120, 40 becomes 90, 54, 18.
constexpr uint8_t kBg[3] = {200, 120, 40};

// The clear takes floats, so each byte is divided by 255 here and comes back as the same byte in
// an SDR screenshot.
VkClearColorValue background() {
  return {{kBg[0] / 255.0f, kBg[1] / 255.0f, kBg[2] / 255.0f, 1.0f}};
}

// The background under a black fill of this alpha.
int under_black(uint8_t bg, int alpha) { return int(std::lround(bg * (255 - alpha) / 255.0)); }

// Holds what the overlay tests share: settings for the output, makers for a renderer and an
// overlay, and frame(), which draws one frame and returns its pixels. The settings are global, so
// a test picks them before it calls renderer().
class OverlayGpu : public zolt::gputest::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    sdr();
    dir_ = zolt::rtest::temp_dir("overlay_gpu");
  }
  // Pending screenshot writes are waited for before the base class takes the device down. The
  // settings go back to SDR so that a test which chose HDR does not change the ones after it.
  void TearDown() override {
    zolt::gfx::wait_screenshot_writes();
    sdr();
    GpuTest::TearDown();
  }
  static void sdr() {
    zolt::gfx::Settings s;
    s.mode = 0;
    zolt::gfx::set_settings(s);
  }
  static void hdr10() {
    zolt::gfx::Settings s;
    s.mode = 2;
    s.format = 1;
    zolt::gfx::set_settings(s);
  }
  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. The caller
  // gets null on failure and must ASSERT before using it.
  std::unique_ptr<Renderer> renderer(uint32_t w, uint32_t h) {
    zolt::gfx::RendererDesc desc;
    desc.width = w;
    desc.height = h;
    std::string error;
    auto r = Renderer::create(dev(), desc, &error);
    EXPECT_TRUE(r) << error;
    return r;
  }
  // The context holds plain pointers to the device and the renderer, so declare the overlay after
  // the renderer it was made with; it is then destroyed first.
  std::unique_ptr<OverlayUi> overlay(Renderer& r) {
    zolt::gfx::OverlayContext c;
    c.device = &dev();
    c.renderer = &r;
    std::string error;
    auto o = OverlayUi::make(c, &error);
    EXPECT_TRUE(o) << error;
    return o;
  }
  // One frame over the background, read back from its screenshot.
  zolt::rtest::Png frame(Renderer& r, const std::string& name) {
    const std::string path = dir_ + "/" + name + ".png";
    // The request comes before the frame begins, so that this frame is the one captured.
    r.request_screenshot(path);
    FrameInfo f;
    EXPECT_TRUE(r.begin_frame(&f));
    zolt::rtest::clear_frame(f, background(), background());
    r.end_frame(nullptr);
    // The file is written apart from the frame, so reading it before this wait could find it
    // absent or half done.
    zolt::gfx::wait_screenshot_writes();
    zolt::rtest::Png png = zolt::rtest::read_png(path);
    EXPECT_TRUE(png.ok) << path;
    return png;
  }
  // Four bytes per pixel, rows from the top: in a picture 320 wide, pixel 2, 1 starts at byte (320
  // + 2) * 4 = 1288. Nothing checks the range, so x and y must lie inside the picture.
  static const uint8_t* at(const zolt::rtest::Png& png, int x, int y) {
    return &png.bytes[(size_t(y) * png.width + size_t(x)) * 4];
  }
  // A difference of 2 per channel leaves room for rounding in the blend and in the conversion to
  // bytes. Alpha is not compared.
  static void expect_rgb(const zolt::rtest::Png& png, int x, int y, int r, int g, int b, const std::string& what) {
    const uint8_t* p = at(png, x, y);
    EXPECT_NEAR(p[0], r, 2) << what << " at " << x << "," << y;
    EXPECT_NEAR(p[1], g, 2) << what << " at " << x << "," << y;
    EXPECT_NEAR(p[2], b, 2) << what << " at " << x << "," << y;
  }
  static void expect_bg(const zolt::rtest::Png& png, int x, int y, const std::string& what) {
    expect_rgb(png, x, y, kBg[0], kBg[1], kBg[2], what);
  }
  // For alpha 110 the expected pixel is 114, 68, 23, for example 200 * 145 / 255 = 113.7 for red.
  static void expect_dimmed(const zolt::rtest::Png& png, int x, int y, int alpha, const std::string& what) {
    expect_rgb(png, x, y, under_black(kBg[0], alpha), under_black(kBg[1], alpha), under_black(kBg[2], alpha), what);
  }

  std::string dir_;
};

TEST_F(OverlayGpu, TheCounterBoxSitsInTheChosenCornerInBlackAtAlpha140) {
  const int W = 320, H = 180;
  auto r = renderer(W, H);
  ASSERT_TRUE(r);
  auto o = overlay(*r);
  ASSERT_TRUE(o);
  o->install_on_renderer();
  // Font f = 14 at this height: margin 11.2, padding 5.6, one line 14 high,
  // so the box spans 11.2..36.4 from its corner's edges.
  const double f = 14, m = 0.8 * f, p = 0.4 * f, bh = f + 2 * p;
  // The probes sit halfway into the side padding, where no glyph of the counter's text can reach:
  // x is 11.2 + 2.8 = 14 on the left and 306 on the right.
  const int near_x = int(m + 0.5 * p), far_x = int(W - m - 0.5 * p);
  // The middle of the box's height: 11.2 + 25.2 / 2 = 23.8 gives row 23 at the top, and 180 - 23.8
  // gives row 156 at the bottom.
  const int near_y = int(m + bh / 2), far_y = int(H - m - bh / 2);
  struct Case {
    int corner;
    int x, y;
  } cases[] = {{0, near_x, near_y}, {1, far_x, near_y}, {2, near_x, far_y}, {3, far_x, far_y}};
  // One overlay serves all four corners, so a box that stayed behind in its previous corner would
  // fail the checks below.
  for (const Case& c : cases) {
    o->set_counter(true, c.corner, 0, true);
    const auto png = frame(*r, "counter" + std::to_string(c.corner));
    ASSERT_TRUE(png.ok);
    const std::string what = "corner " + std::to_string(c.corner);
    expect_dimmed(png, c.x, c.y, 140, what + ": the box's padding");
    // The other corners and the middle stay untouched.
    for (const Case& other : cases)
      if (other.corner != c.corner) expect_bg(png, other.x, other.y, what + ": corner " + std::to_string(other.corner));
    expect_bg(png, W / 2, H / 2, what + ": the middle");
    // Half the margin is 5.6, so this is pixel 5, 5. It stays background even when the box is in
    // the top left corner, which starts at 11.2.
    expect_bg(png, int(m / 2), int(m / 2), what + ": outside the margin");
  }
}

TEST_F(OverlayGpu, TheQuitPromptDimsEverythingOutsideItsWindow) {
  const int W = 640, H = 360;
  auto r = renderer(W, H);
  ASSERT_TRUE(r);
  auto o = overlay(*r);
  ASSERT_TRUE(o);
  o->install_on_renderer();
  o->open_quit_prompt();
  // A window that fits its content is measured on its first frame.
  frame(*r, "quit_first");
  const auto png = frame(*r, "quit");
  ASSERT_TRUE(png.ok);
  // Two pixels in from each corner, far from the centred window, so only the dimming can have
  // changed them.
  for (auto [x, y] : {std::pair{2, 2}, {W - 3, 2}, {2, H - 3}, {W - 3, H - 3}})
    expect_dimmed(png, x, y, 110, "the dimmed display");
  // The window (at least 280 wide, centred) covers the middle.
  const uint8_t* mid = at(png, W / 2, H / 2);
  // Fails only when red and green both match the dimmed background, 114 and 68; a window colour
  // that happens to share one channel still passes.
  EXPECT_FALSE(std::abs(mid[0] - under_black(kBg[0], 110)) <= 2 && std::abs(mid[1] - under_black(kBg[1], 110)) <= 2)
      << "the prompt's window is drawn over the dimming";
}

TEST_F(OverlayGpu, ThePointerIsFilledWhiteAndGrowsWithTheHeight) {
  // Doubling the height makes the scale k exactly 1 and then 2, so each offset from the tip below
  // doubles as well.
  for (int H : {720, 1440}) {
    const int W = H * 4 / 3;
    auto r = renderer(uint32_t(W), uint32_t(H));
    ASSERT_TRUE(r);
    auto o = overlay(*r);
    ASSERT_TRUE(o);
    o->install_on_renderer();
    // The tip is given in display pixels and does not scale. At k = 2 the first fill probe is 106,
    // 96, against 103, 88 at k = 1.
    const float px = 100, py = 80;
    o->set_pointer(true, px, py, true);
    const auto png = frame(*r, "pointer" + std::to_string(H));
    ASSERT_TRUE(png.ok);
    const float k = float(H) / 720.0f;
    const std::string what = "height " + std::to_string(H);
    // Inside the arrow, well clear of its outline.
    expect_rgb(png, int(px + 3 * k), int(py + 8 * k), 255, 255, 255, what + ": the fill");
    expect_rgb(png, int(px + 5 * k), int(py + 12 * k), 255, 255, 255, what + ": the fill");
    // Past the tail's end at this scale, and left of the arrow.
    expect_bg(png, int(px + 14 * k), int(py + 22 * k), what + ": beyond the shape");
    expect_bg(png, int(px - 3 * k), int(py + 8 * k), what + ": left of the shape");
    // The fill at the larger size reaches where the smaller one ends.
    if (H == 1440) expect_rgb(png, int(px + 10), int(py + 24), 255, 255, 255, what + ": scaled by 2");
  }
}

TEST_F(OverlayGpu, WithAForcedHdrOutputTheCompositeDarkensOnlyTheCounterBox) {
  hdr10();
  const int W = 320, H = 180;
  auto r = renderer(W, H);
  ASSERT_TRUE(r);
  // Without this the test could pass on a plain SDR output and show nothing about the HDR
  // composite.
  ASSERT_NE(r->output_kind(), zolt::gfx::OutputKind::sdr8);
  auto o = overlay(*r);
  ASSERT_TRUE(o);
  o->install_on_renderer();
  // The HDR picture is not held against fixed colours. A frame without the counter is the
  // reference, and only differences from it count.
  const auto plain = frame(*r, "hdr_plain");
  o->set_counter(true, 0, 0, true);
  const auto with = frame(*r, "hdr_counter");
  ASSERT_TRUE(plain.ok && with.ok);
  ASSERT_EQ(plain.bytes.size(), with.bytes.size());
  // The pixel size comes from the picture itself, since an HDR screenshot may have wider channels
  // than at() assumes: 4 bytes for 8-bit channels, 8 for 16-bit ones.
  const int bpp = int(plain.bytes.size() / (size_t(W) * H));
  auto px = [&](const zolt::rtest::Png& png, int x, int y) { return &png.bytes[(size_t(y) * W + x) * bpp]; };
  const uint8_t* a = px(plain, 14, 23);
  const uint8_t* b = px(with, 14, 23);
  int darker = 0;
  // Only the colour bytes are compared, 3 of 4 or 6 of 8, because alpha comes last. One smaller
  // byte is enough.
  for (int k = 0; k < 3 * bpp / 4; ++k) darker += b[k] < a[k];
  EXPECT_GT(darker, 0) << "the box darkens the HDR picture";
  const uint8_t* c = px(plain, W / 2, H / 2);
  const uint8_t* d = px(with, W / 2, H / 2);
  // No tolerance here: both frames have the same clear and the same path, so a pixel away from the
  // box must match to the bit.
  EXPECT_EQ(0, std::memcmp(c, d, size_t(bpp))) << "outside the box the picture is unchanged";
}

TEST_F(OverlayGpu, AnSdrFrameAfterAnHdrStartIsDrawnNotSkipped) {
  hdr10();
  const int W = 320, H = 180;
  auto hdr = renderer(W, H);
  ASSERT_TRUE(hdr);
  // The overlay is made while the output is HDR and must later draw into a renderer whose output
  // is SDR.
  auto o = overlay(*hdr);
  ASSERT_TRUE(o);
  sdr();
  auto r = renderer(W, H);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->output_kind(), zolt::gfx::OutputKind::sdr8);
  OverlayUi* ov = o.get();
  // The overlay's context names the HDR renderer, so the SDR one gets a hook that calls draw()
  // directly. The hook keeps a plain pointer, which holds because o is declared before r and
  // outlives it.
  r->set_overlay_hook([ov](const FrameInfo& f) { ov->draw(f); });
  o->set_counter(true, 0, 0, true);
  // The first frame counts as much as the second: an overlay that skipped a frame while it adapted
  // to the new output would fail here.
  for (int i = 0; i < 2; ++i) {
    const auto png = frame(*r, "sdr_after_hdr" + std::to_string(i));
    ASSERT_TRUE(png.ok);
    expect_dimmed(png, 14, 23, 140, "the counter box in the SDR frame");
    expect_bg(png, W / 2, H / 2, "the middle");
  }
}

TEST_F(OverlayGpu, VisiblePanelsRunTheirBodiesInsideTheFrameAndClicksReachThem) {
  const int W = 640, H = 360;
  auto r = renderer(W, H);
  ASSERT_TRUE(r);
  auto o = overlay(*r);
  ASSERT_TRUE(o);
  o->install_on_renderer();
  struct Seen {
    int bodies = 0;
    int clicks = 0;
  } seen;
  // The panel gets a plain pointer to seen, which its body writes on each run, so seen must live
  // until the last frame is drawn.
  o->add_panel(
      "Settings",
      [](void* user) {
        auto* s = static_cast<Seen*>(user);
        ++s->bodies;
        if (ImGui::Button("Press", ImVec2(100, 40))) ++s->clicks;
      },
      &seen);
  frame(*r, "hidden");
  EXPECT_EQ(seen.bodies, 0) << "hidden panels draw nothing";
  o->set_visible(true);
  for (int i = 0; i < 2; ++i) frame(*r, "panels" + std::to_string(i));
  EXPECT_EQ(seen.bodies, 2);
  // The panel stands at 16, 16 with its title bar above the body.
  zolt::input::Event e{};
  e.type = zolt::input::kMouseMotion;
  e.motion.x = 60, e.motion.y = 55;
  o->handle_event(e);
  // ImGui works out what the pointer is over while a frame runs, so this frame has to come between
  // the motion and the press.
  frame(*r, "hover");
  e.type = zolt::input::kMouseDown;
  e.button.button = 1, e.button.x = 60, e.button.y = 55;
  EXPECT_TRUE(o->handle_event(e)) << "a press over the panel is the overlay's";
  // The release arrives before another frame is drawn. ImGui can spread such a pair over
  // successive frames, so two frames follow before the click is counted.
  e.type = zolt::input::kMouseUp;
  o->handle_event(e);
  frame(*r, "pressed");
  frame(*r, "released");
  EXPECT_EQ(seen.clicks, 1) << "a press and release within one frame still clicks";
}

// Play mode's screenshots for the test harness: a shot asked for while
// another is pending waits for that capture instead of replacing it, so
// both files are written.
TEST_F(OverlayGpu, AHarnessShotWaitsForThePendingCaptureAndBothAreWritten) {
  auto r = renderer(64, 64);
  ASSERT_TRUE(r);
  const std::string first = dir_ + "/first.png", second = dir_ + "/second.png";
  // Files left by an earlier run would let the reads at the end succeed without any new capture.
  std::remove(first.c_str());
  std::remove(second.c_str());
  auto present = [&] {
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    zolt::rtest::clear_frame(f, background(), background());
    r->end_frame(nullptr);
  };
  r->request_screenshot(first);
  // The call blocks until the pending capture is taken, and that needs a frame from this thread,
  // so it runs on another one.
  std::future<bool> asked = std::async(std::launch::async, [&] {
    return zolt::play::detail::harness_screenshot(second.c_str(), r.get());
  });
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the first capture is still pending";
  // This frame takes the first capture and so releases the waiting call, which then asks for the
  // second.
  present();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(asked.get());
  EXPECT_TRUE(r->capture_pending()) << "the second shot is asked for once the first is taken";
  present();
  zolt::gfx::wait_screenshot_writes();
  for (const std::string& path : {first, second}) {
    const zolt::rtest::Png png = zolt::rtest::read_png(path);
    ASSERT_TRUE(png.ok) << path;
    expect_bg(png, 10, 10, path);
  }
  EXPECT_FALSE(zolt::play::detail::harness_screenshot("", r.get()));
  // The path is a usable one, so the missing renderer alone makes the call return false.
  EXPECT_FALSE(zolt::play::detail::harness_screenshot(second.c_str(), nullptr));
}

}  // namespace
