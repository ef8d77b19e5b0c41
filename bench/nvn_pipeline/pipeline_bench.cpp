// The pipeline layer's per-draw and per-module costs: a prog_layout hit
// next to a std::unordered_map lookup on the same 48-byte key (target:
// within 1.5x); module creation's steps and content identity on a 256 KiB
// module, without the Vulkan call, next to a copy of it (target: at least
// 0.1x the copy's bandwidth, each step being one linear scan).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "common/lavapipe_device.h"
#include "nvn/backend.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/shader_cache/record.h"

namespace {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::shader_cache::ShaderStage;

// Programs of two stages with a uniform buffer each, 64 of them so that
// the lookups do not all hit one slot.
struct Programs {
  std::vector<ShaderInfo> shaders;
  std::vector<pipeline::ProgramStages> keys;
  Programs() {
    shaders.resize(128);
    for (size_t i = 0; i < shaders.size(); ++i) {
      ShaderInfo& s = shaders[i];
      s.stage = i % 2 ? shader_cache::ShaderStage::fragment : shader_cache::ShaderStage::vertex;
      zolt::nvn::shader_cache::DescriptorBinding b;
      b.type = 6;
      b.used = true;
      s.reflection.bindings.push_back(b);
    }
    for (size_t i = 0; i < shaders.size(); i += 2)
      keys.push_back({&shaders[i], &shaders[i + 1], nullptr, nullptr, nullptr, nullptr});
  }
};

Programs& programs() {
  static Programs* p = [] {
    if (!gpu::installed() && !zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
    auto* made = new Programs;
    for (const pipeline::ProgramStages& k : made->keys)
      if (!pipeline::prog_layout(k)) std::abort();
    return made;
  }();
  return *p;
}

void BM_ProgLayoutHit(benchmark::State& state) {
  const Programs& p = programs();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipeline::prog_layout(p.keys[i]));
    i = (i + 1) & 63;
  }
}
BENCHMARK(BM_ProgLayoutHit);

void BM_UnorderedMapLookup48ByteKey(benchmark::State& state) {
  const Programs& p = programs();
  std::unordered_map<pipeline::ProgramStages, const pipeline::ProgLayout*, pipeline::detail::LayoutKeyHash> map;
  for (const pipeline::ProgramStages& k : p.keys) map.emplace(k, pipeline::prog_layout(k));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(p.keys[i])->second);
    i = (i + 1) & 63;
  }
}
BENCHMARK(BM_UnorderedMapLookup48ByteKey);

// 256 KiB shaped like a translated shader: a preamble with a Float64
// capability nothing needs (so the strip copies), a float type, then one
// function whose body is five-word arithmetic to the end.
std::vector<uint32_t> big_module() {
  std::vector<uint32_t> w = {0x07230203, 0x00010300, 0, 100, 0,
                             0x00020011, 1,                // OpCapability Shader
                             0x00020011, 10,               // OpCapability Float64
                             0x0003000E, 0, 1,             // OpMemoryModel Logical GLSL450
                             0x00030016, 2, 32,            // OpTypeFloat %2 32
                             0x00050036, 1, 3, 0, 4};      // OpFunction
  while (w.size() + 5 <= 65536) w.insert(w.end(), {0x00050081, 2, 5, 6, 7});  // OpFAdd
  w.resize(65536, 0x00010000);  // OpNop
  return w;
}

void BM_ModuleStepsAndContentId256KiB(benchmark::State& state) {
  const std::vector<uint32_t> words = big_module();
  pipeline::detail::ModuleSettings settings;
  settings.salt = "bench";
  for (auto _ : state) {
    const std::vector<uint32_t> out = pipeline::detail::module_words(words, "bench", settings);
    benchmark::DoNotOptimize(pipeline::detail::content_identity(out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(words.size() * 4));
}
BENCHMARK(BM_ModuleStepsAndContentId256KiB);

// The content identity alone: its xor-multiply chain is serial, one
// multiply's latency a word, and sets the floor of the module steps.
void BM_ContentIdOnly256KiB(benchmark::State& state) {
  const std::vector<uint32_t> words = big_module();
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::detail::content_identity(words));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(words.size() * 4));
}
BENCHMARK(BM_ContentIdOnly256KiB);

void BM_Copy256KiB(benchmark::State& state) {
  const std::vector<uint32_t> words = big_module();
  for (auto _ : state) {
    std::vector<uint32_t> copy = words;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(words.size() * 4));
}
BENCHMARK(BM_Copy256KiB);

}  // namespace
