// HDR captures decoded against colour arithmetic of the test's own, the
// float map file, and PNG files read and written by the runtime's codec
// against files libpng writes and reads here directly.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/png_file.h"
#include "gfx/hdr_capture.h"
#include "gfx/renderer.h"
#include "renderer_kit.h"

namespace {

namespace fs = std::filesystem;
using zolt::gfx::CaptureFormat;

// The process id keeps runs side by side apart. Tests within one process share the folder, so
// their file names must differ; calling this again is harmless because an existing folder is
// accepted.
std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  fs::path p = fs::path(t ? t : "/tmp") / ("capture_test_" + std::to_string(getpid()));
  fs::create_directories(p);
  return p.string();
}

// ST 2084 in double precision, the reference for the decoder's floats.
double pq_nits(double e) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  // At e = 1, p is 1 and both 1 - c1 and c2 - c3 are 0.1640625, so the quotient is 1 and the
  // result 10000. At e = 0, p - c1 is negative and the clamp gives 0, where a power of a negative
  // number would give NaN.
  const double p = std::pow(e, 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 10000;
}

// The decoder's outputs for one picture: three floats a pixel in rgb, four bytes a pixel in
// preview and heat.
struct Decoded {
  bool ok = false;
  std::vector<float> rgb;
  std::vector<uint8_t> preview, heat;
  zolt::gfx::HdrCaptureStats stats;
};

// Asks for all four outputs at once. `px` must hold 8 bytes a pixel for half_float and 4 for the
// other formats.
Decoded decode(CaptureFormat f, const void* px, uint32_t w, uint32_t h, float paper) {
  Decoded d;
  d.ok = zolt::gfx::decode_hdr_capture(f, px, w, h, paper, &d.rgb, &d.preview, &d.heat, &d.stats);
  return d;
}

