// A yes/no answer worked out on its first use and read inline from then on,
// for questions a hot path asks every time.
#pragma once

#include <atomic>

namespace zolt {

// `state` is -1 until `work` has stored the final answer, 0 or 1; until
// then every ask runs `work`, which answers and stores the answer once it
// is final.
[[gnu::always_inline]] inline bool once_answer(const std::atomic<int>& state, bool (*work)()) {
  const int known = state.load(std::memory_order_acquire);
  if (known >= 0) [[likely]]
    return known == 1;
  return work();
}

}  // namespace zolt
