// The game's own sub-pixel jitter, kept for the temporal upscaler. Until
// that upscaler lands this only records the last value and how many came.
#pragma once

#include <cstdint>

namespace zolt::extras {

// The jitter the game applied this frame, in pixels.
void temporal_note_game_jitter(float x, float y);
// The last jitter noted and the number of notes so far (0: none).
uint64_t temporal_game_jitter(float* x, float* y);

}  // namespace zolt::extras
