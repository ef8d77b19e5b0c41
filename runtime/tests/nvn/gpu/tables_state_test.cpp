// The state objects and builders through their thunks, as the game calls
// them: the bytes SetDefaults writes, the truncations of the setters and
// getters, and random settings decoding back to what was set.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nvn/front/api_builders.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/api_state.h"
#include "nvn/gpu/tables_game.h"

namespace zolt::nvn::gpu {
namespace {

using tables_test::Game;

// Gives the low `bytes` bytes of `word`, lowest first, so le(0x10000, 8) is 00 00 01 00 00 00 00
// 00. `bytes` must not exceed 8: a shift of a 64-bit word by 64 or more is undefined.
std::vector<uint8_t> le(uint64_t word, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
  return out;
}

// Takes `a` by value, so the caller's vector is untouched and the joined copy is what comes back.
// The result has to be assigned, as the queue and window tables below do.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Raw storage that stands in for whichever state or builder object a test needs. The 0xA5 fill
// makes a byte that an entry point failed to write, or wrote past the object's end, show up in a
// comparison. At 128 bytes it is twice the largest default image checked here, which leaves room
// to see an overrun, and the 8-byte alignment suits the 64-bit fields.
struct Object {
  alignas(8) uint8_t bytes[128];
  Object() { std::memset(bytes, 0xA5, sizeof bytes); }
  void* p() { return bytes; }
  template <class T>
  T at(size_t offset) const {
    // Copying through memcpy reads a word at any offset without breaking the aliasing or alignment
    // rules. The value comes out in host byte order, so the word constants in these tests assume a
    // little-endian host.
    T v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  }
};

// Each case pairs an entry point with the exact bytes it must leave at the start of the object.
// The length of that byte list also serves as the object's size: the bytes after it must still
// hold the fill.
TEST(NvnStateDefaults, EverySetDefaultsWritesTheConsoleBytesAndNothingPastThem) {
  // The queue builder's defaults, field by field.
  std::vector<uint8_t> queue = cat(zeros(16), le(0x10000, 8));
  // With the sixteen zeros and the first word before it, this lands at offset 24. The later pieces
  // follow at 32, 40, 52 and 56, and the whole image is 64 bytes. The pieces carry no offsets of
  // their own, so changing the length of one moves all that follow.
  queue = cat(queue, le(0x40000, 8));
  queue = cat(queue, le(0x4000, 8));
  queue = cat(queue, zeros(12));  // flush threshold, flags
  queue = cat(queue, le(100, 4));
  queue = cat(queue, zeros(8));
  // The single 1 sits in the four bytes at offset 52, and the trailing eight zeros bring the image
  // to 64 bytes.
  std::vector<uint8_t> window = cat(zeros(52), le(1, 4));
  window = cat(window, zeros(8));
  const struct {
    const char* entry;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"nvnBlendStateSetDefaults", {0x20, 0x02, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
      {"nvnColorStateSetDefaults", {0x00, 0x03, 0x08, 0x00}},
      {"nvnChannelMaskStateSetDefaults", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"nvnDepthStencilStateSetDefaults", {0x22, 0x88, 0x11, 0x11, 0x11, 0x00, 0x00, 0x00}},
      {"nvnPolygonStateSetDefaults", {0x00, 0x01, 0x02, 0x00}},
      {"nvnMultisampleStateSetDefaults", cat({1, 0, 1, 0, 0, 0, 0, 0}, std::vector<uint8_t>(16, 0x88))},
      {"nvnVertexAttribStateSetDefaults", zeros(4)},
      {"nvnVertexStreamStateSetDefaults", zeros(8)},
      {"nvnDeviceBuilderSetDefaults", zeros(64)},
      {"nvnQueueBuilderSetDefaults", queue},
      {"nvnWindowBuilderSetDefaults", window},
      {"nvnMemoryPoolBuilderSetDefaults", zeros(64)},
      {"nvnBufferBuilderSetDefaults", zeros(64)},
      {"nvnEventBuilderSetDefaults", zeros(32)},
  };
  Game g;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A new object for each case brings the fill back, so bytes written by the previous entry
    // point cannot hide a missing write.
    Object o;
    g(c.entry, {o.p()});
    EXPECT_EQ(std::vector<uint8_t>(o.bytes, o.bytes + c.bytes.size()), c.bytes);
    // ASSERT rather than EXPECT: the first stray byte ends the whole test, so a long overrun gives
    // one message and not dozens. The cases after it do not run then.
    for (size_t i = c.bytes.size(); i < sizeof o.bytes; ++i) ASSERT_EQ(o.bytes[i], 0xA5) << "byte " << i;
  }
  // The words as the game would compare them.
  Object blend, ds;
  g("nvnBlendStateSetDefaults", {blend.p()});
  g("nvnDepthStencilStateSetDefaults", {ds.p()});
  // Read as one little-endian word, the bytes 20 02 01 02 01 01 01 00 are 0x0001010102010220. This
  // ties the constant to the same image as the table above.
  EXPECT_EQ(blend.at<uint64_t>(0), gpu::kBlendDefault);
  // The bytes 22 88 11 11 11 00 00 00 read as 0x0000001111118822.
  EXPECT_EQ(ds.at<uint64_t>(0), gpu::kDepthStencilDefault);
}

// One behaviour per case: the calls, then what the object or the getters
// must show.
struct Truncation {
  // Given to SCOPED_TRACE, so a failed expectation inside the lambda names the behaviour it
  // belongs to.
  const char* name;
  // Gets the Game shared by the cases and an Object still full of 0xA5. The lambda has to call the
  // matching SetDefaults first, because the setters change single fields and leave the other bits
  // as they find them.
  std::function<void(Game&, Object&)> run;
};

TEST(NvnStateSetters, KeepTheWidthOfTheirFieldsAndIgnoreOutOfRangeIndices) {
  const Truncation cases[] = {
      {"blend target 8 is ignored",
       [](Game& g, Object& o) {
         g("nvnBlendStateSetDefaults", {o.p()});
         g("nvnBlendStateSetBlendTarget", {o.p(), 5});
         // 8 is the first index past the eight targets and -1 is the negative side. Were the index
         // masked to three bits instead, 8 would store 0 and -1 would store 7, and the 5 set
         // before would be lost.
         g("nvnBlendStateSetBlendTarget", {o.p(), 8});
         g("nvnBlendStateSetBlendTarget", {o.p(), -1});
         EXPECT_EQ(g("nvnBlendStateGetBlendTarget", {o.p()}), 5u);
         EXPECT_EQ(o.bytes[0], 0x25);  // premultiplied source kept
       }},
      {"advanced overlap keeps two bits, the enables one",
       [](Game& g, Object& o) {
         g("nvnBlendStateSetDefaults", {o.p()});
         // 7 is 0b111; the two bits kept give 3, stored at bits 3 and 4, which is 0x18. The
         // default byte is 0x20, so clearing the premultiplied flag takes bit 5 away and leaves
         // exactly 0x18.
         g("nvnBlendStateSetAdvancedOverlap", {o.p(), 7});
         g("nvnBlendStateSetAdvancedNormalizedDst", {o.p(), 0x100});  // low byte zero: false
         g("nvnBlendStateSetAdvancedPremultipliedSrc", {o.p(), 0});
         EXPECT_EQ(o.bytes[0], 0x18);
         EXPECT_EQ(g("nvnBlendStateGetAdvancedOverlap", {o.p()}), 3u);
       }},
      {"SetFormat(0x1FF, 0x40000) keeps the stream index",
       [](Game& g, Object& o) {
         g("nvnVertexAttribStateSetDefaults", {o.p()});
         g("nvnVertexAttribStateSetStreamIndex", {o.p(), 0x3B});  // low 5 bits: 27
         g("nvnVertexAttribStateSetFormat", {o.p(), 0x1FF, 0x40000});
         // The word holds the format in bits 0 to 7, the stream index in bits 8 to 12 and the
         // offset in bits 14 to 31. 0x1FF loses its ninth bit and becomes 0xFF. 0x40000 is bit 18
         // alone, just past the 18-bit offset field, so it becomes 0 and does not spill elsewhere.
         EXPECT_EQ(o.at<uint32_t>(0), 0xFFu | 27u << 8);
         // Both start at -1, a value neither field can give back, so a getter that wrote nothing
         // would be noticed.
         int32_t format = -1, offset = -1;
         g("nvnVertexAttribStateGetFormat", {o.p(), &format, &offset});
         EXPECT_EQ(format, 0xFF);
         EXPECT_EQ(offset, 0);
         EXPECT_EQ(g("nvnVertexAttribStateGetStreamIndex", {o.p()}), 27u);
         // 0x3FFFF is the largest offset that fits. The word becomes 0xFFFFDB03: the offset fills
         // the top 18 bits, 27 << 8 is 0x1B00, and the old format 0xFF is replaced by 3, not
         // merged with it.
         g("nvnVertexAttribStateSetFormat", {o.p(), 3, 0x3FFFF});
         EXPECT_EQ(o.at<uint32_t>(0), 3u | 27u << 8 | 0x3FFFFu << 14);
       }},
      {"coverage-to-colour output 9 stores 1",
       [](Game& g, Object& o) {
         g("nvnMultisampleStateSetDefaults", {o.p()});
         g("nvnMultisampleStateSetCoverageToColorOutput", {o.p(), 9});
         // The output takes three bits at the top of byte 3. 9 is 0b1001, so 1 remains and the
         // byte is 0x20.
         EXPECT_EQ(o.bytes[3], 1 << 5);
         EXPECT_EQ(g("nvnMultisampleStateGetCoverageToColorOutput", {o.p()}), 1u);
       }},
      {"channel-mask index 9 reads four zeros, index 8 writes nothing",
       [](Game& g, Object& o) {
         g("nvnChannelMaskStateSetDefaults", {o.p()});
         g("nvnChannelMaskStateSetChannelMask", {o.p(), 8, 0, 0, 0, 0});
         EXPECT_EQ(o.at<uint32_t>(0), 0xFFFFFFFFu);
         // Each target has four bits, with the first channel lowest, so target 2 owns bits 8 to
         // 11. The flags 1, 0, 0, 1 make the nibble 9, and the word goes from 0xFFFFFFFF to
         // 0xFFFFF9FF.
         g("nvnChannelMaskStateSetChannelMask", {o.p(), 2, 1, 0, 0x200, 1});  // 0x200: low byte zero
         EXPECT_EQ(o.at<uint32_t>(0), 0xFFFFF9FFu);
         // Sevens cannot come from a channel flag, so the zeros expected below prove that the
         // getter writes its outputs even for an index out of range.
         uint8_t out[4] = {7, 7, 7, 7};
         g("nvnChannelMaskStateGetChannelMask", {o.p(), 9, &out[0], &out[1], &out[2], &out[3]});
         EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(4, 0));
         // A null output is skipped and the others are still filled. out[1] is not touched by this
         // call: the 0 expected there is left from the read of index 9.
         g("nvnChannelMaskStateGetChannelMask", {o.p(), 2, &out[0], nullptr, &out[2], &out[3]});
         EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 0, 0, 1}));
       }},
      {"colour blend enable ignores index 8 and reads it as 0",
       [](Game& g, Object& o) {
         g("nvnColorStateSetDefaults", {o.p()});
         g("nvnColorStateSetBlendEnable", {o.p(), 8, 1});
         // Bit i of byte 0 belongs to target i, so index 7 gives 0x80. Any trace of the ignored
         // index 8 would show as a further bit in that byte.
         g("nvnColorStateSetBlendEnable", {o.p(), 7, 1});
         EXPECT_EQ(o.bytes[0], 0x80);
         EXPECT_EQ(g("nvnColorStateGetBlendEnable", {o.p(), 7}), 1u);
         EXPECT_EQ(g("nvnColorStateGetBlendEnable", {o.p(), 8}), 0u);
       }},
      {"stencil face 3 sets both, get(3) reads front, face 0 writes nothing",
       [](Game& g, Object& o) {
         g("nvnDepthStencilStateSetDefaults", {o.p()});
         // The face is a bit mask: 1 is front, 2 is back, 3 is both. After these three calls front
         // is 4 and back is 6, and the call with face 0 has changed neither.
         g("nvnDepthStencilStateSetStencilFunc", {o.p(), 3, 4});
         g("nvnDepthStencilStateSetStencilFunc", {o.p(), 2, 6});
         g("nvnDepthStencilStateSetStencilFunc", {o.p(), 0, 1});
         EXPECT_EQ(g("nvnDepthStencilStateGetStencilFunc", {o.p(), 3}), 4u);
         EXPECT_EQ(g("nvnDepthStencilStateGetStencilFunc", {o.p(), 0}), 4u);
         EXPECT_EQ(g("nvnDepthStencilStateGetStencilFunc", {o.p(), 2}), 6u);
         g("nvnDepthStencilStateSetStencilOp", {o.p(), 2, 0x12, 3, 4});  // fail keeps its low nibble
         g("nvnDepthStencilStateSetStencilOp", {o.p(), 0, 7, 7, 7});
         // From the lowest nibble up: 2 and 2 are the untouched enables and depth function, 4 and
         // 6 the front and back stencil functions, 1 1 1 the front operations, and 2 3 4 the back
         // ones. The 0x12 stored as 2 has not leaked into its neighbour, and the sevens sent to
         // face 0 appear nowhere.
         EXPECT_EQ(o.at<uint64_t>(0), 0x0000004321116422ull);
         int32_t fail = 0, dfail = 0, dpass = 0;
         g("nvnDepthStencilStateGetStencilOp", {o.p(), 3, &fail, &dfail, &dpass});
         EXPECT_EQ((std::vector<int32_t>{fail, dfail, dpass}), (std::vector<int32_t>{1, 1, 1}));
         // With a null second output, `dfail` keeps the 1 from the call before, although the back
         // face holds 3 there.
         g("nvnDepthStencilStateGetStencilOp", {o.p(), 2, &fail, nullptr, &dpass});
         EXPECT_EQ((std::vector<int32_t>{fail, dfail, dpass}), (std::vector<int32_t>{2, 1, 4}));
       }},
      {"depth-stencil enables take bit 0",
       [](Game& g, Object& o) {
         g("nvnDepthStencilStateSetDefaults", {o.p()});
         g("nvnDepthStencilStateSetDepthWriteEnable", {o.p(), 2});  // bit 0 clear
         g("nvnDepthStencilStateSetDepthTestEnable", {o.p(), 3});
         g("nvnDepthStencilStateSetDepthFunc", {o.p(), 0x17});
         // The depth function is the high nibble, and 0x17 is cut to 7. Bit 0 is the depth test,
         // on because 3 has bit 0 set. Bit 1 is the depth write, on by default and now off because
         // 2 has bit 0 clear.
         EXPECT_EQ(o.bytes[0], 0x71);
       }},
      {"sample locations start 14 count 5 write bytes 22 and 23 only",
       [](Game& g, Object& o) {
         g("nvnMultisampleStateSetDefaults", {o.p()});
         const float pos[10] = {0.5f, 0.25f, 1.0f, -1.0f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
         // The sixteen locations are one byte each from byte 8 on, so start 14 leaves room for
         // two. The count of 5 is cut to that, and the last three pairs of `pos` are dropped.
         g("nvnMultisampleStateSetSampleLocations", {o.p(), 14, 5, pos});
         std::vector<uint8_t> want = cat({1, 0, 1, 0, 0, 0, 0, 0}, std::vector<uint8_t>(16, 0x88));
         // x is the low nibble and y the high one, in sixteenths. 0.5 and 0.25 give 8 and 4, so
         // 0x48; 1.0 is clamped to 15 and -1.0 to 0, so 0x0F.
         want[22] = 0x48;
         want[23] = 0x0F;
         EXPECT_EQ(std::vector<uint8_t>(o.bytes, o.bytes + 24), want);
         // The object is 24 bytes long, so this is the first byte a write for location 16 would
         // hit.
         EXPECT_EQ(o.bytes[24], 0xA5);
         // Refused: start 16, count 0, a negative start, a null array.
         g("nvnMultisampleStateSetSampleLocations", {o.p(), 16, 1, pos});
         g("nvnMultisampleStateSetSampleLocations", {o.p(), 0, 0, pos});
         g("nvnMultisampleStateSetSampleLocations", {o.p(), -1, 4, pos});
         g("nvnMultisampleStateSetSampleLocations", {o.p(), 0, 4, nullptr});
         EXPECT_EQ(std::vector<uint8_t>(o.bytes, o.bytes + 24), want);
       }},
      {"multisample enables store bit 0 in a whole byte and decode the byte",
       [](Game& g, Object& o) {
         g("nvnMultisampleStateSetDefaults", {o.p()});
         g("nvnMultisampleStateSetMultisampleEnable", {o.p(), 2});
         g("nvnMultisampleStateSetAlphaToCoverageEnable", {o.p(), 3});
         // 2 has bit 0 clear and stores 0; 3 has it set and stores 1, not 3.
         EXPECT_EQ(o.bytes[0], 0);
         EXPECT_EQ(o.bytes[1], 1);
         o.bytes[2] = 2;  // a byte the game wrote itself
         // The getter looks at bit 0 only and returns 0 for a byte of 2, while decode takes any
         // nonzero byte as true. The setters store just 0 or 1, so the two differ only for bytes
         // written directly, as here.
         EXPECT_EQ(g("nvnMultisampleStateGetAlphaToCoverageDither", {o.p()}), 0u);
         EXPECT_TRUE(front::decode(reinterpret_cast<NVNmultisampleState*>(o.p())).alpha_to_coverage_dither);
         int32_t w = 0, h = 0;
         g("nvnMultisampleStateGetSampleLocationsGrid", {o.p(), &w, &h});
         EXPECT_EQ(w, 1);
         EXPECT_EQ(h, 1);
       }},
      {"vertex stream stride keeps 32 bits",
       [](Game& g, Object& o) {
         g("nvnVertexStreamStateSetDefaults", {o.p()});
         // Bit 32 is set on purpose: only the low half, 0x40, is stored. The divisor set next is
         // read back as well, which shows that the wide stride did not run into it.
         g("nvnVertexStreamStateSetStride", {o.p(), 0x1'0000'0040ull});
         g("nvnVertexStreamStateSetDivisor", {o.p(), 0xFFFFFFFFu});
         EXPECT_EQ(g("nvnVertexStreamStateGetStride", {o.p()}), 0x40u);
         EXPECT_EQ(g("nvnVertexStreamStateGetDivisor", {o.p()}), 0xFFFFFFFFu);
       }},
  };
  Game g;
  for (const Truncation& c : cases) {
    SCOPED_TRACE(c.name);
    Object o;
    c.run(g, o);
  }
}