TEST(HdrCapture, EdgeCasesDecodeAsTheColourArithmeticSays) {
  // `half` is read for half_float and `word` for the packed formats. The wanted r, g, b are linear
  // BT.709 with 1.0 at paper white, and may be negative or above 1.
  struct Case {
    const char* name;
    CaptureFormat format;
    uint16_t half[4];
    uint32_t word;
    float paper;
    double r, g, b;
  };
  const double pq1 = pq_nits(1.0);
  const double pq512 = pq_nits(512.0 / 1023);
  // A half of 1.0 stands for 80 nits, so at paper 160 it becomes 0.5. Infinity is held to the
  // largest finite half, 65504, times 80 / 100. A pure PQ red or blue picks out one column of the
  // BT.2020 to BT.709 matrix: full red at paper 100 gives 1.660491 x 10000 / 100, about 166. Grey
  // uses the sums of the rows, which are close to 1.
  const Case cases[] = {
      {"half 1.0 at paper 80", CaptureFormat::half_float, {0x3C00, 0x3C00, 0x3C00, 0x3C00}, 0, 80, 1, 1, 1},
      {"half 1.0 at paper 160", CaptureFormat::half_float, {0x3C00, 0, 0, 0}, 0, 160, 0.5, 0, 0},
      {"half infinity", CaptureFormat::half_float, {0x7C00, 0, 0, 0}, 0, 100, 65504 * 0.8, 0, 0},
      {"half NaN", CaptureFormat::half_float, {0x7E00, 0x3C00, 0, 0}, 0, 80, 0, 1, 0},
      {"half denormal", CaptureFormat::half_float, {0x0001, 0, 0, 0}, 0, 80, std::ldexp(1.0, -24), 0, 0},
      {"half negative", CaptureFormat::half_float, {0xBC00, 0, 0, 0}, 0, 80, -1, 0, 0},
      {"red in the low bits", CaptureFormat::pq_red_low, {}, 1023u, 100, 1.660491 * pq1 / 100,
       -0.12455 * pq1 / 100, -0.018151 * pq1 / 100},
      {"red in the high bits", CaptureFormat::pq_red_high, {}, 1023u << 20, 100, 1.660491 * pq1 / 100,
       -0.12455 * pq1 / 100, -0.018151 * pq1 / 100},
      {"blue in the low bits of red-high", CaptureFormat::pq_red_high, {}, 512u, 203, -0.07285 * pq512 / 203,
       -0.008349 * pq512 / 203, 1.11873 * pq512 / 203},
      {"grey through both packings", CaptureFormat::pq_red_low, {}, 512u | 512u << 10 | 512u << 20, 203,
       (1.660491 - 0.587641 - 0.07285) * pq512 / 203, (-0.12455 + 1.1329 - 0.008349) * pq512 / 203,
       (-0.018151 - 0.100579 + 1.11873) * pq512 / 203},
      {"sRGB mid grey", CaptureFormat::srgb8, {}, 0xFF808080u, 100, std::pow((128 / 255.0 + 0.055) / 1.055, 2.4),
       std::pow((128 / 255.0 + 0.055) / 1.055, 2.4), std::pow((128 / 255.0 + 0.055) / 1.055, 2.4)},
  };
  for (const Case& c : cases) {
    uint8_t px[8];
    // Copying through bytes gives both pixel sizes one buffer, the 8 bytes being the larger of the
    // two.
    if (c.format == CaptureFormat::half_float) std::memcpy(px, c.half, 8);
    else std::memcpy(px, &c.word, 4);
    const Decoded d = decode(c.format, px, 1, 1, c.paper);
    ASSERT_TRUE(d.ok) << c.name;
    const double want[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(d.rgb[i], want[i], std::max(1e-6, std::fabs(want[i]) * 1e-4)) << c.name << " channel " << i;
    // The level of a pixel is its largest channel, not its luminance, and does not fall below 0:
    // the half of -1 has a maximum of 0 nits. Times the paper white it is back in nits, as 0.5 x
    // 160 = 80.
    const double u = std::max({c.r, c.g, c.b, 0.0});
    EXPECT_NEAR(d.stats.max_nits, u * c.paper, std::max(1e-4, u * c.paper * 1e-4)) << c.name;
    EXPECT_EQ(d.preview[3], 255) << c.name;
    EXPECT_EQ(d.heat[3], 255) << c.name;
  }
}

// Up to paper white the heat picture is grey, with 0.25 x 255 = 63.75 rounded to 64. Above it blue
// drops to 0 and green falls with the level, reaching pure red at 4; 5 is magenta, and a negative
// level is black.
TEST(HdrCapture, HeatColoursFollowTheLevels) {
  struct Case {
    float u;
    uint8_t r, g, b;
  } cases[] = {{0, 0, 0, 0},        {0.25f, 64, 64, 64},  {1, 255, 255, 255}, {1.5f, 255, 208, 0},
               {3, 255, 80, 0},     {4, 255, 0, 0},       {5, 255, 0, 255},   {-2, 0, 0, 0}};
  for (const Case& c : cases) {
    uint8_t out[3];
    zolt::gfx::detail::heat_colour(c.u, out);
    EXPECT_EQ(out[0], c.r) << c.u;
    EXPECT_EQ(out[1], c.g) << c.u;
    EXPECT_EQ(out[2], c.b) << c.u;
  }
  // Through the decoder: half 1.5 x 80 nits is u 1.5.
  const uint16_t half[4] = {0x3E00, 0, 0, 0};
  const Decoded d = decode(CaptureFormat::half_float, half, 1, 1, 80);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.heat[0], 255);
  EXPECT_EQ(d.heat[1], 208);
  EXPECT_EQ(d.heat[2], 0);
  // The shares run from 0 to 1, so a single pixel at 1.5 times paper white gives 1.0 above paper
  // and 0 above twice paper.
  EXPECT_DOUBLE_EQ(d.stats.above_paper, 1.0);
  EXPECT_DOUBLE_EQ(d.stats.above_2x, 0.0);
}

