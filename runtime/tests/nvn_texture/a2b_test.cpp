// ASTC decoding, BC7 encoding and the transcoding calls, on the CPU: ASTC
// blocks of known content decode to the texels the format defines, BC7
// output decodes (by the tests' own decoder) close to its source, and the
// calls refuse bad arguments with their status codes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "astc_blocks.h"
#include "bc7_reference.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/astc_decode.h"

namespace {

namespace astc = zolt::nvn::be::astc;

// Decodes one block into a fresh RGBA8 buffer of bw * bh * 4 bytes, texels row by row. The buffer
// comes back even when decode_block reports failure, so a test can look at the colour a bad block
// leaves; the verdict itself goes out through ok, which may be left null.
std::vector<uint8_t> decode_one(const astcref::Block& b, int bw, int bh, bool srgb, bool* ok = nullptr) {
  std::vector<uint8_t> out(static_cast<size_t>(bw * bh * 4));
  const bool r = astc::decode_block(b.data(), bw, bh, srgb, out.data());
  if (ok) *ok = r;
  return out;
}

TEST(AstcDecode, ConstantBlocksFillEveryTexelWithTheTopByteOfEachChannel) {
  struct Case {
    const char* name;
    int bw, bh;
    uint16_t rgba[4];
  } cases[] = {
      {"4x4 opaque", 4, 4, {0x1234, 0xabcd, 0x00ff, 0xffff}},
      {"12x12 translucent", 12, 12, {0xffff, 0x0000, 0x8080, 0x4000}},
      {"6x5", 6, 5, {0x7f00, 0x80ff, 0x0100, 0xfe00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const auto px = decode_one(astcref::constant(c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]), c.bw, c.bh, false, &ok);
    EXPECT_TRUE(ok);
    // The channel's high byte is expected, not a rounded conversion. 0x00ff must give 0, where
    // dividing by 257 and rounding would give 1.
    for (int t = 0; t < c.bw * c.bh; ++t)
      for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(px[static_cast<size_t>(t * 4 + ch)], c.rgba[ch] >> 8) << t;
  }
}

TEST(AstcDecode, DirectEndpointBlocksDecodeToTheirInterpolatedTexels) {
  struct Case {
    const char* name;
    int mode;
    // Endpoint values in pairs, first and second endpoint of each channel. Mode 8 (RGB) uses six
    // and leaves the last two 0; mode 12 (RGBA) uses all eight. The format compares the RGB sums
    // of the two endpoints, not single channels: "rgba" has 0+128+7=135 against 255+64+77=396, so
    // it counts as rising although green falls. "rgba falling" has 360 against 240 and is
    // contracted, whatever its alpha does.
    std::array<uint8_t, 8> v;
    bool srgb;
  } cases[] = {
      {"rgb rising", 8, {10, 250, 20, 200, 30, 180, 0, 0}, false},
      {"rgb falling is blue-contracted", 8, {250, 10, 200, 20, 180, 30, 0, 0}, false},
      {"rgba", 12, {0, 255, 128, 64, 7, 77, 255, 0}, false},
      {"rgba falling", 12, {200, 100, 90, 80, 70, 60, 10, 240}, false},
      {"rgb sRGB", 8, {1, 254, 100, 150, 60, 61, 0, 0}, true},
  };
  std::array<uint8_t, 16> weights{};
  // Gives the rows 0321, 1032, 2103, 3210. Each row and each column holds all four weights, and
  // the grid differs from its transpose, so swapped axes or a shifted row change the result.
  for (int i = 0; i < 16; ++i) weights[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + i / 4) % 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const auto px = decode_one(astcref::direct(c.mode, c.v, weights), 4, 4, c.srgb, &ok);
    EXPECT_TRUE(ok);
    const auto want = astcref::direct_expected(c.mode, c.v, weights, c.srgb);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(px[i], want[i]) << "byte " << i;
  }
}

TEST(AstcDecode, AWeightGridSmallerThanTheFootprintSpreadsOverIt) {
  // Equal weights decode equal everywhere, whatever the infill does.
  std::array<uint8_t, 16> w;
  w.fill(2);
  const std::array<uint8_t, 8> v{0, 200, 50, 150, 100, 100, 0, 0};
  const auto want = astcref::direct_expected(8, v, w, false);
  // The block bytes are the same for each footprint, since a block doesn't record its own; only
  // the size passed to the decoder changes. With equal weights the first expected texel stands for
  // all of them.
  for (int fp : {5, 8, 12}) {
    const auto px = decode_one(astcref::direct(8, v, w), fp, fp, false);
    for (int t = 0; t < fp * fp; ++t) ASSERT_EQ(std::memcmp(&px[static_cast<size_t>(t * 4)], want.data(), 4), 0) << fp;
  }
  // A grid of 0 on the left half and 3 on the right rises from left to right.
  for (int i = 0; i < 16; ++i) w[static_cast<size_t>(i)] = (i % 4) < 2 ? 0 : 3;
  // Red runs from 0 to 200, so weight 0 gives 0 and weight 3 gives 200. The outermost texels sit
  // on the outermost grid columns and must hit those values exactly. Between them the test asks
  // only that red never drops, which leaves the infill's rounding open. A row is 8 * 4 = 32 bytes.
  const auto px = decode_one(astcref::direct(8, v, w), 8, 8, false);
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(px[static_cast<size_t>(y * 32 + 0)], 0);
    EXPECT_EQ(px[static_cast<size_t>(y * 32 + 7 * 4)], 200);
    for (int x = 1; x < 8; ++x) EXPECT_GE(px[static_cast<size_t>(y * 32 + x * 4)], px[static_cast<size_t>(y * 32 + (x - 1) * 4)]);
  }
}

