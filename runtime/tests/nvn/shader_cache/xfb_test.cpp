// Transform-feedback variants: which outputs are captured, with how many
// components, at which offsets.
#include <array>
#include <functional>
#include <unordered_map>

#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
namespace {

using shader_cache::SpvXfbOutput;

using Triples = std::vector<std::array<uint32_t, 3>>;

Triples triples(const std::vector<SpvXfbOutput>& list) {
  Triples t;
  for (const SpvXfbOutput& o : list) t.push_back({o.location, o.components, o.offset});
  return t;
}

// The 32-bit components of the type a variable points to: a vector's count,
// an array's length times its element's, 1 for a scalar.
uint32_t declared_components(const Words& words, uint32_t var) {
  std::unordered_map<uint32_t, uint32_t> pointee, count, constant;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> array;  // element, length id
  uint32_t type = 0;
  for (const Op& o : ops(words)) {
    if (o.opcode == 32) pointee[o.w[1]] = o.w[3];
    if (o.opcode == 23) count[o.w[1]] = o.w[3];
    if (o.opcode == 28) array[o.w[1]] = {o.w[2], o.w[3]};
    if (o.opcode == 43) constant[o.w[2]] = o.w[3];
    if (o.opcode == 59 && o.w[2] == var) type = o.w[1];
  }
  std::function<uint32_t(uint32_t)> size = [&](uint32_t t) -> uint32_t {
    if (auto c = count.find(t); c != count.end()) return c->second;
    if (auto a = array.find(t); a != array.end()) return size(a->second.first) * constant[a->second.second];
    return 1;
  };
  return size(pointee[type]);
}

// The pointer type a variable is declared with.
uint32_t type_of(const Words& words, uint32_t var) {
  for (const Op& o : ops(words))
    if (o.opcode == 59 && o.w[2] == var) return o.w[1];
  return 0;
}

void expect_decorated(const Words& out, const std::vector<SpvXfbOutput>& list, uint32_t stride) {
  for (const SpvXfbOutput& o : list) {
    const uint32_t var = variable_at(out, o.location, 3);
    EXPECT_EQ(decorations_of(out, var, 36), std::vector<uint32_t>{0}) << o.location;
    EXPECT_EQ(decorations_of(out, var, 37), std::vector<uint32_t>{stride}) << o.location;
    EXPECT_EQ(decorations_of(out, var, 35), std::vector<uint32_t>{o.offset}) << o.location;
    // A narrowed output declares what it captures; four may cover less.
    if (o.components < 4) {
      EXPECT_EQ(declared_components(out, var), o.components) << o.location;
    }
  }
}

TEST(SpirvAddXfb, WorkedExampleNarrowsThePartlyWrittenOutput) {
  const Words in = load_spv("xfb_example.vert");
  Words out;
  std::vector<SpvXfbOutput> list = {{9, 9, 9}};
  uint32_t stride = 0;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(in, out, list, stride));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  EXPECT_EQ(triples(list), (Triples{{0, 4, 0}, {1, 2, 16}, {3, 4, 24}}));
  EXPECT_EQ(stride, 40u);
  expect_decorated(out, list, stride);
  // vec2 and its Output pointer are new.
  EXPECT_EQ(out[3], in[3] + 2);
  // The capability follows the last one; the mode names the entry point.
  const std::vector<Op> o = ops(out);
  size_t last_cap = 0;
  for (size_t n = 0; n < o.size(); ++n)
    if (o[n].opcode == 17) last_cap = n;
  EXPECT_EQ(o[last_cap].w[1], 53u);
  bool mode = false;
  for (const Op& op : o) mode |= op.opcode == 16 && op.w[2] == 11 && op.w[1] == first_op(in, 15)->w[2];
  EXPECT_TRUE(mode);
}

