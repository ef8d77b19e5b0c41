// Where the frame limiter waits: at the game's frame boundary ("main", the
// default) or in the present call ("present"), tied together so a frame is
// paced once.
#pragma once

#include <cstdint>

namespace zolt::gfx {

// True unless [latency] pace is exactly "present"; read once per process.
bool pace_in_main();
// The render thread, at the start of every present.
void pace_note_present();
// The game thread: true once per new present since the previous check.
bool pace_boundary_due();
// The game thread paced the boundary just now.
void pace_boundary_done();
// The render thread: true while the boundary was paced in the last 250 ms,
// so the present call need not wait.
bool pace_boundary_consume();

// The pacing and latency clock (the limiter's), in ns.
uint64_t pace_now_ns();

namespace detail {
// Tests drive pacing with a clock of their own; null restores the limiter's.
void pace_set_clock(uint64_t (*now)());
}  // namespace detail

}  // namespace zolt::gfx
