// ASTC decoding, BC7 encoding and the transcoding calls, on the CPU: ASTC
// data made by the astc-encoder tool decodes texel for texel as the tool
// decodes it, BC7 output decodes (by the tests' own decoder) close to its
// source, and the calls refuse bad arguments with their status codes.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <random>
#include <set>

#include "astc_blocks.h"
#include "astcenc_tool.h"
#include "bc7_reference.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/a2b_detail.h"
#include "nvn/texture/bc7/bc7e.h"
#include "test_images.h"

namespace {

struct Footprint {
  uint32_t w, h;
};

// Every 2D block footprint of the format.
constexpr Footprint kFootprints[] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                     {8, 8},  {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Decodes `file` through the transcoder on `threads` and through the tool,
// and compares every texel.
void expect_decodes_as_the_tool(const astctool::Folder& dir, const std::string& file, bool srgb, int threads) {
  astctool::AstcFile a;
  ASSERT_TRUE(astctool::read_astc(dir.at(file), a));
  std::string log;
  const std::string ktx = file + ".ktx";
  ASSERT_TRUE(astctool::run(std::string(srgb ? "-ds " : "-dl ") + dir.at(file) + " " + dir.at(ktx), &log)) << log;
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> want;
  ASSERT_TRUE(astctool::read_ktx_rgba8(dir.at(ktx), w, h, want));
  ASSERT_EQ(w, a.width);
  ASSERT_EQ(h, a.height);
  const a2b_image_desc d{srgb ? 2u : 1u, a.width, a.height, a.block_w, a.block_h};
  std::vector<uint8_t> got(want.size(), 0xcd);
  a2b_timings t{};
  ASSERT_EQ(a2b_decode_astc_rgba8(&d, a.blocks.data(), a.blocks.size(), threads, got.data(), &t), 0);
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(int{got[i]}, int{want[i]}) << "texel (" << (i / 4) % w << ", " << (i / 4) / w << ") channel " << i % 4;
  EXPECT_STREQ(t.decoder, BRV_ASTCENC_ISA);
}

TEST(AstcDecode, EveryFootprintDecodesAsTheEncoderToolDecodesIt) {
  // Ragged edges in both directions for every footprint and several bands
  // of rows, photograph-like colour with cut-out alpha on one half and hard
  // synthetic edges below.
  const uint32_t w = 77, h = 141;
  std::vector<uint8_t> img = teximg::make(teximg::Picture::foliage, w, h, 3);
  const auto edges = teximg::make(teximg::Picture::interface, w, h, 5);
  std::copy(edges.begin() + img.size() / 2, edges.end(), img.begin() + img.size() / 2);
  astctool::Folder dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_TRUE(astctool::write_tga(dir.at("in.tga"), w, h, img));
  for (const Footprint& f : kFootprints) {
    for (bool srgb : {false, true}) {
      const std::string name = std::to_string(f.w) + "x" + std::to_string(f.h) + (srgb ? "s" : "l") + ".astc";
      SCOPED_TRACE(name);
      std::string log;
      ASSERT_TRUE(astctool::run(std::string(srgb ? "-cs " : "-cl ") + dir.at("in.tga") + " " + dir.at(name) + " " +
                                    std::to_string(f.w) + "x" + std::to_string(f.h) + " -medium -silent",
                                &log))
          << log;
      expect_decodes_as_the_tool(dir, name, srgb, srgb ? 0 : 1);
    }
  }
}

TEST(AstcDecode, ArbitraryBlocksDecodeAsTheEncoderToolDecodesThem) {
  // Random bits give reserved modes, illegal encodings, HDR endpoint modes,
  // void-extent blocks with illegal coordinates and HDR void extents: each
  // must come out as the library makes it.
  std::mt19937 rng(115);
  astctool::Folder dir;
  ASSERT_FALSE(dir.path.empty());
  for (const Footprint& f : {Footprint{4, 4}, Footprint{6, 5}, Footprint{12, 12}}) {
    astctool::AstcFile a;
    a.block_w = f.w;
    a.block_h = f.h;
    a.width = f.w * 16;
    a.height = f.h * 12;
    for (int b = 0; b < 16 * 12; ++b) {
      std::array<uint8_t, 16> k;
      for (auto& x : k) x = static_cast<uint8_t>(rng());
      if (b % 4 == 0) {
        // A void extent, LDR or HDR by the random bit 9, with random
        // (often illegal) extent coordinates.
        k[0] = 0xfc;
        k[1] = static_cast<uint8_t>((k[1] & 0x02) | 0x01);
      }
      a.blocks.insert(a.blocks.end(), k.begin(), k.end());
    }
    for (bool srgb : {false, true}) {
      const std::string name = "r" + std::to_string(f.w) + "x" + std::to_string(f.h) + (srgb ? "s" : "l") + ".astc";
      SCOPED_TRACE(name);
      ASSERT_TRUE(astctool::write_astc(dir.at(name), a));
      expect_decodes_as_the_tool(dir, name, srgb, 2);
    }
  }
}

TEST(AstcDecode, EveryThreadCountGivesTheSameImage) {
  const uint32_t w = 90, h = 300;  // several bands of 16 block rows, a ragged edge
  const auto blocks = astcref::mixed_image((w + 3) / 4, (h + 3) / 4, 7);
  const a2b_image_desc d{1, w, h, 4, 4};
  std::vector<uint8_t> whole(static_cast<size_t>(w) * h * 4);
  ASSERT_EQ(a2b_decode_astc_rgba8(&d, blocks.data(), blocks.size(), 1, whole.data(), nullptr), 0);
  for (int threads : {3, 0}) {
    std::vector<uint8_t> out(whole.size(), 0xcd);
    ASSERT_EQ(a2b_decode_astc_rgba8(&d, blocks.data(), blocks.size(), threads, out.data(), nullptr), 0);
    EXPECT_EQ(out, whole) << threads << " threads";
  }
}

TEST(A2bStatus, RefusesBadArgumentsWithTheirCodes) {
  std::vector<uint8_t> src(4096, 0), dst(65536, 0);
  const a2b_image_desc astc12{1, 100, 100, 12, 12};
  struct Case {
    const char* name;
    a2b_image_desc desc;
    uint64_t length;
    int32_t want;
  } decode_cases[] = {
      {"12x12 over 100x100, 1295 bytes", astc12, 1295, 2},
      {"1296 bytes", astc12, 1296, 0},
      {"1297 bytes", astc12, 1297, 2},
      {"footprint 3", {1, 100, 100, 3, 4}, 1296, 1},
      {"footprint 13", {1, 100, 100, 12, 13}, 1296, 1},
      {"7x7 is no footprint of the format", {1, 100, 100, 7, 7}, 15 * 15 * 16, 1},
      {"format 3", {3, 100, 100, 12, 12}, 1296, 1},
      {"zero width", {1, 0, 100, 12, 12}, 0, 1},
  };
  for (const Case& c : decode_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a2b_decode_astc_rgba8(&c.desc, src.data(), c.length, 1, dst.data(), nullptr), c.want);
  }
  EXPECT_EQ(a2b_decode_astc_rgba8(nullptr, src.data(), 1296, 1, dst.data(), nullptr), 1);
  EXPECT_EQ(a2b_decode_astc_rgba8(&astc12, nullptr, 1296, 1, dst.data(), nullptr), 1);
  EXPECT_EQ(a2b_decode_astc_rgba8(&astc12, src.data(), 1296, 1, nullptr, nullptr), 1);

  EXPECT_EQ(a2b_encode_bc7(0, 4, src.data(), nullptr, dst.data(), 16, nullptr), 1);
  EXPECT_EQ(a2b_encode_bc7(4, 4, nullptr, nullptr, dst.data(), 16, nullptr), 1);
  EXPECT_EQ(a2b_encode_bc7(5, 4, src.data(), nullptr, dst.data(), 16, nullptr), 2);  // needs 32

  uint32_t fmt = 0;
  EXPECT_EQ(a2b_transcode(nullptr, src.data(), 1296, nullptr, &fmt, dst.data(), dst.size(), nullptr), 1);
  EXPECT_EQ(a2b_transcode(&astc12, src.data(), 1296, nullptr, &fmt, dst.data(), 25 * 25 * 16 - 1, nullptr), 2);
  const a2b_image_desc f0{0, 8, 8, 4, 4}, f17{17, 8, 8, 4, 4}, zero_astc{2, 0, 8, 4, 4};
  EXPECT_EQ(a2b_transcode(&f0, src.data(), 64, nullptr, &fmt, dst.data(), dst.size(), nullptr), 3);
  EXPECT_EQ(a2b_transcode(&f17, src.data(), 64, nullptr, &fmt, dst.data(), dst.size(), nullptr), 3);
  EXPECT_EQ(a2b_transcode(&zero_astc, src.data(), 64, nullptr, &fmt, dst.data(), dst.size(), nullptr), 1);

  EXPECT_STREQ(a2b_status_string(0), "ok");
  EXPECT_STREQ(a2b_status_string(1), "bad arguments");
  EXPECT_STREQ(a2b_status_string(2), "buffer size does not match dimensions");
  EXPECT_STREQ(a2b_status_string(3), "unsupported format");
  EXPECT_STREQ(a2b_status_string(5), "astcenc decode error");
  EXPECT_STREQ(a2b_status_string(6), "?");
  EXPECT_STREQ(a2b_status_string(-1), "?");
}

TEST(A2bStatus, OutputSizesFollowTheFormatsBlockBytes) {
  struct Case {
    a2b_image_desc desc;
    uint64_t want;
  } cases[] = {
      {{1, 100, 100, 12, 12}, 25 * 25 * 16}, {{2, 1, 1, 4, 4}, 16},  {{3, 8, 8, 4, 4}, 4 * 8},
      {{5, 8, 8, 4, 4}, 4 * 16},             {{10, 9, 4, 4, 4}, 3 * 8}, {{16, 4, 4, 4, 4}, 16},
      {{17, 4, 4, 4, 4}, 0},                 {{0, 4, 4, 4, 4}, 0},   {{1, 0, 4, 4, 4}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(a2b_output_size(&c.desc), c.want) << c.desc.format;
  EXPECT_EQ(a2b_output_size(nullptr), 0u);
}

TEST(A2bTranscode, OtherBlockFormatsAreCopiedAndReported) {
  std::vector<uint8_t> src(4 * 16);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> dst(src.size(), 0);
  const a2b_image_desc bc7{15, 8, 8, 4, 4};
  uint32_t fmt = 0;
  EXPECT_EQ(a2b_transcode(&bc7, src.data(), src.size(), nullptr, &fmt, dst.data(), dst.size(), nullptr), 0);
  EXPECT_EQ(fmt, 15u);
  EXPECT_EQ(dst, src);
  EXPECT_EQ(a2b_transcode(&bc7, src.data(), src.size() - 1, nullptr, &fmt, dst.data(), dst.size(), nullptr), 2);
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, const a2b_options* o) {
  std::vector<uint8_t> out(((w + 3) / 4) * ((h + 3) / 4) * 16);
  EXPECT_EQ(a2b_encode_bc7(w, h, px.data(), o, out.data(), out.size(), nullptr), 0);
  return out;
}

TEST(A2bEncode, EveryPresetDecodesCloseToItsSource) {
  using bc7ref::Pattern;
  struct Case {
    const char* name;
    Pattern pattern;
    double floor[7];  // PSNR in dB per preset
  } cases[] = {
      {"gradient", Pattern::gradient, {38, 44, 45, 45, 45, 45, 45}},
      {"noise", Pattern::noise, {14, 17, 17, 17, 17, 17, 17}},
      {"edges", Pattern::edges, {40, 47, 50, 50, 50, 50, 50}},
      {"alpha ramp", Pattern::alpha_ramp, {50, 58, 58, 58, 58, 58, 58}},
  };
  const uint32_t w = 64, h = 48;
  for (const Case& c : cases) {
    const auto src = bc7ref::image(c.pattern, w, h);
    for (int q = 0; q <= 6; ++q) {
      SCOPED_TRACE(std::string(c.name) + " preset " + std::to_string(q));
      const a2b_options o{q, 2, 0, 0};
      const auto bc = encode(src, w, h, &o);
      std::vector<uint8_t> back;
      ASSERT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
      EXPECT_GE(bc7ref::psnr(src, back), c.floor[q]);
    }
  }
}

TEST(A2bEncode, EachPresetScoresAtLeastTheOneBelowOnTheBenchmarkPictures) {
  // The top quarter of each 1024-texel picture the encoder benchmark uses.
  // Presets trade colour for alpha on translucent blocks, so the score is
  // over all four channels, as the encoder weighs them.
  const uint32_t w = 1024, h = 256;
  for (teximg::Picture p : teximg::kAll) {
    const auto src = teximg::make(p, w, h);
    double below = 0;
    for (int q = 0; q <= 6; ++q) {
      SCOPED_TRACE(std::string(teximg::name_of(p)) + " preset " + std::to_string(q));
      const a2b_options o{q, 0, 0, 0};
      const auto bc = encode(src, w, h, &o);
      std::vector<uint8_t> back;
      ASSERT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
      const double score = bc7ref::psnr(src, back);
      if (q > 0) {
        EXPECT_GE(score, below - 0.05);
      }
      below = score;
    }
  }
}

TEST(A2bEncode, OpaqueBlocksKeepAlphaExactlyOpaque) {
  // Texels near the ends of the colour range are where a rounded alpha
  // endpoint would show.
  auto src = bc7ref::image(bc7ref::Pattern::noise, 32, 32, 3);
  const auto grad = bc7ref::image(bc7ref::Pattern::gradient, 32, 32);
  for (size_t i = 0; i < src.size() / 2; ++i) src[i] = grad[i];
  // Alpha modes 1 and 2 skip the fix-up afterwards above the fastest
  // preset: the encoder itself keeps them. Mode 2 keeps modes 4 and 5 of
  // opaque blocks at rotation 0.
  for (int q = 0; q <= 6; ++q) {
    for (int perceptual : {0, 1}) {
      for (int alpha_mode : {0, 1, 2}) {
        const a2b_options o{q, 1, perceptual, alpha_mode};
        const auto bc = encode(src, 32, 32, &o);
        std::vector<uint8_t> back;
        ASSERT_TRUE(bc7ref::decode_image(bc.data(), 32, 32, back));
        for (size_t i = 3; i < back.size(); i += 4)
          ASSERT_EQ(back[i], 255) << "preset " << q << " alpha mode " << alpha_mode << " texel " << i / 4;
        for (size_t b = 0; b < bc.size(); b += 16) {
          ASSERT_NE(bc[b], 0x80) << "mode 7 for an opaque block";
          const bool mode4 = (bc[b] & 0x1f) == 0x10, mode5 = (bc[b] & 0x3f) == 0x20;
          if (alpha_mode == 2 && (mode4 || mode5)) {
            ASSERT_EQ((bc[b] >> (mode4 ? 5 : 6)) & 3, 0) << "preset " << q;
          }
        }
      }
    }
  }
}

// The encoder behind a2b_encode_bc7 as a recorder that answers every block
// with one given block, so that the opaque-block handling around it shows
// on blocks the project's encoder never makes.
struct EncoderCall {
  uint32_t count;
  bool opaque;  // every block of the call is opaque
  uint32_t mode4_rotations, mode5_rotations;
};
std::vector<EncoderCall> g_calls;
std::array<uint8_t, 16> g_answer;

void answering_encoder(uint32_t count, uint8_t* out, const uint8_t* pixels, const zolt::nvn::texture::bc7::Params& p) {
  bool opaque = true;
  for (uint32_t i = 0; i < count * 16; ++i) opaque = opaque && pixels[i * 4 + 3] == 255;
  g_calls.push_back({count, opaque, p.mode4_rotation_mask, p.mode5_rotation_mask});
  for (uint32_t b = 0; b < count; ++b) std::memcpy(out + b * 16, g_answer.data(), 16);
}

class A2bAnswered : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    zolt::nvn::texture::a2b_detail::set_block_encoder(answering_encoder);
  }
  void TearDown() override { zolt::nvn::texture::a2b_detail::set_block_encoder(nullptr); }
  // A block of `mode` (and `rotation` for modes 4 and 5) with seeded
  // fields, which decodes translucent somewhere.
  static std::array<uint8_t, 16> translucent_block(int mode, int rotation, uint32_t seed) {
    std::mt19937 rng(seed);
    std::array<uint8_t, 16> b;
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
    b[0] = static_cast<uint8_t>((b[0] & ~((2u << mode) - 1)) | (1u << mode));
    if (mode == 4 || mode == 5) b[0] = static_cast<uint8_t>((b[0] & ~(3u << (mode + 1))) | (rotation << (mode + 1)));
    return b;
  }
  static bool decodes_opaque(const uint8_t* block) {
    uint8_t px[64];
    if (!bc7ref::decode(block, px)) return false;
    for (int t = 0; t < 16; ++t)
      if (px[t * 4 + 3] != 255) return false;
    return true;
  }
};

// Whatever mode and rotation the encoder answers an opaque block with, alpha
// mode 0 makes it decode with alpha 255 exactly, and leaves its colour as it
// was (mode 6's shared p-bits may move it by one step).
TEST_F(A2bAnswered, AnOpaqueBlockLeftTranslucentDecodesOpaqueAfterTheFix) {
  struct Case {
    int mode, rotation;
  } cases[] = {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {6, 0}};
  const std::vector<uint8_t> src(4 * 4 * 4, 255);
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " rotation " + std::to_string(c.rotation));
    g_answer = translucent_block(c.mode, c.rotation, static_cast<uint32_t>(c.mode * 4 + c.rotation));
    ASSERT_FALSE(decodes_opaque(g_answer.data())) << "the fixture block must need the fix";
    uint8_t raw[64], fixed[64];
    ASSERT_TRUE(bc7ref::decode(g_answer.data(), raw));
    const a2b_options o{3, 1, 0, 0};
    const auto bc = encode(src, 4, 4, &o);
    ASSERT_TRUE(bc7ref::decode(bc.data(), fixed));
    for (int t = 0; t < 16; ++t) {
      EXPECT_EQ(fixed[t * 4 + 3], 255) << "texel " << t;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(fixed[t * 4 + k], raw[t * 4 + k], c.mode == 6 ? 1 : 0) << "texel " << t;
    }
  }
}

