// One renderer session's update side: the work-buffer size rule, the
// initialisation of its tables and the update that applies the game's
// input buffer and writes the status output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "services/audren/Server/render_state.h"

namespace zolt {
class GaugeCounter;
}

namespace zolt::audren {

GaugeCounter& MemoryPoolGauge();

class ICommandProcessingTimeEstimator;
class CommandBuffer;
class CommandList;
class AudioRendererManager;

// The renderer's side of the game's system event.
class IWritableEvent {
 public:
  virtual ~IWritableEvent() = default;
  virtual void Signal() = 0;
  virtual void Clear() = 0;
};

// Steady-clock nanoseconds as 19.2 MHz ticks.
uint64_t TicksNow();
// The process-wide renderer gauges, memory pools among them.
void RegisterRendererGauges();

struct AudioRendererConfiguration {
  uint32_t sample_rate = 0;
  uint32_t sample_count = 0;
  uint32_t mix_buffer_count = 0;
  uint32_t sub_mix_count = 0;
  uint32_t voice_count = 0;
  uint32_t sink_count = 0;
  uint32_t effect_count = 0;
  uint32_t performance_frame_count = 0;
  uint8_t voice_drop_enabled = 0;
  uint8_t unused0 = 0;
  uint8_t rendering_device = 0;
  uint8_t execution_mode = 0;
  uint32_t splitter_count = 0;
  uint32_t splitter_destination_count = 0;
  uint32_t unused1 = 0;
  uint32_t revision = 0;
};
static_assert(sizeof(AudioRendererConfiguration) == 52);

class AudioRenderSystem {
 public:
  AudioRenderSystem();
  // `event` and `manager` are not owned; either may be null (tests).
  AudioRenderSystem(IWritableEvent* event, AudioRendererManager* manager);
  ~AudioRenderSystem();
  AudioRenderSystem(const AudioRenderSystem&) = delete;
  AudioRenderSystem& operator=(const AudioRenderSystem&) = delete;

  static uint64_t GetWorkBufferSize(const AudioRendererConfiguration& config);
  uint32_t Initialize(const AudioRendererConfiguration& config, uint32_t process_handle,
                      std::vector<uint8_t> work_buffer, uint64_t work_buffer_address, uint64_t work_buffer_size,
                      int32_t session_id, uint64_t applet_resource_user_id);

  uint32_t Update(std::span<uint8_t> output, std::span<uint8_t> performance, std::span<const uint8_t> input);

  void SetStarted(bool started) { started_ = started; }
  // Start counts frames afresh; both take the session lock.
  void Start();
  void Stop();

  // One frame on the command thread (under the manager lock): a list for
  // the processor and the session event, unless the last one still waits.
  void SendCommands();
  std::unique_ptr<CommandList> GenerateCommandList();
  // Disables the commands of the lowest-priority voices until `estimate`
  // fits `limit`; the number of voices dropped.
  uint32_t ComputeVoiceDrop(CommandBuffer& buffer, uint32_t estimate, int64_t limit);
  void LogUsage() const;
  // Stops, releases the pools and hands the session id back, once.
  void DisposeImpl();
  // True for the first caller only.
  bool MarkDisposed() { return disposed_.exchange(true); }
  bool Disposed() const { return disposed_.load(); }

  void SetOutputChannelCount(uint32_t channels) { output_channel_count_ = channels; }
  void SetRenderingTimeLimit(uint32_t percent) { rendering_time_limit_ = percent; }
  void SetVoiceDropParameter(float p) { voice_drop_parameter_ = p; }
  int32_t SessionId() const { return session_id_; }
  const AudioRendererConfiguration& Config() const { return config_; }
  uint64_t UpdateCount() const { return usage_.updates; }
  bool FrameSkipped() const { return frame_skipped_; }
  uint32_t VoicesDroppedLastFrame() const { return voices_dropped_last_; }
  // What the command generation does to the update side once per frame:
  // counts the frame, clears the pools' in-use flags and the voices' new
  // flags, copies the voice and result states back, steps effects and sinks.
  void EndFrameForUpdate();

