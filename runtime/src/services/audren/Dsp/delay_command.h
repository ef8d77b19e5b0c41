// The delay effect: one feedback line per channel, cross-fed by a fixed
// pattern per channel count, each feed low-passed, mixed dry and wet.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/delay_line.h"
#include "services/audren/Dsp/effect_state.h"

namespace zolt::audren {

// The parameter record through its state byte (offsets are the game's).
using DelayParameter = std::array<uint8_t, 0x35>;

class DelayState final : public EffectState {
 public:
  DelayState(const DelayParameter& parameter);
  // Bytes of sample memory the parameter asks for.
  static uint64_t SampleBytes(const DelayParameter& parameter);
  void UpdateGains(const DelayParameter& parameter);

  std::vector<DelayLine> lines;
  std::vector<float> low_pass;
  float feedback = 0.0f, direct = 0.0f, cross = 0.0f, lp = 0.0f, lp_complement = 1.0f;
  uint32_t channel_count = 0;
};

class DelayCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Delay; }
  void Process(CommandList& list) override;

  EffectStateSpan state;
  uint64_t work_buffer = 0;
  std::vector<uint16_t> outputs;
  std::vector<uint16_t> inputs;
  bool effect_enabled = false;
  DelayParameter parameter{};
};

}  // namespace zolt::audren