// Each alpha mode: whether opaque blocks are encoded apart, with which
// rotations, and whether their alpha is fixed afterwards. The image holds
// one opaque block and one translucent one; the translucent block's answer
// is never changed.
TEST_F(A2bAnswered, EachAlphaModeSplitsRestrictsAndFixesAsItSays) {
  struct Case {
    const char* name;
    bool options;
    int quality, alpha_mode;
    bool split;
    uint32_t opaque_rotations;
    bool fixed;
  } cases[] = {
      {"no options", false, 0, 0, true, 0xf, true},
      {"mode 0", true, 3, 0, true, 0xf, true},
      {"mode 1", true, 3, 1, false, 0xf, false},
      {"mode 2, the fastest preset", true, 0, 2, true, 1, true},
      {"mode 2, a slower preset", true, 3, 2, true, 1, false},
      {"another mode", true, 3, 3, true, 0xf, false},
  };
  std::vector<uint8_t> src(8 * 4 * 4, 255);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) src[(y * 8 + x) * 4 + 3] = 128;
  g_answer = translucent_block(6, 0, 6);
  ASSERT_FALSE(decodes_opaque(g_answer.data())) << "the fixture block must need the fix";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    const a2b_options o{c.quality, 1, 0, c.alpha_mode};
    const auto bc = encode(src, 8, 4, c.options ? &o : nullptr);
    if (c.split) {
      ASSERT_EQ(g_calls.size(), 2u);
      for (const EncoderCall& call : g_calls) {
        EXPECT_EQ(call.count, 1u);
        EXPECT_EQ(call.mode4_rotations, call.opaque ? c.opaque_rotations : 0xfu);
        EXPECT_EQ(call.mode5_rotations, call.opaque ? c.opaque_rotations : 0xfu);
      }
    } else {
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0].count, 2u);
    }
    EXPECT_EQ(decodes_opaque(bc.data()), c.fixed);
    if (!c.fixed) {
      EXPECT_EQ(std::memcmp(bc.data(), g_answer.data(), 16), 0);
    }
    EXPECT_EQ(std::memcmp(bc.data() + 16, g_answer.data(), 16), 0);
  }
}

