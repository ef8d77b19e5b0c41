/*
 * Filters mix buffers with one biquad or two in series, either replacing the output or adding to
 * it at a volume. Each filter's memory lives in a state the command points to and carries over
 * from frame to frame, so samples must pass through in order and once each. The mixing commands
 * can run several times a frame from one starting state, which they keep in a saved copy. A
 * command with a missing buffer or state does nothing.
 */
#include "services/audren/Dsp/biquad_filter_command.h"

#include <algorithm>
#include <cmath>

namespace zolt::audren {
namespace {

// Every target buffer of one splitter destination starts the frame from the
// same filter state: the first saves it, the others restore it.
void PrepareState(BiquadFilterState& state, BiquadFilterState& saved, bool need_initialisation, bool is_first) {
  // Clearing does not write the saved copy, so later buffers of the same frame start equal only if
  // their flag is set too. Otherwise the first buffer's command has to run before the rest.
  if (need_initialisation) {
    state = {};
  } else if (is_first) {
    saved = state;
  } else {
    state = saved;
  }
}

template <class Filter>
void FilterAndMix(const float* input, float* output, uint32_t n, float previous_volume, float volume, bool ramp,
                  VoiceState* voice_state, uint32_t last_sample_index, Filter filter) {
  if (!ramp) {
    for (uint32_t k = 0; k < n; ++k) output[k] += std::nearbyint(volume * filter(input[k]));
    return;
  }
  float gain = previous_volume;
  // The ramp stops one step short of the new volume: from 0 to 1 over 4 samples the gains are 0,
  // 0.25, 0.5 and 0.75, and the next frame goes on from 1.
  const float delta = (volume - previous_volume) / static_cast<float>(n);
  float last = 0.0f;
  for (uint32_t k = 0; k < n; ++k) {
    last = std::nearbyint(gain * filter(input[k]));
    output[k] += last;
    gain += delta;
  }
  // Only a ramped mix records its last sample, taken after gain and rounding; a null voice state
  // or an index out of range skips it.
  if (voice_state != nullptr && last_sample_index < VoiceState::kLastSampleCount) {
    voice_state->last_samples[last_sample_index] = last;
  }
}

}  // namespace

// Transposed form with two delay values. The a terms are added, so they hold the feedback with its
// sign already turned. With b 0.5, 0.25, 0, a 0.5, 0 and a cleared state, the input 1, 0 gives
// 0.5, 0.5. Each input is read before its output is written, so both spans may be the same buffer.
void ApplyBiquadFilterTransposed(std::span<float> output, std::span<const float> input,
                                 const BiquadFilterParameter2& p, BiquadFilterState& state) {
  float s0 = state.values[0];
  float s1 = state.values[1];
  const size_t n = std::min(output.size(), input.size());
  for (size_t k = 0; k < n; ++k) {
    const float x = input[k];
    const float y = std::fma(p.b[0], x, s0);
    s0 = s1 + std::fma(p.b[1], x, p.a[0] * y);
    s1 = std::fma(p.b[2], x, p.a[1] * y);
    output[k] = y;
  }
  state.values[0] = s0;
  state.values[1] = s1;
}

void BiquadFilterCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr || state == nullptr) return;
  if (need_initialisation) *state = {};
  ApplyBiquadFilterTransposed({out, list.sample_count}, {in, list.sample_count}, parameter, *state);
}

void MultiTapBiquadFilterCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr || states[0] == nullptr || states[1] == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    if (!need_initialisation[i]) *states[i] = {};
  }
  // Both filters advance on each sample, the first one's result feeding the second, so no buffer
  // is needed between them.
  for (uint32_t k = 0; k < list.sample_count; ++k) {
    const float y0 = BiquadDirectStep(parameters[0], *states[0], in[k]);
    out[k] = BiquadDirectStep(parameters[1], *states[1], y0);
  }
}

void BiquadFilterAndMixCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr || state == nullptr || saved_state == nullptr) return;
  PrepareState(*state, *saved_state, need_initialisation, is_first_mix_buffer);
  FilterAndMix(in, out, list.sample_count, previous_volume, volume, has_volume_ramp, voice_state, last_sample_index,
               [&](float x) { return BiquadDirectStep(parameter, *state, x); });
}

void MultiTapBiquadFilterAndMixCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  for (int i = 0; i < 2; ++i) {
    if (states[i] == nullptr || saved_states[i] == nullptr) return;
  }
  // Checked before PrepareState, so a skipped command leaves the states and their saved copies
  // unchanged.
  if (in == nullptr || out == nullptr) return;
  for (int i = 0; i < 2; ++i) PrepareState(*states[i], *saved_states[i], need_initialisation[i], is_first_mix_buffer);
  FilterAndMix(in, out, list.sample_count, previous_volume, volume, has_volume_ramp, voice_state, last_sample_index,
               [&](float x) {
                 const float y0 = BiquadDirectStep(parameters[0], *states[0], x);
                 return BiquadDirectStep(parameters[1], *states[1], y0);
               });
}

}  // namespace zolt::audren
