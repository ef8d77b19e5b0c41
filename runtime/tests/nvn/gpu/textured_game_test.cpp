// End to end: the test game's guest draws one textured frame through the
// NVN entry points (an RGBA8 and an ASTC texture, a sampler, a program the
// shader cache finds, vertex and uniform buffers, one draw of two quads)
// and presents it on lavapipe with the validation layer on. The frame,
// captured through the screenshot road, is compared with the picture
// computed here from the same inputs: plainly, with the picture settings,
// at render scale 0.67 with FSR 1, and on the offscreen HDR10 and scRGB
// outputs.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "entry_game.h"
#include "game/textured_scene.h"
#include "gfx/renderer.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/texture/bc7_reference.h"

namespace {

namespace scene = testgame::textured;
constexpr int kSize = scene::kSize;

// Linear RGB pictures, rows top to bottom as the screenshot holds them.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::array<double, 3>> px;
  Picture() = default;
  Picture(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h) {}
  std::array<double, 3>& at(int x, int y) { return px[static_cast<size_t>(y) * width + x]; }
  const std::array<double, 3>& at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

std::string key_of(uint32_t seed) {
  const shadertest::Bytes code = shadertest::code_block(seed, scene::kCodeSize);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(code.data(), code.size(), digest);
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The ASTC texture as the GPU sampled it: the BC7 blocks of the one file
// of the cache folder (head "NXB7", version, key, format, levels, layers;
// per level width, height, depth, offset, size; then the data), decoded
// here. Empty, with a failure, when there is not exactly one usable file.
std::vector<uint8_t> bc7_texels(const std::string& folder) {
  std::vector<std::string> files;
  if (std::filesystem::exists(folder))
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_regular_file() && e.path().extension() == ".bc7") files.push_back(e.path().string());
  if (files.size() != 1) {
    ADD_FAILURE() << files.size() << " BC7 cache files in " << folder;
    return {};
  }
  const std::string b = read_bytes(files[0]);
  constexpr uint32_t kBc7Unorm = 145;  // VK_FORMAT_BC7_UNORM_BLOCK
  if (b.size() < 56 || b.compare(0, 4, "NXB7") != 0 || le32(b, 16) != kBc7Unorm || le32(b, 20) < 1 ||
      le32(b, 28) != scene::kTexels || le32(b, 32) != scene::kTexels) {
    ADD_FAILURE() << files[0] << " is not an 8x8 BC7 file";
    return {};
  }
  const size_t data = 28 + 28 * size_t{le32(b, 20)};
  const uint64_t offset = le64(b, 40), size = le64(b, 48);
  if (size != 64 || data + offset + size > b.size()) {
    ADD_FAILURE() << files[0] << ": level 0 of " << size << " bytes";
    return {};
  }
  std::vector<uint8_t> rgba;
  if (!bc7ref::decode_image(reinterpret_cast<const uint8_t*>(b.data() + data + offset), scene::kTexels,
                            scene::kTexels, rgba)) {
    ADD_FAILURE() << "a BC7 block this test cannot decode";
    return {};
  }
  return rgba;
}

// The frame the guest draws, rendered at `n` x `n` for a render scale of
// n / 270: each pixel centre inside a quad shows its texture's texel under
// it (nearest sampling), the rest the clear colour. Values 0..255, rows in
// the render target's order (not yet flipped for the window's lower-left
// origin). No pixel centre may lie near a quad's edge or a texel boundary.
Picture render_target(int n, const std::vector<uint8_t>& astc_texels) {
  Picture p(n, n);
  const double s = static_cast<double>(n) / kSize;
  double margin = 1;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::array<double, 3> c{double(scene::kClear[0]), double(scene::kClear[1]), double(scene::kClear[2])};
      const double fx = (x + 0.5) / s, fy = (y + 0.5) / s;
      for (int q = 0; q < 2; ++q) {
        const double u = (fx - scene::kQuads[q].x0) / scene::kQuad, v = (fy - scene::kQuads[q].y0) / scene::kQuad;
        margin = std::min({margin, std::fabs(u * scene::kQuad * s - std::round(u * scene::kQuad * s)) / s,
                           std::fabs(v * scene::kQuad * s - std::round(v * scene::kQuad * s)) / s});
        if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
        const double tu = u * scene::kTexels, tv = v * scene::kTexels;
        margin = std::min({margin, std::fabs(tu - std::round(tu)), std::fabs(tv - std::round(tv))});
        const int tx = static_cast<int>(tu), ty = static_cast<int>(tv);
        if (q == 0) {
          const std::array<uint8_t, 4> t = scene::rgba8_texel(tx, ty);
          c = {double(t[0]), double(t[1]), double(t[2])};
        } else {
          const uint8_t* t = &astc_texels[(static_cast<size_t>(ty) * scene::kTexels + tx) * 4];
          c = {double(t[0]), double(t[1]), double(t[2])};
        }
      }
      p.at(x, y) = c;
    }
  }
  EXPECT_GT(margin, 0.01) << "a pixel centre sits on an edge or a texel boundary at " << n << "x" << n;
  return p;
}

