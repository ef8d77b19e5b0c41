// The HDR tone-map rewrites: what each variant adds to the game's tone-map
// shape (checked op by op and by spirv-val), the modules each refuses, and
// the choosing and recognising calls with their per-key memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/tonemap_variant.h"
#include "picture_spirv.h"

namespace pictest {
namespace {

namespace ex = zolt::gfx;

constexpr uint32_t kOpEntryPoint = 15, kOpVariable = 59, kOpStore = 62, kOpFMul = 133, kOpReturn = 253;
constexpr uint32_t kOpConstant = 43, kOpCompositeConstruct = 80;
// These are GLSL.std.450 instruction numbers, carried inside OpExtInst, so count_ext looks them up
// rather than count_op.
constexpr uint32_t kFMax = 40, kExp = 27, kSmoothStep = 49;

// The interface ids stand at the end of OpEntryPoint, so its word count grows by one for each
// variable added there. Gives the first entry point's count, or 0 when there is none.
uint32_t entry_point_words(const Words& w) {
  for (const Op& o : ops(w))
    if (o.opcode == kOpEntryPoint) return static_cast<uint32_t>(o.w.size());
  return 0;
}

struct CurveCase {
  const char* fixture;
  // How far the header's id bound (word 3) moves. It is 5 when the module already has a constant
  // 1.0 to reuse and 6 when that constant must be made too.
  uint32_t bound_rise;
};

TEST(TonemapCurve, MultipliesTheLookupColourByTheSceneAboveWhite) {
  const CurveCase cases[] = {{"curve13", 5}, {"curve16", 5}, {"curve_no_one13", 6}, {"curve_no_one16", 6}};
  for (const CurveCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Words in = load_spv(c.fixture);
    Words out;
    ASSERT_TRUE(ex::spirv_hdr_tonemap(in, out));
    // The five ids are three FMax results, the vector built from them and the product.
    EXPECT_EQ(out[3], in[3] + c.bound_rise);
    EXPECT_EQ(count_ext(out, kFMax), count_ext(in, kFMax) + 3);
    EXPECT_EQ(count_op(out, kOpFMul), count_op(in, kOpFMul) + 1);
    // The store count must not move, because the existing store is redirected to the product
    // instead of a second one being added.
    EXPECT_EQ(count_op(out, kOpStore), count_op(in, kOpStore));
    // Each FMax is 7 words, the three-part construct 6 and the multiply 5: 21 + 6 + 5 = 32. A new
    // float constant takes 4 more, giving 36.
    EXPECT_EQ(out.size(), in.size() + 7 * 3 + 6 + 5 + (c.bound_rise == 6 ? 4 : 0));
    // The shuffled lookup's store now stores the product, which is made
    // from the three maxima of the scene and 1.0.
    uint32_t product = 0, vec = 0;
    for (const Op& o : ops(out)) {
      // Ids at or past the input's bound can only be new, which tells the added multiply from
      // those the shader had. Word 2 is the result and word 4 the second factor.
      if (o.opcode == kOpFMul && o.w[2] >= in[3]) product = o.w[2], vec = o.w[4];
    }
    ASSERT_NE(product, 0u);
    bool stored = false, constructed = false;
    for (const Op& o : ops(out)) {
      stored |= o.opcode == kOpStore && o.w[2] == product;
      // Six words mean three constituents, so the second factor is a vec3 and not a splat of some
      // other size.
      constructed |= o.opcode == kOpCompositeConstruct && o.w[2] == vec && o.w.size() == 6;
    }
    EXPECT_TRUE(stored);
    EXPECT_TRUE(constructed);
    EXPECT_TRUE(spirv_valid(out));
  }
}

struct LutCase {
  const char* fixture;
  // Both fixtures gain three variables, but only lut16 lists them in its entry point. SPIR-V 1.4
  // and later require the interface to name all global variables used, earlier versions just the
  // Input and Output ones.
  uint32_t interface_rise;
};

TEST(TonemapLut, SavesTheSceneAndScalesNearWhiteBeforeEveryReturn) {
  const LutCase cases[] = {{"lut13", 0}, {"lut16", 3}};
  for (const LutCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Words in = load_spv(c.fixture);
    // The expected totals below are per-return amounts times two, so they hold only for a fixture
    // with exactly two returns.
    ASSERT_EQ(count_op(in, kOpReturn), 2u);
    Words out;
    ASSERT_TRUE(ex::spirv_hdr_tonemap_lut(in, 5.0f, out));
    EXPECT_EQ(out[3], in[3] + 9 + 48);
    EXPECT_EQ(entry_point_words(out), entry_point_words(in) + c.interface_rise);
    EXPECT_EQ(count_op(out, kOpVariable), count_op(in, kOpVariable) + 3);
    // Three saves after the Fma, three scaled stores per return.
    EXPECT_EQ(count_op(out, kOpStore), count_op(in, kOpStore) + 3 + 2 * 3);
    // One Exp, one SmoothStep and five FMax go before each of the two returns.
    EXPECT_EQ(count_ext(out, kExp), 2u);
    EXPECT_EQ(count_ext(out, kSmoothStep), 2u);
    EXPECT_EQ(count_ext(out, kFMax), 2u * 5);
    // ratio - 1 and -1 / (ratio - 1) among the new constants.
    bool gain = false, rate = false;
    for (const Op& o : ops(out)) {
      // Constants with ids under the old bound were in the shader already and must not satisfy the
      // check.
      if (o.opcode != kOpConstant || o.w[2] < in[3]) continue;
      // A constant's word holds the raw float bits. With ratio 5 the values are 4 and -1 / 4 =
      // -0.25, both exact in binary, so comparing bits works.
      gain |= o.w[3] == std::bit_cast<uint32_t>(4.0f);
      rate |= o.w[3] == std::bit_cast<uint32_t>(-0.25f);
    }
    EXPECT_TRUE(gain && rate);
    EXPECT_TRUE(spirv_valid(out));
  }
}

// `bytes` must be at least the module's present size, or the unsigned subtraction wraps. 70000
// bytes give 17500 words; the id bound stays as it was, since OpNop has no result.
Words padded(Words w, size_t bytes) {
  // OpNop words before the last instruction (OpFunctionEnd).
  w.insert(w.end() - 1, bytes / 4 - w.size(), 0x00010000u);
  return w;
}

TEST(TonemapVariants, RefuseWhatIsNotTheGamesToneMap) {
  const Words curve = load_spv("curve13");
  const Words lut = load_spv("lut13");
  Words zero_count = curve;
  // Word 5 is the first instruction after the header and its high half is the word count. With
  // that at 0, a walk that steps by word count would never advance.
  zero_count[5] &= 0xffffu;
  Words past_end = lut;
  // The last word becomes an OpFunctionEnd (56) that claims 20 words where only one is left.
  past_end.back() = (20u << 16) | 56u;

  struct Refusal {
    const char* name;
    Words words;
    bool curve;  // false: the LUT variant
    // Read for the LUT rows only. At 1.0 the constant -1 / (ratio - 1) has no finite value, and at
    // 1.0005 it would be about -2000.
    float ratio;
  };
  const Refusal cases[] = {
      {"three lookups", load_spv("curve_three_lookups"), true, 0},
      {"one lookup", load_spv("curve_one_lookup"), true, 0},
      {"ratio 1.0", lut, false, 1.0f},
      {"ratio just above 1", lut, false, 1.0005f},
      {"word count 0, curve", zero_count, true, 0},
      {"word count 0, LUT", [&] { Words w = lut; w[5] &= 0xffffu; return w; }(), false, 5.0f},
      {"instruction past the end", past_end, false, 5.0f},
      {"curve shape to the LUT variant", curve, false, 5.0f},
      {"LUT shape to the curve variant", lut, true, 0},
      {"not SPIR-V", Words(32, 0x12345678u), true, 0},
  };
  for (const Refusal& c : cases) {
    Words out;
    const bool made = c.curve ? ex::spirv_hdr_tonemap(c.words, out) : ex::spirv_hdr_tonemap_lut(c.words, c.ratio, out);
    EXPECT_FALSE(made) << c.name;
  }

  // A curve candidate past 64 KiB gets only the LUT variant, which at
  // peak ratio 1.0 refuses.
  ex::HdrState s = ex::hdr_state();
  // The HDR state is shared by the whole process, so it is switched off again at the end for the
  // tests that follow.
  s.active = 1;
  s.peak_ratio = 1.0f;
  ex::hdr_set_state(s);
  Words out;
  const Words big = padded(curve, 70000);
  EXPECT_TRUE(ex::spirv_hdr_tonemap(big, out));  // the shape still holds
  EXPECT_FALSE(ex::hdr_tonemap_variant(big, "big", out));
  EXPECT_FALSE(ex::hdr_is_tonemap(big, "big"));
  s.active = 0;
  ex::hdr_set_state(s);
}

// A file that cannot be opened reads as empty text, so the counts taken from it come out 0 and the
// expectations fail.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TonemapVariants, ChoiceFollowsTheHdrStateAndLogsOncePerKey) {
  // The process id keeps test processes running side by side from writing to one file. The log
  // options take a bare pointer into this string, which lives until the test ends.
  const std::string log = (std::filesystem::temp_directory_path() / ("tonemap_" + std::to_string(getpid()) + ".log")).string();
  zolt::LogOptions o;
  o.path = log.c_str();
  o.echo_stderr = 0;
  o.keep_previous = 0;
  zolt::log_init(o);

