// A session's frame: the command list built from its state, the voice drop
// against its time budget, the usage report and its disposal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "core/gauge.h"
#include "core/log.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Server/command_generator.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/Utils/fault.h"

namespace zolt::audren {
namespace {

// Turns a session's state into one command list per pass and hands it to the audio processor.
// SendCommands holds lock_, skips the pass while an earlier list is pending, and otherwise has
// GenerateCommandList emit voices, submixes, the final mix and sinks in that order. Estimates
// taken after the voices and at the end give ComputeVoiceDrop its limit, so commands are switched
// off once the whole list exists. Dropped voices and list time reach the performance frame at the
// start of the next pass. Gauges are shared between sessions, so a session remembers what it added
// and takes back that amount.
constexpr const char* kRenderFrameTag = "AudioRenderer";

struct Gauges {
  GaugeCounter voices{"audren.voices_in_use"};
  GaugeCounter queued{"audren.wavebuffers_queued"};
  GaugeCounter frames{"audren.frames_rendered"};
};
// Never destroyed: the command thread may still count while the process exits.
Gauges& RendererGauges() {
  static Gauges* gauges = new Gauges;
  return *gauges;
}

// GenerateCommandList takes a percentage of this base: at revision 5 a rendering limit of 80 gives
// 2304000 * 0.8 = 1843200.
uint32_t BudgetBase(uint32_t revision) {
  if (revision <= 3) return 2016000;
  if (revision == 4) return 2160000;
  return 2304000;
}

}  // namespace

uint64_t TicksNow() {
  const uint64_t ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // 19.2 ticks per microsecond, so 1000000 ns gives 19200. The multiplication comes first because
  // 192 / 10000 would be 0 in integer arithmetic.
  return ns * 192 / 10000;
}

// All four exist from load, so a report taken before the first renderer
// opens already lists them.
void RegisterRendererGauges() {
  RendererGauges();
  MemoryPoolGauge();
}

AudioRenderSystem::~AudioRenderSystem() {
  // Usage and disposal run only when MarkDisposed returns false; the gauges and sinks below are
  // settled either way.
  if (!MarkDisposed()) {
    if (usage_.updates != 0) LogUsage();
    DisposeImpl();
  }
  Gauges& g = RendererGauges();
  // Subtracts what the last pass left in the shared gauges, so the other sessions' share stays.
  // The frames counter is a running total and is not reduced.
  g.voices.sub(playing_contribution_);
  g.queued.sub(queued_contribution_);
  sinks_.clear();  // device sinks hand their upsamplers back first
  MemoryPoolGauge().sub(memory_pool_count_);
}

void AudioRenderSystem::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  frame_count_ = 0;
  started_ = true;
}

void AudioRenderSystem::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  started_ = false;
}

void AudioRenderSystem::SendCommands() {
  std::lock_guard<std::mutex> guard(lock_);
  // started_ is read under the lock that Stop takes, so once Stop has returned no further list is
  // built until Start runs again.
  if (!started_ || manager_ == nullptr) return;
  AudioProcessor& processor = manager_->Processor();
  // At most one list per session is outstanding. The skip is remembered until the next TapFrame
  // records it, and the event is not signalled for a skipped pass.
  if (processor.HasPending(session_id_)) {
    frame_skipped_ = true;
    return;
  }
  // Must precede GenerateCommandList, which copies the count into the generator context.
  output_channel_count_ = processor.OutputChannelCount(session_id_);
  processor.Send(session_id_, GenerateCommandList());
  if (event_ != nullptr) event_->Signal();
}