// What the window's lower-left origin does at present: rows reversed.
Picture flipped(const Picture& in) {
  Picture out(in.width, in.height);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) out.at(x, y) = in.at(x, in.height - 1 - y);
  return out;
}

// ---- FSR 1 on the CPU: EASU then RCAS, from the published algorithm ----

// The algorithm's own approximate reciprocals, on 32-bit floats.
float rcp_lo(float a) { return std::bit_cast<float>(0x7ef07ebbu - std::bit_cast<uint32_t>(a)); }
float rsq_lo(float a) { return std::bit_cast<float>(0x5f347d74u - (std::bit_cast<uint32_t>(a) >> 1)); }
float rcp_med(float a) {
  const float b = std::bit_cast<float>(0x7ef19fffu - std::bit_cast<uint32_t>(a));
  return b * (-b * a + 2.0f);
}
// The passes keep their results in half floats.
double to_half(double v) {
  if (v == 0) return 0;
  int e = 0;
  std::frexp(v, &e);
  const double step = std::ldexp(1.0, std::max(e, -13) - 11);
  return std::round(v / step) * step;
}

// Values 0..1 in, 0..1 out.
Picture easu(const Picture& in, int ow, int oh) {
  Picture out(ow, oh);
  const float sx = static_cast<float>(in.width) / ow, sy = static_cast<float>(in.height) / oh;
  auto texel = [&](int x, int y) -> const std::array<double, 3>& {
    return in.at(std::clamp(x, 0, in.width - 1), std::clamp(y, 0, in.height - 1));
  };
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      float ppx = ox * sx + (0.5f * sx - 0.5f), ppy = oy * sy + (0.5f * sy - 0.5f);
      const float fx = std::floor(ppx), fy = std::floor(ppy);
      ppx -= fx, ppy -= fy;
      // The 12 taps: b c / e f g h / i j k l / n o around f.
      const int offs[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                               {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
      enum { b, c, e, f, g, h, i, j, k, l, n, o };
      std::array<float, 3> t[12];
      float L[12];
      for (int q = 0; q < 12; ++q) {
        const auto& v = texel(static_cast<int>(fx) + offs[q][0], static_cast<int>(fy) + offs[q][1]);
        t[q] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
        L[q] = t[q][2] * 0.5f + (t[q][0] * 0.5f + t[q][1]);  // luma times two
      }
      float dirx = 0, diry = 0, len = 0;
      auto set = [&](float w, float la, float lb, float lc, float ld, float le) {
        float lx = rcp_lo(std::max(std::fabs(ld - lc), std::fabs(lc - lb)));
        const float dx = ld - lb;
        dirx += dx * w;
        lx = std::clamp(std::fabs(dx) * lx, 0.0f, 1.0f);
        len += lx * lx * w;
        float ly = rcp_lo(std::max(std::fabs(le - lc), std::fabs(lc - la)));
        const float dy = le - la;
        diry += dy * w;
        ly = std::clamp(std::fabs(dy) * ly, 0.0f, 1.0f);
        len += ly * ly * w;
      };
      set((1 - ppx) * (1 - ppy), L[b], L[e], L[f], L[g], L[j]);
      set(ppx * (1 - ppy), L[c], L[f], L[g], L[h], L[k]);
      set((1 - ppx) * ppy, L[f], L[i], L[j], L[k], L[n]);
      set(ppx * ppy, L[g], L[j], L[k], L[l], L[o]);
      float r2 = dirx * dirx + diry * diry;
      const bool zero = r2 < 1.0f / 32768.0f;
      r2 = zero ? 1.0f : rsq_lo(r2);
      dirx = zero ? 1.0f : dirx;
      dirx *= r2, diry *= r2;
      len = len * 0.5f;
      len *= len;
      const float stretch = (dirx * dirx + diry * diry) * rcp_lo(std::max(std::fabs(dirx), std::fabs(diry)));
      const float len2x = 1 + (stretch - 1) * len, len2y = 1 - 0.5f * len;
      const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
      const float clp = rcp_lo(lob);
      std::array<float, 3> acc{0, 0, 0};
      float acc_w = 0;
      for (int q = 0; q < 12; ++q) {
        const float ox2 = offs[q][0] - ppx, oy2 = offs[q][1] - ppy;
        const float vx = (ox2 * dirx + oy2 * diry) * len2x, vy = (ox2 * -diry + oy2 * dirx) * len2y;
        const float d2 = std::min(vx * vx + vy * vy, clp);
        float wb = 2.0f / 5.0f * d2 - 1, wa = lob * d2 - 1;
        wb *= wb;
        wa *= wa;
        wb = 25.0f / 16.0f * wb - (25.0f / 16.0f - 1);
        const float w = wb * wa;
        for (int ch = 0; ch < 3; ++ch) acc[ch] += t[q][ch] * w;
        acc_w += w;
      }
      for (int ch = 0; ch < 3; ++ch) {
        const float lo = std::min({t[f][ch], t[g][ch], t[j][ch], t[k][ch]});
        const float hi = std::max({t[f][ch], t[g][ch], t[j][ch], t[k][ch]});
        out.at(ox, oy)[ch] = to_half(std::min(hi, std::max(lo, acc[ch] / acc_w)));
      }
    }
  }
  return out;
}

