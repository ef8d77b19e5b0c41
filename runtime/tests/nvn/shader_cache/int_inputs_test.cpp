// Integer vertex attributes: float inputs refetched as integers, and the
// prediction of which inputs a shader only reads as integers.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
namespace {

using shader_cache::SpvIntSlot;

// What a new Input variable at `loc` points to: 0 float, 1 signed, 2 unsigned.
int input_kind(const Words& words, uint32_t loc) {
  const uint32_t var = variable_at(words, loc, 1);
  std::unordered_map<uint32_t, uint32_t> pointee, component, is_signed;
  uint32_t type = 0;
  for (const Op& o : ops(words)) {
    if (o.opcode == 32) pointee[o.w[1]] = o.w[3];
    if (o.opcode == 23) component[o.w[1]] = o.w[2];
    if (o.opcode == 21) is_signed[o.w[1]] = o.w[3] + 1;
    if (o.opcode == 59 && o.w[2] == var) type = o.w[1];
  }
  const uint32_t c = component[pointee[type]];
  if (!is_signed.count(c)) return 0;
  return is_signed[c] == 2 ? 1 : 2;
}

TEST(SpirvIntAttributes, ArrayInputWithOneIntegerSlot) {
  const Words in = load_spv("int_attrs.vert");
  Words out;
  ASSERT_TRUE(shader_cache::spirv_int_attributes(in, {{5, 1}}, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  const uint32_t old = variable_at(in, 4, 1);
  // Three new inputs replace the array; only 5 is integer and bitcast.
  EXPECT_EQ(input_kind(out, 4), 0);
  EXPECT_EQ(input_kind(out, 5), 1);
  EXPECT_EQ(input_kind(out, 6), 0);
  EXPECT_EQ(count_op(out, 124), count_op(in, 124) + 1);
  EXPECT_EQ(count_op(out, 80), count_op(in, 80) + 1);
  EXPECT_EQ(count_op(out, 59), count_op(in, 59) + 3);
  EXPECT_TRUE(decorations_of(out, old, 30).empty());
  for (const Op& o : ops(out)) {
    if (o.opcode == 59 && o.w[2] == old) {
      EXPECT_EQ(o.w[3], 6u);
    }
  }
  const auto iface = interface_of(out);
  EXPECT_EQ(std::count(iface.begin(), iface.end(), old), 0);
  EXPECT_EQ(iface.size(), interface_of(in).size() + 2);
  // The input at 0 is left alone.
  EXPECT_EQ(variable_at(out, 0, 1), variable_at(in, 0, 1));
}

TEST(SpirvIntAttributes, BothKindsValidateFor13And14) {
  struct Case {
    const char* fixture;
    const char* env;
    size_t interface_growth;  // 1.4 keeps the old, now private, variables listed
  } cases[] = {{"int_both.vert", "vulkan1.1", 2}, {"int_both.v14.vert", "vulkan1.2", 4}};
  for (const Case& c : cases) {
    const Words in = load_spv(c.fixture);
    Words out;
    ASSERT_TRUE(shader_cache::spirv_int_attributes(in, {{0, 0}, {5, 1}, {6, 0}}, out)) << c.fixture;
    EXPECT_TRUE(spirv_valid(out, c.env)) << c.fixture;
    EXPECT_EQ(input_kind(out, 0), 2) << c.fixture;
    EXPECT_EQ(input_kind(out, 4), 0) << c.fixture;
    EXPECT_EQ(input_kind(out, 5), 1) << c.fixture;
    EXPECT_EQ(input_kind(out, 6), 2) << c.fixture;
    EXPECT_EQ(interface_of(out).size(), interface_of(in).size() + c.interface_growth) << c.fixture;
  }
}

TEST(SpirvIntAttributes, AnIntegerVectorDeclaredAfterTheInputMovesAheadOfIt) {
  // A second declaration of the same vector type would not validate.
  const Words in = load_spv("int_uvec4_late.spvasm");
  Words out;
  ASSERT_TRUE(shader_cache::spirv_int_attributes(in, {{0, false}}, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
  EXPECT_EQ(input_kind(out, 0), 2);
  EXPECT_EQ(count_op(out, 23), count_op(in, 23));
}

TEST(SpirvIntAttributes, DeclinesWithoutTouchingTheOutput) {
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<SpvIntSlot> slots;
  } cases[] = {
      {"empty slot list", "int_attrs.vert", {}},
      {"no float input at the location", "int_attrs.vert", {{2, 0}}},
      {"past the end of the array", "int_attrs.vert", {{7, 0}}},
      {"a signed slot with only an unsigned type", "int_uint_only.vert", {{0, 1}}},
      {"the signed type declared after the first input", "int_attrs.vert", {{0, 0}, {5, 1}}},
      {"no float vector", "nofloat.spvasm", {{0, 0}}},
  };
  for (const Case& c : cases) {
    Words out = kSentinel;
    EXPECT_FALSE(shader_cache::spirv_int_attributes(load_spv(c.fixture), c.slots, out)) << c.name;
    EXPECT_EQ(out, kSentinel) << c.name;
  }
  Words out;
  EXPECT_TRUE(shader_cache::spirv_int_attributes(load_spv("int_uint_only.vert"), {{0, 0}}, out));
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));
}

TEST(SpirvPredictIntInputs, ListsOnlyLocationsUsedAsIntegers) {
  // 0: components only bitcast; 1: a component feeds a float add; 2: loaded
  // whole; 3: through a function variable; 4 and 5: into one local; 6 on:
  // an array of 17, ignored.
  const auto slots = shader_cache::spirv_predict_int_inputs(load_spv("predict.vert"));
  std::vector<uint32_t> locations;
  for (const SpvIntSlot& s : slots) {
    locations.push_back(s.location);
    EXPECT_EQ(s.is_signed, 0);
  }
  EXPECT_EQ(locations, (std::vector<uint32_t>{0, 3}));
  // The translator's shape, on a shader that reads its integers whole.
  EXPECT_TRUE(shader_cache::spirv_predict_int_inputs(load_spv("int_attrs.vert")).empty());
}

}  // namespace
}  // namespace nvnspirv
