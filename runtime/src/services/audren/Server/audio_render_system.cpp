// The work-buffer size rule and the layout of a session's tables. The
// tables themselves live in host memory; the layout is walked over the
// game's work buffer so that every fit and count check answers as the
// console's does.
#include "services/audren/Server/audio_render_system.h"

#include <algorithm>

#include "core/gauge.h"
#include "core/log.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/command_processing_time_estimator.h"

namespace zolt::audren {

// One gauge for the process, built on the first call. Sessions add their pool counts to it, so
// each must record its own share to be able to correct it later.
GaugeCounter& MemoryPoolGauge() {
  static GaugeCounter gauge("audren.memory_pools");
  return gauge;
}

namespace {
// Rounds up to a multiple of a, which must not be zero but needn't be a power of two: Up(17, 16)
// is 32 and Up(32, 16) stays 32.
constexpr uint64_t Up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }
constexpr uint32_t Up32(uint32_t x, uint32_t a) { return (x + a - 1) / a * a; }


// Walks the work buffer like an allocator: each table at the next aligned
// offset; false when it does not fit.
struct Cursor {
  uint64_t size;
  uint64_t pos = 0;
  // A refused request leaves pos where it was, so the walk can go on without that table, as
  // Initialize does for the effect order.
  bool Take(uint64_t bytes, uint64_t align) {
    const uint64_t at = align > 1 ? Up(pos, align) : pos;
    // Testing at first keeps size - at from wrapping, and comparing bytes with the remainder
    // avoids an overflow in at + bytes.
    if (at > size || bytes > size - at) return false;
    pos = at + bytes;
    return true;
  }
};
}  // namespace

AudioRenderSystem::AudioRenderSystem() = default;
AudioRenderSystem::AudioRenderSystem(IWritableEvent* event, AudioRendererManager* manager)
    : event_(event), manager_(manager) {}

// Needs no session: it makes its own BehaviourInfo from the revision. The terms mirror the tables
// Initialize walks, so a size changed in one place must be changed in the other.
uint64_t AudioRenderSystem::GetWorkBufferSize(const AudioRendererConfiguration& c) {
  BehaviourInfo b;
  b.SetUserRevision(c.revision);
  // The counts are widened first so that the products below are formed in 64 bits. MC is one more
  // than the sub mix count, and MP is the pool count: one for each effect and four for each voice.
  const uint64_t S = c.sample_count, M = c.mix_buffer_count, SM = c.sub_mix_count, MC = SM + 1, V = c.voice_count,
                 SK = c.sink_count, E = c.effect_count, P = c.performance_frame_count, SI = c.splitter_count,
                 SD = c.splitter_destination_count, MP = E + 4 * V;
  // M + 6 buffers of S four-byte samples. With 240 samples and 2 mix buffers this is 4 * 240 * 8 =
  // 7680 bytes.
  const uint64_t a = Up(4 * S * (M + 6), 16);
  // The upsampler area: 240 floats for M + 6 buffers, repeated for the sinks and sub mixes
  // together.
  const uint64_t bb = Up(a + 4 * 240 * (M + 6) * (SK + SM), 64);
  // The depop buffer padded to 256 bytes, then 536 bytes per voice. The 212 joins two tables of
  // Initialize: a 4-byte sort entry and a 208-byte channel resource.
  const uint64_t cc = Up(Up(Up(4 * M, 256) + 536 * V + bb, 16) + 212 * V, 16);
  const uint64_t d = Up(cc + 216 * V + 2368 * MC, 16);
  const uint64_t e = Up(d + 4 * MC * E, 16) + 4 * MC;
  uint64_t f;
  if (!b.Is(2)) {
    f = Up(e, 16) + 32 * MP;
  } else {
    const uint32_t mc = static_cast<uint32_t>(MC);
    // The node tables, quadratic in the mix count. For one mix: 12 + 4 + 64 + 128 = 208, already a
    // multiple of 16.
    const uint32_t g = Up32(12 * mc + 4 * mc * mc + Up32(mc * mc, 64) + Up32(2 * mc * mc, 128), 16);
    // Every term here is a multiple of four, so adding 12 and clearing the low four bits rounds up
    // to 16: 20 becomes 32 and 16 stays 16.
    f = (e + 32 * MP + g + 12) & ~uint64_t{15};
    f += 32 * SI;
    if (!b.Is(12)) {
      f += 224 * SD;
      if (b.Is(5)) f = Up(f, 16) + 4 * SD;
    } else {
      f = Up(f + 296 * SD, 16) + 4 * SD;
      if (SI != 0 && SD != 0) f = Up(f, 16) + 128 * SD;
    }
  }
  const uint64_t h = Up(f, 16);
  uint64_t q = 0;
  if (P != 0) {
    // Performance entries for the mixes, effects, voices and sinks. With n = 26 in the Is(5)
    // format a frame takes 24 * 26 + 2448 = 3072 bytes; for P = 1 that gives 2 * 3072 + 12 = 6156,
    // rounded to 6400.
    const uint32_t n = static_cast<uint32_t>(MC + E + V + SK);
    const uint32_t w = b.Is(5) ? 24 * n + 2448 : 16 * n + 1624;
    q = Up(static_cast<uint64_t>(w) * (P + 1) + 12, 256);
  }
  // The second set of voice states goes in here, and the total is rounded to 4096 bytes.
  return Up(h + 216 * V + q, 4096);
}

