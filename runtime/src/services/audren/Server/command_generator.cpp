/*
 * Walks a session's voices, sub mixes, final mix and sinks and queues the commands that render one
 * frame. Voices decode into scratch buffers that lie behind the mix buffers, are filtered and
 * scaled there, and are then mixed into their target mix. Mixes run their effects before they pass
 * their buffers on, and sinks read the buffers of mix 0. The stages share the context's mix
 * buffers and depop buffer, and commands are queued in call order, so a stage that produces
 * samples has to be generated before the one that uses them. Previous volumes and filter flags are
 * updated along the way for the next frame.
 */
#include "services/audren/Server/command_generator.h"

#include <algorithm>
#include <atomic>

#include "core/log.h"
#include "services/audren/Dsp/output_command.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Utils/fault.h"
#include "services/audren/host_audio_device.h"

namespace zolt::audren {
namespace {

// Marks a mix id that is not set. It is compared with both the voice's target and a mix's
// destination, and when it is found the code turns to the splitter instead.
constexpr uint32_t kUnusedId = 0x7FFFFFFF;

// Copies just the enable flag and the coefficients; anything else in the target type keeps its
// default.
BiquadFilterParameter2 ToDsp(const BiquadFilterParameter& p) {
  BiquadFilterParameter2 q;
  q.enabled = p.enabled;
  q.b = p.b;
  q.a = p.a;
  return q;
}

// Gathers what a data source command needs, with the pool addresses translated for this frame. It
// is built anew for every channel and frame, so a remapped buffer is picked up without further
// work.
DataSourceVoice MakeDataSourceVoice(const VoiceInfo& voice, uint64_t frame) {
  DataSourceVoice d;
  d.sample_format = static_cast<SampleFormat>(voice.sample_format);
  d.quality = static_cast<SampleRateConversionQuality>(voice.src_quality);
  d.flags = voice.flags;
  d.sample_rate = voice.sample_rate;
  d.pitch = voice.pitch;
  d.channel_count = voice.channel_count;
  for (size_t i = 0; i < 4; ++i) {
    const server::WaveBuffer& in = voice.wavebuffers[i];
    WaveBuffer& out = d.wave_buffers[i];
    out.buffer = PoolMapper::Translate(in.buffer, frame);
    // The command's size fields are 32 bits wide. Clamping keeps an oversized value large: a size
    // of 4 GiB plus 16 bytes becomes 0xFFFFFFFF, where a plain cast would leave 16.
    out.buffer_size = static_cast<uint32_t>(std::min<uint64_t>(in.buffer.size, UINT32_MAX));
    out.context = PoolMapper::Translate(in.context, frame);
    out.context_size = static_cast<uint32_t>(std::min<uint64_t>(in.context.size, UINT32_MAX));
    out.start_offset = static_cast<uint32_t>(in.start_offset);
    out.end_offset = static_cast<uint32_t>(in.end_offset);
    out.loop_start_offset = in.loop_start;
    out.loop_end_offset = in.loop_end;
    out.loop_count = in.loop_count;
    out.looping = in.loop;
    out.end_of_stream = in.stream_ended;
  }
  d.coefficients = PoolMapper::Translate(voice.data_source_context, frame);
  d.coefficients_size = voice.data_source_context.size;
  return d;
}

// Any value other than the two PCM formats is counted as ADPCM, so unknown formats get a detail
// type too. They are turned away later, in GenerateDataSource.
PerformanceDetailType DetailOfFormat(uint8_t format) {
  if (format == static_cast<uint8_t>(SampleFormat::PcmInt16)) return PerformanceDetailType::PcmInt16;
  if (format == static_cast<uint8_t>(SampleFormat::PcmFloat)) return PerformanceDetailType::PcmFloat;
  return PerformanceDetailType::Adpcm;
}

// Puts decoding back to the beginning. The held flags, the wave buffer index and the consumed
// count are left alone, because the stopping code has just advanced them and they must stay in
// step with the voice's queue.
void ResetForStop(VoiceState& s) {
  s.offset = 0;
  s.played_sample_count = 0;
  s.history = {};
  s.fraction = 0.0f;
  s.adpcm_context = {};
}

}  // namespace

// Applies queue and play state changes to the channel states and tells whether the voice needs
// commands this frame. That is so when it is started with at least one buffer held, or when it has
// just ceased playing and its last samples must be faded out. In the second case was_playing is
// true.
bool UpdateParametersForCommandGeneration(VoiceInfo& voice, std::span<VoiceState* const> states, uint64_t frame) {
  const uint32_t channels = static_cast<uint32_t>(states.size());
  for (uint32_t n = 0; n < voice.flush_buffer_count; ++n) {
    // Flushing takes buffers in ring order from the current one. With index 3 and a flush count of
    // 2, slots 3 and 0 are dropped and the index ends at 1.
    const uint32_t i = voice.wave_buffer_index % 4;
    // Marking the slot as sent keeps the Started case below from queueing the flushed buffer
    // again.
    voice.wavebuffers[i].sent_to_dsp = true;
    for (VoiceState* s : states) {
      // A channel moves on only if it still held the buffer. One that had already finished it has
      // advanced by itself, and stepping again would skip the next buffer and count this one
      // twice.
      if (!s->held[i]) continue;
      s->wave_buffer_index = (s->wave_buffer_index + 1) % 4;
      ++s->consumed;
      s->held[i] = false;
    }
    voice.wave_buffer_index = (i + 1) % 4;
  }
  // Cleared so that the same request is not carried out again next frame.
  voice.flush_buffer_count = 0;

  switch (voice.play_state) {
    case VoiceInfo::Started: {
      for (server::WaveBuffer& wb : voice.wavebuffers) {
        // A buffer is handed over once. Without this test a finished buffer would be held again
        // every frame and play without end.
        if (wb.sent_to_dsp) continue;
        const size_t i = static_cast<size_t>(&wb - voice.wavebuffers.data());
        for (VoiceState* s : states) s->held[i] = true;
        wb.sent_to_dsp = true;
      }
      voice.was_playing = false;
      // Guards the access to states[0] below. Channel 0 can speak for the voice because buffers
      // are handed to all channels together.
      if (channels == 0) return false;
      const auto& held = states[0]->held;
      return std::any_of(held.begin(), held.end(), [](bool h) { return h; });
    }
    // Gives back all buffers still held, as if they had been played, so the consumed count matches
    // the queue. The state then becomes Stopped at once, which limits this work to a single frame.
    case VoiceInfo::Stopping: {
      for (size_t i = 0; i < 4; ++i) {
        voice.wavebuffers[i].sent_to_dsp = true;
        for (VoiceState* s : states) {
          if (s->held[i]) {
            s->wave_buffer_index = (s->wave_buffer_index + 1) % 4;
            ++s->consumed;
          }
          s->held[i] = false;
        }
      }
      for (VoiceState* s : states) ResetForStop(*s);
      voice.play_state = VoiceInfo::Stopped;
      break;
    }
    case VoiceInfo::Stopped:
    case VoiceInfo::Paused:
      // No samples are decoded in these states, so the translated addresses are dropped. The calls
      // still name the frame, just as they do for a playing voice.
      for (const server::WaveBuffer& wb : voice.wavebuffers) {
        PoolMapper::Translate(wb.buffer, frame);
        PoolMapper::Translate(wb.context, frame);
      }
      if (voice.sample_format == static_cast<uint8_t>(SampleFormat::Adpcm))
        PoolMapper::Translate(voice.data_source_context, frame);
      break;
    default:
      AUDREN_FAULT("VoiceInfo::UpdateParametersForCommandGeneration: unhandled PlayState");
      return false;
  }
  // True only in the first frame after playback ended, when the voice was started before and is
  // not now. The caller then generates the voice once more for its fade-out; in later frames this
  // is false and the voice is skipped.
  voice.was_playing = voice.prev_play_state == VoiceInfo::Started;
  return voice.was_playing;
}

// Voice states are stored per channel resource, not per voice, so the lookup goes through the
// voice's resource id. The channel must be below the voice's channel count, and its id must lie
// within voice_states.
VoiceState& CommandGenerator::ChannelState(const VoiceInfo& voice, uint32_t channel) {
  return ctx_.voice_states[static_cast<size_t>(voice.channel_resource_ids[channel])];
}

// Finds the next usable destination at k, k + step and so on, and leaves k on the one it found, so
// the caller must add the step before asking again. The step must not be zero. Unused destinations
// and those whose mix id is unset, -1 or out of range are passed over, so the result can be used
// to index the mixes without another check.
SplitterDestination* CommandGenerator::NextDestination(SplitterInfo& splitter, uint32_t& k, uint32_t step) const {
  const uint32_t mix_count = ctx_.mixes->Count();
  for (;; k += step) {
    SplitterDestination* d = splitter.GetData(k);
    if (d == nullptr) return nullptr;
    const uint32_t target = static_cast<uint32_t>(d->destination_mix_id);
    if (d->in_use && target != kUnusedId && target != 0xFFFFFFFFu && target < mix_count) return d;
  }
}

// Destination filters count only with data format 2. The splitter context is read without a null
// test, which holds because a destination can only come from one.
bool CommandGenerator::FiltersEnabled(const SplitterDestination& d) const {
  return ctx_.splitters->DataFormat() == 2 && (d.biquads[0].enabled || d.biquads[1].enabled);
}

// Generates voices in sorted order, leaving out those that are unused, dropped, without wave
// buffers or not fully mapped. A skipped voice keeps its is_new flag, so its first-frame setup
// still happens once it can be rendered.
void CommandGenerator::GenerateVoices() {
  VoiceState* states[kMaxChannels];
  for (const int32_t index : ctx_.sorted_voices) {
    if (index < 0 || static_cast<size_t>(index) >= ctx_.voices.size()) continue;
    VoiceInfo& voice = ctx_.voices[static_cast<size_t>(index)];
    if (!voice.in_use || voice.wave_buffer_count == 0 || voice.voice_dropped || voice.data_unmapped ||
        voice.buffer_unmapped)
      continue;
    const uint32_t channels = std::min(voice.channel_count, kMaxChannels);
    if (voice.is_new) {
      for (uint32_t c = 0; c < channels; ++c) {
        const size_t r = static_cast<size_t>(voice.channel_resource_ids[c]);
        // A resource may have belonged to another voice, so its state is cleared before first use.
        // Setting the previous volumes to the current ones lets a new voice start at its level
        // instead of ramping from a stale value.
        ctx_.voice_states[r] = VoiceState{};
        ctx_.channel_resources[r].prev_mix_volumes = ctx_.channel_resources[r].mix_volumes;
      }
      voice.prev_volume = voice.volume;
      voice.is_new = false;
    }
    // The pointers are collected after the reset above, so the update works on the fresh states of
    // this voice.
    for (uint32_t c = 0; c < channels; ++c) states[c] = &ChannelState(voice, c);
    if (!UpdateParametersForCommandGeneration(voice, std::span<VoiceState* const>(states, channels), ctx_.frame))
      continue;
    buffer_.GenerateWithPerformance(ctx_.performance, PerformanceEntryType::Voice,
                                    static_cast<int32_t>(voice.node_id), [&] { GenerateVoice(voice); });
  }
  if (ctx_.splitters == nullptr) return;
  // Runs only after all voices are done, because several voices and channels can feed one
  // destination and each of them must see the same previous volumes. Moving them on inside the
  // voice loop would leave the later ones without a ramp.
  for (uint32_t s = 0; s < ctx_.splitters->InfoCount(); ++s) {
    SplitterInfo* info = ctx_.splitters->Info(static_cast<int32_t>(s));
    for (SplitterDestination* d = info->destinations; d != nullptr; d = d->next) {
      if (d->in_use && d->need_update) d->prev_mix_volumes = d->mix_volumes;
      d->need_update = false;
    }
  }
}

// Builds the chain for each channel: decode, filter, scale, mix. The order matters because all
// steps up to the mix work on the same scratch buffer.
void CommandGenerator::GenerateVoice(VoiceInfo& voice) {
  const int32_t node = static_cast<int32_t>(voice.node_id);
  const uint32_t channels = std::min(voice.channel_count, kMaxChannels);
  PerformanceManager* perf = ctx_.performance;
  for (uint32_t c = 0; c < channels; ++c) {
    VoiceState& state = ChannelState(voice, c);
    // Scratch buffers follow directly after the mix buffers. With 24 mix buffers, channel 0
    // decodes into buffer 24 and channel 1 into 25. The next voice uses the same ones, which works
    // because its commands are queued after this voice has been mixed out.
    const uint32_t voice_buffer = ctx_.mix_buffer_count + c;
    buffer_.GenerateWithPerformance(perf, DetailOfFormat(voice.sample_format), PerformanceEntryType::Voice, node,
                                    [&] { GenerateDataSource(voice, state, c); });
    // A voice that just ceased playing has produced only its depop command, so there is nothing to
    // filter or mix. The zero makes a later restart ramp up from silence: at volume 0.8 the next
    // ramp runs from 0 to 0.8.
    if (voice.was_playing) {
      voice.prev_volume = 0.0f;
      continue;
    }
    const bool has_mix = voice.mix_id != kUnusedId;
    // A voice with neither target has still been decoded above, so it moves through its wave
    // buffers although nobody hears it.
    if (!has_mix && voice.splitter_id == -1) continue;
    buffer_.GenerateWithPerformance(perf, PerformanceDetailType::BiquadFilter, PerformanceEntryType::Voice, node,
                                    [&] { GenerateBiquadFilterForVoice(voice, state, c); });
    buffer_.GenerateWithPerformance(perf, PerformanceDetailType::VolumeRamp, PerformanceEntryType::Voice, node, [&] {
      buffer_.GenerateVolumeRamp(voice.prev_volume, voice.volume, voice_buffer, node);
    });
    voice.prev_volume = voice.volume;

    if (has_mix) {
      if (voice.mix_id < ctx_.mixes->Count()) {
        MixInfo& target = ctx_.mixes->Mix(voice.mix_id);
        VoiceChannelResource& resource = ctx_.channel_resources[static_cast<size_t>(voice.channel_resource_ids[c])];
        buffer_.GenerateWithPerformance(perf, PerformanceDetailType::Mix, PerformanceEntryType::Voice, node, [&] {
          GenerateVoiceMix(resource.mix_volumes, resource.prev_mix_volumes, state, target.buffer_offset,
                           target.buffer_count, voice_buffer, node);
        });
        // The mix commands have already taken the old values as numbers, so the current volumes
        // can now become the start of the next frame's ramp.
        resource.prev_mix_volumes = resource.mix_volumes;
      }
    } else if (SplitterInfo* splitter = ctx_.splitters->Info(voice.splitter_id)) {
      // Channels share the splitter's destinations in turn. For a voice with two channels, channel
      // 0 feeds destinations 0, 2, 4 and channel 1 feeds 1, 3, 5.
      for (uint32_t k = c; SplitterDestination* d = NextDestination(*splitter, k, channels); k += channels) {
        MixInfo& target = ctx_.mixes->Mix(static_cast<uint32_t>(d->destination_mix_id));
        if (FiltersEnabled(*d)) {
          GenerateVoiceMixWithSplitter(*d, state, target.buffer_offset, target.buffer_count, voice_buffer, node);
        } else {
          GenerateVoiceMix(d->mix_volumes, d->prev_mix_volumes, state, target.buffer_offset, target.buffer_count,
                           voice_buffer, node);
        }
        // Only marks the destination; GenerateVoices moves its previous volumes on once all voices
        // are through.
        d->need_update = true;
      }
    }
    voice.biquad_prev_enabled = {voice.biquads[0].enabled, voice.biquads[1].enabled};
  }
}

// Queues the depop preparation for the target mixes and, unless the voice has just ceased playing,
// the command that decodes one channel into its scratch buffer.
void CommandGenerator::GenerateDataSource(VoiceInfo& voice, VoiceState& state, uint32_t channel) {
  const int32_t node = static_cast<int32_t>(voice.node_id);
  if (voice.mix_id != kUnusedId) {
    if (voice.mix_id < ctx_.mixes->Count()) {
      const MixInfo& target = ctx_.mixes->Mix(voice.mix_id);
      buffer_.GenerateDepopPrepare(state, ctx_.depop_buffer, target.buffer_count, target.buffer_offset, node,
                                   voice.was_playing);
    }
  } else if (SplitterInfo* splitter = ctx_.splitters != nullptr ? ctx_.splitters->Info(voice.splitter_id) : nullptr) {
    // Steps through all destinations one by one, not just this channel's share as in
    // GenerateVoice, so the depop preparation covers every mix the splitter feeds.
    for (uint32_t k = 0; SplitterDestination* d = NextDestination(*splitter, k, 1); ++k) {
      const MixInfo& target = ctx_.mixes->Mix(static_cast<uint32_t>(d->destination_mix_id));
      buffer_.GenerateDepopPrepare(state, ctx_.depop_buffer, target.buffer_count, target.buffer_offset, node,
                                   voice.was_playing);
      d->need_update = true;
    }
  }
  // The fade-out needs only the depop command above. The wave buffers are not touched any more.
  if (voice.was_playing) return;

  const DataSourceVoice source = MakeDataSourceVoice(voice, ctx_.frame);
  const uint32_t base = ctx_.mix_buffer_count;
  const auto format = static_cast<SampleFormat>(voice.sample_format);
  const bool known = format == SampleFormat::PcmInt16 || format == SampleFormat::PcmFloat ||
                     format == SampleFormat::Adpcm;
  if (!known) {
    AUDREN_FAULT("NotImplementedException: unsupported data source");
    return;
  }
  // With Rev(8) one command type handles the three formats and also carries the conversion
  // quality. Otherwise each format has its own command, and the ADPCM one takes no channel
  // argument.
  if (Rev(8)) {
    buffer_.GenerateDataSourceVersion2(source, state, base, channel, node);
  } else if (format == SampleFormat::PcmInt16) {
    buffer_.GeneratePcmInt16DataSourceVersion1(source, state, base, channel, node);
  } else if (format == SampleFormat::PcmFloat) {
    buffer_.GeneratePcmFloatDataSourceVersion1(source, state, base, channel, node);
  } else {
    buffer_.GenerateAdpcmDataSourceVersion1(source, state, base, node);
  }
}

// Filters the scratch buffer in place. The offset passed on is 0 because the buffer index is
// already absolute.
void CommandGenerator::GenerateBiquadFilterForVoice(VoiceInfo& voice, VoiceState& state, uint32_t channel) {
  const int32_t node = static_cast<int32_t>(voice.node_id);
  const uint32_t buffer = ctx_.mix_buffer_count + channel;
  if (Rev(10) && voice.biquads[0].enabled && voice.biquads[1].enabled) {
    const BiquadFilterParameter2 parameters[2] = {ToDsp(voice.biquads[0]), ToDsp(voice.biquads[1])};
    const bool init[2] = {voice.biquad_prev_enabled[0], voice.biquad_prev_enabled[1]};
    buffer_.GenerateMultiTapBiquadFilter(0, parameters, state.biquad_filter_states, buffer, buffer, init, node);
    return;
  }
  // The two filters run one after the other, so the second works on the output of the first. A
  // filter is told to initialise when its recorded flag says it was off before, which keeps old
  // history out of the new sound.
  for (size_t i = 0; i < 2; ++i) {
    if (!voice.biquads[i].enabled) continue;
    buffer_.GenerateBiquadFilter(0, ToDsp(voice.biquads[i]), state.biquad_filter_states[i], buffer, buffer,
                                 !voice.biquad_prev_enabled[i], node);
  }
}

void CommandGenerator::GenerateVoiceMix(std::span<const float> volumes, std::span<const float> previous,
                                        VoiceState& state, uint32_t offset, uint32_t count, uint32_t input,
                                        int32_t node_id) {
  count = std::min(count, kMaxMixBuffers);
  // More than six outputs go into a single grouped command, including those whose volumes are
  // zero. Up to six get a command each.
  if (count > 6) {
    buffer_.GenerateMixRampGrouped(count, input, offset, previous, volumes, state, node_id);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // An output is left out only if it was silent and stays silent. With a previous volume of 0.5
    // and a new one of 0 the command is still needed, or the sound would be cut off instead of
    // ramped down.
    if (previous[i] == 0.0f && volumes[i] == 0.0f) continue;
    buffer_.GenerateMixRamp(previous[i], volumes[i], input, offset + i, i, &state, node_id);
  }
}

// Like GenerateVoiceMix, but each command also runs the destination's filters. The outputs share
// one input and one set of filter states, so the commands have to know which of them comes first.
void CommandGenerator::GenerateVoiceMixWithSplitter(SplitterDestination& d, VoiceState& state, uint32_t offset,
                                                    uint32_t count, uint32_t input, int32_t node_id) {
  count = std::min(count, kMaxMixBuffers);
  const BiquadFilterParameter2 parameters[2] = {ToDsp(d.biquads[0]), ToDsp(d.biquads[1])};
  bool first = true;
  for (uint32_t i = 0; i < count; ++i) {
    const float p = d.prev_mix_volumes[i], v = d.mix_volumes[i];
    if (p == 0.0f && v == 0.0f) continue;
    if (parameters[0].enabled && parameters[1].enabled) {
      buffer_.GenerateMultiTapBiquadFilterAndMix(p, v, input, offset + i, i, &state, parameters, d.biquad_states,
                                                 !d.biquad_prev_enabled[0], !d.biquad_prev_enabled[1], true, first,
                                                 node_id);
      d.biquad_prev_enabled = {true, true};
    } else if (parameters[0].enabled) {
      buffer_.GenerateBiquadFilterAndMix(p, v, input, offset + i, i, &state, parameters[0], d.biquad_states[0],
                                         d.biquad_states[1], !d.biquad_prev_enabled[0], true, first, node_id);
      d.biquad_prev_enabled[0] = true;
    } else if (parameters[1].enabled) {
      buffer_.GenerateBiquadFilterAndMix(p, v, input, offset + i, i, &state, parameters[1], d.biquad_states[0],
                                         d.biquad_states[1], !d.biquad_prev_enabled[1], true, first, node_id);
      d.biquad_prev_enabled[1] = true;
    }
    // Reached only after a command was queued; a skipped silent output leaves the flag set. If
    // outputs 0 and 1 are silent, output 2 is the one marked as first.
    first = false;
  }
}

// Commands are queued in the sorted order, so a mix that feeds another has to come before it
// there. Mix 0 is the final mix and is left to GenerateFinalMix.
void CommandGenerator::GenerateSubMixes() {
  for (const int32_t index : ctx_.mixes->SortedOrder()) {
    if (index < 0 || static_cast<uint32_t>(index) >= ctx_.mixes->Count()) continue;
    MixInfo& mix = ctx_.mixes->Mix(static_cast<uint32_t>(index));
    if (!mix.in_use || mix.mix_id == 0) continue;
    buffer_.GenerateWithPerformance(ctx_.performance, PerformanceEntryType::SubMix, static_cast<int32_t>(mix.node_id),
                                    [&] { GenerateSubMix(mix); });
  }
}

void CommandGenerator::GenerateEffects(MixInfo& mix) {
  const size_t limit = std::min(mix.effect_order.size(), ctx_.effects.size());
  for (size_t i = 0; i < limit; ++i) {
    const int32_t index = mix.effect_order[i];
    // The value -1 ends the order list, while any other index out of range is only skipped and the
    // effects after it still run.
    if (index == -1) break;
    if (index < 0 || static_cast<size_t>(index) >= ctx_.effects.size()) continue;
    BaseEffect& effect = *ctx_.effects[static_cast<size_t>(index)];
    // An unmapped effect is passed over completely, so its UpdateForCommandGeneration is not
    // called in this frame either.
    if (effect.buffer_unmapped) continue;
    GenerateEffect(mix, static_cast<uint32_t>(index), effect);
  }
}

void CommandGenerator::GenerateSubMix(MixInfo& mix) {
  const int32_t node = static_cast<int32_t>(mix.node_id);
  // Leftover samples of stopped voices are added first, so that they pass through the effects like
  // the rest of the mix. Mixing out comes last because the target must receive the processed
  // buffers.
  buffer_.GenerateDepopForMixBuffers(ctx_.depop_buffer, mix.buffer_offset, mix.buffer_count, node, mix.sample_rate);
  GenerateEffects(mix);
  buffer_.GenerateWithPerformance(ctx_.performance, PerformanceDetailType::Mix, PerformanceEntryType::SubMix, node,
                                  [&] { GenerateMix(mix); });
}

// Sends the mix to one destination mix through a full volume matrix, or else to the destinations
// of a splitter. A destination id that is set but out of range produces nothing and does not fall
// back to the splitter.
void CommandGenerator::GenerateMix(MixInfo& mix) {
  const int32_t node = static_cast<int32_t>(mix.node_id);
  const uint32_t o = mix.buffer_offset, n = std::min(mix.buffer_count, kMaxMixBuffers);
  const float g = mix.volume;
  const uint32_t dst = static_cast<uint32_t>(mix.dst_mix_id);
  if (dst != kUnusedId) {
    if (dst >= ctx_.mixes->Count()) return;
    const MixInfo& target = ctx_.mixes->Mix(dst);
    const uint32_t t = target.buffer_offset, m = std::min(target.buffer_count, kMaxMixBuffers);
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < m; ++j) {
        // The mix volume is folded into each matrix entry, so no separate volume command is
        // needed: 0.5 times an entry of 0.8 gives one mix at 0.4. Entries that come out as zero
        // are dropped.
        const float w = g * mix.mix_volumes[i][j];
        if (w != 0.0f) buffer_.GenerateMix(o + i, t + j, node, w);
      }
    }
    return;
  }
  SplitterInfo* splitter = ctx_.splitters != nullptr ? ctx_.splitters->Info(mix.dst_splitter_id) : nullptr;
  if (splitter == nullptr) return;
  for (uint32_t k = 0; SplitterDestination* d = NextDestination(*splitter, k, 1); ++k) {
    const MixInfo& target = ctx_.mixes->Mix(static_cast<uint32_t>(d->destination_mix_id));
    const uint32_t t = target.buffer_offset, m = std::min(target.buffer_count, kMaxMixBuffers);
    // Destinations take the mix's buffers in turn. With two buffers, destinations 0 and 2 read the
    // first and 1 and 3 the second. Since k is the position in the splitter, skipped destinations
    // count as well. The test for zero avoids a division by zero.
    const uint32_t u = n == 0 ? o + k : o + k % n;
    // Starts again for each destination, because each one has filter states of its own.
    bool first = true;
    for (uint32_t j = 0; j < m; ++j) {
      const float w = g * d->mix_volumes[j];
      if (w == 0.0f) continue;
      if (FiltersEnabled(*d)) GenerateMixWithSplitter(u, t + j, w, *d, first, node);
      else buffer_.GenerateMix(u, t + j, node, w);
    }
  }
}

