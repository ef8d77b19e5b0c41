// Test-game mode "audio-aux" (audio_aux_mode.cpp): a voice through an
// auxiliary effect on the final mix, whose send ring the guest processes
// into the return ring, as a game's own effect would.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace testgame {

// The voice: 16-bit mono samples aux_voice(i) for i below kAuxVoiceSamples.
constexpr uint32_t kAuxVoiceSamples = 24000;
inline int16_t aux_voice(uint32_t i) {
  return static_cast<int16_t>(static_cast<int32_t>(i * 7919u % 20001u) - 10000 + (i % 2 == 0 ? 0 : 1));
}
// Frames of the two-channel ring: what the game returns is heard this many
// 240-sample frames after it was sent.
constexpr uint32_t kAuxRingFrames = 40;
// The guest's processing: left negated, right halved (toward zero).
inline int32_t aux_left(int32_t sent) { return -sent; }
inline int32_t aux_right(int32_t sent) { return sent / 2; }

void audio_aux_mode(Ctx* ctx);

}  // namespace testgame
