// Outputs added for the next stage, the second colour source, outputs made
// private and the triangle pass-through.
#include <algorithm>
#include <unordered_map>

#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
namespace {

using shader_cache::SpvOutputSlot;

// In a slot the first number is the location and the second the kind: 0 for float, 1 for signed, 2
// or 7 for unsigned. Each case starts from a sentinel, so a rewrite that wrote anything before
// declining would show. In the second case location 3 is acceptable, yet the taken location 0
// makes the whole list fail.
TEST(SpirvAddOutputs, DeclinesWithoutTouchingTheOutput) {
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<SpvOutputSlot> slots;
  } cases[] = {
      {"empty slot list", "passthrough.vert", {}},
      {"slot on an existing output location", "passthrough.vert", {{3, 0}, {0, 0}}},
      {"no 32-bit float type, integer slot", "nofloat.spvasm", {{2, 1}}},
  };
  for (const Case& c : cases) {
    Words out = kSentinel;
    EXPECT_FALSE(shader_cache::spirv_add_outputs(load_spv(c.fixture), c.slots, out)) << c.name;
    EXPECT_EQ(out, kSentinel) << c.name;
  }
}

TEST(SpirvAddOutputs, ASlotInsideAnOutputsSpanIsAConflict) {
  // outputs_spans: a mat4 takes 0 to 3, a struct of two vec4 4 and 5, a
  // vec4[2] 6 and 7. Only location 8 is free.
  const Words in = load_spv("outputs_spans.spvasm");
  const struct {
    const char* name;
    std::vector<SpvOutputSlot> slots;
    bool added;
  } cases[] = {
      {"a matrix's last column", {{3, 0}}, false},
      {"a struct's second member", {{5, 0}}, false},
      {"an array's second element", {{7, 0}}, false},
      {"a free location beside one inside a span", {{8, 0}, {1, 0}}, false},
      {"the free location", {{8, 0}}, true},
  };
  for (const auto& c : cases) {
    Words out = kSentinel;
    EXPECT_EQ(shader_cache::spirv_add_outputs(in, c.slots, out), c.added) << c.name;
    // Only an accepted case leaves a module to validate; the sentinel is not one.
    if (out != kSentinel) {
      EXPECT_TRUE(spirv_valid(out, "vulkan1.1")) << c.name;
    }
  }
}

TEST(SpirvAddOutputs, DeclaresEachSlotWithSharedTypesAndANewBound) {
  const Words in = load_spv("passthrough.vert");
  Words out;
  // Two float slots share the module's vec4 and its Output pointer; 2 and 7
  // both mean unsigned, so the second integer slot reuses the first's types.
  ASSERT_TRUE(shader_cache::spirv_add_outputs(in, {{1, 0}, {2, 0}, {3, 2}, {4, 7}, {5, 1}}, out));
  // Word 3 of the header is the id bound, so the growth checked next counts exactly the ids the
  // rewrite took: nine here.
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  // Five variables; uvec4 and its pointer, ivec4 and its pointer (both
  // integer types are there already).
  EXPECT_EQ(out[3], in[3] + 5 + 2 + 2);
  EXPECT_EQ(count_op(out, 21), count_op(in, 21));
  size_t uints = 0;
  // Opcode 21 is OpTypeInt, and w counts from the instruction's head, so w[3] is the signedness.
  // Exactly one unsigned type may exist, since SPIR-V forbids declaring the same integer type
  // twice.
  for (const Op& o : ops(out)) uints += o.opcode == 21 && o.w[3] == 0;
  EXPECT_EQ(uints, 1u);
  for (uint32_t loc = 1; loc <= 5; ++loc) {
    const uint32_t v = variable_at(out, loc, 3);
    // Storage class 3 is Output. Finding the variable by location is not enough: it must also
    // appear in the entry point's interface, or the next stage could not be fed from it in a valid
    // module.
    ASSERT_NE(v, 0u) << loc;
    const auto iface = interface_of(out);
    EXPECT_NE(std::find(iface.begin(), iface.end(), v), iface.end()) << loc;
  }
  // Locations 3 and 4 share one pointer type.
  uint32_t type3 = 0, type4 = 0;
  for (const Op& o : ops(out)) {
    // In OpVariable (59), w[1] is the pointer type and w[2] the variable's own id.
    if (o.opcode == 59 && o.w[2] == variable_at(out, 3, 3)) type3 = o.w[1];
    if (o.opcode == 59 && o.w[2] == variable_at(out, 4, 3)) type4 = o.w[1];
  }
  EXPECT_EQ(type3, type4);
}