// Queues one filtered mix for a mix's splitter destination. There is no voice behind it, so the
// voice state is null, the ramp is off and the previous volume is a plain 0 placeholder. The first
// flag belongs to the caller's loop and is cleared here once a command is out.
void CommandGenerator::GenerateMixWithSplitter(uint32_t input, uint32_t output, float volume, SplitterDestination& d,
                                               bool& first, int32_t node_id) {
  const BiquadFilterParameter2 parameters[2] = {ToDsp(d.biquads[0]), ToDsp(d.biquads[1])};
  if (parameters[0].enabled && parameters[1].enabled) {
    buffer_.GenerateMultiTapBiquadFilterAndMix(0.0f, volume, input, output, 0, nullptr, parameters, d.biquad_states,
                                               !d.biquad_prev_enabled[0], !d.biquad_prev_enabled[1], false, first,
                                               node_id);
    d.biquad_prev_enabled = {true, true};
  } else if (parameters[0].enabled) {
    buffer_.GenerateBiquadFilterAndMix(0.0f, volume, input, output, 0, nullptr, parameters[0], d.biquad_states[0],
                                       d.biquad_states[1], !d.biquad_prev_enabled[0], false, first, node_id);
    d.biquad_prev_enabled[0] = true;
  } else if (parameters[1].enabled) {
    buffer_.GenerateBiquadFilterAndMix(0.0f, volume, input, output, 0, nullptr, parameters[1], d.biquad_states[0],
                                       d.biquad_states[1], !d.biquad_prev_enabled[1], false, first, node_id);
    d.biquad_prev_enabled[1] = true;
  }
  first = false;
}

