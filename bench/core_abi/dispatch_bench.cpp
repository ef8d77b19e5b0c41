// Indirect calls of lifted code: a dispatch that hits the thread's cache
// next to a plain call through a function pointer (the ratio is the
// figure) and next to the least any out-of-line dispatch can cost, a call
// of a function that only tail-calls through one global pointer; a
// dispatch that misses the cache on a 10,000-function module; and an
// import call to a leaf replacement.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/abi.h"
#include "core/dispatch.h"
#include "core/replace.h"
#include "guest/kit.h"

namespace {

using zolt::test::make_ctx;

constexpr uint64_t kTarget = 0x7100000100ull;

__attribute__((noinline)) void lifted(Ctx* ctx) { ctx->x[0] += 1; }

void BM_PlainIndirectCall(benchmark::State& state) {
  Ctx ctx = make_ctx();
  LiftedFn fn = lifted;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn);
    fn(&ctx);
  }
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_PlainIndirectCall);

LiftedFn g_tail_target = lifted;

// Shaped like call_indirect, so only the lookup separates the two.
__attribute__((noipa)) void tail_jump(Ctx* ctx, uint64_t) { return g_tail_target(ctx); }

void BM_OutOfLineTailJump(benchmark::State& state) {
  Ctx ctx = make_ctx();
  uint64_t target = kTarget;
  benchmark::DoNotOptimize(g_tail_target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    tail_jump(&ctx, target);
  }
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_OutOfLineTailJump);

void BM_DispatchCacheHit(benchmark::State& state) {
  zolt::fn_register(kTarget, lifted);
  Ctx ctx = make_ctx();
  uint64_t target = kTarget;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    call_indirect(&ctx, target);
  }
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_DispatchCacheHit);

void BM_DispatchCacheMiss10k(benchmark::State& state) {
  constexpr uint64_t kFunctions = 10000;
  constexpr uint64_t kBase = 0x7500000000ull;
  static const bool registered = [] {
    for (uint64_t i = 0; i < kFunctions; i++) zolt::fn_register(kBase + 16 * i, lifted);
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  Ctx ctx = make_ctx();
  uint64_t i = 0;
  // Each address comes back only after 10,000 others have passed through
  // the 1024-entry cache, so nearly every call misses it.
  for (auto _ : state) {
    call_indirect(&ctx, kBase + 16 * i);
    if (++i == kFunctions) i = 0;
  }
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_DispatchCacheMiss10k);

void host_memcpy(Ctx* ctx) {
  std::memmove(reinterpret_cast<void*>(ctx->x[0]), reinterpret_cast<const void*>(ctx->x[1]), ctx->x[2]);
}

void BM_HostImportLeafMemcpy(benchmark::State& state) {
  static const uint32_t id = [] {
    zolt::hle_register("memcpy", host_memcpy);
    zolt::hle_mark_leaf("memcpy");
    zolt::test::ModuleBuilder main("main", 1, zolt::test::kMainBase, 0x100000);
    const uint32_t import = main.import("memcpy");
    zolt::test::register_module(main.build());
    return import;
  }();
  alignas(64) static char src[64], dst[64];
  Ctx ctx = make_ctx();
  ctx.x[30] = 0x7100001004ull;
  for (auto _ : state) {
    ctx.x[0] = reinterpret_cast<uint64_t>(dst);
    ctx.x[1] = reinterpret_cast<uint64_t>(src);
    ctx.x[2] = sizeof dst;
    host_import(&ctx, id);
  }
  benchmark::DoNotOptimize(dst);
}
BENCHMARK(BM_HostImportLeafMemcpy);

}  // namespace
