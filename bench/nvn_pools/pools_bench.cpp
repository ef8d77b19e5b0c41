// The pools' hot paths on lavapipe: resolve_buffer of ranges already
// resident in whole, chunked and lazy pools next to pool_lookup alone
// (target: under 100 ns, within 3x); the pool-copy touch of N MiB next to a
// memcpy of the same bytes (target: at least 0.7x its bandwidth); the
// record-and-land cycle of an N MiB GPU write over unchanged bytes; the
// write-watch arming of a run of mirror pages next to a bare mprotect of
// the same run (target: within 2x), alone (the undo untimed) and with the
// reopen a CPU write makes.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "common/lavapipe_device.h"
#include "core/config.h"
#include "kernel/mem.h"
#include "kernel/ww.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_gpu.h"
#include "nvn/gpu/pools.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace mem = zolt::mem;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kHeap = mem::kHeapBase;

// The back end with pool copy on or off, and four pools in the heap: a
// whole one at 0, a chunked one at 64 MiB, and at 320 MiB one lazy or
// copied, depending.
struct World {
  bool copy = false;
  gpu::MemoryPool* pools[3] = {};
};

gpu::MemoryPool* make_pool(uint64_t offset, uint64_t size) {
  auto* p = new gpu::MemoryPool;
  p->storage = p->gpu_address = kHeap + offset;
  p->size = size;
  gpu::pool_register(p);
  return p;
}

World& world(bool copy) {
  static World w;
  static bool up = false;
  if (up && w.copy == copy) return w;
  if (up) {
    for (gpu::MemoryPool* p : w.pools) {
      gpu::pool_unregister(p);
      p->release();
    }
    gpu::pool_shutdown();
    gpu::tear_down();
  } else {
    if (!mem::heap_create(512 * kMiB) || !mem::heap_commit(0, 512 * kMiB)) std::abort();
  }
  zolt::config_set("nvn", "pool_copy", copy ? "on" : "off");
  zolt::config_set("nvn", "pool_lazy", copy ? "off" : "on");
  zolt::config_set("nvn", "pool_lazy_chunk_mb", "16");
  zolt::config_set("nvn", "pool_copy_cell_mb", "16");
  gpu::detail::reset_pool_settings();
  if (!zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
  w.copy = copy;
  // The lazy setting applies to pools larger than a cell: the first two
  // are imported before it is turned on for the third.
  zolt::config_set("nvn", "pool_lazy", "off");
  gpu::detail::reset_pool_settings();
  w.pools[0] = make_pool(0, 8 * kMiB);
  w.pools[1] = make_pool(64 * kMiB, 200 * kMiB);
  gpu::resolve_buffer(kHeap + 4096, 256);
  gpu::resolve_buffer(kHeap + 64 * kMiB + 100 * kMiB, 256);
  zolt::config_set("nvn", "pool_lazy", copy ? "off" : "on");
  gpu::detail::reset_pool_settings();
  w.pools[2] = make_pool(320 * kMiB, 64 * kMiB);
  gpu::resolve_buffer(kHeap + 320 * kMiB + 20 * kMiB, 256);
  up = true;
  return w;
}

void BM_PoolLookup(benchmark::State& state) {
  world(false);
  for (auto _ : state) benchmark::DoNotOptimize(gpu::pool_lookup(kHeap + 64 * kMiB + 100 * kMiB));
}
BENCHMARK(BM_PoolLookup);

// 0 whole, 1 chunked, 2 lazy.
void BM_ResolveResident(benchmark::State& state) {
  world(false);
  const uint64_t at[] = {kHeap + 4096, kHeap + 64 * kMiB + 100 * kMiB, kHeap + 320 * kMiB + 20 * kMiB};
  const uint64_t address = at[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(gpu::resolve_buffer(address, 256));
}
BENCHMARK(BM_ResolveResident)->Arg(0)->Arg(1)->Arg(2);

void BM_MemcpyMiB(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) * kMiB;
  std::vector<uint8_t> a(n, 1), b(n, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyMiB)->Arg(1)->Arg(8);

// Off the render thread a touch is unrecorded and copies every page.
void BM_PoolCopyTouchMiB(benchmark::State& state) {
  World& w = world(true);
  const uint64_t n = static_cast<uint64_t>(state.range(0)) * kMiB;
  gpu::PoolGpu* g = nullptr;
  gpu::resolve_in_pool(kHeap + 320 * kMiB, n, nullptr, &g, nullptr);
  gpu::PoolChunk* c = &g->cells[static_cast<size_t>(g->cell_index[0])];
  (void)w;
  for (auto _ : state) gpu::pcopy_touch(g, c, 0, n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PoolCopyTouchMiB)->Arg(1)->Arg(8);

void BM_PoolCopyRecordAndLandMiB(benchmark::State& state) {
  world(true);
  const uint64_t n = static_cast<uint64_t>(state.range(0)) * kMiB;
  gpu::resolve_buffer(kHeap + 320 * kMiB, n);
  for (auto _ : state) {
    gpu::pcopy_note_write(kHeap + 320 * kMiB, n, VK_NULL_HANDLE);
    gpu::pcopy_land(~0ull - 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PoolCopyRecordAndLandMiB)->Arg(1)->Arg(8);

// Runs of N pages of a watched pool, armed as a mirror copy arms them;
// range(1) 1 also times the reopen the CPU's first write makes.
void BM_MirrorArmRun(benchmark::State& state) {
  world(false);
  const uint64_t pages = static_cast<uint64_t>(state.range(0));
  const bool with_reopen = state.range(1) != 0;
  constexpr uint64_t kAt = kHeap + 400 * kMiB;
  static mem::ww::Region* region = mem::ww::region_create(kAt, 16 * kMiB);
  if (!region) std::abort();
  for (auto _ : state) {
    if (!mem::ww::arm(region, 0, pages)) std::abort();
    if (!with_reopen) state.PauseTiming();
    mem::ww::forget(kAt, pages * 4096, false);
    if (!with_reopen) state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages));
}
BENCHMARK(BM_MirrorArmRun)->ArgsProduct({{4, 64, 1024}, {0, 1}});

// The same run made read-only, then writable again (timed with range(1) 1).
void BM_MprotectRun(benchmark::State& state) {
  world(false);
  const uint64_t pages = static_cast<uint64_t>(state.range(0));
  const bool with_reopen = state.range(1) != 0;
  void* at = reinterpret_cast<void*>(kHeap + 440 * kMiB);
  for (auto _ : state) {
    if (mprotect(at, pages * 4096, PROT_READ) != 0) std::abort();
    if (!with_reopen) state.PauseTiming();
    if (mprotect(at, pages * 4096, PROT_READ | PROT_WRITE) != 0) std::abort();
    if (!with_reopen) state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages));
}
BENCHMARK(BM_MprotectRun)->ArgsProduct({{4, 64, 1024}, {0, 1}});

}  // namespace