TEST(NvnStateDecode, TheDefaultDepthStencilWord) {
  Game g;
  Object o;
  g("nvnDepthStencilStateSetDefaults", {o.p()});
  // decode reads the object's bytes directly and does not go through a thunk, so this checks the
  // layout the decoder assumes against what SetDefaults wrote. In 0x1111118822 the low byte 0x22
  // means depth function 2 with only the write flag set.
  const gpu::DepthStencilStateInfo d = front::decode(reinterpret_cast<NVNdepthStencilState*>(o.p()));
  EXPECT_FALSE(d.depth_test);
  EXPECT_TRUE(d.depth_write);
  EXPECT_EQ(d.depth_func, 2u);
  EXPECT_FALSE(d.stencil_test);
  EXPECT_EQ(d.front_stencil_func, 8u);
  EXPECT_EQ(d.back_stencil_func, 8u);
  // Index 0 is the front face and 1 the back one, whereas the entry points name them 1 and 2.
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(d.stencil_fail_op[f], 1u);
    EXPECT_EQ(d.depth_fail_op[f], 1u);
    EXPECT_EQ(d.depth_pass_op[f], 1u);
  }
}

// The position times 16 is cut to a whole number and kept within 0 to 15. 0.93 gives 14.88 and so
// 14, where rounding would give 15; 0.0624 gives 0.9984 and so 0. NaN must give 0 and 1e30 must
// give 15, so the limits have to apply before the conversion to an integer, which is undefined for
// such values.
TEST(NvnStateSampleLocations, QuantiseToSixteenthsClampedAndTruncated) {
  const struct {
    float position;
    uint8_t q;
  } cases[] = {{0.5f, 8}, {0.25f, 4}, {1.0f, 15}, {-1.0f, 0}, {0.0f, 0}, {0.9375f, 15}, {0.93f, 14},
               {0.0624f, 0}, {0.0625f, 1}, {__builtin_nanf(""), 0}, {1e30f, 15}};
  for (const auto& c : cases) EXPECT_EQ(front::quantize_sample_location(c.position), c.q) << c.position;
}

