// The C library replacements next to the host's own routines, and the
// uncontended busy-mutex lock: what a guest call of each costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/replace.h"
#include "kernel/hle_libc.h"
#include "kernel/spin.h"

namespace {

// Times guest-style calls, with arguments and results passed in the x registers of a Ctx, against
// the host routines on buffers of the same size. Each replacement benchmark fetches its function
// here by name before its loop, so neither the one-time installation nor the lookup is timed.
LiftedFn replacement(const char* name) {
  // The comma expression runs the installation for its effect and yields true; as the initializer
  // of a function-local static it runs once per process, however often the benchmarks call in.
  static const bool installed = (zolt::install_libc_hle(), true);
  (void)installed;
  return zolt::hle_lookup(name);
}

uint64_t a(const void* p) { return reinterpret_cast<uint64_t>(p); }

void BM_HleMemcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> src(n, 1), dst(n);
  const LiftedFn fn = replacement("memcpy");
  Ctx ctx{};
  for (auto _ : state) {
    ctx.x[0] = a(dst.data());
    ctx.x[1] = a(src.data());
    ctx.x[2] = n;
    fn(&ctx);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_HostMemcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // Makes the compiler assume the destination is read, so it can't drop the copy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_HleMemset(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> dst(n);
  const LiftedFn fn = replacement("memset");
  Ctx ctx{};
  for (auto _ : state) {
    ctx.x[0] = a(dst.data());
    ctx.x[1] = 7;
    ctx.x[2] = n;
    fn(&ctx);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_HostMemset(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memset(dst.data(), 7, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_HleStrlen(benchmark::State& state) {
  // One byte more than the argument leaves room for the terminator: 8 gives nine bytes, eight 'x'
  // and a zero, so the measured length is 8.
  std::vector<char> text(size_t(state.range(0)) + 1, 'x');
  text.back() = 0;
  const LiftedFn fn = replacement("strlen");
  Ctx ctx{};
  for (auto _ : state) {
    // x[0] carries the pointer in and the length out, so it must be set again before every call.
    ctx.x[0] = a(text.data());
    fn(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

void BM_HostStrlen(benchmark::State& state) {
  std::vector<char> text(size_t(state.range(0)) + 1, 'x');
  text.back() = 0;
  for (auto _ : state) {
    // Lets the pointer escape, so the compiler can't compute the length once and reuse it across
    // iterations.
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(std::strlen(text.data()));
  }
}

void BM_BusyMutexUncontended(benchmark::State& state) {
  alignas(8) uint8_t mutex[32] = {};
  alignas(16) static uint8_t tlr[0x1000];
  Ctx ctx{};
  ctx.tpidrro = a(tlr);
  auto* word = reinterpret_cast<uint32_t*>(mutex + zolt::kernel::kBusyMutexLockWord);
  for (auto _ : state) {
    ctx.x[0] = a(mutex);
    zolt::kernel::lock_busy_mutex(&ctx);
    // Puts the lock word back to zero, as it started, so the next lock is uncontended too; this
    // store is part of the measured time.
    __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
  }
}

BENCHMARK(BM_HleMemcpy)->Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_HostMemcpy)->Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_HleMemset)->Arg(16)->Arg(4096);
BENCHMARK(BM_HostMemset)->Arg(16)->Arg(4096);
BENCHMARK(BM_HleStrlen)->Arg(8)->Arg(256);
BENCHMARK(BM_HostStrlen)->Arg(8)->Arg(256);
BENCHMARK(BM_BusyMutexUncontended);

}  // namespace
