// One frame's DSP work: the ordered commands and the float buffers they work
// on. Buffer b is the run of sample-count floats at mix buffers + b times the
// processing sample count; the mix buffers come first, the six voice
// buffers after them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zolt::audren {

class IHardwareDevice;
class CommandList;

// The numbers the estimators and the voice drop key on; 0, 10, 30 and 34
// carry no command.
enum class CommandType : uint32_t {
  Invalid = 0,
  PcmInt16DataSourceVersion1 = 1,
  PcmInt16DataSourceVersion2 = 2,
  PcmFloatDataSourceVersion1 = 3,
  PcmFloatDataSourceVersion2 = 4,
  AdpcmDataSourceVersion1 = 5,
  AdpcmDataSourceVersion2 = 6,
  Volume = 7,
  VolumeRamp = 8,
  BiquadFilter = 9,
  Mix = 11,
  MixRamp = 12,
  MixRampGrouped = 13,
  DepopPrepare = 14,
  DepopForMixBuffers = 15,
  Delay = 16,
  Upsample = 17,
  DownMixSurroundToStereo = 18,
  Aux = 19,
  DeviceSink = 20,
  CircularBufferSink = 21,
  Reverb = 22,
  Reverb3d = 23,
  Performance = 24,
  ClearMixBuffer = 25,
  CopyMixBuffer = 26,
  LimiterVersion1 = 27,
  LimiterVersion2 = 28,
  MultiTapBiquadFilter = 29,
  Capture = 31,
  Compressor = 32,
  BiquadFilterAndMix = 33,
  MultiTapBiquadFilterAndMix = 35,
};

// The node id of the clear command and of everything generated for a sink.
inline constexpr int32_t kSinkNodeId = static_cast<int32_t>(0xF0000000u);

class ICommand {
 public:
  virtual ~ICommand() = default;
  int32_t GetNodeId() const { return node_id; }
  virtual CommandType GetCommandType() const = 0;
  uint32_t GetEstimatedProcessingTime() const { return estimated_processing_time; }
  virtual void Process(CommandList& list) = 0;

  bool enabled = true;
  int32_t node_id = 0;
  uint32_t estimated_processing_time = 0;
};

class CommandList {
 public:
  static constexpr size_t kReservedCommands = 256;

  // `mix_buffer_size` counts floats; `buffer_count` is the mix buffer count
  // plus the voice channel count.
  CommandList(uint32_t sample_count, uint32_t sample_rate, float* mix_buffers, uint64_t mix_buffer_size,
              uint32_t buffer_count);

  // Buffer `index`, or null when it is not below the processing buffer
  // count or would reach past the mix buffer area.
  float* GetBuffer(uint32_t index) const;
  // Runs every enabled command in order.
  void ProcessCommands();

  uint64_t start_time = 0;  // steady-clock ns, set by the processor
  uint64_t end_time = 0;
  uint32_t sample_count;
  uint32_t sample_rate;
  float* mix_buffers;
  uint64_t mix_buffer_size;
  uint32_t buffer_count;
  std::vector<std::unique_ptr<ICommand>> commands;
  IHardwareDevice* output_device = nullptr;
  // Copies taken at creation: the distance between buffers, the bound of
  // every index and the span the clear command zeroes.
  uint32_t processing_sample_count;
  uint32_t processing_buffer_count;
  uint64_t processing_buffer_size;
};

}  // namespace zolt::audren