// --- random settings decode back -------------------------------------------------

class Random {
 public:
  // The seed is fixed, so a failing round comes back on the next run with the same standard
  // library. Adding, removing or moving a draw changes the values of all the draws after it.
  explicit Random(uint32_t seed) : rng_(seed) {}
  // The distribution includes both ends, hence n - 1. `n` must be at least 1: for 0 the
  // subtraction wraps and the result could be any 32-bit number.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool flip() { return below(2) != 0; }
  uint64_t any64() { return (static_cast<uint64_t>(rng_()) << 32) | rng_(); }

 private:
  std::mt19937 rng_;
};

constexpr int kRounds = 60;

// Each block picks values, sets them through the thunks, and compares the decoded structure with
// the picks. The picks stay within the width of their fields, so the result must be equal, not
// merely truncated alike; the cases above cover values that do not fit.
TEST(NvnStateRoundTrip, RandomSettingsOfEveryStateDecodeBackEqual) {
  Game g;
  Random r(20261215);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The blocks of a round share this object, so each starts with SetDefaults over the bytes of
    // the state before it. A default that left a byte unwritten would let old settings through
    // here.
    Object o;
    {
      const uint32_t target = r.below(8), sc = r.below(256), dc = r.below(256), sa = r.below(256),
                     da = r.below(256), ce = r.below(256), ae = r.below(256), mode = r.below(256),
                     overlap = r.below(4);
      const bool pre = r.flip(), norm = r.flip();
      g("nvnBlendStateSetDefaults", {o.p()});
      g("nvnBlendStateSetBlendTarget", {o.p(), target});
      g("nvnBlendStateSetBlendFunc", {o.p(), sc, dc, sa, da});
      g("nvnBlendStateSetBlendEquation", {o.p(), ce, ae});
      g("nvnBlendStateSetAdvancedMode", {o.p(), mode});
      g("nvnBlendStateSetAdvancedOverlap", {o.p(), overlap});
      g("nvnBlendStateSetAdvancedPremultipliedSrc", {o.p(), pre});
      g("nvnBlendStateSetAdvancedNormalizedDst", {o.p(), norm});
      const gpu::BlendStateInfo b = front::decode(reinterpret_cast<NVNblendState*>(o.p()));
      EXPECT_EQ((std::vector<uint32_t>{b.blend_target, b.src_color, b.dst_color, b.src_alpha, b.dst_alpha,
                                       b.color_equation, b.alpha_equation, b.advanced_mode, b.advanced_overlap}),
                (std::vector<uint32_t>{target, sc, dc, sa, da, ce, ae, mode, overlap}));
      EXPECT_EQ(b.advanced_premultiplied_src, pre);
      EXPECT_EQ(b.advanced_normalized_dst, norm);
      // Target, overlap and the two flags fill the low seven bits of byte 0; bit 7 has no field
      // and must stay clear for any setting.
      EXPECT_EQ(o.bytes[0] & 0x80, 0);
      int32_t f[4] = {};
      g("nvnBlendStateGetBlendFunc", {o.p(), &f[0], &f[1], &f[2], &f[3]});
      EXPECT_EQ((std::vector<int32_t>(f, f + 4)), (std::vector<int32_t>{int(sc), int(dc), int(sa), int(da)}));
    }
    {
      const uint32_t mask = r.below(256), logic = r.below(16), alpha = r.below(9);
      g("nvnColorStateSetDefaults", {o.p()});
      // The eight calls each own one bit of the mask, so a call that disturbed its neighbours
      // would break the equality below.
      for (int i = 0; i < 8; ++i) g("nvnColorStateSetBlendEnable", {o.p(), i, (mask >> i) & 1});
      g("nvnColorStateSetLogicOp", {o.p(), logic});
      g("nvnColorStateSetAlphaTest", {o.p(), alpha});
      const gpu::ColorStateInfo c = front::decode(reinterpret_cast<NVNcolorState*>(o.p()));
      EXPECT_EQ(c.blend_enable_mask, mask);
      EXPECT_EQ(c.logic_op, logic);
      EXPECT_EQ(c.alpha_test, alpha);
    }
    {
      uint8_t want[8];
      g("nvnChannelMaskStateSetDefaults", {o.p()});
      for (int i = 0; i < 8; ++i) {
        // Bits 0 to 3 are passed as the four channel arguments in that order. The defaults have
        // all channels on, so the setter has to clear bits here, not only set them.
        want[i] = static_cast<uint8_t>(r.below(16));
        g("nvnChannelMaskStateSetChannelMask",
          {o.p(), i, want[i] & 1, (want[i] >> 1) & 1, (want[i] >> 2) & 1, (want[i] >> 3) & 1});
      }
      const gpu::ChannelMaskStateInfo m = front::decode(reinterpret_cast<NVNchannelMaskState*>(o.p()));
      EXPECT_EQ(std::vector<uint8_t>(m.mask, m.mask + 8), std::vector<uint8_t>(want, want + 8));
    }
    {
      const bool test = r.flip(), write = r.flip(), stencil = r.flip();
      const uint32_t func = r.below(16), ff = r.below(16), bf = r.below(16);
      uint32_t ops[2][3];
      for (auto& face : ops) {
        for (uint32_t& op : face) op = r.below(16);
      }
      g("nvnDepthStencilStateSetDefaults", {o.p()});
      g("nvnDepthStencilStateSetDepthTestEnable", {o.p(), test});
      g("nvnDepthStencilStateSetDepthWriteEnable", {o.p(), write});
      g("nvnDepthStencilStateSetStencilTestEnable", {o.p(), stencil});
      g("nvnDepthStencilStateSetDepthFunc", {o.p(), func});
      // The faces are set one at a time with separate values, which would expose a setter that
      // wrote both or swapped them.
      g("nvnDepthStencilStateSetStencilFunc", {o.p(), 1, ff});
      g("nvnDepthStencilStateSetStencilFunc", {o.p(), 2, bf});
      g("nvnDepthStencilStateSetStencilOp", {o.p(), 1, ops[0][0], ops[0][1], ops[0][2]});
      g("nvnDepthStencilStateSetStencilOp", {o.p(), 2, ops[1][0], ops[1][1], ops[1][2]});
      const gpu::DepthStencilStateInfo d = front::decode(reinterpret_cast<NVNdepthStencilState*>(o.p()));
      EXPECT_EQ((std::vector<bool>{d.depth_test, d.depth_write, d.stencil_test}),
                (std::vector<bool>{test, write, stencil}));
      EXPECT_EQ((std::vector<uint32_t>{d.depth_func, d.front_stencil_func, d.back_stencil_func}),
                (std::vector<uint32_t>{func, ff, bf}));
      for (int f = 0; f < 2; ++f) {
        EXPECT_EQ((std::vector<uint32_t>{d.stencil_fail_op[f], d.depth_fail_op[f], d.depth_pass_op[f]}),
                  (std::vector<uint32_t>{ops[f][0], ops[f][1], ops[f][2]}));
      }
      // One byte of flags and depth function, one of stencil functions and six nibbles of
      // operations make 40 bits. The upper 24 must stay zero, as must bit 3 of byte 0, checked
      // next.
      EXPECT_EQ(o.at<uint64_t>(0) >> 40, 0u);
      EXPECT_EQ(o.bytes[0] & 8, 0);
    }
    {
      // The four polygon settings have a whole byte each, so the full range of 0 to 255 has to
      // survive.
      const uint32_t v[4] = {r.below(256), r.below(256), r.below(256), r.below(256)};
      g("nvnPolygonStateSetDefaults", {o.p()});
      g("nvnPolygonStateSetCullFace", {o.p(), v[0]});
      g("nvnPolygonStateSetFrontFace", {o.p(), v[1]});
      g("nvnPolygonStateSetPolygonMode", {o.p(), v[2]});
      g("nvnPolygonStateSetPolygonOffsetEnables", {o.p(), v[3]});
      const gpu::PolygonStateInfo p = front::decode(reinterpret_cast<NVNpolygonState*>(o.p()));
      EXPECT_EQ((std::vector<uint32_t>{p.cull_face, p.front_face, p.polygon_mode, p.offset_enables}),
                (std::vector<uint32_t>(v, v + 4)));
    }
    {
      const bool ms = r.flip(), a2c = r.flip(), dither = r.flip(), c2c = r.flip(), sl = r.flip(), grid = r.flip();
      const uint32_t samples = r.below(256), raster = r.below(256), mod = r.below(4), out = r.below(8);
      g("nvnMultisampleStateSetDefaults", {o.p()});
      g("nvnMultisampleStateSetMultisampleEnable", {o.p(), ms});
      g("nvnMultisampleStateSetAlphaToCoverageEnable", {o.p(), a2c});
      g("nvnMultisampleStateSetAlphaToCoverageDither", {o.p(), dither});
      g("nvnMultisampleStateSetSamples", {o.p(), samples});
      g("nvnMultisampleStateSetRasterSamples", {o.p(), raster});
      g("nvnMultisampleStateSetCoverageModulationMode", {o.p(), mod});
      g("nvnMultisampleStateSetCoverageToColorEnable", {o.p(), c2c});
      g("nvnMultisampleStateSetCoverageToColorOutput", {o.p(), out});
      g("nvnMultisampleStateSetSampleLocationsEnable", {o.p(), sl});
      g("nvnMultisampleStateSetSampleLocationsGridEnable", {o.p(), grid});
      const gpu::MultisampleStateInfo m = front::decode(reinterpret_cast<NVNmultisampleState*>(o.p()));
      EXPECT_EQ((std::vector<bool>{m.multisample_enable, m.alpha_to_coverage, m.alpha_to_coverage_dither,
                                   m.coverage_to_color, m.sample_locations, m.sample_locations_grid}),
                (std::vector<bool>{ms, a2c, dither, c2c, sl, grid}));
      EXPECT_EQ((std::vector<uint32_t>{m.samples, m.raster_samples, m.coverage_modulation_mode,
                                       m.coverage_to_color_output}),
                (std::vector<uint32_t>{samples, raster, mod, out}));
      // A few of the getters are checked against the same picks, since they read the bytes on
      // their own path and could disagree with decode.
      EXPECT_EQ((std::vector<uint32_t>{uint32_t(g("nvnMultisampleStateGetMultisampleEnable", {o.p()})),
                                       uint32_t(g("nvnMultisampleStateGetSamples", {o.p()})),
                                       uint32_t(g("nvnMultisampleStateGetCoverageToColorOutput", {o.p()})),
                                       uint32_t(g("nvnMultisampleStateGetSampleLocationsGridEnable", {o.p()}))}),
                (std::vector<uint32_t>{ms, samples, out, grid}));
      // Bytes 6 and 7 lie between the settings and the sample locations and belong to no field.
      EXPECT_EQ(o.at<uint16_t>(6), 0);
    }
    {
      const uint32_t format = r.below(256), stream = r.below(32), offset = r.below(1u << 18);
      g("nvnVertexAttribStateSetDefaults", {o.p()});
      g("nvnVertexAttribStateSetStreamIndex", {o.p(), stream});
      g("nvnVertexAttribStateSetFormat", {o.p(), format, static_cast<uint64_t>(offset)});
      const gpu::VertexAttribStateInfo a = front::decode(reinterpret_cast<NVNvertexAttribState*>(o.p()));
      EXPECT_EQ(a.format, format);
      EXPECT_EQ(a.relative_offset, offset);
      EXPECT_EQ(a.stream_index, stream);
      // Bit 13 is the gap between the stream index and the offset; it catches either field being
      // one bit too wide.
      EXPECT_EQ(o.at<uint32_t>(0) & (1u << 13), 0u);
    }
    {
      const uint32_t stride = static_cast<uint32_t>(r.any64()), divisor = static_cast<uint32_t>(r.any64());
      g("nvnVertexStreamStateSetDefaults", {o.p()});
      g("nvnVertexStreamStateSetStride", {o.p(), static_cast<uint64_t>(stride)});
      g("nvnVertexStreamStateSetDivisor", {o.p(), divisor});
      const gpu::VertexStreamStateInfo s = front::decode(reinterpret_cast<NVNvertexStreamState*>(o.p()));
      EXPECT_EQ(s.stride, stride);
      EXPECT_EQ(s.divisor, divisor);
    }
  }
}

