// Applies one game update to a session and writes the status output. The
// input is read strictly forward and nothing is read or written past either
// buffer: a short buffer answers "malformed" like any other bad section.
#include <chrono>
#include <cstdio>

#include "kernel/mem.h"
#include "services/audren/Server/audio_render_system.h"

namespace zolt::audren {

namespace {
constexpr size_t kHeaderSize = 64;
constexpr uint32_t kVoiceV1 = 0x170, kVoiceV2 = 0x188;
constexpr uint32_t kEffectRecord = 0xC0, kMixRecord = 0x930, kSinkRecord = 0x140;

// Header offsets (input).
enum In : size_t {
  kInBehaviour = 0x04, kInPools = 0x08, kInVoices = 0x0C, kInChannels = 0x10, kInEffects = 0x14, kInMixes = 0x18,
  kInSinks = 0x1C, kInPerformance = 0x20, kInSplitters = 0x24, kInTotal = 0x3C,
};
// Header offsets (output).
enum Out : size_t {
  kOutRevision = 0x00, kOutErrors = 0x04, kOutPools = 0x08, kOutVoices = 0x0C, kOutEffects = 0x14, kOutSinks = 0x1C,
  kOutPerformance = 0x20, kOutRendererInfo = 0x28, kOutTotal = 0x3C,
};

uint64_t AdpcmBytes(uint64_t samples) {
  uint64_t bytes = 8 * (samples / 14);
  const uint64_t r = samples % 14;
  if (r != 0) bytes += 1 + (r + 1) / 2;
  return bytes;
}
}  // namespace

bool PoolMapper::Map(AddressInfo& info, uint64_t address, uint64_t size, ErrorInfo& error) const {
  info.Setup(address, size);
  if (address != 0) {
    for (MemoryPoolInfo& pool : pools_) {
      if (pool.size != 0 && pool.Contains(address, size)) {
        info.pool = &pool;
        return true;
      }
    }
  }
  // Forced mapping hands the game's address to the mixing side directly,
  // so only committed guest memory is taken.
  const bool readable = address != 0 && mem::is_mapped(address, size == 0 ? 1 : size);
  if (forced_ && readable) info.forced_address = address;
  error = {result::kInvalidAddressInfo, 0, address};
  return forced_;
}

uint64_t PoolMapper::Translate(const AddressInfo& info, uint64_t frame) {
  MemoryPoolInfo* pool = info.pool;
  if (pool == nullptr || pool->dsp_address == 0) return info.forced_address;
  pool->in_use = true;
  if (frame == kCheckNow || pool->checked_frame != frame) {
    pool->checked_frame = frame;
    pool->range_mapped = mem::is_mapped(pool->cpu_address, pool->size);
  }
  if (!pool->range_mapped || !pool->Contains(info.cpu_address, info.size)) return 0;
  return pool->dsp_address + (info.cpu_address - pool->cpu_address);
}

class StateUpdater {
 public:
  StateUpdater(AudioRenderSystem& sys, std::span<uint8_t> output, std::span<const uint8_t> input)
      : sys_(sys), behaviour_(sys.behaviour_), out_(output) {
    reader_.data = input;
  }

  uint32_t Run(std::span<uint8_t> performance);

 private:
  // Reserves the next n output bytes; null when the output has no room.
  uint8_t* Reserve(size_t n) {
    if (n > out_.size() - used_) return nullptr;
    uint8_t* p = out_.data() + used_;
    used_ += n;
    return p;
  }
  uint32_t InSize(size_t field) const { return Load<uint32_t>(in_header_, field); }
  void AddOut(size_t field, uint32_t size) {
    Store<uint32_t>(out_.data(), field, size);
    Store<uint32_t>(out_.data(), kOutTotal, Load<uint32_t>(out_.data(), kOutTotal) + size);
  }
  // Moves the read position to a section's declared end.
  bool SeekSection(size_t start, uint32_t size) {
    if (size > reader_.data.size() - start) return false;
    reader_.pos = start + size;
    return true;
  }

