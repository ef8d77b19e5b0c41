// Shader keys against OpenSSL's one-shot SHA1, the control-section reader
// for both layouts, stage names, the support-block defaults and the
// compute bank table.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "nvn/shader_cache/compute_table.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/sha1.h"
#include "nvn/shader_cache/shader_cache_blocks.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;
using shadertest::Bytes;
using shadertest::ControlSpec;

// Checks the pure functions under the shader cache, none of which needs a cache folder or a
// running game. SHA-1 digests are compared as hex text, both with fixed vectors and with OpenSSL
// over generated code blocks; a shader key is the first 16 digits of such a digest. Control
// sections are built from a ControlSpec and read back with read_control, and the remaining tests
// pin limits, names and byte layouts by value.
std::string hex(const uint8_t* digest, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[digest[i] >> 4];
    s += kDigits[digest[i] & 15];
  }
  return s;
}

std::string openssl_hex(const Bytes& b) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(b.data(), b.size(), digest);
  return hex(digest, sizeof digest);
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The million-byte input is exactly 15625 blocks of 64, so its padding fills a block of its own.
TEST(ShaderCacheKey, PublishedVectorsGiveTheirDigests) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    Sha1 sha;
    sha.update(c.input.data(), c.input.size());
    const shader_cache::Sha1::Digest d = sha.finish();
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.input.size() << " bytes";
    const Bytes bytes = text_bytes(c.input);
    // Only the streaming class is tried with no input; shader_hash is left out, and a code size of
    // zero is not plausible anyway.
    if (!bytes.empty()) {
      EXPECT_EQ(shader_hash(bytes.data(), static_cast<uint32_t>(bytes.size())), std::string(c.digest, 16));
    }
  }
}

// Lengths around the padding boundary, fed whole, in odd pieces and as
// whole blocks followed by the tail.
TEST(ShaderCacheKey, LengthsAroundThePaddingBoundaryMatchOpenSsl) {
  // Padding adds one byte and an eight-byte length: 55 bytes still fit in one block (55 + 1 + 8 =
  // 64), while 56 need a second. 119 and 120 are the same edge one block later.
  for (const size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 4096u}) {
    const Bytes b = shadertest::code_block(static_cast<uint32_t>(size), size);
    const std::string expected = openssl_hex(b);
    EXPECT_EQ(shader_hash(b.data(), static_cast<uint32_t>(size)), expected.substr(0, 16)) << size;

    Sha1 pieces;
    // Seven does not divide 64, so pieces straddle block ends: the tenth covers bytes 63 to 69 and
    // must be split between two blocks.
    for (size_t at = 0; at < size; at += 7) pieces.update(b.data() + at, std::min<size_t>(7, size - at));
    const shader_cache::Sha1::Digest p = pieces.finish();
    EXPECT_EQ(hex(p.data(), p.size()), expected) << "in pieces, " << size;

    Sha1 blocks;
    size_t at = 0;
    // block() takes exactly 64 bytes and has to count them too, or finish() would pad with the
    // wrong total length.
    for (; at + 64 <= size; at += 64) blocks.block(b.data() + at);
    // For 64, 128 and 4096 no bytes are left, so this also covers an update of length zero.
    blocks.update(b.data() + at, size - at);
    const shader_cache::Sha1::Digest q = blocks.finish();
    EXPECT_EQ(hex(q.data(), q.size()), expected) << "as blocks, " << size;
  }
}

TEST(ShaderCacheKey, BytesPastTheCodeSizeLeaveTheKeyUnchanged) {
  Bytes a = shadertest::code_block(7, 300);
  Bytes b = a;
  for (size_t i = 200; i < b.size(); ++i) b[i] ^= 0x5A;
  EXPECT_EQ(shader_hash(a.data(), 200), shader_hash(b.data(), 200));
  // One byte more takes in index 200, the first that differs, and the keys part.
  EXPECT_NE(shader_hash(a.data(), 201), shader_hash(b.data(), 201));
  const std::string key = shader_hash(a.data(), 200);
  EXPECT_TRUE(is_shader_key(key)) << key;
}

// Several of the refused texts are exactly 16 characters long, the path among them, so a check of
// the length alone would let them through.
TEST(ShaderCacheKey, OnlySixteenLowerCaseHexDigitsAreKeys) {
  EXPECT_TRUE(is_shader_key("0123456789abcdef"));
  for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "../../etc/passwd",
                          "0123456789abcdeg", "01234567/9abcdef"})
    EXPECT_FALSE(is_shader_key(bad)) << bad;
}