void CommandGenerator::GenerateEffect(MixInfo& mix, uint32_t index, BaseEffect& effect) {
  const int32_t node = static_cast<int32_t>(mix.node_id);
  const auto type = static_cast<uint32_t>(effect.type);
  const PerformanceDetailType detail = DetailTypeOfEffect(type);
  // The detail type matters only while performance is being measured. Without a manager an unknown
  // type goes on to the switch below, which raises its own fault.
  if (ctx_.performance != nullptr && detail == PerformanceDetailType::Invalid) {
    AUDREN_FAULT("EffectType has no PerformanceDetailType");
    return;
  }
  const PerformanceEntryType entry = mix.mix_id == 0 ? PerformanceEntryType::FinalMix : PerformanceEntryType::SubMix;
  // Passing false at the end drops the target node test, so an effect is measured whenever the
  // manager hands out an entry.
  buffer_.GenerateWithPerformance(
      ctx_.performance, detail, entry, node,
      [&] {
        switch (effect.type) {
          case EffectType::Mix: {
            // A disabled mix effect queues nothing, whereas a disabled biquad effect may still
            // have to copy its input to its output.
            if (!effect.enabled) break;
            const uint8_t* p = effect.parameter.data();
            // The block holds input indices from 0, output indices from 0x18, volumes from 0x30
            // and the count at 0x90. Entry 2 therefore mixes the buffer named by byte 2 into the
            // one named by byte 0x1A, with the float at 0x38.
            const uint32_t count = std::min<uint32_t>(Load<uint32_t>(p, 0x90), kMaxMixBuffers);
            for (uint32_t i = 0; i < count; ++i) {
              const float volume = Load<float>(p, 0x30 + 4 * i);
              if (volume != 0.0f)
                buffer_.GenerateMix(mix.buffer_offset + p[i], mix.buffer_offset + p[0x18 + i], node, volume);
            }
            break;
          }
          case EffectType::BiquadFilter:
            if (index < ctx_.effect_biquad_states.size())
              GenerateBiquadFilterEffect(mix.buffer_offset, effect, ctx_.effect_biquad_states[index], node);
            break;
          case EffectType::Aux: GenerateAuxEffect(mix, effect); break;
          case EffectType::Capture: GenerateCaptureEffect(mix, effect); break;
          case EffectType::Delay:
          case EffectType::Reverb:
          case EffectType::I3dl2Reverb:
          case EffectType::Limiter:
          case EffectType::Compressor: GenerateStateEffect(mix, index, effect); break;
          default: AUDREN_FAULT("NotImplementedException: unsupported effect type"); break;
        }
      },
      false);
  // Comes after the commands, so they are built from the parameters and state as they stood before
  // this update.
  effect.UpdateForCommandGeneration();
}

