// The write watch's first write to an armed block, next to the bare cost
// of the same mechanism: a write fault whose signal handler makes the page
// writable with mprotect.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "kernel/mem.h"
#include "kernel/ww.h"

namespace {

namespace mem = zolt::mem;
namespace ww = zolt::mem::ww;
constexpr uint64_t kBatch = 1024;
constexpr uint64_t kBlock = ww::kBlock;

ww::Region* heap_region() {
  static ww::Region* r = [] {
    const uint64_t size = kBatch * kBlock;
    if (!mem::heap_create(size) || !mem::heap_commit(0, size)) std::abort();
    return ww::region_create(mem::kHeapBase, size);
  }();
  return r;
}

void BM_WriteWatchFirstWrite(benchmark::State& state) {
  ww::Region* r = heap_region();
  std::vector<uint64_t> written;
  for (auto _ : state) {
    state.PauseTiming();
    ww::arm(r, 0, kBatch * 4);
    state.ResumeTiming();
    for (uint64_t b = 0; b < kBatch; ++b) reinterpret_cast<volatile uint8_t*>(mem::kHeapBase + b * kBlock)[0] = 1;
    state.PauseTiming();
    written.clear();
    ww::take_written(r, written);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_WriteWatchFirstWrite)->Unit(benchmark::kMicrosecond);

uint8_t* g_bare = nullptr;

void bare_handler(int, siginfo_t* info, void*) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t(kBlock - 1);
  mprotect(reinterpret_cast<void*>(page), kBlock, PROT_READ | PROT_WRITE);
}

void BM_BareMprotectSignalRoundTrip(benchmark::State& state) {
  if (!g_bare) {
    void* p = mmap(nullptr, kBatch * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    g_bare = static_cast<uint8_t*>(p);
  }
  struct sigaction mine = {}, old = {};
  mine.sa_sigaction = bare_handler;
  mine.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGSEGV, &mine, &old);
  for (auto _ : state) {
    state.PauseTiming();
    mprotect(g_bare, kBatch * kBlock, PROT_READ);
    state.ResumeTiming();
    for (uint64_t b = 0; b < kBatch; ++b) reinterpret_cast<volatile uint8_t*>(g_bare + b * kBlock)[0] = 1;
  }
  sigaction(SIGSEGV, &old, nullptr);
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_BareMprotectSignalRoundTrip)->Unit(benchmark::kMicrosecond);

// Collection cost of a large region with a few written blocks. Only the
// collection is timed, by hand, and the iterations are fixed: arming the
// region and faulting the blocks in costs far more than the collection, and
// the library would otherwise repeat it until the timed part alone filled
// its minimum time.
void BM_TakeWrittenSparse(benchmark::State& state) {
  ww::Region* r = heap_region();
  std::vector<uint64_t> written;
  ww::set_summary_scan(state.range(0) != 0);
  for (auto _ : state) {
    ww::arm(r, 0, kBatch * 4);
    for (uint64_t b = 0; b < kBatch; b += 97) reinterpret_cast<volatile uint8_t*>(mem::kHeapBase + b * kBlock)[0] = 1;
    written.clear();
    const auto start = std::chrono::steady_clock::now();
    ww::take_written(r, written);
    benchmark::DoNotOptimize(written.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ww::set_summary_scan(true);
}
BENCHMARK(BM_TakeWrittenSparse)->Arg(1)->Arg(0)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
