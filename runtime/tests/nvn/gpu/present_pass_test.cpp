// The present pass's pixels: a test image presented through the render
// thread into the offscreen Renderer, read back from its screenshot and
// compared with a picture computed here from the source texels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "device_fixture.h"
#include "guest/kit.h"
#include "gfx/extras_state.h"
#include "gfx/output_pass.h"
#include "nvn/gpu/present_pass.h"

namespace gpu = zolt::nvn::gpu;

namespace nvndevice {
namespace {

namespace ex = zolt::gfx;

// Channels are held on the 0 to 255 scale but unrounded, so a filtered pixel can be compared
// within a tolerance. Alpha is left out because the test checks it apart, against a fixed 255.
struct Rgba {
  double c[3];
};

// The fragment shader's answer for one output pixel, computed on the CPU.
// `edge` is set when the pixel lies within one pixel of the destination's
// border, where the GPU's rounding may go either way.
Rgba reference(const SourceImage& src, const gpu::PresentGeometry& geo, uint32_t tw, uint32_t th, uint32_t px,
               uint32_t py, bool flip, bool* edge) {
  // The pixel's centre, as a fraction of the output: column 0 of 32 gives u = 0.5 / 32. Without
  // the half, every sample would sit half a pixel off.
  const double u = (px + 0.5) / tw, v = (py + 0.5) / th;
  const double dx = geo.destination[0] / tw, dy = geo.destination[1] / th;
  const double dw = geo.destination[2] / tw, dh = geo.destination[3] / th;
  // tx and ty run from 0 to 1 across the destination rectangle. With a destination 24 wide at x 4
  // on a 32 wide output, column 4 gives tx = 0.5 / 24 and column 3 gives -0.5 / 24, which is
  // border.
  double tx = (u - dx) / dw, ty = (v - dy) / dh;
  // One output pixel, measured in the units of tx and ty. The edge flag is set before the early
  // return below, so it also covers the black pixels just outside the border.
  const double margin_x = 1.0 / geo.destination[2], margin_y = 1.0 / geo.destination[3];
  *edge = std::fabs(tx) < margin_x || std::fabs(tx - 1) < margin_x || std::fabs(ty) < margin_y ||
          std::fabs(ty - 1) < margin_y;
  if (tx < 0 || tx > 1 || ty < 0 || ty > 1) return {{0, 0, 0}};
  // The flip comes after the border test and mirrors only within the destination, so the black
  // bars stay where they are.
  if (flip) ty = 1 - ty;
  const double sx = geo.source[0], sy = geo.source[1], sw = geo.source[2], sh = geo.source[3];
  // Samples stay half a texel inside the crop, or filtering would blend in texels from beyond it:
  // sx 6 and sw 2 keep x within 6.5 to 7.5. The crop must be at least one texel wide and high,
  // since clamp needs its lower bound not to exceed the upper.
  double x = std::clamp(sx + tx * sw, sx + 0.5, sx + sw - 0.5);
  double y = std::clamp(sy + ty * sh, sy + 0.5, sy + sh - 0.5);
  const int w = static_cast<int>(src.extent.width), h = static_cast<int>(src.extent.height);
  // Indices are held to the image because the right and lower neighbours can fall one past the
  // end. At x = 7.5 in an 8 wide source x0 is 7 and x0 + 1 is 8, which reads column 7 again with
  // weight 0.
  auto texel = [&](int ix, int iy, int ch) {
    ix = std::clamp(ix, 0, w - 1);
    iy = std::clamp(iy, 0, h - 1);
    return static_cast<double>(src.rgba[(static_cast<size_t>(iy) * w + ix) * 4 + ch]);
  };
  Rgba out{};
  // One to one copies take the texel that contains the sample: x = 5.5 reads column 5.
  if (geo.nearest) {
    for (int ch = 0; ch < 3; ++ch) out.c[ch] = texel(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), ch);
    return out;
  }
  // Texel centres lie at halves, so the half is taken off before splitting into index and weight.
  // x = 2.75 gives fx = 2.25, hence three quarters of column 2 and one quarter of column 3.
  const double fx = x - 0.5, fy = y - 0.5;
  const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const double ax = fx - x0, ay = fy - y0;
  for (int ch = 0; ch < 3; ++ch) {
    const double top = texel(x0, y0, ch) * (1 - ax) + texel(x0 + 1, y0, ch) * ax;
    const double bottom = texel(x0, y0 + 1, ch) * (1 - ax) + texel(x0 + 1, y0 + 1, ch) * ax;
    out.c[ch] = top * (1 - ay) + bottom * ay;
  }
  return out;
}

// Builds tightly packed RGBA rows, top row first. Red depends on x alone and green on y alone, so
// a mirrored or shifted picture shows in the channel of that axis.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Stays between 20 and 219, so it neither wraps nor looks like the black border: column 7 of
      // 8 gives 20 + 175 = 195.
      p[0] = static_cast<uint8_t>(20 + x * 200 / w);
      p[1] = static_cast<uint8_t>(30 + y * 200 / h);
      // Jumps sharply between neighbours, which shows up wrong filter weights that the smooth
      // ramps would hide.
      p[2] = static_cast<uint8_t>((x * 37 + y * 91) % 256);
      p[3] = 7;  // the output's alpha is 1 whatever the source says
    }
  }
  return rgba;
}