  uint32_t UpdateMemoryPools();
  uint32_t UpdateChannelResources();
  uint32_t UpdateVoices(const PoolMapper& mapper);
  uint32_t UpdateVoice(VoiceInfo& voice, const uint8_t* rec, bool v2, const PoolMapper& mapper, uint8_t* status);
  void UpdateWaveBuffer(VoiceInfo& voice, server::WaveBuffer& wb, const uint8_t* rec, uint8_t format, bool& held,
                        const PoolMapper& mapper, std::vector<ErrorInfo>& errors);
  uint32_t UpdateEffects(const PoolMapper& mapper);
  uint32_t UpdateMixes();
  uint32_t UpdateSinks(const PoolMapper& mapper);
  uint32_t UpdatePerformanceBuffer(std::span<uint8_t> performance);
  uint32_t UpdateErrorInfo();
  uint32_t UpdateRendererInfo();
  uint32_t CheckConsumedSize();

  AudioRenderSystem& sys_;
  BehaviourInfo& behaviour_;
  std::span<uint8_t> out_;
  size_t used_ = 0;
  SequenceReader reader_;
  uint8_t in_header_[kHeaderSize]{};
};

uint32_t StateUpdater::Run(std::span<uint8_t> performance) {
  const uint8_t* header = reader_.Take(kHeaderSize);
  if (header == nullptr || Reserve(kHeaderSize) == nullptr) return result::kInvalidUpdateInfo;
  std::memcpy(in_header_, header, kHeaderSize);
  Store<uint32_t>(out_.data(), kOutRevision, behaviour_.UserRevision());
  Store<uint32_t>(out_.data(), kOutTotal, kHeaderSize);

  const uint8_t* behaviour = reader_.Take(16);
  if (behaviour == nullptr) return result::kInvalidUpdateInfo;
  const uint32_t revision = Load<uint32_t>(behaviour, 0);
  if (!RevisionSupported(revision) || revision != behaviour_.UserRevision()) return result::kInvalidUpdateInfo;
  behaviour_.ClearErrors();
  behaviour_.SetFlags(Load<uint64_t>(behaviour, 8));
  if (InSize(kInBehaviour) != 16) return result::kInvalidUpdateInfo;

  if (uint32_t r = UpdateMemoryPools()) return r;
  if (uint32_t r = UpdateChannelResources()) return r;
  const PoolMapper mapper(sys_.process_handle_, sys_.pools_, behaviour_.ForcedMapping());
  if (uint32_t r = UpdateVoices(mapper)) return r;
  if (uint32_t r = UpdateEffects(mapper)) return r;
  if (behaviour_.Is(2)) {
    const size_t start = reader_.pos;
    if (!sys_.splitter_context_.Update(reader_)) return result::kInvalidUpdateInfo;
    if (!SeekSection(start, InSize(kInSplitters))) return result::kInvalidUpdateInfo;
  }
  if (uint32_t r = UpdateMixes()) return r;
  if (uint32_t r = UpdateSinks(mapper)) return r;
  if (uint32_t r = UpdatePerformanceBuffer(performance)) return r;
  if (uint32_t r = UpdateErrorInfo()) return r;
  if (behaviour_.Is(5)) {
    if (uint32_t r = UpdateRendererInfo()) return r;
  }
  return CheckConsumedSize();
}

uint32_t StateUpdater::UpdateMemoryPools() {
  const uint32_t count = static_cast<uint32_t>(sys_.pools_.size());
  if (InSize(kInPools) != count * 32u) return result::kInvalidUpdateInfo;
  for (MemoryPoolInfo& pool : sys_.pools_) {
    const uint8_t* rec = reader_.Take(32);
    uint8_t* status = Reserve(16);
    if (rec == nullptr || status == nullptr) return result::kInvalidUpdateInfo;
    const uint64_t address = Load<uint64_t>(rec, 0);
    const uint64_t size = Load<uint64_t>(rec, 8);
    const uint32_t state = Load<uint32_t>(rec, 16);
    using S = MemoryPoolInfo::State;
    if (state != static_cast<uint32_t>(S::RequestAttach) && state != static_cast<uint32_t>(S::RequestDetach)) continue;
    if (address == 0 || size == 0 || address % 4096 != 0 || size % 4096 != 0) return result::kInvalidUpdateInfo;
    if (state == static_cast<uint32_t>(S::RequestAttach)) {
      // The mixing side reads through the pool directly: only committed
      // guest memory may be attached.
      if (!mem::is_mapped(address, size)) return result::kInvalidUpdateInfo;
      pool.cpu_address = pool.dsp_address = address;
      pool.size = size;
      pool.checked_frame = ~uint64_t{0};
      Store<uint32_t>(status, 0, static_cast<uint32_t>(S::Attached));
      continue;
    }
    if (pool.cpu_address != address || pool.size != size) return result::kInvalidUpdateInfo;
    if (pool.in_use) {
      std::fprintf(stderr, "Unmap of memory pool (address: 0x%llx, size 0x%llx) failed!\n",
                   static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
      continue;
    }
    pool.cpu_address = pool.dsp_address = 0;
    pool.size = 0;
    Store<uint32_t>(status, 0, static_cast<uint32_t>(S::Detached));
  }
  AddOut(kOutPools, count * 16);
  return 0;
}

uint32_t StateUpdater::UpdateChannelResources() {
  const uint32_t count = static_cast<uint32_t>(sys_.channel_resources_.size());
  if (InSize(kInChannels) != count * 0x70u) return result::kInvalidUpdateInfo;
  for (VoiceChannelResource& res : sys_.channel_resources_) {
    const uint8_t* rec = reader_.Take(0x70);
    if (rec == nullptr) return result::kInvalidUpdateInfo;
    res.id = Load<uint32_t>(rec, 0);
    std::memcpy(res.mix_volumes.data(), rec + 4, sizeof(res.mix_volumes));
    res.in_use = rec[100] != 0;
  }
  return 0;
}

uint32_t StateUpdater::UpdateVoices(const PoolMapper& mapper) {
  const bool v2 = behaviour_.Is(15);
  const uint32_t record = v2 ? kVoiceV2 : kVoiceV1;
  const uint32_t count = static_cast<uint32_t>(sys_.voices_.size());
  if (InSize(kInVoices) != count * record) return result::kInvalidUpdateInfo;
  const size_t start = reader_.pos;
  for (VoiceInfo& voice : sys_.voices_) voice.in_use = false;
  for (VoiceInfo& voice : sys_.voices_) {
    const uint8_t* rec = reader_.Take(record);
    uint8_t* status = Reserve(16);
    if (rec == nullptr || status == nullptr) return result::kInvalidUpdateInfo;
    if (rec[0x09] != 1) continue;
    if (uint32_t r = UpdateVoice(voice, rec, v2, mapper, status)) return r;
  }
  AddOut(kOutVoices, count * 16);
  reader_.pos = start + InSize(kInVoices);
  return 0;
}

uint32_t StateUpdater::UpdateVoice(VoiceInfo& voice, const uint8_t* rec, bool v2, const PoolMapper& mapper,
                                   uint8_t* status) {
  const size_t o = v2 ? 0x18 : 0;  // shift of the fields after the filters
  const uint8_t play = rec[0x0A];
  const uint8_t format = rec[0x0B];
  const uint32_t channels = Load<uint32_t>(rec, 0x18);
  const uint8_t quality = rec[0x15E + o];
  // Values the mixing side cannot serve end the update instead of reaching
  // its fault path.
  if (play > 2 || (format != 2 && format != 5 && format != 6) || quality > 2 || channels == 0 ||
      channels > kMaxChannels)
    return result::kInvalidUpdateInfo;
  std::array<int32_t, kMaxChannels> ids{};
  std::memcpy(ids.data(), rec + 0x140 + o, sizeof(ids));
  const size_t resources = sys_.channel_resources_.size();
  for (uint32_t c = 0; c < channels; ++c) {
    if (ids[c] < 0 || static_cast<size_t>(ids[c]) >= resources) return result::kInvalidUpdateInfo;
  }

  const bool is_new = (rec[0x08] & 1) != 0;
  if (is_new) voice.Initialize();

  // Parameters.
  voice.in_use = true;
  voice.id = Load<uint32_t>(rec, 0x00);
  voice.node_id = Load<uint32_t>(rec, 0x04);
  voice.prev_play_state = voice.play_state;
  if (play == 0) voice.play_state = VoiceInfo::Started;
  else if (play == 2) voice.play_state = VoiceInfo::Paused;
  else voice.play_state = voice.play_state == VoiceInfo::Stopped ? VoiceInfo::Stopped : VoiceInfo::Stopping;
  voice.src_quality = quality;
  voice.priority = Load<uint32_t>(rec, 0x10);
  voice.sorting_order = Load<uint32_t>(rec, 0x14);
  voice.sample_rate = Load<uint32_t>(rec, 0x0C);
  voice.sample_format = format;
  voice.channel_count = channels;
  voice.pitch = Load<float>(rec, 0x1C);
  voice.volume = Load<float>(rec, 0x20);
  if (v2) {
    voice.biquads[0] = ReadBiquadFloat(rec + 0x24);
    voice.biquads[1] = ReadBiquadFloat(rec + 0x3C);
  } else {
    voice.biquads[0] = ReadBiquadFixed(rec + 0x24);
    voice.biquads[1] = ReadBiquadFixed(rec + 0x30);
  }
  voice.wave_buffer_count = Load<uint32_t>(rec, 0x3C + o);
  voice.wave_buffer_index = Load<uint32_t>(rec, 0x40 + o);
  if (behaviour_.Is(5)) voice.flush_buffer_count = static_cast<uint8_t>(voice.flush_buffer_count + rec[0x159 + o]);
  voice.mix_id = Load<uint32_t>(rec, 0x58 + o);
  voice.splitter_id = behaviour_.Is(2) ? Load<int32_t>(rec, 0x5C + o) : -1;
  voice.channel_resource_ids = ids;
  voice.flags = behaviour_.Is(5) ? Load<uint16_t>(rec, 0x15C + o) : 0;
  if (rec[0x158 + o] == 1) voice.voice_dropped = false;

  const uint64_t ctx_address = Load<uint64_t>(rec, 0x48 + o);
  const uint64_t ctx_size = Load<uint64_t>(rec, 0x50 + o);
  if (ctx_address != voice.data_source_context.cpu_address || ctx_size != voice.data_source_context.size) {
    ErrorInfo error;
    if (mapper.Map(voice.data_source_context, ctx_address, ctx_size, error) && error.error_code == 0) {
      voice.data_unmapped = false;
    } else {
      behaviour_.AppendError(error);
      voice.data_unmapped = !mapper.Forced();
    }
  }

  // Wave buffers.
  VoiceState& first = sys_.voice_states_update_[static_cast<size_t>(ids[0])];
  if (is_new) {
    for (server::WaveBuffer& wb : voice.wavebuffers) wb = server::WaveBuffer{};
    for (uint32_t c = 0; c < channels; ++c) sys_.voice_states_update_[static_cast<size_t>(ids[c])].held = {};
  }
  std::vector<ErrorInfo> errors;
  for (size_t j = 0; j < 4; ++j) {
    UpdateWaveBuffer(voice, voice.wavebuffers[j], rec + 0x60 + o + 56 * j, format, first.held[j], mapper, errors);
  }
  for (const ErrorInfo& e : errors) behaviour_.AppendError(e);

  // Status.
  if (is_new || voice.is_new) {
    voice.is_new = true;
    return 0;
  }
  Store<uint64_t>(status, 0, first.played_sample_count);
  Store<uint32_t>(status, 8, first.consumed);
  status[12] = voice.voice_dropped ? 1 : 0;
  return 0;
}

void StateUpdater::UpdateWaveBuffer(VoiceInfo& voice, server::WaveBuffer& wb, const uint8_t* rec, uint8_t format,
                                    bool& held, const PoolMapper& mapper, std::vector<ErrorInfo>& errors) {
  if (!held && wb.sent_to_dsp && wb.buffer.cpu_address != 0) wb.buffer.Clear();
  if (rec[0x1A] == 1 && !voice.buffer_unmapped) return;

  const uint64_t address = Load<uint64_t>(rec, 0x00);
  const uint64_t size = Load<uint64_t>(rec, 0x08);
  const uint64_t start = Load<uint32_t>(rec, 0x10);
  const uint64_t end = Load<uint32_t>(rec, 0x14);
  bool ok;
  if (format == 2) ok = size >= start * 2 && size >= end * 2;
  else if (format == 5) ok = size >= start * 4 && size >= end * 4;
  else ok = size >= AdpcmBytes(start) && size >= AdpcmBytes(end);
  if (!ok) {
    errors.push_back({result::kInvalidAddressInfo, 0, address});
    return;
  }

  wb.sent_to_dsp = false;
  wb.start_offset = Load<int32_t>(rec, 0x10);
  wb.end_offset = Load<int32_t>(rec, 0x14);
  wb.loop = rec[0x18] != 0;
  wb.stream_ended = rec[0x19] != 0;
  wb.loop_start = Load<uint32_t>(rec, 0x30);
  wb.loop_end = Load<uint32_t>(rec, 0x34);
  wb.loop_count = Load<int32_t>(rec, 0x1C);
  ErrorInfo error;
  if (mapper.Map(wb.buffer, address, size, error) && error.error_code == 0) {
    voice.buffer_unmapped = false;
  } else {
    errors.push_back(error);
    voice.buffer_unmapped = !mapper.Forced();
  }
  const uint64_t ctx_address = Load<uint64_t>(rec, 0x20);
  if (format == 6 && behaviour_.Is(2) && ctx_address != 0) {
    ErrorInfo ctx_error;
    if (!mapper.Map(wb.context, ctx_address, Load<uint64_t>(rec, 0x28), ctx_error) || ctx_error.error_code != 0) {
      errors.push_back(ctx_error);
      if (!mapper.Forced()) voice.buffer_unmapped = true;
    }
  } else {
    wb.context.Clear();
  }
}

uint32_t StateUpdater::UpdateEffects(const PoolMapper& mapper) {
  const bool v2 = behaviour_.Is(9);
  const uint32_t count = static_cast<uint32_t>(sys_.effects_.size());
  if (InSize(kInEffects) != count * kEffectRecord) return result::kInvalidUpdateInfo;
  const size_t start = reader_.pos;
  const size_t status_size = v2 ? 144 : 16;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* rec = reader_.Take(kEffectRecord);
    uint8_t* status = Reserve(status_size);
    if (rec == nullptr || status == nullptr) return result::kInvalidUpdateInfo;
    if (rec[0] > 9) return result::kInvalidUpdateInfo;
    std::unique_ptr<BaseEffect>& effect = sys_.effects_[i];
    if (static_cast<uint8_t>(effect->TargetEffectType()) != rec[0]) effect = MakeEffect(rec[0], behaviour_.Is(15));
    ErrorInfo error;
    effect->Update(error, rec, mapper, v2);
    if (error.error_code != 0) behaviour_.AppendError(error);
    if (sys_.started_) status[0] = effect->usage == BaseEffect::UsageDisabled ? 4 : 3;
    else status[0] = effect->usage == BaseEffect::UsageNew ? 3 : 4;
    if (v2 && i < sys_.result_states_update_.size()) {
      if (rec[1] == 1) {
        effect->InitializeResultState(sys_.result_states_dsp_[i]);
        effect->InitializeResultState(sys_.result_states_update_[i]);
      }
      EffectResultState out;
      effect->UpdateResultState(out, sys_.result_states_update_[i]);
      std::memcpy(status + 16, out.bytes.data(), out.bytes.size());
    }
  }
  AddOut(kOutEffects, count * static_cast<uint32_t>(status_size));
  reader_.pos = start + InSize(kInEffects);
  return 0;
}

uint32_t StateUpdater::UpdateMixes() {
  MixContext& mixes = sys_.mix_context_;
  const uint32_t mix_count = mixes.Count();
  uint32_t n = mix_count;
  uint64_t expected = static_cast<uint64_t>(n) * kMixRecord;
  if (behaviour_.Is(7)) {
    const uint8_t* head = reader_.Take(32);
    if (head == nullptr) return result::kInvalidUpdateInfo;
    n = Load<uint32_t>(head, 4);
    expected = static_cast<uint64_t>(n) * kMixRecord + 32;
  }
  if (InSize(kInMixes) != expected) return result::kInvalidUpdateInfo;
  if (expected - (behaviour_.Is(7) ? 32 : 0) > reader_.data.size() - reader_.pos) return result::kInvalidUpdateInfo;
  const uint8_t* records = reader_.data.data() + reader_.pos;

  // Check every record before taking any.
  uint64_t buffers = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* rec = records + static_cast<size_t>(i) * kMixRecord;
    if (rec[0x0C] == 0) continue;
    const uint32_t id = Load<uint32_t>(rec, 0x10);
    const uint32_t dst = Load<uint32_t>(rec, 0x924);
    const uint32_t buffer_count = Load<uint32_t>(rec, 0x08);
    // Every mix index must name a table entry; a mix owns at most 24 buffers.
    if (behaviour_.Is(7) ? id >= mix_count : i >= mix_count) return result::kInvalidUpdateInfo;
    if (id != 0 && dst != kUnusedMixId && dst >= mix_count) return result::kInvalidUpdateInfo;
    if (buffer_count > kMaxMixBuffers) return result::kInvalidUpdateInfo;
    buffers += buffer_count;
  }
  if (buffers > sys_.config_.mix_buffer_count) return result::kInvalidUpdateInfo;

