#include "services/audren/Server/command_buffer.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/data_source_command.h"
#include "services/audren/Dsp/depop_command.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/Dsp/output_command.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/Utils/fault.h"

namespace zolt::audren {
namespace {

template <class Command>
std::unique_ptr<Command> New(int32_t node_id) {
  auto command = std::make_unique<Command>();
  command->node_id = node_id;
  return command;
}

uint16_t Index(uint64_t index) { return static_cast<uint16_t>(std::min<uint64_t>(index, UINT16_MAX)); }

void FillDataSource(DataSourceCommand& command, const DataSourceVoice& voice, VoiceState& state,
                    uint32_t output_base, uint32_t channel) {
  command.output_index = Index(uint64_t{output_base} + channel);
  command.sample_rate = voice.sample_rate;
  command.pitch = voice.pitch;
  command.channel_index = static_cast<int32_t>(channel);
  command.channel_count = static_cast<int32_t>(voice.channel_count);
  command.wave_buffers = voice.wave_buffers;
  command.state = &state;
  command.flags = voice.flags;
}

}  // namespace

void CommandBuffer::Append(std::unique_ptr<ICommand> command, uint32_t estimate) {
  command->estimated_processing_time = estimate;
  estimated_process_time_ += estimate;
  list_.commands.push_back(std::move(command));
}

void CommandBuffer::GenerateClearMixBuffer(int32_t node_id) {
  auto command = New<ClearMixBufferCommand>(node_id);
  const uint32_t estimate = estimator_.EstimateClearMixBuffer(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GeneratePerformance(const PerformanceEntryAddresses& entry, PerformanceCommand::Type state,
                                        int32_t node_id) {
  auto command = New<PerformanceCommand>(node_id);
  command->entry = entry;
  command->state = state;
  const uint32_t estimate = estimator_.EstimatePerformance(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateDepopPrepare(VoiceState& state, std::span<float> depop_buffer, uint32_t buffer_count,
                                         uint32_t buffer_offset, int32_t node_id, bool was_playing) {
  auto command = New<DepopPrepareCommand>(node_id);
  command->enabled = was_playing;
  command->buffer_count = std::min<uint32_t>(buffer_count, VoiceState::kLastSampleCount);
  for (uint32_t i = 0; i < VoiceState::kLastSampleCount; ++i) command->inputs[i] = Index(uint64_t{buffer_offset} + i);
  command->state = &state;
  command->depop_buffer = depop_buffer;
  const uint32_t estimate = estimator_.EstimateDepopPrepare(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GeneratePcmInt16DataSourceVersion1(const DataSourceVoice& voice, VoiceState& state,
                                                       uint32_t output_base, uint32_t channel, int32_t node_id) {
  auto command = New<PcmInt16DataSourceCommandVersion1>(node_id);
  FillDataSource(*command, voice, state, output_base, channel);
  const uint32_t estimate = estimator_.EstimatePcmInt16DataSourceVersion1(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GeneratePcmFloatDataSourceVersion1(const DataSourceVoice& voice, VoiceState& state,
                                                       uint32_t output_base, uint32_t channel, int32_t node_id) {
  auto command = New<PcmFloatDataSourceCommandVersion1>(node_id);
  FillDataSource(*command, voice, state, output_base, channel);
  const uint32_t estimate = estimator_.EstimatePcmFloatDataSourceVersion1(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateAdpcmDataSourceVersion1(const DataSourceVoice& voice, VoiceState& state,
                                                    uint32_t output_base, int32_t node_id) {
  auto command = New<AdpcmDataSourceCommandVersion1>(node_id);
  FillDataSource(*command, voice, state, output_base, 0);
  command->channel_count = 1;
  command->coefficients = voice.coefficients;
  command->coefficients_size = voice.coefficients_size;
  const uint32_t estimate = estimator_.EstimateAdpcmDataSourceVersion1(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateDataSourceVersion2(const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                                               uint32_t channel, int32_t node_id) {
  switch (voice.sample_format) {
    case SampleFormat::PcmInt16:
    case SampleFormat::PcmFloat:
    case SampleFormat::Adpcm: break;
    default:
      AUDREN_FAULT("NotImplementedException: unsupported sample format for DataSourceVersion2Command");
      return;
  }
  auto command = New<DataSourceVersion2Command>(node_id);
  FillDataSource(*command, voice, state, output_base, channel);
  command->quality = voice.quality;
  command->format = voice.sample_format;
  command->coefficients = voice.coefficients;
  command->coefficients_size = voice.coefficients_size;
  const uint32_t estimate = estimator_.EstimateDataSourceVersion2(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateBiquadFilter(uint32_t buffer_offset, const BiquadFilterParameter2& parameter,
                                         BiquadFilterState& state, uint32_t input, uint32_t output,
                                         bool need_initialisation, int32_t node_id) {
  auto command = New<BiquadFilterCommand>(node_id);
  command->state = &state;
  command->input = Index(uint64_t{buffer_offset} + input);
  command->output = Index(uint64_t{buffer_offset} + output);
  command->need_initialisation = need_initialisation;
  command->parameter = parameter;
  const uint32_t estimate = estimator_.EstimateBiquadFilter(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateMultiTapBiquadFilter(uint32_t buffer_offset,
                                                 std::span<const BiquadFilterParameter2, 2> parameters,
                                                 std::span<BiquadFilterState, 2> states, uint32_t input,
                                                 uint32_t output, std::span<const bool, 2> need_initialisation,
                                                 int32_t node_id) {
  auto command = New<MultiTapBiquadFilterCommand>(node_id);
  for (size_t i = 0; i < 2; ++i) {
    command->parameters[i] = parameters[i];
    command->states[i] = &states[i];
    command->need_initialisation[i] = need_initialisation[i];
  }
  command->input = Index(uint64_t{buffer_offset} + input);
  command->output = Index(uint64_t{buffer_offset} + output);
  const uint32_t estimate = estimator_.EstimateMultiTapBiquadFilter(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateBiquadFilterAndMix(float previous_volume, float volume, uint32_t input, uint32_t output,
                                               uint32_t last_sample_index, VoiceState* voice_state,
                                               const BiquadFilterParameter2& parameter, BiquadFilterState& state,
                                               BiquadFilterState& saved_state, bool need_initialisation,
                                               bool has_volume_ramp, bool is_first_mix_buffer, int32_t node_id) {
  auto command = New<BiquadFilterAndMixCommand>(node_id);
  command->input = Index(input);
  command->output = Index(output);
  command->parameter = parameter;
  command->state = &state;
  command->saved_state = &saved_state;
  command->voice_state = voice_state;
  command->last_sample_index = last_sample_index;
  command->previous_volume = previous_volume;
  command->volume = volume;
  command->need_initialisation = need_initialisation;
  command->has_volume_ramp = has_volume_ramp;
  command->is_first_mix_buffer = is_first_mix_buffer;
  const uint32_t estimate = estimator_.EstimateBiquadFilterAndMix(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateMultiTapBiquadFilterAndMix(float previous_volume, float volume, uint32_t input,
                                                       uint32_t output, uint32_t last_sample_index,
                                                       VoiceState* voice_state,
                                                       std::span<const BiquadFilterParameter2, 2> parameters,
                                                       std::span<BiquadFilterState, 4> states,
                                                       bool need_initialisation0, bool need_initialisation1,
                                                       bool has_volume_ramp, bool is_first_mix_buffer,
                                                       int32_t node_id) {
  auto command = New<MultiTapBiquadFilterAndMixCommand>(node_id);
  command->input = Index(input);
  command->output = Index(output);
  command->parameters = {parameters[0], parameters[1]};
  command->states = {&states[0], &states[2]};
  command->saved_states = {&states[1], &states[3]};
  command->voice_state = voice_state;
  command->last_sample_index = last_sample_index;
  command->previous_volume = previous_volume;
  command->volume = volume;
  command->need_initialisation = {need_initialisation0, need_initialisation1};
  command->has_volume_ramp = has_volume_ramp;
  command->is_first_mix_buffer = is_first_mix_buffer;
  const uint32_t estimate = estimator_.EstimateMultiTapBiquadFilterAndMix(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateVolume(float volume, uint32_t buffer, int32_t node_id) {
  auto command = New<VolumeCommand>(node_id);
  command->input = command->output = Index(buffer);
  command->volume = volume;
  const uint32_t estimate = estimator_.EstimateVolume(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateVolumeRamp(float previous_volume, float volume, uint32_t buffer, int32_t node_id) {
  auto command = New<VolumeRampCommand>(node_id);
  command->input = command->output = Index(buffer);
  command->previous_volume = previous_volume;
  command->volume = volume;
  const uint32_t estimate = estimator_.EstimateVolumeRamp(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateMix(uint32_t input, uint32_t output, int32_t node_id, float volume) {
  auto command = New<MixCommand>(node_id);
  command->input = Index(input);
  command->output = Index(output);
  command->volume = volume;
  const uint32_t estimate = estimator_.EstimateMix(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateMixRamp(float previous_volume, float volume, uint32_t input, uint32_t output,
                                    uint32_t last_sample_index, VoiceState* voice_state, int32_t node_id) {
  auto command = New<MixRampCommand>(node_id);
  command->input = Index(input);
  command->output = Index(output);
  command->previous_volume = previous_volume;
  command->volume = volume;
  command->state = voice_state;
  command->last_sample_index = last_sample_index;
  const uint32_t estimate = estimator_.EstimateMixRamp(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateMixRampGrouped(uint32_t count, uint32_t input, uint32_t output_offset,
                                           std::span<const float> previous_volumes, std::span<const float> volumes,
                                           VoiceState& voice_state, int32_t node_id) {
  auto command = New<MixRampGroupedCommand>(node_id);
  const size_t n = std::min<size_t>({count, MixRampGroupedCommand::kMaxBuffers, previous_volumes.size(), volumes.size()});
  command->count = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    command->inputs[i] = Index(input);
    command->outputs[i] = Index(uint64_t{output_offset} + i);
    command->previous_volumes[i] = previous_volumes[i];
    command->volumes[i] = volumes[i];
  }
  command->state = &voice_state;
  const uint32_t estimate = estimator_.EstimateMixRampGrouped(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateDepopForMixBuffers(std::span<float> depop_buffer, uint32_t buffer_offset,
                                               uint32_t buffer_count, int32_t node_id, uint32_t sample_rate) {
  auto command = New<DepopForMixBuffersCommand>(node_id);
  command->buffer_offset = buffer_offset;
  command->buffer_count = buffer_count;
  command->decay = std::bit_cast<float>(sample_rate == 48000 ? DepopForMixBuffersCommand::kDecay48k
                                                             : DepopForMixBuffersCommand::kDecayOther);
  command->depop_buffer = depop_buffer;
  const uint32_t estimate = estimator_.EstimateDepopForMixBuffers(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateCopyMixBuffer(uint32_t input, uint32_t output, int32_t node_id) {
  auto command = New<CopyMixBufferCommand>(node_id);
  command->input = Index(input);
  command->output = Index(output);
  const uint32_t estimate = estimator_.EstimateCopyMixBuffer(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateDownMixSurroundToStereo(uint32_t buffer_offset, std::span<const uint8_t, 6> inputs,
                                                    std::span<const uint8_t, 6> outputs,
                                                    std::span<const float, 4> coefficients, int32_t node_id) {
  auto command = New<DownMixSurroundToStereoCommand>(node_id);
  for (size_t i = 0; i < 6; ++i) {
    command->inputs[i] = Index(uint64_t{buffer_offset} + inputs[i]);
    command->outputs[i] = Index(uint64_t{buffer_offset} + outputs[i]);
  }
  std::copy(coefficients.begin(), coefficients.end(), command->coefficients.begin());
  const uint32_t estimate = estimator_.EstimateDownMixSurroundToStereo(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateUpsample(uint32_t buffer_offset, UpsamplerInfo& upsampler, uint32_t input_count,
                                     std::span<const uint8_t> inputs, uint32_t buffer_count, uint32_t sample_count,
                                     uint32_t sample_rate, int32_t node_id) {
  const size_t n = std::min<size_t>(input_count, inputs.size());
  upsampler.input_count = static_cast<uint32_t>(n);
  upsampler.inputs.resize(n);
  for (size_t i = 0; i < n; ++i) upsampler.inputs[i] = Index(uint64_t{buffer_offset} + inputs[i]);
  if (upsampler.states.size() != n) upsampler.states.assign(n, UpsamplerBufferState{});

  auto command = New<UpsampleCommand>(node_id);
  command->upsampler = &upsampler;
  command->output = upsampler.output;
  command->output_size = upsampler.size;
  command->buffer_count = buffer_count;
  command->source_sample_count = sample_count;
  command->sample_rate = sample_rate;
  const uint32_t estimate = estimator_.EstimateUpsample(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateDeviceSink(uint32_t buffer_offset, const DeviceSinkSource& sink,
                                       std::span<float> mix_buffers, int32_t node_id) {
  auto command = New<DeviceSinkCommand>(node_id);
  command->input_count = std::min<uint32_t>(sink.input_count, 6);
  for (size_t i = 0; i < 6; ++i) command->inputs[i] = Index(uint64_t{buffer_offset} + sink.inputs[i]);
  if (sink.upsampler != nullptr) {
    command->sample_buffer = sink.upsampler->output;
    command->sample_buffer_size = sink.upsampler->size;
  } else {
    command->sample_buffer = mix_buffers.data();
    command->sample_buffer_size = mix_buffers.size();
  }
  const uint32_t estimate = estimator_.EstimateDeviceSink(*command);
  Append(std::move(command), estimate);
}

void CommandBuffer::GenerateCircularBuffer(uint32_t buffer_offset, const CircularBufferSinkSource& sink,
                                           int32_t node_id) {
  auto command = New<CircularBufferSinkCommand>(node_id);
  command->input_count = std::min<uint32_t>(sink.input_count, 6);
  for (size_t i = 0; i < 6; ++i) command->inputs[i] = Index(uint64_t{buffer_offset} + sink.inputs[i]);
  command->address = sink.address;
  command->size = sink.size;
  command->position = sink.position;
  const uint32_t estimate = estimator_.EstimateCircularBufferSink(*command);
  Append(std::move(command), estimate);
}

}  // namespace zolt::audren
