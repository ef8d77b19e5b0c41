// The dynamics effects: the look-ahead peak limiter (two command versions,
// the second with statistics) and the soft-knee compressor.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/effect_state.h"

namespace zolt::audren {

struct EffectResultState;

using LimiterParameter = std::array<uint8_t, 0x44>;
using CompressorParameter = std::array<uint8_t, 0x38>;

// Sized once by the constructor and never resized: a different shape means a new object. Each
// vector but the delay memory has one entry per channel.
class LimiterState final : public EffectState {
 public:
  LimiterState(uint32_t channels, uint32_t max_delay);

  // Smoothed absolute input level, on the scale where 1.0 is a 16-bit full-scale sample.
  std::vector<float> envelope;
  std::vector<float> gain;
  std::vector<float> delay_memory;  // channel j owns [j * max_delay, (j + 1) * max_delay)
  // Next delay slot to read and overwrite, counted from the start of the channel's own range.
  std::vector<int32_t> position;
  uint32_t channel_count;
  uint32_t max_delay;
};

// Both versions run the same processing; version 2 alone writes statistics, and only when a result
// is set.
class LimiterCommand final : public ICommand {
 public:
  explicit LimiterCommand(bool version2) : version2_(version2) {}
  CommandType GetCommandType() const override {
    return version2_ ? CommandType::LimiterVersion2 : CommandType::LimiterVersion1;
  }
  void Process(CommandList& list) override;

  EffectStateSpan state;
  EffectResultState* result = nullptr;  // version 2 with statistics only
  // Processing only tests this for zero; the samples live in the state's own memory.
  uint64_t work_buffer = 0;
  std::vector<uint16_t> outputs;
  std::vector<uint16_t> inputs;
  bool effect_enabled = false;
  LimiterParameter parameter{};

 private:
  bool version2_;
};

// Holds running values, which must survive from list to list, beside values derived from the
// parameters.
class CompressorState final : public EffectState {
 public:
  float mean_power = 0.0f, target_gain = 1.0f, gain = 1.0f;
  float knee_slope = 0.0f, knee_start = 0.0f, knee_end = 0.0f;
  // The coefficient starts as the attack value and then holds whichever of attack or release was
  // chosen last.
  float coefficient = 0.0f, makeup_db = 0.0f, output_factor = 1.0f;
};

class CompressorCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Compressor; }
  void Process(CommandList& list) override;

  EffectStateSpan state;
  EffectResultState* result = nullptr;
  std::vector<uint16_t> outputs;
  std::vector<uint16_t> inputs;
  bool effect_enabled = false;
  CompressorParameter parameter{};
};

}  // namespace zolt::audren