  bool changed = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* rec = records + static_cast<size_t>(i) * kMixRecord;
    const bool rec_in_use = rec[0x0C] != 0;
    const uint32_t index = behaviour_.Is(7) ? Load<uint32_t>(rec, 0x10) : i;
    if (index >= mix_count) continue;  // unused record naming no mix
    MixInfo& mix = mixes.Mix(index);
    if (rec_in_use != mix.in_use) {
      mix.in_use = rec_in_use;
      changed = true;
      if (rec_in_use) std::fill(mix.effect_order.begin(), mix.effect_order.end(), -1);
      else continue;
    }
    if (!mix.in_use) continue;
    mix.volume = Load<float>(rec, 0x00);
    mix.sample_rate = Load<uint32_t>(rec, 0x04);
    mix.buffer_count = Load<uint32_t>(rec, 0x08);
    mix.mix_id = Load<uint32_t>(rec, 0x10);
    mix.node_id = Load<uint32_t>(rec, 0x18);
    std::memcpy(mix.mix_volumes.data(), rec + 0x24, sizeof(mix.mix_volumes));
    const int32_t dst = Load<int32_t>(rec, 0x924);
    const int32_t splitter = Load<int32_t>(rec, 0x928);
    bool conn_changed;
    if (behaviour_.Is(2)) {
      SplitterContext& sc = sys_.splitter_context_;
      SplitterInfo* old = sc.Info(mix.dst_splitter_id);
      const bool dirty = old != nullptr && old->has_new_connection;
      conn_changed = !(dst == mix.dst_mix_id && splitter == mix.dst_splitter_id && !dirty);
      if (conn_changed && mix.mix_id < mix_count) {
        EdgeMatrix& edges = mixes.Edges();
        edges.RemoveEdges(mix.mix_id);
        if (dst == static_cast<int32_t>(kUnusedMixId) && splitter != -1) {
          if (SplitterInfo* info = sc.Info(splitter)) {
            for (uint32_t k = 0; k < info->destination_count; ++k) {
              SplitterDestination* d = info->GetData(k);
              if (d != nullptr && static_cast<uint32_t>(d->destination_mix_id) < mix_count)
                edges.Connect(mix.mix_id, static_cast<uint32_t>(d->destination_mix_id));
            }
          }
        } else if (static_cast<uint32_t>(dst) < mix_count) {
          edges.Connect(mix.mix_id, static_cast<uint32_t>(dst));
        }
      }
      if (conn_changed) {
        mix.dst_mix_id = dst;
        mix.dst_splitter_id = splitter;
      }
    } else {
      conn_changed = dst != mix.dst_mix_id;
      mix.dst_mix_id = dst;
      mix.dst_splitter_id = -1;
    }
    std::fill(mix.effect_order.begin(), mix.effect_order.end(), -1);
    for (uint32_t j = 0; j < sys_.effects_.size(); ++j) {
      const BaseEffect& effect = *sys_.effects_[j];
      if (effect.mix_id != mix.mix_id) continue;
      const uint32_t p = static_cast<uint32_t>(effect.processing_order);
      if (p >= mix.effect_order.size()) break;
      mix.effect_order[p] = static_cast<int32_t>(j);
    }
    changed |= conn_changed;
  }
  reader_.pos += static_cast<size_t>(n) * kMixRecord;
  if (!changed) return 0;
  if (behaviour_.Is(2) && sys_.splitter_context_.UsingSplitter() && mixes.HasNodes()) {
    if (!mixes.TSortInfo()) return result::kInvalidMixSorting;
  } else {
    mixes.SortByDistance();
  }
  mixes.CalcMixBufferOffset();
  return 0;
}

