// The loading detector: once per submission it looks at the draws per
// present since its last look, tells loading screens from play, and turns
// the frame limiter's pacing off while the game loads.
#pragma once

#include <cstdint>

namespace zolt::nvn::replay {

// Sets the replay's verdict `loading`; render thread only.
void note_frame_for_pacing();
// The present counter the submission frame reads.
uint64_t replay_presents();

namespace detail {
// Stands in for the clock, the work counters, the frame limiter and the
// frame-trace marks; a null member keeps the real one.
struct PacingHooks {
  int64_t (*now_ns)() = nullptr;
  uint64_t (*presents)() = nullptr;
  // Issued draws plus skipped draws.
  uint64_t (*draws)() = nullptr;
  void (*set_unpaced)(bool on) = nullptr;
  bool (*unpaced)() = nullptr;
  void (*mark)(const char* name, uint32_t argument) = nullptr;
};
void set_pacing_hooks(const PacingHooks& hooks);
// The detector back to its process start, its settings read again.
void pacing_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
