// The graphics pipeline cache by key: the per-thread last hit, keys that
// differ in one byte, cached failures, background builds while draws are
// skipped, and transform-feedback keys that are always built at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "guest/kit.h"
#include "nvn/pipeline/pipelines_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipes {
namespace {

using zolt::gputest::gauge;
using PipelinesLookup = PipesTest;

// The tests read this counter before and after the calls they watch, so its starting value does
// not matter.
uint64_t lookup_hits() { return gpu::counters()->pipeline_cache_answers.load(); }

TEST_F(PipelinesLookup, ARepeatedKeyAnswersWithoutHashingAndShutdownVoidsTheLastHit) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000a1");
  ShaderInfo fs = shader("tri.frag", "00000000000000a2");
  // Keys hold shader pointers, so a copy with equal contents still counts as a different shader.
  ShaderInfo vs_copy = vs;  // the same shader at another address
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  const pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  const int64_t keys = gauge("nvn.pipeline_keys");
  const uint64_t built = pipeline::pipelines_built_at_draw();

  const VkPipeline first = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(first);
  // Read after the first request, which had to hash and build, so the two repeats below are all
  // that is measured.
  const uint64_t hashes = pipeline::detail::lookup_hashes();
  const uint64_t hits = lookup_hits();
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), first);
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), first);
  // Two repeats add two hits and no hash: the key is compared with this thread's last one before
  // the table is consulted.
  EXPECT_EQ(pipeline::detail::lookup_hashes(), hashes);
  EXPECT_EQ(lookup_hits(), hits + 2);

  // One padding byte, or one stage pointer, makes another pipeline.
  pipeline::GraphicsKey padded = key;
  // The key is compared as raw bytes, padding included. Code that fills a key must therefore set
  // the padding the same way each time, or equal states would build separate pipelines.
  padded.padding[6] = 1;
  pipeline::GraphicsKey moved = key;
  moved.vs = &vs_copy;
  const VkPipeline p2 = pipeline::graphics_pipeline(padded, *layout);
  const VkPipeline p3 = pipeline::graphics_pipeline(moved, *layout);
  ASSERT_TRUE(p2 && p3);
  EXPECT_NE(p2, first);
  EXPECT_NE(p3, first);
  EXPECT_NE(p2, p3);
  // The original, the padded and the moved key make three entries and three builds.
  EXPECT_EQ(gauge("nvn.pipeline_keys"), keys + 3);
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built + 3);
  // Back to the first key: found by its hash, not built again.
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), first);
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built + 3);

  pipeline::pipeline_shutdown();
  EXPECT_EQ(gauge("nvn.pipeline_keys"), 0);
  EXPECT_EQ(gauge("nvn.pipelines"), 0);
  // The shutdown emptied the caches, so the layout is asked for again instead of using the earlier
  // pointer.
  const pipeline::ProgLayout* again = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(again);
  const uint64_t before = pipeline::detail::lookup_hashes();
  // The handle is not compared with `first`, because a driver may hand out the value of a
  // destroyed pipeline again. The counters below tell the two apart.
  EXPECT_TRUE(pipeline::graphics_pipeline(key, *again));
  // The key is byte for byte the one this thread used before. Had its last hit survived the
  // shutdown, no hash would be counted and the caller would get a destroyed pipeline.
  EXPECT_EQ(pipeline::detail::lookup_hashes(), before + 1);
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built + 4);
}

