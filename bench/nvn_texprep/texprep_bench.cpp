// The render thread's take of a finished 16 MiB background result (the
// storage hashed again to prove it current) next to hashing the same
// storage alone (target: within 1.1x).
#include <benchmark/benchmark.h>

#include <vector>

#include "common/null_log.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_hash.h"
#include "nvn/texture/texprep_bg.h"

namespace {

namespace front = zolt::nvn::front;
namespace texture = zolt::nvn::texture;
constexpr uint64_t kBytes = 16ull << 20;

std::vector<uint8_t>& storage() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(kBytes);
    // The product is formed before the shift, so each byte is bits 13 to 20 of it. For i = 1,
    // 2654435761 >> 13 is 324027, whose low byte is 187.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return v;
  }();
  return bytes;
}

void BM_TakeDoneResult(benchmark::State& state) {
  benchlog::open_null_log();
  gpu::Texture* t = new gpu::Texture;  // kept: the entry's reference outlives the loop
  t->format = zolt::nvn::gpu::format_info(65);
  t->storage = storage().data();
  t->storage_size = kBytes;
  // Taken once, before the loop: nothing here writes the storage afterwards, so this hash stays
  // right for every planted result.
  const uint64_t hash = texture::hash_bytes(t->storage, kBytes);
  texture::PreparedTexture result;
  result.format = 131;
  result.data.assign(kBytes, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    // Planting is setup and stays off the clock. The result is moved in, and moved back out of
    // `out` below, so the 16 MiB payload is handed round instead of being filled again each
    // iteration.
    texture::texprep::detail::plant_done(t, std::move(result), hash);
    state.ResumeTiming();
    texture::PreparedTexture out;
    zolt::gfx::Buffer staged{};
    const bool ok = texture::texprep::take(t, out, &staged, nullptr);
    benchmark::DoNotOptimize(ok);
    state.PauseTiming();
    // A refusal ends the benchmark with an error, since the time of a refused take would say
    // nothing about the accepted path.
    if (!ok) return state.SkipWithError("take refused a current result");
    result = std::move(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_TakeDoneResult)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_HashStorageAlone(benchmark::State& state) {
  const uint8_t* p = storage().data();
  for (auto _ : state) benchmark::DoNotOptimize(texture::hash_bytes(p, kBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_HashStorageAlone)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
