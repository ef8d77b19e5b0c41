// The reverb effect: ten early taps of a pre-delay line and a four-line
// feedback delay network with damping and all-pass diffusion.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/delay_line.h"
#include "services/audren/Dsp/effect_state.h"

namespace zolt::audren {

using ReverbParameter = std::array<uint8_t, 0x41>;

class ReverbState final : public EffectState {
 public:
  static constexpr float kFdnTimes[5][4] = {{53.953247f, 79.192566f, 116.23877f, 130.615295f},
                                            {53.953247f, 79.192566f, 116.23877f, 170.615295f},
                                            {5.0f, 10.0f, 5.0f, 10.0f},
                                            {47.03f, 71.0f, 103.0f, 170.0f},
                                            {53.953247f, 79.192566f, 116.23877f, 170.615295f}};
  static constexpr float kAllPassTimes[5][4] = {
      {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
  static constexpr float kPreDelayTimes[5] = {12.5f, 40.0f, 50.0f, 50.0f, 0.0f};
  static constexpr float kEarlyTapTimes[5][10] = {
      {0.0f, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12.0f},
      {0.0f, 11.8f, 5.5f, 11.2f, 10.4f, 38.1f, 22.2f, 29.6f, 21.2f, 24.8f},
      {0.0f, 41.5f, 20.5f, 41.3f, 0.0f, 29.5f, 33.8f, 45.2f, 46.8f, 0.0f},
      {33.1f, 43.3f, 22.8f, 37.9f, 14.9f, 35.3f, 17.9f, 34.2f, 0.0f, 43.3f},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  static constexpr float kEarlyGains[5][10] = {
      {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f},
      {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f, 0.68f, 0.68f},
      {0.5f, 0.7f, 0.7f, 0.68f, 0.5f, 0.68f, 0.68f, 0.7f, 0.68f, 0.0f},
      {0.93f, 0.92f, 0.87f, 0.86f, 0.94f, 0.81f, 0.8f, 0.77f, 0.76f, 0.65f},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

  ReverbState(const ReverbParameter& parameter, bool long_pre_delay);
  static uint64_t SampleBytes(const ReverbParameter& parameter, bool long_pre_delay);
  void UpdateParameter(const ReverbParameter& parameter);

  std::array<DelayLine, 4> fdn;
  std::array<DecayDelay<DelayLine>, 4> all_pass;
  DelayLine pre_delay;
  DelayLine centre;
  std::array<uint32_t, 10> early_lengths{};
  std::array<float, 10> early_gains{};
  uint32_t pre_delay_length = 0;
  std::array<float, 4> fdn_gains{};
  std::array<float, 4> fdn_lp{};
  std::array<float, 4> fdn_memory{};
  bool long_pre_delay;
};

class ReverbCommand final : public ICommand {
 public:
  // Channel mapping per channel count: early output and tap per early
  // contribution, late source and output per late contribution (-1: none).
  struct Tables {
    std::span<const int8_t> early_output, early_tap, late_source, late_output;
  };
  static const Tables& TablesFor(uint32_t channels);

  CommandType GetCommandType() const override { return CommandType::Reverb; }
  void Process(CommandList& list) override;

  EffectStateSpan state;
  uint64_t work_buffer = 0;
  std::vector<uint16_t> outputs;
  std::vector<uint16_t> inputs;
  bool long_pre_delay = false;
  bool effect_enabled = false;
  ReverbParameter parameter{};
};

// Where an early tap of `length` reads in the pre-delay line: the write
// index minus the length, plus the line's current count when negative; a
// full-length tap (P + 1) at write index 0 wraps by the buffer's length.
size_t ReverbEarlyTapIndex(uint32_t write, uint32_t length, uint32_t current, size_t buffer_size);

// One run of the reverb over `samples` samples of n = outputs.size() channels.
void ProcessReverbGeneric(ReverbState& state, const ReverbParameter& parameter, std::span<float* const> outputs,
                          std::span<const float* const> inputs, uint32_t samples, const ReverbCommand::Tables& tables);

}  // namespace zolt::audren