void CommandGenerator::GenerateAuxEffect(MixInfo& mix, BaseEffect& effect) {
  const uint8_t* p = effect.parameter.data();
  const uint32_t channels = std::min<uint32_t>(Load<uint32_t>(p, 0x30), kMaxMixBuffers);
  const uint32_t count_max = Load<uint32_t>(p, 0x38);
  // Both rings must translate, not just their derived pointers: with the
  // send ring unmapped those would be 64 and 128.
  const uint64_t s = effect.GetWorkBuffer(0, ctx_.frame), r = effect.GetWorkBuffer(1, ctx_.frame);
  if (s == 0 || r == 0) return;
  effect.rings = {s + 64, s + 128, r + 64, r + 128};
  const AuxiliaryBufferAddresses addresses{s + 64, s + 128, r + 64, r + 128};
  const uint32_t S = ctx_.sample_count;
  for (uint32_t i = 0; i < channels; ++i) {
    // Only the last channel reports an advance, so the ring position moves once, after all
    // channels have used the old one. With two channels of 240 samples, channel 0 writes at 0 with
    // update 0, and channel 1 writes at 240 with update 480.
    const uint32_t update = i + 1 == channels ? (i + 1) * S : 0;
    buffer_.GenerateAuxEffect(mix.buffer_offset, p[i], p[0x18 + i], addresses, effect.enabled, count_max,
                              addresses.send_ring, addresses.return_ring, update, i * S,
                              static_cast<int32_t>(mix.node_id));
  }
}

