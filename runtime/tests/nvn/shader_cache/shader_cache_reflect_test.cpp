// SPIR-V reflection of compiled fixtures, one per binding rule, and of
// malformed and mutated modules, which must fail cleanly without reading
// past their words (this file also runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "nvn/shader_cache/reflect.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;
using M = BindingMeaning;
namespace spv = shadertest::spv;

// The checks here do not stop the test, since gtest's fatal ones need a function that returns
// void. After a failure the caller still gets a reflection, perhaps without bindings, so lookups
// in it can come back null.
ShaderReflection reflect_fixture(const std::string& name) {
  const std::vector<uint32_t> words = shadertest::fixture(name);
  EXPECT_FALSE(words.empty()) << name << " was not built";
  ShaderReflection r;
  std::string error;
  EXPECT_TRUE(reflect_spirv(words.data(), words.size(), r, &error)) << name << ": " << error;
  return r;
}

// The result points into r.bindings, so the reflection has to outlive it: keep it in a named
// variable rather than passing a temporary. Null means that no binding has this set and number.
const DescriptorBinding* binding_at(const ShaderReflection& r, uint32_t set, uint32_t binding) {
  for (const DescriptorBinding& b : r.bindings)
    if (b.set == set && b.binding == binding) return &b;
  return nullptr;
}

