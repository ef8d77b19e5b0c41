// Volume, mix and copy commands between the float buffers of a list. Every
// scaled value is rounded to the nearest whole number (ties to even); the
// ramped forms record the last value they added for depop.
#pragma once

#include <array>
#include <cstdint>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/voice_state.h"

namespace zolt::audren {

// Replaces the output with the scaled input.
class VolumeCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Volume; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
  float volume = 0.0f;
};

// The gain starts at the previous volume and grows by an equal step after each sample, so the last
// sample is one step short of the new volume: from 0 to 1 over four samples the gains are 0, 0.25,
// 0.5 and 0.75.
class VolumeRampCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::VolumeRamp; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
  float previous_volume = 0.0f;
  float volume = 0.0f;
};

// Adds the scaled input to what the output already holds.
class MixCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Mix; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
  float volume = 0.0f;
};

class MixRampCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::MixRamp; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
  float previous_volume = 0.0f;
  float volume = 0.0f;
  // With no state the ramp is still mixed, but no last value is recorded.
  VoiceState* state = nullptr;
  uint32_t last_sample_index = 0;
};

// Up to 24 ramped mixes for one voice, where entry i records its last value in slot i. An entry
// whose two volumes are both 0 is not mixed and its slot is cleared, so no old value is left there
// for depop.
class MixRampGroupedCommand final : public ICommand {
 public:
  static constexpr uint32_t kMaxBuffers = 24;

  CommandType GetCommandType() const override { return CommandType::MixRampGrouped; }
  void Process(CommandList& list) override;

  uint32_t count = 0;
  std::array<uint16_t, kMaxBuffers> inputs{};
  std::array<uint16_t, kMaxBuffers> outputs{};
  std::array<float, kMaxBuffers> previous_volumes{};
  std::array<float, kMaxBuffers> volumes{};
  VoiceState* state = nullptr;
};

// Copies samples as they are, without scaling or rounding.
class CopyMixBufferCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::CopyMixBuffer; }
  void Process(CommandList& list) override;

  uint16_t input = 0;
  uint16_t output = 0;
};

}  // namespace zolt::audren