void CommandGenerator::GenerateCaptureEffect(MixInfo& mix, BaseEffect& effect) {
  const uint8_t* p = effect.parameter.data();
  const uint32_t channels = std::min<uint32_t>(Load<uint32_t>(p, 0x30), kMaxMixBuffers);
  const uint32_t count_max = Load<uint32_t>(p, 0x38);
  const uint64_t c = effect.GetWorkBuffer(0, ctx_.frame);
  // The buffer has to be mapped, since c + 128 would not be zero even for an unmapped one. Capture
  // only sends, so the two return entries below stay 0.
  if (c == 0 || channels == 0) return;
  effect.rings = {c, c + 128, 0, 0};
  const uint32_t S = ctx_.sample_count;
  for (uint32_t i = 0; i < channels; ++i) {
    // Same rule as for the aux effect: the total for all channels goes out with the last one.
    const uint32_t update = i + 1 == channels ? (i + 1) * S : 0;
    buffer_.GenerateCaptureEffect(mix.buffer_offset, p[i], c, effect.enabled, count_max, c + 128, update, i * S,
                                  static_cast<int32_t>(mix.node_id));
  }
}

// Covers the effects that keep a state between frames. The state span takes its size from the
// first work buffer's descriptor, and the channel order flag comes from Rev(11) for the delay and
// both reverbs.
void CommandGenerator::GenerateStateEffect(MixInfo& mix, uint32_t index, BaseEffect& effect) {
  const int32_t node = static_cast<int32_t>(mix.node_id);
  const std::span<const uint8_t> p(effect.parameter);
  const EffectStateSpan state{effect.dsp_state, effect.workbuffers[0].size};
  const uint64_t work_buffer = effect.GetWorkBuffer(0, ctx_.frame);
  const uint32_t o = mix.buffer_offset;
  EffectResultState* result = nullptr;
  switch (effect.type) {
    case EffectType::Delay:
      buffer_.GenerateDelayEffect(o, p, state, effect.enabled, work_buffer, node, Rev(11));
      break;
    case EffectType::Reverb:
      buffer_.GenerateReverbEffect(o, p, state, effect.enabled, work_buffer, node, mix.long_size_pre_delay, Rev(11));
      break;
    case EffectType::I3dl2Reverb:
      buffer_.GenerateReverb3dEffect(o, p, state, effect.enabled, work_buffer, node, Rev(11));
      break;
    case EffectType::Limiter:
      if (!Rev(9)) {
        buffer_.GenerateLimiterEffectVersion1(o, p, state, effect.enabled, work_buffer, node);
        break;
      }
      // The result slot is passed only if the parameter byte asks for it and the effect has a
      // slot; otherwise the pointer stays null and no statistics are kept.
      if (p[0x41] != 0 && index < ctx_.result_states.size()) result = &ctx_.result_states[index];
      buffer_.GenerateLimiterEffectVersion2(o, p, state, result, effect.enabled, work_buffer, node);
      break;
    // Stands for the compressor, as GenerateEffect sends no other remaining type here.
    default:
      if (p[0x36] != 0 && index < ctx_.result_states.size()) result = &ctx_.result_states[index];
      buffer_.GenerateCompressorEffect(o, p, state, result, effect.enabled, node);
      break;
  }
}

