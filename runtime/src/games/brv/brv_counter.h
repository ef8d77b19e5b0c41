// A call counter for hooks that run on several game threads at once: each
// thread bumps a cache line of its own, so counting costs a plain store
// instead of a contended read-modify-write. Reading sums the lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zolt::games::brv {

// A lock for short sections that hooks on several threads take often: one
// atomic exchange to enter, a store to leave, a yield while another holds it.
class SpinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class ThreadCounter {
 public:
  static constexpr size_t kLines = 32;

  void add() {
    const size_t slot = thread_slot();
    if (slot < kLines) {
      Line& line = lines_[slot];
      line.n.store(line.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      lines_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kLines].n.fetch_add(1,
                                                                                            std::memory_order_relaxed);
    }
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
  // The calling thread's line while it lives: the first 32 live threads own
  // one each (freed when the thread ends, so short-lived threads do not use
  // them up); any further thread shares lines through read-modify-writes.
  // The number is constant-initialised, so reading it needs no guard.
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kShared = SIZE_MAX - 1;
  static std::atomic<uint32_t>& owned() {
    static std::atomic<uint32_t> bits{0};
    return bits;
  }
  struct Release {
    size_t* slot;
    ~Release() {
      if (*slot < kLines) owned().fetch_and(~(uint32_t{1} << *slot), std::memory_order_release);
    }
  };
  static size_t thread_slot() {
    static constinit __attribute__((tls_model("initial-exec"))) thread_local size_t slot = kNone;
    if (slot == kNone) [[unlikely]] {
      uint32_t bits = owned().load(std::memory_order_relaxed);
      slot = kShared;
      while (bits != ~uint32_t{0}) {
        const uint32_t free = static_cast<uint32_t>(__builtin_ctz(~bits));
        if (owned().compare_exchange_weak(bits, bits | (uint32_t{1} << free), std::memory_order_acquire)) {
          slot = free;
          break;
        }
      }
      thread_local Release release{&slot};
      (void)release;
    }
    return slot;
  }
  Line lines_[kLines];
};

}  // namespace zolt::games::brv
