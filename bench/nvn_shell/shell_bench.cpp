// The NVN front-end's hot paths, each next to what it is measured against:
// a getter through its thunk next to the direct host call (within 2x and
// 5 ns); CallCommands through its thunk next to a 16-byte append into a
// reserved vector (under 60 ns); a 64 KiB record next to memcpy (within
// 1.3x); a pool lookup that hits next to an unordered_map find, and one
// that misses among 1,000 pools next to std::map::upper_bound under a
// shared lock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "guest/kit.h"
#include "nvn/front/api_cmdbuf.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/front/command_buffer.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/front/thunk.h"

namespace front = zolt::nvn::front;

namespace {

using namespace zolt::nvn;

// Sets the cost of each front-end or registry call beside a baseline that does similar work
// without it, so results are read in pairs. The command-buffer benchmarks hold a Buffer, which
// initializes its block on construction and finalizes it on destruction, and reach the front-end
// directly or through a Ctx whose x registers carry the arguments. The pool benchmarks share the
// 1,000 pools that pools() registers on its first call, so that call has to come before a lookup.
struct Buffer {
  alignas(8) uint8_t block[160] = {};
  Buffer() { front::nvnCommandBufferInitialize(cmd(), nullptr); }
  ~Buffer() { front::nvnCommandBufferFinalize(cmd()); }
  NVNcommandBuffer* cmd() { return reinterpret_cast<NVNcommandBuffer*>(block); }
};

void BM_GetterDirect(benchmark::State& state) {
  Buffer b;
  NVNcommandBuffer* cmd = b.cmd();
  for (auto _ : state) {
    // Makes the compiler treat cmd as possibly changed, so the getter can't be computed once and
    // hoisted out of the loop.
    benchmark::DoNotOptimize(cmd);
    benchmark::DoNotOptimize(front::nvnCommandBufferGetCommandMemoryUsed(cmd));
  }
}
BENCHMARK(BM_GetterDirect);

void BM_GetterThunk(benchmark::State& state) {
  Buffer b;
  Ctx ctx = zolt::test::make_ctx();
  const uint64_t cmd = reinterpret_cast<uint64_t>(b.cmd());
  for (auto _ : state) {
    // Reloaded on each pass because x[0] is also where the result is read back, so the handle does
    // not survive the call.
    ctx.x[0] = cmd;
    front::abi::Thunk<&front::nvnCommandBufferGetCommandMemoryUsed>::call(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}
BENCHMARK(BM_GetterThunk);

void BM_Append16Vector(benchmark::State& state) {
  std::vector<uint8_t> v;
  v.reserve(1 << 20);
  const uint8_t bytes[16] = {59, 0, 0, 0, 24};
  size_t n = 0;
  for (auto _ : state) {
    // At most 4096 appends of 16 bytes, 64 KiB, pile up between clears; the 1 MiB reserve is never
    // outgrown and no reallocation is timed.
    if (++n % 4096 == 0) v.clear();
    v.insert(v.end(), bytes, bytes + sizeof bytes);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_Append16Vector);

void BM_CallCommandsThunk(benchmark::State& state) {
  Buffer b;
  front::nvnCommandBufferBeginRecording(b.cmd());
  // Taken after BeginRecording, and held as a raw pointer: the loop relies on the buffer keeping
  // this same list current throughout.
  gpu::CmdList* list = gpu::live<front::CommandBuffer>(b.cmd())->current_list.get();
  Ctx ctx = zolt::test::make_ctx();
  const uint64_t handle = 0x1000;
  size_t n = 0;
  for (auto _ : state) {
    if (++n % 4096 == 0) list->records.clear();
    ctx.x[0] = reinterpret_cast<uint64_t>(b.cmd());
    ctx.x[1] = 1;
    ctx.x[2] = reinterpret_cast<uint64_t>(&handle);
    front::abi::Thunk<&front::nvnCommandBufferCallCommands>::call(&ctx);
  }
  benchmark::DoNotOptimize(list->records.size());
}
BENCHMARK(BM_CallCommandsThunk);

constexpr size_t k64K = 65536;

void BM_Memcpy64K(benchmark::State& state) {
  std::vector<uint8_t> src(k64K, 0x5A), dst(k64K + 64);
  for (auto _ : state) {
    std::memcpy(dst.data() + 40, src.data(), k64K);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
}
BENCHMARK(BM_Memcpy64K);

void BM_Append64K(benchmark::State& state) {
  std::vector<uint8_t> src(k64K, 0x5A);
  gpu::CmdList list;
  // Holds the 32 argument bytes and the 65,536 of payload with 32 bytes to spare, to keep growth
  // out of the timing.
  list.records.reserve(k64K + 64);
  const uint8_t a[32] = {};
  for (auto _ : state) {
    list.records.clear();
    list.append(gpu::Op::UpdateUniformBuffer, a, sizeof a, src.data(), k64K);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
}
BENCHMARK(BM_Append64K);

constexpr uint64_t kPoolBase = 0x7100000000ull;
constexpr uint64_t kPoolStride = 0x20000;  // pools of 0x10000 with gaps between

// Built once and never freed, so the pool pointers given to the registry stay valid until the
// process ends.
std::vector<std::unique_ptr<gpu::MemoryPool>>& pools() {
  static auto* p = [] {
    auto* v = new std::vector<std::unique_ptr<gpu::MemoryPool>>;
    for (int i = 0; i < 1000; ++i) {
      auto pool = std::make_unique<gpu::MemoryPool>();
      // Only a number, with no memory allocated behind it. Pool 500 covers 0x7103E80000 up to, but
      // not including, 0x7103E90000.
      pool->storage = pool->gpu_address = kPoolBase + i * kPoolStride;
      pool->size = 0x10000;
      gpu::pool_register(pool.get());
      v->push_back(std::move(pool));
    }
    return v;
  }();
  return *p;
}

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<uint64_t, gpu::MemoryPool*> m;
  for (auto& p : pools()) m.emplace(p->gpu_address, p.get());
  uint64_t key = kPoolBase + 500 * kPoolStride;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(m.find(key)->second);
  }
}
BENCHMARK(BM_UnorderedMapFind);

void BM_PoolLookupHit(benchmark::State& state) {
  pools();
  // Lies 0x100 bytes inside pool 500, so the lookup has to match a range, where the hash map is
  // given the exact base.
  uint64_t a = kPoolBase + 500 * kPoolStride + 0x100;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(gpu::pool_lookup(a).pool);
  }
}
BENCHMARK(BM_PoolLookupHit);

void BM_MapUpperBoundShared(benchmark::State& state) {
  std::map<uint64_t, gpu::MemoryPool*> m;
  for (auto& p : pools()) m.emplace(p->gpu_address, p.get());
  std::shared_mutex mu;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t a = kPoolBase + (i++ % 1000) * kPoolStride + 0x18000;  // in a gap
    std::shared_lock hold(mu);
    auto it = m.upper_bound(a);
    // Valid for every address used: each lies above the first key, so upper_bound never returns
    // begin(), and past the last pool it steps back from end().
    --it;
    // The distance is 0x18000 and the size 0x10000, so the test fails each time and yields null.
    benchmark::DoNotOptimize(a - it->first < it->second->size ? it->second : nullptr);
  }
}
BENCHMARK(BM_MapUpperBoundShared);

void BM_PoolLookupMiss(benchmark::State& state) {
  pools();
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t a = kPoolBase + (i++ % 1000) * kPoolStride + 0x18000;
    benchmark::DoNotOptimize(gpu::pool_lookup(a).pool);
  }
}
BENCHMARK(BM_PoolLookupMiss);

}  // namespace
