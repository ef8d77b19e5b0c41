/*
 * Moves voice residues into a buffer shared through spans and fades them out in the mix. The
 * prepare command adds each nonzero last sample of a voice to the slot its input names, then
 * zeroes it so it is not added twice. The mix command adds a shrinking copy of each slot to its
 * mix buffer and stores what is left, so the next list resumes the fade.
 */
#include "services/audren/Dsp/depop_command.h"

#include <algorithm>
#include <cmath>

#include "services/audren/Utils/fault.h"

namespace zolt::audren {

void DepopPrepareCommand::Process(CommandList& list) {
  if (state == nullptr) return;
  const uint32_t count = std::min<uint32_t>(buffer_count, VoiceState::kLastSampleCount);
  for (uint32_t i = 0; i < count; ++i) {
    float& last = state->last_samples[i];
    if (last == 0.0f || inputs[i] >= depop_buffer.size()) continue;
    depop_buffer[inputs[i]] += last;
    last = 0.0f;
  }
}

// Every step rounds, so a residue of 13 or less (8 or less at the other
// decay) stops shrinking and goes on being added to every sample.
void DepopForMixBuffersCommand::Process(CommandList& list) {
  // The sum is taken in 64 bits so that a large offset plus count cannot wrap below the offset.
  const uint64_t end = std::min<uint64_t>(uint64_t{buffer_offset} + buffer_count, list.processing_buffer_count);
  for (uint64_t b = buffer_offset; b < end && b < depop_buffer.size(); ++b) {
    float residue = depop_buffer[b];
    if (residue == 0.0f) continue;
    float* buffer = list.GetBuffer(static_cast<uint32_t>(b));
    if (buffer == nullptr) {
      AUDREN_FAULT("CommandList::GetBufferPointer: index out of range");
      continue;
    }
    // Decay comes before the add: at 0.962189 a residue of 100 adds 96, then 92. A negative
    // residue runs the same steps on its magnitude and subtracts.
    if (residue > 0.0f) {
      for (uint32_t k = 0; k < list.sample_count; ++k) {
        residue = std::nearbyint(residue * decay);
        buffer[k] += residue;
      }
      depop_buffer[b] = residue;
    } else {
      float magnitude = -residue;
      for (uint32_t k = 0; k < list.sample_count; ++k) {
        magnitude = std::nearbyint(magnitude * decay);
        buffer[k] -= magnitude;
      }
      depop_buffer[b] = -magnitude;
    }
  }
}

}  // namespace zolt::audren
