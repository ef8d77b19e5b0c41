// The pipeline library's prebuild of recorded keys on lavapipe: what is
// refused when queued, what a generator's answer counts and builds, parts
// already cached, and the raster states it adds. Part creations are
// counted through an intercept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "gfx/vk_gauges.h"
#include "guest/gpu_kit.h"
#include "nvn/pipeline/pipelines_fixture.h"
#include "nvn/pipeline/prewarm_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;

namespace prewarmtest {
namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
std::vector<std::string> g_made;
// The vertex input each creation was given: (binding, input rate) in order.
std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, VkVertexInputRate>>>> g_inputs;
PFN_vkCreateGraphicsPipelines g_real = nullptr;

std::string kind_of(const VkGraphicsPipelineCreateInfo& info) {
  for (auto* s = static_cast<const VkBaseInStructure*>(info.pNext); s; s = s->pNext) {
    if (s->sType != VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT) continue;
    const auto flags = reinterpret_cast<const VkGraphicsPipelineLibraryCreateInfoEXT*>(s)->flags;
    if (flags & VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT) return "V";
    if (flags & VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT) return "P";
    if (flags & VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT) return "F";
    return "O";
  }
  return "whole";
}

VKAPI_ATTR VkResult VKAPI_CALL recording_create(VkDevice d, VkPipelineCache c, uint32_t n,
                                                const VkGraphicsPipelineCreateInfo* info,
                                                const VkAllocationCallbacks* a, VkPipeline* out) {
  {
    std::lock_guard hold(g_mu);
    g_made.push_back(kind_of(*info));
    if (const VkPipelineVertexInputStateCreateInfo* vi = info->pVertexInputState) {
      std::vector<std::pair<uint32_t, VkVertexInputRate>> rates;
      for (uint32_t i = 0; i < vi->vertexBindingDescriptionCount; ++i)
        rates.emplace_back(vi->pVertexBindingDescriptions[i].binding, vi->pVertexBindingDescriptions[i].inputRate);
      g_inputs.emplace_back(g_made.back(), std::move(rates));
    }
  }
  return g_real(d, c, n, info, a, out);
}

std::vector<std::string> made() {
  std::lock_guard hold(g_mu);
  return g_made;
}

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class Prebuild : public nvnpipes::PipesTest {
 protected:
  void SetUp() override {
    PipesTest::SetUp();
    shader_cache_folder();
    zolt::config_set("nvn", "gpl", "1");
    zolt::config_set("nvn", "gpl_threads", "1");
    zolt::config_set("nvn", "gpl_upgrade", "off");
    {
      std::lock_guard hold(g_mu);
      g_made.clear();
      g_inputs.clear();
    }
    bring_up();
    if (!gpu::device()->graphics_pipeline_library) GTEST_SKIP() << "no pipeline libraries on this driver";
  }
  // A generator of a recorded key of the fixture shaders.
  static pipeline::PrebuildGenerator recorded(pipeline::Rec rec) {
    return [rec](pipeline::GraphicsKey& key, const pipeline::ProgLayout*& layout) { return pipeline::stub_key(rec, key, layout); };
  }
  static bool settled() {
    const pipeline::GplStats s = pipeline::gpl_stats();
    return s.pending_jobs == 0;
  }
};

TEST_F(Prebuild, RefusedRequestsNeverRun) {
  bool ran = false;
  EXPECT_FALSE(pipeline::gpl_prebuild({}, false));  // an empty generator would end the process on a worker
  EXPECT_EQ(pipeline::gpl_stats().keyfile_queued, 0u);
  ASSERT_TRUE(pipeline::gpl_active());
  pipeline::gpl_stop();
  EXPECT_FALSE(pipeline::gpl_prebuild([&](pipeline::GraphicsKey&, const pipeline::ProgLayout*&) { return ran = true; }, false));
  pipeline::gpl_shutdown();
  zolt::config_set("nvn", "gpl", "0");
  EXPECT_FALSE(pipeline::gpl_prebuild([&](pipeline::GraphicsKey&, const pipeline::ProgLayout*&) { return ran = true; }, false));
  EXPECT_FALSE(ran);
}

TEST_F(Prebuild, ARecordedKeyBuildsItsFourPartsOnce) {
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> hook(&vkCreateGraphicsPipelines, recording_create);
  g_real = hook.real();
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  ASSERT_TRUE(pipeline::gpl_prebuild(recorded(rec), false));
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().keyfile_run == 1 && settled(); }));
  std::vector<std::string> kinds = made();
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"F", "O", "P", "V"}));
  EXPECT_EQ(pipeline::gpl_stats().keyfile_queued, 1u);
  // At the front: not counted as queued; every part is cached already.
  ASSERT_TRUE(pipeline::gpl_prebuild(recorded(rec), true));
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().keyfile_run == 2 && settled(); }));
  EXPECT_EQ(made().size(), 4u);
  EXPECT_EQ(pipeline::gpl_stats().keyfile_queued, 1u);
  // The record's raster state (no depth clamp, 0 to 1 depth) joins the
  // default one, so programs set later get its pre-raster part too.
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.rasters"), 2);
}