Picture rcas(const Picture& in, double sharpness) {
  const float stops = static_cast<float>(2 * (1 - std::min(sharpness, 1.0)));
  const float con = std::exp2(-stops);
  constexpr float kLimit = 0.25f - 1.0f / 16.0f;
  Picture out(in.width, in.height);
  auto at = [&](int x, int y) {
    const auto& v = in.at(std::clamp(x, 0, in.width - 1), std::clamp(y, 0, in.height - 1));
    return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  };
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const auto b = at(x, y - 1), d = at(x - 1, y), e = at(x, y), f = at(x + 1, y), h = at(x, y + 1);
      float lobe3 = -1e30f;
      for (int ch = 0; ch < 3; ++ch) {
        const float mn = std::min({b[ch], d[ch], f[ch], h[ch]}), mx = std::max({b[ch], d[ch], f[ch], h[ch]});
        // A black or white neighbourhood has nothing to sharpen.
        const float hit_min = mx > 0 ? std::min(mn, e[ch]) / (4 * mx) : 0.0f;
        const float hit_max = mn < 1 ? (1 - std::max(mx, e[ch])) / (4 * mn - 4) : -1e30f;
        lobe3 = std::max(lobe3, std::max(-hit_min, hit_max));
      }
      const float lobe = std::max(-kLimit, std::min(lobe3, 0.0f)) * con;
      const float rcp = rcp_med(4 * lobe + 1);
      for (int ch = 0; ch < 3; ++ch)
        out.at(x, y)[ch] = to_half((lobe * (b[ch] + d[ch] + f[ch] + h[ch]) + e[ch]) * rcp);
    }
  }
  return out;
}

// The plain scale the output pass falls back to without FSR 1: bilinear
// filtering of the source at each output pixel's centre.
Picture bilinear(const Picture& in, int ow, int oh) {
  Picture out(ow, oh);
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      const double sx = (x + 0.5) * in.width / ow - 0.5, sy = (y + 0.5) * in.height / oh - 0.5;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      const double ax = sx - x0, ay = sy - y0;
      auto t = [&](int tx, int ty) {
        return in.at(std::clamp(tx, 0, in.width - 1), std::clamp(ty, 0, in.height - 1));
      };
      for (int ch = 0; ch < 3; ++ch)
        out.at(x, y)[ch] = (t(x0, y0)[ch] * (1 - ax) + t(x0 + 1, y0)[ch] * ax) * (1 - ay) +
                           (t(x0, y0 + 1)[ch] * (1 - ax) + t(x0 + 1, y0 + 1)[ch] * ax) * ay;
    }
  }
  return out;
}

