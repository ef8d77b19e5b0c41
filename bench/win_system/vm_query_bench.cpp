// VirtualQuery of an address inside the guest window answers from the
// layer's own table: its cost must stay flat as the number of mappings
// grows. The query of an address the layer never mapped, which reads the
// host's list, is there for comparison.
#include <sys/mman.h>

#include <cstdint>
#include <map>

#include <benchmark/benchmark.h>

#include "win/vm.h"

namespace {

constexpr uint64_t kWindow = 0x7100000000ull;
constexpr uint64_t k64K = 0x10000;

// A slice of the window with `n` reservations, every other one committed,
// so the table holds about 2n separate regions. Returns an address in the
// middle one.
uint64_t populate(int64_t n) {
  static std::map<int64_t, uint64_t> ready;
  if (auto it = ready.find(n); it != ready.end()) return it->second;
  const uint64_t base = kWindow + static_cast<uint64_t>(ready.size()) * 0x100000000ull;
  zwin::vm_hold(base, static_cast<uint64_t>(n) * 2 * k64K);
  for (int64_t i = 0; i < n; ++i) {
    void* at = reinterpret_cast<void*>(base + static_cast<uint64_t>(i) * 2 * k64K);
    VirtualAlloc(at, k64K, MEM_RESERVE | (i % 2 ? MEM_COMMIT : 0), PAGE_READWRITE);
  }
  const uint64_t mid = base + static_cast<uint64_t>(n / 2) * 2 * k64K + 0x1234;
  ready[n] = mid;
  return mid;
}

void BM_QueryInsideWindow(benchmark::State& state) {
  const void* at = reinterpret_cast<const void*>(populate(state.range(0)));
  MEMORY_BASIC_INFORMATION info;
  for (auto _ : state) {
    benchmark::DoNotOptimize(VirtualQuery(at, &info, sizeof info));
    benchmark::DoNotOptimize(info);
  }
  state.counters["mappings"] = static_cast<double>(2 * state.range(0));
}
BENCHMARK(BM_QueryInsideWindow)->Arg(16)->Arg(256)->Arg(4096)->Arg(16384);

// Runs after the queries above, so the host's list holds all their mappings.
void BM_QueryOutsideTable(benchmark::State& state) {
  // A host mapping of its own, which the layer's table does not know.
  static void* foreign = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  MEMORY_BASIC_INFORMATION info;
  for (auto _ : state) {
    benchmark::DoNotOptimize(VirtualQuery(foreign, &info, sizeof info));
  }
}
BENCHMARK(BM_QueryOutsideTable);

}  // namespace