// src_w and src_h are the real texel counts of the source, already multiplied by the render scale,
// while crop is in the game's unscaled texels. A crop with no area stands for the whole texture.
struct Case {
  const char* name;
  uint32_t src_w, src_h;
  double scale;
  bool keep_aspect;
  int origin_mode;
  int crop[4];
  bool expect_nearest;
};

class PresentPixels : public DeviceGpuTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PresentPixels, MatchThePictureComputedFromTheSource) {
  const Case& c = GetParam();
  constexpr uint32_t kW = 32, kH = 18;
  up({.present_ahead = 0, .renderer = true, .width = kW, .height = kH, .keep_aspect = c.keep_aspect});
  ASSERT_NE(gpu::present_pass(), nullptr);
  make_source(c.src_w, c.src_h, gradient(c.src_w, c.src_h), c.scale);
  gpu::set_window_modes(c.origin_mode, 0);
  auto w = window(1);
  w->crop[0] = c.crop[0], w->crop[1] = c.crop[1], w->crop[2] = c.crop[2], w->crop[3] = c.crop[3];

  // The case name and process id keep test processes that run side by side off each other's files.
  // A leftover file is removed so that loading fails if this run writes none.
  const std::string path = std::filesystem::temp_directory_path() / (std::string("present_") + c.name + "_" + std::to_string(getpid()) + ".png");
  std::filesystem::remove(path);
  // The request has to come before the present it should capture. Afterwards the render work is
  // finished first and the file writer second; loading any earlier could find no file or half of
  // one.
  renderer()->request_screenshot(path);
  gpu::present(w.get(), 0);
  gpu::finish();
  zolt::gfx::wait_screenshot_writes();
  std::vector<uint8_t> got;
  uint32_t gw = 0, gh = 0;
  ASSERT_TRUE(zolt::gfx::load_png_rgba(path, &got, &gw, &gh));
  ASSERT_EQ(gw, kW);
  ASSERT_EQ(gh, kH);

  // The geometry works in real source texels, so the crop is scaled first: {0, 0, 4, 3} at scale 2
  // becomes {0, 0, 8, 6} of a 16x12 source.
  int scaled_crop[4];
  for (int i = 0; i < 4; ++i) scaled_crop[i] = static_cast<int>(std::lround(c.crop[i] * c.scale));
  // The expected picture uses the rectangles of the same function the back end offers, so this
  // test judges how they are drawn; PresentGeometry below checks the numbers themselves. The last
  // argument leaves nearest to be chosen by an exact fit alone.
  const gpu::PresentGeometry geo =
      gpu::present_geometry({kW, kH}, {c.src_w, c.src_h}, scaled_crop, c.keep_aspect, false);
  EXPECT_EQ(geo.nearest, c.expect_nearest);
  // An unscaled copy must match to the bit. Filtered pixels may differ by 3 levels of 255, as the
  // GPU's filter weights and rounding are not those of the doubles here.
  const double tolerance = geo.nearest ? 0 : 3;
  int bad = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      bool edge = false;
      const Rgba want = reference(*g_source, geo, kW, kH, x, y, c.origin_mode == 0, &edge);
      const uint8_t* p = &got[(static_cast<size_t>(y) * kW + x) * 4];
      EXPECT_EQ(p[3], 255);
      // Only filtered cases skip the border; a one to one copy is held to every pixel.
      if (edge && !geo.nearest) continue;
      for (int ch = 0; ch < 3; ++ch) {
        // Every mismatch is counted, but only the first eight are printed, so a wholly wrong
        // picture does not flood the log.
        if (std::fabs(p[ch] - want.c[ch]) > tolerance && bad++ < 8)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": " << int(p[ch]) << " want "
                        << want.c[ch];
      }
    }
  }
  EXPECT_EQ(bad, 0);
  std::filesystem::remove(path);
}

