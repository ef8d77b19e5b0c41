// Generated pass-through control shaders: valid SPIR-V for each kind of
// copy, the copies chosen from the two stages' interfaces, and the vertex
// count taken from the patch size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nvn/replay/replay_state.h"
#include "nvn/replay/tess.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"

namespace replaytest {
namespace {

namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
using replay::tessgen::Copy;
using replay::tessgen::Io;

// The validator's verdict on `words`, or "" when it has none to give.
std::string validate(const std::vector<uint32_t>& words, const std::string& name) {
  // Without spirv-val on the path the caller gets a sentinel text instead of a verdict, so it must
  // compare against that text before it treats a non-empty result as an error.
  if (std::system("command -v spirv-val >/dev/null 2>&1") != 0) return "no spirv-val";
  const std::string path = ::testing::TempDir() + "/tcs_" + name + ".spv";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before spirv-val opens it by name. The size is in bytes, four for each word.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                             static_cast<std::streamsize>(words.size() * 4));
  const std::string out = path + ".txt";
  // Both output streams go to the file, so the validator's message can become the test's failure
  // text. Success is decided by the exit status alone; what a passing run prints is dropped.
  const int rc = std::system(("spirv-val --target-env vulkan1.1 " + path + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return rc == 0 ? "" : text;
}

TEST(ReplayTessellation, GeneratedControlShadersValidateAndDeclareWhatTheyCopy) {
  // The numbers read as location, first component, component count and scalar kind. ivec4 and
  // vec3f share location 1 but differ in width and kind, so copying one from the other needs both
  // a conversion and a fill for the missing component.
  const Io vec4f{0, 0, 4, 0}, vec3f{1, 0, 3, 0}, vec2f{0, 0, 2, 0}, ivec4{1, 0, 4, 1}, uscalar{2, 0, 1, 2};
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::vector<Io> patch;
    uint32_t vertices;
    bool clip, cull;
    // One for each copy, fed or not, plus one for each patch output: the unfed scalar with its
    // patch output gives 1 + 1 = 2.
    size_t outputs;  // reflected location outputs
  } cases[] = {
      {"vec2_from_vec4", {{vec2f, true, vec4f}}, {}, 3, false, false, 1},
      {"int_vec4_from_float_vec3", {{ivec4, true, vec3f}}, {}, 3, false, false, 1},
      {"zero_when_unfed_and_a_patch_output", {{uscalar, false, vec4f}}, {{3, 0, 2, 0}}, 4, false, false, 2},
      {"same_type_with_distances", {{vec4f, true, vec4f}}, {}, 32, true, true, 1},
      {"one_vertex_nothing_to_copy", {}, {}, 1, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> words = replay::tessgen::passthrough_tcs(c.copies, c.patch, c.vertices, 7, 1, c.clip, c.cull);
    const std::string verdict = validate(words, c.name);
    // The skip leaves the whole test at the first case, so the reflection checks below do not run
    // either when there is no validator.
    if (verdict == "no spirv-val") GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "");
    shader_cache::ShaderReflection r;
    std::string error;
    ASSERT_TRUE(shader_cache::reflect_spirv(words.data(), words.size(), r, &error)) << error;
    EXPECT_EQ(r.stage, shader_cache::ShaderStage::tess_control);
    EXPECT_EQ(r.outputs.size(), c.outputs);
  }
}

// The default of 1 stands for an input that is not an array, which the pair test uses for its
// per-patch input; per-vertex inputs pass 32.
shader_cache::ShaderIo io(uint32_t location, uint32_t component, uint32_t components, uint8_t scalar, uint32_t array = 1) {
  shader_cache::ShaderIo s;
  s.location = location;
  s.component = component;
  s.components = components;
  s.scalar = scalar;
  s.array_size = array;
  return s;
}

TEST(ReplayTessellation, ThePassThroughForAPairFollowsItsInterfacesAndThePatchSize) {
  replay::RenderContext& rc = replay::render_context();
  // Generated shaders are kept between calls, so the test resets before it starts and again at its
  // end, and neither it nor a later test meets a shader made for other interfaces.
  replay::detail::passthrough_reset();
  shader_cache::ShaderInfo vs, tes;
  vs.key = "00000000000000a1";
  tes.key = "00000000000000a2";
  vs.reflection.outputs = {io(0, 0, 4, shader_cache::kScalarFloat), io(1, 2, 2, shader_cache::kScalarFloat)};
  // Location 1 wants component 0: the vertex output at component 2 does not feed it.
  tes.reflection.inputs = {io(0, 0, 2, shader_cache::kScalarFloat, 32), io(1, 0, 2, shader_cache::kScalarFloat, 32),
                           io(2, 0, 1, shader_cache::kScalarFloat)};
  // The patch size is brought into the range 1 to 32 before it becomes the key's ending: 0 gives
  // "-1", 3 stays as it is and 40 gives "-32".
  struct Case {
    uint32_t patch_size;
    const char* key_end;
  } cases[] = {{0, "-1"}, {3, "-3"}, {40, "-32"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch_size);
    rc.guest.patch_size = c.patch_size;
    const shader_cache::ShaderInfo* tcs = replay::passthrough_tcs_for(&vs, &tes);
    ASSERT_NE(tcs, nullptr);
    EXPECT_EQ(tcs->key, std::string("tcs-pass-00000000000000a1-00000000000000a2") + c.key_end);
    EXPECT_EQ(tcs->stage, shader_cache::ShaderStage::tess_control);
    EXPECT_EQ(tcs->push_constant_bytes, 32u);
    EXPECT_EQ(replay::passthrough_tcs_for(&vs, &tes), tcs) << "made once";
    // Inputs: the invocation id, the vertex array and the one location fed.
    size_t located = 0;
    for (const shader_cache::ShaderIo& in : tcs->reflection.inputs) located += in.location == 0 ? 1 : 0;
    EXPECT_EQ(located, 1u);
    EXPECT_EQ(tcs->reflection.outputs.size(), 3u) << "two per-vertex locations and one per patch";
  }
  // The copy carries the same key text as the evaluation shader already served at this patch size,
  // yet the result must be null: the shader made earlier may not be handed out for an interface
  // that cannot be passed.
  tes.reflection.inputs.push_back(io(5, 0, 4, shader_cache::kScalarBool, 32));
  shader_cache::ShaderInfo other = tes;
  EXPECT_EQ(replay::passthrough_tcs_for(&vs, &other), nullptr) << "a boolean input cannot be passed";
  rc.guest.patch_size = 3;
  replay::detail::passthrough_reset();
}

}  // namespace
}  // namespace replaytest