TEST(AstcDecode, InvalidBlocksShowTheErrorColour) {
  astcref::Block reserved{};  // block mode 0 is reserved
  // A valid constant block to start from, so the single bit set next is the only reason for the
  // decoder to refuse it.
  astcref::Block hdr = astcref::constant(1, 2, 3, 4);
  hdr[1] |= 0x02;  // the HDR flag of a constant block
  for (const auto& b : {reserved, hdr}) {
    // Starts as true, so a decoder that never wrote its verdict would fail the check below. The
    // buffer starts as zeros, so the opaque magenta must have been written by the decoder as well.
    bool ok = true;
    const auto px = decode_one(b, 4, 4, false, &ok);
    EXPECT_FALSE(ok);
    for (int t = 0; t < 16; ++t) {
      EXPECT_EQ(px[static_cast<size_t>(t * 4 + 0)], 255);
      EXPECT_EQ(px[static_cast<size_t>(t * 4 + 1)], 0);
      EXPECT_EQ(px[static_cast<size_t>(t * 4 + 2)], 255);
      EXPECT_EQ(px[static_cast<size_t>(t * 4 + 3)], 255);
    }
  }
}

TEST(A2bStatus, RefusesBadArgumentsWithTheirCodes) {
  std::vector<uint8_t> src(4096, 0), dst(65536, 0);
  // Fields are format, width, height, footprint width and footprint height. 100 texels need 9
  // blocks of 12, so the source is 9 * 9 * 16 = 1296 bytes, and the length must match exactly in
  // both directions.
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
      {"format 3", {3, 100, 100, 12, 12}, 1296, 1},
      {"zero width", {1, 0, 100, 12, 12}, 0, 1},
  };
  // Bad descriptors win over a bad length: a 3x4 footprint over 100x100 would need 13600 bytes,
  // yet 1296 gives code 1 and not 2. Zero width is refused even though its length of 0 agrees with
  // it. The source is all reserved blocks, so the case that returns 0 also shows that undecodable
  // blocks don't fail the call.
  for (const Case& c : decode_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a2b_decode_astc_rgba8(&c.desc, src.data(), c.length, 1, dst.data(), nullptr), c.want);
  }
  EXPECT_EQ(a2b_decode_astc_rgba8(nullptr, src.data(), 1296, 1, dst.data(), nullptr), 1);
  EXPECT_EQ(a2b_decode_astc_rgba8(&astc12, nullptr, 1296, 1, dst.data(), nullptr), 1);
  EXPECT_EQ(a2b_decode_astc_rgba8(&astc12, src.data(), 1296, 1, nullptr, nullptr), 1);

  EXPECT_EQ(a2b_encode_bc7(0, 4, src.data(), nullptr, dst.data(), 16, nullptr), 1);
  EXPECT_EQ(a2b_encode_bc7(4, 4, nullptr, nullptr, dst.data(), 16, nullptr), 1);
  // 5 texels across take two blocks, hence 32 bytes of output where 16 are offered.
  EXPECT_EQ(a2b_encode_bc7(5, 4, src.data(), nullptr, dst.data(), 16, nullptr), 2);  // needs 32

  uint32_t fmt = 0;
  EXPECT_EQ(a2b_transcode(nullptr, src.data(), 1296, nullptr, &fmt, dst.data(), dst.size(), nullptr), 1);
  // The output is sized in 4x4 BC7 blocks whatever the ASTC footprint: 25 * 25 * 16 = 10000 bytes,
  // here one short.
  EXPECT_EQ(a2b_transcode(&astc12, src.data(), 1296, nullptr, &fmt, dst.data(), 25 * 25 * 16 - 1, nullptr), 2);
  // 0 and 17 lie just outside the accepted format numbers and give code 3. zero_astc has an
  // accepted format, so its zero width is what gets reported, as code 1.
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
    // Size in bytes, 0 for a descriptor that can't be transcoded. Partial blocks count as whole:
    // 9x4 is 3 blocks, and format 10 takes 8 bytes for each, so 24. ASTC inputs count BC7 output
    // blocks, not their own.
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
  // 13 is odd, so the 64 bytes are all different and a misplaced or repeated one shows in the
  // comparison.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> dst(src.size(), 0);
  const a2b_image_desc bc7{15, 8, 8, 4, 4};
  uint32_t fmt = 0;
  EXPECT_EQ(a2b_transcode(&bc7, src.data(), src.size(), nullptr, &fmt, dst.data(), dst.size(), nullptr), 0);
  EXPECT_EQ(fmt, 15u);
  EXPECT_EQ(dst, src);
  EXPECT_EQ(a2b_transcode(&bc7, src.data(), src.size() - 1, nullptr, &fmt, dst.data(), dst.size(), nullptr), 2);
}

