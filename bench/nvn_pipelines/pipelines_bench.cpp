// The per-draw and per-dispatch costs of the pipeline caches, each next to
// the plain operation it should stay close to:
// - a repeated key (the per-thread last hit) next to one 320-byte memcmp
//   (target: within 1.5x);
// - a hashed hit among 10,000 keys next to hashing the request with the
//   cache's slot hash, std::unordered_map<uint64_t>::find and one 320-byte
//   compare (target: within 2x, and well under 100 ns: 5,000 draws in
//   0.5 ms);
// - a compute_pipeline hit next to an uncontended std::mutex lock and
//   unlock (target: within 2x).
// The entries are cached failures (shaders without SPIR-V), which a
// lookup answers exactly as it answers a built pipeline. A request is
// filled in place, as the replay fills its key: copying it out of 3 MB of
// stored keys would time a cache miss the replay never pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/bring_up.h"
#include "common/null_log.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/shader_cache/record.h"

namespace {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::shader_cache::ShaderStage;

constexpr size_t kKeys = 10000;

struct World {
  ShaderInfo vs, cs;
  pipeline::ProgLayout layout;
  std::vector<pipeline::GraphicsKey> keys;
  World() {
    vs.key = "00000000000000a1";
    vs.stage = shader_cache::ShaderStage::vertex;
    cs.key = "00000000000000c1";
    cs.stage = shader_cache::ShaderStage::compute;
    keys.resize(kKeys);
    for (size_t i = 0; i < kKeys; ++i) fill(keys[i], i);
  }
  // Key i; the same fields every time, so a key already filled for
  // another i changes in its attribute offsets alone.
  void fill(pipeline::GraphicsKey& k, size_t i) const {
    k.vs = &vs;
    k.color_count = 1;
    k.color_formats[0] = 37;
    k.attr_count = 2;
    k.attrs[0] = {0, 0, static_cast<uint16_t>(i), 103};
    k.attrs[1] = {1, 1, static_cast<uint16_t>(i >> 16), 106};
    k.topology = 3;
    k.write_mask[0] = 0xF;
  }
};

World& world() {
  static World* w = [] {
    benchlog::open_null_log();
    if (!gpu::installed() && !brv_bench::bring_up_without_files()) std::abort();
    auto* made = new World;
    for (const pipeline::GraphicsKey& k : made->keys) pipeline::graphics_pipeline(k, made->layout);
    pipeline::compute_pipeline(&made->cs, made->layout);
    return made;
  }();
  return *w;
}

void BM_LastHitLookup(benchmark::State& state) {
  World& w = world();
  const pipeline::GraphicsKey& k = w.keys[7];
  for (auto _ : state) {
    benchmark::DoNotOptimize(&k);
    benchmark::DoNotOptimize(pipeline::graphics_pipeline(k, w.layout));
  }
}
BENCHMARK(BM_LastHitLookup);

void BM_Memcmp320(benchmark::State& state) {
  World& w = world();
  const pipeline::GraphicsKey a = w.keys[7];
  const pipeline::GraphicsKey& b = w.keys[7];
  for (auto _ : state) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    benchmark::DoNotOptimize(std::memcmp(&a, &b, sizeof a));
  }
}
BENCHMARK(BM_Memcmp320);

// Keys in a stride that defeats the last hit and the caches' neighbours.
void BM_HashedHitAmong10000(benchmark::State& state) {
  World& w = world();
  size_t i = 0;
  pipeline::GraphicsKey request;
  for (auto _ : state) {
    w.fill(request, i);
    benchmark::DoNotOptimize(&request);
    benchmark::DoNotOptimize(pipeline::graphics_pipeline(request, w.layout));
    i = (i + 7919) % kKeys;
  }
}
BENCHMARK(BM_HashedHitAmong10000);

// The same requests against stored copies of the keys, each request hashed
// in the loop with the hash the cache finds its slots by, as a map keyed by
// the key would hash it: a hash computed ahead would leave out a cost the
// cache pays on every lookup.
void BM_UnorderedMapFindPlusCompare(benchmark::State& state) {
  World& w = world();
  static const std::vector<pipeline::GraphicsKey> stored = w.keys;
  std::unordered_map<uint64_t, const pipeline::GraphicsKey*> map;
  for (size_t i = 0; i < kKeys; ++i) map.emplace(pipeline::graphics_slot_hash(w.keys[i]), &stored[i]);
  size_t i = 0;
  pipeline::GraphicsKey request;
  for (auto _ : state) {
    w.fill(request, i);
    benchmark::DoNotOptimize(&request);
    const auto it = map.find(pipeline::graphics_slot_hash(request));
    benchmark::DoNotOptimize(std::memcmp(it->second, &request, sizeof request));
    i = (i + 7919) % kKeys;
  }
}
BENCHMARK(BM_UnorderedMapFindPlusCompare);

// The key hash alone: 40 dependent multiply steps.
void BM_KeyHash(benchmark::State& state) {
  World& w = world();
  const pipeline::GraphicsKey& k = w.keys[7];
  for (auto _ : state) {
    benchmark::DoNotOptimize(&k);
    benchmark::DoNotOptimize(pipeline::graphics_key_hash(k));
  }
}
BENCHMARK(BM_KeyHash);

void BM_5000Draws(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    size_t i = 0;
    pipeline::GraphicsKey request;
    for (int d = 0; d < 5000; ++d) {
      w.fill(request, i);
      benchmark::DoNotOptimize(&request);
      benchmark::DoNotOptimize(pipeline::graphics_pipeline(request, w.layout));
      i = (i + 7919) % kKeys;
    }
  }
}
BENCHMARK(BM_5000Draws)->Unit(benchmark::kMicrosecond);

void BM_ComputePipelineHit(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::compute_pipeline(&w.cs, w.layout));
}
BENCHMARK(BM_ComputePipelineHit);

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

}  // namespace