  const Words curve = load_spv("curve13"), lut = load_spv("lut16");
  ex::HdrState s = ex::hdr_state();
  s.active = 0;
  s.peak_ratio = 5.0f;
  ex::hdr_set_state(s);
  Words out;
  EXPECT_FALSE(ex::hdr_tonemap_variant(curve, "curve-key", out));
  EXPECT_FALSE(ex::hdr_tonemap_variant(lut, "lut-key", out));

  // The same two keys were refused a moment ago with HDR off. They must succeed now, so a refusal
  // for that reason may not be remembered.
  s.active = 1;
  ex::hdr_set_state(s);
  // The second round must hand out the variant again, while the counts below allow just one log
  // line per key.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ex::hdr_tonemap_variant(curve, "curve-key", out));
    EXPECT_EQ(out[3], curve[3] + 5);
    ASSERT_TRUE(ex::hdr_tonemap_variant(lut, "lut-key", out));
    EXPECT_EQ(out[3], lut[3] + 9 + 48);
  }
  // A big LUT module skips the curve variant and still gets the LUT one.
  ASSERT_TRUE(ex::hdr_tonemap_variant(padded(lut, 70000), "big-lut", out));
  s.active = 0;
  ex::hdr_set_state(s);
  // Lines still waiting in the logger would be missing from the file read next.
  zolt::log_flush();
  const std::string text = read_all(log);
  EXPECT_EQ(occurrences(text, "tone-map shader curve-key: HDR variant made (curve, peak ratio 5.00)"), 1u) << text;
  EXPECT_EQ(occurrences(text, "tone-map shader lut-key: HDR variant made (LUT highlights extended, peak ratio 5.00)"),
            1u)
      << text;
  EXPECT_EQ(occurrences(text, "tone-map shader big-lut:"), 1u) << text;
  std::filesystem::remove(log);
}

TEST(TonemapVariants, RecognitionRunsOncePerKeyWhateverTheHdrState) {
  // These keys are used by no other test here. An answer kept from an earlier test in the same
  // process would otherwise decide the result.
  const Words curve = load_spv("curve13"), lut = load_spv("lut13"), other = load_spv("curve_one_lookup");
  EXPECT_TRUE(ex::hdr_is_tonemap(curve, "is-curve"));
  EXPECT_TRUE(ex::hdr_is_tonemap(lut, "is-lut"));
  EXPECT_FALSE(ex::hdr_is_tonemap(other, "is-other"));
  // The answers are kept by key: other words under a known key change nothing.
  EXPECT_TRUE(ex::hdr_is_tonemap(other, "is-curve"));
  // A kept "no" holds as firmly as a kept "yes", even for words that would pass under a fresh key.
  EXPECT_FALSE(ex::hdr_is_tonemap(curve, "is-other"));
}

}  // namespace
}  // namespace pictest