void CommandGenerator::GenerateBiquadFilterEffect(uint32_t offset, BaseEffect& effect, EffectBiquadStates& states,
                                                  int32_t node_id) {
  const uint8_t* p = effect.parameter.data();
  const uint32_t channels = std::min<uint32_t>(p[0x24], kMaxChannels);
  if (!effect.enabled) {
    for (uint32_t i = 0; i < channels; ++i) {
      // A disabled filter must still deliver its input. The copy is needed only when input and
      // output differ, since in place the samples are already where they belong.
      if (p[i] != p[6 + i]) buffer_.GenerateCopyMixBuffer(offset + p[i], offset + p[6 + i], node_id);
    }
    return;
  }
  const uint8_t status = p[0x25];
  // Status 0 always initialises, status 1 does so only without Rev(6), and any higher value keeps
  // the running filter state.
  const bool init = status == 0 ? true : status == 1 ? !Rev(6) : false;
  BiquadFilterParameter2 parameter;
  parameter.enabled = true;
  // Three b coefficients lie at 0x10, 0x14 and 0x18, followed by two a coefficients at 0x1C and
  // 0x20. All channels share them, but each has its own state.
  for (size_t i = 0; i < 3; ++i) parameter.b[i] = Load<float>(p, 0x10 + 4 * i);
  for (size_t i = 0; i < 2; ++i) parameter.a[i] = Load<float>(p, 0x1C + 4 * i);
  for (uint32_t i = 0; i < channels; ++i)
    buffer_.GenerateBiquadFilter(offset, parameter, states[i], p[i], p[6 + i], init, node_id);
}

