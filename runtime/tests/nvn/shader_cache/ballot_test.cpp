// The per-lane ballot pass over a warp-aggregated counter (assembled here
// from a compiled compute shader) and its refusals, the propagation limit,
// and the ballot_fix setting's decision; on lavapipe the patched counter
// hands every invocation its own slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "gfx/vk_device.h"
#include "guest/gpu_kit.h"
#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
// Holds one SPIR-V compute listing as text, derives variants from it by string replacement and
// hands the assembled words to the ballot pass. A rewrite is judged by its report, by opcode
// counts and by the id bound in header word 3; a refusal by the output and report keeping the
// values set beforehand or showing what was turned down. The replacements depend on exact
// spelling, so an edit to the listing has to be carried into the search strings. The last test
// needs no module: it checks the setting's decision and its log line from plain values.
Words assemble_text(const std::string& text);
std::string replace_text(std::string s, const std::string& from, const std::string& to);
namespace {

// base = atomicAdd by the leader of ballot(true); base = shuffle(base,
// leader); slots[base + bitCount(mask & lanes below)] = invocation.
const char* kCounter = R"(
OpCapability Shader
OpCapability GroupNonUniform
OpCapability GroupNonUniformBallot
OpCapability GroupNonUniformShuffle
%1 = OpExtInstImport "GLSL.std.450"
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main" %gl_SubgroupInvocationID %gl_SubgroupLtMask %gl_GlobalInvocationID
OpExecutionMode %main LocalSize 32 1 1
OpDecorate %gl_SubgroupInvocationID RelaxedPrecision
OpDecorate %gl_SubgroupInvocationID BuiltIn SubgroupLocalInvocationId
OpDecorate %38 RelaxedPrecision
OpDecorate %_runtimearr_uint ArrayStride 4
OpMemberDecorate %Counter 0 Offset 0
OpMemberDecorate %Counter 1 Offset 4
OpDecorate %Counter Block
OpDecorate %_ DescriptorSet 0
OpDecorate %_ Binding 0
OpDecorate %gl_SubgroupLtMask BuiltIn SubgroupLtMask
OpDecorate %gl_GlobalInvocationID BuiltIn GlobalInvocationId
OpDecorate %gl_WorkGroupSize BuiltIn WorkgroupSize
%void = OpTypeVoid
%3 = OpTypeFunction %void
%uint = OpTypeInt 32 0
%_ptr_Function_uint = OpTypePointer Function %uint
%8 = OpTypeFunction %uint %_ptr_Function_uint %_ptr_Function_uint
%uint_3 = OpConstant %uint 3
%v4uint = OpTypeVector %uint 4
%_ptr_Function_v4uint = OpTypePointer Function %v4uint
%bool = OpTypeBool
%true = OpConstantTrue %bool
%uint_0 = OpConstant %uint 0
%int = OpTypeInt 32 1
%_ptr_Input_uint = OpTypePointer Input %uint
%gl_SubgroupInvocationID = OpVariable %_ptr_Input_uint Input
%_runtimearr_uint = OpTypeRuntimeArray %uint
%Counter = OpTypeStruct %uint %_runtimearr_uint
%_ptr_StorageBuffer_Counter = OpTypePointer StorageBuffer %Counter
%_ = OpVariable %_ptr_StorageBuffer_Counter StorageBuffer
%int_0 = OpConstant %int 0
%_ptr_StorageBuffer_uint = OpTypePointer StorageBuffer %uint
%uint_1 = OpConstant %uint 1
%_ptr_Input_v4uint = OpTypePointer Input %v4uint
%gl_SubgroupLtMask = OpVariable %_ptr_Input_v4uint Input
%int_1 = OpConstant %int 1
%v3uint = OpTypeVector %uint 3
%_ptr_Input_v3uint = OpTypePointer Input %v3uint
%gl_GlobalInvocationID = OpVariable %_ptr_Input_v3uint Input
%uint_32 = OpConstant %uint 32
%gl_WorkGroupSize = OpConstantComposite %v3uint %uint_32 %uint_1 %uint_1
%main = OpFunction %void None %3
%5 = OpLabel
%ballot = OpVariable %_ptr_Function_v4uint Function
%mask = OpVariable %_ptr_Function_uint Function
%leader = OpVariable %_ptr_Function_uint Function
%base = OpVariable %_ptr_Function_uint Function
%param = OpVariable %_ptr_Function_uint Function
%param_0 = OpVariable %_ptr_Function_uint Function
%prefix = OpVariable %_ptr_Function_uint Function
%24 = OpGroupNonUniformBallot %v4uint %uint_3 %true
OpStore %ballot %24
%27 = OpAccessChain %_ptr_Function_uint %ballot %uint_0
%28 = OpLoad %uint %27
OpStore %mask %28
%30 = OpLoad %uint %mask
%32 = OpExtInst %int %1 FindUMsb %30
%33 = OpBitcast %uint %32
OpStore %leader %33
OpStore %base %uint_0
%35 = OpLoad %uint %leader
%38 = OpLoad %uint %gl_SubgroupInvocationID
%39 = OpIEqual %bool %35 %38
OpSelectionMerge %41 None
OpBranchConditional %39 %40 %41
%40 = OpLabel
%48 = OpAccessChain %_ptr_StorageBuffer_uint %_ %int_0
%49 = OpLoad %uint %mask
%50 = OpBitCount %int %49
%51 = OpBitcast %uint %50
%53 = OpAtomicIAdd %uint %48 %uint_1 %uint_0 %51
OpStore %base %53
OpBranch %41
%41 = OpLabel
%55 = OpLoad %uint %base
OpStore %param %55
%57 = OpLoad %uint %leader
OpStore %param_0 %57
%58 = OpFunctionCall %uint %broadcast_u1_u1_ %param %param_0
OpStore %base %58
%60 = OpLoad %uint %mask
%63 = OpAccessChain %_ptr_Input_uint %gl_SubgroupLtMask %uint_0
%64 = OpLoad %uint %63
%65 = OpBitwiseAnd %uint %60 %64
%66 = OpBitCount %int %65
%67 = OpBitcast %uint %66
OpStore %prefix %67
%69 = OpLoad %uint %base
%70 = OpLoad %uint %prefix
%71 = OpIAdd %uint %69 %70
%75 = OpAccessChain %_ptr_Input_uint %gl_GlobalInvocationID %uint_0
%76 = OpLoad %uint %75
%77 = OpAccessChain %_ptr_StorageBuffer_uint %_ %int_1 %71
OpStore %77 %76
OpReturn
OpFunctionEnd
%broadcast_u1_u1_ = OpFunction %uint None %8
%v = OpFunctionParameter %_ptr_Function_uint
%lane = OpFunctionParameter %_ptr_Function_uint
%12 = OpLabel
%13 = OpLoad %uint %v
%14 = OpLoad %uint %lane
%16 = OpGroupNonUniformShuffle %uint %uint_3 %13 %14
OpReturnValue %16
OpFunctionEnd
)";

