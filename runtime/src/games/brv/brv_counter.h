// A call counter for hooks that run on several game threads at once: each
// thread bumps a cache line of its own, so counting costs a plain store
// instead of a contended read-modify-write. Reading sums the lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zolt::games::brv {

class ThreadCounter {
 public:
  static constexpr size_t kLines = 32;

  void add() {
    const size_t slot = thread_slot();
    Line& line = lines_[slot % kLines];
    if (slot < kLines)
      line.n.store(line.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else
      line.n.fetch_add(1, std::memory_order_relaxed);  // lines shared past the first threads
  }
  uint64_t total() const {
    uint64_t sum = 0;
    for (const Line& line : lines_) sum += line.n.load(std::memory_order_relaxed);
    return sum;
  }
  void reset() {
    for (Line& line : lines_) line.n.store(0, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> n{0};
  };
  // One number per thread for the life of the process, handed out in order.
  static size_t thread_slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
  }
  Line lines_[kLines];
};

}  // namespace zolt::games::brv
