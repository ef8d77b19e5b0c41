// Render split statistics of the render thread and the raw tick clock they
// (and the stall sampler) run on.
#pragma once

#include <atomic>
#include <cstdint>

namespace zolt::ft {

// The raw tick counter: CLOCK_MONOTONIC_RAW through the vDSO, since this
// host's TSC is not trusted. Monotonic, no system call.
uint64_t ticks();
// Calibrates ticks against the performance counter once.
void tsc_init();
// `t` ticks in nanoseconds; calibrates when needed, recalibrates at most once a second.
uint64_t tsc_to_ns(uint64_t t);

// Reads [prof] render_split once per process (the frame trace's start does it).
void split_read_switch();

// 1 while the render split is on; the slots below are filled only then.
extern std::atomic<uint8_t> g_split_on;

inline bool split_on() { return g_split_on.load(std::memory_order_relaxed) == 1; }

enum SplitPhase : int {
  kSplitReplay = 0,
  kSplitPresent = 1,
  kSplitPresentEnd = 2,
  kSplitSubmit = 3,
  kSplitGpuWait = 4,
  kSplitIdle = 5,
  kSplitSetup = 6,
  kSplitPhases = 7,
};
constexpr int kSplitCounters = 32;

// Owned by the render thread: plain integers, no atomics.
extern uint64_t g_split_ticks[kSplitPhases];
extern uint64_t g_split_cnt[kSplitCounters];

// Called by the render thread at every present with the frames presented so far;
// logs three lines every 10 s.
void split_frame(uint64_t frames);

namespace detail {
// split_frame with the tick reading given.
void split_frame_at(uint64_t frames, uint64_t now_ticks);
}  // namespace detail

}  // namespace zolt::ft
