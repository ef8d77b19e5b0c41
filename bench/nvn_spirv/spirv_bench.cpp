// Each SPIR-V rewrite on a 100 KB vertex module next to a plain copy of its
// words (target: within 10x the copy for the walk-and-copy rewrites).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "nvn/shader_cache/spirv_passes.h"
#include "vertex_module.h"

namespace {

namespace shader_cache = zolt::nvn::shader_cache;
using spvbench::vertex_module;
using spvbench::Words;


const Words& module() {
  static const Words m = vertex_module();
  return m;
}

// The vectors are kept from one iteration to the next, as a caller keeps
// its own between modules: one made and freed each time measures whether
// the allocator hands the heap's top back, not the copy or the rewrite.
void BM_CopyWords(benchmark::State& state) {
  Words out;
  for (auto _ : state) {
    out.assign(module().begin(), module().end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * module().size() * 4));
}
BENCHMARK(BM_CopyWords);

template <typename F>
void run(benchmark::State& state, F pass) {
  Words out;
  for (auto _ : state) {
    if (!pass(out)) state.SkipWithError("the rewrite declined");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * module().size() * 4));
}

void BM_AddOutputs(benchmark::State& s) {
  run(s, [](Words& out) { return shader_cache::spirv_add_outputs(module(), {{9, 0}, {10, 2}}, out); });
}
void BM_DualSource(benchmark::State& s) {
  run(s, [](Words& out) { return shader_cache::spirv_dual_source_output(module(), out); });
}
void BM_OutputsToPrivate(benchmark::State& s) {
  run(s, [](Words& out) { return shader_cache::spirv_outputs_to_private(module(), out); });
}
void BM_AddXfb(benchmark::State& s) {
  run(s, [](Words& out) {
    std::vector<shader_cache::SpvXfbOutput> list;
    uint32_t stride = 0;
    return shader_cache::spirv_add_xfb(module(), out, list, stride);
  });
}
void BM_IntAttributes(benchmark::State& s) {
  run(s, [](Words& out) { return shader_cache::spirv_int_attributes(module(), {{1, 0}, {5, 0}}, out); });
}
void BM_PredictIntInputs(benchmark::State& s) {
  run(s, [](Words&) {
    benchmark::DoNotOptimize(shader_cache::spirv_predict_int_inputs(module()));
    return true;
  });
}
BENCHMARK(BM_AddOutputs);
BENCHMARK(BM_DualSource);
BENCHMARK(BM_OutputsToPrivate);
BENCHMARK(BM_AddXfb);
BENCHMARK(BM_IntAttributes);
BENCHMARK(BM_PredictIntInputs);

}  // namespace