TEST(A2bEncode, PresetsThatTryThreeSubsetsUseModes0And2WhereTheyFit) {
  const uint32_t w = 64, h = 64;
  const auto src = bc7ref::three_ramp_blocks(w, h, 21);
  auto three_subset_blocks = [&](int q, double& quality, std::set<int>& modes) {
    const a2b_options o{q, 1, 0, 0};
    const auto bc = encode(src, w, h, &o);
    std::vector<uint8_t> back;
    EXPECT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
    quality = bc7ref::psnr(src, back);
    int count = 0;
    for (size_t b = 0; b < bc.size(); b += 16) {
      if (bc[b] & 1) modes.insert(0);
      if ((bc[b] & 7) == 4) modes.insert(2);
      count += (bc[b] & 1) || (bc[b] & 7) == 4;
    }
    return count;
  };
  double two = 0;
  std::set<int> none;
  EXPECT_EQ(three_subset_blocks(3, two, none), 0);
  for (int q = 4; q <= 6; ++q) {
    SCOPED_TRACE("preset " + std::to_string(q));
    double three = 0;
    std::set<int> modes;
    EXPECT_GT(three_subset_blocks(q, three, modes), static_cast<int>(w / 4 * h / 4 / 2));
    EXPECT_EQ(modes, (std::set<int>{0, 2}));
    EXPECT_GT(three, two + 3.0);
  }
}