Picture scaled_by(const Picture& in, double k) {
  Picture out = in;
  for (auto& p : out.px)
    for (double& c : p) c *= k;
  return out;
}

// ---- HDR encodings, from SMPTE ST 2084 and BT.2087 ----

constexpr double kPqM1 = 2610.0 / 16384, kPqM2 = 2523.0 / 4096 * 128, kPqC1 = 3424.0 / 4096,
                 kPqC2 = 2413.0 / 4096 * 32, kPqC3 = 2392.0 / 4096 * 32;
double pq_encode(double nits) {
  const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), kPqM1);
  return std::pow((kPqC1 + kPqC2 * y) / (1 + kPqC3 * y), kPqM2);
}
constexpr double kTo2020[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
std::array<double, 3> to_2020(const std::array<double, 3>& c) {
  std::array<double, 3> o{};
  for (int r = 0; r < 3; ++r) o[r] = kTo2020[r][0] * c[0] + kTo2020[r][1] * c[1] + kTo2020[r][2] * c[2];
  return o;
}
// ---- the game run ----

struct GuestRun {
  std::string game, shots, log;
  entrytest::GameRun r;
};

// Runs the guest in a fresh game folder whose shader cache holds the two
// shaders, with `ini` added to its brv.ini.
GuestRun run_textured(const std::string& name, const std::string& ini) {
  GuestRun run;
  const std::string dir = entrytest::temp_dir("textured_" + name);
  run.shots = dir + "/shots";
  // The game folder is `dir` itself.
  run.game = entrytest::make_game_folder(
      dir, "[boot]\nheadless_width = " + std::to_string(kSize) + "\nheadless_height = " + std::to_string(kSize) +
               "\n[gfx]\nvalidation = on\nastc_upgrade_threads = 0\n[nvn]\nshot_frames = " +
               std::to_string(scene::kFrames) + "\nshot_dir = " + run.shots + "\nbc7_cache = " + dir +
               "/bc7\n[upscale]\nmode = off\n" + ini);
  const std::string cache = run.game + "/shader_cache/spirv/";
  const std::string vs = key_of(scene::kVertexSeed), fs = key_of(scene::kFragmentSeed);
  entrytest::write_text(cache + "results.tsv", "key\tresources\n" + vs + "\t\n" + fs + "\t\n");
  std::filesystem::copy_file(std::string(BRV_TEXTURED_FIXTURES) + "/textured.vert.spv", cache + vs + ".spv");
  std::filesystem::copy_file(std::string(BRV_TEXTURED_FIXTURES) + "/textured.frag.spv", cache + fs + ".spv");
  run.r = entrytest::run_game({"--game", run.game, "--headless"},
                              {{"BRV_TEST_MODE", "nvn-textured"},
                               {"VK_DRIVER_FILES", kLavapipeIcd},
                               {"LP_NUM_THREADS", "2"}},
                              run.game, 120000);
  run.log = entrytest::read_text(run.game + "/brv.log");
  return run;
}

// The run ended well, with the validation layer on and silent.
void expect_clean(const GuestRun& run) {
  EXPECT_EQ(run.r.code, 0) << run.r.out << run.r.err;
  EXPECT_NE(run.r.out.find("guest: nvn textured " + std::to_string(scene::kFrames) + " frames"), std::string::npos)
      << run.r.out << run.r.err << run.log;
  EXPECT_EQ(run.r.out.find("failed"), std::string::npos) << run.r.out;
  EXPECT_NE(run.log.find(", validation on, headless"), std::string::npos) << "the layer did not run";
  static const std::regex error_line(R"(\[ *[0-9.]+ E t[0-9]+ [^\]]*\] vulkan: )");
  std::istringstream lines(run.log);
  std::string line;
  int errors = 0;
  while (std::getline(lines, line))
    if (std::regex_search(line, error_line) && errors++ < 5) ADD_FAILURE() << line;
  EXPECT_EQ(errors, 0);
}

std::string shot_png(const GuestRun& run) {
  char name[32];
  std::snprintf(name, sizeof name, "/%06d.png", scene::kFrames);
  return run.shots + name;
}

// The captured SDR frame as values 0..255.
Picture captured(const GuestRun& run) {
  std::vector<uint8_t> png;
  uint32_t w = 0, h = 0;
  if (!zolt::gfx::load_png_rgba(shot_png(run), &png, &w, &h)) {
    ADD_FAILURE() << "no screenshot " << shot_png(run) << "\n" << run.log;
    return {};
  }
  Picture p(static_cast<int>(w), static_cast<int>(h));
  for (size_t i = 0; i < p.px.size(); ++i) p.px[i] = {double(png[i * 4]), double(png[i * 4 + 1]), double(png[i * 4 + 2])};
  return p;
}

// The float map beside an HDR screenshot: linear BT.709 relative to paper
// white, times paper white / 100, rows from the bottom in the file.
Picture captured_pfm(const GuestRun& run) {
  std::string path = shot_png(run);
  path = path.substr(0, path.size() - 4) + ".pfm";
  const std::string b = read_bytes(path);
  std::istringstream head(b);
  std::string magic;
  int w = 0, h = 0;
  double scale = 0;
  head >> magic >> w >> h >> scale;
  const size_t data = static_cast<size_t>(head.tellg()) + 1;
  if (magic != "PF" || w <= 0 || h <= 0 || b.size() < data + size_t{12} * w * h) {
    ADD_FAILURE() << "no float map " << path << "\n" << run.log;
    return {};
  }
  Picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float v[3];
      std::memcpy(v, b.data() + data + (static_cast<size_t>(h - 1 - y) * w + x) * 12, 12);
      p.at(x, y) = {v[0], v[1], v[2]};
    }
  return p;
}