// One field changed in a key the last hit holds, in every part of the
// key's bytes (front, middle, back, and each eighth-byte of a 32-byte run):
// the request is hashed and answered by its own entry, never by the last.
TEST_F(PipelinesLookup, AKeyChangedInAnyOneFieldMissesTheLastHit) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000e1");
  ShaderInfo fs = shader("tri.frag", "00000000000000e2");
  ShaderInfo vs_copy = vs;
  const ShaderInfo tes = bare("00000000000000e3", ShaderStage::tess_eval);  // no module: a cached failure
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  using Key = pipeline::GraphicsKey;
  // The lambdas capture nothing, so they convert to a plain function pointer; the two shaders some
  // of them need come in as arguments.
  const struct {
    const char* field;
    void (*change)(Key&, const ShaderInfo* other_vs, const ShaderInfo* tes);
  } kCases[] = {
      {"vs (bytes 0-7)", [](Key& k, const ShaderInfo* v, const ShaderInfo*) { k.vs = v; }},
      {"depth_format (60)", [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.depth_format = VK_FORMAT_D32_SFLOAT; }},
      {"samples (68)", [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.samples = 0; }},
      {"attrs[1].format (88)",
       [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.attrs[1].format = VK_FORMAT_R32G32B32A32_SFLOAT; }},
      {"instanced[1] (205)", [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.instanced[1] = 1; }},
      {"blend_enable[0] (220)", [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.blend_enable[0] = 1; }},
      {"write_mask[0] (276)", [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.write_mask[0] = 0x7; }},
      {"topology (286)",
       [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; }},
      {"padding[6] (303)", [](Key& k, const ShaderInfo*, const ShaderInfo*) { k.padding[6] = 1; }},
      {"tes (bytes 312-319)", [](Key& k, const ShaderInfo*, const ShaderInfo* t) { k.tes = t; }},
  };
  const Key key = triangle_key(&vs, &fs);
  const VkPipeline first = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(first);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    Key other = key;
    c.change(other, &vs_copy, &tes);
    // Guards the table itself: if triangle_key already held the new value, the key would be
    // unchanged and the case would prove nothing.
    ASSERT_NE(std::memcmp(&other, &key, sizeof key), 0);
    const VkPipeline own = pipeline::graphics_pipeline(other, *layout);  // entered once
    // This holds for the case with `tes` as well, where the result is null.
    EXPECT_NE(own, first);
    EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), first);  // the last hit is the first key again
    // The request above made `key` the last hit again. The next one must add no hash, which shows
    // that the last hit really holds `key` when `other` is tried.
    const uint64_t hashes = pipeline::detail::lookup_hashes();
    EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), first);
    EXPECT_EQ(pipeline::detail::lookup_hashes(), hashes);
    EXPECT_EQ(pipeline::graphics_pipeline(other, *layout), own);
    // Exactly one hash more, and its own result. A comparison that skipped the changed bytes would
    // return `first` and leave the count as it was. For `tes` this also shows that a cached
    // failure is found by its hash.
    EXPECT_EQ(pipeline::detail::lookup_hashes(), hashes + 1);
  }
}

std::atomic<int> g_failing_calls{0};
VKAPI_ATTR VkResult VKAPI_CALL failing_create(VkDevice, VkPipelineCache, uint32_t count,
                                              const VkGraphicsPipelineCreateInfo*, const VkAllocationCallbacks*,
                                              VkPipeline* out) {
  g_failing_calls.fetch_add(1);
  // Vulkan sets the handles of pipelines it could not create to null, and the fake does the same.
  for (uint32_t i = 0; i < count; ++i) out[i] = VK_NULL_HANDLE;
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(PipelinesLookup, AFailedBuildIsCachedAndLoggedOnce) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000b1");
  ShaderInfo fs = shader("tri.frag", "00000000000000b2");
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  const pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  pipeline::GraphicsKey other = key;
  // The same shaders with another topology give a second key whose failure produces the same log
  // text, so the text is expected twice below.
  other.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  zolt::test::LogCapture log;
  g_failing_calls = 0;
  const uint64_t built = pipeline::pipelines_built_at_draw();
  {
    zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> fail(&vkCreateGraphicsPipelines, failing_create);
    // The two keys take turns, so each request follows one for the other key and a last hit alone
    // could not answer it.
    for (int draw = 0; draw < 3; ++draw) {
      EXPECT_FALSE(pipeline::graphics_pipeline(key, *layout));
      EXPECT_TRUE(pipeline::graphics_pipeline(other, *layout) == VK_NULL_HANDLE);
    }
  }
  // Six requests lead to two calls, one for each key. The failure is kept as the answer, so a
  // broken pipeline does not cost a build at each draw.
  EXPECT_EQ(g_failing_calls.load(), 2);
  EXPECT_EQ(log.count("graphics pipeline failed (-1): vs 00000000000000b1 fs 00000000000000b2, 1 colour targets"),
            2u);
  // A failed build is not counted as a pipeline built.
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built);
}

