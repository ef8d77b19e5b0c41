/*
 * Turns the requests of a frame's generator into command objects in one list and keeps a running
 * total of their estimated cost. A public operation passes a small fill function to Generate,
 * which builds the command, prices it and hands it to Append. Most commands hold references into
 * long-lived voice, filter, upsampler or sink data instead of taking a snapshot, so that data has
 * to stay in place until the list has been processed. Commands land in the list in call order,
 * which makes the caller responsible for any order between them.
 */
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

using Estimator = ICommandProcessingTimeEstimator;

// Clamps instead of truncating. A plain cast would turn index 70000 into 4464, a buffer that may
// well be in use, while this gives 65535. Callers add offset and index as 64-bit values first, so
// the sum cannot wrap before it gets here.
uint16_t Index(uint64_t index) { return static_cast<uint16_t>(std::min<uint64_t>(index, UINT16_MAX)); }

// Sets the fields shared by the data source commands, which is why it takes the base type. The
// state is passed on by address: decoding progress has to carry over from frame to frame, so the
// VoiceState must outlive the command. With output_base 24 and channel 1 the command writes to
// buffer 25.
void FillDataSource(DataSourceCommand& command, const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                    uint32_t channel) {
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

// The estimate parameter is a pointer to the estimator member that prices this command type, so a
// mismatch between command and estimator function does not compile. The fill function has to run
// before the estimate, because the estimator is given the finished command and can only price
// fields that are already set. The definition sits in this source file, so the template can be
// instantiated only here; code elsewhere has to go through Append.
template <class Command, class Fill>
void CommandBuffer::Generate(int32_t node_id,
                             uint32_t (ICommandProcessingTimeEstimator::*estimate)(const Command&) const, Fill&& fill) {
  auto command = std::make_unique<Command>();
  command->node_id = node_id;
  fill(*command);
  const uint32_t time = (estimator_.*estimate)(*command);
  Append(std::move(command), time);
}

// The estimate is stored before the move, since the pointer is empty once the list has taken
// ownership. The total is never reset here: it starts at zero with the object, so one
// CommandBuffer stands for one list.
void CommandBuffer::Append(std::unique_ptr<ICommand> command, uint32_t estimate) {
  command->estimated_processing_time = estimate;
  estimated_process_time_ += estimate;
  list_.commands.push_back(std::move(command));
}

void CommandBuffer::GenerateClearMixBuffer(int32_t node_id) {
  // The fill function is empty because this command needs nothing beyond its node id.
  Generate<ClearMixBufferCommand>(node_id, &Estimator::EstimateClearMixBuffer, [](auto&) {});
}

void CommandBuffer::GeneratePerformance(const PerformanceEntryAddresses& entry, PerformanceCommand::Type state,
                                        int32_t node_id) {
  Generate<PerformanceCommand>(node_id, &Estimator::EstimatePerformance, [&](auto& c) {
    c.entry = entry;
    c.state = state;
  });
}

// Records which mix buffers a voice was feeding, so that its last samples can be moved into the
// depop buffer when it stops. The command is appended even when was_playing is false, with enabled
// cleared, so its estimate still counts towards the total.
void CommandBuffer::GenerateDepopPrepare(VoiceState& state, std::span<float> depop_buffer, uint32_t buffer_count,
                                         uint32_t buffer_offset, int32_t node_id, bool was_playing) {
  Generate<DepopPrepareCommand>(node_id, &Estimator::EstimateDepopPrepare, [&](auto& c) {
    c.enabled = was_playing;
    c.buffer_count = std::min<uint32_t>(buffer_count, VoiceState::kLastSampleCount);
    // The whole input array is filled, not just the first buffer_count entries, so no slot is left
    // at its default. With buffer_offset 6 the slots name buffers 6, 7, 8 and so on; buffer_count
    // tells how many of them are meant.
    for (uint32_t i = 0; i < VoiceState::kLastSampleCount; ++i) c.inputs[i] = Index(uint64_t{buffer_offset} + i);
    c.state = &state;
    c.depop_buffer = depop_buffer;
  });
}

void CommandBuffer::GeneratePcmInt16DataSourceVersion1(const DataSourceVoice& voice, VoiceState& state,
                                                       uint32_t output_base, uint32_t channel, int32_t node_id) {
  Generate<PcmInt16DataSourceCommandVersion1>(node_id, &Estimator::EstimatePcmInt16DataSourceVersion1,
                                              [&](auto& c) { FillDataSource(c, voice, state, output_base, channel); });
}

void CommandBuffer::GeneratePcmFloatDataSourceVersion1(const DataSourceVoice& voice, VoiceState& state,
                                                       uint32_t output_base, uint32_t channel, int32_t node_id) {
  Generate<PcmFloatDataSourceCommandVersion1>(node_id, &Estimator::EstimatePcmFloatDataSourceVersion1,
                                              [&](auto& c) { FillDataSource(c, voice, state, output_base, channel); });
}

void CommandBuffer::GenerateAdpcmDataSourceVersion1(const DataSourceVoice& voice, VoiceState& state,
                                                    uint32_t output_base, int32_t node_id) {
  Generate<AdpcmDataSourceCommandVersion1>(node_id, &Estimator::EstimateAdpcmDataSourceVersion1, [&](auto& c) {
    // The shared fill comes first because it copies the voice's own channel count, which the next
    // line must replace with 1. The other way round, a voice that declares two channels would
    // leave 2 in a command that decodes a single one.
    FillDataSource(c, voice, state, output_base, 0);
    c.channel_count = 1;
    c.coefficients = voice.coefficients;
    c.coefficients_size = voice.coefficients_size;
  });
}

void CommandBuffer::GenerateDataSourceVersion2(const DataSourceVoice& voice, VoiceState& state, uint32_t output_base,
                                               uint32_t channel, int32_t node_id) {
  // The format is checked before anything is built. On an unknown format the function leaves
  // without a command, so neither the list nor the estimated total changes and the voice's buffer
  // gets no new samples from here.
  switch (voice.sample_format) {
    case SampleFormat::PcmInt16:
    case SampleFormat::PcmFloat:
    case SampleFormat::Adpcm:
      break;
    default:
      AUDREN_FAULT("NotImplementedException: unsupported sample format for DataSourceVersion2Command");
      return;
  }
  Generate<DataSourceVersion2Command>(node_id, &Estimator::EstimateDataSourceVersion2, [&](auto& c) {
    FillDataSource(c, voice, state, output_base, channel);
    c.quality = voice.quality;
    c.format = voice.sample_format;
    c.coefficients = voice.coefficients;
    c.coefficients_size = voice.coefficients_size;
  });
}

void CommandBuffer::GenerateBiquadFilter(uint32_t buffer_offset, const BiquadFilterParameter2& parameter,
                                         BiquadFilterState& state, uint32_t input, uint32_t output,
                                         bool need_initialisation, int32_t node_id) {
  // The filter state goes in by address, so what the filter remembers survives from one frame's
  // command to the next. Input and output may be the same buffer; the voice path filters in place
  // that way.
  Generate<BiquadFilterCommand>(node_id, &Estimator::EstimateBiquadFilter, [&](auto& c) {
    c.state = &state;
    c.input = Index(uint64_t{buffer_offset} + input);
    c.output = Index(uint64_t{buffer_offset} + output);
    c.need_initialisation = need_initialisation;
    c.parameter = parameter;
  });
}

void CommandBuffer::GenerateMultiTapBiquadFilter(uint32_t buffer_offset,
                                                 std::span<const BiquadFilterParameter2, 2> parameters,
                                                 std::span<BiquadFilterState, 2> states, uint32_t input,
                                                 uint32_t output, std::span<const bool, 2> need_initialisation,
                                                 int32_t node_id) {
  Generate<MultiTapBiquadFilterCommand>(node_id, &Estimator::EstimateMultiTapBiquadFilter, [&](auto& c) {
    // Fixed-extent spans of two make the count part of the signature, so no size check is needed.
    // Each tap gets its own parameters, state and initialisation flag, and the pair shares one
    // input and one output.
    for (size_t i = 0; i < 2; ++i) {
      c.parameters[i] = parameters[i];
      c.states[i] = &states[i];
      c.need_initialisation[i] = need_initialisation[i];
    }
    c.input = Index(uint64_t{buffer_offset} + input);
    c.output = Index(uint64_t{buffer_offset} + output);
  });
}

void CommandBuffer::GenerateBiquadFilterAndMix(float previous_volume, float volume, uint32_t input, uint32_t output,
                                               uint32_t last_sample_index, VoiceState* voice_state,
                                               const BiquadFilterParameter2& parameter, BiquadFilterState& state,
                                               BiquadFilterState& saved_state, bool need_initialisation,
                                               bool has_volume_ramp, bool is_first_mix_buffer, int32_t node_id) {
  // Input and output are absolute buffer indices here, unlike in the plain biquad operations,
  // which add a buffer offset. The live and the saved state are both passed by address, so several
  // commands over one input can share them; is_first_mix_buffer marks the first of such a run.
  Generate<BiquadFilterAndMixCommand>(node_id, &Estimator::EstimateBiquadFilterAndMix, [&](auto& c) {
    c.input = Index(input);
    c.output = Index(output);
    c.parameter = parameter;
    c.state = &state;
    c.saved_state = &saved_state;
    c.voice_state = voice_state;
    c.last_sample_index = last_sample_index;
    c.previous_volume = previous_volume;
    c.volume = volume;
    c.need_initialisation = need_initialisation;
    c.has_volume_ramp = has_volume_ramp;
    c.is_first_mix_buffer = is_first_mix_buffer;
  });
}

void CommandBuffer::GenerateMultiTapBiquadFilterAndMix(
    float previous_volume, float volume, uint32_t input, uint32_t output, uint32_t last_sample_index,
    VoiceState* voice_state, std::span<const BiquadFilterParameter2, 2> parameters,
    std::span<BiquadFilterState, 4> states, bool need_initialisation0, bool need_initialisation1, bool has_volume_ramp,
    bool is_first_mix_buffer, int32_t node_id) {
  Generate<MultiTapBiquadFilterAndMixCommand>(node_id, &Estimator::EstimateMultiTapBiquadFilterAndMix, [&](auto& c) {
    c.input = Index(input);
    c.output = Index(output);
    c.parameters = {parameters[0], parameters[1]};
    // The four-entry block interleaves live and saved states, so the live ones sit at 0 and 2 and
    // the saved ones at 1 and 3. Taking neighbours 0 and 1 as the two filters would mix a live
    // state with its own saved copy.
    c.states = {&states[0], &states[2]};
    c.saved_states = {&states[1], &states[3]};
    c.voice_state = voice_state;
    c.last_sample_index = last_sample_index;
    c.previous_volume = previous_volume;
    c.volume = volume;
    c.need_initialisation = {need_initialisation0, need_initialisation1};
    c.has_volume_ramp = has_volume_ramp;
    c.is_first_mix_buffer = is_first_mix_buffer;
  });
}

void CommandBuffer::GenerateVolume(float volume, uint32_t buffer, int32_t node_id) {
  Generate<VolumeCommand>(node_id, &Estimator::EstimateVolume, [&](auto& c) {
    // Volume changes work in place, so one index serves as both source and target.
    // GenerateVolumeRamp does the same.
    c.input = c.output = Index(buffer);
    c.volume = volume;
  });
}

void CommandBuffer::GenerateVolumeRamp(float previous_volume, float volume, uint32_t buffer, int32_t node_id) {
  Generate<VolumeRampCommand>(node_id, &Estimator::EstimateVolumeRamp, [&](auto& c) {
    c.input = c.output = Index(buffer);
    c.previous_volume = previous_volume;
    c.volume = volume;
  });
}

void CommandBuffer::GenerateMix(uint32_t input, uint32_t output, int32_t node_id, float volume) {
  Generate<MixCommand>(node_id, &Estimator::EstimateMix, [&](auto& c) {
    c.input = Index(input);
    c.output = Index(output);
    c.volume = volume;
  });
}

void CommandBuffer::GenerateMixRamp(float previous_volume, float volume, uint32_t input, uint32_t output,
                                    uint32_t last_sample_index, VoiceState* voice_state, int32_t node_id) {
  // Unlike GenerateMix, this form carries two volumes, the one from the previous frame and the new
  // one, plus a voice state and the slot in it that belongs to this output buffer.
  Generate<MixRampCommand>(node_id, &Estimator::EstimateMixRamp, [&](auto& c) {
    c.input = Index(input);
    c.output = Index(output);
    c.previous_volume = previous_volume;
    c.volume = volume;
    c.state = voice_state;
    c.last_sample_index = last_sample_index;
  });
}

void CommandBuffer::GenerateMixRampGrouped(uint32_t count, uint32_t input, uint32_t output_offset,
                                           std::span<const float> previous_volumes, std::span<const float> volumes,
                                           VoiceState& voice_state, int32_t node_id) {
  Generate<MixRampGroupedCommand>(node_id, &Estimator::EstimateMixRampGrouped, [&](auto& c) {
    // The smallest of four limits wins, so neither the command's arrays nor the caller's spans are
    // read or written past their end. A count of 30 with two spans of 24 volumes gives 24 entries;
    // an empty span gives a command with count 0, which is still appended.
    const size_t n =
        std::min<size_t>({count, MixRampGroupedCommand::kMaxBuffers, previous_volumes.size(), volumes.size()});
    c.count = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
      // One source feeds all outputs, so the input index repeats while the output index counts up.
      // Input 24 with output_offset 6 yields the pairs 24 to 6, 24 to 7, 24 to 8 and so on.
      c.inputs[i] = Index(input);
      c.outputs[i] = Index(uint64_t{output_offset} + i);
      c.previous_volumes[i] = previous_volumes[i];
      c.volumes[i] = volumes[i];
    }
    c.state = &voice_state;
  });
}

