// The frame limiter: a deadline per paced frame, slept on a high-resolution
// timer and spun for the last stretch, with rings of intervals and wake-up
// lateness for its statistics. Beside it the process-wide unpaced switch,
// the frame-cap helpers, the overlay's FPS ring and the picture-tuning words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zolt {

// Where a limiter reads its time and how it waits; tests inject a clock of
// their own so the pacing rules run without sleeping. Either function null
// takes the host's (the performance counter; a timer sleep then a spin).
struct LimiterClock {
  uint64_t (*now)(void* user) = nullptr;  // ns
  void (*wait_until)(void* user, uint64_t deadline_ns) = nullptr;
  void* user = nullptr;
};

class FrameLimiter final {
 public:
  struct Stats {
    uint64_t frames = 0;
    double mean_ms = 0;
    double min_ms = 0;
    double max_ms = 0;
    double p99_ms = 0;
    double stddev_ms = 0;
    double fps = 0;
    uint64_t waited = 0;
    uint64_t overran = 0;
    double overran_fraction = 0;
    double late_p99_ms = 0;
    double late_max_ms = 0;
    double late_over_half_ms = 0;
  };
  struct Impl;

  FrameLimiter();
  explicit FrameLimiter(const LimiterClock& clock);
  ~FrameLimiter();
  FrameLimiter(const FrameLimiter&) = delete;
  FrameLimiter& operator=(const FrameLimiter&) = delete;

  // Negative and not-a-number rates are stored as 0 (no limit from this source).
  void set_target_fps(double fps);
  void set_max_fps(double fps);
  double target_fps() const;
  double effective_fps() const;

  void set_pre_frame_hook(void (*hook)(void*), void* user);
  void run_pre_frame_hook();

  // Paces one frame; returns its start time in ns on the limiter clock.
  uint64_t begin_frame_nohook();
  // The next frame starts a fresh deadline chain without an interval.
  void reset_schedule();

  Stats stats() const;
  void reset_stats();

  // The host clock in ns (the performance counter).
  static uint64_t now_ns();

 private:
  std::unique_ptr<Impl> impl_;
};

// Loading screens run unpaced, unless the player set a frame cap.
void frame_limiter_set_unpaced(bool on);
void frame_limiter_set_player_cap(bool on);
bool frame_limiter_unpaced();

// A cap a little under a variable-refresh display's rate.
double suggest_vrr_cap(double hz);

struct SnappedCap {
  double rate = 0;
  int k = 0;  // refresh / k when k is 2 or more
};
// A cap below the refresh rate moved onto a whole divisor of it.
SnappedCap snap_frame_cap(double cap, double refresh);

}  // namespace zolt

namespace zolt::gfx {

// The overlay's frame-time samples of the last 5 s; one thread owns it.
class FpsStats {
 public:
  struct Snapshot {
    bool valid = false;
    double fps = 0;
    double avg_ms = 0;
    double max_ms = 0;
    double low1_fps = 0;
  };
  static constexpr size_t kCapacity = 2048;

  void reset();
  void push(double time_s, double frame_ms);
  Snapshot snapshot(double now_s) const;

 private:
  struct Sample {
    double time_s;
    double frame_ms;
  };
  Sample samples_[kCapacity]{};
  uint64_t oldest_ = 0;
  uint64_t count_ = 0;
};

// Process-wide picture tuning, each field a lone atomic word.
struct Tuning {
  std::atomic<int32_t> anisotropy{0};
  std::atomic<float> lod_bias{0};
  std::atomic<float> render_scale{0};  // used when above 0
  std::atomic<int32_t> scene_width{0};
  std::atomic<int32_t> scene_height{0};
  std::atomic<int32_t> output_width{0};
  std::atomic<int32_t> output_height{0};
  // A per-game constant override: shader key, two words and a factor.
  std::atomic<uint64_t> constant_shader{0};
  std::atomic<uint32_t> constant_word0{0};
  std::atomic<uint32_t> constant_word1{0};
  std::atomic<float> constant_factor{0};
};
namespace detail {
extern Tuning tuning_object;
}  // namespace detail
// Inline: every draw asks it.
inline Tuning* tuning() { return &detail::tuning_object; }

}  // namespace zolt::gfx
