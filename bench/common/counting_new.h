// Replaces the global allocation functions with ones that count calls, so a
// benchmark can report allocations per iteration. Include it in exactly one
// file of a benchmark binary: the replacements are that binary's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<uint64_t> g_allocations{0};

inline uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace benchalloc

void* operator new(std::size_t n) {
  benchalloc::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// GCC pairs the free below with the counting new above and warns, though the
// two are the matched replacement pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