TEST(HdrCapture, PreviewTableAnswersAsTheDirectFunction) {
  // Every 10-bit PQ code at two paper whites, and both sides of every
  // step of the byte.
  std::vector<float> values = {0.0f, -1.0f, 1.0f, 2.0f, 0x1p-17f, 0x1p-16f, NAN};
  for (int c = 0; c < 1024; ++c)
    for (double paper : {80.0, 203.0}) values.push_back(float(pq_nits(c / 1023.0) / paper));
  // Bytes k and k + 1 meet at the encoded value (k + 0.5) / 255, which the sRGB power curve turns
  // back to linear light. For k = 187 that is 187.5 / 255, about 0.4999 linear. A table is
  // likeliest to differ from the function next to such a step.
  for (int k = 0; k < 255; ++k) {
    const double edge = std::pow(((k + 0.5) / 255 + 0.055) / 1.055, 2.4);
    const float e = float(edge);
    float lo = e, hi = e;
    // The first round adds the edge itself, twice; the next three add the neighbouring floats on
    // either side, one representable step at a time.
    for (int d = 0; d < 4; ++d) {
      values.push_back(lo), values.push_back(hi);
      lo = std::nextafter(lo, 0.0f), hi = std::nextafter(hi, 2.0f);
    }
  }
  size_t wrong = 0;
  for (float v : values) {
    const uint8_t direct = zolt::gfx::detail::preview_byte(v);
    const uint8_t table = zolt::gfx::detail::preview_byte_lut(v);
    if (direct != table) ++wrong, ADD_FAILURE() << "value " << v << ": " << int(direct) << " vs " << int(table);
    // Stops after eleven differences, so that a broken table does not flood the log.
    if (wrong > 10) break;
  }
  // Agreement alone would not notice both functions being wrong in the same way, so two known
  // values pin the direct one.
  EXPECT_EQ(zolt::gfx::detail::preview_byte(1.0f), 255);
  EXPECT_EQ(zolt::gfx::detail::preview_byte(0.5f), 188);  // 1.055 x 0.5^(1/2.4) - 0.055 = 0.7354
}

// A paper white of 0, null pixels and a width of 0 are each refused, and the one element in `keep`
// shows that refusal leaves the output vector alone. A black picture is valid input: its
// statistics are zeros, with no division by the maximum to go wrong.
TEST(HdrCapture, BadArgumentsAndAllBlackStatistics) {
  const uint32_t black[4] = {0, 0, 0, 0};
  std::vector<float> keep = {7};
  EXPECT_FALSE(zolt::gfx::decode_hdr_capture(CaptureFormat::pq_red_low, black, 2, 2, 0, &keep, nullptr, nullptr,
                                                nullptr));
  EXPECT_FALSE(zolt::gfx::decode_hdr_capture(CaptureFormat::pq_red_low, nullptr, 2, 2, 100, &keep, nullptr,
                                                nullptr, nullptr));
  EXPECT_FALSE(zolt::gfx::decode_hdr_capture(CaptureFormat::pq_red_low, black, 0, 2, 100, &keep, nullptr,
                                                nullptr, nullptr));
  EXPECT_EQ(keep.size(), 1u);
  const Decoded d = decode(CaptureFormat::pq_red_low, black, 2, 2, 100);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.stats.max_nits, 0);
  EXPECT_EQ(d.stats.mean_nits, 0);
  EXPECT_EQ(d.stats.above_paper + d.stats.above_2x + d.stats.above_4x, 0);
  EXPECT_EQ(d.stats.width, 2u);
  EXPECT_EQ(d.stats.height, 2u);
  // Fixes the text exactly, including the number of decimals and the shares printed as
  // percentages.
  EXPECT_EQ(zolt::gfx::capture_stats_line(d.stats),
            "max_nits=0.0 mean_nits=0.0 above_paper=0.00% above_2x=0.00% above_4x=0.00%");
}

TEST(FloatMap, RowsBottomUpScaledAndShortVectorsRefused) {
  const std::string dir = temp_dir();
  const std::string short_path = dir + "/short.pfm";
  // A 2 x 1 picture needs 6 floats. Five are refused before the file is created, so no empty file
  // stays behind.
  EXPECT_FALSE(zolt::gfx::write_pfm(short_path, std::vector<float>(5), 2, 1, 1));
  EXPECT_FALSE(fs::exists(short_path));
  EXPECT_FALSE(zolt::gfx::write_pfm(dir + "/none.pfm", {}, 0, 0, 1));
  // The vector has the right length here, so the failure comes from the missing folder.
  EXPECT_FALSE(zolt::gfx::write_pfm(dir + "/no/such/folder.pfm", std::vector<float>(6), 2, 1, 1));

  // 1 x 2: the top row (1, 2, 3), the bottom row (4, 5, 6).
  const std::string path = dir + "/two.pfm";
  ASSERT_TRUE(zolt::gfx::write_pfm(path, {1, 2, 3, 4, 5, 6}, 1, 2, 2.0f));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In a PFM header a negative scale marks the floats as little-endian. The factor 2 passed to
  // write_pfm goes into the samples and not into this number.
  const std::string header = "PF\n1 2\n-1.0\n";
  ASSERT_EQ(bytes.size(), header.size() + 24);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  float v[6];
  std::memcpy(v, bytes.data() + header.size(), 24);
  // The file starts with the bottom row: (4, 5, 6) doubled, then (1, 2, 3) doubled.
  const float want[6] = {8, 10, 12, 2, 4, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], want[i]) << i;
}