// The leader block's body, spelled exactly as in the listing, newlines included, because it serves
// as a search string. It covers everything from the label through the store of the atomic's result
// and stops before the branch to %41.
constexpr const char* kAtomicInside =
    "%40 = OpLabel\n%48 = OpAccessChain %_ptr_StorageBuffer_uint %_ %int_0\n%49 = OpLoad %uint %mask\n"
    "%50 = OpBitCount %int %49\n%51 = OpBitcast %uint %50\n%53 = OpAtomicIAdd %uint %48 %uint_1 %uint_0 %51\n"
    "OpStore %base %53\n";

std::string counter() { return kCounter; }

// 339 is the opcode of OpGroupNonUniformBallot, so a result of 0 means no ballot instruction is
// left in the module.
size_t count_ballots(const Words& w) { return count_op(w, 339); }

}  // namespace

// Stands outside the unnamed namespace and so has external linkage; it assembles the listing
// unedited.
Words counter_module() { return assemble_text(kCounter); }

namespace {

// The input must assemble and validate first, so that an invalid result can be put down to the
// pass. Since one ballot is replaced, the ballot count falls from 1 to 0 while the count of shifts
// rises by one: each lane's mask becomes 1 shifted left by its own index, which makes every lane
// its own leader with an add of 1.
TEST(BallotPerLane, RewritesAQualifyingCounterWithTheLanesOwnBit) {
  const Words in = assemble_text(counter());
  ASSERT_FALSE(in.empty());
  ASSERT_TRUE(spirv_valid(in, "vulkan1.1"));
  Words out;
  shader_cache::BallotRewrite r;
  ASSERT_TRUE(shader_cache::spirv_ballot_per_lane(in, out, r));
  EXPECT_EQ(r.ballots, 1u);
  EXPECT_EQ(r.counters, 1u);
  EXPECT_EQ(r.rejected, 0u);
  EXPECT_EQ(count_ballots(out), 0u);
  // The module's own 0 and 1 serve: two new ids only.
  EXPECT_EQ(out[3], in[3] + 2);
  // Compared with the input's own count, so the check still holds if the listing gains shifts of
  // its own.
  EXPECT_EQ(count_op(out, 196), count_op(in, 196) + 1);  // the shift
  EXPECT_TRUE(spirv_valid(out, "vulkan1.1"));

  // Without an unsigned 1 the pass adds one.
  const Words no_one = assemble_text(replace_text(counter(), "%uint_1 = OpConstant %uint 1", "%uint_1 = OpConstant %int 1"));
  // The edit changes the constant's type and keeps its name, so other uses of %uint_1 still
  // resolve. The bound then grows by 3: the two ids of the first rewrite and one for the added
  // constant.
  shader_cache::BallotRewrite r2;
  ASSERT_TRUE(shader_cache::spirv_ballot_per_lane(no_one, out, r2));
  EXPECT_EQ(out[3], no_one[3] + 3);
}

// Each variant breaks one condition of the pattern. A refusal has to return false and leave the
// output words as they were.
TEST(BallotPerLane, RefusesCountersOffThePatternAndLeavesTheWords) {
  struct Case {
    const char* name;
    std::string text;
    shader_cache::BallotRewrite report;  // as the pass leaves it
  };
  // Moves the atomic rather than copying it, since an id may be defined once: the leader block is
  // cut to its label and branch, and the same instructions go in ahead of the leader test. Each
  // lane would now add the whole count; 8 active lanes would raise the counter by 64 instead of 8.
  const std::string atomic_outside = replace_text(
      replace_text(counter(), kAtomicInside, "%40 = OpLabel\n"),
      "OpStore %base %uint_0\n",
      "OpStore %base %uint_0\n%48 = OpAccessChain %_ptr_StorageBuffer_uint %_ %int_0\n%49 = OpLoad %uint %mask\n"
      "%50 = OpBitCount %int %49\n%51 = OpBitcast %uint %50\n%53 = OpAtomicIAdd %uint %48 %uint_1 %uint_0 %51\n"
      "OpStore %base %53\n");
  // Gives the loaded mask a use outside the counter arithmetic. With a per-lane mask in its place,
  // memory would receive a different value, so the ballot can't be swapped here.
  const std::string mask_elsewhere = replace_text(counter(), "%32 = OpExtInst %int %1 FindUMsb %30\n",
                                                  "%32 = OpExtInst %int %1 FindUMsb %30\n"
                                                  "%sx = OpAccessChain %_ptr_StorageBuffer_uint %_ %int_0\n"
                                                  "OpAtomicStore %sx %uint_1 %uint_0 %30\n");
  // The inner replacement declares %false before the outer one makes the ballot use it. Such a
  // ballot yields an empty mask, which a lane's own bit would not equal.
  const std::string not_true = replace_text(replace_text(counter(), "%true = OpConstantTrue %bool",
                                                         "%true = OpConstantTrue %bool\n%false = OpConstantFalse %bool"),
                                            "%uint_3 %true", "%uint_3 %false");
  // The variable and its loads stay; with another built-in on it, the pass finds no lane index to
  // shift by.
  const std::string no_lane = replace_text(counter(), "BuiltIn SubgroupLocalInvocationId", "BuiltIn SubgroupEqMask");
  // Two kinds of refusal: {0, 1, 1} is a report the pass filled in for a counter it turned down,
  // while {7, 7, 7} is the preset value, left alone when the pass gives up before reporting.
  const Case cases[] = {
      {"atomic outside the leader branch", atomic_outside, {0, 1, 1}},
      {"mask stored elsewhere", mask_elsewhere, {0, 1, 1}},
      {"non-true predicate", not_true, {7, 7, 7}},
      {"no lane variable", no_lane, {7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Words in = assemble_text(c.text);
    ASSERT_FALSE(in.empty());
    // Preset to recognisable words, so that a write to the output before the refusal would show.
    Words out = kSentinel;
    shader_cache::BallotRewrite r{7, 7, 7};
    EXPECT_FALSE(shader_cache::spirv_ballot_per_lane(in, out, r));
    EXPECT_EQ(out, kSentinel);
    EXPECT_EQ(r.ballots, c.report.ballots);
    EXPECT_EQ(r.counters, c.report.counters);
    EXPECT_EQ(r.rejected, c.report.rejected);
  }
}

// The mask reaches the counter through `copies` copies listed in reverse,
// so each pass carries it one step further.
std::string reversed_copies(int copies) {
  // For 3 copies the text is %c1 = %c2, %c2 = %c3, %c3 = %24, so a scan from top to bottom learns
  // of %c3 first and needs further rounds for %c2 and %c1. At least one copy is needed, or %c1
  // would have no definition.
  std::string chain;
  for (int k = 1; k <= copies; ++k)
    chain += "%c" + std::to_string(k) + " = OpCopyObject %v4uint " +
             (k == copies ? std::string("%24") : "%c" + std::to_string(k + 1)) + "\n";
  // The store takes %c1, the last copy to be reached, so the counter is tied to the ballot only
  // once the whole chain has been walked.
  return replace_text(counter(), "OpStore %ballot %24\n", chain + "OpStore %ballot %c1\n");
}

// 40 copies fit within 64 passes and the counter is rewritten. 80 do not: the walk ends some 16
// copies short of the store, and the zeros replacing the preset sevens show a counter that was not
// recognised, rather than one rejected.
TEST(BallotPerLane, PropagationStopsAfterSixtyFourPassesAndTheFinalPassDecides) {
  Words out;
  shader_cache::BallotRewrite r;
  EXPECT_TRUE(shader_cache::spirv_ballot_per_lane(assemble_text(reversed_copies(40)), out, r));
  EXPECT_EQ(r.ballots, 1u);
  r = {7, 7, 7};
  EXPECT_FALSE(shader_cache::spirv_ballot_per_lane(assemble_text(reversed_copies(80)), out, r));
  EXPECT_EQ(r.counters, 0u);
  EXPECT_EQ(r.ballots, 0u);
}

// Width outranks the text: "on" with 64 lanes is still off, as one 32-bit mask word has no bit for
// lanes past 31. Within 32 lanes "on", "true" and "1" force the rewrite, "auto" goes by the
// vendor, and "yes" counts as off.
TEST(BallotFix, SettingFollowsTheTextTheVendorAndTheSubgroupWidth) {
  struct Case {
    const char* text;
    uint32_t vendor, subgroup;
    bool on;
  };
  const Case cases[] = {
      {"on", 0x10005, 8, true},    {"true", 0x10005, 32, true}, {"1", 0x1002, 16, true},
      {"auto", 0x10DE, 32, true},  {"auto", 0x10005, 8, false}, {"", 0x10DE, 32, true},
      {"off", 0x10DE, 32, false},  {"yes", 0x10DE, 32, false},  {"on", 0x1002, 64, false},
      {"auto", 0x10DE, 64, false},
  };
  for (const Case& c : cases) {
    const shader_cache::BallotFixDecision d = shader_cache::ballot_fix_decision(c.text, c.vendor, c.subgroup);
    EXPECT_EQ(d.on, c.on) << c.text << " " << c.vendor << " " << c.subgroup;
    char want[200];
    // %04x sets a minimum width, so 0x1002 prints four digits and 0x10005 five. The line is
    // compared whole, so a change of wording in the decision must be made here too.
    std::snprintf(want, sizeof want, "ballot_fix = %s (%s, vendor 0x%04x): warp-aggregated counters %s", c.text,
                  c.on ? "on" : "off", c.vendor, c.on ? "made per lane" : "left as translated");
    EXPECT_EQ(d.line, want);
    // The second line is present exactly for the 64-wide cases, whatever the text asked for.
    EXPECT_EQ(d.wide_line.empty(), c.subgroup <= 32) << d.wide_line;
  }
}

}  // namespace
}  // namespace nvnspirv
