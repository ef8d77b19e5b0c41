// The module-wide passes over small modules assembled here from text: the
// output initialisation, the base instance from c0 and the precision
// hints, each result through spirv-val, and the four passes in the order
// the pipelines run them over every fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {

// These three stand outside the unnamed namespace and so have external linkage, unlike assemble
// and replace_all below. Another source file in nvnspirv can link to them, so a changed signature
// must match wherever they are declared.
Words assemble_text(const std::string& text);
Words counter_module();
std::string replace_text(std::string s, const std::string& from, const std::string& to);

namespace {

// spirv-as over `text`; empty words when it does not assemble.
Words assemble(const std::string& text, const char* env = "spv1.3") {
  // mkstemp overwrites the six X's in place, so the template must be a writable array and not a
  // pointer to a literal.
  char src[] = "/tmp/nvn_spirv_as_XXXXXX";
  const int fd = mkstemp(src);
  // No expectation fails on this path; the empty result is the only sign, which is why the tests
  // that build modules from text mostly assert that it is not empty.
  if (fd < 0) return {};
  // A short write counts as a failure: the assembler is then not started, status stays -1 and the
  // expectation at the end reports it.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // Derived from the unique source name, so test processes running side by side do not overwrite
  // each other's modules.
  const std::string out = std::string(src) + ".spv";
  // popen hands back only standard output, so the assembler's error text is redirected there to
  // reach the log.
  const std::string command =
      std::string(BRV_SPV_AS) + " --target-env " + env + " -o " + out + " " + src + " 2>&1";
  std::string log;
  int status = -1;
  if (FILE* p = written ? popen(command.c_str(), "r") : nullptr) {
    // The pipe is read to its end before pclose, so a long error listing cannot leave the
    // assembler blocked on a full pipe or cut off mid-write.
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) log.append(buf, n);
    // pclose returns the wait status, which is 0 only when the command exited normally with code
    // 0.
    status = pclose(p);
  }
  std::remove(src);
  Words words;
  if (status == 0) {
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A SPIR-V module is a stream of 32-bit words, so four bytes make one word; the copy keeps the
    // byte order of the file.
    words.resize(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
  }
  // Runs on failure too, when the file may not exist; remove then just returns an error that is
  // ignored.
  std::remove(out.c_str());
  // An EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns words. The module text is printed along with the log, since the assembler's line
  // numbers refer to it.
  EXPECT_EQ(status, 0) << log << "\n" << text;
  return words;
}

// Replaces every occurrence and resumes the search behind the inserted text, so `to` may contain
// `from`, as it does where a line is kept and another is added next to it. `from` must not be
// empty, or the loop would never end. Without a match the text comes back unchanged and nothing is
// reported.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Opcode numbers from the SPIR-V specification. In Op, w[0] is the instruction's first word, so
// operands start at w[1].
constexpr uint32_t kOpConstant = 43, kOpConstantComposite = 44, kOpStore = 62, kOpDecorate = 71,
                   kOpMemberDecorate = 72, kOpBitcast = 124, kOpLoad = 61;
// Decoration numbers: RelaxedPrecision and Invariant.
constexpr uint32_t kRelaxed = 0, kInvariant = 18;

// The constituent ids of each constant composite whose result id is at least from_id. With the
// input's id bound as from_id, these are just the composites a pass added, since ids of the input
// lie below its bound.
std::vector<std::vector<uint32_t>> composites(const Words& w, uint32_t from_id) {
  std::vector<std::vector<uint32_t>> out;
  for (const Op& o : ops(w))
    if (o.opcode == kOpConstantComposite && o.w[2] >= from_id) out.emplace_back(o.w.begin() + 3, o.w.end());
  return out;
}

// Maps a constant's id to its raw bits, so a float 1.0 appears as 0x3F800000. Four words means a
// single literal word; 64-bit constants take five and are left out.
std::map<uint32_t, uint32_t> constant_values(const Words& w) {
  std::map<uint32_t, uint32_t> v;
  for (const Op& o : ops(w))
    if (o.opcode == kOpConstant && o.w.size() == 4) v[o.w[2]] = o.w[3];
  return v;
}

}  // namespace