TEST(SpirvAddOutputs, CreatesMissingIntegerTypesOnTheFirstEntryPoint) {
  const Words in = load_spv("two_entries.spvasm");
  Words out;
  ASSERT_TRUE(shader_cache::spirv_add_outputs(in, {{1, 1}, {2, 2}}, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  // int, ivec4, pointer, variable; uint, uvec4, pointer, variable.
  EXPECT_EQ(out[3], in[3] + 8);
  // Both integer types are among the eight new ids, so the fixture brings none of its own.
  EXPECT_EQ(count_op(out, 21), 2u);
  EXPECT_EQ(interface_of(out).size(), 3u);  // only the first entry point grows
}

TEST(SpirvDualSource, MovesLocationOneOutputToIndexOneOfZero) {
  const Words in = load_spv("outputs.frag");
  Words out;
  ASSERT_TRUE(shader_cache::spirv_dual_source_output(in, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  // An unchanged bound means the move is made with decorations alone, without a new id.
  EXPECT_EQ(out[3], in[3]);
  const uint32_t moved = variable_at(in, 1, 3);
  // Decoration 30 is Location and 32 is Index. The id is looked up in the input module by its old
  // location, because in the result it no longer answers to location 1.
  EXPECT_EQ(decorations_of(out, moved, 30), std::vector<uint32_t>{0});
  EXPECT_EQ(decorations_of(out, moved, 32), std::vector<uint32_t>{1});
  // The Location 1 input stays where it was.
  const uint32_t input = variable_at(in, 1, 1);
  EXPECT_EQ(decorations_of(out, input, 30), std::vector<uint32_t>{1});

  // A single output at 0, with a Location 1 input beside it: nothing moves.
  Words untouched = kSentinel;
  EXPECT_FALSE(shader_cache::spirv_dual_source_output(load_spv("single.frag"), untouched));
  EXPECT_EQ(untouched, kSentinel);
}

// Before SPIR-V 1.4 an entry point lists just its Input and Output variables, so one turned
// private must leave the interface. From 1.4 on, the interface names global variables of every
// storage class the entry point uses, and the entries stay.
TEST(SpirvOutputsToPrivate, InterfaceTrimmedOnlyBefore14) {
  struct Case {
    const char* fixture;
    const char* env;
    bool trimmed;
  } cases[] = {{"outputs.frag", "vulkan1.1", true}, {"outputs.v14.frag", "vulkan1.2", false}};
  for (const Case& c : cases) {
    const Words in = load_spv(c.fixture);
    Words out;
    ASSERT_TRUE(shader_cache::spirv_outputs_to_private(in, out)) << c.fixture;
    EXPECT_TRUE(spirv_valid(out, c.env)) << c.fixture;
    EXPECT_EQ(out[3], in[3]);
    for (const Op& o : ops(out)) {
      if (o.opcode == 59) {
        // Neither a variable nor a pointer type (opcode 32 below) may keep storage class 3;
        // changing one without the other would leave the two disagreeing.
        EXPECT_NE(o.w[3], 3u) << c.fixture;
      }
      if (o.opcode == 32) {
        EXPECT_NE(o.w[2], 3u) << c.fixture;
      }
    }
    const size_t before = interface_of(in).size(), after = interface_of(out).size();
    // The older fixture loses two entries, one for each of its outputs.
    EXPECT_EQ(after, c.trimmed ? before - 2 : before) << c.fixture;
    // The variable keeps its id, so the input module can still name it, but its Location must be
    // gone: a private variable may not carry one.
    EXPECT_EQ(decorations_of(out, variable_at(in, 0, 3), 30).size(), 0u);
  }
  Words out = kSentinel;
  // Both calls share one out, so the sentinel has to survive the two declines in a row.
  EXPECT_FALSE(shader_cache::spirv_outputs_to_private(load_spv("depth.frag"), out));
  EXPECT_FALSE(shader_cache::spirv_outputs_to_private(load_spv("xfb_builtin_only.vert"), out));
  EXPECT_EQ(out, kSentinel);
}

// The cases fall into three groups: the slot list, the way the shader emits, and the shape of its
// input. What passes is a straight run of three emits fed by an input array of three, with every
// slot a float one that has an input at its location.
TEST(SpirvGsPassthrough, DeclinesWithoutTouchingTheOutput) {
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<SpvOutputSlot> slots;
  } cases[] = {
      {"empty slot list", "gs_tri.geom", {}},
      {"an integer slot among float ones", "gs_tri.geom", {{2, 0}, {3, 1}}},
      {"no input at the slot's location", "gs_tri.geom", {{5, 0}}},
      {"emits from a loop", "gs_loop.geom", {{2, 0}}},
      {"emits twice", "gs_two.geom", {{2, 0}}},
      {"emits four times", "gs_four.geom", {{2, 0}}},
      {"points input", "gs_points.geom", {{2, 0}}},
      {"a single vec4 input", "gs_single.spvasm", {{2, 0}}},
      {"an input array of 2", "gs_array2.spvasm", {{2, 0}}},
  };
  for (const Case& c : cases) {
    Words out = kSentinel;
    EXPECT_FALSE(shader_cache::spirv_gs_passthrough(load_spv(c.fixture), c.slots, out)) << c.name;
    EXPECT_EQ(out, kSentinel) << c.name;
  }
}

// Before the k-th emit each slot's output receives element k of its input.
void expect_copies(const Words& out, uint32_t input, uint32_t output, size_t slots) {
  std::vector<Op> list = ops(out);
  // Maps a constant's id to its value, so the index operand of an access chain can be compared
  // with the number of the emit.
  std::unordered_map<uint32_t, uint32_t> const_value;
  for (const Op& o : list)
    if (o.opcode == 43) const_value[o.w[2]] = o.w[3];
  size_t emit = 0;
  for (size_t n = 0; n < list.size(); ++n) {
    if (list[n].opcode != 218) continue;
    // Each slot's copy is a chain, a load and a store, so the window before an emit (218) is 3 *
    // slots instructions long. With two slots it starts at n - 6, and the second slot's chain is
    // at n - 3.
    ASSERT_GE(n, 3 * slots);
    bool found = false;
    for (size_t s = 0; s < slots; ++s) {
      const Op& chain = list[n - 3 * slots + 3 * s];
      const Op& load = list[n - 3 * slots + 3 * s + 1];
      const Op& store = list[n - 3 * slots + 3 * s + 2];
      ASSERT_EQ(chain.opcode, 65u);
      ASSERT_EQ(load.opcode, 61u);
      ASSERT_EQ(store.opcode, 62u);
      // This copy belongs to another slot. The caller checks one input and output pair at a time,
      // so a copy for a different input is passed over.
      if (chain.w[3] != input) continue;
      found = true;
      EXPECT_EQ(const_value[chain.w[4]], emit);
      // Follows the value through the copy: the load reads the chain's pointer, and the store
      // writes the loaded value to the output.
      EXPECT_EQ(load.w[3], chain.w[2]);
      EXPECT_EQ(store.w[1], output);
      EXPECT_EQ(store.w[2], load.w[2]);
    }
    EXPECT_TRUE(found) << emit;
    ++emit;
  }
  // Without this count a module with no emits at all would pass, as the loop would have checked
  // nothing.
  EXPECT_EQ(emit, 3u);
}

TEST(SpirvGsPassthrough, CopiesInputVertexKBeforeTheKthEmit) {
  // gs_tri has the signed constants 0 to 2 and an Input vec4 pointer: only
  // the copies are new.
  const Words in = load_spv("gs_tri.geom");
  Words scratch, out;
  const std::vector<SpvOutputSlot> slots = {{2, 0}, {1, 0}};
  ASSERT_FALSE(shader_cache::spirv_gs_passthrough(in, slots, out));  // nothing comes in at 1
  ASSERT_TRUE(shader_cache::spirv_gs_passthrough(in, {{2, 0}}, out));
  // The module with its outputs added but no copies is the baseline; the differences below are
  // then the copies' alone.
  ASSERT_TRUE(shader_cache::spirv_add_outputs(in, {{2, 0}}, scratch));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  // Each of the three copies takes two ids, one for the chain and one for the load; a store has no
  // result.
  EXPECT_EQ(out[3], scratch[3] + 3 * 2);
  EXPECT_EQ(count_op(out, 43), count_op(scratch, 43));
  EXPECT_EQ(count_op(out, 32), count_op(scratch, 32));
  // A chain with one index is 5 words, a load 4 and a store 3, so three copies add 36 words.
  EXPECT_EQ(out.size(), scratch.size() + 3 * (5 + 4 + 3));
  expect_copies(out, variable_at(in, 2, 1), variable_at(out, 2, 3), 1);
}

TEST(SpirvGsPassthrough, DeclaresMissingPointerAndConstants) {
  const Words in = load_spv("gs_bare.spvasm");
  Words scratch, out;
  ASSERT_TRUE(shader_cache::spirv_add_outputs(in, {{2, 0}}, scratch));
  ASSERT_TRUE(shader_cache::spirv_gs_passthrough(in, {{2, 0}}, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  // Four ids for the pointer type and the constants 0 to 2, then two for each of the three copies:
  // ten in all.
  EXPECT_EQ(out[3], scratch[3] + 4 + 3 * 2);
  EXPECT_EQ(count_op(out, 43), count_op(scratch, 43) + 3);
  expect_copies(out, variable_at(in, 2, 1), variable_at(out, 2, 3), 1);

  // Two slots: six instructions before each emit, two new ids per copy.
  const Words two = load_spv("gs_bare_two.spvasm");
  ASSERT_TRUE(shader_cache::spirv_add_outputs(two, {{2, 0}, {3, 0}}, scratch));
  ASSERT_TRUE(shader_cache::spirv_gs_passthrough(two, {{2, 0}, {3, 0}}, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  // The pointer and the constants are shared by the two slots, so they still cost 4. The copies
  // double to six, or twelve ids.
  EXPECT_EQ(out[3], scratch[3] + 4 + 12);
  expect_copies(out, variable_at(two, 2, 1), variable_at(out, 2, 3), 2);
  expect_copies(out, variable_at(two, 3, 1), variable_at(out, 3, 3), 2);
}

}  // namespace
}  // namespace nvnspirv
