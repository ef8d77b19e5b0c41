// The deterministic clock, sleeps and random bytes of a deterministic run:
// values that depend only on the frame count, the settings and the order
// of requests. Any guest thread may call in; no lock is taken.
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "kernel/counter.h"
#include "kernel/determinism.h"
#include "tt/state.h"
#include "win/thread.h"

namespace zolt::tt {
namespace {

using detail::State;
using detail::state;

bool clock_on(const State& s) {
  return s.enabled.load(std::memory_order_acquire) && s.deterministic.load(std::memory_order_relaxed);
}

uint64_t sleep_ticks(int64_t ns) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * kernel::tick_hz() / 1000000000u);
}

}  // namespace

bool virtual_tick(uint64_t* out) {
  State& s = state();
  if (!clock_on(s)) return false;
  *out = s.virtual_ticks.fetch_add(1, std::memory_order_relaxed) + 1;
  return true;
}

bool virtual_sleep(int64_t ns) {
  State& s = state();
  if (!clock_on(s)) return false;
  const uint64_t ticks = ns > 0 ? sleep_ticks(ns) : 0;
  if (ticks == 0) {
    SwitchToThread();
    return true;
  }
  const uint32_t frame_thread = s.frame_thread.load(std::memory_order_relaxed);
  if (frame_thread == 0 || frame_thread == GetCurrentThreadId()) {
    s.virtual_ticks.fetch_add(ticks, std::memory_order_relaxed);
    SwitchToThread();
    return true;
  }
  // Another thread than the one driving frames: it wakes when the frames
  // have moved the clock on by the sleep, and never later than the sleep.
  using Clock = std::chrono::steady_clock;
  const uint64_t until = s.virtual_ticks.load(std::memory_order_relaxed) + ticks;
  const Clock::time_point start = Clock::now();
  const double length_s = static_cast<double>(ns) / 1e9;
  while (s.virtual_ticks.load(std::memory_order_relaxed) < until && s.enabled.load(std::memory_order_acquire)) {
    const double remaining = length_s - std::chrono::duration<double>(Clock::now() - start).count();
    if (remaining <= 0) break;
    if (remaining >= 0.002) {
      Sleep(1);
    } else {
      SwitchToThread();
    }
  }
  return true;
}

void rng_fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  State& s = state();
  if (!clock_on(s)) {
    kernel::host_random_bytes(p, n);
    return;
  }
  while (n > 0) {
    const uint64_t k = s.rng_counter.fetch_add(1, std::memory_order_relaxed);
    uint64_t z = s.seed + (k + 2) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const size_t take = n < 8 ? n : 8;
    for (size_t i = 0; i < take; ++i) p[i] = static_cast<unsigned char>(z >> (8 * i));
    p += take;
    n -= take;
  }
}

void set_clock_rate(double rate) {
  State& s = state();
  if (!s.enabled.load()) return;
  timestep::set_run_rate(rate);
  const std::string step = rate > 0 ? strf("exactly 1/%f s", rate) : std::string("the configured mode");
  logf(LogLevel::info, "tt", "game step: %s (frame %llu)", step.c_str(),
       static_cast<unsigned long long>(s.frames.load()));
}

}  // namespace zolt::tt
