// The 3D reverb: twenty early reflections from a pre-delay line, a
// low-passed input and a four-line network whose lines pass two all-pass
// sets and a shelving filter. Parameters are floats in physical units.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/delay_line.h"
#include "services/audren/Dsp/effect_state.h"

namespace zolt::audren {

using Reverb3dParameter = std::array<uint8_t, 0x49>;

class Reverb3dState final : public EffectState {
 public:
  static constexpr float kFdnMinTimes[4] = {5.0f, 6.0f, 13.0f, 14.0f};
  static constexpr float kFdnMaxTimes[4] = {45.704f, 82.782f, 149.94f, 271.58f};
  static constexpr float kAllPassTimes1[4] = {17.0f, 13.0f, 9.0f, 7.0f};
  static constexpr float kAllPassTimes2[4] = {19.0f, 11.0f, 10.0f, 6.0f};
  static constexpr float kEarlyTapTimes[20] = {0.017136f, 0.059154f, 0.16173f, 0.39019f, 0.42526f,
                                               0.45541f,  0.68974f,  0.74591f, 0.83384f, 0.8595f,
                                               0.0f,      0.075024f, 0.16879f, 0.2999f,  0.33744f,
                                               0.3719f,   0.59901f,  0.71674f, 0.81786f, 0.85166f};
  static constexpr float kEarlyGains[20] = {0.67096f, 0.61027f, 1.0f,     0.3568f,  0.68361f, 0.65978f, 0.51939f,
                                            0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                                            0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};

  explicit Reverb3dState(const Reverb3dParameter& parameter);
  static uint64_t SampleBytes(const Reverb3dParameter& parameter);
  void UpdateParameter(const Reverb3dParameter& parameter);

  std::array<DelayLine3d, 4> fdn;
  std::array<DecayDelay<DelayLine3d>, 4> all_pass1;
  std::array<DecayDelay<DelayLine3d>, 4> all_pass2;
  DelayLine3d pre_delay;
  DelayLine3d centre;
  float dry_gain = 0.0f;
  std::array<uint32_t, 20> early_lengths{};
  float lp_memory = 0.0f, lp = 0.0f, lp_complement = 1.0f;
  float early_gain = 0.0f, late_gain = 0.0f;
  uint32_t late_length = 0;
  float all_pass_coefficient = 0.0f;
  std::array<float, 4> b0{}, b1{}, a1{}, memory{};
};

class Reverb3dCommand final : public ICommand {
 public:
  // Early output and tap per early contribution, late source per output.
  struct Tables {
    std::span<const int8_t> early_output, early_tap, late_source;
  };
  static const Tables& TablesFor(uint32_t channels);

  CommandType GetCommandType() const override { return CommandType::Reverb3d; }
  void Process(CommandList& list) override;

  EffectStateSpan state;
  uint64_t work_buffer = 0;
  std::vector<uint16_t> outputs;
  std::vector<uint16_t> inputs;
  bool effect_enabled = false;
  Reverb3dParameter parameter{};
};

void ProcessReverb3dGeneric(Reverb3dState& state, std::span<float* const> outputs, std::span<const float* const> inputs,
                            uint32_t samples, const Reverb3dCommand::Tables& tables);

// The millibel rule: 1 at or above 0 mB, 0 at or below -10600 mB.
float MillibelGain(float v);

}  // namespace zolt::audren