TEST(A2bEncode, EveryInstructionSetBuiltInEncodesAlike) {
  // The lane count differs between them (the product's NEON has four, as
  // SSE4 does here), and so may the rounding of fused multiply-adds.
  const uint32_t w = 64, h = 64;
  std::vector<std::vector<uint8_t>> sources;
  for (teximg::Picture p : teximg::kAll) sources.push_back(teximg::make(p, w, h, 4));
  auto qualities = [&] {
    std::vector<double> q;
    for (int preset : {0, 3, 5})
      for (const auto& src : sources) {
        const a2b_options o{preset, 1, 0, 0};
        const auto bc = encode(src, w, h, &o);
        std::vector<uint8_t> back;
        EXPECT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
        q.push_back(bc7ref::psnr(src, back));
      }
    return q;
  };
  const std::string best = zolt::nvn::texture::bc7::target_name();
  const std::vector<double> reference = qualities();
  std::set<std::string> tried{best};
  for (int64_t target : {int64_t{HWY_AVX2}, int64_t{HWY_SSE4}, int64_t{HWY_NEON}, int64_t{HWY_EMU128}, int64_t{HWY_SCALAR}}) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string name = zolt::nvn::texture::bc7::target_name();
    if (name != hwy::TargetName(target) || !tried.insert(name).second) continue;
    SCOPED_TRACE(name);
    const std::vector<double> q = qualities();
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], reference[i], 0.05) << "case " << i;
  }
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_EQ(zolt::nvn::texture::bc7::target_name(), best);
  EXPECT_GE(tried.size(), HWY_ARCH_X86 ? 2u : 1u) << "only " << best << " was tried";
}