std::unique_ptr<CommandList> AudioRenderSystem::GenerateCommandList() {
  for (MemoryPoolInfo& pool : pools_) pool.in_use = false;
  const uint32_t S = config_.sample_count, M = config_.mix_buffer_count;
  auto list = std::make_unique<CommandList>(S, config_.sample_rate, mix_buffers_, mix_buffer_floats_, M + 6);
  // Has to run before any step claims a record, because TapFrame closes the previous pass's frame
  // and restarts the claims. The three values describe that previous pass and are zeroed so that
  // they are reported once.
  if (performance_ != nullptr) {
    performance_->TapFrame(frame_skipped_, voices_dropped_last_, last_list_ticks_);
    frame_skipped_ = false;
    voices_dropped_last_ = 0;
    last_list_ticks_ = 0;
  }
  ++pass_stamp_;
  CommandBuffer buffer(*list, *estimator_);
  CommandGeneratorContext ctx;
  ctx.output_channel_count = output_channel_count_;
  ctx.mix_buffer_count = M;
  ctx.sample_count = S;
  ctx.sample_rate = config_.sample_rate;
  ctx.behaviour = &behaviour_;
  ctx.upsamplers = upsamplers_.get();
  ctx.depop_buffer = depop_buffer_;
  ctx.mix_buffers = {mix_buffers_, static_cast<size_t>(mix_buffer_floats_)};
  ctx.voices = voices_;
  ctx.channel_resources = channel_resources_;
  ctx.voice_states = voice_states_dsp_;
  ctx.sorted_voices = sorted_voices_;
  ctx.mixes = &mix_context_;
  ctx.splitters = &splitter_context_;
  ctx.effects = effects_;
  ctx.effect_biquad_states = effect_biquad_states_;
  ctx.result_states = result_states_dsp_;
  ctx.sinks = sinks_;
  ctx.performance = performance_.get();
  ctx.frame = pass_stamp_;
  CommandGenerator generator(buffer, ctx);

  buffer.GenerateClearMixBuffer(kSinkNodeId);
  std::iota(sorted_voices_.begin(), sorted_voices_.end(), 0);
  // std::sort is not stable, so sorting_order decides between voices of equal priority. The index
  // list is rebuilt above on each pass, so nothing carries over from the last order.
  std::sort(sorted_voices_.begin(), sorted_voices_.end(), [&](int32_t a, int32_t b) {
    const VoiceInfo& x = voices_[static_cast<size_t>(a)];
    const VoiceInfo& y = voices_[static_cast<size_t>(b)];
    if (x.priority != y.priority) return x.priority < y.priority;
    return x.sorting_order < y.sorting_order;
  });
  generator.GenerateVoices();
  // Taken before the submixes are generated, so it covers the buffer clear and the voices but none
  // of the later work.
  const uint32_t voices_estimate = buffer.GetEstimatedProcessTime();
  const float p = voice_drop_parameter_;
  generator.GenerateSubMixes();
  if (mix_context_.Count() != 0) {
    buffer.GenerateWithPerformance(performance_.get(), PerformanceEntryType::FinalMix,
                                   static_cast<int32_t>(mix_context_.Mix(0).node_id),
                                   [&] { generator.GenerateFinalMix(); });
  }
  generator.GenerateSinks();

  if (voice_drop_enabled_) {
    const uint32_t v = static_cast<uint32_t>(p * static_cast<float>(voices_estimate));
    const uint32_t a = static_cast<uint32_t>(p * static_cast<float>(buffer.GetEstimatedProcessTime()));
    // With p = 1, voices at 1500000, a total of 2100000 and a budget of 1843200, the other work is
    // 600000 and the voices may use 1243200.
    const int64_t budget = static_cast<int64_t>(static_cast<float>(rendering_time_limit_.load()) / 100.0f *
                                                static_cast<float>(BudgetBase(behaviour_.Revision())));
    // What is not voice work is taken off the budget; it never goes below 0.
    const int64_t rest = a > v ? int64_t{a - v} : 0;
    const int64_t limit = std::max<int64_t>(budget - rest, 0);
    voices_dropped_last_ = ComputeVoiceDrop(buffer, v, limit);
  }

  // No command of the new list has run yet, so these are the states as earlier passes left them.
  voice_states_update_ = voice_states_dsp_;
  if (behaviour_.Is(9)) {
    for (size_t i = 0; i < result_states_dsp_.size(); ++i) {
      // Result states and effects are paired by index, so a state without an effect is fatal
      // rather than skipped.
      if (i >= effects_.size()) {
        FatalImpl("runtime/src/services/audren/Server/Effect/EffectContext", 81,
                  "EffectContext: more result states than effects");
      }
      effects_[i]->UpdateResultState(result_states_update_[i], result_states_dsp_[i]);
    }
  }
  // Stamped once the list is complete; the next pass hands it to TapFrame.
  last_list_ticks_ = TicksNow();
  ++frame_count_;

  int64_t playing = 0, queued = 0;
  for (const VoiceInfo& voice : voices_) {
    if (!voice.in_use) continue;
    ++playing;
    queued += voice.wave_buffer_count;
  }
  Gauges& g = RendererGauges();
  // Adds the change since this session's last pass: going from 10 playing voices to 7 adds -3.
  g.voices.add(playing - playing_contribution_);
  g.queued.add(queued - queued_contribution_);
  g.frames.add(1);
  playing_contribution_ = playing;
  queued_contribution_ = queued;
  return list;
}

