// The draw key as bytes and its hash, and the pure decisions behind the
// pipelines' settings: background builds, their thread count, 32-wide
// subgroups, compute identities and layout keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/kit.h"
#include "nvn/pipeline/pipelines_fixture.h"

namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipes {
namespace {

// Pins down the byte layout and hash of the draw key, then the pure functions that turn settings
// into decisions and log lines. The layout test fills a key with distinct values and compares its
// memory with a byte array written by hand from offsets, so a moved or resized field shows up as a
// byte number. The settings tests run tables of inputs and compare both the decision and its exact
// text. The stage pointers made here are bare bit patterns that must not be dereferenced; tests
// whose function reads a shader use a real ShaderInfo instead.
const ShaderInfo* fake_pointer(uint64_t v) { return reinterpret_cast<const ShaderInfo*>(v); }

// Every field set to a value of its own; what the key file and the hash see.
pipeline::GraphicsKey full_key() {
  // The braces zero the key first, so fields not set below match the zeros the layout test
  // expects.
  pipeline::GraphicsKey k{};
  k.vs = fake_pointer(0x1111111111111111ull);
  k.fs = fake_pointer(0x2222222222222222ull);
  k.gs = fake_pointer(0x3333333333333333ull);
  k.color_formats[0] = 37;
  k.color_formats[1] = 97;
  k.color_count = 2;
  k.depth_format = 130;
  k.stencil_format = 130;
  k.samples = 4;
  k.attr_count = 2;
  // One attribute takes 8 bytes: this one fills bytes 76 to 83 and the next starts at 84.
  k.attrs[0] = {3, 1, 0x0102, 103};
  k.attrs[1] = {5, 2, 0x0304, 98};
  // Set at index 2 so that the array's start is checked too: it begins at byte 204, and this
  // element lands on 206.
  k.instanced[2] = 1;
  k.blend_enable[0] = 1;
  k.src_color[0] = 6;
  k.dst_color[0] = 7;
  k.src_alpha[0] = 1;
  k.alpha_op[0] = 1;
  k.write_mask[0] = 0xF;
  k.write_mask[1] = 0x3;
  k.logic_op = 3;
  k.topology = 4;
  k.polygon_mode = 1;
  k.depth_clamp = 1;
  k.alpha_to_coverage = 1;
  k.depth_minus_one_to_one = 1;
  k.patch_points = 3;
  k.spare_binding = 4;
  k.dual_source = 1;
  k.feedback_loop = 1;
  k.tcs = fake_pointer(0x4444444444444444ull);
  k.tes = fake_pointer(0x5555555555555555ull);
  return k;
}

TEST(PipelinesKey, FieldsLandAtTheirOffsetsAndHashToKnownValues) {
  // Bytes with no put below must be zero in the key as well, such as 293 and 295 between the
  // single-byte fields.
  uint8_t want[320] = {};
  auto put = [&](size_t at, uint64_t v, size_t n) {
    // Lowest byte first, as in the memory of a little-endian machine: put(78, 0x0102, 2) stores
    // 0x02 at byte 78 and 0x01 at byte 79.
    for (size_t i = 0; i < n; ++i) want[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x1111111111111111ull, 8), put(8, 0x2222222222222222ull, 8), put(16, 0x3333333333333333ull, 8);
  put(24, 37, 4), put(28, 97, 4), put(56, 2, 4), put(60, 130, 4), put(64, 130, 4), put(68, 4, 4), put(72, 2, 4);
  put(76, 3, 1), put(77, 1, 1), put(78, 0x0102, 2), put(80, 103, 4);
  put(84, 5, 1), put(85, 2, 1), put(86, 0x0304, 2), put(88, 98, 4);
  put(206, 1, 1), put(220, 1, 1), put(228, 6, 1), put(236, 7, 1), put(244, 1, 1), put(268, 1, 1);
  put(276, 0xF, 1), put(277, 3, 1);
  put(285, 3, 1), put(286, 4, 1), put(287, 1, 1), put(288, 1, 1), put(289, 1, 1), put(290, 1, 1);
  put(291, 3, 1), put(292, 4, 1), put(294, 1, 1), put(296, 1, 1);
  put(304, 0x4444444444444444ull, 8), put(312, 0x5555555555555555ull, 8);

  const pipeline::GraphicsKey k = full_key();
  uint8_t got[320];
  std::memcpy(got, &k, sizeof got);
  // The casts make a failure print numbers; gtest would show a uint8_t as a character.
  for (size_t i = 0; i < 320; ++i) EXPECT_EQ(int(got[i]), int(want[i])) << "byte " << i;

  const struct {
    const char* name;
    size_t byte;  // 320: none changed
    uint8_t value;
    uint64_t hash;
  } cases[] = {
      {"all zero", 320, 0, 0x3e192e0d18b3d4e8ull},
      {"one colour target", 56, 1, 0xb10cfba0b0a948f8ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::GraphicsKey z{};
    // Writes through the raw bytes, so the case depends on the offset alone: byte 56 is the low
    // byte of color_count, and the value 1 there means one colour target.
    if (c.byte < 320) reinterpret_cast<uint8_t*>(&z)[c.byte] = c.value;
    EXPECT_EQ(pipeline::graphics_key_hash(z), c.hash);
  }
  // The hash covers the pointer values themselves, which is why made-up addresses give a
  // repeatable result.
  EXPECT_EQ(pipeline::graphics_key_hash(k), 0x758546048470c1c3ull);
  pipeline::GraphicsKey padded = k;
  padded.padding[3] = 1;  // byte 300
  // Padding takes part in the hash: the same state with byte 300 set gives another value. A key
  // must therefore start zeroed, or equal states would hash apart.
  EXPECT_EQ(pipeline::graphics_key_hash(padded), 0x4566a9211b629cf7ull);
}

TEST(PipelinesSettings, BackgroundBuildsByTextAndLibraryAB) {
  // The text is matched exactly and by case, so "ON" and "yes" count as off. A gpl_ab of 1 turns
  // off even the texts that otherwise mean on.
  const struct {
    const char* text;
    int64_t gpl_ab;
    bool on;
  } cases[] = {
      {"auto", 0, true},  {"on", 0, true},  {"true", 0, true},  {"1", 0, true},  {"yes", 0, false},
      {"ON", 0, false},   {"auto", 1, false}, {"on", 1, false}, {"true", 1, false}, {"1", 1, false},
      {"yes", 1, false},  {"ON", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " gpl_ab " + std::to_string(c.gpl_ab));
    const pipeline::detail::AsyncDecision d = pipeline::detail::decide_async_whole(c.text, c.gpl_ab, false);
    EXPECT_EQ(d.on, c.on);
    const bool named = std::string(c.text) == "auto" || std::string(c.text) == "on" ||
                       std::string(c.text) == "true" || std::string(c.text) == "1";
    // The gpl_ab remark appears only where it changed the outcome: "on" with 1 gives "off (on, off
    // with gpl_ab, not Wine)", while "yes" with 1 gives just "off (yes, not Wine)".
    const std::string detail = named && c.gpl_ab >= 1 ? ", off with gpl_ab" : "";
    EXPECT_EQ(d.line, std::string("async_whole ") + (c.on ? "on" : "off") + " (" + c.text + detail + ", not Wine)");
  }
  // Under Wine "auto" is still on; the line differs only in its last word.
  EXPECT_EQ(pipeline::detail::decide_async_whole("auto", 0, true).line, "async_whole on (auto, Wine)");

  // The count is held between 1 and 16: 0 and -3 become 1, and 40 becomes 16. The line reports the
  // count after that limit, not the configured number.
  const struct {
    int64_t configured;
    int count;
    const char* plural;
  } threads[] = {{0, 1, ""}, {1, 1, ""}, {2, 2, "s"}, {16, 16, "s"}, {40, 16, "s"}, {-3, 1, ""}};
  for (const auto& t : threads) {
    SCOPED_TRACE(t.configured);
    const pipeline::detail::ThreadCount c = pipeline::detail::async_thread_count(t.configured);
    EXPECT_EQ(c.count, t.count);
    EXPECT_EQ(c.line, "async pipelines: " + std::to_string(t.count) + " background thread" + t.plural +
                          " for pipelines that would be built at a draw or a dispatch");
  }
}

TEST(PipelinesSettings, ThirtyTwoWideSubgroupsAreAskedForOnlyWhereTheDeviceCan) {
  // This tail is expected whenever the warning is given and some stage of 0x3f is not asked for;
  // the case that gets all of them has no tail.
  const std::string mesa =
      "; the other stages run at the driver's width (Mesa RADV: RADV_PERFTEST=cswave32,pswave32,gewave32 makes them "
      "32 wide)";
  const struct {
    const char* name;
    bool setting;
    pipeline::detail::SubgroupDevice device;
    bool chain;
    // The device's stages are cut to the bits of 0x3F, so 0xFF becomes 0x3F. They drop to 0 when
    // 32 is out of the device's range, as with widths from 4 to 16, even if the stage bits are all
    // there.
    uint32_t stages;
    std::string line;  // empty: no warning
  } cases[] = {
      {"lavapipe: 8 wide, no size control", true, {8, 8, 8, 0, false}, false, 0,
       "subgroups are 8 wide here, the game's shaders assume 32: asking for 32 in stages 0x0" + mesa},
      {"setting off", false, {8, 8, 8, 0, false}, false, 0, ""},
      {"already 32 wide", true, {32, 32, 32, 0x3F, true}, false, 0, ""},
      {"64 wide, 32 possible in compute only", true, {64, 32, 64, 0x20, true}, true, 0x20,
       "subgroups are 64 wide here, the game's shaders assume 32: asking for 32 in stages 0x20" + mesa},
      {"64 wide, 32 possible everywhere", true, {64, 16, 64, 0xFF, true}, true, 0x3F,
       "subgroups are 64 wide here, the game's shaders assume 32: asking for 32 in stages 0x3f"},
      {"16 wide at most", true, {16, 4, 16, 0x3F, true}, false, 0,
       "subgroups are 16 wide here, the game's shaders assume 32: asking for 32 in stages 0x0" + mesa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pipeline::detail::Subgroup32 s = pipeline::detail::decide_subgroup32(c.setting, c.device);
    EXPECT_EQ(s.chain, c.chain);
    EXPECT_EQ(s.stages, c.stages);
    EXPECT_EQ(s.line, c.line);
  }
}

TEST(PipelinesKey, ASlowBuildWarnsFromThreeSeconds) {
  ShaderInfo vs = bare("00000000000000a1", shader_cache::ShaderStage::vertex);
  pipeline::GraphicsKey k{};
  k.vs = &vs;
  k.color_count = 2;
  // The limit is inclusive: 3000 ms is slow and 2999 ms is not. The quick line is also shorter,
  // with neither the gs key nor the colour target count, and a stage without a shader prints as
  // "-".
  const struct {
    double ms;
    bool cache_hit;
    const char* line;
  } cases[] = {
      {3200, false, "slow graphics pipeline: 3.2 s (vs 00000000000000a1 fs - gs -, 2 colour targets)"},
      {3000, true,
       "slow graphics pipeline: 3.0 s (vs 00000000000000a1 fs - gs -, 2 colour targets); in the pipeline cache, so "
       "Metal compiled it again"},
      {2999, false, "graphics pipeline created in 2999.0 ms (vs 00000000000000a1 fs -)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    zolt::test::LogCapture log;
    // The gauge keeps its count from one case to the next, so the check is on the growth by one,
    // which slow and quick builds both cause.
    const int64_t created = pipeline::detail::gauge_pipelines_created().get();
    pipeline::detail::note_whole_built(k, c.ms, c.cache_hit);
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(log.count("slow graphics pipeline"), c.ms >= 3000 ? 1u : 0u);
    EXPECT_EQ(pipeline::detail::gauge_pipelines_created().get(), created + 1);
  }
}

TEST(PipelinesComputeKeys, IdentitiesComeFromHexKeysAndLayoutKeysFromBindings) {
  // Hex digits of either case are read as the number. A key with a character that is no hex digit,
  // such as the final g, falls back to the address of the ShaderInfo, so such shaders still have
  // distinct identities while they exist.
  const struct {
    const char* key;
    bool by_pointer;
    uint64_t value;
  } cases[] = {
      {"00000000000000ab", false, 0xab},
      {"DEADbeef00000001", false, 0xdeadbeef00000001ull},
      {"000000000000000g", true, 0},
      {"", true, 0},
      {"0000000000000000", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ShaderInfo s = bare(c.key, shader_cache::ShaderStage::compute);
    const uint64_t id = pipeline::detail::compute_identity(&s);
    EXPECT_EQ(id, c.by_pointer ? reinterpret_cast<uint64_t>(&s) : c.value);
  }

  pipeline::ProgLayout layout;
  layout.bindings.push_back({0, 0, 7, 0x20});
  layout.push_stages = 0x20;
  layout.push_size = 16;
  EXPECT_EQ(pipeline::compute_layout_key(layout), 0x7a655c88e47f3454ull);
  // Only the type of one binding differs, which must be enough to keep the two layouts apart.
  pipeline::ProgLayout other = layout;
  other.bindings[0].type = 6;
  EXPECT_NE(pipeline::compute_layout_key(other), pipeline::compute_layout_key(layout));
}

}  // namespace
}  // namespace nvnpipes
