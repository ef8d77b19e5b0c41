#include "services/audren/Dsp/mix_command.h"

#include <cmath>
#include <cstring>

#include "services/audren/Utils/fault.h"
#include "services/audren/Utils/simd.h"

namespace zolt::audren {
namespace {

// out[k] = round(in[k] * volume): sixteen, then four at a time, then one.
void ScaleRounded(float* out, const float* in, float volume, uint32_t n) {
  const simd::F4 v = simd::Splat(volume);
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const simd::F4 a = simd::RoundEven(simd::Mul(simd::Load(in + k), v));
    const simd::F4 b = simd::RoundEven(simd::Mul(simd::Load(in + k + 4), v));
    const simd::F4 c = simd::RoundEven(simd::Mul(simd::Load(in + k + 8), v));
    const simd::F4 d = simd::RoundEven(simd::Mul(simd::Load(in + k + 12), v));
    simd::Store(out + k, a);
    simd::Store(out + k + 4, b);
    simd::Store(out + k + 8, c);
    simd::Store(out + k + 12, d);
  }
  for (; k + 4 <= n; k += 4) simd::Store(out + k, simd::RoundEven(simd::Mul(simd::Load(in + k), v)));
  for (; k < n; ++k) out[k] = simd::RoundEven(in[k] * volume);
}

// out[k] += round(in[k] * volume), in the same steps.
void MixRounded(float* out, const float* in, float volume, uint32_t n) {
  const simd::F4 v = simd::Splat(volume);
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    for (uint32_t j = 0; j < 16; j += 4) {
      const simd::F4 add = simd::RoundEven(simd::Mul(simd::Load(in + k + j), v));
      simd::Store(out + k + j, simd::Add(simd::Load(out + k + j), add));
    }
  }
  for (; k + 4 <= n; k += 4) {
    simd::Store(out + k, simd::Add(simd::Load(out + k), simd::RoundEven(simd::Mul(simd::Load(in + k), v))));
  }
  for (; k < n; ++k) out[k] += simd::RoundEven(in[k] * volume);
}

// The ramp from the previous volume to the volume over n samples, the step
// added up in floats: stores (or adds) round(gain x in) and returns the last
// such value (0 for no samples).
template <bool kAdd>
float Ramp(float* out, const float* in, float previous_volume, float volume, uint32_t n) {
  float gain = previous_volume;
  const float delta = (volume - previous_volume) / static_cast<float>(n);
  if (delta == 0.0f && n > 0) {
    // A level ramp, as most are: every gain after the first is the previous
    // volume plus zero (which only turns -0 into +0), so the rest goes
    // sixteen and four at a time like a plain volume.
    const float first = std::nearbyint(gain * in[0]);
    out[0] = kAdd ? out[0] + first : first;
    if (n == 1) return first;
    gain += delta;
    if constexpr (kAdd) {
      MixRounded(out + 1, in + 1, gain, n - 1);
    } else {
      ScaleRounded(out + 1, in + 1, gain, n - 1);
    }
    return std::nearbyint(gain * in[n - 1]);
  }
  float last = 0.0f;
  for (uint32_t k = 0; k < n; ++k) {
    last = std::nearbyint(gain * in[k]);
    out[k] = kAdd ? out[k] + last : last;
    gain += delta;
  }
  return last;
}

}  // namespace

void VolumeCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr || list.sample_count == 0) return;
  ScaleRounded(out, in, volume, list.sample_count);
}

void VolumeRampCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr || list.sample_count == 0) return;
  Ramp<false>(out, in, previous_volume, volume, list.sample_count);
}

void MixCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr || list.sample_count == 0) return;
  MixRounded(out, in, volume, list.sample_count);
}

void MixRampCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr) return;
  const float last = Ramp<true>(out, in, previous_volume, volume, list.sample_count);
  if (state != nullptr && last_sample_index < VoiceState::kLastSampleCount) {
    state->last_samples[last_sample_index] = last;
  }
}

void MixRampGroupedCommand::Process(CommandList& list) {
  if (state == nullptr) return;
  for (uint32_t i = 0; i < count && i < kMaxBuffers; ++i) {
    if (previous_volumes[i] == 0.0f && volumes[i] == 0.0f) {
      state->last_samples[i] = 0.0f;
      continue;
    }
    const float* in = list.GetBuffer(inputs[i]);
    float* out = list.GetBuffer(outputs[i]);
    if (in == nullptr || out == nullptr) continue;
    state->last_samples[i] = Ramp<true>(out, in, previous_volumes[i], volumes[i], list.sample_count);
  }
}

void CopyMixBufferCommand::Process(CommandList& list) {
  const float* in = list.GetBuffer(input);
  float* out = list.GetBuffer(output);
  if (in == nullptr || out == nullptr) {
    AUDREN_FAULT("CommandList::GetBufferPointer: index out of range");
    return;
  }
  std::memmove(out, in, size_t{list.sample_count} * sizeof(float));
}

}  // namespace zolt::audren