uint32_t StateUpdater::UpdateSinks(const PoolMapper& mapper) {
  const uint32_t count = static_cast<uint32_t>(sys_.sinks_.size());
  if (InSize(kInSinks) != count * kSinkRecord) return result::kInvalidUpdateInfo;
  const size_t start = reader_.pos;
  for (std::unique_ptr<BaseSink>& sink : sys_.sinks_) {
    const uint8_t* rec = reader_.Take(kSinkRecord);
    uint8_t* status = Reserve(32);
    if (rec == nullptr || status == nullptr) return result::kInvalidUpdateInfo;
    if (rec[0] > 2 || (rec[0] == 1 && Load<uint32_t>(rec, 0x120) > kMaxChannels) ||
        (rec[0] == 2 && Load<uint32_t>(rec, 0x2C) > kMaxChannels))
      return result::kInvalidUpdateInfo;
    if (rec[0] != sink->TargetSinkType()) {
      sink->CleanUp();
      std::unique_ptr<BaseSink> fresh;
      if (rec[0] == 1) {
        fresh = std::make_unique<DeviceSink>(sys_.upsamplers_.get());
        fresh->CleanUp();
      } else if (rec[0] == 2) {
        fresh = std::make_unique<CircularBufferSink>();
      } else {
        fresh = std::make_unique<BaseSink>();
      }
      fresh->type = rec[0];
      fresh->in_use = false;
      sink = std::move(fresh);
    }
    ErrorInfo error;
    sink->Update(error, rec, status, mapper);
    if (error.error_code != 0) behaviour_.AppendError(error);
  }
  AddOut(kOutSinks, count * 32);
  reader_.pos = start + InSize(kInSinks);
  return 0;
}

