/*
 * Counts notes of unsupported calls, by text and in total. unsupported_reset installs
 * record_unsupported as the GPU layer's tap and clears both counts, so counting here starts with
 * the first reset. The mutex guards the map; the total is a relaxed atomic, read without the lock.
 */
#include "nvn/replay/unsupported.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nvn/gpu/nvn_gpu.h"

namespace zolt::nvn::replay {
namespace {

// Unsupported calls are counted for the whole process, from any thread that meets one.
std::mutex g_unsupported_mu;
std::unordered_map<std::string, uint64_t> g_unsupported;
std::atomic<uint64_t> g_unsupported_total{0};

}  // namespace

namespace {
void record_unsupported(const char* what) {
  g_unsupported_total.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard hold(g_unsupported_mu);
  // Keyed by the text itself, so equal texts at different addresses share one count.
  ++g_unsupported[what];
}
}  // namespace

uint64_t detail::unsupported_count(const char* what) {
  std::lock_guard hold(g_unsupported_mu);
  const auto it = g_unsupported.find(what);
  return it == g_unsupported.end() ? 0 : it->second;
}

uint64_t detail::unsupported_total() { return g_unsupported_total.load(std::memory_order_relaxed); }

void detail::unsupported_reset() {
  gpu::detail::set_unsupported_tap(record_unsupported);
  std::lock_guard hold(g_unsupported_mu);
  g_unsupported.clear();
  g_unsupported_total.store(0, std::memory_order_relaxed);
}

}  // namespace zolt::nvn::replay
