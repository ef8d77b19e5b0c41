// Builds one frame's command list: each Generate* operation makes its
// command, asks the session's estimator for its time, adds that to the
// total and appends the command, which the list then owns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "services/audren/Dsp/biquad_filter_command.h"
#include "services/audren/Dsp/effect_state.h"
#include "services/audren/Dsp/list_command.h"
#include "services/audren/Dsp/ring_command.h"
#include "services/audren/Dsp/voice_state.h"
#include "services/audren/Dsp/wave_buffer.h"
#include "services/audren/Server/performance_manager.h"

namespace zolt::audren {

class CommandList;
class ICommandProcessingTimeEstimator;
struct UpsamplerInfo;
struct EffectResultState;

// What a data-source command takes from its voice: the common form of the
// four wave buffers and the host address of the ADPCM coefficients.
struct DataSourceVoice {
  SampleFormat sample_format = SampleFormat::PcmInt16;
  SampleRateConversionQuality quality = SampleRateConversionQuality::Default;
  uint16_t flags = 0;  // decoding behaviour
  uint32_t sample_rate = 0;
  float pitch = 1.0f;
  uint32_t channel_count = 1;
  std::array<WaveBuffer, 4> wave_buffers{};
  uint64_t coefficients = 0;
  uint64_t coefficients_size = 0;
};

// What the output commands take from a device sink; `upsampler` is the
// slot it holds, if any.
struct DeviceSinkSource {
  uint32_t input_count = 0;
  std::array<uint8_t, 6> inputs{};
  UpsamplerInfo* upsampler = nullptr;
};

// What the circular buffer command takes from its sink: the ring already
// translated to a host address (0 when unmapped) and its current position.
struct CircularBufferSinkSource {
  uint32_t input_count = 0;
  std::array<uint8_t, 6> inputs{};
  uint64_t address = 0;
  uint32_t size = 0;
  uint32_t position = 0;
};

class CommandBuffer {
 public:
  CommandBuffer(CommandList& list, ICommandProcessingTimeEstimator& estimator) : list_(list), estimator_(estimator) {}

  uint32_t GetEstimatedProcessTime() const { return estimated_process_time_; }
  CommandList& GetCommandList() { return list_; }

  void GenerateClearMixBuffer(int32_t node_id);
  void GeneratePerformance(const PerformanceEntryAddresses& entry, PerformanceCommand::Type state, int32_t node_id);
  // Enabled only for a voice that stopped this frame.
  void GenerateDepopPrepare(VoiceState& state, std::span<float> depop_buffer, uint32_t buffer_count,
                            uint32_t buffer_offset, int32_t node_id, bool was_playing);

  // The output buffer is output_base + channel; the ADPCM form decodes
  // channel 0 of 1.
  void GeneratePcmInt16DataSourceVersion1(const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                                          uint32_t channel, int32_t node_id);
  void GeneratePcmFloatDataSourceVersion1(const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                                          uint32_t channel, int32_t node_id);
  void GenerateAdpcmDataSourceVersion1(const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                                       int32_t node_id);
  // Formats other than 16-bit PCM, float PCM and ADPCM are a fault and
  // generate nothing.
  void GenerateDataSourceVersion2(const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                                  uint32_t channel, int32_t node_id);

  // Input and output are relative to the buffer offset.
  void GenerateBiquadFilter(uint32_t buffer_offset, const BiquadFilterParameter2& parameter,
                            BiquadFilterState& state, uint32_t input, uint32_t output, bool need_initialisation,
                            int32_t node_id);
  void GenerateMultiTapBiquadFilter(uint32_t buffer_offset, std::span<const BiquadFilterParameter2, 2> parameters,
                                    std::span<BiquadFilterState, 2> states, uint32_t input, uint32_t output,
                                    std::span<const bool, 2> need_initialisation, int32_t node_id);
  // `voice_state` may be null (a sub mix's splitter destination).
  void GenerateBiquadFilterAndMix(float previous_volume, float volume, uint32_t input, uint32_t output,
                                  uint32_t last_sample_index, VoiceState* voice_state,
                                  const BiquadFilterParameter2& parameter, BiquadFilterState& state,
                                  BiquadFilterState& saved_state, bool need_initialisation, bool has_volume_ramp,
                                  bool is_first_mix_buffer, int32_t node_id);
  // `states` is a destination's block: filter 0 state, its saved state,
  // filter 1 state, its saved state.
  void GenerateMultiTapBiquadFilterAndMix(float previous_volume, float volume, uint32_t input, uint32_t output,
                                          uint32_t last_sample_index, VoiceState* voice_state,
                                          std::span<const BiquadFilterParameter2, 2> parameters,
                                          std::span<BiquadFilterState, 4> states, bool need_initialisation0,
                                          bool need_initialisation1, bool has_volume_ramp, bool is_first_mix_buffer,
                                          int32_t node_id);

  void GenerateVolume(float volume, uint32_t buffer, int32_t node_id);
  void GenerateVolumeRamp(float previous_volume, float volume, uint32_t buffer, int32_t node_id);
  void GenerateMix(uint32_t input, uint32_t output, int32_t node_id, float volume);
  void GenerateMixRamp(float previous_volume, float volume, uint32_t input, uint32_t output,
                       uint32_t last_sample_index, VoiceState* voice_state, int32_t node_id);
  // Buffers output_offset + i for i < count (at most 24), all from `input`.
  void GenerateMixRampGrouped(uint32_t count, uint32_t input, uint32_t output_offset,
                              std::span<const float> previous_volumes, std::span<const float> volumes,
                              VoiceState& voice_state, int32_t node_id);
  void GenerateDepopForMixBuffers(std::span<float> depop_buffer, uint32_t buffer_offset, uint32_t buffer_count,
                                  int32_t node_id, uint32_t sample_rate);
  void GenerateCopyMixBuffer(uint32_t input, uint32_t output, int32_t node_id);

