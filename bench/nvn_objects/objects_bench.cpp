// CPU texel writes and texture-pool registration through their entry
// points. A one-texel write untiles and retiles its whole block-linear
// level, so it is read next to two memcpy of the level (target: within 3x);
// a registration next to an uncontended exclusive shared-mutex lock and two
// atomic adds (target: within 2x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/lifted_call.h"
#include "common/null_log.h"
#include "core/ctx.h"
#include "core/replace.h"
#include "nvn/front/nvn_loader.h"

namespace {

struct Region {
  int32_t x, y, z, width, height, depth;
};

// Calls an entry point's host handler as the guest call reaches it.
struct Calls {
  Calls() {
    benchlog::open_null_log();
    zolt::nvn::front::register_all_impls();
  }
  uint64_t operator()(const char* name, std::initializer_list<uint64_t> args) {
    return run(zolt::hle_lookup(name), args);
  }
  static uint64_t run(LiftedFn fn, std::initializer_list<uint64_t> args) { return benchcall::call(fn, args); }
};

using benchcall::a;

// A memory pool of `size` bytes with one RGBA8 block-linear 2D texture of
// side `side` at its start.
struct Scene {
  Calls call;
  std::unique_ptr<uint8_t, decltype(&std::free)> memory;
  alignas(16) uint8_t pool[64] = {};
  alignas(16) uint8_t builder[128] = {};
  alignas(16) uint8_t texture[64] = {};
  alignas(16) uint8_t texture_pool[64] = {};

  explicit Scene(int side)
      : memory(static_cast<uint8_t*>(std::aligned_alloc(65536, uint64_t(side) * side * 4 + 65536)), &std::free) {
    const uint64_t size = uint64_t(side) * side * 4 + 65536;
    std::memset(memory.get(), 0, size);
    alignas(16) uint8_t pb[64] = {};
    call("nvnMemoryPoolBuilderSetDefaults", {a(pb)});
    call("nvnMemoryPoolBuilderSetStorage", {a(pb), a(memory.get()), size});
    if (!call("nvnMemoryPoolInitialize", {a(pool), a(pb)})) std::abort();
    call("nvnTextureBuilderSetDefaults", {a(builder)});
    call("nvnTextureBuilderSetSize2D", {a(builder), uint64_t(side), uint64_t(side)});
    call("nvnTextureBuilderSetFormat", {a(builder), 37});
    call("nvnTextureBuilderSetStorage", {a(builder), a(pool), 0});
    if (!call("nvnTextureInitialize", {a(texture), a(builder)})) std::abort();
    if (!call("nvnTexturePoolInitialize", {a(texture_pool), a(pool), 0, 1024})) std::abort();
  }
};

void BM_WriteOneTexel(benchmark::State& state) {
  Scene s(static_cast<int>(state.range(0)));
  const uint32_t texel = 0xFF00FF00u;
  Region r{1, 1, 0, 1, 1, 1};
  const LiftedFn write = zolt::hle_lookup("nvnTextureWriteTexels");
  for (auto _ : state) Calls::run(write, {a(s.texture), 0, a(&r), a(&texel)});
}
BENCHMARK(BM_WriteOneTexel)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_TwoMemcpyOfTheLevel(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * state.range(0) * 4;
  std::vector<uint8_t> level(bytes, 1), scratch(bytes);
  for (auto _ : state) {
    std::memcpy(scratch.data(), level.data(), bytes);
    benchmark::ClobberMemory();
    std::memcpy(level.data(), scratch.data(), bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TwoMemcpyOfTheLevel)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_TexturePoolRegisterTexture(benchmark::State& state) {
  Scene s(16);
  uint64_t id = 0;
  const LiftedFn reg = zolt::hle_lookup("nvnTexturePoolRegisterTexture");
  for (auto _ : state) {
    Calls::run(reg, {a(s.texture_pool), id, a(s.texture), 0});
    id = (id + 1) & 1023;
  }
}
BENCHMARK(BM_TexturePoolRegisterTexture);

void BM_SharedMutexLockAndTwoAtomicAdds(benchmark::State& state) {
  std::shared_mutex mutex;
  std::atomic<uint64_t> first{0}, second{0};
  for (auto _ : state) {
    std::unique_lock hold(mutex);
    first.fetch_add(1, std::memory_order_relaxed);
    second.fetch_add(1, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(first.load() + second.load());
}
BENCHMARK(BM_SharedMutexLockAndTwoAtomicAdds);

}  // namespace
