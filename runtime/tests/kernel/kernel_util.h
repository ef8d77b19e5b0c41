// Helpers shared by the kernel tests: guest words in kernel memory, gauge
// reads, bounded polling, and a guest mutex and condition variable that use
// the console's encodings the way the guest's own library does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/gauge.h"
#include "guest/host_page.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace ktest {

namespace kernel = zolt::kernel;

// A guest address that is not mapped: nothing is ever placed there.
constexpr uint64_t kUnmapped = zolt::mem::kInfoRegionBase + 0x1000;

using zolt::test::host_page;
inline bool large_host_pages() { return host_page() > 0x1000; }

inline int64_t gauge(const std::string& name) {
  for (const auto& [n, v] : zolt::gauge_read_all()) {
    if (n == name) return v;
  }
  return INT64_MIN;
}

// Polls `pred` every millisecond for at most `timeout_ms`.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The length of a waiter list ("sync", "mutex", "cv", "addr"); its gauge
// reads -1 while another thread holds the kernel lock.
inline int64_t waiters(const char* list) {
  const std::string name = std::string("kernel.waiters_") + list;
  int64_t n = gauge(name);
  for (int i = 0; n == -1 && i < 5000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = gauge(name);
  }
  return n;
}

// Waits until `n` threads are blocked in the named waiter list.
inline bool blocked(const char* list, int64_t n, int timeout_ms = 5000) {
  return eventually([&] { return gauge(std::string("kernel.waiters_") + list) == n; }, timeout_ms);
}

// A fresh zeroed 32-bit guest word in mapped kernel memory.
inline uint64_t guest_word() {
  static uint64_t page = 0, used = 0x1000;
  if (used + 4 > 0x1000) {
    page = zolt::mem::alloc_kernel(0x1000, 0x1000);
    used = 0;
  }
  const uint64_t w = page + used;
  used += 4;
  *reinterpret_cast<uint32_t*>(w) = 0;
  return w;
}

inline uint32_t& word(uint64_t addr) { return *reinterpret_cast<uint32_t*>(addr); }

// Room on upper bounds of elapsed time: a loaded host wakes waiters late,
// and sanitizer builds run several times slower. A wait in the wrong unit
// or one that never ends is still far outside.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kTimeSlack = 10;
#else
inline constexpr double kTimeSlack = 5;
#endif

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The guest library's mutex over the kernel's hand-over: the word holds the
// owner's tag (its thread handle), bit 30 when others wait.
inline void guest_lock(uint64_t addr, uint32_t tag) {
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&word(addr), &expected, tag, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    const uint32_t with_bit = expected | kernel::kMutexWaitersBit;
    if (expected == with_bit ||
        __atomic_compare_exchange_n(&word(addr), &expected, with_bit, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      kernel::arbitrate_lock(with_bit & ~kernel::kMutexWaitersBit, addr, tag);
      if ((__atomic_load_n(&word(addr), __ATOMIC_SEQ_CST) & ~kernel::kMutexWaitersBit) == tag) return;
    }
  }
}

inline void guest_unlock(uint64_t addr, uint32_t tag) {
  uint32_t expected = tag;
  if (__atomic_compare_exchange_n(&word(addr), &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  kernel::arbitrate_unlock(addr);
}

// The caller's tag: its thread handle, or a fixed one on a host thread.
inline uint32_t my_tag() {
  kernel::KThread* t = kernel::current_thread();
  return t ? t->handle : 0x7FFF0;
}

}  // namespace ktest