// The last two cases map one source texel to one output pixel, the second through a 32x18 crop
// that starts at (3, 5), and so expect nearest. The others scale by some factor and expect
// filtering.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresentPixels,
    ::testing::Values(Case{"letterboxed", 8, 6, 1, true, 1, {0, 0, 0, 0}, false},
                      Case{"stretched", 8, 6, 1, false, 1, {0, 0, 0, 0}, false},
                      Case{"flipped", 8, 6, 1, true, 0, {0, 0, 0, 0}, false},
                      Case{"crop_clamped", 8, 6, 1, true, 1, {6, 4, 10, 10}, false},
                      Case{"render_scale", 16, 12, 2, true, 1, {0, 0, 4, 3}, false},
                      Case{"exact_fit", 32, 18, 1, true, 1, {0, 0, 0, 0}, true},
                      Case{"exact_crop", 40, 30, 1, false, 1, {3, 5, 32, 18}, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(PresentGeometry, CropsClampAndDestinationsCentre) {
  // A crop beyond the texture keeps at least one texel.
  const int past[4] = {20, 30, 5, 5};
  // The crop starts past the 8x6 texture, so its origin is pulled back to the last texel, (7, 5),
  // which leaves a size of 1x1.
  gpu::PresentGeometry g = gpu::present_geometry({32, 18}, {8, 6}, past, true, false);
  EXPECT_EQ(g.source[0], 7);
  EXPECT_EQ(g.source[1], 5);
  EXPECT_EQ(g.source[2], 1);
  EXPECT_EQ(g.source[3], 1);
  // No area: the whole texture.
  const int none[4] = {2, 2, 0, 5};
  // One zero side is enough to drop the crop, its origin included: the height of 5 does not save
  // it.
  g = gpu::present_geometry({32, 18}, {8, 6}, none, true, false);
  EXPECT_EQ(g.source[2], 8);
  // 4:3 on 16:9: pillar boxes of (1920 - 1440) / 2.
  g = gpu::present_geometry({1920, 1080}, {640, 480}, nullptr, true, false);
  EXPECT_DOUBLE_EQ(g.destination[0], 240);
  EXPECT_DOUBLE_EQ(g.destination[2], 1440);
  EXPECT_FALSE(g.nearest);
  // The upscale mode "nearest" wins over any scaling.
  EXPECT_TRUE(gpu::present_geometry({1920, 1080}, {640, 480}, nullptr, true, true).nearest);
}

// Which pass draws a present: the output pass for the HDR state's flags,
// FSR 1 or NIS, or live picture settings; the present pass otherwise (its
// descriptor sets go round once per present it draws).
TEST_F(DeviceGpuTest, ThePresentChoosesTheOutputPassForHdrUpscalingOrPictureSettings) {
  // A row's set makes one change on top of the neutral state that the loop restores, and
  // output_pass says whether that change alone should move the drawing to the output pass.
  struct Case {
    const char* name;
    void (*set)();
    bool output_pass;
  };
  static const Case cases[] = {
      {"nothing live", [] {}, false},
      {"nearest upscale",
       [] {
         ex::Settings s = ex::settings();
         s.upscale.mode = static_cast<uint8_t>(ex::UpscaleMode::nearest);
         ex::set_settings(s);
       },
       false},
      {"FSR 1",
       [] {
         ex::Settings s = ex::settings();
         s.upscale.mode = static_cast<uint8_t>(ex::UpscaleMode::fsr1);
         ex::set_settings(s);
       },
       true},
      {"NIS", [] { ex::upscale_fallback(ex::UpscaleMode::nis); }, true},
      {"picture settings",
       [] {
         ex::PictureSettings p;
         p.contrast = 1.1;
         ex::set_picture_live(p);
       },
       true},
      {"HDR path on",
       [] {
         ex::HdrState h = ex::hdr_state();
         h.active = 1;
         ex::hdr_set_state(h);
       },
       true},
      {"HDR output kind",
       [] {
         ex::HdrState h = ex::hdr_state();
         h.kind = static_cast<uint8_t>(ex::OutputKind::scrgb);
         ex::hdr_set_state(h);
       },
       true},
  };
  up({.present_ahead = 0, .renderer = true});
  ASSERT_NE(gpu::output_pass(), nullptr);
  make_source(8, 6, gradient(8, 6));
  auto w = window(1);
  // These settings are global to the process and outlive the test, so they are put back at the
  // end.
  const ex::Settings saved = ex::settings();
  const ex::HdrState saved_hdr = ex::hdr_state();
  ex::Settings neutral = saved;
  neutral.upscale.mode = static_cast<uint8_t>(ex::UpscaleMode::off);
  for (const Case& c : cases) {
    // Settings, picture and HDR state are all reset before each row; otherwise one row's change
    // could choose the pass for the next.
    ex::set_settings(neutral);
    ex::set_picture_live(ex::PictureSettings{});
    ex::hdr_set_state(saved_hdr);
    c.set();
    const uint32_t before = gpu::present_pass()->next_set();
    // An unchanged set index would also result if nothing had been drawn, so the frame count must
    // show that this present reached the Renderer.
    const uint64_t frames = renderer()->stats().frames;
    gpu::present(w.get(), 0);
    gpu::finish();
    EXPECT_EQ(renderer()->stats().frames, frames + 1) << c.name;
    EXPECT_EQ(gpu::present_pass()->next_set() == before, c.output_pass) << c.name;
  }
  ex::set_settings(saved);
  ex::hdr_set_state(saved_hdr);
}

// The output pass's encode layout (its 80-byte push range) cannot be made
// on the render thread: the present pass still comes up without it.
zolt::gputest::Intercept<PFN_vkCreatePipelineLayout>* g_layouts = nullptr;

// Refuses only a layout with a single 80-byte push range made on the render thread, and hands all
// others to the real function. g_layouts must therefore be set before the first call arrives.
VKAPI_ATTR VkResult VKAPI_CALL no_output_layout(VkDevice d, const VkPipelineLayoutCreateInfo* info,
                                                 const VkAllocationCallbacks* a, VkPipelineLayout* out) {
  if (gpu::on_render_thread() && info->pushConstantRangeCount == 1 && info->pPushConstantRanges[0].size == 80)
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return g_layouts->real()(d, info, a, out);
}

TEST_F(DeviceGpuTest, AFailedOutputPassLeavesThePresentPassAndSaysTheExtrasAreOff) {
  zolt::test::LogCapture log;
  {
    // The block confines the substitute to the bring-up, where the passes make their layouts. The
    // log capture is opened before it so that the warning is caught.
    zolt::gputest::Intercept<PFN_vkCreatePipelineLayout> layouts(&vkCreatePipelineLayout, no_output_layout);
    g_layouts = &layouts;
    up({.present_ahead = 0, .renderer = true});
  }
  EXPECT_NE(gpu::present_pass(), nullptr);
  EXPECT_EQ(gpu::output_pass(), nullptr);
  EXPECT_EQ(log.count("present pass failed to initialise"), 0u);
  EXPECT_EQ(log.count("output pass (HDR, FSR 1) failed to initialise: those extras are off"), 1u);
  size_t warned = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("output pass (HDR, FSR 1)") != std::string::npos && line.find(" W ") != std::string::npos) ++warned;
  }
  EXPECT_EQ(warned, 1u) << "a warning, not an error";
}

