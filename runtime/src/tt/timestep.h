// Frame-time stepping: for titles whose descriptor names the sites, the
// game's per-frame step becomes a measured and smoothed host step, a fixed
// step or the deterministic clock's step, and the places that depend on it
// are corrected. play mode reads active() and current_dt() (tt/tt.h).
#pragma once

#include <cstdint>
#include <string>

#include "tt/tt.h"

namespace zolt::game {

// One place in the game's code that uses the step; offsets are from the
// module base, 0 = none.
struct FrameStepMid {
  uint64_t offset;
  uint8_t kind;  // 1 dt, 2 -dt, 3 budget, 4 friction vector, 5 dt, 6 2 dt (streaming)
  uint8_t reg;
  float scale;
};

struct FrameStepSites {
  uint64_t update;  // the per-frame update: runs the stepper
  const FrameStepMid* mid_sites;
  uint64_t mid_count;
  uint64_t render_timings;  // replaced by the render-timing fix
  uint64_t render_counter;  // u32 frame counter, then f32 seconds
  double render_wrap;       // 0 = never wraps
  uint64_t movie;           // the movie step
  uint64_t stuck_add_state;
};

}  // namespace zolt::game

namespace zolt::timestep {

enum class Mode : uint8_t { off = 0, real = 1, fixed = 2 };

// Section [time].
struct Config {
  Mode mode = Mode::real;
  double rate = 60;
  double off_rate = 0;
  double max_rate = 480;
  double min_rate = 30;
  int32_t smooth = 4;
  bool pace = true;
  bool movie_real = true;
  bool fix_friction = true;
  bool fix_render_timings = true;
  bool fix_streaming = true;
  bool fix_budget = true;
  bool fix_stuck_tracker = true;
  double movie_max = 0.5;
  int64_t log_every = 0;
  std::string csv;
  uint64_t game_base = 0;
};

// "0", "off", "retail": off; "lock", "fixed": fixed; anything else real.
Mode parse_mode(const std::string& word);
const char* mode_name(Mode mode);
// Read and clamped.
Config load_config();

class Stepper {
 public:
  explicit Stepper(const Config& config = {});
  // The step for a frame that took `elapsed` seconds (< 0: not known).
  double step(double elapsed);
  double last() const { return last_; }
  uint64_t steps = 0, restarts = 0, clamped = 0;

 private:
  Config config_;
  double last_;
  double ring_[64] = {};
  int fill_ = 0, pos_ = 0;
};

struct Stats {
  uint64_t frames = 0;
  double step = 0;
  double last_elapsed = 0;
  double sim_seconds = 0;
  double elapsed_min = 0, elapsed_max = 0, elapsed_mean = 0;
  uint64_t paced_waits = 0;
  uint64_t movie_calls = 0;
  double movie_seconds = 0;
  uint64_t render_calls = 0;
  double render_seconds = 0;
};

// Once; a second call does nothing until remove().
void install(const Config& config);
void remove();
Stats stats();

namespace detail {
// The host performance counter in seconds.
double host_seconds();
// Waits on a high-resolution timer, then spins for the last 1.2 ms; answers
// the seconds spent spinning.
double wait_until(double deadline);
// The hook bodies, for callers that drive them without guest code.
int on_update(Ctx* ctx, uint64_t site, void* user);
int on_mid(Ctx* ctx, uint64_t site, void* user);
int on_render_timings(Ctx* ctx, uint64_t site, void* user);
int on_movie(Ctx* ctx, uint64_t site, void* user);
int on_stuck(Ctx* ctx, uint64_t site, void* user);
}  // namespace detail

}  // namespace zolt::timestep