TEST(ColourFunctions, PublishedValues) {
  EXPECT_NEAR(zolt::gfx::pq_eotf(1.0f), 10000.0f, 0.5f);
  EXPECT_EQ(zolt::gfx::pq_eotf(0.0f), 0.0f);
  EXPECT_NEAR(zolt::gfx::pq_eotf(0.5f), pq_nits(0.5), 0.01);
  EXPECT_NEAR(zolt::gfx::pq_eotf(2.0f), 10000.0f, 0.5f) << "clamped";
  EXPECT_EQ(zolt::gfx::srgb_oetf(-1), 0);
  // Below about 0.0031 the sRGB curve is a straight line of slope 12.92, so this value tests the
  // branch that the power formula does not cover.
  EXPECT_NEAR(zolt::gfx::srgb_oetf(0.002f), 0.002f * 12.92f, 1e-7);
  EXPECT_NEAR(zolt::gfx::srgb_eotf(zolt::gfx::srgb_oetf(0.5f)), 0.5f, 1e-6);
  // White must stay white between the two gamuts; the tolerance leaves room for rounded matrix
  // coefficients.
  const float white[3] = {1, 1, 1};
  float out[3];
  zolt::gfx::bt2020_to_bt709(white, out);
  for (float c : out) EXPECT_NEAR(c, 1.0f, 2e-4f);
}

// The conversion works in place and its count is in pixels, not bytes. The sRGB format must give
// the same bytes as UNORM, since read-back bytes are already encoded and need no curve, just the
// swap of red and blue. Alpha becomes 255 whatever it was.
TEST(SdrCapture, BgraAndRgbaReadBacksOfOnePictureGiveTheSameBytes) {
  // Two pixels, (10, 20, 30) and (200, 150, 100), alpha anything.
  std::vector<uint8_t> bgra = {30, 20, 10, 0, 100, 150, 200, 77};
  std::vector<uint8_t> bgra_srgb = bgra;
  std::vector<uint8_t> rgba = {10, 20, 30, 1, 200, 150, 100, 128};
  zolt::gfx::detail::sdr_to_rgba(bgra.data(), 2, VK_FORMAT_B8G8R8A8_UNORM);
  zolt::gfx::detail::sdr_to_rgba(bgra_srgb.data(), 2, VK_FORMAT_B8G8R8A8_SRGB);
  zolt::gfx::detail::sdr_to_rgba(rgba.data(), 2, VK_FORMAT_R8G8B8A8_UNORM);
  const std::vector<uint8_t> want = {10, 20, 30, 255, 200, 150, 100, 255};
  EXPECT_EQ(bgra, want);
  EXPECT_EQ(bgra_srgb, want);
  EXPECT_EQ(rgba, want);
}

// ---- PNG files ----

// A file of the given libpng colour type and depth, written here.
bool write_fixture_to(FILE* f, int type, int depth, uint32_t w, uint32_t h,
                      const std::vector<std::vector<uint8_t>>& rows, const std::vector<png_color>& palette) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where the structures are freed. The
  // file is left open for write_fixture, which opened it and closes it on both paths.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette has to be set before png_write_info, which is the call that writes it out.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
  png_write_info(png, info);
  // Rows are passed in the file's own packing, so a 16-bit sample is two bytes with the high one
  // first and eight 1-bit pixels share a byte.
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool write_fixture(const std::string& path, int type, int depth, uint32_t w, uint32_t h,
                   const std::vector<std::vector<uint8_t>>& rows, const std::vector<png_color>& palette = {}) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = write_fixture_to(f, type, depth, w, h, rows, palette);
  // fclose stands first so that it runs even when `ok` is false; its result counts because
  // buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

