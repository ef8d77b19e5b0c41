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

namespace {

namespace gpu = zolt::nvn::be::gpu;
using Words = std::vector<uint32_t>;

void op(Words& w, uint32_t opcode, std::initializer_list<uint32_t> operands) {
  w.push_back(static_cast<uint32_t>((operands.size() + 1) << 16) | opcode);
  w.insert(w.end(), operands.begin(), operands.end());
}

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

// Eight inputs copied to eight outputs over and over, with a position
// block, c0 reads and relaxed hints left out: most of the walk copies.
Words vertex_module() {
  enum : uint32_t { kVoid = 1, kFn, kFloat, kVec4, kInPtr, kOutPtr, kUint, kMain, kLabel, kIn0 = 20, kOut0 = 30 };
  Words w = {0x07230203, 0x00010300, 0, 0, 0};
  op(w, 17, {1});
  op(w, 14, {0, 1});
  Words entry = {0, kMain, 0x6e69616d, 0};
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

template <typename F>
void copy_of(benchmark::State& state, F make) {
  const Words in = make();
  for (auto _ : state) {
    Words out(in);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_CounterCopy(benchmark::State& s) { copy_of(s, [] { return slow_counter(62); }); }
void BM_BallotPerLaneAtTheLimit(benchmark::State& state) {
  const Words in = slow_counter(62);
  for (auto _ : state) {
    Words out;
    gpu::BallotRewrite r;
    if (!gpu::spirv_ballot_per_lane(in, out, r)) state.SkipWithError("the counter was not rewritten");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CounterCopy);
BENCHMARK(BM_BallotPerLaneAtTheLimit);

void BM_VertexCopy(benchmark::State& s) { copy_of(s, vertex_module); }
void BM_PassChain(benchmark::State& state) {
  const Words in = vertex_module();
  for (auto _ : state) {
    Words cur = in, out;
    auto step = [&](bool changed) {
      if (changed) cur.swap(out);
      out.clear();
    };
    step(gpu::spirv_base_instance_from_c0(cur, out));
    gpu::BallotRewrite r;
    step(gpu::spirv_ballot_per_lane(cur, out, r));
    step(gpu::spirv_reduced_precision(cur, out));
    step(gpu::spirv_init_outputs(cur, out));
    benchmark::DoNotOptimize(cur.data());
  }
}
BENCHMARK(BM_VertexCopy);
BENCHMARK(BM_PassChain);

}  // namespace
