/*
 * Runs a feedback delay over one frame, sample by sample: the lines are read, mixed through a
 * pattern matrix, low-passed and written back, while the output blends input and line. Process
 * first settles the state kept in the holder, building, updating or keeping it by a status byte in
 * the parameter, then picks the ProcessDelay variant for the channel count. With no usable state
 * it calls CopyEffectChannels instead.
 */
#include "services/audren/Dsp/delay_command.h"

#include <cstring>

#include "services/audren/Server/update_types.h"

namespace zolt::audren {
namespace {

constexpr float kQ14 = 1.0f / 16384.0f;

// Unsigned fixed point with 14 fraction bits: 8192 reads as 0.5.
float Q14(const DelayParameter& p, size_t offset) { return static_cast<float>(Load<uint32_t>(p.data(), offset)) * kQ14; }
uint32_t ChannelCount(const DelayParameter& p) { return Load<uint16_t>(p.data(), 0x0E); }
// The divisor is 16384 * 1000, which takes a Q14 rate in Hz to whole samples per millisecond:
// 48000 gives 48, 44100 gives 44.
uint32_t SamplesPerMs(const DelayParameter& p) { return Load<uint32_t>(p.data(), 0x18) / 16384000u; }
bool Supported(uint32_t channels) { return channels == 1 || channels == 2 || channels == 4 || channels == 6; }

// Cross-feed patterns: 0 none, 1 direct, 2 cross, 3 the raw feedback.
constexpr uint8_t kMono[1][1] = {{3}};
// Rows are the channel being fed, columns the line it reads.
constexpr uint8_t kStereo[2][2] = {{1, 2}, {2, 1}};
constexpr uint8_t kQuad[4][4] = {{1, 2, 2, 0}, {2, 1, 0, 2}, {2, 0, 1, 2}, {0, 2, 2, 1}};
// Channel 3 stands apart: it feeds only itself, and no other row reads its line.
constexpr uint8_t kSurround[6][6] = {{1, 0, 2, 0, 2, 0}, {0, 1, 2, 0, 0, 2}, {2, 2, 1, 0, 0, 0},
                                     {0, 0, 0, 3, 0, 0}, {2, 0, 0, 0, 1, 2}, {0, 2, 0, 0, 2, 1}};

// The pattern is a template argument so that each variant's matrix is
// written out at compile time, zero entries and all.
template <uint32_t N, const uint8_t (&pattern)[N][N]>
void ProcessDelay(DelayState& s, float* const* out, const float* const* in, uint32_t samples, float input_gain,
                  float raw_feedback, float wet, float dry) {
  // Indexed by the pattern codes, so the order must match them.
  const float gains[4] = {0.0f, s.direct, s.cross, raw_feedback};
  // Locals: the buffers' float stores could otherwise alias the state's
  // floats and force a reload every sample.
  const float lp = s.lp, lp_complement = s.lp_complement;
  float memory[N];
  for (uint32_t c = 0; c < N; ++c) memory[c] = s.low_pass[c];
  DelayLine* lines = s.lines.data();
  for (uint32_t k = 0; k < samples; ++k) {
    float x[N], d[N];
    // The lines are all read before the update loop writes to one, so every feed mixes values of
    // the same moment. Inputs are read here too, so an output may share an input's buffer.
    for (uint32_t c = 0; c < N; ++c) {
      x[c] = in[c][k] * 64.0f;
      d[c] = lines[c].Read();
    }
    for (uint32_t c = 0; c < N; ++c) {
      float f = x[c] * input_gain;
      for (uint32_t j = 0; j < N; ++j) {
        if (pattern[c][j] != 0) f += gains[pattern[c][j]] * d[j];
      }
      // One-pole low-pass; with lp at 0 the feed goes through unchanged.
      memory[c] = lp * memory[c] + lp_complement * f;
    }
    for (uint32_t c = 0; c < N; ++c) lines[c].Update(memory[c]);
    for (uint32_t c = 0; c < N; ++c) out[c][k] = (x[c] * dry + d[c] * wet) / 64.0f;
  }
  for (uint32_t c = 0; c < N; ++c) s.low_pass[c] = memory[c];
}

}  // namespace

// Needs only the parameter, so Process can check the size before it builds a state.
uint64_t DelayState::SampleBytes(const DelayParameter& p) {
  const float max_ms = static_cast<float>(Load<uint32_t>(p.data(), 0x10));
  return DelayLine::BufferFloats(SamplesPerMs(p), max_ms) * ChannelCount(p) * sizeof(float);
}

DelayState::DelayState(const DelayParameter& p)
    : channel_count(ChannelCount(p)) {
  const uint32_t per_ms = SamplesPerMs(p);
  const float max_ms = static_cast<float>(Load<uint32_t>(p.data(), 0x10));
  const float delay_ms = static_cast<float>(Load<uint32_t>(p.data(), 0x14));
  lines.reserve(channel_count);
  for (uint32_t c = 0; c < channel_count; ++c) {
    lines.emplace_back(per_ms, max_ms);
    // The line is allocated for the maximum, then set to the delay asked for.
    lines.back().SetDelay(delay_ms);
  }
  low_pass.assign(channel_count, 0.0f);
  UpdateGains(p);
}

void DelayState::UpdateGains(const DelayParameter& p) {
  const float spread = Q14(p, 0x2C);
  feedback = Q14(p, 0x20) * 0.98f;
  direct = feedback * (1.0f - spread);
  cross = feedback * spread;
  // Cross-fed rows of these patterns read two other lines, so halving keeps each row's sum equal
  // to feedback: with feedback 0.98 and spread 0.25, 0.735 + 2 * 0.1225 = 0.98.
  if (channel_count == 4 || channel_count == 6) cross *= 0.5f;
  lp = Q14(p, 0x30) * 0.95f;
  lp_complement = 1.0f - lp;
}

void DelayCommand::Process(CommandList& list) {
  const uint32_t channels = ChannelCount(parameter);
  EffectStateHolder* holder = state.holder.get();
  DelayState* s = nullptr;
  if (effect_enabled && Supported(channels) && holder != nullptr && work_buffer != 0) {
    s = static_cast<DelayState*>(holder->state.get());
    const uint8_t status = parameter[0x34];
    // A state built for another shape would be read past its lines.
    const bool reshaped = s != nullptr && s->channel_count != channels;
    // Status 0 rebuilds, 1 renews the gains only, and other values keep the state as it is. Line
    // lengths are set in the constructor, so a changed delay time takes effect only on a rebuild.
    if (status == 0 || s == nullptr || reshaped) {
      holder->state.reset();
      // Stays null if the new size is refused, which leads to the plain copy below.
      s = nullptr;
      if (StateFits(*holder, DelayState::SampleBytes(parameter), state.size, "delay")) {
        holder->state = std::make_unique<DelayState>(parameter);
        s = static_cast<DelayState*>(holder->state.get());
      }
    } else if (status == 1) {
      s->UpdateGains(parameter);
    }
  }
  if (s == nullptr || inputs.size() < channels || outputs.size() < channels) {
    CopyEffectChannels(list, inputs, outputs);
    return;
  }
  float* out[6];
  const float* in[6];
  if (!EffectBuffers(list, inputs, outputs, channels, in, out)) return;
  const float input_gain = Q14(parameter, 0x1C), raw = Q14(parameter, 0x20);
  const float wet = Q14(parameter, 0x24), dry = Q14(parameter, 0x28);
  const uint32_t n = list.sample_count;
  switch (channels) {
    case 1: ProcessDelay<1, kMono>(*s, out, in, n, input_gain, raw, wet, dry); break;
    case 2: ProcessDelay<2, kStereo>(*s, out, in, n, input_gain, raw, wet, dry); break;
    case 4: ProcessDelay<4, kQuad>(*s, out, in, n, input_gain, raw, wet, dry); break;
    // A non-null state implies a supported channel count, so this case is 6.
    default: ProcessDelay<6, kSurround>(*s, out, in, n, input_gain, raw, wet, dry); break;
  }
}

}  // namespace zolt::audren