// Works like a sub mix up to the effects, but has no further mix to feed. It only scales its own
// buffers in place, where the sinks will read them.
void CommandGenerator::GenerateFinalMix() {
  if (ctx_.mixes->Count() == 0) return;
  MixInfo& mix = ctx_.mixes->Mix(0);
  const int32_t node = static_cast<int32_t>(mix.node_id);
  buffer_.GenerateDepopForMixBuffers(ctx_.depop_buffer, mix.buffer_offset, mix.buffer_count, node, mix.sample_rate);
  GenerateEffects(mix);
  buffer_.GenerateWithPerformance(ctx_.performance, PerformanceDetailType::Mix, PerformanceEntryType::FinalMix, node,
                                  [&] {
                                    // At exactly 1.0 scaling would change nothing, so no volume
                                    // command is queued. The return leaves just the inner
                                    // function, so a claimed performance entry still gets its
                                    // start and end.
                                    if (mix.volume == 1.0f) return;
                                    const uint32_t n = std::min(mix.buffer_count, kMaxMixBuffers);
                                    for (uint32_t i = 0; i < n; ++i) {
                                      buffer_.GenerateWithPerformance(
                                          ctx_.performance, PerformanceDetailType::VolumeRamp,
                                          PerformanceEntryType::FinalMix, node,
                                          [&] { buffer_.GenerateVolume(mix.volume, mix.buffer_offset + i, node); });
                                    }
                                  });
}