TEST(A2bDecode, EveryThreadCountGivesTheSameImage) {
  // 23 by 75 blocks. The 75 rows make four full bands and one of 11, and the last block column
  // covers 92 texels where the image has 90, so two columns have to be cropped.
  const uint32_t w = 90, h = 300;  // several bands of 16 block rows, a ragged edge
  const auto blocks = astcref::mixed_image((w + 3) / 4, (h + 3) / 4, 7);
  const a2b_image_desc d{1, w, h, 4, 4};
  std::vector<uint8_t> whole(static_cast<size_t>(w) * h * 4);
  // The reference is the whole image decoded in one direct call, with no bands or threads
  // involved.
  astc::decode_rows(blocks.data(), (w + 3) / 4, (h + 3) / 4, 4, 4, false, w, h, 0, whole.data());
  for (int threads : {1, 3, 0}) {
    // The 0xcd filling makes texels that no band wrote stand out, which a zeroed buffer could
    // hide.
    std::vector<uint8_t> out(whole.size(), 0xcd);
    a2b_timings t{};
    ASSERT_EQ(a2b_decode_astc_rgba8(&d, blocks.data(), blocks.size(), threads, out.data(), &t), 0);
    EXPECT_EQ(out, whole) << threads << " threads";
    EXPECT_STREQ(t.decoder, "scalar");
  }
}