// Every pixel's channels within `tolerance`; `what` names the comparison.
void expect_close(const Picture& got, const Picture& want, double tolerance, const char* what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  int bad = 0;
  double worst = 0;
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const double d = std::fabs(got.at(x, y)[ch] - want.at(x, y)[ch]);
        worst = std::max(worst, d);
        if (d > tolerance && bad++ < 6)
          ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << ch << " is " << got.at(x, y)[ch]
                        << ", want " << want.at(x, y)[ch];
      }
  EXPECT_EQ(bad, 0) << what << " (worst difference " << worst << ")";
}

double max_difference(const Picture& a, const Picture& b) {
  double worst = 0;
  for (size_t i = 0; i < a.px.size() && i < b.px.size(); ++i)
    for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::fabs(a.px[i][ch] - b.px[i][ch]));
  return worst;
}

TEST(TexturedGame, TheFirstTexturedFrameIsBothTexturesAtTheirTexelCentres) {
  const GuestRun run = run_textured("plain", "");
  expect_clean(run);
  const std::vector<uint8_t> astc = bc7_texels(run.game + "/bc7");
  ASSERT_FALSE(astc.empty());
  // Presented 1:1 with the present pass: a texel-exact copy.
  expect_close(captured(run), flipped(render_target(kSize, astc)), 0, "plain frame");
}

TEST(TexturedGame, ThePictureSettingsAdjustEveryPixelByTheirFormula) {
  const GuestRun run = run_textured("picture", "[picture]\ncontrast = 1.2\nsaturation = 0.5\ngamma = 2.2\n");
  expect_clean(run);
  const std::vector<uint8_t> astc = bc7_texels(run.game + "/bc7");
  ASSERT_FALSE(astc.empty());
  // The settings keep gamma within 0.5..2: 2.2 is applied as 2.
  const double contrast = 1.2, saturation = 0.5, gamma = 2.0;
  Picture want = flipped(render_target(kSize, astc));
  for (auto& p : want.px) {
    std::array<double, 3> c{p[0] / 255, p[1] / 255, p[2] / 255};
    for (double& v : c) v = (v - 0.5) * contrast + 0.5;
    const double l = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    for (double& v : c) v = l + (v - l) * saturation;
    for (double& v : c) v = std::pow(std::max(v, 0.0), 1 / gamma);
    for (int ch = 0; ch < 3; ++ch) p[ch] = std::round(std::clamp(c[ch], 0.0, 1.0) * 255);
  }
  // One step for the GPU's own rounding of pow and the conversion.
  expect_close(captured(run), want, 1, "adjusted frame");
}