// The filler 0xAB makes every byte the spec does not set non-zero, so a field read from a wrong
// offset shows up as a wrong value. In the expected lists const_size comes before const_off.
TEST(ShaderCacheControl, BothLayoutsAndTheirRefusals) {
  ControlSpec compute;
  compute.code_size = 0x1234;
  compute.program_bytes = 0x1000;
  compute.const_off = 0x100;
  compute.const_size = 0x40;
  compute.nvn_stage = 5;
  compute.local_size = {64, 2, 1};
  compute.banks = {2, 1, 4, 3};

  ControlSpec vertex = compute;
  vertex.nvn_stage = 0;

  // Same values, but version 200 selects the older layout: program_start is now read, the stage is
  // -1 and the bank counts stay zero.
  ControlSpec older = compute;
  older.version = 200;
  older.program_start = 0x30;

  // A wrong magic must give a default ShaderControl, with none of the other fields filled in.
  ControlSpec wrong = compute;
  wrong.magic = 0x12347698u;

  const struct {
    const char* name;
    Bytes section;
    ShaderControl expected;
  } cases[] = {
      {"layout 201 compute", shadertest::control_section(compute, 0xAB),
       {true, 0x1000, 0x40, 0x100, 0x1234, 0, {64, 2, 1}, true, 5, 2, 1, 4, 3}},
      // Bytes 88 to 182 are all non-zero, yet a vertex section has no bank.
      {"layout 201 vertex", shadertest::control_section(vertex, 0xAB),
       {true, 0x1000, 0x40, 0x100, 0x1234, 0, {0, 0, 0}, true, 0, 0, 0, 0, 0}},
      {"version 200 is the older layout", shadertest::control_section(older, 0xAB),
       {true, 0x1000, 0x40, 0x100, 0x1234, 0x30, {64, 2, 1}, false, -1, 0, 0, 0, 0}},
      {"wrong magic", shadertest::control_section(wrong, 0xAB), ShaderControl{}},
  };
  for (const auto& c : cases) {
    const ShaderControl r = read_control(c.section.data());
    const ShaderControl& e = c.expected;
    EXPECT_EQ(r.valid, e.valid) << c.name;
    EXPECT_EQ(r.program_bytes, e.program_bytes) << c.name;
    EXPECT_EQ(r.const_size, e.const_size) << c.name;
    EXPECT_EQ(r.const_off, e.const_off) << c.name;
    EXPECT_EQ(r.code_size, e.code_size) << c.name;
    EXPECT_EQ(r.program_start, e.program_start) << c.name;
    EXPECT_EQ(r.local_size, e.local_size) << c.name;
    EXPECT_EQ(r.layout_201, e.layout_201) << c.name;
    EXPECT_EQ(r.stage, e.stage) << c.name;
    EXPECT_EQ(r.bank_ranges_a, e.bank_ranges_a) << c.name;
    EXPECT_EQ(r.bank_ranges_b, e.bank_ranges_b) << c.name;
    EXPECT_EQ(r.bank_textures, e.bank_textures) << c.name;
    EXPECT_EQ(r.bank_images, e.bank_images) << c.name;
  }
}

// Both ends are included: 16777216 is 16 MiB and still accepted.
TEST(ShaderCacheControl, CodeSizesFromOneTo16MiBArePlausible) {
  EXPECT_FALSE(plausible_code_size(0));
  EXPECT_TRUE(plausible_code_size(1));
  EXPECT_TRUE(plausible_code_size(16777216));
  EXPECT_FALSE(plausible_code_size(16777217));
}

// These values and texts are not those of the dump manifest: here 1 is vertex and 2 is fragment,
// and the tessellation names are written out. Values beyond the enumerators must also give a text.
TEST(ShaderCacheStageNames, EveryValueHasAText) {
  const char* names[] = {"unknown", "vertex", "fragment", "compute", "geometry", "tessellationcontrol",
                         "tessellationevaluation", "unknown"};
  for (uint8_t v = 0; v < 8; ++v) EXPECT_STREQ(stage_name(static_cast<ShaderStage>(v)), names[v]) << int(v);
  EXPECT_STREQ(stage_name(static_cast<ShaderStage>(255)), "unknown");
}

TEST(ShaderCacheSupportBlock, SeventyThreeOnesFromByte192) {
  const auto block = support_buffer_defaults();
  ASSERT_EQ(block.size(), 1392u);
  size_t nonzero = 0;
  for (size_t at = 0; at < block.size(); at += 4) {
    uint32_t word;
    std::memcpy(&word, block.data() + at, 4);
    // One word in every 16 bytes from 192 to 1344: (1344 - 192) / 16 + 1 = 73 slots. 0x3F800000 is
    // 1.0f.
    const bool slot = at >= 192 && at <= 1344 && (at - 192) % 16 == 0;
    EXPECT_EQ(word, slot ? 0x3F800000u : 0u) << "byte " << at;
    nonzero += word != 0;
  }
  EXPECT_EQ(nonzero, 73u);
}

// The first part starts at byte 16. Range entries take 16 bytes and texture and image entries 8:
// 16 + 2*16 = 48, + 1*16 = 64, + 4*8 = 96, + 2*8 = 112.
TEST(ShaderCacheComputeTable, PartsFollowTheControlSectionCounts) {
  ShaderControl c;
  c.bank_ranges_a = 2;
  c.bank_ranges_b = 1;
  c.bank_textures = 4;
  c.bank_images = 2;
  EXPECT_EQ(nvn2_compute_table(c), (std::array<uint32_t, 5>{16, 48, 64, 96, 112}));
  // The largest counts tried: 16 + 255*16 = 4096 must not wrap in eight bits.
  c.bank_ranges_a = c.bank_ranges_b = c.bank_textures = c.bank_images = 255;
  EXPECT_EQ(nvn2_compute_table(c), (std::array<uint32_t, 5>{16, 4096, 8176, 10216, 12256}));
}

}  // namespace
