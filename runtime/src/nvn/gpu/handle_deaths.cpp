#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nvn/gpu/nvn_gpu.h"

namespace zolt::nvn::gpu {
namespace {

// Past this many unread deaths the list stops growing and says so.
constexpr size_t kMaxNoted = 65536;

// Handle deaths are noted by any thread that drops an object.
std::atomic<bool> g_watching{false};
std::mutex g_mu;
std::vector<uint64_t> g_dead;
bool g_overflow = false;

}  // namespace

void note_destroyed_handle(uint64_t handle) {
  if (handle == 0 || !g_watching.load()) return;
  {
    std::lock_guard hold(g_mu);
    if (g_dead.size() < kMaxNoted)
      g_dead.push_back(handle);
    else
      g_overflow = true;
  }
  detail::destroyed_count.fetch_add(1);
}

void watch_destroyed(bool on) {
  g_watching.store(on);
  if (on) return;
  std::lock_guard hold(g_mu);
  g_dead.clear();
  g_overflow = false;
}

std::atomic<uint64_t> detail::destroyed_count{0};

bool take_destroyed(std::vector<uint64_t>* out) {
  out->clear();
  std::lock_guard hold(g_mu);
  out->swap(g_dead);
  const bool whole = !g_overflow;
  g_overflow = false;
  return whole;
}

}  // namespace zolt::nvn::gpu