TEST_F(Prebuild, WhatAGeneratorAnswersDecidesWhatCounts) {
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> hook(&vkCreateGraphicsPipelines, recording_create);
  g_real = hook.real();
  // Nothing, or no layout: nothing counted.
  pipeline::gpl_prebuild([](pipeline::GraphicsKey&, const pipeline::ProgLayout*&) { return false; }, false);
  pipeline::gpl_prebuild([](pipeline::GraphicsKey&, const pipeline::ProgLayout*& layout) {
    layout = nullptr;
    return true;
  }, false);
  ASSERT_TRUE(eventually(settled));
  EXPECT_EQ(pipeline::gpl_stats().keyfile_run, 0u);
  // A tessellation key is run and compiles nothing.
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  static zolt::nvn::shader_cache::ShaderInfo tess;
  pipeline::gpl_prebuild([rec](pipeline::GraphicsKey& key, const pipeline::ProgLayout*& layout) {
    const bool ok = pipeline::stub_key(rec, key, layout);
    key.tcs = &tess;
    return ok;
  }, false);
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().keyfile_run == 1 && settled(); }));
  EXPECT_TRUE(made().empty());
  // A new raster state is added once, by two requests.
  pipeline::Rec lines = graphics_rec(kVs, kFs);
  pipeline::GraphicsKey k = key_of(lines);
  k.polygon_mode = VK_POLYGON_MODE_LINE;
  std::memcpy(lines.state, reinterpret_cast<const uint8_t*>(&k) + pipeline::kKeyBodyOffset, pipeline::kKeyBodyBytes);
  pipeline::gpl_prebuild(recorded(lines), false);
  pipeline::gpl_prebuild(recorded(lines), false);
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().keyfile_run == 3 && settled(); }));
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.rasters"), 2);
}


// A key file is outside input: a binding byte that is neither 0 nor 1 must
// build the same vertex input whether the record becomes a whole pipeline
// or the library's vertex-input part. Only 1 is per instance.
TEST_F(Prebuild, AKeyReadFromDiskBuildsOneVertexInputOnBothPaths) {
  pipeline::Rec rec = graphics_rec(kVs, kFs);
  pipeline::GraphicsKey k = key_of(rec);
  k.instanced[0] = 2;
  k.instanced[1] = 1;
  std::memcpy(rec.state, reinterpret_cast<const uint8_t*>(&k) + pipeline::kKeyBodyOffset, pipeline::kKeyBodyBytes);
  const std::string path = temp_dir("instanced") + "/pipeline_keys.bin";
  write_bytes(path, header(pipeline::kKeyBodyBytes) + as_bytes({rec}));
  std::vector<pipeline::Rec> read;
  ASSERT_TRUE(pipeline::read_key_file(path, read, false));
  ASSERT_EQ(read.size(), 1u);
  ASSERT_TRUE(pipeline::record_usable(read[0]));

  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> hook(&vkCreateGraphicsPipelines, recording_create);
  g_real = hook.real();
  bool found = false;
  VkPipeline whole = VK_NULL_HANDLE;
  ASSERT_TRUE(pipeline::build_record(read[0], &found, &whole));
  vkDestroyPipeline(gpu::vkdev(), whole, nullptr);
  zolt::vk_gauge_pipelines().sub();
  ASSERT_TRUE(pipeline::gpl_prebuild(recorded(read[0]), false));
  ASSERT_TRUE(eventually([] { return pipeline::gpl_stats().keyfile_run == 1 && settled(); }));

  const std::vector<std::pair<uint32_t, VkVertexInputRate>> expected = {{0, VK_VERTEX_INPUT_RATE_VERTEX},
                                                                        {1, VK_VERTEX_INPUT_RATE_INSTANCE}};
  std::lock_guard hold(g_mu);
  std::vector<std::string> kinds;
  for (const auto& [kind, rates] : g_inputs) {
    if (kind != "whole" && kind != "V") continue;
    kinds.push_back(kind);
    EXPECT_EQ(rates, expected) << kind;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"whole", "V"}));
}

}  // namespace
}  // namespace prewarmtest