void CommandBuffer::GenerateDepopForMixBuffers(std::span<float> depop_buffer, uint32_t buffer_offset,
                                               uint32_t buffer_count, int32_t node_id, uint32_t sample_rate) {
  Generate<DepopForMixBuffersCommand>(node_id, &Estimator::EstimateDepopForMixBuffers, [&](auto& c) {
    c.buffer_offset = buffer_offset;
    c.buffer_count = buffer_count;
    // The decay constants are kept as 32-bit patterns and reinterpreted, not converted, so the
    // factor is exact to the last bit. Only a rate of exactly 48000 picks the first one; any other
    // rate takes the second.
    c.decay = std::bit_cast<float>(sample_rate == 48000 ? DepopForMixBuffersCommand::kDecay48k
                                                        : DepopForMixBuffersCommand::kDecayOther);
    c.depop_buffer = depop_buffer;
  });
}

void CommandBuffer::GenerateCopyMixBuffer(uint32_t input, uint32_t output, int32_t node_id) {
  Generate<CopyMixBufferCommand>(node_id, &Estimator::EstimateCopyMixBuffer, [&](auto& c) {
    c.input = Index(input);
    c.output = Index(output);
  });
}

void CommandBuffer::GenerateDownMixSurroundToStereo(uint32_t buffer_offset, std::span<const uint8_t, 6> inputs,
                                                    std::span<const uint8_t, 6> outputs,
                                                    std::span<const float, 4> coefficients, int32_t node_id) {
  Generate<DownMixSurroundToStereoCommand>(node_id, &Estimator::EstimateDownMixSurroundToStereo, [&](auto& c) {
    // Both index lists are relative to the buffer offset and always have six entries. The same
    // list may be given for input and output, as the device sink does to mix down in place.
    for (size_t i = 0; i < 6; ++i) {
      c.inputs[i] = Index(uint64_t{buffer_offset} + inputs[i]);
      c.outputs[i] = Index(uint64_t{buffer_offset} + outputs[i]);
    }
    std::copy(coefficients.begin(), coefficients.end(), c.coefficients.begin());
  });
}