// Draws of `key` until one gets a pipeline; null after 10 s.
VkPipeline draw_until_built(const pipeline::GraphicsKey& key, const pipeline::ProgLayout& layout) {
  // The steady clock is not moved by changes of the system time, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (const VkPipeline p = pipeline::graphics_pipeline(key, layout)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return VK_NULL_HANDLE;
}

TEST_F(PipelinesLookup, WithTheGateOpenADrawIsSkippedWhileItsPipelineBuildsBehind) {
  bring_up();
  // With the gate open, a missing pipeline is handed to background threads and the draw goes
  // without it.
  pipeline::detail::gpl_set_gate_for_test(true);
  ShaderInfo vs = shader("tri.vert", "00000000000000c1");
  ShaderInfo fs = shader("tri.frag", "00000000000000c2");
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  const pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  const uint64_t skipped = pipeline::draws_skipped_async();
  const uint64_t built = pipeline::pipelines_built_at_draw();
  const uint64_t built_async = pipeline::pipelines_built_async();
  EXPECT_FALSE(pipeline::graphics_pipeline(key, *layout));
  // Checked before the polling below, since each further request that finds no pipeline yet may
  // add to this count.
  EXPECT_EQ(pipeline::draws_skipped_async(), skipped + 1);
  const VkPipeline p = draw_until_built(key, *layout);
  ASSERT_TRUE(p);
  // However many polls were needed, the key was queued and built once, and by the background path
  // alone.
  EXPECT_EQ(pipeline::pipelines_built_async(), built_async + 1);
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built);
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), p);
  EXPECT_EQ(pipeline::detail::async_threads(), 2);
}

TEST_F(PipelinesLookup, TransformFeedbackKeysAreNeverBuiltInTheBackground) {
  bring_up();
  pipeline::detail::gpl_set_gate_for_test(true);
  ShaderInfo vs = shader("tri.vert", "00000000000000d1");
  ShaderInfo fs = shader("tri.frag", "00000000000000d2");
  const Words words = vs.spirv;
  int xfb_calls = 0;
  shader_cache::detail::SpirvPassStandIns s;
  s.add_xfb = [&](const Words&, Words& out, std::vector<shader_cache::SpvXfbOutput>& outputs, uint32_t& stride) {
    ++xfb_calls;
    out = words;
    // Each entry is location, components and byte offset. Three floats at 0 end at byte 12, where
    // the second output starts; its four floats end at 12 + 16 = 28, the stride.
    outputs = {{0, 3, 0}, {1, 4, 12}};
    stride = 28;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  zolt::test::LogCapture log;
  const uint64_t built = pipeline::pipelines_built_at_draw();
  const uint64_t skipped = pipeline::draws_skipped_async();
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, nullptr));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);  // the fragment shader is not resolved
  key.xfb = 1;
  // There is no fragment shader, so the colour target is taken out as well. Its format and write
  // mask are zeroed with it because all bytes of the key count.
  key.color_count = 0;
  key.color_formats[0] = 0;
  key.write_mask[0] = 0;
  // The gate is open, yet the first request already returns a pipeline, so it was built within the
  // call.
  EXPECT_TRUE(pipeline::graphics_pipeline(key, *layout));
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built + 1);
  EXPECT_EQ(pipeline::draws_skipped_async(), skipped);
  // Not even the background threads were started.
  EXPECT_EQ(pipeline::detail::async_threads(), 0);
  EXPECT_EQ(pipeline::xfb_stride(&vs), 28u);
  EXPECT_EQ(pipeline::xfb_stride(nullptr), 0u);
  // Building the pipeline and asking for the stride share one run of the rewrite, because its
  // result is kept with the shader.
  EXPECT_EQ(xfb_calls, 1);
  EXPECT_EQ(log.count("00000000000000d1: transform feedback variant, 28 bytes per vertex: loc0x3@0 loc1x4@12"), 1u);
}

}  // namespace
}  // namespace nvnpipes