// Sixteen sets in turn while the GPU has work queued: the Renderer's frame
// slots keep a set from being rewritten while a frame reads it, which the
// validation layer checks.
TEST_F(DeviceGpuTest, PresentsWhileTheGpuIsBusyReuseNoSetInFlight) {
  up({.present_ahead = 2, .renderer = true, .width = 64, .height = 36});
  // Sets are reused in turn, so the test means something only while fewer frames can be in flight
  // than there are sets.
  ASSERT_LT(renderer()->frames_in_flight(), gpu::PresentPass::kSets);
  make_source(16, 16, gradient(16, 16));
  zolt::gfx::Buffer big;
  ASSERT_EQ(dev().create_buffer(8u << 20, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::DeviceLocal, &big,
                                "busy"),
            VK_SUCCESS);
  auto w = window(2);
  const uint32_t first = gpu::present_pass()->next_set();
  for (int i = 0; i < 24; ++i) {
    // The job may run after this iteration has ended, so i is copied. big is held by reference and
    // has to outlive every queued job, hence the finish and the idle wait before it is destroyed.
    gpu::queue_submit(
        [&big, i](gpu::Frame& f) {
          for (int k = 0; k < 4; ++k) {
            // Each fill writes the same range, so a barrier must order it after the one before;
            // that also makes the fills run one after another and keeps the GPU occupied.
            gpu::memory_barrier(f.cmd);
            vkCmdFillBuffer(f.cmd, big.buffer, 0, VK_WHOLE_SIZE, static_cast<uint32_t>(i));
          }
        },
        false, false, false);
    gpu::present(w.get(), i % 2);
  }
  gpu::finish();
  EXPECT_EQ(record().counters.presents.load(), 24u);
  // Each present takes exactly one set: with 16 sets, 24 presents go round once and end 8 past the
  // first.
  EXPECT_EQ(gpu::present_pass()->next_set(), (first + 24) % gpu::PresentPass::kSets);
  dev().wait_idle();
  dev().destroy_buffer(big);
}

}  // namespace
}  // namespace nvndevice