uint32_t StateUpdater::UpdatePerformanceBuffer(std::span<uint8_t> performance) {
  if (InSize(kInPerformance) != 16) return result::kInvalidUpdateInfo;
  const uint8_t* rec = reader_.Take(16);
  uint8_t* out = Reserve(16);
  if (rec == nullptr || out == nullptr) return result::kInvalidUpdateInfo;
  if (PerformanceManagerGeneric* perf = sys_.performance_.get()) {
    Store<uint32_t>(out, 0, perf->CopyHistories(performance));
    perf->SetTargetNodeId(Load<int32_t>(rec, 0));
  }
  AddOut(kOutPerformance, 16);
  return 0;
}

uint32_t StateUpdater::UpdateErrorInfo() {
  uint8_t* out = Reserve(176);
  if (out == nullptr) return result::kInvalidUpdateInfo;
  std::memcpy(out, behaviour_.Errors().data(), sizeof(ErrorInfo) * BehaviourInfo::kMaxErrors);
  Store<uint32_t>(out, 0xA0, behaviour_.ErrorCount());
  AddOut(kOutErrors, 176);
  return 0;
}

uint32_t StateUpdater::UpdateRendererInfo() {
  uint8_t* out = Reserve(16);
  if (out == nullptr) return result::kInvalidUpdateInfo;
  Store<uint64_t>(out, 0, sys_.frame_count_);
  AddOut(kOutRendererInfo, 16);
  return 0;
}