void CommandBuffer::GenerateUpsample(uint32_t buffer_offset, UpsamplerInfo& upsampler, uint32_t input_count,
                                     std::span<const uint8_t> inputs, uint32_t buffer_count, uint32_t sample_count,
                                     uint32_t sample_rate, int32_t node_id) {
  // The upsampler is changed here, while the list is being built, and not when the command runs.
  // The command only keeps a pointer to it, so the slot must not be given new inputs before this
  // list has been processed. A count larger than the index list is cut to the list's size.
  const size_t n = std::min<size_t>(input_count, inputs.size());
  upsampler.input_count = static_cast<uint32_t>(n);
  upsampler.inputs.resize(n);
  for (size_t i = 0; i < n; ++i) upsampler.inputs[i] = Index(uint64_t{buffer_offset} + inputs[i]);
  // States are kept while the count stays the same, because the resampler needs its history across
  // frames to avoid a break in the sound. Going from 6 inputs to 2 drops all six states and starts
  // two new ones.
  if (upsampler.states.size() != n) upsampler.states.assign(n, UpsamplerBufferState{});

  Generate<UpsampleCommand>(node_id, &Estimator::EstimateUpsample, [&](auto& c) {
    c.upsampler = &upsampler;
    c.output = upsampler.output;
    c.output_size = upsampler.size;
    c.buffer_count = buffer_count;
    c.source_sample_count = sample_count;
    c.sample_rate = sample_rate;
  });
}

