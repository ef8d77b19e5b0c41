// Biquad filters of voices, splitter destinations and the filter effect:
// one filter in transposed form, two in series in direct form, and the
// filter-then-mix forms that feed one splitter destination's buffers.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/voice_state.h"

namespace zolt::audren {

// The feedback coefficients are stored with the sign the formulas add.
struct BiquadFilterParameter2 {
  bool enabled = false;
  std::array<float, 3> b{};
  std::array<float, 2> a{};
};

// y = b0 x + s0; s0 = s1 + (b1 x + a1 y); s1 = b2 x + a2 y; unrounded.
void ApplyBiquadFilterTransposed(std::span<float> output, std::span<const float> input,
                                 const BiquadFilterParameter2& parameter, BiquadFilterState& state);

// One direct-form step: y = b1 x1 + b0 x + b2 x2 + a1 y1 + a2 y2 in that
// order; the state becomes (x, x1, y, y1).
inline float BiquadDirectStep(const BiquadFilterParameter2& p, BiquadFilterState& state, float x);

class BiquadFilterCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::BiquadFilter; }
  void Process(CommandList& list) override;

  BiquadFilterState* state = nullptr;
  uint16_t input = 0;
  uint16_t output = 0;
  bool need_initialisation = false;
  BiquadFilterParameter2 parameter;
};

class MultiTapBiquadFilterCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::MultiTapBiquadFilter; }
  void Process(CommandList& list) override;

  std::array<BiquadFilterParameter2, 2> parameters{};
  std::array<BiquadFilterState*, 2> states{};
  uint16_t input = 0;
  uint16_t output = 0;
  // Whether each filter was enabled before: a false flag starts it from zero.
  std::array<bool, 2> need_initialisation{};
};

class BiquadFilterAndMixCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::BiquadFilterAndMix; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
  BiquadFilterParameter2 parameter;
  BiquadFilterState* state = nullptr;
  BiquadFilterState* saved_state = nullptr;
  VoiceState* voice_state = nullptr;  // absent for a sub mix
  uint32_t last_sample_index = 0;
  float previous_volume = 0.0f;
  float volume = 0.0f;
  bool need_initialisation = false;
  bool has_volume_ramp = false;
  bool is_first_mix_buffer = false;
};

class MultiTapBiquadFilterAndMixCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::MultiTapBiquadFilterAndMix; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
  std::array<BiquadFilterParameter2, 2> parameters{};
  std::array<BiquadFilterState*, 2> states{};
  std::array<BiquadFilterState*, 2> saved_states{};
  VoiceState* voice_state = nullptr;
  uint32_t last_sample_index = 0;
  float previous_volume = 0.0f;
  float volume = 0.0f;
  std::array<bool, 2> need_initialisation{};
  bool has_volume_ramp = false;
  bool is_first_mix_buffer = false;
};

inline float BiquadDirectStep(const BiquadFilterParameter2& p, BiquadFilterState& state, float x) {
  float* s = state.values.data();
  float y = p.b[1] * s[0];
  y = std::fma(p.b[0], x, y);
  y = std::fma(p.b[2], s[1], y);
  y = std::fma(p.a[0], s[2], y);
  y = std::fma(p.a[1], s[3], y);
  s[1] = s[0];
  s[0] = x;
  s[3] = s[2];
  s[2] = y;
  return y;
}

}  // namespace zolt::audren
