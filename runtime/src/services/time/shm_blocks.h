// The time shared memory's double-buffered blocks. The writer fills the copy
// that the next counter value selects, then publishes the counter after a
// full barrier; a reader takes the copy its counter selects and retries when
// the counter moved meanwhile. Payload bytes move as relaxed atomics so a
// reader racing a writer is well defined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zolt::services::timesvc {

struct ShmBlock {
  size_t counter;  // offset of the u32 update counter
  size_t copy0;    // offset of copy 0
  size_t stride;   // copy 1 is at copy0 + stride
  size_t bytes;    // the value's size: a multiple of 8, or 1
};

inline constexpr ShmBlock kSteadyBlock{0x000, 0x008, 0x18, 24};
inline constexpr ShmBlock kGameClockBlock{0x038, 0x040, 0x20, 32};
inline constexpr ShmBlock kNetworkClockBlock{0x080, 0x088, 0x20, 32};
inline constexpr ShmBlock kAutoCorrectionBlock{0x0C8, 0x0CC, 0x01, 1};
inline constexpr ShmBlock kAdjustmentBlock{0x0D0, 0x0D8, 0x38, 56};

inline void copy_relaxed(uint8_t* dst, const uint8_t* src, size_t bytes, bool store) {
  if (bytes == 1) {
    if (store) __atomic_store_n(dst, *src, __ATOMIC_RELAXED);
    else *dst = __atomic_load_n(src, __ATOMIC_RELAXED);
    return;
  }
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t w;
    if (store) {
      std::memcpy(&w, src + i, 8);
      __atomic_store_n(reinterpret_cast<uint64_t*>(dst + i), w, __ATOMIC_RELAXED);
    } else {
      w = __atomic_load_n(reinterpret_cast<const uint64_t*>(src + i), __ATOMIC_RELAXED);
      std::memcpy(dst + i, &w, 8);
    }
  }
}

inline void write_block(uint8_t* base, const ShmBlock& b, const void* value) {
  auto* counter = reinterpret_cast<uint32_t*>(base + b.counter);
  const uint32_t n = __atomic_load_n(counter, __ATOMIC_RELAXED) + 1;
  copy_relaxed(base + b.copy0 + (n & 1) * b.stride, static_cast<const uint8_t*>(value), b.bytes, true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  __atomic_store_n(counter, n, __ATOMIC_RELEASE);
}

// The block's current value, read the way the game's library reads it.
inline uint32_t read_block(const uint8_t* base, const ShmBlock& b, void* value) {
  const auto* counter = reinterpret_cast<const uint32_t*>(base + b.counter);
  for (;;) {
    const uint32_t c = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    copy_relaxed(static_cast<uint8_t*>(value), base + b.copy0 + (c & 1) * b.stride, b.bytes, false);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (__atomic_load_n(counter, __ATOMIC_RELAXED) == c) return c;
  }
}

}  // namespace zolt::services::timesvc
