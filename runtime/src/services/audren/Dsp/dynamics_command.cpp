/*
 * Runs the limiter and the compressor over one list of samples, with settings read from raw
 * parameter bytes by offset. Each first finds or rebuilds its state in the slot's holder, and
 * copies input to output when it ends up with none. It then resolves the buffers, runs the sample
 * loop and stores the running values, so the next list continues where this one stopped. The
 * limiter tracks every channel separately, while the compressor applies one gain, taken from the
 * mean power, to all channels.
 */
#include "services/audren/Dsp/dynamics_command.h"

#include <algorithm>
#include <cmath>

#include "services/audren/Server/render_state.h"

namespace zolt::audren {
namespace {

bool Supported(uint32_t channels) { return channels == 1 || channels == 2 || channels == 4 || channels == 6; }

template <size_t N>
float F(const std::array<uint8_t, N>& p, size_t offset) {
  return Load<float>(p.data(), offset);
}

// Derives the values that stay fixed between parameter changes; the ratio must already be known to
// be nonzero. The knee is 3 dB wide, centred on the threshold. With a ratio of 4 the slope is
// 0.125, so at the knee's end the curve gives 0.125 * 3 * 3 = 1.125 dB of reduction, the same as
// the straight line above it (0.75 * 1.5), and the two meet without a jump.
void RefreshCompressor(CompressorState& s, const CompressorParameter& p) {
  const float threshold = F(p, 0x14), ratio = F(p, 0x18);
  s.knee_slope = (1.0f - 1.0f / ratio) / 6.0f;
  s.knee_start = threshold - 1.5f;
  s.knee_end = threshold + 1.5f;
  s.coefficient = F(p, 0x28);
  // With a threshold of -20 and a ratio of 4 the makeup is -20 * 0.5 * -0.75 - 3 = 4.5 dB.
  s.makeup_db = p[0x35] != 0 ? threshold * 0.5f * (1.0f / ratio - 1.0f) - 3.0f : 0.0f;
  s.output_factor = std::pow(10.0f, (s.makeup_db + F(p, 0x30)) / 20.0f);
}

}  // namespace

// Gains start at 1 and the delay memory at silence, so a new state first puts out as many zero
// samples as the delay is long.
LimiterState::LimiterState(uint32_t channels, uint32_t max)
    : envelope(channels, 0.0f),
      gain(channels, 1.0f),
      delay_memory(size_t{channels} * max, 0.0f),
      position(channels, 0),
      channel_count(channels),
      max_delay(max) {}

void LimiterCommand::Process(CommandList& list) {
  const uint32_t channels = Load<uint16_t>(parameter.data(), 0x0E);
  const int32_t max = Load<int32_t>(parameter.data(), 0x3C);
  EffectStateHolder* holder = state.holder.get();
  LimiterState* s = nullptr;
  // A maximum below 1 leaves no delay slot: the input passes through.
  if (effect_enabled && Supported(channels) && holder != nullptr && work_buffer != 0 && max >= 1) {
    s = static_cast<LimiterState*>(holder->state.get());
    // The vectors are sized for one channel count and maximum, so a change in either needs a new
    // state before anything is indexed.
    const bool reshaped =
        s != nullptr && (s->channel_count != channels || s->max_delay != static_cast<uint32_t>(max));
    if (parameter[0x40] == 0 || s == nullptr || reshaped) {
      // Dropped before the size check: if the new state does not fit, the slot stays empty and the
      // command passes through.
      holder->state.reset();
      s = nullptr;
      // Two channels with a maximum of 480 need 2 * 480 * 4 = 3840 bytes.
      const uint64_t bytes = uint64_t{channels} * static_cast<uint32_t>(max) * sizeof(float);
      if (StateFits(*holder, bytes, state.size, "limiter")) {
        holder->state = std::make_unique<LimiterState>(channels, static_cast<uint32_t>(max));
        s = static_cast<LimiterState*>(holder->state.get());
      }
    }
  }
  const float* in[6];
  float* out[6];
  // EffectBuffers indexes both lists up to the channel count, so short lists have to be turned
  // away here.
  if (s == nullptr || inputs.size() < channels || outputs.size() < channels) {
    CopyEffectChannels(list, inputs, outputs);
    return;
  }
  if (!EffectBuffers(list, inputs, outputs, channels, in, out)) return;

  // Statistics are six peak floats from byte 0, then six lowest-gain floats from byte 24. They
  // accumulate over lists until the reset bit is set.
  uint8_t* stats = version2_ && result != nullptr ? result->bytes.data() : nullptr;
  if (stats != nullptr && (parameter[0x42] & 1) != 0) {
    for (size_t i = 0; i < 6; ++i) {
      Store<float>(stats, 4 * i, 0.0f);
      Store<float>(stats, 24 + 4 * i, 1.0f);
    }
  }
  const float attack = F(parameter, 0x24), release = F(parameter, 0x28), threshold = F(parameter, 0x2C);
  const float input_gain = F(parameter, 0x30), output_gain = F(parameter, 0x34);
  // Held to 1 .. maximum: below 1 the position would never come back under
  // it, above it the reads would leave the channel's slot.
  const int32_t delay = std::clamp(Load<int32_t>(parameter.data(), 0x38), 1, max);
  for (uint32_t j = 0; j < channels; ++j) {
    float envelope = s->envelope[j], gain = s->gain[j];
    // After the delay shrinks, the position may still lie beyond it. It stays inside the channel's
    // slot, and the wrap below brings it back: position 300 with a delay of 100 goes to 301, then
    // down to 1.
    int32_t p = std::min(s->position[j], max - 1);
    float* memory = s->delay_memory.data() + size_t{j} * static_cast<uint32_t>(max);
    float peak = stats != nullptr ? Load<float>(stats, 4 * j) : 0.0f;
    float min_gain = stats != nullptr ? Load<float>(stats, 24 + 4 * j) : 1.0f;
    for (uint32_t k = 0; k < list.sample_count; ++k) {
      const float x = in[j][k] / 32767.0f * input_gain;
      const float a = std::fabs(x);
      // One-pole follower: with an attack of 0.5, an envelope of 0.2 and a level of 1.0 it moves
      // to 0.6. A threshold of 0.3 then gives a target of 0.5, and a gain of 1 drops to 0.75.
      envelope += (a > envelope ? attack : release) * (a - envelope);
      const float target = envelope > threshold ? threshold / envelope : 1.0f;
      gain += (gain > target ? attack : release) * (target - gain);
      // Read before the slot is overwritten, so this is the sample from a full delay ago. The gain
      // already reflects the newer input, which lets it fall before a peak comes out.
      const float d = memory[p];
      out[j][k] = gain * d * output_gain * 32767.0f;
      memory[p] = x;
      ++p;
      while (p >= delay) p -= delay;
      peak = std::max(peak, a);
      min_gain = std::min(min_gain, gain);
    }
    s->envelope[j] = envelope;
    s->gain[j] = gain;
    s->position[j] = p;
    if (stats != nullptr) {
      Store<float>(stats, 4 * j, peak);
      Store<float>(stats, 24 + 4 * j, min_gain);
    }
  }
}

void CompressorCommand::Process(CommandList& list) {
  const uint32_t channels = Load<uint16_t>(parameter.data(), 0x0E);
  const float ratio = F(parameter, 0x18);
  EffectStateHolder* holder = state.holder.get();
  CompressorState* s = nullptr;
  // A ratio of 0 would divide by zero, a non-finite one poisons every gain.
  if (effect_enabled && Supported(channels) && holder != nullptr && ratio != 0.0f && std::isfinite(ratio)) {
    s = static_cast<CompressorState*>(holder->state.get());
    const uint8_t status = parameter[0x34];
    // Status 0 starts over with fresh power and gain; status 1 recomputes the derived values but
    // keeps the running ones, so the gain does not jump.
    if (s == nullptr || status == 0) {
      holder->state = std::make_unique<CompressorState>();
      s = static_cast<CompressorState*>(holder->state.get());
      RefreshCompressor(*s, parameter);
    } else if (status == 1) {
      RefreshCompressor(*s, parameter);
    }
  }
  const float* in[6];
  float* out[6];
  if (s == nullptr || inputs.size() < channels || outputs.size() < channels) {
    CopyEffectChannels(list, inputs, outputs);
    return;
  }
  if (!EffectBuffers(list, inputs, outputs, channels, in, out)) return;

  uint8_t* stats = result != nullptr ? result->bytes.data() : nullptr;
  // The reset clears the highest mean power at byte 0, sets the lowest overall gain at byte 4 to
  // 1, and clears the six channel levels from byte 8.
  if (stats != nullptr && parameter[0x37] == 1) {
    Store<float>(stats, 0, 0.0f);
    Store<float>(stats, 4, 1.0f);
    for (size_t c = 0; c < 6; ++c) Store<float>(stats, 8 + 4 * c, 0.0f);
  }
  const float threshold = F(parameter, 0x14), averaging = F(parameter, 0x24);
  const float attack = F(parameter, 0x28), release = F(parameter, 0x2C);
  const float inverse = 1.0f / ratio, n = static_cast<float>(channels);
  float P = s->mean_power, T = s->target_gain, G = s->gain, C = s->coefficient;
  constexpr float kScale = 1.0f / 32768.0f;
  for (uint32_t k = 0; k < list.sample_count; ++k) {
    float x[6];
    float m = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      x[c] = in[c][k];
      const float v = x[c] * kScale;
      m += v * v;
    }
    m /= n;
    P += averaging * (m - P);
    // The floor equals 10 * log10(1e-10) = -100 dB and keeps the logarithm away from zero.
    const float L = P < 1e-10f ? -100.0f : 10.0f * std::log10(P);
    float N = 1.0f;
    if (L >= s->knee_start) {
      if (L >= s->knee_end) {
        // Above the knee, a level 10 dB over the threshold at a ratio of 4 gives -7.5 dB, a factor
        // of about 0.42.
        N = std::pow(10.0f, (inverse - 1.0f) * (L - threshold) / 20.0f);
      } else {
        const float delta = L - s->knee_start;
        N = std::pow(10.0f, -s->knee_slope * delta * delta / 20.0f);
      }
    }
    // The coefficient changes only when the wanted gain has moved more than 0.08 from the last
    // accepted target, so small ripples do not flip between attack and release. From a target of
    // 1.0, a wanted 0.9 selects attack, while 0.95 keeps the current coefficient.
    const float D = T - N;
    if (D > 0.08f) {
      C = attack;
      T = N;
    } else if (D < -0.08f) {
      C = release;
      T = N;
    } else if (std::fabs(G - N) < 0.001f) {
      T = N;
    }
    // The gain follows the wanted value itself; the target only decides which coefficient is used.
    G += C * (N - G);
    for (uint32_t c = 0; c < channels; ++c) out[c][k] = G * x[c] * s->output_factor;
    if (stats != nullptr) {
      Store<float>(stats, 0, std::max(Load<float>(stats, 0), m));
      Store<float>(stats, 4, std::min(Load<float>(stats, 4), G * s->output_factor));
      for (uint32_t c = 0; c < channels; ++c) Store<float>(stats, 8 + 4 * c, std::fabs(x[c] * kScale));
    }
  }
  s->mean_power = P;
  s->target_gain = T;
  s->gain = G;
  s->coefficient = C;
}

}  // namespace zolt::audren
