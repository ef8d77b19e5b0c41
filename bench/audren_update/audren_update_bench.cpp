// One game update of a 96-voice session with 24 mix buffers, 4 sub mixes,
// 4 effects, a splitter and two sinks, next to a memcpy of its input in the
// same run (target: at most 20x the copy, well under 1 ms).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/mem.h"
#include "services/audren/update_samples.h"

namespace {

namespace audren = zolt::audren;

struct Fixture {
  Fixture() : config(zolt::test::RichConfig(11, 96)), builder(config) {
    const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(config);
    sys.Initialize(config, 1, std::vector<uint8_t>(size), 0, size, 0, 0);
    zolt::test::FillRich(builder, zolt::mem::alloc_kernel(0x10000, 0x1000));
    input = builder.Build();
    output.resize(builder.OutputSize());
    performance.resize(0x10000);
    sys.Update(output, performance, input);
    builder.NotNew();
    input = builder.Build();  // the steady state: nothing new
  }
  audren::AudioRendererConfiguration config;
  zolt::test::UpdateBuilder builder;
  audren::AudioRenderSystem sys;
  std::vector<uint8_t> input, output, performance;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Update96Voices(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const uint32_t r = f.sys.Update(f.output, f.performance, f.input);
    benchmark::DoNotOptimize(r);
    if (r != 0) state.SkipWithError("update failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.input.size()));
}
BENCHMARK(BM_Update96Voices);

void BM_MemcpyOfTheInput(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<uint8_t> copy(f.input.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), f.input.data(), f.input.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.input.size()));
}
BENCHMARK(BM_MemcpyOfTheInput);

}  // namespace
