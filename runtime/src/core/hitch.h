// Hitch monitor: frame stamps, time per render phase, tracked work counters,
// one log line a second about the slowest frame and a periodic summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt {

enum HitchPhase : int {
  kHitchIdle = 0,
  kHitchReplay = 1,
  kHitchGpuSlotWait = 2,
  kHitchSubmit = 3,
  kHitchUploads = 4,
  kHitchPipelineCreation = 5,
  kHitchLockWaits = 6,
  kHitchWriteWatchArm = 7,
  kHitchPresent = 8,
  kHitchLimiter = 9,
  kHitchAcquire = 10,
  kHitchEndQueuePresent = 11,
  kHitchWriteFault = 12,
  kHitchPresentBackPressure = 13,
  kHitchGpuSyncWaits = 14,
  kHitchPoolImports = 15,
  kHitchPresenterSyscalls = 16,
  kHitchIpc = 17,
  kHitchWaits = 18,
  kHitchPhases = 19,
};

// The performance counter: the time base of every phase.
uint64_t hitch_ticks();
void hitch_phase_add(int phase, uint64_t ticks);

struct HitchTimer {
  int phase;
  uint64_t start;
  ~HitchTimer() { hitch_phase_add(phase, hitch_ticks() - start); }
};

void hitch_set_render_thread();
bool hitch_on_render_thread();
// Called by the game's present on the game's thread.
void hitch_note_game_present();
namespace detail {
extern constinit __attribute__((tls_model("initial-exec"))) thread_local bool t_presenter;
}
inline bool hitch_on_game_present_thread() { return ::zolt::detail::t_presenter; }

// Tracked values (at most 32, never removed); `name` must live for the process.
void hitch_add_counter(const char* name, uint64_t (*fn)());
void hitch_add_level(const char* name, int64_t (*fn)());

// Once per presented frame, through the frame tick.
void soak_note_frame();

void hitch_start();
void hitch_stop();

namespace detail {
// Tests: a clock in place of the performance counter (null restores it), the
// monitor's wake-up interval (before hitch_start), its finished passes and
// the ticks a phase has gathered since the process began.
void hitch_set_clock(uint64_t (*ticks)());
void hitch_set_pass_ms(int ms);
uint64_t hitch_monitor_passes();
uint64_t hitch_phase_total(int phase);
// The current reading of the tracked value registered under `name`; false
// when none is.
bool hitch_tracked_value(const char* name, int64_t* value);
}  // namespace detail

// The frame ring, read without locks by the frame-time readers.
constexpr size_t kFrameRingSize = 65536;
// Stamps ever written (acquire).
uint64_t frame_ring_count();
// Stamp number `n` (0-based); valid while n is among the last kFrameRingSize.
uint64_t frame_ring_stamp(uint64_t n);
// Intervals in ms between the stamps from frame `first` on (at most 65,535
// back from the newest), oldest first.
std::vector<double> frame_intervals_since(uint64_t first, uint64_t count);

struct FrameStats {
  double mean_fps = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double low1_fps = 0;
  double worst_ms = 0;
  size_t over_2x_median = 0;
};
// Statistics over intervals in ms (sorted in place).
FrameStats frame_stats(std::vector<double>& intervals_ms);

}  // namespace zolt
