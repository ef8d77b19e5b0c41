// The output pass and the overlay composite on lavapipe, each picture
// compared with one computed here from the pass's formulas: placement,
// crop, bilinear sampling, the picture adjustment and the four encodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "gfx/extras_state.h"
#include "gfx/output_pass.h"
#include "guest/gpu_kit.h"
#include "guest/time_scale.h"
#include "picture_kit.h"

namespace pictest {
namespace {

namespace ex = zolt::gfx;
using Rgb = std::array<double, 3>;

// The CPU copy of a source picture, four floats a pixel, row by row. at() clamps its coordinates
// to the border, so a filter tap one pixel outside repeats the edge pixel. It needs a width and
// height of at least 1, since the clamp has no valid range otherwise, and it drops alpha.
struct Source {
  uint32_t w = 0, h = 0;
  std::vector<float> rgba;
  Rgb at(int x, int y) const {
    x = std::clamp<int>(x, 0, static_cast<int>(w) - 1);
    y = std::clamp<int>(y, 0, static_cast<int>(h) - 1);
    const float* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// Red rises along x, green along y and blue along the diagonal, so a shift, a flip or swapped
// channels all change the colours and show up against the model.
Source ramp(uint32_t w, uint32_t h) {
  Source s{w, h, std::vector<float>(static_cast<size_t>(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &s.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = (x + 0.5f) / w;
      p[1] = (y + 0.5f) / h;
      // Blue runs from 0.25 to just under 0.75, so no pixel of the picture is black and it can be
      // told from the bars around it.
      p[2] = 0.25f + 0.5f * (x + y) / (w + h);
      // An alpha other than 1 in the source: if the pass let it through, the check for an opaque
      // target would fail.
      p[3] = 0.3f;
    }
  return s;
}

// Every sample of a flat picture gives v wherever it falls, so scaling and filtering drop out and
// only the encode is under test. Alpha is v as well.
Source constant(uint32_t w, uint32_t h, float v) {
  Source s{w, h, std::vector<float>(static_cast<size_t>(w) * h * 4, v)};
  return s;
}

// ---- the CPU model ----

double srgb_oetf(double c) {
  // Linear light above 1 is cut to white before the curve, which maps 1 to 1.055 - 0.055 = 1.
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}
// The inverse of srgb_oetf within 0 to 1. It does not clamp, so the caller has to.
double srgb_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Turns absolute nits into the PQ signal as a fraction of 10000 nits. At 10000, y is 1 and c1 + c2
// equals 1 + c3, so the result is exactly 1.
double pq(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
// Moves linear BT.709 colour to BT.2020 primaries. Each row of the matrix sums to 1, so white and
// greys pass through unchanged.
Rgb bt2020(const Rgb& c) {
  return {0.6274 * c[0] + 0.3293 * c[1] + 0.0433 * c[2], 0.0691 * c[0] + 0.9195 * c[1] + 0.0114 * c[2],
          0.0164 * c[0] + 0.0880 * c[1] + 0.8956 * c[2]};
}
// The order matters: primaries first, then the scale to nits, then the cap at the peak, applied to
// each channel by itself, and the PQ curve last. Linear 1.0 at a paper white of 203 gives 203
// nits, a signal of about 0.58.
Rgb hdr10(const Rgb& linear, double paper, double peak) {
  const Rgb w = bt2020(linear);
  Rgb out;
  for (int i = 0; i < 3; ++i) out[i] = pq(std::clamp(std::min(w[i] * paper, peak), 0.0, 10000.0));
  return out;
}
// Takes contrast, saturation, black and gamma in that array order but applies black first, then
// contrast, saturation and gamma. The steps do not commute, so a change of order in the shader has
// to be made here too.
Rgb adjust(Rgb c, const float* a) {
  const double b = a[2];
  // Both branches keep 1 at 1. With b = -0.05 an input of 0.05 falls to 0, and with b = 0.1 an
  // input of 0 rises to 0.1.
  for (double& v : c) v = b < 0 ? (v + b) / (1 + b) : b + v * (1 - b);
  for (double& v : c) v = (v - 0.5) * a[0] + 0.5;
  // The luma is taken after contrast and held in a variable, because the loop below overwrites the
  // channels it is computed from.
  const double l = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  for (double& v : c) v = l + (v - l) * a[1];
  // Contrast and saturation can push a channel below 0, where a fractional power gives NaN. The
  // top is left open; the SDR encodes clamp it afterwards.
  for (double& v : c) v = std::pow(std::max(v, 0.0), 1 / static_cast<double>(a[3]));
  return c;
}

// Where the picture lands and what it shows, each array holding x, y, width and height. `nearest`
// marks a one-to-one copy that needs no filtering.
struct Placement {
  double pic[4];   // fractions of the target
  double rect[4];  // source pixels
  bool nearest;
};

Placement place(const Source& s, const ex::OutputParams& p, uint32_t tw, uint32_t th) {
  Placement g{};
  double x0 = 0, y0 = 0, x1 = s.w, y1 = s.h;
  // The crop counts only when both its sides are at least 1. The case {10, 10, 0, 20} therefore
  // shows the whole source.
  if (p.crop[2] >= 1 && p.crop[3] >= 1) {
    // The crop is cut to the source but keeps at least one pixel each way. {56, 30, 100, 100} on a
    // 64 x 36 source becomes the 8 x 6 pixels from 56, 30.
    x0 = std::clamp<double>(p.crop[0], 0, s.w - 1);
    y0 = std::clamp<double>(p.crop[1], 0, s.h - 1);
    x1 = std::max(std::min<double>(p.crop[0] + p.crop[2], s.w), x0 + 1);
    y1 = std::max(std::min<double>(p.crop[1] + p.crop[3], s.h), y0 + 1);
  }
  const double rw = x1 - x0, rh = y1 - y0;
  double dw = tw, dh = th;
  // The side that would overflow decides the scale. 1280 x 720 in 2560 x 1600 is wider than the
  // target (1.78 against 1.6), so the height becomes 2560 * 720 / 1280 = 1440, leaving bars of 80
  // rows above and below.
  if (p.keep_aspect) {
    if (rw / rh > static_cast<double>(tw) / th)
      dh = tw * rh / rw;
    else
      dw = th * rw / rh;
  }
  g.pic[0] = (tw - dw) / 2 / tw, g.pic[1] = (th - dh) / 2 / th, g.pic[2] = dw / tw, g.pic[3] = dh / th;
  g.rect[0] = x0, g.rect[1] = y0, g.rect[2] = rw, g.rect[3] = rh;
  // The drawn size comes out of a division, so equality is tested with a small margin.
  g.nearest = std::fabs(dw - rw) < 1e-9 && std::fabs(dh - rh) < 1e-9;
  return g;
}

// The pixel's expected colour; `edge` when it lies within a pixel of the
// picture's border, where rounding may go either way.
Rgb model(const Source& s, const ex::OutputParams& p, const Placement& g, uint32_t tw, uint32_t th, uint32_t px,
          uint32_t py, bool* edge) {
  // The pixel's centre in picture coordinates, 0 to 1 across the drawn picture and outside that
  // range in the bars. mx and my are one target pixel in the same units, the width of the band
  // reported as `edge`.
  double lx = ((px + 0.5) / tw - g.pic[0]) / g.pic[2], ly = ((py + 0.5) / th - g.pic[1]) / g.pic[3];
  const double mx = 1.0 / (g.pic[2] * tw), my = 1.0 / (g.pic[3] * th);
  *edge = std::fabs(lx) < mx || std::fabs(lx - 1) < mx || std::fabs(ly) < my || std::fabs(ly - 1) < my;
  // `edge` is already written by now, so the caller can read it for bar pixels too. The flip comes
  // after this test and so turns only the picture, never the bars.
  if (lx < 0 || lx > 1 || ly < 0 || ly > 1) return {0, 0, 0};
  if (p.flip_y) ly = 1 - ly;
  // Sampling stays half a pixel inside the crop so that filtering cannot bring in colour from
  // beyond it. With a crop starting at 56, x is never below 56.5 and the leftmost tap is pixel 56,
  // not 55.
  const double x = std::clamp(g.rect[0] + lx * g.rect[2], g.rect[0] + 0.5, g.rect[0] + g.rect[2] - 0.5);
  const double y = std::clamp(g.rect[1] + ly * g.rect[3], g.rect[1] + 0.5, g.rect[1] + g.rect[3] - 0.5);
  Rgb c;
  if (g.nearest) {
    c = s.at(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
  } else {
    // Pixel centres lie at .5, hence the shift: x = 10.75 gives 10.25, which is pixel 10 at weight
    // 0.75 and pixel 11 at 0.25. At the far limit the second tap falls outside the crop, but with
    // weight 0.
    const double fx = x - 0.5, fy = y - 0.5;
    const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
    const double ax = fx - ix, ay = fy - iy;
    const Rgb a = s.at(ix, iy), b = s.at(ix + 1, iy), d = s.at(ix, iy + 1), e = s.at(ix + 1, iy + 1);
    for (int i = 0; i < 3; ++i) c[i] = (a[i] * (1 - ax) + b[i] * ax) * (1 - ay) + (d[i] * (1 - ax) + e[i] * ax) * ay;
  }
  // The mode comes from the same function the renderer offers, so the model follows its choice.
  // Whether that choice is right is checked separately, against the mode written in each case.
  const int mode = ex::output_encode_mode(p.kind, p.hdr_active);
  const float* pic = p.picture_on ? p.picture : nullptr;
  // In the HDR modes the colour is still linear here, while the adjustment is meant for
  // gamma-encoded values, so it is wrapped in a 2.2 power each way. adjust() returns nothing below
  // 0, so the second power needs no guard.
  if ((mode == 2 || mode == 3) && pic) {
    for (double& v : c) v = std::pow(std::max(v, 0.0), 1 / 2.2);
    c = adjust(c, pic);
    for (double& v : c) v = std::pow(v, 2.2);
  }
  // Mode 1 encodes to sRGB before the adjustment, the reverse of the HDR modes, which adjust first
  // and encode last. The default mode applies no curve and passes the colour on as it is, clamping
  // only after an adjustment.
  switch (mode) {
    case 1:
      for (double& v : c) v = srgb_oetf(v);
      if (pic) c = adjust(c, pic);
      if (pic)
        for (double& v : c) v = std::clamp(v, 0.0, 1.0);
      break;
    case 2: c = hdr10(c, p.paper_white_nits, p.peak_nits); break;
    case 3:
      // In scRGB 1.0 stands for 80 nits, so white at a paper white of 160 is written as 2.0. The
      // cap at the peak is applied in nits, before the division.
      for (double& v : c) v = std::min(v * p.paper_white_nits, static_cast<double>(p.peak_nits)) / 80;
      break;
    default:
      if (pic) {
        c = adjust(c, pic);
        for (double& v : c) v = std::clamp(v, 0.0, 1.0);
      }
  }
  return c;
}

// The default of 4 covers the RGBA8 and the packed 10-bit targets used here. A wider format needs
// a case of its own, or the read back would use the wrong pixel size.
uint32_t texel_bytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 16;
    case VK_FORMAT_R16G16B16A16_SFLOAT: return 8;
    default: return 4;
  }
}

class OutputPassTest : public zolt::gputest::GpuTest {
 protected:
  // Built on first use and kept until the process ends, so the fixture's tests share one pass and
  // its ring of descriptor sets carries on from one test to the next.
  static ex::OutputPass& pass() {
    static ex::OutputPass* p = [] {
      auto* made = new ex::OutputPass();
      EXPECT_TRUE(made->init(zolt::gputest::device()));
      return made;
    }();
    return *p;
  }

  // Draws `s` through the pass into a fresh target and reads it back.
  std::vector<float> run(const Source& s, ex::OutputParams p, VkFormat format, uint32_t tw, uint32_t th,
                         int* mode = nullptr) {
    // The source is uploaded as 32-bit floats, so the input is not rounded and the error left to
    // tolerate comes from the pass and the target format. The parameters are taken by value
    // because the source view and size are filled in here.
    gfx::Image src = make_image(dev(), VK_FORMAT_R32G32B32A32_SFLOAT, s.w, s.h, VK_IMAGE_USAGE_SAMPLED_BIT);
    upload_rgba32f(dev(), src, s.rgba, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    gfx::Image target = make_image(dev(), format, tw, th, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    p.source = src.view;
    p.source_extent = {s.w, s.h};
    // A start value that no case expects, so if the recording never ran the caller's check of the
    // mode fails.
    int used = -2;
    EXPECT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
      // The pass draws into the target as a colour attachment, so the layout must be set earlier
      // in the same command buffer.
      transition(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      used = pass().record(cmd, target.view, format, {tw, th}, p);
    }));
    if (mode) *mode = used;
    std::vector<float> out = to_rgba(read_back(dev(), target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, texel_bytes(format)), format);
    dev().destroy_image(target);
    dev().destroy_image(src);
    return out;
  }
};

// The tolerance is in units of the target's stored channel value, so it has to suit the format:
// 1.5 / 255 is one and a half steps of an 8-bit target.
struct PixelCase {
  const char* name;
  Source source;
  VkFormat format;
  uint32_t tw, th;
  ex::OutputParams params;
  double tolerance;
  int mode;
};

ex::OutputParams params(std::initializer_list<int32_t> crop, bool keep, bool flip, bool hdr, ex::OutputKind kind,
                        float paper = 203, float peak = 1000) {
  ex::OutputParams p;
  // The copy runs to the end of the given list, so the list must not be longer than the four
  // values x, y, width and height.
  std::copy(crop.begin(), crop.end(), p.crop);
  p.keep_aspect = keep;
  p.flip_y = flip;
  p.hdr_active = hdr;
  p.kind = static_cast<uint8_t>(kind);
  p.paper_white_nits = paper;
  p.peak_nits = peak;
  return p;
}

// Works on its own copy and returns it, so it can wrap a params() call. The array order written
// here is the one adjust() reads.
ex::OutputParams with_picture(ex::OutputParams p, float contrast, float saturation, float black, float gamma) {
  p.picture_on = 1;
  p.picture[0] = contrast, p.picture[1] = saturation, p.picture[2] = black, p.picture[3] = gamma;
  return p;
}

TEST_F(OutputPassTest, PicturesMatchTheModel) {
  using K = ex::OutputKind;
  constexpr VkFormat kF32 = VK_FORMAT_R32G32B32A32_SFLOAT, kU8 = VK_FORMAT_R8G8B8A8_UNORM;
  // The preset is read from the renderer rather than written out, so the case follows its values
  // if they are retuned.
  ex::PictureSettings vivid;
  ASSERT_TRUE(ex::picture_preset("vivid", &vivid));
  const PixelCase cases[] = {
      {"letterbox", ramp(1280, 720), kU8, 2560, 1600, params({0, 0, 0, 0}, true, false, false, K::sdr8), 1.5 / 255, 0},
      {"stretch", ramp(64, 36), kU8, 100, 120, params({0, 0, 0, 0}, false, false, false, K::sdr8), 1.5 / 255, 0},
      {"flip, same size", ramp(64, 36), kF32, 64, 36, params({0, 0, 0, 0}, true, true, false, K::sdr8), 1e-5, 0},
      {"crop past the edge", ramp(64, 36), kF32, 80, 60, params({56, 30, 100, 100}, true, false, false, K::sdr8), 2e-3, 0},
      {"crop of width 0", ramp(64, 36), kF32, 96, 54, params({10, 10, 0, 20}, true, false, false, K::sdr8), 2e-3, 0},
      {"adjustment clamps", ramp(32, 18), kF32, 48, 27,
       with_picture(params({0, 0, 0, 0}, false, false, false, K::sdr8), 2.0f, 1.5f, 0.1f, 0.8f), 3e-3, 0},
      {"sRGB from linear", ramp(32, 18), kF32, 48, 27, params({0, 0, 0, 0}, false, false, true, K::sdr8), 3e-3, 1},
      {"hdr10 paper 203", constant(16, 9, 1.0f), VK_FORMAT_A2B10G10R10_UNORM_PACK32, 32, 18,
       params({0, 0, 0, 0}, false, false, true, K::hdr10, 203, 1000), 1.0 / 1023, 2},
      {"hdr10 ramp with adjustment", ramp(32, 18), VK_FORMAT_A2B10G10R10_UNORM_PACK32, 48, 27,
       with_picture(params({0, 0, 0, 0}, false, false, true, K::hdr10, 250, 600), 1.2f, 0.8f, -0.05f, 1.1f), 1.5 / 1023, 2},
      {"scRGB paper 160", constant(16, 9, 1.0f), VK_FORMAT_R16G16B16A16_SFLOAT, 32, 18,
       params({0, 0, 0, 0}, false, false, true, K::scrgb, 160, 1000), 1e-3, 3},
      {"vivid", ramp(32, 18), kF32, 48, 27,
       with_picture(params({0, 0, 0, 0}, false, false, false, K::sdr8), static_cast<float>(vivid.contrast),
                    static_cast<float>(vivid.saturation), static_cast<float>(vivid.black),
                    static_cast<float>(vivid.gamma)),
       3e-3, 0},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    int mode = -2;
    const std::vector<float> got = run(c.source, c.params, c.format, c.tw, c.th, &mode);
    EXPECT_EQ(mode, c.mode);
    const Placement g = place(c.source, c.params, c.tw, c.th);
    // Counts wrong alphas and wrong channels together.
    int bad = 0;
    for (uint32_t y = 0; y < c.th; ++y)
      for (uint32_t x = 0; x < c.tw; ++x) {
        bool edge = false;
        const Rgb want = model(c.source, c.params, g, c.tw, c.th, x, y, &edge);
        const float* px = &got[(static_cast<size_t>(y) * c.tw + x) * 4];
        // Alpha is checked on every pixel, the border included, because the target must be opaque
        // in the bars and the picture alike. Only the colours are skipped at the border.
        if (std::fabs(px[3] - 1.0f) > 1e-6) ++bad;
        if (edge) continue;
        // Only the first few mismatches are printed, but all of them are counted, so a wholly
        // wrong picture fails without thousands of lines.
        for (int i = 0; i < 3; ++i)
          if (std::fabs(px[i] - want[i]) > c.tolerance && bad++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << i << ": " << px[i] << " want " << want[i];
      }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(OutputPassTest, LetterboxBarsAreOpaqueBlackAndOnlyTheStretchSkipsTheClear) {
  const Source s = ramp(1280, 720);
  // Made before the draw so that it sees the pass's commands, and kept for the second draw, whose
  // load op therefore arrives as entry 1.
  RecordedCommands rec;
  const std::vector<float> got =
      run(s, params({0, 0, 0, 0}, true, false, false, ex::OutputKind::sdr8), VK_FORMAT_R8G8B8A8_UNORM, 2560, 1600);
  ASSERT_EQ(rec.load_ops.size(), 1u);
  EXPECT_EQ(rec.load_ops[0], VK_ATTACHMENT_LOAD_OP_CLEAR);
  // A 2560 x 1440 picture at y 80.
  auto px = [&](uint32_t x, uint32_t y) { return &got[(static_cast<size_t>(y) * 2560 + x) * 4]; };
  // Rows 79 and 1520 are the last bar rows on each side of the picture, which covers 80 to 1519.
  // The model comparison skips this border, so it is pinned down here.
  for (uint32_t y : {0u, 79u, 1520u, 1599u})
    for (uint32_t x : {0u, 1280u, 2559u}) {
      EXPECT_EQ(px(x, y)[0] + px(x, y)[1] + px(x, y)[2], 0.0f) << x << "," << y;
      EXPECT_EQ(px(x, y)[3], 1.0f);
    }
  // Green is close to 0 in the picture's top row, so it is the blue ramp, about 0.4 at this
  // column, that lifts the sum there.
  for (uint32_t y : {80u, 1519u}) EXPECT_GT(px(1280, y)[1] + px(1280, y)[2], 0.1f) << y;

  (void)run(s, params({0, 0, 0, 0}, false, false, false, ex::OutputKind::sdr8), VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
  // A stretched picture covers the whole target, so what was there before need not be cleared.
  ASSERT_EQ(rec.load_ops.size(), 2u);
  EXPECT_EQ(rec.load_ops[1], VK_ATTACHMENT_LOAD_OP_DONT_CARE);
}

TEST_F(OutputPassTest, UpscalesWithFsrOnlyWhenTheContentIsSmallerAndTheCropAtTheOrigin) {
  // Without a working upscaler the rows that expect none would pass for the wrong reason.
  ASSERT_TRUE(pass().upscaler_ready());
  struct Case {
    const char* name;
    uint32_t sw, sh, tw, th;
    std::array<int32_t, 4> crop;
    uint8_t fsr1;
    bool upscaled;
  };
  // The size that counts is the crop's: 16 x 9 out of a 32 x 18 source is upscaled to 48 x 27, but
  // the same crop moved to x 10 is not.
  const Case cases[] = {
      {"3x", 16, 9, 48, 27, {0, 0, 0, 0}, 1, true},
      {"crop at the origin", 32, 18, 48, 27, {0, 0, 16, 9}, 1, true},
      {"crop at x 10", 32, 18, 48, 27, {10, 0, 16, 9}, 1, false},
      {"same size", 48, 27, 48, 27, {0, 0, 0, 0}, 1, false},
      {"fsr1 off", 16, 9, 48, 27, {0, 0, 0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ex::OutputParams p = params({c.crop[0], c.crop[1], c.crop[2], c.crop[3]}, true, false, false, ex::OutputKind::sdr8);
    p.fsr1 = c.fsr1;
    p.sharpness = 0.5f;
    // A new recorder for each row, so the dispatch count belongs to that row's draw alone: two
    // when upscaled, none otherwise.
    RecordedCommands rec;
    const Source s = constant(c.sw, c.sh, 0.5f);
    const std::vector<float> got = run(s, p, VK_FORMAT_R32G32B32A32_SFLOAT, c.tw, c.th);
    EXPECT_EQ(rec.dispatches.size(), c.upscaled ? 2u : 0u);
    // Either road shows the constant picture.
    EXPECT_NEAR(got[(13 * c.tw + 20) * 4 + 1], 0.5f, 1e-3);
  }
}

// ---- Overlay composite ----

class OverlayCompositeTest : public zolt::gputest::GpuTest {};

TEST_F(OverlayCompositeTest, PremultipliedOverlayIsDecodedEncodedAndBlended) {
  ex::OverlayComposite comp;
  ASSERT_TRUE(comp.init(dev()));
  constexpr uint32_t kW = 24, kH = 16;
  // The overlay's own target must exist before begin_overlay and before its view is used as an
  // attachment below.
  ASSERT_TRUE(comp.ensure_target({kW, kH}));
  struct Case {
    ex::OutputKind kind;
    VkFormat format;
    float paper, peak;
    double tolerance;
  };
  const Case cases[] = {
      {ex::OutputKind::hdr10, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 203, 1000, 1.5 / 1023},
      {ex::OutputKind::scrgb, VK_FORMAT_R16G16B16A16_SFLOAT, 160, 1000, 2e-3},
  };
  // The backdrop is written as raw target values, with no encode, because the blend works on the
  // stored values.
  const VkClearColorValue under{{0.2f, 0.4f, 0.6f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ex::output_kind_name(c.kind));
    gfx::Image target = make_image(dev(), c.format, kW, kH, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
      // The clear needs the transfer layout and the composite the attachment layout, so the target
      // changes layout twice before the overlay is drawn.
      transition(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &under, 1, &range);
      transition(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      // The overlay draws into its own target: here one premultiplied colour.
      comp.begin_overlay(cmd);
      VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      colour.imageView = comp.target().view;
      colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      // Nothing is drawn in this rendering: the clear on load fills the overlay and the store
      // keeps it for the composite to read.
      colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      // Premultiplied, so 0.25 at alpha 0.5 stands for a straight colour of 0.5.
      colour.clearValue.color = {{0.25f, 0.25f, 0.25f, 0.5f}};
      VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
      rendering.renderArea = {{0, 0}, {kW, kH}};
      rendering.layerCount = 1;
      rendering.colorAttachmentCount = 1;
      rendering.pColorAttachments = &colour;
      vkCmdBeginRendering(cmd, &rendering);
      vkCmdEndRendering(cmd);
      comp.composite(cmd, target.view, c.format, {kW, kH}, c.kind, c.paper, c.peak);
    }));
    const std::vector<float> got =
        to_rgba(read_back(dev(), target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, texel_bytes(c.format)), c.format);
    // The model: RGBA8 quantises the overlay first.
    const double a = std::round(0.5 * 255) / 255, premul = std::round(0.25 * 255) / 255;
    // Alpha has to be divided out before decoding, because the sRGB curve is not linear. The
    // rounded values are 64 / 255 and 128 / 255, whose ratio is exactly 0.5, or about 0.214 in
    // linear light.
    const double linear = srgb_decode(std::clamp(premul / a, 0.0, 1.0));
    Rgb src = c.kind == ex::OutputKind::hdr10 ? hdr10({linear, linear, linear}, c.paper, c.peak)
                                              : Rgb{linear * c.paper / 80, linear * c.paper / 80, linear * c.paper / 80};
    const double dst[4] = {under.float32[0], under.float32[1], under.float32[2], 1.0};
    // The first pixel, one near the middle and the last, enough to show that the composite covers
    // the whole target.
    for (uint32_t i : {0u, kW * kH / 2 + 5, kW * kH - 1}) {
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(got[i * 4 + ch], src[ch] * a + dst[ch] * (1 - a), c.tolerance) << "channel " << ch;
      // The packed 10-bit format has only 2 bits of alpha, so the blended alpha is compared on the
      // float target alone.
      if (c.kind == ex::OutputKind::scrgb) {
        EXPECT_NEAR(got[i * 4 + 3], a + dst[3] * (1 - a), 1e-3);
      }
    }
    dev().destroy_image(target);
  }

  // sdr8: the overlay drew straight into the presented image.
  RecordedCommands rec;
  gfx::Image target = make_image(dev(), VK_FORMAT_R8G8B8A8_UNORM, kW, kH, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
    comp.composite(cmd, target.view, VK_FORMAT_R8G8B8A8_UNORM, {kW, kH}, ex::OutputKind::sdr8, 203, 1000);
  }));
  // For sdr8 the composite must record neither a draw nor a rendering, or the overlay would be
  // blended a second time.
  EXPECT_EQ(rec.draws, 0);
  EXPECT_TRUE(rec.load_ops.empty());
  dev().destroy_image(target);
  comp.shutdown();
}

}  // namespace
}  // namespace pictest

namespace pictest {
namespace {

// Frames in flight as the render thread has them: as many slots as the
// renderer ever keeps, each frame a scene upscale, an FSR output encode and
// the overlay composite, each ring wrapped twice, under synchronization
// validation (a ring set rewritten while a frame in flight reads it shows
// there).
TEST_F(OutputPassTest, TheMostFramesInFlightNeverRewriteASetInUse) {
  // The frame count is twice the largest ring plus one, so a ring that uses one set a frame comes
  // back to its first set twice, and a smaller ring does so more often.
  constexpr uint32_t kSlots = ex::kMaxFramesInFlight;
  constexpr uint32_t kFrames =
      2 * std::max({ex::OutputPass::kSets, ex::OverlayComposite::kSets, ex::Fsr1Spatial::kSets}) + 1;
  const VkDevice d = dev().device;
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Each slot's command buffer is reset by itself, which Vulkan allows only for a pool made with
  // this flag.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = dev().queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateCommandPool(d, &pool_info, nullptr, &pool), VK_SUCCESS);
  VkCommandBuffer cmds[kSlots];
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = kSlots;
  ASSERT_EQ(vkAllocateCommandBuffers(d, &alloc, cmds), VK_SUCCESS);
  VkFence fences[kSlots];
  for (VkFence& f : fences) {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled, so the first wait on each slot returns at once instead of waiting for a
    // frame that was never submitted.
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    ASSERT_EQ(vkCreateFence(d, &info, nullptr, &f), VK_SUCCESS);
  }

  constexpr VkFormat kFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
  constexpr VkExtent2D kTarget{96, 60};
  const Source s = ramp(40, 24);
  gfx::Image src = make_image(dev(), VK_FORMAT_R32G32B32A32_SFLOAT, s.w, s.h, VK_IMAGE_USAGE_SAMPLED_BIT);
  upload_rgba32f(dev(), src, s.rgba, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  gfx::Image targets[kSlots];
  for (gfx::Image& t : targets)
    t = make_image(dev(), kFormat, kTarget.width, kTarget.height, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ex::SpatialUpscaler* scene = ex::scene_upscaler(&dev(), {40, 24}, {80, 48});
  ASSERT_NE(scene, nullptr);
  // Different sizes return the same upscaler, so callers share one object and its ring. Without a
  // device there is none to return.
  EXPECT_EQ(scene, ex::scene_upscaler(&dev(), {16, 16}, {32, 32}));
  EXPECT_EQ(ex::scene_upscaler(nullptr, {16, 16}, {32, 32}), nullptr);
  ex::OverlayComposite comp;
  ASSERT_TRUE(comp.init(dev()));
  ASSERT_TRUE(comp.ensure_target(kTarget));

  // The 40 x 24 source is enlarged to 96 x 57.6 with no crop and FSR on, which takes the pass down
  // its upscaling road in every frame.
  ex::OutputParams p = params({0, 0, 0, 0}, true, false, true, ex::OutputKind::scrgb);
  p.source = src.view;
  p.source_extent = {s.w, s.h};
  p.fsr1 = 1;
  p.sharpness = 0.8f;
  // The first frame's wait takes lavapipe's compile of the passes' shaders
  // (over 4 s emulated with the processor shared).
  const uint64_t wait_ns = 5'000'000'000ull * zolt::test::kTimeScale;
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    const uint32_t slot = frame % kSlots;
    // The wait must come before both resets, since neither the fence nor the command buffer may be
    // reset while its frame is pending. It waits only for the frame kSlots back, so the other
    // slots can still be in flight while this one records.
    ASSERT_EQ(vkWaitForFences(d, 1, &fences[slot], VK_TRUE, wait_ns), VK_SUCCESS);
    ASSERT_EQ(vkResetFences(d, 1, &fences[slot]), VK_SUCCESS);
    VkCommandBuffer cmd = cmds[slot];
    ASSERT_EQ(vkResetCommandBuffer(cmd, 0), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ASSERT_EQ(vkBeginCommandBuffer(cmd, &begin), VK_SUCCESS);
    EXPECT_NE(scene->upscale(cmd, src.view, {40, 24}, {40, 24}, {80, 48}, true, ex::scene_upscale_prescale(), 0.5f,
                             {0, 0}),
              VK_NULL_HANDLE);
    // Starting from UNDEFINED discards the slot's earlier picture, which is fine because the frame
    // draws it anew.
    transition(cmd, targets[slot].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // 3 is the scRGB encode, the mode that the kind and the active HDR flag in p call for.
    EXPECT_EQ(pass().record(cmd, targets[slot].view, kFormat, kTarget, p), 3);
    comp.begin_overlay(cmd);
    comp.composite(cmd, targets[slot].view, kFormat, kTarget, ex::OutputKind::scrgb, 203, 1000);
    ASSERT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // Vulkan requires access to a queue to be serialised, so the submit is made under the device's
    // queue lock, which is released at the end of each turn of the loop.
    std::lock_guard lock(dev().queue_mutex);
    ASSERT_EQ(vkQueueSubmit(dev().queue, 1, &submit, fences[slot]), VK_SUCCESS);
  }
  // Every slot must be finished before anything its commands use is destroyed. Destroying the pool
  // then frees the command buffers with it.
  ASSERT_EQ(vkWaitForFences(d, kSlots, fences, VK_TRUE, wait_ns), VK_SUCCESS);
  for (VkFence f : fences) vkDestroyFence(d, f, nullptr);
  vkDestroyCommandPool(d, pool, nullptr);
  for (gfx::Image& t : targets) dev().destroy_image(t);
  dev().destroy_image(src);
  comp.shutdown();
}

}  // namespace
}  // namespace pictest