uint32_t StateUpdater::CheckConsumedSize() {
  const uint32_t in_total = InSize(kInTotal);
  if (reader_.pos != in_total) {
    std::fprintf(stderr, "Consumed input size mismatch (got %lld expected %u)\n",
                 static_cast<long long>(reader_.pos), in_total);
    return result::kInvalidUpdateInfo;
  }
  const uint32_t out_total = Load<uint32_t>(out_.data(), kOutTotal);
  if (used_ != out_total) {
    std::fprintf(stderr, "Consumed output size mismatch (got %lld expected %u)\n", static_cast<long long>(used_),
                 out_total);
    return result::kInvalidUpdateInfo;
  }
  return 0;
}

uint32_t AudioRenderSystem::Update(std::span<uint8_t> output, std::span<uint8_t> performance,
                                   std::span<const uint8_t> input) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto begin = std::chrono::steady_clock::now();
  std::fill(output.begin(), output.end(), uint8_t{0});
  StateUpdater updater(*this, output, input);
  const uint32_t r = updater.Run(performance);
  if (r != 0) return r;
  // The game waits on the event for the next frame's list, not this one.
  if (event_ != nullptr) event_->Clear();
  TrackUsage();
  if (usage_.updates % 2000 == 0) LogUsage();
  const auto end = std::chrono::steady_clock::now();
  auto ticks = [](std::chrono::steady_clock::time_point t) {
    const uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    return ns * 192 / 10000;
  };
  update_ticks_ += ticks(end) - ticks(begin);
  return 0;
}

void AudioRenderSystem::TrackUsage() {
  Usage& u = usage_;
  ++u.updates;
  uint32_t voices = 0, effects = 0;
  static constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
  for (const VoiceInfo& v : voices_) {
    if (!v.in_use || v.play_state != VoiceInfo::Started || v.wave_buffer_count == 0) continue;
    if (v.sample_format < 8) ++u.by_format[v.sample_format];
    size_t bucket = 8;
    for (size_t i = 0; i < 8; ++i) {
      if (kRates[i] == v.sample_rate) bucket = i;
    }
    ++u.by_rate[bucket];
    if (v.channel_count < 32) u.channel_mask |= 1u << v.channel_count;
    ++u.active_voices;
    if (v.voice_dropped) ++u.dropped_voices;
    ++voices;
  }
  for (const auto& e : effects_) {
    if (!e->enabled) continue;
    u.effect_mask |= 1u << static_cast<uint32_t>(e->type);
    ++u.active_effects;
    ++effects;
  }
  u.peak_voices = std::max(u.peak_voices, voices);
  u.peak_effects = std::max(u.peak_effects, effects);
}

}  // namespace zolt::audren
