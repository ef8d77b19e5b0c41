// The four data-source commands: one frame of one voice channel decoded
// from its wave buffers into the channel's voice buffer.
#pragma once

#include <array>
#include <cstdint>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/voice_state.h"
#include "services/audren/Dsp/wave_buffer.h"

namespace zolt::audren {

// The fields every form carries; version 1 forms fix the quality (0) and
// the format, and the ADPCM version 1 form decodes channel 0 of 1.
class DataSourceCommand : public ICommand {
 public:
  void Process(CommandList& list) override;

  uint16_t output_index = 0;  // mix buffer count + channel
  uint32_t sample_rate = 0;
  float pitch = 1.0f;
  int32_t channel_index = 0;
  int32_t channel_count = 1;
  std::array<WaveBuffer, 4> wave_buffers{};
  VoiceState* state = nullptr;
  uint16_t flags = 0;
  SampleRateConversionQuality quality = SampleRateConversionQuality::Default;
  SampleFormat format = SampleFormat::PcmInt16;
  uint64_t coefficients = 0;  // ADPCM only: host address and bytes
  uint64_t coefficients_size = 0;
};

class PcmInt16DataSourceCommandVersion1 final : public DataSourceCommand {
 public:
  PcmInt16DataSourceCommandVersion1() { format = SampleFormat::PcmInt16; }
  CommandType GetCommandType() const override { return CommandType::PcmInt16DataSourceVersion1; }
};

class PcmFloatDataSourceCommandVersion1 final : public DataSourceCommand {
 public:
  PcmFloatDataSourceCommandVersion1() { format = SampleFormat::PcmFloat; }
  CommandType GetCommandType() const override { return CommandType::PcmFloatDataSourceVersion1; }
};

class AdpcmDataSourceCommandVersion1 final : public DataSourceCommand {
 public:
  AdpcmDataSourceCommandVersion1() { format = SampleFormat::Adpcm; }
  CommandType GetCommandType() const override { return CommandType::AdpcmDataSourceVersion1; }
};

// Type 2, 4 or 6 by its sample format.
class DataSourceVersion2Command final : public DataSourceCommand {
 public:
  CommandType GetCommandType() const override;
};

}  // namespace zolt::audren