// PSNR (colour, alpha) of the encoder on x86-64 (AVX2), per preset and
// picture in teximg::kAll order, on 128x128 cuts of the benchmark's pictures.
// They are measured again (each failure prints the value) when the encoder's
// search changes.
constexpr double kX86Quality[7][5][2] = {
    {{39.191, 99.000}, {47.303, 99.000}, {31.906, 36.153}, {36.843, 99.000}, {48.532, 51.274}},
    {{42.544, 99.000}, {48.049, 99.000}, {36.286, 33.408}, {55.350, 99.000}, {52.008, 51.196}},
    {{42.615, 99.000}, {48.160, 99.000}, {39.779, 35.228}, {99.000, 99.000}, {52.042, 51.454}},
    {{42.635, 99.000}, {48.186, 99.000}, {39.779, 35.228}, {99.000, 99.000}, {52.043, 51.454}},
    {{42.896, 99.000}, {48.307, 99.000}, {39.812, 35.267}, {99.000, 99.000}, {52.070, 51.538}},
    {{42.928, 99.000}, {48.341, 99.000}, {39.812, 35.267}, {99.000, 99.000}, {52.071, 51.538}},
    {{42.938, 99.000}, {48.373, 99.000}, {39.833, 35.287}, {99.000, 99.000}, {52.131, 51.459}},
};

