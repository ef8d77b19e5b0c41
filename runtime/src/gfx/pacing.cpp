#include "gfx/pacing.h"

#include <atomic>

#include "gfx/frame_limiter.h"
#include "gfx/keys.h"

namespace zolt::gfx {
namespace {

constexpr uint64_t kBoundaryFreshNs = 250000000;

std::atomic<uint64_t> g_presents{0};
std::atomic<uint64_t> g_seen_presents{0};
std::atomic<uint64_t> g_boundary_ns{0};  // 0: never paced
std::atomic<uint64_t (*)()> g_clock{nullptr};

}  // namespace

uint64_t pace_now_ns() {
  if (auto* now = g_clock.load(std::memory_order_acquire)) return now();
  return FrameLimiter::now_ns();
}

bool pace_in_main() {
  static const bool main = setting(keys::kLatencyPace) != "present";
  return main;
}

void pace_note_present() { g_presents.fetch_add(1, std::memory_order_acq_rel); }

bool pace_boundary_due() {
  const uint64_t presents = g_presents.load(std::memory_order_acquire);
  return g_seen_presents.exchange(presents, std::memory_order_acq_rel) != presents;
}

void pace_boundary_done() { g_boundary_ns.store(pace_now_ns(), std::memory_order_release); }

bool pace_boundary_consume() {
  const uint64_t paced = g_boundary_ns.load(std::memory_order_acquire);
  if (paced == 0) return false;
  const uint64_t now = pace_now_ns();
  return now >= paced && now - paced < kBoundaryFreshNs;
}

namespace detail {
void pace_set_clock(uint64_t (*now)()) { g_clock.store(now, std::memory_order_release); }
}  // namespace detail

}  // namespace zolt::gfx
