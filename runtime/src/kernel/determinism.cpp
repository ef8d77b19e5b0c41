/*
 * Routes the kernel's clock, sleep and random calls through four replaceable function pointers.
 * set_determinism stores them with release order and the other calls load theirs with acquire.
 * Without a pointer the answer is false, which tells the caller to use the real clock or sleep,
 * and random bytes come from the host.
 */
#include "kernel/determinism.h"

#include <atomic>
#include <cstdlib>

#include "win/platform.h"

namespace zolt::kernel {
namespace {

std::atomic<bool (*)()> g_deterministic{nullptr};
std::atomic<bool (*)(uint64_t*)> g_virtual_tick{nullptr};
std::atomic<bool (*)(int64_t)> g_virtual_sleep{nullptr};
std::atomic<void (*)(void*, size_t)> g_random_bytes{nullptr};

}  // namespace

void set_determinism(const Determinism& d) {
  g_deterministic.store(d.deterministic, std::memory_order_release);
  g_virtual_tick.store(d.virtual_tick, std::memory_order_release);
  g_virtual_sleep.store(d.virtual_sleep, std::memory_order_release);
  g_random_bytes.store(d.random_bytes, std::memory_order_release);
}

bool deterministic() {
  const auto f = g_deterministic.load(std::memory_order_acquire);
  return f && f();
}

bool virtual_tick(uint64_t* out) {
  // Loaded once into a local, so the pointer tested is the one called even if set_determinism
  // replaces it in between.
  const auto f = g_virtual_tick.load(std::memory_order_acquire);
  return f && f(out);
}

bool virtual_sleep(int64_t ns) {
  const auto f = g_virtual_sleep.load(std::memory_order_acquire);
  return f && f(ns);
}

void random_bytes(void* out, size_t n) {
  if (const auto f = g_random_bytes.load(std::memory_order_acquire)) return f(out, n);
  host_random_bytes(out, n);
}

void host_random_bytes(void* out, size_t n) {
  if (zwin::random_bytes(out, n)) return;
  // No system random source: one C-library value per byte.
  auto* p = static_cast<unsigned char*>(out);
  for (; n > 0; --n) *p++ = static_cast<unsigned char>(std::rand());
}

}  // namespace zolt::kernel