TEST(ShaderCacheReflect, BindingsGetTheirNvnMeaning) {
  // A bank in the variable's name wins over the binding number: fp_c3 is bank 3 although its
  // binding is 9. Without such a name the bank comes from the number less a base for the stage, 19
  // for fragment (19 gives 0, 5 gives -14) and 37 for geometry (40 gives 3). A negative bank is
  // kept in cb_index but has no meaning.
  const struct {
    const char* name;
    const char* fixture;
    // The type is a Vulkan descriptor type number, from 0 for a sampler to 7 for a storage buffer.
    // The count multiplies nested arrays, 4 * 3 = 12, and is 0 for an array whose length is known
    // only at run time.
    uint32_t set, binding, type, count;
    M meaning;
    // Offsets in names are hexadecimal words: tcb_1a is 26, texture (26 - 8) / 2 = 9. Textures
    // cover 8 to 70 and images 72 to 134, 32 of each, and the descriptor type picks the part:
    // offset 72 is image 0 for a storage texel buffer but nothing for a texture. Uniform buffers
    // and handles in other banks count from bank 3. For storage buffers, s7 gives slot 7 directly,
    // and an unnamed fragment binding 20 gives 20 - 16 = 4.
    int32_t index, cb_index, cb_offset, sb_slot;
    bool via_tcb;
  } rows[] = {
      {"fp_c3 names bank 3", "fp_c3.frag", 0, 9, 6, 1, M::uniform_buffer, 0, 3, -1, -1, false},
      {"c2 names bank 2, which has no meaning", "c2.frag", 0, 7, 6, 1, M::none, -1, 2, -1, -1, false},
      {"fragment binding 19 is bank 0", "bank_binding19.frag", 0, 19, 6, 1, M::driver_bank, -1, 0, -1, -1, false},
      {"fragment binding 5 is bank -14", "bank_binding5.frag", 0, 5, 6, 1, M::none, -1, -14, -1, -1, false},
      {"geometry binding 40 is bank 3", "geometry_bank.geom", 0, 40, 6, 1, M::uniform_buffer, 0, 3, -1, -1, false},
      {"support_buffer", "support_buffer.frag", 0, 0, 6, 1, M::support_buffer, -1, -1, -1, -1, false},
      {"fp_ prefix then c5", "support_buffer.frag", 0, 4, 6, 1, M::uniform_buffer, 2, 5, -1, -1, false},
      {"tcb texture", "tex_tcb_1a.frag", 0, 1, 1, 1, M::texture, 9, 2, 26, -1, true},
      {"tcb storage image below the image base", "tex_tcb_1a_storage.frag", 0, 1, 3, 1, M::none, -1, 2, 26, -1,
       true},
      {"texture handle in bank 4", "tex_cb4_10.frag", 0, 2, 1, 1, M::texture_in_buffer, 1, 4, 16, -1, false},
      {"storage image handle in bank 4", "tex_cb4_10_storage.frag", 0, 2, 3, 1, M::none, -1, 4, 16, -1, false},
      {"t_cbx_10 matches no rule", "t_cbx_10.frag", 0, 3, 1, 1, M::none, -1, -1, -1, -1, false},
      {"texture at base + 62", "fp_tex_tcb_46.frag", 0, 4, 1, 1, M::texture, 31, 2, 70, -1, true},
      {"texture past base + 63", "fp_tex_tcb_46.frag", 0, 5, 1, 1, M::none, -1, 2, 72, -1, true},
      {"image at base + 62", "fp_tex_tcb_46.frag", 0, 6, 3, 1, M::image, 31, 2, 134, -1, true},
      {"image past base + 63", "fp_tex_tcb_46.frag", 0, 7, 3, 1, M::none, -1, 2, 136, -1, true},
      {"uniform texel buffer", "descriptor_types.frag", 0, 1, 4, 1, M::texture, 12, 2, 32, -1, true},
      {"storage texel buffer", "descriptor_types.frag", 0, 2, 5, 1, M::image, 0, 2, 72, -1, true},
      {"sampler", "descriptor_types.frag", 0, 3, 0, 1, M::none, -1, -1, -1, -1, false},
      {"sampled image", "descriptor_types.frag", 0, 4, 2, 1, M::none, -1, -1, -1, -1, false},
      {"s7 names slot 7 whatever its binding", "s7.frag", 1, 40, 7, 1, M::none, -1, -1, -1, 7, false},
      {"fragment set 1 binding 20 is slot 4", "sb_binding20.frag", 1, 20, 7, 1, M::none, -1, -1, -1, 4, false},
      {"storage buffer class", "two_builtins.spvasm", 1, 2, 7, 1, M::none, -1, -1, -1, 5, false},
      {"compute storage buffer", "local_size.comp", 0, 1, 7, 1, M::none, -1, -1, -1, 3, false},
      {"4 arrays of 3 textures", "array_4x3.frag", 0, 8, 1, 12, M::none, -1, -1, -1, -1, false},
      {"runtime array", "runtime_array.frag", 0, 8, 1, 0, M::none, -1, -1, -1, -1, false},
  };
  for (const auto& row : rows) {
    const ShaderReflection r = reflect_fixture(row.fixture);
    const DescriptorBinding* b = binding_at(r, row.set, row.binding);
    // Fatal, because the checks after it read through the pointer.
    ASSERT_NE(b, nullptr) << row.name;
    EXPECT_EQ(b->type, row.type) << row.name;
    EXPECT_EQ(b->count, row.count) << row.name;
    EXPECT_EQ(b->meaning, row.meaning) << row.name;
    EXPECT_EQ(b->meaning_index, row.index) << row.name;
    EXPECT_EQ(b->cb_index, row.cb_index) << row.name;
    EXPECT_EQ(b->cb_offset, row.cb_offset) << row.name;
    EXPECT_EQ(b->sb_slot, row.sb_slot) << row.name;
    EXPECT_EQ(b->via_tcb, row.via_tcb) << row.name;
    // Reflection leaves this at -1, since the module does not tell where a storage buffer's
    // address comes from. It is filled in later from the resources column by apply_harness.
    EXPECT_EQ(b->sb_source_offset, -1) << row.name;
  }
}