TEST(SpirvAddXfb, TheUsesAloneDecideTheComponentCount) {
  // Location 2 is an ivec4 written through .x and .y: two components, an
  // ivec2 now. Location 0, a vec3 written whole, captures four like every
  // whole use, and keeps its type.
  const Words in = load_spv("xfb_mixed.vert");
  Words out;
  std::vector<SpvXfbOutput> list;
  uint32_t stride = 0;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(in, out, list, stride));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  EXPECT_EQ(triples(list), (Triples{{0, 4, 0}, {2, 2, 16}, {4, 4, 24}, {5, 4, 40}, {6, 4, 56}}));
  EXPECT_EQ(stride, 72u);
  expect_decorated(out, list, stride);
  EXPECT_EQ(declared_components(out, variable_at(out, 0, 3)), 3u);
  EXPECT_EQ(out[3], in[3] + 2) << "an ivec2 and its Output pointer";

  // What the list and the stride held before is replaced, not added to.
  Words again;
  std::vector<SpvXfbOutput> stale = {{9, 9, 9}, {8, 8, 8}};
  uint32_t stale_stride = 1234;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(in, again, stale, stale_stride));
  EXPECT_TRUE(spirv_valid(again, "vulkan1.1"));
  EXPECT_EQ(triples(stale), (Triples{{0, 4, 0}, {2, 2, 16}, {4, 4, 24}, {5, 4, 40}, {6, 4, 56}}));
  EXPECT_EQ(stale_stride, 72u);
  expect_decorated(again, stale, 72);
}

TEST(SpirvAddXfb, ModeNamesTheFirstEntryPoint) {
  const Words in = load_spv("two_entries.spvasm");
  Words out;
  std::vector<SpvXfbOutput> list;
  uint32_t stride = 0;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(in, out, list, stride));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  EXPECT_EQ(triples(list), (Triples{{0, 4, 0}}));
  std::vector<uint32_t> modes;
  for (const Op& o : ops(out))
    if (o.opcode == 16 && o.w[2] == 11) modes.push_back(o.w[1]);
  EXPECT_EQ(modes, std::vector<uint32_t>{first_op(in, 15)->w[2]});
}

TEST(SpirvAddXfb, AnArrayMatrixOrStructIsCapturedWholeAndKeepsItsType) {
  // Their chains index elements, columns or members, not components: each
  // takes all it declares, and only a vector written through .x and .y
  // narrows.
  const struct {
    const char* fixture;
    Triples captured;
    uint32_t stride;
    std::vector<uint32_t> kept;  // locations whose type stays
  } cases[] = {
      // A float[2] written at the constant indices 0 and 1.
      {"xfb_array.vert", {{0, 2, 0}}, 8, {0}},
      // vec4[2] 8, mat4 16, two structs of a vec4 and a vec2 12; a vec4
      // written through .x and .y.
      {"xfb_aggregates.spvasm", {{0, 8, 0}, {2, 16, 32}, {6, 12, 96}, {10, 2, 144}}, 152, {0, 2, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Words in = load_spv(c.fixture);
    Words out;
    std::vector<SpvXfbOutput> list;
    uint32_t stride = 0;
    ASSERT_TRUE(shader_cache::spirv_add_xfb(in, out, list, stride));
    EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
    EXPECT_EQ(triples(list), c.captured);
    EXPECT_EQ(stride, c.stride);
    expect_decorated(out, list, stride);
    for (uint32_t loc : c.kept) {
      const uint32_t var = variable_at(in, loc, 3);
      EXPECT_EQ(type_of(out, var), type_of(in, var)) << loc;
    }
  }
}

TEST(SpirvAddXfb, DeclinesLeavingOutputListAndStride) {
  // No capability; only built-ins; a located block, whose offsets would
  // belong on its members.
  const char* fixtures[] = {"xfb_nocap.spvasm", "xfb_builtin_only.vert", "xfb_block.spvasm"};
  for (const char* f : fixtures) {
    Words out = kSentinel;
    std::vector<SpvXfbOutput> list = {{9, 9, 9}};
    uint32_t stride = 1234;
    EXPECT_FALSE(shader_cache::spirv_add_xfb(load_spv(f), out, list, stride)) << f;
    EXPECT_EQ(out, kSentinel) << f;
    EXPECT_EQ(triples(list), (Triples{{9, 9, 9}})) << f;
    EXPECT_EQ(stride, 1234u) << f;
  }
}

}  // namespace
}  // namespace nvnspirv
