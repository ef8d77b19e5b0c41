// The clock of every audio timing decision (the paced sink's playback, the
// stream threads' sample clocks, the statistics windows): the steady clock,
// or one a test drives. Waits stay on real time.
#pragma once

#include <cstdint>

namespace zolt::audio {

uint64_t clock_ns();

namespace detail {
// Null restores the steady clock.
void set_clock(uint64_t (*now_ns)());
}  // namespace detail

}  // namespace zolt::audio