TEST(A2bEncode, EveryPresetMatchesTheX86ResultOnTheBenchmarkPictures) {
  // Another processor's vector unit (NEON on ARM64) rounds its fused
  // multiply-adds and reductions its own way: the encodings may differ, the
  // quality only by a hair.
  constexpr uint32_t kSide = 128;
  for (int q = 0; q <= 6; ++q) {
    for (size_t i = 0; i < std::size(teximg::kAll); ++i) {
      const teximg::Picture p = teximg::kAll[i];
      const auto src = teximg::make(p, kSide, kSide);
      const a2b_options o{q, 1, 0, 0};
      const auto bc = encode(src, kSide, kSide, &o);
      std::vector<uint8_t> back;
      ASSERT_TRUE(bc7ref::decode_image(bc.data(), kSide, kSide, back)) << "preset " << q << " " << teximg::name_of(p);
      const teximg::Quality got = teximg::compare(src, back);
      EXPECT_NEAR(got.rgb, kX86Quality[q][i][0], 0.05)
          << "preset " << q << " " << teximg::name_of(p) << " colour on " << zolt::nvn::texture::bc7::target_name();
      EXPECT_NEAR(got.alpha, kX86Quality[q][i][1], 0.05)
          << "preset " << q << " " << teximg::name_of(p) << " alpha on " << zolt::nvn::texture::bc7::target_name();
    }
  }
}