TEST(ShaderCacheReflect, ImageOperandsAndOrder) {
  const ShaderReflection r = reflect_fixture("descriptor_types.frag");
  EXPECT_EQ(r.stage, shader_cache::ShaderStage::fragment);
  EXPECT_EQ(r.entry, "main");
  ASSERT_EQ(r.bindings.size(), 6u);
  // Bindings come out in ascending order; the fixture numbers them 1 to 6 without a gap, so index
  // i has to hold number i + 1.
  for (size_t i = 0; i < r.bindings.size(); ++i) EXPECT_EQ(r.bindings[i].binding, i + 1);
  const struct {
    uint32_t binding;
    // The numbers are the operands of SPIR-V's OpTypeImage: dim 1 is 2D and 5 is Buffer, while
    // sampled is 1 for sampled use and 2 for storage use. Binding 3 is a bare sampler without an
    // image type, so its zeros are defaults, and its dim of 0 does not mean 1D.
    uint8_t dim, depth, arrayed, multisampled;
    uint32_t sampled, format;
    uint8_t scalar;
  } rows[] = {
      {1, 5, 0, 0, 0, 1, 0, kScalarFloat},
      {2, 5, 0, 0, 0, 2, 33, kScalarUnsigned},  // R32ui
      {3, 0, 0, 0, 0, 0, 0, kScalarUnknown},
      {4, 1, 0, 1, 0, 1, 0, kScalarSigned},
      {5, 1, 0, 1, 1, 1, 0, kScalarFloat},
      {6, 1, 1, 0, 0, 1, 0, kScalarFloat},
  };
  for (const auto& row : rows) {
    const DescriptorBinding* b = binding_at(r, 0, row.binding);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->dim, row.dim) << row.binding;
    EXPECT_EQ(b->depth, row.depth) << row.binding;
    EXPECT_EQ(b->arrayed, row.arrayed) << row.binding;
    EXPECT_EQ(b->multisampled, row.multisampled) << row.binding;
    EXPECT_EQ(b->sampled, row.sampled) << row.binding;
    EXPECT_EQ(b->format, row.format) << row.binding;
    EXPECT_EQ(b->sampled_scalar, row.scalar) << row.binding;
    EXPECT_EQ(b->name.empty(), false) << row.binding;
  }
}

TEST(ShaderCacheReflect, UsedBindingsAndTheSupportBuffer) {
  const ShaderReflection r = reflect_fixture("support_buffer.frag");
  EXPECT_TRUE(r.uses_support_buffer);
  EXPECT_TRUE(binding_at(r, 0, 0)->used);
  // A binding the shader declares but does not use stays in the list with `used` false, so being
  // listed is no proof of use.
  EXPECT_FALSE(binding_at(r, 0, 4)->used);
  EXPECT_FALSE(reflect_fixture("fp_c3.frag").uses_support_buffer);
}

TEST(ShaderCacheReflect, LocationInputsAndOutputsInOrder) {
  const ShaderReflection r = reflect_fixture("interface.frag");
  // Flattens a variable to location, component, scalar kind, component count and array size, so
  // whole lists compare at once, order included. The input {4, 2, kScalarFloat, 1, 3} is an array
  // of three single floats that starts at component 2 of location 4.
  const auto io = [](const ShaderIo& v) {
    return std::vector<uint32_t>{v.location, v.component, v.scalar, v.components, v.array_size};
  };
  std::vector<std::vector<uint32_t>> inputs, outputs;
  for (const ShaderIo& v : r.inputs) inputs.push_back(io(v));
  for (const ShaderIo& v : r.outputs) outputs.push_back(io(v));
  EXPECT_EQ(inputs, (std::vector<std::vector<uint32_t>>{
                        {0, 0, kScalarFloat, 4, 1},
                        {2, 0, kScalarSigned, 3, 1},
                        {3, 0, kScalarUnsigned, 1, 1},
                        {4, 2, kScalarFloat, 1, 3},
                    }));
  EXPECT_EQ(outputs, (std::vector<std::vector<uint32_t>>{
                         {0, 0, kScalarFloat, 4, 1},
                         {1, 0, kScalarUnsigned, 2, 1},
                     }));
  // Built-in variables have no location, so they go into a list of their own and not among the
  // inputs above.
  EXPECT_EQ(r.input_builtins, std::vector<uint32_t>{15});  // FragCoord
}

