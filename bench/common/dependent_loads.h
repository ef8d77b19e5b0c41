// The least an out-of-line check of a record behind a texture can cost: a
// call the compiler may not see through, making two dependent loads. The
// texture checks' benchmarks set it beside them as their baseline.
#pragma once

#include <atomic>
#include <cstdint>

namespace brv_bench {

struct FlagRecord {
  std::atomic<uint8_t> dead{0};
};
struct RecordHolder {
  FlagRecord* record;
};

__attribute__((noipa)) inline FlagRecord* call_with_two_dependent_loads(RecordHolder* h) {
  FlagRecord* r = h ? h->record : nullptr;
  return r && !r->dead.load(std::memory_order_relaxed) ? r : nullptr;
}

}  // namespace brv_bench