TEST(A2bEncode, EdgeTexelsRepeatIntoTheLastBlock) {
  // 17 wide: column 16 fills columns 17 to 19; 1x1: the texel fills its block.
  const auto narrow = bc7ref::image(bc7ref::Pattern::edges, 17, 9);
  std::vector<uint8_t> padded(20 * 12 * 4);
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 20; ++x)
      std::memcpy(&padded[(y * 20 + x) * 4], &narrow[(std::min(y, 8u) * 17 + std::min(x, 16u)) * 4], 4);
  const a2b_options o{3, 1, 0, 0};
  const auto a = encode(narrow, 17, 9, &o), b = encode(padded, 20, 12, &o);
  EXPECT_EQ(a.size(), 5u * 3u * 16u);
  EXPECT_EQ(a, b);

  const std::vector<uint8_t> one{40, 90, 200, 255};
  std::vector<uint8_t> filled;
  for (int i = 0; i < 16; ++i) filled.insert(filled.end(), one.begin(), one.end());
  EXPECT_EQ(encode(one, 1, 1, &o), encode(filled, 4, 4, &o));
}

TEST(A2bEncode, QualityOutsideTheRangeTakesTheNearestPreset) {
  const auto src = bc7ref::image(bc7ref::Pattern::edges, 16, 16);
  auto at = [&](int q) {
    const a2b_options o{q, 1, 0, 0};
    return encode(src, 16, 16, &o);
  };
  EXPECT_EQ(at(-1), at(5));
  EXPECT_EQ(at(9), at(6));
  EXPECT_EQ(encode(src, 16, 16, nullptr), at(5));
}

TEST(A2bEncode, ThreadCountDoesNotChangeTheBytes) {
  const auto src = bc7ref::image(bc7ref::Pattern::alpha_ramp, 300, 20);  // more than one 64-block run per row
  const a2b_options one{2, 1, 0, 0}, many{2, 4, 0, 0};
  EXPECT_EQ(encode(src, 300, 20, &one), encode(src, 300, 20, &many));
}

TEST(A2bTranscode, AstcBecomesBc7OfItsDecodedTexels) {
  const uint32_t w = 40, h = 24;
  const auto blocks = astcref::mixed_image(10, 6, 11);
  for (uint32_t format : {1u, 2u}) {
    const a2b_image_desc d{format, w, h, 4, 4};
    std::vector<uint8_t> rgba(w * h * 4);
    ASSERT_EQ(a2b_decode_astc_rgba8(&d, blocks.data(), blocks.size(), 1, rgba.data(), nullptr), 0);
    const a2b_options o{1, 2, 0, 0};
    std::vector<uint8_t> bc(a2b_output_size(&d));
    uint32_t fmt = 0;
    a2b_timings t{};
    ASSERT_EQ(a2b_transcode(&d, blocks.data(), blocks.size(), &o, &fmt, bc.data(), bc.size(), &t), 0);
    EXPECT_EQ(fmt, format == 2 ? 16u : 15u);
    EXPECT_EQ(bc, encode(rgba, w, h, &o));
    std::vector<uint8_t> back;
    ASSERT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
    EXPECT_GE(bc7ref::psnr(rgba, back), 20.0);
  }
}

}  // namespace