TEST(TexturedGame, AtRenderScale067Fsr1UpscalesTheSmallerScene) {
  const GuestRun run = run_textured("fsr", "[gfx]\nrender_scale = 0.67\n[upscale]\nmode = fsr1\n");
  expect_clean(run);
  EXPECT_NE(run.log.find("render scale 0.670"), std::string::npos) << run.log;
  const std::vector<uint8_t> astc = bc7_texels(run.game + "/bc7");
  ASSERT_FALSE(astc.empty());
  // 270 at 724/1080 is 181 pixels a side.
  const Picture source = scaled_by(render_target(181, astc), 1 / 255.0);
  const Picture want = flipped(scaled_by(rcas(easu(source, kSize, kSize), 0.8), 255));
  const Picture got = captured(run);
  // Within two 8-bit steps: the GPU's float rounding and its half-float
  // targets. The plain filter, or EASU without RCAS, misses by far more.
  constexpr double kTolerance = 2;
  expect_close(got, want, kTolerance, "FSR 1 frame");
  const Picture plain = flipped(scaled_by(bilinear(source, kSize, kSize), 255));
  EXPECT_GT(max_difference(plain, want), 10 * kTolerance) << "the plain filter would pass as FSR 1";
  const Picture no_rcas = flipped(scaled_by(easu(source, kSize, kSize), 255));
  EXPECT_GT(max_difference(no_rcas, want), 10 * kTolerance) << "EASU alone would pass as FSR 1";
}

TEST(TexturedGame, OffscreenHdr10HoldsThePqCodesOfTheLinearScene) {
  const GuestRun run = run_textured("hdr10", "[hdr]\nmode = on\nformat = hdr10\n");
  expect_clean(run);
  const std::vector<uint8_t> astc = bc7_texels(run.game + "/bc7");
  ASSERT_FALSE(astc.empty());
  const double paper = 203, peak = 1000;
  const Picture scene = flipped(render_target(kSize, astc));
  const Picture got = captured_pfm(run);
  // Each channel's 10-bit code: the capture's value taken back to BT.2020
  // nits and through the PQ curve, next to the source value in linear
  // light at paper white through the same curve.
  Picture want_codes(kSize, kSize), got_codes(got.width, got.height);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const auto& s = scene.at(x, y);
      const std::array<double, 3> nits = to_2020({s[0] / 255 * paper, s[1] / 255 * paper, s[2] / 255 * paper});
      for (int ch = 0; ch < 3; ++ch) want_codes.at(x, y)[ch] = std::round(pq_encode(std::min(nits[ch], peak)) * 1023);
      if (x >= got.width || y >= got.height) continue;
      const auto& g = got.at(x, y);
      const std::array<double, 3> back = to_2020({g[0] * 100, g[1] * 100, g[2] * 100});
      for (int ch = 0; ch < 3; ++ch) got_codes.at(x, y)[ch] = pq_encode(back[ch]) * 1023;
    }
  expect_close(got_codes, want_codes, 1.02, "PQ codes");
}

TEST(TexturedGame, OffscreenScrgbHoldsTheLinearSceneAtEightyNitsPerUnit) {
  const GuestRun run = run_textured("scrgb", "[hdr]\nmode = on\nformat = scrgb\n");
  expect_clean(run);
  const std::vector<uint8_t> astc = bc7_texels(run.game + "/bc7");
  ASSERT_FALSE(astc.empty());
  const double paper = 203;
  // Written as value x paper white / 80 in half floats; the float map holds
  // value x paper white / 100.
  const Picture want = scaled_by(flipped(render_target(kSize, astc)), paper / 100 / 255);
  expect_close(captured_pfm(run), want, 2.0 / 1024 * paper / 80, "scRGB values");
}

}  // namespace
