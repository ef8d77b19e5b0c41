// Hot paths of the reports: the stack walk a sampler tick runs per thread,
// a trace site passed more often than it logs, and the per-present tick.
#include <atomic>
#include <cstring>

#include <benchmark/benchmark.h>

#include "core/ctx.h"
#include "core/frametimes.h"
#include "core/profiler.h"
#include "core/tracesite.h"
#include "core/watchdog.h"
#include "win/exception.h"

namespace {

__attribute__((noinline)) size_t walk_here(uint64_t* out, size_t max) {
  CONTEXT c;
  std::memset(&c, 0, sizeof c);
  c.Pc = reinterpret_cast<uint64_t>(&walk_here);
  c.Fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  return zolt::detail::capture_stack(c, out, max);
}

template <int Depth>
__attribute__((noinline)) size_t nested(uint64_t* out, size_t max) {
  if constexpr (Depth == 0) {
    return walk_here(out, max);
  } else {
    const size_t n = nested<Depth - 1>(out, max);
    benchmark::DoNotOptimize(n);
    return n;
  }
}

void BM_CaptureStack32(benchmark::State& state) {
  uint64_t out[32];
  for (auto _ : state) benchmark::DoNotOptimize(nested<40>(out, 32));
}
BENCHMARK(BM_CaptureStack32);

void BM_TraceSiteThinnedHit(benchmark::State& state) {
  Ctx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // Past the logged hits: between powers of two nothing is logged.
  std::atomic<uint32_t> counter{1u << 20};
  for (auto _ : state) {
    if (counter.load(std::memory_order_relaxed) >= (1u << 21) - 2) counter.store(1u << 20);
    benchmark::DoNotOptimize(zolt::detail::trace_site_hit(&ctx, 0x7100000010ull, &counter));
  }
}
BENCHMARK(BM_TraceSiteThinnedHit);

void BM_FrameTick(benchmark::State& state) {
  for (auto _ : state) zolt::diag_frame_tick();
}
BENCHMARK(BM_FrameTick);

void BM_FrameTimesSummaryFullRing(benchmark::State& state) {
  for (int i = 0; i < 70000; ++i) zolt::diag_frame_tick();
  for (auto _ : state) benchmark::DoNotOptimize(zolt::frame_times_summary(30));
}
BENCHMARK(BM_FrameTimesSummaryFullRing);

}  // namespace
