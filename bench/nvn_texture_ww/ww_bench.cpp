// The render thread's poll of CPU-written texture pages at the start of a
// submission, with 0, 100 and 10,000 written pages, next to the write
// watch's take of the same pages alone (target: within 1.5x).
#include <benchmark/benchmark.h>

#include <vector>

#include "common/null_log.h"
#include "core/config.h"
#include "kernel/mem.h"
#include "kernel/ww.h"
#include "nvn/texture/tex_ww.h"
#include "nvn/texture/texture.h"

namespace {

namespace mem = zolt::mem;
namespace ww = zolt::mem::ww;
namespace texture = zolt::nvn::texture;

constexpr uint64_t kHeapBytes = 256ull << 20;

ww::Region* region() {
  static ww::Region* r = [] {
    if (!mem::heap_create(kHeapBytes) || !mem::heap_commit(0, kHeapBytes)) return static_cast<ww::Region*>(nullptr);
    zolt::config_set("nvn", "tex_write_watch", "on");
    return texture::tex_ww();
  }();
  return r;
}

// Arms the first pages and writes every fourth page (one per 16 KiB block),
// so `pages` pages come back written.
void dirty(ww::Region* r, int64_t pages) {
  ww::arm(r, 0, static_cast<uint64_t>(pages) * 4 + 4);
  for (int64_t i = 0; i < pages; ++i)
    reinterpret_cast<volatile uint8_t*>(mem::kHeapBase + static_cast<uint64_t>(i) * ww::kBlock)[0] = 1;
}

void BM_PollCpuWrites(benchmark::State& state) {
  ww::Region* r = region();
  if (!r) return state.SkipWithError("no write watch");
  for (auto _ : state) {
    state.PauseTiming();
    dirty(r, state.range(0));
    state.ResumeTiming();
    texture::tex_poll_cpu_writes();
  }
}
BENCHMARK(BM_PollCpuWrites)->Arg(0)->Arg(100)->Arg(10000)->Iterations(100);

void BM_TakeWrittenAlone(benchmark::State& state) {
  ww::Region* r = region();
  if (!r) return state.SkipWithError("no write watch");
  std::vector<uint64_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    dirty(r, state.range(0));
    out.clear();
    state.ResumeTiming();
    ww::take_written(r, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TakeWrittenAlone)->Arg(0)->Arg(100)->Arg(10000)->Iterations(100);

}  // namespace
