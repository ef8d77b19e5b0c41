// Depop: a stopping voice's last contributions move into the depop buffer,
// and each mix fades what its buffers hold there, sample by sample.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/voice_state.h"

namespace zolt::audren {

class DepopPrepareCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::DepopPrepare; }
  void Process(CommandList& list) override;

  uint32_t buffer_count = 0;
  std::array<uint16_t, VoiceState::kLastSampleCount> inputs{};  // buffer offset + 0 ... 23
  VoiceState* state = nullptr;
  std::span<float> depop_buffer;  // one residue per mix buffer
};

class DepopForMixBuffersCommand final : public ICommand {
 public:
  static constexpr uint32_t kDecay48k = 0x3F765205;  // 0.962189
  static constexpr uint32_t kDecayOther = 0x3F7195FF;  // 0.943695

  CommandType GetCommandType() const override { return CommandType::DepopForMixBuffers; }
  void Process(CommandList& list) override;

  uint32_t buffer_offset = 0;
  uint32_t buffer_count = 0;
  float decay = 0.0f;
  std::span<float> depop_buffer;
};

}  // namespace zolt::audren