  void GenerateDownMixSurroundToStereo(uint32_t buffer_offset, std::span<const uint8_t, 6> inputs,
                                       std::span<const uint8_t, 6> outputs, std::span<const float, 4> coefficients,
                                       int32_t node_id);
  // Sets the upsampler's inputs; its states start again from zero whenever
  // the input count changes.
  void GenerateUpsample(uint32_t buffer_offset, UpsamplerInfo& upsampler, uint32_t input_count,
                        std::span<const uint8_t> inputs, uint32_t buffer_count, uint32_t sample_count,
                        uint32_t sample_rate, int32_t node_id);
  void GenerateDeviceSink(uint32_t buffer_offset, const DeviceSinkSource& sink, std::span<float> mix_buffers,
                          int32_t node_id);
  void GenerateCircularBuffer(uint32_t buffer_offset, const CircularBufferSinkSource& sink, int32_t node_id);

  // Effects. `parameter` is the effect's parameter block; channel indices
  // are relative to the buffer offset. The state-keeping kinds build only
  // for 1, 2, 4 or 6 channels.
  void GenerateAuxEffect(uint32_t buffer_offset, uint8_t input, uint8_t output,
                         const AuxiliaryBufferAddresses& addresses, bool enabled, uint32_t count_max,
                         uint64_t send_ring, uint64_t return_ring, uint32_t update_count, uint32_t write_offset,
                         int32_t node_id);
  void GenerateCaptureEffect(uint32_t buffer_offset, uint8_t input, uint64_t info, bool enabled, uint32_t count_max,
                             uint64_t ring, uint32_t update_count, uint32_t write_offset, int32_t node_id);
  void GenerateDelayEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter, const EffectStateSpan& state,
                           bool enabled, uint64_t work_buffer, int32_t node_id, bool new_channel_order);
  void GenerateReverbEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter, const EffectStateSpan& state,
                            bool enabled, uint64_t work_buffer, int32_t node_id, bool long_pre_delay,
                            bool new_channel_order);
  void GenerateReverb3dEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter, const EffectStateSpan& state,
                              bool enabled, uint64_t work_buffer, int32_t node_id, bool new_channel_order);
  void GenerateLimiterEffectVersion1(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                     const EffectStateSpan& state, bool enabled, uint64_t work_buffer,
                                     int32_t node_id);
  // `result` is null unless statistics are on.
  void GenerateLimiterEffectVersion2(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                     const EffectStateSpan& state, EffectResultState* result, bool enabled,
                                     uint64_t work_buffer, int32_t node_id);
  void GenerateCompressorEffect(uint32_t buffer_offset, std::span<const uint8_t> parameter,
                                const EffectStateSpan& state, EffectResultState* result, bool enabled,
                                int32_t node_id);

  // Appends what `step` generates between a start and an end performance
  // command on one claimed entry, when there is a manager and it hands one
  // out; else what `step` generates alone.
  template <class Step>
  void GenerateWithPerformance(PerformanceManager* manager, PerformanceEntryType entry_type, int32_t node_id,
                               Step&& step) {
    PerformanceEntryAddresses entry;
    const bool wrapped = manager != nullptr && manager->GetNextEntry(entry, entry_type, node_id);
    Wrap(wrapped, entry, node_id, step);
  }
  // The detail form: the manager must also take the node as its detail
  // target, unless `check_target` is false (the effects skip that test).
  template <class Step>
  void GenerateWithPerformance(PerformanceManager* manager, PerformanceDetailType detail_type,
                               PerformanceEntryType entry_type, int32_t node_id, Step&& step,
                               bool check_target = true) {
    PerformanceEntryAddresses entry;
    const bool wrapped = manager != nullptr && (!check_target || manager->IsTargetNodeId(node_id)) &&
                         manager->GetNextEntry(entry, detail_type, entry_type, node_id);
    Wrap(wrapped, entry, node_id, step);
  }

  // The append protocol's last two steps, for commands made elsewhere (the
  // effects): store the estimate, add it to the total, append.
  void Append(std::unique_ptr<ICommand> command, uint32_t estimate);

 private:
  template <class Step>
  void Wrap(bool wrapped, const PerformanceEntryAddresses& entry, int32_t node_id, Step& step) {
    if (wrapped) GeneratePerformance(entry, PerformanceCommand::Type::Start, node_id);
    step();
    if (wrapped) GeneratePerformance(entry, PerformanceCommand::Type::End, node_id);
  }

  // The append protocol: make the command with its node id, let `fill` set
  // its fields, then estimate, add and append.
  template <class Command, class Fill>
  void Generate(int32_t node_id, uint32_t (ICommandProcessingTimeEstimator::*estimate)(const Command&) const,
                Fill&& fill);

  CommandList& list_;
  ICommandProcessingTimeEstimator& estimator_;
  uint32_t estimated_process_time_ = 0;
};

}  // namespace zolt::audren