void CommandGenerator::GenerateSinks() {
  if (ctx_.mixes->Count() == 0) return;
  MixInfo& final_mix = ctx_.mixes->Mix(0);
  for (auto& sink : ctx_.sinks) {
    if (sink->in_use) GenerateSink(*sink, final_mix);
  }
}

void CommandGenerator::GenerateSink(BaseSink& sink, MixInfo& final_mix) {
  buffer_.GenerateWithPerformance(ctx_.performance, PerformanceEntryType::Sink, static_cast<int32_t>(sink.node_id),
                                  [&] {
                                    // Leaves only the inner function. The sink's
                                    // UpdateForCommandGeneration below runs for an unmapped sink
                                    // as well.
                                    if (sink.buffer_unmapped) return;
                                    if (sink.type == 1) {
                                      GenerateDevice(static_cast<DeviceSink&>(sink), final_mix);
                                    } else if (sink.type == 2) {
                                      auto& circular = static_cast<CircularBufferSink&>(sink);
                                      CircularBufferSinkSource source;
                                      source.input_count = circular.input_count;
                                      source.inputs = circular.inputs;
                                      source.address = PoolMapper::Translate(circular.buffer, ctx_.frame);
                                      source.size = circular.size;
                                      // The position is read before the update at the end, so the
                                      // command gets the place where this frame's samples go.
                                      source.position = circular.current_pos;
                                      buffer_.GenerateCircularBuffer(final_mix.buffer_offset, source, kSinkNodeId);
                                    } else {
                                      AUDREN_FAULT("NotImplementedException: unsupported sink type");
                                    }
                                  });
  sink.UpdateForCommandGeneration();
}

void CommandGenerator::GenerateDevice(DeviceSink& sink, MixInfo& final_mix) {
  const uint32_t o = final_mix.buffer_offset;
  const bool resample = ctx_.sample_rate != 48000;
  // The slot is requested once and then stays with the sink. If none is free the pointer remains
  // null and the request is repeated next frame.
  if (resample && sink.upsampler == nullptr && ctx_.upsamplers != nullptr) {
    sink.upsampler = ctx_.upsamplers->Allocate();
  }
  const uint32_t inputs = std::min<uint32_t>(sink.input_count, kMaxChannels);
  // A sink with its own downmix uses its own coefficients. Without one, six channels on a stereo
  // output are still folded down with the defaults, as the extra channels would otherwise be lost.
  // Both forms write back into the input buffers and must come before the upsampler reads them.
  if (ctx_.output_channel_count == 2 && sink.downmix_enabled) {
    buffer_.GenerateDownMixSurroundToStereo(o, sink.inputs, sink.inputs, sink.downmix_coefficients, kSinkNodeId);
  } else if (ctx_.output_channel_count == 2 && inputs == 6) {
    buffer_.GenerateDownMixSurroundToStereo(o, sink.inputs, sink.inputs,
                                            Constants::DefaultSurroundToStereoCoefficients, kSinkNodeId);
  }
  if (sink.upsampler != nullptr) {
    buffer_.GenerateUpsample(o, *sink.upsampler, inputs, sink.inputs, ctx_.mix_buffer_count,
                             ctx_.sample_count, ctx_.sample_rate, kSinkNodeId);
  } else if (resample || ctx_.sample_count != DeviceSinkCommand::kFrameSamples) {
    // The output takes whole 48 kHz frames of 240 samples: without an
    // upsampler it would read past and across this session's buffers.
    static std::atomic<bool> logged{false};
    // The flag is static and set by an atomic exchange, so the warning appears once per process,
    // not once for every frame or session.
    if (!logged.exchange(true))
      logf(LogLevel::warning, "AudioRenderer", "device sink at %u Hz, %u samples has no free upsampler: silent",
           ctx_.sample_rate, ctx_.sample_count);
    return;
  }
  // Reached only with an upsampler in place or with a mix that already has the rate and frame
  // length the output needs. The source then points the sink at one or the other.
  DeviceSinkSource source;
  source.input_count = inputs;
  source.inputs = sink.inputs;
  source.upsampler = sink.upsampler;
  buffer_.GenerateDeviceSink(o, source, ctx_.mix_buffers, kSinkNodeId);
}

}  // namespace zolt::audren
