// Decides which commands a frame's list holds and in which order: the
// voices' play-state step and their sources, filters, ramps and mixes, the
// sub mixes with their effects, the final mix and the sinks.
#pragma once

#include <cstdint>
#include <span>

#include "services/audren/Server/render_state.h"

namespace zolt::audren {

class CommandBuffer;
class UpsamplerManager;

// What one pass reads of its session.
struct CommandGeneratorContext {
  uint32_t output_channel_count = 2;
  uint32_t mix_buffer_count = 0;
  uint32_t sample_count = 0;
  uint32_t sample_rate = 0;
  const BehaviourInfo* behaviour = nullptr;
  UpsamplerManager* upsamplers = nullptr;
  std::span<float> depop_buffer;
  std::span<float> mix_buffers;
  std::span<VoiceInfo> voices;
  std::span<VoiceChannelResource> channel_resources;
  std::span<VoiceState> voice_states;  // the states the commands use
  std::span<const int32_t> sorted_voices;
  MixContext* mixes = nullptr;
  SplitterContext* splitters = nullptr;
  std::span<std::unique_ptr<BaseEffect>> effects;
  std::span<EffectBiquadStates> effect_biquad_states;  // one per effect slot
  std::span<EffectResultState> result_states;
  std::span<std::unique_ptr<BaseSink>> sinks;
  PerformanceManager* performance = nullptr;
  uint64_t frame = 0;  // the pools' check stamp of this pass
};

class CommandGenerator {
 public:
  CommandGenerator(CommandBuffer& buffer, const CommandGeneratorContext& context)
      : buffer_(buffer), ctx_(context) {}

  void GenerateVoices();
  void GenerateSubMixes();
  void GenerateFinalMix();
  void GenerateSinks();

  void GenerateVoice(VoiceInfo& voice);
  void GenerateSubMix(MixInfo& mix);
  void GenerateSink(BaseSink& sink, MixInfo& final_mix);

 private:
  bool Rev(uint32_t n) const { return ctx_.behaviour->Is(n); }
  // The used destination at walk position k or after it, stepping by
  // `step`; null at the end of the chain. `k` is left at its position.
  SplitterDestination* NextDestination(SplitterInfo& splitter, uint32_t& k, uint32_t step) const;
  bool FiltersEnabled(const SplitterDestination& d) const;
  VoiceState& ChannelState(const VoiceInfo& voice, uint32_t channel);

  void GenerateDataSource(VoiceInfo& voice, VoiceState& state, uint32_t channel);
  void GenerateBiquadFilterForVoice(VoiceInfo& voice, VoiceState& state, uint32_t channel);
  void GenerateVoiceMix(std::span<const float> volumes, std::span<const float> previous, VoiceState& state,
                        uint32_t offset, uint32_t count, uint32_t input, int32_t node_id);
  void GenerateVoiceMixWithSplitter(SplitterDestination& d, VoiceState& state, uint32_t offset, uint32_t count,
                                    uint32_t input, int32_t node_id);
  void GenerateMix(MixInfo& mix);
  void GenerateMixWithSplitter(uint32_t input, uint32_t output, float volume, SplitterDestination& d, bool& first,
                               int32_t node_id);
  void GenerateEffects(MixInfo& mix);
  void GenerateEffect(MixInfo& mix, uint32_t index, BaseEffect& effect);
  void GenerateAuxEffect(MixInfo& mix, BaseEffect& effect);
  void GenerateCaptureEffect(MixInfo& mix, BaseEffect& effect);
  void GenerateStateEffect(MixInfo& mix, uint32_t index, BaseEffect& effect);
  void GenerateBiquadFilterEffect(uint32_t offset, BaseEffect& effect, EffectBiquadStates& states, int32_t node_id);
  void GenerateDevice(DeviceSink& sink, MixInfo& final_mix);

  CommandBuffer& buffer_;
  CommandGeneratorContext ctx_;
};

// The play-state step before a voice's commands: flushes, hands fresh wave
// buffers over, resets a stopping voice. Whether the voice is generated.
bool UpdateParametersForCommandGeneration(VoiceInfo& voice, std::span<VoiceState* const> states, uint64_t frame);

}  // namespace zolt::audren
