// The module-wide passes next to a plain copy of the same words: the
// per-lane ballot pass on a counter whose mask needs all 64 propagation
// passes, and the four passes in the pipelines' order on a 100 KB vertex
// module (target: the chain within 15x its copy).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "nvn/shader_cache/spirv_passes.h"
#include "vertex_module.h"

namespace {

namespace shader_cache = zolt::nvn::shader_cache;
using spvbench::op;
using spvbench::vertex_module;
using spvbench::Words;

// The counter with `copies` copies of its ballot listed in reverse before
// the ballot's first store, so each propagation pass carries it one step.
Words slow_counter(uint32_t copies) {
  std::ifstream in(BRV_BENCH_COUNTER, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Words w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), w.size() * 4);
  if (w.size() < 5) return {};
  uint32_t ballot = 0, type = 0;
  for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
    const uint32_t opcode = w[at] & 0xffffu;
    if (opcode == 339) ballot = w[at + 2], type = w[at + 1];
    if (opcode == 62 && ballot && w[at + 2] == ballot) {
      const uint32_t first = w[3];
      Words chain;
      for (uint32_t k = 0; k < copies; ++k) op(chain, 83, {type, first + k, k + 1 == copies ? ballot : first + k + 1});
      w[at + 2] = first;
      w.insert(w.begin() + static_cast<std::ptrdiff_t>(at), chain.begin(), chain.end());
      w[3] = first + copies;
      return w;
    }
    if ((w[at] >> 16) == 0) break;
  }
  return {};
}


// Every benchmark here keeps its vectors from one iteration to the next,
// as the pipelines keep theirs from one pass to the next: a vector made
// and freed each time measures whether the allocator hands the heap's top
// back (a page fault per page of it once it does), not the work.
template <typename F>
void copy_of(benchmark::State& state, F make) {
  const Words in = make();
  Words out;
  for (auto _ : state) {
    out.assign(in.begin(), in.end());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_CounterCopy(benchmark::State& s) { copy_of(s, [] { return slow_counter(62); }); }
void BM_BallotPerLaneAtTheLimit(benchmark::State& state) {
  const Words in = slow_counter(62);
  Words out;
  for (auto _ : state) {
    shader_cache::BallotRewrite r;
    if (!shader_cache::spirv_ballot_per_lane(in, out, r)) state.SkipWithError("the counter was not rewritten");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CounterCopy);
BENCHMARK(BM_BallotPerLaneAtTheLimit);

void BM_VertexCopy(benchmark::State& s) { copy_of(s, vertex_module); }
void BM_PassChain(benchmark::State& state) {
  const Words in = vertex_module();
  Words cur, out;
  for (auto _ : state) {
    cur.assign(in.begin(), in.end());
    auto step = [&](bool changed) {
      if (changed) cur.swap(out);
      out.clear();
    };
    step(shader_cache::spirv_base_instance_from_c0(cur, out));
    shader_cache::BallotRewrite r;
    step(shader_cache::spirv_ballot_per_lane(cur, out, r));
    step(shader_cache::spirv_reduced_precision(cur, out));
    step(shader_cache::spirv_init_outputs(cur, out));
    benchmark::DoNotOptimize(cur.data());
  }
}
BENCHMARK(BM_VertexCopy);
BENCHMARK(BM_PassChain);

}  // namespace
