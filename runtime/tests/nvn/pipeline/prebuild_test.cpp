// The pipeline library's prebuild of recorded keys on lavapipe: what is
// refused when queued, what a generator's answer counts and builds, parts
// already cached, and the raster states it adds. Part creations are
// counted through an intercept.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "guest/gpu_kit.h"
#include "nvn/pipeline/pipelines_fixture.h"
#include "nvn/pipeline/prewarm_fixture.h"

namespace prewarmtest {
namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
std::vector<std::string> g_made;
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
    }
    bring_up();
    if (!gpu::device()->graphics_pipeline_library) GTEST_SKIP() << "no pipeline libraries on this driver";
  }
  // A generator of a recorded key of the fixture shaders.
  static gpu::PrebuildGenerator recorded(gpu::Rec rec) {
    return [rec](gpu::GraphicsKey& key, const gpu::ProgLayout*& layout) { return gpu::stub_key(rec, key, layout); };
  }
  static bool settled() {
    const gpu::GplStats s = gpu::gpl_stats();
    return s.pending_jobs == 0;
  }
};

TEST_F(Prebuild, RefusedRequestsNeverRun) {
  bool ran = false;
  EXPECT_FALSE(gpu::gpl_prebuild({}, false));  // an empty generator would end the process on a worker
  EXPECT_EQ(gpu::gpl_stats().keyfile_queued, 0u);
  ASSERT_TRUE(gpu::gpl_active());
  gpu::gpl_stop();
  EXPECT_FALSE(gpu::gpl_prebuild([&](gpu::GraphicsKey&, const gpu::ProgLayout*&) { return ran = true; }, false));
  gpu::gpl_shutdown();
  zolt::config_set("nvn", "gpl", "0");
  EXPECT_FALSE(gpu::gpl_prebuild([&](gpu::GraphicsKey&, const gpu::ProgLayout*&) { return ran = true; }, false));
  EXPECT_FALSE(ran);
}

TEST_F(Prebuild, ARecordedKeyBuildsItsFourPartsOnce) {
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> hook(&vkCreateGraphicsPipelines, recording_create);
  g_real = hook.real();
  const gpu::Rec rec = graphics_rec(kVs, kFs);
  ASSERT_TRUE(gpu::gpl_prebuild(recorded(rec), false));
  ASSERT_TRUE(eventually([] { return gpu::gpl_stats().keyfile_run == 1 && settled(); }));
  std::vector<std::string> kinds = made();
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"F", "O", "P", "V"}));
  EXPECT_EQ(gpu::gpl_stats().keyfile_queued, 1u);
  // At the front: not counted as queued; every part is cached already.
  ASSERT_TRUE(gpu::gpl_prebuild(recorded(rec), true));
  ASSERT_TRUE(eventually([] { return gpu::gpl_stats().keyfile_run == 2 && settled(); }));
  EXPECT_EQ(made().size(), 4u);
  EXPECT_EQ(gpu::gpl_stats().keyfile_queued, 1u);
  // The record's raster state (no depth clamp, 0 to 1 depth) joins the
  // default one, so programs set later get its pre-raster part too.
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.rasters"), 2);
}

TEST_F(Prebuild, WhatAGeneratorAnswersDecidesWhatCounts) {
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> hook(&vkCreateGraphicsPipelines, recording_create);
  g_real = hook.real();
  // Nothing, or no layout: nothing counted.
  gpu::gpl_prebuild([](gpu::GraphicsKey&, const gpu::ProgLayout*&) { return false; }, false);
  gpu::gpl_prebuild([](gpu::GraphicsKey&, const gpu::ProgLayout*& layout) {
    layout = nullptr;
    return true;
  }, false);
  ASSERT_TRUE(eventually(settled));
  EXPECT_EQ(gpu::gpl_stats().keyfile_run, 0u);
  // A tessellation key is run and compiles nothing.
  const gpu::Rec rec = graphics_rec(kVs, kFs);
  static zolt::nvn::be::ShaderInfo tess;
  gpu::gpl_prebuild([rec](gpu::GraphicsKey& key, const gpu::ProgLayout*& layout) {
    const bool ok = gpu::stub_key(rec, key, layout);
    key.tcs = &tess;
    return ok;
  }, false);
  ASSERT_TRUE(eventually([] { return gpu::gpl_stats().keyfile_run == 1 && settled(); }));
  EXPECT_TRUE(made().empty());
  // A new raster state is added once, by two requests.
  gpu::Rec lines = graphics_rec(kVs, kFs);
  gpu::GraphicsKey k = key_of(lines);
  k.polygon_mode = VK_POLYGON_MODE_LINE;
  std::memcpy(lines.state, reinterpret_cast<const uint8_t*>(&k) + gpu::kKeyBodyOffset, gpu::kKeyBodyBytes);
  gpu::gpl_prebuild(recorded(lines), false);
  gpu::gpl_prebuild(recorded(lines), false);
  ASSERT_TRUE(eventually([] { return gpu::gpl_stats().keyfile_run == 3 && settled(); }));
  EXPECT_EQ(zolt::gputest::gauge("nvn.gpl.rasters"), 2);
}

}  // namespace
}  // namespace prewarmtest
