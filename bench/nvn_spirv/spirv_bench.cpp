// Each SPIR-V rewrite on a 100 KB vertex module next to a plain copy of its
// words (target: within 10x the copy for the walk-and-copy rewrites).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "nvn/shader_cache/spirv_passes.h"

namespace {

namespace gpu = zolt::nvn::be::gpu;
using Words = std::vector<uint32_t>;

void op(Words& w, uint32_t opcode, std::initializer_list<uint32_t> operands) {
  w.push_back(static_cast<uint32_t>((operands.size() + 1) << 16) | opcode);
  w.insert(w.end(), operands.begin(), operands.end());
}

// Eight float inputs copied to eight outputs over and over, as a long
// translated vertex shader reads.
Words vertex_module() {
  enum : uint32_t { kVoid = 1, kFn, kFloat, kVec4, kInPtr, kOutPtr, kUint, kMain, kLabel, kIn0 = 20, kOut0 = 30 };
  Words w = {0x07230203, 0x00010300, 0, 0, 0};
  op(w, 17, {1});
  op(w, 14, {0, 1});
  Words entry = {0, kMain, 0x6e69616d, 0};  // "main"
  for (uint32_t k = 0; k < 8; ++k) entry.push_back(kIn0 + k);
  for (uint32_t k = 0; k < 8; ++k) entry.push_back(kOut0 + k);
  w.push_back(static_cast<uint32_t>((entry.size() + 1) << 16) | 15);
  w.insert(w.end(), entry.begin(), entry.end());
  for (uint32_t k = 0; k < 8; ++k) op(w, 71, {kIn0 + k, 30, k});
  for (uint32_t k = 0; k < 8; ++k) op(w, 71, {kOut0 + k, 30, k});
  op(w, 19, {kVoid});
  op(w, 33, {kFn, kVoid});
  op(w, 22, {kFloat, 32});
  op(w, 23, {kVec4, kFloat, 4});
  op(w, 21, {kUint, 32, 0});
  op(w, 32, {kInPtr, 1, kVec4});
  op(w, 32, {kOutPtr, 3, kVec4});
  for (uint32_t k = 0; k < 8; ++k) op(w, 59, {kInPtr, kIn0 + k, 1});
  for (uint32_t k = 0; k < 8; ++k) op(w, 59, {kOutPtr, kOut0 + k, 3});
  op(w, 54, {kVoid, kMain, 0, kFn});
  op(w, 248, {kLabel});
  uint32_t id = 100;
  while (w.size() * 4 < 100 * 1024) {
    const uint32_t k = id % 8;
    op(w, 61, {kVec4, id, kIn0 + k});
    op(w, 62, {kOut0 + (k + 1) % 8, id});
    ++id;
  }
  op(w, 253, {});
  op(w, 56, {});
  w[3] = id;
  return w;
}

const Words& module() {
  static const Words m = vertex_module();
  return m;
}

void BM_CopyWords(benchmark::State& state) {
  for (auto _ : state) {
    Words out(module());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * module().size() * 4));
}
BENCHMARK(BM_CopyWords);

template <typename F>
void run(benchmark::State& state, F pass) {
  for (auto _ : state) {
    Words out;
    if (!pass(out)) state.SkipWithError("the rewrite declined");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * module().size() * 4));
}

void BM_AddOutputs(benchmark::State& s) {
  run(s, [](Words& out) { return gpu::spirv_add_outputs(module(), {{9, 0}, {10, 2}}, out); });
}
void BM_DualSource(benchmark::State& s) {
  run(s, [](Words& out) { return gpu::spirv_dual_source_output(module(), out); });
}
void BM_OutputsToPrivate(benchmark::State& s) {
  run(s, [](Words& out) { return gpu::spirv_outputs_to_private(module(), out); });
}
void BM_AddXfb(benchmark::State& s) {
  run(s, [](Words& out) {
    std::vector<gpu::SpvXfbOutput> list;
    uint32_t stride = 0;
    return gpu::spirv_add_xfb(module(), out, list, stride);
  });
}
void BM_IntAttributes(benchmark::State& s) {
  run(s, [](Words& out) { return gpu::spirv_int_attributes(module(), {{1, 0}, {5, 0}}, out); });
}
void BM_PredictIntInputs(benchmark::State& s) {
  run(s, [](Words&) {
    benchmark::DoNotOptimize(gpu::spirv_predict_int_inputs(module()));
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