TEST(NvnBuilderRoundTrip, RandomSettingsOfEveryBuilderDecodeBackEqual) {
  Game g;
  Random r(77);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Object o;
    {
      const uint32_t flags = static_cast<uint32_t>(r.any64());
      g("nvnDeviceBuilderSetDefaults", {o.p()});
      g("nvnDeviceBuilderSetFlags", {o.p(), flags});
      EXPECT_EQ(front::decode(reinterpret_cast<NVNdeviceBuilder*>(o.p())), flags);
      EXPECT_EQ(g("nvnDeviceBuilderGetFlags", {o.p()}), flags);
    }
    {
      // Handles, addresses and sizes alike are arbitrary 64-bit numbers here. That works because
      // the builders are expected to store them as given, so none may be followed as a pointer or
      // checked for range.
      const uint64_t device = r.any64(), cmd = r.any64(), compute = r.any64(), control = r.any64(),
                     flush = r.any64(), mem = r.any64(), size = r.any64();
      const uint32_t flags = static_cast<uint32_t>(r.any64());
      g("nvnQueueBuilderSetDefaults", {o.p()});
      g("nvnQueueBuilderSetDevice", {o.p(), device});
      g("nvnQueueBuilderSetFlags", {o.p(), flags});
      g("nvnQueueBuilderSetCommandMemorySize", {o.p(), cmd});
      g("nvnQueueBuilderSetComputeMemorySize", {o.p(), compute});
      g("nvnQueueBuilderSetControlMemorySize", {o.p(), control});
      g("nvnQueueBuilderSetCommandFlushThreshold", {o.p(), flush});
      g("nvnQueueBuilderSetQueueMemory", {o.p(), mem, size});
      // The priority is not among the decoded fields compared next; only the getter list further
      // down checks it.
      g("nvnQueueBuilderSetQueuePriority", {o.p(), 7});
      const front::QueueBuilderInfo q = front::decode(reinterpret_cast<NVNqueueBuilder*>(o.p()));
      EXPECT_EQ((std::vector<uint64_t>{q.device, q.flags, q.command_memory_size, q.compute_memory_size,
                                       q.control_memory_size, q.flush_threshold, q.queue_memory,
                                       q.queue_memory_size}),
                (std::vector<uint64_t>{device, flags, cmd, compute, control, flush, mem, size}));
      EXPECT_EQ((std::vector<uint64_t>{g("nvnQueueBuilderGetDevice", {o.p()}), g("nvnQueueBuilderGetFlags", {o.p()}),
                                       g("nvnQueueBuilderGetCommandMemorySize", {o.p()}),
                                       g("nvnQueueBuilderGetComputeMemorySize", {o.p()}),
                                       g("nvnQueueBuilderGetControlMemorySize", {o.p()}),
                                       g("nvnQueueBuilderGetCommandFlushThreshold", {o.p()}),
                                       g("nvnQueueBuilderGetMemory", {o.p()}),
                                       g("nvnQueueBuilderGetMemorySize", {o.p()}),
                                       g("nvnQueueBuilderGetQueuePriority", {o.p()})}),
                (std::vector<uint64_t>{device, flags, cmd, compute, control, flush, mem, size, 7}));
    }
    {
      const uint64_t device = r.any64(), native = r.any64();
      // Both run from 0 to 4, so the empty texture list and the full one are covered.
      const int32_t interval = static_cast<int32_t>(r.below(5)), count = static_cast<int32_t>(r.below(5));
      uint64_t tex[4] = {r.any64(), r.any64(), r.any64(), r.any64()};
      g("nvnWindowBuilderSetDefaults", {o.p()});
      g("nvnWindowBuilderSetDevice", {o.p(), device});
      g("nvnWindowBuilderSetNativeWindow", {o.p(), native});
      g("nvnWindowBuilderSetPresentInterval", {o.p(), interval});
      // Kept at 2 and set before the textures, so the getter check below also shows that
      // SetTextures leaves the active count alone, whatever `count` is.
      g("nvnWindowBuilderSetNumActiveTextures", {o.p(), 2});
      g("nvnWindowBuilderSetTextures", {o.p(), count, tex});
      const front::WindowBuilderInfo w = front::decode(reinterpret_cast<NVNwindowBuilder*>(o.p()));
      EXPECT_EQ(w.device, device);
      EXPECT_EQ(w.native_window, native);
      EXPECT_EQ(w.present_interval, interval);
      EXPECT_EQ(w.texture_count, count);
      // Slots from `count` on must be zero although `tex` holds a value for each: with a count of
      // 2, slots 2 and 3 read 0.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(w.textures[i], i < count ? tex[i] : 0u) << i;
      EXPECT_EQ(g("nvnWindowBuilderGetNumActiveTextures", {o.p()}), 2u);
      EXPECT_EQ(g("nvnWindowBuilderGetPresentInterval", {o.p()}), static_cast<uint64_t>(interval));
    }
    {
      const uint64_t device = r.any64(), mem = r.any64(), size = r.any64();
      const uint32_t flags = static_cast<uint32_t>(r.any64());
      g("nvnMemoryPoolBuilderSetDefaults", {o.p()});
      g("nvnMemoryPoolBuilderSetDevice", {o.p(), device});
      g("nvnMemoryPoolBuilderSetStorage", {o.p(), mem, size});
      g("nvnMemoryPoolBuilderSetFlags", {o.p(), flags});
      const front::MemoryPoolBuilderInfo m = front::decode(reinterpret_cast<NVNmemoryPoolBuilder*>(o.p()));
      EXPECT_EQ((std::vector<uint64_t>{m.device, m.memory, m.size, m.flags}),
                (std::vector<uint64_t>{device, mem, size, flags}));
      EXPECT_EQ((std::vector<uint64_t>{g("nvnMemoryPoolBuilderGetDevice", {o.p()}),
                                       g("nvnMemoryPoolBuilderGetMemory", {o.p()}),
                                       g("nvnMemoryPoolBuilderGetSize", {o.p()}),
                                       g("nvnMemoryPoolBuilderGetFlags", {o.p()})}),
                (std::vector<uint64_t>{device, mem, size, flags}));
    }
    {
      const uint64_t device = r.any64(), pool = r.any64(), offset = r.any64(), size = r.any64();
      g("nvnBufferBuilderSetDefaults", {o.p()});
      g("nvnBufferBuilderSetDevice", {o.p(), device});
      g("nvnBufferBuilderSetStorage", {o.p(), pool, offset, size});
      const front::BufferBuilderInfo b = front::decode(reinterpret_cast<NVNbufferBuilder*>(o.p()));
      EXPECT_EQ((std::vector<uint64_t>{b.device, b.pool, b.offset, b.size}),
                (std::vector<uint64_t>{device, pool, offset, size}));
      EXPECT_EQ((std::vector<uint64_t>{g("nvnBufferBuilderGetDevice", {o.p()}),
                                       g("nvnBufferBuilderGetMemoryPool", {o.p()}),
                                       g("nvnBufferBuilderGetMemoryOffset", {o.p()}),
                                       g("nvnBufferBuilderGetSize", {o.p()})}),
                (std::vector<uint64_t>{device, pool, offset, size}));
    }
    {
      const uint64_t pool = r.any64(), offset = r.any64();
      g("nvnEventBuilderSetDefaults", {o.p()});
      g("nvnEventBuilderSetStorage", {o.p(), pool, offset});
      const front::EventBuilderInfo e = front::decode(reinterpret_cast<NVNeventBuilder*>(o.p()));
      // The object still holds the buffer builder's random values when this block starts, so a
      // reserved word of 0 shows that SetDefaults cleared it and SetStorage left it alone.
      EXPECT_EQ((std::vector<uint64_t>{e.reserved, e.pool, e.offset}), (std::vector<uint64_t>{0, pool, offset}));
      int64_t got = 0;
      // The pool is the return value and the offset comes out through the pointer. The offset is
      // signed there, so a pick with the top bit set arrives negative, and the cast back to
      // unsigned restores it for the comparison.
      EXPECT_EQ(g("nvnEventBuilderGetStorage", {o.p(), &got}), pool);
      EXPECT_EQ(static_cast<uint64_t>(got), offset);
      EXPECT_EQ(g("nvnEventBuilderGetMemoryPool", {o.p()}), pool);
      EXPECT_EQ(g("nvnEventBuilderGetMemoryOffset", {o.p()}), offset);
    }
  }
}

}  // namespace
}  // namespace zolt::nvn::gpu