// Switches off whole voices from the front of the list until the scaled voice estimate fits the
// limit, and returns how many went. With an estimate of 1500000, a limit of 1243200 and voices
// costing 100000 each, it passes 1400000 and 1300000, stops at 1200000 and returns 3.
uint32_t AudioRenderSystem::ComputeVoiceDrop(CommandBuffer& buffer, uint32_t estimate, int64_t limit) {
  auto& commands = buffer.GetCommandList().commands;
  const float p = voice_drop_parameter_;
  size_t i = 0;
  for (; i < commands.size(); ++i) {
    const auto type = static_cast<uint32_t>(commands[i]->GetCommandType());
    // Skips leading commands such as the buffer clear; a voice's run may begin with its
    // performance command.
    if ((type >= 1 && type <= 6) || type == static_cast<uint32_t>(CommandType::Performance)) break;
  }
  if (i == commands.size()) return 0;
  uint32_t dropped = 0;
  uint32_t e = estimate;
  while (i < commands.size()) {
    if (int64_t{e} <= limit) break;
    const uint32_t node = static_cast<uint32_t>(commands[i]->GetNodeId());
    // The top four bits must be 1 for a voice, and bits 16 to 27 hold its index: 0x10050000 is
    // voice 5. The first command of another kind ends the walk.
    if ((node >> 28) != 1) break;
    const uint32_t index = (node >> 16) & 0xFFF;
    if (index >= voices_.size()) break;
    VoiceInfo& voice = voices_[index];
    // A voice of priority 0 is never dropped, and reaching one ends the search.
    if (voice.priority == 0) break;
    voice.voice_dropped = true;
    logf(LogLevel::warning, kRenderFrameTag, "Dropping voice %d", static_cast<int>(node));
    // A voice's commands are consecutive and share its node id, so the run is handled as a unit
    // and i ends on the next node.
    for (; i < commands.size() && static_cast<uint32_t>(commands[i]->GetNodeId()) == node; ++i) {
      ICommand& c = *commands[i];
      const CommandType type = c.GetCommandType();
      if (type == CommandType::DepopPrepare) {
        // The one command type that a drop turns on; its cost is not added to e. Performance
        // commands keep their setting, and their cost is not taken off.
        c.enabled = true;
      } else if (type != CommandType::Performance && c.enabled) {
        c.enabled = false;
        const uint32_t cost = static_cast<uint32_t>(p * static_cast<float>(c.GetEstimatedProcessingTime()));
        // Saturates: a wrapped estimate would drop every voice after this one.
        e = e > cost ? e - cost : 0;
      }
    }
    ++dropped;
  }
  return dropped;
}

void AudioRenderSystem::LogUsage() const {
  static constexpr const char* kRateNames[] = {"8k", "11.025k", "16k", "22.05k", "24k", "32k", "44.1k", "48k", "other"};
  char rates[160] = "";
  size_t used = 0;
  for (size_t i = 0; i < 9; ++i) {
    // Below 140 used characters at least 21 bytes remain for the next entry.
    if (usage_.by_rate[i] == 0 || used >= 140) continue;
    const int n = std::snprintf(rates + used, sizeof(rates) - used, " %s=%llu", kRateNames[i],
                                static_cast<unsigned long long>(usage_.by_rate[i]));
    // snprintf returns the length it wanted, not what it wrote, so the sum is held at 159 to keep
    // used inside the array.
    if (n > 0) used = std::min(sizeof(rates) - 1, used + static_cast<size_t>(n));
  }
  const auto& f = usage_.by_format;
  logf(LogLevel::info, "audren-use",
       "updates %llu: max playing voices %u (of %u), voice-updates by format pcm8=%llu pcm16=%llu pcm24/32=%llu "
       "float=%llu adpcm=%llu, by rate:%s, channel counts mask 0x%x, max enabled effects %u, effect type mask 0x%x "
       "(1 BufferMix 2 Aux 3 Delay 4 Reverb 5 Reverb3d 6 Biquad 7 Limiter 8 Capture 9 Compressor), dropped voices "
       "%llu",
       static_cast<unsigned long long>(usage_.updates), usage_.peak_voices, config_.voice_count,
       static_cast<unsigned long long>(f[1]), static_cast<unsigned long long>(f[2]),
       static_cast<unsigned long long>(f[3] + f[4]), static_cast<unsigned long long>(f[5]),
       static_cast<unsigned long long>(f[6]), rates, usage_.channel_mask, usage_.peak_effects,
       usage_.effect_mask >> 1, static_cast<unsigned long long>(usage_.dropped_voices));
}

void AudioRenderSystem::DisposeImpl() {
  if (started_) {
    logf(LogLevel::info, kRenderFrameTag, "Stopping renderer id %d", session_id_);
    {
      // The lock covers just the flag and is released before Unregister is called.
      std::lock_guard<std::mutex> guard(lock_);
      started_ = false;
    }
    logf(LogLevel::info, kRenderFrameTag, "Stopped renderer id %d", session_id_);
  }
  if (!work_buffer_pool_.in_use) {
    work_buffer_pool_.cpu_address = work_buffer_pool_.dsp_address = work_buffer_pool_.size = 0;
  }
  for (MemoryPoolInfo& pool : pools_) pool.in_use = false;
  for (MemoryPoolInfo& pool : pools_) {
    // A pool without a DSP address is left as it is, including its CPU address.
    if (pool.dsp_address != 0) pool.cpu_address = pool.dsp_address = pool.size = 0;
  }
  if (manager_ != nullptr) manager_->Unregister(this);
}

}  // namespace zolt::audren