TEST(PngFiles, WrittenWithOrWithoutAlphaAsLibpngReadsThem) {
  const std::string dir = temp_dir();
  const std::vector<uint8_t> px = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};  // 3 x 1
  ASSERT_TRUE(zolt::gfx::png_write(dir + "/a.png", px.data(), 3, 1, zolt::gfx::PngAlpha::keep, nullptr));
  const zolt::rtest::Png a = zolt::rtest::read_png(dir + "/a.png");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.colour_type, PNG_COLOR_TYPE_RGBA);
  EXPECT_EQ(a.bytes, px);
  // Dropping alpha leaves out every fourth byte, here 40, 80 and 120, and leaves the colours as
  // they are, without multiplying them by alpha.
  ASSERT_TRUE(zolt::gfx::png_write(dir + "/b.png", px.data(), 3, 1, zolt::gfx::PngAlpha::drop, nullptr));
  const zolt::rtest::Png b = zolt::rtest::read_png(dir + "/b.png");
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.colour_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(b.bytes, (std::vector<uint8_t>{10, 20, 30, 50, 60, 70, 90, 100, 110}));
  // A finished write must leave no file with the .tmp suffix beside the picture.
  EXPECT_FALSE(fs::exists(dir + "/a.png.tmp"));

  std::string error;
  EXPECT_FALSE(zolt::gfx::png_write(dir + "/none/c.png", px.data(), 3, 1, zolt::gfx::PngAlpha::keep, &error));
  EXPECT_NE(error.find("cannot create the file"), std::string::npos) << error;
  EXPECT_FALSE(zolt::gfx::png_write(dir + "/d.png", nullptr, 3, 1, zolt::gfx::PngAlpha::keep, &error));
  EXPECT_EQ(error, "no image");
}

TEST(PngFiles, EveryLayoutLoadsAsRgba8) {
  const std::string dir = temp_dir();
  // `row` is the single row as stored in the file, `want` the same pixels as RGBA bytes.
  struct Case {
    const char* name;
    int type, depth;
    uint32_t w;
    std::vector<uint8_t> row;
    std::vector<png_color> palette;
    std::vector<uint8_t> want;
  };
  // Palette indices 1, 0 give the second entry, then the first. In the 1-bit row 0x80 the highest
  // bit is the left pixel, and a set bit widens to 255, not 1. Samples of 16 bits come down to
  // their high byte, 0x1234 to 0x12. Layouts without alpha get 255, while the grey's own alpha of
  // 99 is kept.
  const Case cases[] = {
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, 2, {1, 0}, {{1, 2, 3}, {4, 5, 6}}, {4, 5, 6, 255, 1, 2, 3, 255}},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, 2, {7, 200}, {}, {7, 7, 7, 255, 200, 200, 200, 255}},
      {"grey 1 bit", PNG_COLOR_TYPE_GRAY, 1, 2, {0x80}, {}, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"grey with alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 1, {9, 99}, {}, {9, 9, 9, 99}},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, 1, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00}, {}, {0x12, 0xAB, 0xFF, 255}},
      {"rgba 8", PNG_COLOR_TYPE_RGBA, 8, 1, {1, 2, 3, 4}, {}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // The case name becomes the file name, and the cut file below is made from "rgba 8.png", so
    // renaming that case means changing the path there too.
    const std::string path = dir + "/" + c.name + ".png";
    ASSERT_TRUE(write_fixture(path, c.type, c.depth, c.w, 1, {c.row}, c.palette)) << c.name;
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    std::string error;
    ASSERT_TRUE(zolt::gfx::png_read(path, &rgba, &w, &h, &error)) << c.name << ": " << error;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, 1u) << c.name;
    EXPECT_EQ(rgba, c.want) << c.name;
  }
  // Not a PNG, a cut one, none at all: refused with a reason, nothing written.
  std::ofstream(dir + "/text.png") << "hello, not a picture";
  {
    std::ifstream in(dir + "/rgba 8.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Half of a good file still starts with the PNG signature, so unlike text.png it cannot be
    // refused by its first bytes. The unnamed stream closes at the end of the statement, which
    // puts the bytes on disk before png_read opens the file.
    std::ofstream(dir + "/cut.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  for (const char* name : {"text.png", "cut.png", "missing.png"}) {
    // The 42 and the 9s are marks: a refused read must not have cleared the vector or set the
    // width on its way to the error.
    std::vector<uint8_t> rgba = {42};
    uint32_t w = 9, h = 9;
    std::string error;
    EXPECT_FALSE(zolt::gfx::png_read(dir + "/" + name, &rgba, &w, &h, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_EQ(rgba, std::vector<uint8_t>{42}) << name;
    EXPECT_EQ(w, 9u) << name;
  }
}

}  // namespace
