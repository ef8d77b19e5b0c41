// How far the CPU may record ahead of the GPU. The renderer keeps
// [gfx] frames_in_flight within 1..kMaxFramesInFlight and waits for a slot
// before it records into it; a pass that rewrites one set of a fixed
// descriptor ring per frame is safe only when the ring outlasts that many
// frames, which each ring's owner asserts from this one count.
#pragma once

#include <cstdint>

namespace zolt::gfx {

inline constexpr uint32_t kMaxFramesInFlight = 3;

constexpr bool ring_outlasts_frames_in_flight(uint32_t sets, uint32_t sets_per_frame = 1) {
  return sets >= kMaxFramesInFlight * sets_per_frame;
}

}  // namespace zolt::gfx
