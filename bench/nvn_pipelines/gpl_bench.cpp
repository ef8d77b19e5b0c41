// The pipeline library's costs, each next to what it should beat or stay
// close to:
// - gpl_link with its four parts ready next to build_graphics_pipeline of
//   the same key (target: the link at least 10x cheaper; both destroy what
//   they made, and absolute times are the CPU driver's);
// - get_part on a ready key next to std::unordered_map<std::string, ...>
//   ::find of the same 33-byte key (target: within 2x);
// - program_bound of a program already bound next to a std::set find under
//   a std::mutex (target: within 2x).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/lavapipe_device.h"
#include "common/null_log.h"
#include "common/replay_kit.h"
#include "core/config.h"
#include "nvn/backend.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"

namespace {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
using zolt::nvn::shader_cache::ShaderInfo;

ShaderInfo load(const char* name, const char* key) {
  ShaderInfo s = brv_bench::load_shader(BRV_GPL_BENCH_SPV, name, key);
  for (auto& b : s.reflection.bindings) b.used = true;
  return s;
}

struct World {
  ShaderInfo vs = load("tri.vert", "00000000000000a1");
  ShaderInfo fs = load("tri.frag", "00000000000000a2");
  pipeline::ProgramStages stages{&vs, &fs, nullptr, nullptr, nullptr, nullptr};
  const pipeline::ProgLayout* layout = nullptr;
  pipeline::GraphicsKey key{};
  std::string part_key;
  World() {
    layout = pipeline::prog_layout(stages);
    if (!layout) std::abort();
    key.vs = &vs;
    key.fs = &fs;
    key.color_count = 1;
    key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    key.samples = 1;
    key.attr_count = 2;
    key.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
    key.attrs[1] = {1, 1, 0, VK_FORMAT_R32G32B32_SFLOAT};
    key.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    key.write_mask[0] = 0xF;
    // Builds the four parts once.
    const VkPipeline p = pipeline::gpl_link(key, *layout, nullptr, nullptr);
    if (!p) std::abort();
    vkDestroyPipeline(gpu::vkdev(), p, nullptr);
    pipeline::StageModules m;
    if (!pipeline::resolve_stage_modules(key, &m)) std::abort();
    part_key = pipeline::detail::gpl_part_keys(key, m, *layout)[1];
    pipeline::program_bound(stages.data());
  }
};

World& world() {
  static World* w = [] {
    benchlog::open_null_log();
    zolt::config_set("nvn", "gpl", "1");
    zolt::config_set("nvn", "gpl_threads", "0");
    zolt::config_set("nvn", "gpl_upgrade", "off");
    if (!gpu::installed() && !brv_bench::bring_up_without_files()) std::abort();
    if (!pipeline::gpl_active()) std::abort();
    return new World;
  }();
  return *w;
}

void BM_LinkFourReadyParts(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const VkPipeline p = pipeline::gpl_link(w.key, *w.layout, nullptr, nullptr);
    benchmark::DoNotOptimize(p);
    vkDestroyPipeline(gpu::vkdev(), p, nullptr);
  }
}
BENCHMARK(BM_LinkFourReadyParts)->Unit(benchmark::kMicrosecond);

void BM_WholePipelineBuild(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const VkPipeline p = pipeline::build_graphics_pipeline(w.key, *w.layout);
    benchmark::DoNotOptimize(p);
    vkDestroyPipeline(gpu::vkdev(), p, nullptr);
  }
}
BENCHMARK(BM_WholePipelineBuild)->Unit(benchmark::kMicrosecond);

void BM_GetReadyPart(benchmark::State& state) {
  World& w = world();
  const std::function<VkPipeline()> never = [] {
    std::abort();
    return VkPipeline{};
  };
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::get_part(w.part_key, false, never));
}
BENCHMARK(BM_GetReadyPart);

void BM_StringMapFind(benchmark::State& state) {
  World& w = world();
  std::unordered_map<std::string, VkPipeline> map;
  for (int i = 0; i < 64; ++i) map.emplace(w.part_key + std::to_string(i), VK_NULL_HANDLE);
  map.emplace(w.part_key, VK_NULL_HANDLE);
  for (auto _ : state) benchmark::DoNotOptimize(map.find(w.part_key));
}
BENCHMARK(BM_StringMapFind);

void BM_ProgramBoundAgain(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) pipeline::program_bound(w.stages.data());
}
BENCHMARK(BM_ProgramBoundAgain);

void BM_SetFindUnderMutex(benchmark::State& state) {
  World& w = world();
  std::mutex mu;
  std::set<std::array<const ShaderInfo*, 3>> set;
  for (uintptr_t i = 1; i < 64; ++i) set.insert({reinterpret_cast<const ShaderInfo*>(i * 64), nullptr, nullptr});
  const std::array<const ShaderInfo*, 3> t{&w.vs, &w.fs, nullptr};
  set.insert(t);
  for (auto _ : state) {
    std::lock_guard hold(mu);
    benchmark::DoNotOptimize(set.find(t));
  }
}
BENCHMARK(BM_SetFindUnderMutex);

}  // namespace
