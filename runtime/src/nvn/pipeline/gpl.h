// The pipeline library's gate and the calls the replay and the pipelines
// make of it. Until the library lands the gate stays closed (tests may open
// it) and the notes are only remembered.
#pragma once

#include <cstdint>

namespace zolt::nvn::be::gpu {

// Whether foreground pipeline work may run now.
bool gpl_gate_open();
// Whether the game is in play, as the replay's loading detector sees it.
void gpl_latch_play(bool playing);
// The present count, once per submission.
void gpl_note_presents(uint64_t presents);

namespace detail {
void gpl_set_gate_for_test(bool open);
// The last values the two notes received.
struct GplNotes {
  bool playing = false;
  uint64_t presents = 0;
  uint64_t latches = 0;  // how many times gpl_latch_play ran
};
GplNotes gpl_notes();
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
