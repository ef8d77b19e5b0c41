// What turns the final mix into output: the six-to-two down-mix, the
// upsampler, the frame handed to the output device, and the game's
// circular buffer.
#pragma once

#include <array>
#include <cstdint>

#include "services/audren/Dsp/command_list.h"

namespace zolt::audren {

struct UpsamplerInfo;

// Truncated toward zero and saturated; NaN is 0.
int16_t SampleToPcm16(float sample);

class DownMixSurroundToStereoCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::DownMixSurroundToStereo; }
  // L = round(c0 FL + c1 C + c3 RL + c2 LFE), R alike; the other four
  // outputs are zeroed.
  void Process(CommandList& list) override;

  // By position: front left, front right, centre, low frequency, rear left, rear right.
  std::array<uint16_t, 6> inputs{};
  std::array<uint16_t, 6> outputs{};
  std::array<float, 4> coefficients{};
};

class UpsampleCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Upsample; }
  void Process(CommandList& list) override;

  UpsamplerInfo* upsampler = nullptr;
  float* output = nullptr;  // the upsampler's area, `output_size` floats
  uint32_t output_size = 0;
  uint32_t buffer_count = 0;
  uint32_t source_sample_count = 0;
  uint32_t sample_rate = 0;
};

class DeviceSinkCommand final : public ICommand {
 public:
  static constexpr uint32_t kFrameSamples = 240;

  CommandType GetCommandType() const override { return CommandType::DeviceSink; }
  void Process(CommandList& list) override;

  uint32_t input_count = 0;
  std::array<uint16_t, 6> inputs{};
  // The upsampler's area, or the list's mix buffers; channel c of the frame
  // is the 240 floats at c * 240.
  const float* sample_buffer = nullptr;
  uint64_t sample_buffer_size = 0;
};

class CircularBufferSinkCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::CircularBufferSink; }
  // One block of 16-bit samples per input from the position on. A block
  // that would pass the buffer's end starts at 0 instead; a buffer smaller
  // than one block receives nothing.
  void Process(CommandList& list) override;

  uint32_t input_count = 0;
  std::array<uint16_t, 6> inputs{};
  uint64_t address = 0;  // host address, 0 when unmapped
  uint32_t size = 0;     // bytes
  uint32_t position = 0;  // bytes
};

}  // namespace zolt::audren