void CommandBuffer::GenerateDeviceSink(uint32_t buffer_offset, const DeviceSinkSource& sink,
                                       std::span<float> mix_buffers, int32_t node_id) {
  Generate<DeviceSinkCommand>(node_id, &Estimator::EstimateDeviceSink, [&](auto& c) {
    // The count is limited to the six slots of the index array, yet all six indices are filled, so
    // those past the count hold the sink's leftover values and carry no meaning.
    c.input_count = std::min<uint32_t>(sink.input_count, 6);
    for (size_t i = 0; i < 6; ++i) c.inputs[i] = Index(uint64_t{buffer_offset} + sink.inputs[i]);
    // The sink reads the upsampler's output if it holds one, else the mix buffers directly.
    // GenerateDevice therefore has to queue the upsample command ahead of this one, or the sink
    // would read the previous contents.
    if (sink.upsampler != nullptr) {
      c.sample_buffer = sink.upsampler->output;
      c.sample_buffer_size = sink.upsampler->size;
    } else {
      c.sample_buffer = mix_buffers.data();
      c.sample_buffer_size = mix_buffers.size();
    }
  });
}

void CommandBuffer::GenerateCircularBuffer(uint32_t buffer_offset, const CircularBufferSinkSource& sink,
                                           int32_t node_id) {
  // The ring arrives as a plain host address with its size and write position, all copied by
  // value, so the sink may move its position on as soon as this returns. An unmapped ring is
  // passed through as address 0.
  Generate<CircularBufferSinkCommand>(node_id, &Estimator::EstimateCircularBufferSink, [&](auto& c) {
    c.input_count = std::min<uint32_t>(sink.input_count, 6);
    for (size_t i = 0; i < 6; ++i) c.inputs[i] = Index(uint64_t{buffer_offset} + sink.inputs[i]);
    c.address = sink.address;
    c.size = sink.size;
    c.position = sink.position;
  });
}

}  // namespace zolt::audren