// Encodes into a buffer of exactly the size the image needs, counting partial blocks as whole. The
// status is checked with EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value. A null o is passed on as it is.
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
    // Indexed by the preset, 0 to 6. These are lower bounds, so an encoder that gets better still
    // passes; noise has to reach only 14 dB at preset 0, while the alpha ramp needs 50.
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
      // Quality, thread count, the perceptual switch, and a last field these tests leave at 0.
      const a2b_options o{q, 2, 0, 0};
      const auto bc = encode(src, w, h, &o);
      std::vector<uint8_t> back;
      ASSERT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
      EXPECT_GE(bc7ref::psnr(src, back), c.floor[q]);
    }
  }
}

TEST(A2bEncode, OpaqueBlocksKeepAlphaExactlyOpaque) {
  // Texels near the ends of the colour range are where a rounded alpha
  // endpoint would show.
  auto src = bc7ref::image(bc7ref::Pattern::noise, 32, 32, 3);
  const auto grad = bc7ref::image(bc7ref::Pattern::gradient, 32, 32);
  // Half of the bytes is the upper 16 rows, which become gradient while the lower 16 stay noise.
  // 16 is a multiple of 4, so no block mixes the two.
  for (size_t i = 0; i < src.size() / 2; ++i) src[i] = grad[i];
  for (int q = 0; q <= 6; ++q) {
    for (int perceptual : {0, 1}) {
      const a2b_options o{q, 1, perceptual, 0};
      const auto bc = encode(src, 32, 32, &o);
      std::vector<uint8_t> back;
      ASSERT_TRUE(bc7ref::decode_image(bc.data(), 32, 32, back));
      for (size_t i = 3; i < back.size(); i += 4) ASSERT_EQ(back[i], 255) << "preset " << q << " texel " << i / 4;
      // A BC7 block gives its mode by the number of zero bits below the lowest set bit. Seven
      // zeros and then a one fill the whole first byte, so mode 7 is exactly 0x80.
      for (size_t b = 0; b < bc.size(); b += 16) ASSERT_NE(bc[b], 0x80) << "mode 7 for an opaque block";
    }
  }
}

TEST(A2bEncode, EdgeTexelsRepeatIntoTheLastBlock) {
  // 17 wide: column 16 fills columns 17 to 19; 1x1: the texel fills its block.
  const auto narrow = bc7ref::image(bc7ref::Pattern::edges, 17, 9);
  // The same picture written out to whole blocks, 20x12, by clamping coordinates: rows 9 to 11
  // repeat row 8 in the same way as the columns. Equal bytes from both encodes show that the
  // encoder pads like this itself.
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
  // The two ends behave differently: -1 selects preset 5, the one used when no options are given,
  // while 9 is cut to 6, the highest.
  EXPECT_EQ(at(-1), at(5));
  EXPECT_EQ(at(9), at(6));
  EXPECT_EQ(encode(src, 16, 16, nullptr), at(5));
}

TEST(A2bEncode, ThreadCountDoesNotChangeTheBytes) {
  const auto src = bc7ref::image(bc7ref::Pattern::alpha_ramp, 300, 20);  // more than one 64-block run per row
  // 300 texels make 75 blocks, so a row splits into runs of 64 and 11. Only the thread count
  // differs between the two option sets.
  const a2b_options one{2, 1, 0, 0}, many{2, 4, 0, 0};
  EXPECT_EQ(encode(src, 300, 20, &one), encode(src, 300, 20, &many));
}

TEST(A2bTranscode, AstcBecomesBc7OfItsDecodedTexels) {
  const uint32_t w = 40, h = 24;
  // 10 by 6 blocks of 4x4 cover the 40x24 image exactly.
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
    // Transcoding must equal decoding followed by encoding, byte for byte. This holds only while
    // both paths use the same options o.
    EXPECT_EQ(bc, encode(rgba, w, h, &o));
    std::vector<uint8_t> back;
    ASSERT_TRUE(bc7ref::decode_image(bc.data(), w, h, back));
    // Measured against the decoded texels, so only the loss of the BC7 step counts.
    EXPECT_GE(bc7ref::psnr(rgba, back), 20.0);
  }
}

}  // namespace