Words assemble_text(const std::string& text) { return assemble(text); }
// Changes the first occurrence only and, unlike replace_all, fails the test when there is none, so
// a pattern that no longer fits the module text cannot go unnoticed.
std::string replace_text(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

namespace {

// ---- Output initialisation ----

// A vertex shader with `decls` among its types and globals, `iface` on its
// entry point and `body` in its function.
std::string vertex(const std::string& decls, const std::string& iface, const std::string& body = "",
                   const std::string& model = "Vertex", const std::string& extra = "") {
  // The pieces follow the section order SPIR-V demands: `extra` holds capabilities and extensions
  // and so precedes the memory model, and `decls` comes after the shared types so it can use them.
  // `iface` needs its own leading space. The tests insert decorations in front of the "%void = "
  // line, so that line must stay the first one after the entry point.
  return "OpCapability Shader\n" + extra + "OpMemoryModel Logical GLSL450\nOpEntryPoint " + model +
         " %main \"main\"" + iface +
         "\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%int = OpTypeInt 32 1\n"
         "%uint = OpTypeInt 32 0\n%v4 = OpTypeVector %float 4\n%v3 = OpTypeVector %float 3\n"
         "%iv4 = OpTypeVector %int 4\n%p_v4 = OpTypePointer Output %v4\n%p_v3 = OpTypePointer Output %v3\n"
         "%p_iv4 = OpTypePointer Output %iv4\n" +
         decls + "\n%main = OpFunction %void None %fn\n%entry = OpLabel\n" + body + "OpReturn\nOpFunctionEnd\n";
}

// Each case differs from an accepted module in the one respect its name gives. A refusal means
// returning false and also leaving the output words alone.
TEST(InitOutputs, RefusesWhatItMustNotTouch) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string loc0 = "OpDecorate %o Location 0\n";
  const Case cases[] = {
      {"fragment", vertex("%o = OpVariable %p_v4 Output", " %o", "", "Fragment",
                          "") + ""},
      {"tessellation control",
       vertex("%o = OpVariable %p_v4 Output", " %o", "", "TessellationControl", "OpCapability Tessellation\n")},
      {"two entry points",
       vertex("%o = OpVariable %p_v4 Output", " %o", "", "Vertex", "") + ""},
      {"built-ins only", vertex("%o = OpVariable %p_v4 Output", " %o", "", "Vertex", "")},
      {"initializer", vertex("%zero = OpConstantNull %v4\n%o = OpVariable %p_v4 Output %zero", " %o")},
      {"64-bit", vertex("%double = OpTypeFloat 64\n%dv4 = OpTypeVector %double 4\n%p_d = OpTypePointer Output %dv4\n"
                        "%o = OpVariable %p_d Output",
                        " %o", "", "Vertex", "OpCapability Float64\n")},
      {"16-bit", vertex("%half = OpTypeFloat 16\n%hv4 = OpTypeVector %half 4\n%p_h = OpTypePointer Output %hv4\n"
                        "%o = OpVariable %p_h Output",
                        " %o", "", "Vertex", "OpCapability Float16\nOpCapability StorageInputOutput16\n"
                                              "OpExtension \"SPV_KHR_16bit_storage\"\n")},
      {"matrix", vertex("%m4 = OpTypeMatrix %v4 4\n%p_m = OpTypePointer Output %m4\n%o = OpVariable %p_m Output", " %o")},
      {"struct", vertex("%s = OpTypeStruct %v4 %float\n%p_s = OpTypePointer Output %s\n%o = OpVariable %p_s Output",
                        " %o")},
      {"array of 65", vertex("%n = OpConstant %uint 65\n%a = OpTypeArray %v4 %n\n%p_a = OpTypePointer Output %a\n"
                             "%o = OpVariable %p_a Output",
                             " %o")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // The name is more than a label here: the comparisons below use it to pick the decorations,
    // execution modes and second entry point. Renaming one of these cases without its comparison
    // changes what it tests.
    const std::string name = c.name;
    // Decorations go after the entry point and modes.
    std::string decorations = name == "built-ins only" ? "OpDecorate %o BuiltIn Position\n" : loc0;
    // Execution modes belong between the entry points and the decorations, so they are put in
    // front.
    if (name == "fragment") decorations = "OpExecutionMode %main OriginUpperLeft\n" + decorations;
    if (name == "tessellation control") decorations = "OpExecutionMode %main OutputVertices 3\n" + decorations;
    // The search text includes the interface list, so the second entry point lands directly behind
    // the first and shares its function and output.
    if (name == "two entry points")
      text = replace_all(text, "OpEntryPoint Vertex %main \"main\" %o",
                         "OpEntryPoint Vertex %main \"main\" %o\nOpEntryPoint Vertex %main \"other\" %o");
    text = replace_all(text, "\n%void = ", "\n" + decorations + "%void = ");
    const Words in = assemble(text);
    ASSERT_FALSE(in.empty());
    // Starts from known words, so a pass that writes something before it declines is caught by the
    // comparison below.
    Words out = kSentinel;
    EXPECT_FALSE(shader_cache::spirv_init_outputs(in, out));
    EXPECT_EQ(out, kSentinel);
  }
}

TEST(InitOutputs, StoresZerosWithAOneInComponentThree) {
  struct Case {
    const char* name;
    std::string decls, decorations, iface;
    // How many new ids the pass may take. A lone vec4 needs 3: the constant 0.0, the constant 1.0
    // and the composite of them. With both constants already present it needs 1, even for two vec4
    // outputs, because they share the composite.
    uint32_t bound_rise;
    std::vector<std::vector<uint32_t>> values;  // each new composite, as constant values
  };
  // The bits of 1.0f. The integer case expects a plain 1 instead, as its constants are integers.
  const uint32_t f1 = 0x3F800000u;
  // The one goes to component three of the location, not to the last element as such. A vec3 at
  // component 1 covers components 1, 2 and 3, so its values are 0, 0, 1. The array of 2 takes 4
  // ids: two scalars, the vec4 and an array composite built from that vec4.
  const Case cases[] = {
      {"vec4 at 0", "%o = OpVariable %p_v4 Output", "OpDecorate %o Location 0\n", " %o", 3, {{0, 0, 0, f1}}},
      {"existing 0.0 and 1.0, two vec4",
       "%f0 = OpConstant %float 0\n%f1 = OpConstant %float 1\n%o = OpVariable %p_v4 Output\n%q = OpVariable %p_v4 Output",
       "OpDecorate %o Location 0\nOpDecorate %q Location 1\n", " %o %q", 1, {{0, 0, 0, f1}}},
      {"ivec4", "%o = OpVariable %p_iv4 Output", "OpDecorate %o Location 0\nOpDecorate %o Flat\n", " %o", 3,
       {{0, 0, 0, 1}}},
      {"vec3 at component 1", "%o = OpVariable %p_v3 Output", "OpDecorate %o Location 0\nOpDecorate %o Component 1\n",
       " %o", 3, {{0, 0, f1}}},
      {"array of 2", "%n = OpConstant %uint 2\n%a = OpTypeArray %v4 %n\n%p_a = OpTypePointer Output %a\n"
                     "%o = OpVariable %p_a Output",
       "OpDecorate %o Location 0\n", " %o", 4, {{0, 0, 0, f1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = replace_all(vertex(c.decls, c.iface), "\n%void = ", "\n" + c.decorations + "%void = ");
    const Words in = assemble(text);
    ASSERT_FALSE(in.empty());
    Words out;
    ASSERT_TRUE(shader_cache::spirv_init_outputs(in, out));
    // Word 3 of the module header is the id bound, one above the highest id in use.
    EXPECT_EQ(out[3], in[3] + c.bound_rise);
    const auto made = composites(out, in[3]);
    const auto values = constant_values(out);
    // At least, not exactly: the array case also makes the outer composite, which comes after the
    // vec4 it is built from and has no listed values. Its constituents are composites, so
    // constant_values could not resolve them.
    ASSERT_GE(made.size(), c.values.size());
    for (size_t k = 0; k < c.values.size(); ++k) {
      ASSERT_EQ(made[k].size(), c.values[k].size());
      for (size_t j = 0; j < made[k].size(); ++j) EXPECT_EQ(values.at(made[k][j]), c.values[k][j]) << j;
    }
    // Each output gets one store of its whole value, arrays included. The percent signs in the
    // interface string count the outputs: \" %o %q\" gives 2.
    EXPECT_EQ(count_op(out, kOpStore), count_op(in, kOpStore) + std::count(c.iface.begin(), c.iface.end(), '%'));
    EXPECT_TRUE(spirv_valid(out));
  }
}

// Outputs are undefined after a vertex is emitted, so one initialisation at the entry would cover
// only the first vertex.
TEST(InitOutputs, GeometryShaderStartsEveryVertexAgainAfterLocalsAndLines) {
  const std::string text =
      "OpCapability Geometry\nOpMemoryModel Logical GLSL450\nOpEntryPoint Geometry %main \"main\" %o\n"
      "OpExecutionMode %main Triangles\nOpExecutionMode %main Invocations 1\nOpExecutionMode %main OutputTriangleStrip\n"
      "OpExecutionMode %main OutputVertices 3\n%file = OpString \"g.geom\"\nOpDecorate %o Location 0\n"
      "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%v4 = OpTypeVector %float 4\n"
      "%p_v4 = OpTypePointer Output %v4\n%p_f = OpTypePointer Function %float\n%o = OpVariable %p_v4 Output\n"
      "%main = OpFunction %void None %fn\n%entry = OpLabel\n%local = OpVariable %p_f Function\nOpLine %file 3 1\n"
      "OpEmitVertex\nOpEmitVertex\nOpEmitVertex\nOpEndPrimitive\nOpReturn\nOpFunctionEnd\n";
  const Words in = assemble(text);
  ASSERT_FALSE(in.empty());
  Words out;
  ASSERT_TRUE(shader_cache::spirv_init_outputs(in, out));
  // The input has no stores, so these are one at the entry and one for each of the three emits.
  EXPECT_EQ(count_op(out, kOpStore), 4u);
  // The entry's store follows the local variable and the line marker.
  const std::vector<Op> o = ops(out);
  // Zero stands for not found yet; that works because a module opens with its capabilities, never
  // with a line marker or a store.
  size_t line = 0, first_store = 0;
  for (size_t k = 0; k < o.size(); ++k) {
    if (o[k].opcode == 8 && line == 0) line = k;
    if (o[k].opcode == kOpStore && first_store == 0) first_store = k;
  }
  // Variables must come first in a function's entry block, so a store ahead of the local would
  // make the module invalid.
  EXPECT_EQ(first_store, line + 1);
  EXPECT_EQ(o[first_store + 1].opcode, 218u);  // then the first emit
  EXPECT_TRUE(spirv_valid(out));
}

// ---- Base instance ----

std::string c0_shader(const std::string& name, const std::string& indices, bool load, bool int_base, bool float_read,
                      const std::string& model = "Vertex") {
  // `indices` is the access chain into the block: member, vec4, component. With an array stride of
  // 16, \"%i0 %i100 %i1\" reads the float at byte 100 * 16 + 4 = 1604. The array has 128 elements,
  // so index 101 is in range as well. `int_base` selects the type of the instance input.
  std::string t =
      "OpCapability Shader\nOpCapability DrawParameters\nOpMemoryModel Logical GLSL450\nOpEntryPoint " + model +
      " %main \"main\" %bi %pos\n" + (model == "Fragment" ? "OpExecutionMode %main OriginUpperLeft\n" : "") +
      "OpName %c0 \"" + name +
      "\"\nOpDecorate %bi BuiltIn BaseInstance\nOpDecorate %pos Location 0\nOpDecorate %arr ArrayStride 16\n"
      "OpMemberDecorate %block 0 Offset 0\nOpDecorate %block Block\nOpDecorate %c0 DescriptorSet 0\n"
      "OpDecorate %c0 Binding 0\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"
      "%int = OpTypeInt 32 1\n%uint = OpTypeInt 32 0\n%v4 = OpTypeVector %float 4\n%n = OpConstant %uint 128\n"
      "%arr = OpTypeArray %v4 %n\n%block = OpTypeStruct %arr\n%p_block = OpTypePointer Uniform %block\n"
      "%c0 = OpVariable %p_block Uniform\n%p_bi = OpTypePointer Input " +
      std::string(int_base ? "%int" : "%float") +
      "\n%bi = OpVariable %p_bi Input\n%p_out = OpTypePointer Output %float\n%pos = OpVariable %p_out Output\n"
      "%i0 = OpConstant %int 0\n%i1 = OpConstant %int 1\n%i100 = OpConstant %int 100\n%i101 = OpConstant %int 101\n"
      "%p_uf = OpTypePointer Uniform %float\n%p_fi = OpTypePointer Function %int\n"
      "%main = OpFunction %void None %fn\n%entry = OpLabel\n%var = OpVariable %p_fi Function\n"
      "%dyn = OpLoad %int %var\n%chain = OpAccessChain %p_uf %c0 " +
      indices + "\n";
  // Without the load the chain exists but nothing reads through it. `float_read` stores the loaded
  // value, which gives its id a use that must still work after the rewrite; it has no effect when
  // `load` is false.
  if (load) {
    t += "%read = OpLoad %float %chain\n";
    t += float_read ? "OpStore %pos %read\n" : "";
  }
  return t + "OpReturn\nOpFunctionEnd\n";
}

TEST(BaseInstance, ReadsOfTheC0WordBecomeReadsOfTheInput) {
  struct Case {
    const char* name;
    std::string text;
    bool rewritten;
  };
  // The chain that is accepted. The refused chains miss it by one component (byte 1600), by one
  // vec4 (byte 1620) or by an index known only at run time.
  const std::string good = "%i0 %i100 %i1";
  // The variable's name matters too: c0 itself or a name ending in _c0 is taken, while xc0 has the
  // right ending but no underscore and is refused.
  const Case cases[] = {
      {"c0, integer input", c0_shader("c0", good, true, true, true), true},
      {"suffix _c0", c0_shader("vs_c0", good, true, true, true), true},
      {"named _c0 alone", c0_shader("_c0", good, true, true, true), true},
      {"no BaseInstance input",
       replace_all(c0_shader("c0", good, true, true, true), "OpDecorate %bi BuiltIn BaseInstance\n",
                   "OpDecorate %bi Location 1\n"),
       false},
      {"fragment", c0_shader("c0", good, true, false, true, "Fragment"), false},
      {"named xc0", c0_shader("xc0", good, true, true, true), false},
      {"chain 0, 100, 0", c0_shader("c0", "%i0 %i100 %i0", true, true, true), false},
      {"chain 0, 101, 1", c0_shader("c0", "%i0 %i101 %i1", true, true, true), false},
      {"non-constant index", c0_shader("c0", "%i0 %dyn %i1", true, true, true), false},
      {"never loaded", c0_shader("c0", good, false, true, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Words in = assemble(c.text);
    ASSERT_FALSE(in.empty());
    Words out = kSentinel;
    ASSERT_EQ(shader_cache::spirv_base_instance_from_c0(in, out), c.rewritten);
    if (!c.rewritten) {
      EXPECT_EQ(out, kSentinel);
      continue;
    }
    // The float read becomes an integer load and a bitcast under its own id.
    EXPECT_EQ(out[3], in[3] + 1);
    // The one extra id is the integer load's. The bitcast takes over the id of the old float load,
    // so the store that uses it needs no change, and the number of loads stays the same.
    EXPECT_EQ(count_op(out, kOpBitcast), 1u);
    EXPECT_EQ(count_op(out, kOpLoad), count_op(in, kOpLoad));
    EXPECT_TRUE(spirv_valid(out));
  }
}

// ---- Reduced precision ----

TEST(ReducedPrecision, PositionsKeepTheirMathAndOnlyReciprocalSumsStayRelaxed) {
  // The relaxed sum has nothing to do with a reciprocal, and the relaxed block member is the
  // position, so both decorations have to go.
  const std::string vs =
      "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Vertex %main \"main\" %pv\n"
      "OpMemberDecorate %block 0 BuiltIn Position\nOpMemberDecorate %block 0 RelaxedPrecision\nOpDecorate %block Block\n"
      "OpDecorate %sum RelaxedPrecision\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"
      "%v4 = OpTypeVector %float 4\n%block = OpTypeStruct %v4\n%p_block = OpTypePointer Output %block\n"
      "%pv = OpVariable %p_block Output\n%half = OpConstant %float 0.5\n"
      "%main = OpFunction %void None %fn\n%entry = OpLabel\n%sum = OpFAdd %float %half %half\nOpReturn\nOpFunctionEnd\n";
  const Words v = assemble(vs);
  Words once;
  ASSERT_TRUE(shader_cache::spirv_reduced_precision(v, once));
  size_t no_contraction = 0, relaxed = 0;
  for (const Op& o : ops(once)) {
    // Four words are a member decoration without a literal, so the five-word BuiltIn Position line
    // is not counted. Exactly one Invariant must have been added, on the position.
    no_contraction += o.opcode == kOpMemberDecorate && o.w.size() == 4 && o.w[3] == kInvariant;
    relaxed += (o.opcode == kOpMemberDecorate && o.w.size() == 4 && o.w[3] == kRelaxed) ||
               (o.opcode == kOpDecorate && o.w.size() == 3 && o.w[2] == kRelaxed);
  }
  EXPECT_EQ(no_contraction, 1u);
  EXPECT_EQ(relaxed, 0u);
  // Only decorations change, so no new ids are taken.
  EXPECT_EQ(once[3], v[3]);
  EXPECT_TRUE(spirv_valid(once));
  // A second run finds nothing left to do and must decline, which shows that the Invariant is not
  // added twice.
  Words twice = kSentinel;
  EXPECT_FALSE(shader_cache::spirv_reduced_precision(once, twice));
  EXPECT_EQ(twice, kSentinel);

  // numerator / (x + 0.5) through a function variable.
  auto fragment = [](const char* numerator) {
    // Three ids start out relaxed: the input load, the sum and the quotient. The sum reaches the
    // division through a store and a load of %t, so the pass has to follow the variable to see
    // that it is a divisor.
    return std::string(
               "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\" %x %o\n"
               "OpExecutionMode %main OriginUpperLeft\nOpDecorate %x Location 0\nOpDecorate %o Location 0\n"
               "OpDecorate %sum RelaxedPrecision\nOpDecorate %xv RelaxedPrecision\nOpDecorate %q RelaxedPrecision\n"
               "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"
               "%p_in = OpTypePointer Input %float\n%p_out = OpTypePointer Output %float\n"
               "%p_fn = OpTypePointer Function %float\n%x = OpVariable %p_in Input\n%o = OpVariable %p_out Output\n"
               "%half = OpConstant %float 0.5\n%num = OpConstant %float ") +
           numerator +
           "\n%main = OpFunction %void None %fn\n%entry = OpLabel\n%t = OpVariable %p_fn Function\n"
           "%xv = OpLoad %float %x\n%sum = OpFAdd %float %xv %half\nOpStore %t %sum\n%back = OpLoad %float %t\n"
           "%q = OpFDiv %float %num %back\nOpStore %o %q\nOpReturn\nOpFunctionEnd\n";
  };
  struct Case {
    const char* numerator;
    size_t relaxed_left;
  };
  // With 1 / (x + 0.5) one of the three decorations survives; with 2 / (x + 0.5) the division is
  // no reciprocal and none does.
  for (const Case& c : {Case{"1", 1}, Case{"2", 0}}) {
    SCOPED_TRACE(c.numerator);
    const Words in = assemble(fragment(c.numerator));
    Words out;
    ASSERT_TRUE(shader_cache::spirv_reduced_precision(in, out));
    size_t left = 0;
    for (const Op& o : ops(out)) left += o.opcode == kOpDecorate && o.w.size() == 3 && o.w[2] == kRelaxed;
    EXPECT_EQ(left, c.relaxed_left);
    EXPECT_TRUE(spirv_valid(out));
  }

  // Neither a position nor a relaxed decoration, so there is nothing to change.
  const Words plain = assemble(vertex("%o = OpVariable %p_v4 Output", " %o"));
  Words out = kSentinel;
  EXPECT_FALSE(shader_cache::spirv_reduced_precision(plain, out));
  EXPECT_EQ(out, kSentinel);
}

// ---- The chain ----

// Every fixture through the passes in the pipelines' order: each result
// validates, and a pass that declines leaves the words as they were.
TEST(ModulePassChain, EveryFixtureStaysValid) {
  using Pass = bool (*)(const Words&, Words&);
  // Each pass works on the words the previous one left, so the order of this array is part of what
  // is tested.
  const Pass passes[] = {
      shader_cache::spirv_base_instance_from_c0,
      [](const Words& w, Words& o) {
        // The ballot pass also fills in a BallotRewrite. The lambda drops it to fit the common
        // signature, and it must capture nothing to convert to a plain function pointer.
        shader_cache::BallotRewrite r;
        return shader_cache::spirv_ballot_per_lane(w, o, r);
      },
      shader_cache::spirv_reduced_precision,
      shader_cache::spirv_init_outputs,
  };
  // Takes the words by value because they are replaced after each pass that succeeds. A pass that
  // declines leaves them as they are for the next one.
  auto chain = [&](Words cur, const char* env) {
    for (Pass pass : passes) {
      Words out = kSentinel;
      if (pass(cur, out)) {
        EXPECT_TRUE(spirv_valid(out, env));
        cur.swap(out);
      } else {
        EXPECT_EQ(out, kSentinel);
      }
    }
  };
  size_t modules = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BRV_SPV_FIXTURES)) {
    if (entry.path().extension() != ".spv") continue;
    // stem drops only the last extension, so int_attrs.vert.spv becomes int_attrs.vert, the form
    // load_spv takes.
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const Words words = load_spv(name);
    if (!spirv_valid(words)) continue;  // a fixture built to be refused
    ++modules;
    chain(words, "vulkan1.2");
  }
  // With an empty folder, or one where no fixture validates, the loop would check nothing and the
  // test would pass.
  EXPECT_GT(modules, 0u);
  SCOPED_TRACE("warp-aggregated counter");
  // This module is built in code and not read from the fixture folder, so it goes through the
  // chain separately, validated for its own environment.
  chain(counter_module(), "vulkan1.1");
}

}  // namespace
}  // namespace nvnspirv