uint32_t AudioRenderSystem::Initialize(const AudioRendererConfiguration& config, uint32_t process_handle,
                                       std::vector<uint8_t> work_buffer, uint64_t work_buffer_address,
                                       uint64_t work_buffer_size, int32_t session_id,
                                       uint64_t applet_resource_user_id) {
  // Set before the first return, so that a session whose initialisation fails still knows which id
  // to hand back.
  session_id_ = session_id;
  if (!RevisionSupported(config.revision)) return result::kRevisionNotSupported;
  if (work_buffer_size < GetWorkBufferSize(config)) return result::kWorkBufferTooSmall;
  logf(LogLevel::info, "AudioRenderer", "Initializing with REV%d", static_cast<int>(RevisionNumber(config.revision)));

  config_ = config;
  behaviour_.SetUserRevision(config.revision);
  applet_resource_user_id_ = applet_resource_user_id;
  const uint64_t S = config.sample_count, M = config.mix_buffer_count, SM = config.sub_mix_count, MC = SM + 1,
                 V = config.voice_count, SK = config.sink_count, E = config.effect_count,
                 SI = config.splitter_count, SD = config.splitter_destination_count, MP = E + 4 * V;
  // Adds just the change against the count recorded before, so a repeated call doesn't count the
  // pools twice: going from 96 to 100 adds 4.
  MemoryPoolGauge().add(static_cast<int64_t>(MP) - memory_pool_count_);
  memory_pool_count_ = static_cast<uint32_t>(MP);
  work_buffer_ = std::move(work_buffer);
  std::fill(work_buffer_.begin(), work_buffer_.end(), uint8_t{0});
  work_buffer_pool_.cpu_address = work_buffer_address;
  work_buffer_pool_.size = work_buffer_size;
  work_buffer_pool_.dsp_address = work_buffer_address;

  // Walks the size the game declared, not that of the host copy, which may be smaller.
  Cursor cur{work_buffer_size};
  auto fail = [] { return result::kWorkBufferTooSmall; };
  if (S * (M + 6) == 0 || !cur.Take(4 * S * (M + 6), 1)) return fail();
  const uint64_t up_floats = 240 * (M + 6) * (SK + SM);
  if (up_floats == 0 || !cur.Take(4 * up_floats, 16)) return fail();
  // Worked out before Take moves pos; it matches the aligned offset Take will choose.
  const uint64_t depop_at = Up(cur.pos, 64);
  if (M == 0 || !cur.Take(4 * Up(M, 64), 64)) return fail();
  // The mix and depop buffers are the host copy's own, at their places.
  if (work_buffer_.size() < cur.pos) work_buffer_.resize(cur.pos, 0);
  // Taken after the resize, since growing the vector may move its storage. Later code must not
  // resize work_buffer_ while these pointers are in use.
  mix_buffers_ = reinterpret_cast<float*>(work_buffer_.data());
  mix_buffer_floats_ = S * (M + 6);
  depop_buffer_ = {reinterpret_cast<float*>(work_buffer_.data() + depop_at), static_cast<size_t>(M)};
  // Space is merely accounted for here; no host table is filled from it.
  if (behaviour_.Is(12) && SI != 0 && SD != 0 && !cur.Take(4 * SD * 32, 1)) return fail();
  if (V == 0 || !cur.Take(V * 536, 16)) return fail();
  voices_.assign(V, VoiceInfo{});
  if (!cur.Take(V * 4, 16)) return fail();
  sorted_voices_.assign(V, -1);
  if (!cur.Take(V * 208, 16)) return fail();
  channel_resources_.assign(V, VoiceChannelResource{});
  for (uint32_t i = 0; i < V; ++i) channel_resources_[i].id = i;
  if (!cur.Take(V * 216, 16)) return fail();
  voice_states_update_.assign(V, VoiceState{});
  // MC is 64 bits wide, so the largest sub mix count would give 2^32 mixes, which the cast below
  // would turn into 0.
  if (config.sub_mix_count == 0xFFFFFFFF || !cur.Take(MC * 2368, 16)) return fail();
  uint32_t effect_order = static_cast<uint32_t>(E);
  if (E != 0 && !cur.Take(MC * E * 4, 1)) effect_order = 0;  // the mixes get no order
  if (!cur.Take(MC * 4, 16)) return fail();
  const bool nodes = behaviour_.Is(2);
  if (nodes) {
    if (!cur.Take(12 * MC + 4 * MC * MC + Up(2 * MC * MC, 128), 1)) return fail();
    if (!cur.Take(Up(MC * MC, 64), 1)) return fail();
  }
  mix_context_.Initialize(static_cast<uint32_t>(MC), effect_order, nodes, behaviour_.Is(3));
  if (MP == 0 || !cur.Take(MP * 32, 16)) return fail();
  pools_.assign(MP, MemoryPoolInfo{});
  if (behaviour_.Is(2) && SI != 0 && SD != 0) {
    if (!cur.Take(SI * 32, 16)) return fail();
    if (!cur.Take(SD * (behaviour_.Is(12) ? 296 : 224), 16)) return fail();
  }
  splitter_context_.Initialize(behaviour_, static_cast<uint32_t>(SI), static_cast<uint32_t>(SD));
  process_handle_ = process_handle;
  // The upsamplers write into the host's copy of their area.
  upsampler_storage_.assign(up_floats, 0.0f);
  // The manager holds a span over the storage, so the storage must have its final size first.
  upsamplers_ = std::make_unique<UpsamplerManager>(std::span<float>(upsampler_storage_),
                                                   static_cast<uint32_t>(SK + SM));
  effects_.clear();
  for (uint32_t i = 0; i < E; ++i) effects_.push_back(std::make_unique<BaseEffect>());
  effect_biquad_states_.assign(E, EffectBiquadStates{});
  const size_t results = behaviour_.Is(9) ? E : 0;
  result_states_dsp_.assign(results, EffectResultState{});
  result_states_update_.assign(results, EffectResultState{});
  sinks_.clear();
  for (uint32_t i = 0; i < SK; ++i) sinks_.push_back(std::make_unique<BaseSink>());
  if (!cur.Take(V * 216, 16)) return fail();
  voice_states_dsp_.assign(V, VoiceState{});
  if (config.performance_frame_count != 0) {
    const uint32_t format = behaviour_.Is(5) ? 2 : 1;
    const uint32_t sum = static_cast<uint32_t>(SM + V + SK + E);
    const uint64_t bytes =
        static_cast<uint64_t>(PerformanceManagerGeneric::FrameSize(format, sum)) * (config.performance_frame_count + 1) +
        12;
    if (!cur.Take(bytes, 64)) return fail();
    performance_storage_.assign(bytes, 0);
    performance_ = std::make_unique<PerformanceManagerGeneric>(std::span<uint8_t>(performance_storage_), format, sum);
  }

  rendering_time_limit_ = 100;
  // Dropping needs the flag to be exactly 1 and execution mode 0.
  voice_drop_enabled_ = config.voice_drop_enabled == 1 && config.execution_mode == 0;
  frame_count_ = 0;
  voice_drop_parameter_ = 1.0f;
  const uint32_t n = RevisionNumber(config.revision);
  const uint32_t sc = config.sample_count, mb = config.mix_buffer_count;
  // Tested from the newest down, so gaps fall to the older estimator: 9 uses version 3, 7 uses
  // version 2 and 4 uses version 1.
  if (n >= 11) estimator_ = std::make_unique<CommandProcessingTimeEstimatorVersion5>(sc, mb);
  else if (n == 10) estimator_ = std::make_unique<CommandProcessingTimeEstimatorVersion4>(sc, mb);
  else if (n >= 8) estimator_ = std::make_unique<CommandProcessingTimeEstimatorVersion3>(sc, mb);
  else if (n >= 5) estimator_ = std::make_unique<CommandProcessingTimeEstimatorVersion2>(sc, mb);
  else estimator_ = std::make_unique<CommandProcessingTimeEstimatorVersion1>(sc, mb);
  return 0;
}

void AudioRenderSystem::EndFrameForUpdate() {
  std::lock_guard<std::mutex> guard(lock_);
  for (MemoryPoolInfo& pool : pools_) pool.in_use = false;
  for (VoiceInfo& v : voices_) {
    v.is_new = false;
    // The frame's commands read every mapped buffer of a playing voice.
    for (server::WaveBuffer& wb : v.wavebuffers) {
      // Passes the frame number before it is incremented below, so the buffers are marked with the
      // frame that reads them.
      if (v.in_use && !wb.sent_to_dsp) PoolMapper::Translate(wb.buffer, frame_count_);
    }
  }
  // Overwrites the update side's copy with the processor's; both were sized to the voice count.
  voice_states_update_ = voice_states_dsp_;
  for (auto& e : effects_) e->UpdateForCommandGeneration();
  for (auto& s : sinks_) s->UpdateForCommandGeneration();
  result_states_update_ = result_states_dsp_;
  ++frame_count_;
}

}  // namespace zolt::audren