TEST(ShaderCacheReflect, BuiltInsDeclaredAndReached) {
  // gl_PerVertex declares Position, PointSize, ClipDistance and
  // CullDistance; the shader's access chain reaches member 0 only.
  const ShaderReflection v = reflect_fixture("per_vertex.vert");
  EXPECT_EQ(v.stage, shader_cache::ShaderStage::vertex);
  // SPIR-V numbers these Position 0, PointSize 1, ClipDistance 3 and CullDistance 4. The first
  // list holds what the block declares, the second what an access chain reaches, so declaring a
  // member does not make it used.
  EXPECT_EQ(v.output_builtins, (std::vector<uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(v.output_builtins_used, std::vector<uint32_t>{0});
  EXPECT_TRUE(v.input_builtins_used.empty());

  // Two FragCoord variables: listed once; no block, so nothing "reached".
  const ShaderReflection f = reflect_fixture("two_builtins.spvasm");
  EXPECT_EQ(f.input_builtins, std::vector<uint32_t>{15});
  EXPECT_TRUE(f.input_builtins_used.empty());

  const ShaderReflection g = reflect_fixture("geometry_bank.geom");
  EXPECT_EQ(g.stage, shader_cache::ShaderStage::geometry);
  // gl_in[0].gl_Position: the chain's index after the array level counts.
  EXPECT_EQ(g.input_builtins, (std::vector<uint32_t>{0, 1, 3, 4}));
  // In a geometry shader gl_in is an array of blocks, so the chain's first index picks the vertex
  // and the next one the member. Taking the first for the member would report the vertex number as
  // a built-in.
  EXPECT_EQ(g.input_builtins_used, std::vector<uint32_t>{0});
  EXPECT_EQ(g.output_builtins_used, std::vector<uint32_t>{0});
}

TEST(ShaderCacheReflect, ComputeWorkgroupSize) {
  const ShaderReflection r = reflect_fixture("local_size.comp");
  EXPECT_EQ(r.stage, shader_cache::ShaderStage::compute);
  // This is the size written in the module itself; make_shader_info may put another one in the
  // record, taken from the control section.
  EXPECT_EQ(r.local_size, (std::array<uint32_t, 3>{8, 4, 2}));
  EXPECT_EQ(r.input_builtins, std::vector<uint32_t>{29});  // LocalInvocationIndex
}

// A fragment module with one UniformConstant variable %10 at set 0,
// binding 1 whose pointer %9 points at `pointee`, after `types`.
std::vector<uint32_t> module_with_descriptor(uint32_t pointee, const std::vector<uint32_t>& types) {
  // Opcode 71 is OpDecorate, with decoration 34 for the set and 33 for the binding, 32 is
  // OpTypePointer and 59 is OpVariable. The types come before the pointer, as SPIR-V wants an id
  // declared before its use; passing a pointee that `types` does not declare is how a test gets an
  // unknown type.
  return spv::module(32, spv::cat({spv::fragment_entry(), spv::ins(71, {10, 34, 0}), spv::ins(71, {10, 33, 1}),
                                   types, spv::ins(32, {9, 0, pointee}), spv::ins(59, {9, 10, 0})}));
}

TEST(ShaderCacheReflect, MalformedModulesFailWithTheirReason) {
  // The five header words are the magic number, version 1.0, the generator, the id bound and the
  // schema. Instructions begin at word 5, so a shorter input is no module at all, while a bare
  // header is one without an entry point.
  const std::vector<uint32_t> header{0x07230203u, 0x00010000u, 0, 8, 0};
  const std::vector<uint32_t> float_type = spv::ins(22, {3, 32});
  // An instruction's first word has its length in the high 16 bits and its opcode in the low 16.
  // (3 << 16) | 17 claims three words where two remain. A length of 0 has to be refused too,
  // because a reader that steps by it would stay on the same word forever. The entry point cut
  // short follows a complete one, so an early success must not hide later damage.
  const struct {
    const char* name;
    std::vector<uint32_t> words;
    const char* error;
  } cases[] = {
      {"no words", {}, "not a SPIR-V module"},
      {"four words", {0x07230203u, 0x00010000u, 0, 8}, "not a SPIR-V module"},
      {"byte-swapped magic", {0x03022307u, 0x00010000u, 0, 8, 0}, "not a SPIR-V module"},
      {"header only", header, "no OpEntryPoint"},
      {"no entry point", spv::module(8, spv::cat({spv::ins(17, {1}), spv::ins(14, {0, 1})})), "no OpEntryPoint"},
      {"word count 0", spv::module(8, {0x00000011u, 1}), "truncated instruction"},
      {"instruction past the end", spv::module(8, {(3u << 16) | 17, 1}), "truncated instruction"},
      {"entry point cut short", spv::cat({spv::module(8, spv::fragment_entry()), {(9u << 16) | 5, 1}}),
       "truncated instruction"},
      {"descriptor of an undeclared type", module_with_descriptor(20, {}), "descriptor of unknown type"},
      {"descriptor of a float", module_with_descriptor(3, float_type), "descriptor of unexpected type"},
      // %5 = OpTypeArray %5 %6: an array of itself must not loop.
      {"array of itself", module_with_descriptor(5, spv::cat({spv::ins(21, {4, 32, 0}), spv::ins(43, {4, 6, 2}),
                                                              spv::ins(28, {5, 5, 6})})),
       "descriptor of unexpected type"},
  };
  for (const auto& c : cases) {
    // Exactly sized, so that a read past the end is caught.
    const std::vector<uint32_t> words = c.words;
    ShaderReflection r;
    std::string error;
    EXPECT_FALSE(reflect_spirv(words.data(), words.size(), r, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // The error pointer is optional: the same input has to fail in the same way when it is left
    // null.
    EXPECT_FALSE(reflect_spirv(words.data(), words.size(), r)) << c.name << " without an error text";
  }
}

TEST(ShaderCacheReflect, ResetsTheRecordFirst) {
  const std::vector<uint32_t> words = shadertest::fixture("fp_c3.frag");
  ShaderReflection r;
  r.entry = "stale";
  // Old bindings have to go, not just be overwritten: three are put in and the fixture has one, so
  // a reader that appended would end up with four.
  r.bindings.resize(3);
  r.uses_support_buffer = true;
  ASSERT_TRUE(reflect_spirv(words.data(), words.size(), r));
  EXPECT_EQ(r.entry, "main");
  EXPECT_EQ(r.bindings.size(), 1u);
  EXPECT_FALSE(r.uses_support_buffer);
}

// Random damage to valid modules: any answer is fine, a read outside the
// words or a hang is not.
TEST(ShaderCacheReflect, MutatedModulesNeverReadOutsideTheirWords) {
  // The fixed seed makes every run apply the same damage, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (const char* name : {"descriptor_types.frag", "per_vertex.vert", "array_4x3.frag", "local_size.comp",
                           "two_builtins.spvasm"}) {
    const std::vector<uint32_t> original = shadertest::fixture(name);
    ASSERT_GT(original.size(), 5u) << name;
    for (int round = 0; round < 400; ++round) {
      std::vector<uint32_t> words = original;
      // One to four edits a round. They add up, and a later edit works on whatever an earlier cut
      // has left.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % words.size();
        switch (rng() % 5) {
          case 0: words[at] = rng(); break;
          case 1: words[at] ^= 1u << (rng() % 32); break;
          // Keeps the opcode and gives the instruction a length from 0 to 63, which shifts where
          // all later instructions seem to begin.
          case 2: words[at] = (words[at] & 0xFFFF) | ((rng() % 64) << 16); break;  // word count
          case 3: words[at] = rng() % 64; break;                                  // a small id
          // Cuts the module short but leaves at least one word, since the next edit takes rng()
          // modulo the size and a size of 0 would divide by zero.
          case 4: words.resize(std::max<size_t>(at, 1)); break;
        }
      }
      // A cut vector keeps its old capacity, where a read past the end could still land in memory
      // the vector owns. Shrinking asks for a block of the exact size, so that AddressSanitizer
      // can catch the read.
      words.shrink_to_fit();
      ShaderReflection r;
      std::string error;
      if (!reflect_spirv(words.data(), words.size(), r, &error)) {
        // Success is allowed here, but a failure without a reason is not.
        EXPECT_FALSE(error.empty()) << name;
      }
    }
  }
}

TEST(ShaderCacheSpirvString, StopsAtTheFirstZeroByteOrTheLastWord) {
  // SPIR-V packs four characters to a word, lowest byte first, and ends the text with a zero byte,
  // so the four letters of "main" need a second word for the terminator.
  const std::vector<uint32_t> main = spv::str("main");
  EXPECT_EQ(spirv_string(main.data(), main.size()), "main");
  const std::vector<uint32_t> unterminated{0x64636261u, 0x68676665u};
  // The second argument counts words, not bytes, and bounds the read when no zero byte comes:
  // 0x64636261 is "abcd", and with a count of 1 the next word must not be touched. A count of 0
  // gives an empty text.
  EXPECT_EQ(spirv_string(unterminated.data(), 1), "abcd");
  EXPECT_EQ(spirv_string(unterminated.data(), 2), "abcdefgh");
  EXPECT_EQ(spirv_string(unterminated.data(), 0), "");
}

}  // namespace