  // Access for the command generator and tests.
  BehaviourInfo& Behaviour() { return behaviour_; }
  std::span<MemoryPoolInfo> Pools() { return pools_; }
  std::span<VoiceInfo> Voices() { return voices_; }
  std::span<VoiceChannelResource> ChannelResources() { return channel_resources_; }
  std::span<VoiceState> UpdateVoiceStates() { return voice_states_update_; }
  std::span<VoiceState> DspVoiceStates() { return voice_states_dsp_; }
  BaseEffect& Effect(uint32_t i) { return *effects_[i]; }
  uint32_t EffectCount() const { return static_cast<uint32_t>(effects_.size()); }
  std::span<EffectResultState> DspResultStates() { return result_states_dsp_; }
  std::span<EffectResultState> UpdateResultStates() { return result_states_update_; }
  MixContext& Mixes() { return mix_context_; }
  SplitterContext& Splitters() { return splitter_context_; }
  BaseSink& Sink(uint32_t i) { return *sinks_[i]; }
  PerformanceManager* Performance() { return performance_.get(); }
  uint64_t FrameCount() const { return frame_count_; }
  uint64_t UpdateTicks() const { return update_ticks_; }
  uint32_t RenderingTimeLimit() const { return rendering_time_limit_; }
  float VoiceDropParameter() const { return voice_drop_parameter_; }
  bool VoiceDropEnabled() const { return voice_drop_enabled_; }
  void SetVoiceDropEnabled(bool enabled) { voice_drop_enabled_ = enabled; }
  const ICommandProcessingTimeEstimator* Estimator() const { return estimator_.get(); }
  bool Active() const { return started_; }
  std::span<float> MixBuffers() { return {mix_buffers_, mix_buffer_floats_}; }
  UpsamplerManager* Upsamplers() { return upsamplers_.get(); }
  size_t WorkBufferBytes() const { return work_buffer_.size(); }

 private:
  friend class StateUpdater;
  void TrackUsage();

  std::mutex lock_;
  AudioRendererConfiguration config_{};
  BehaviourInfo behaviour_;
  int32_t session_id_ = -1;
  uint32_t process_handle_ = 0;
  uint64_t applet_resource_user_id_ = 0;
  std::vector<uint8_t> work_buffer_;
  MemoryPoolInfo work_buffer_pool_;
  std::vector<MemoryPoolInfo> pools_;
  std::vector<VoiceInfo> voices_;
  std::vector<int32_t> sorted_voices_;
  std::vector<VoiceChannelResource> channel_resources_;
  std::vector<VoiceState> voice_states_update_;
  std::vector<VoiceState> voice_states_dsp_;
  std::vector<std::unique_ptr<BaseEffect>> effects_;
  std::vector<EffectBiquadStates> effect_biquad_states_;
  std::vector<EffectResultState> result_states_dsp_;
  std::vector<EffectResultState> result_states_update_;
  MixContext mix_context_;
  SplitterContext splitter_context_;
  std::vector<std::unique_ptr<BaseSink>> sinks_;
  std::vector<float> upsampler_storage_;
  std::vector<uint8_t> performance_storage_;
  std::unique_ptr<UpsamplerManager> upsamplers_;
  std::unique_ptr<PerformanceManagerGeneric> performance_;
  std::unique_ptr<ICommandProcessingTimeEstimator> estimator_;
  std::atomic<bool> started_{false};
  uint64_t frame_count_ = 0;
  uint64_t update_ticks_ = 0;
  // Set by the service without the session lock.
  std::atomic<uint32_t> rendering_time_limit_{100};
  std::atomic<float> voice_drop_parameter_{1.0f};
  bool voice_drop_enabled_ = false;
  IWritableEvent* event_ = nullptr;
  AudioRendererManager* manager_ = nullptr;
  std::atomic<bool> disposed_{false};
  float* mix_buffers_ = nullptr;
  uint64_t mix_buffer_floats_ = 0;
  std::span<float> depop_buffer_;
  uint32_t output_channel_count_ = 2;
  bool frame_skipped_ = false;
  uint32_t voices_dropped_last_ = 0;
  uint64_t last_list_ticks_ = 0;
  uint64_t pass_stamp_ = 0;  // the pools' check stamp, one per list
  int64_t playing_contribution_ = 0;
  int64_t queued_contribution_ = 0;
  uint32_t memory_pool_count_ = 0;

  struct Usage {
    uint64_t updates = 0;
    std::array<uint64_t, 8> by_format{};
    std::array<uint64_t, 9> by_rate{};
    uint32_t channel_mask = 0;
    uint32_t effect_mask = 0;
    uint64_t active_voices = 0, dropped_voices = 0, active_effects = 0;
    uint32_t peak_voices = 0, peak_effects = 0;
  } usage_;
};

}  // namespace zolt::audren
