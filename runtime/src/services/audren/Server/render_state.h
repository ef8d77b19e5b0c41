// The state a renderer session keeps between updates: voices with their
// wave buffers, effect objects, mixes and splitters, sinks and the
// performance frames.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "services/audren/Dsp/voice_state.h"
#include "services/audren/Server/performance_manager.h"
#include "services/audren/Server/update_types.h"

namespace zolt::audren {

class UpsamplerManager;
struct UpsamplerInfo;
struct EffectStateHolder;

constexpr uint32_t kUnusedMixId = 0x7FFFFFFF;
constexpr uint32_t kMaxChannels = 6;
constexpr uint32_t kMaxMixBuffers = 24;

// ---- voices ----

struct VoiceChannelResource {
  uint32_t id = 0;
  std::array<float, kMaxMixBuffers> mix_volumes{};
  std::array<float, kMaxMixBuffers> prev_mix_volumes{};
  bool in_use = false;
};

namespace server {
struct WaveBuffer {
  AddressInfo buffer;
  AddressInfo context;
  int32_t start_offset = 0;
  int32_t end_offset = 0;
  bool loop = false;
  bool stream_ended = false;
  bool sent_to_dsp = true;
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  int32_t loop_count = 0;
};
}  // namespace server

struct VoiceInfo {
  enum PlayState : uint32_t { Started = 0, Stopped = 1, Stopping = 2, Paused = 3 };

  bool in_use = false;
  bool is_new = false;
  bool was_playing = false;
  uint8_t sample_format = 0;
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
  uint32_t id = 0;
  uint32_t node_id = 0;
  uint32_t mix_id = kUnusedMixId;
  uint32_t play_state = Stopped;
  uint32_t prev_play_state = Stopped;
  uint32_t priority = 255;
  uint32_t sorting_order = 0;
  float pitch = 0.0f;
  float volume = 0.0f;
  float prev_volume = 0.0f;
  std::array<BiquadFilterParameter, 2> biquads{};
  uint32_t wave_buffer_count = 0;
  uint32_t wave_buffer_index = 0;
  uint16_t flags = 0;
  AddressInfo data_source_context;
  std::array<server::WaveBuffer, 4> wavebuffers{};
  std::array<int32_t, kMaxChannels> channel_resource_ids{};
  int32_t splitter_id = -1;
  uint8_t src_quality = 0;
  bool voice_dropped = false;
  bool data_unmapped = false;
  bool buffer_unmapped = false;
  uint8_t flush_buffer_count = 0;
  // Whether each filter was enabled when its commands were last made.
  std::array<bool, 2> biquad_prev_enabled{};

  void Initialize() { *this = VoiceInfo{}; }
};

// ---- effects ----

struct EffectResultState {
  std::array<uint8_t, 128> bytes{};
};

enum class EffectType : uint8_t {
  Invalid = 0, Mix = 1, Aux = 2, Delay = 3, Reverb = 4, I3dl2Reverb = 5, BiquadFilter = 6, Limiter = 7,
  Capture = 8, Compressor = 9,
};

class BaseEffect {
 public:
  enum UsageState : uint8_t { UsageInvalid = 0, UsageNew = 1, UsageEnabled = 2, UsageDisabled = 3 };
  static constexpr size_t kParameterBytes = 160;

  virtual ~BaseEffect() = default;
  virtual EffectType TargetEffectType() const { return EffectType::Invalid; }
  virtual void UpdateForCommandGeneration() {}
  virtual void InitializeResultState(EffectResultState&) {}
  virtual void UpdateResultState(EffectResultState&, const EffectResultState&) {}
  virtual void Update(ErrorInfo&, const uint8_t* record, const PoolMapper&, bool version2) {
    (void)record;
    (void)version2;
  }
  // Only kinds with work buffers are asked; 0 for the others.
  virtual uint64_t GetWorkBuffer(int index, uint64_t frame) const;

  EffectType type = EffectType::Invalid;
  bool enabled = false;
  bool buffer_unmapped = false;
  UsageState usage = UsageInvalid;
  uint32_t mix_id = kUnusedMixId;
  int32_t processing_order = -1;
  std::array<AddressInfo, 2> workbuffers{};
  std::array<uint8_t, kParameterBytes> parameter{};
  // Derived ring addresses (auxiliary: send info, send ring, return info,
  // return ring; capture: info, ring, 0, 0).
  std::array<uint64_t, 4> rings{};
  // The ring size the current mapping was made for.
  uint32_t mapped_count_max = 0;
  uint8_t biquad_form = 2;
  // The DSP state of the state-keeping kinds, host memory shared with the
  // lists in flight; it goes with the slot's object.
  std::shared_ptr<EffectStateHolder> dsp_state;
};

// The biquad filter effect's per-channel states of one effect slot. They
// belong to the session, not to the slot's object: an update may replace
// the object while the last list still runs on them.
using EffectBiquadStates = std::array<BiquadFilterState, kMaxChannels>;

std::unique_ptr<BaseEffect> MakeEffect(uint8_t type, bool float_biquad);

// ---- mixes and splitters ----

struct MixInfo {
  static constexpr uint32_t kInvalidDistance = 0x80000000;

  float volume = 0.0f;
  uint32_t sample_rate = 0;
  uint32_t buffer_count = 0;
  bool in_use = false;
  uint32_t mix_id = kUnusedMixId;
  uint32_t node_id = 0;
  uint32_t buffer_offset = 0;
  uint32_t distance_from_final_mix = kInvalidDistance;
  int32_t dst_mix_id = static_cast<int32_t>(kUnusedMixId);
  int32_t dst_splitter_id = -1;
  bool long_size_pre_delay = false;
  std::array<std::array<float, kMaxMixBuffers>, kMaxMixBuffers> mix_volumes{};
  std::vector<int32_t> effect_order;
};

class EdgeMatrix {
 public:
  void Initialize(uint32_t n) {
    n_ = n;
    bits_.assign(static_cast<size_t>(n) * n, false);
  }
  uint32_t Count() const { return n_; }
  bool Connected(uint32_t from, uint32_t to) const { return bits_[static_cast<size_t>(from) * n_ + to]; }
  void Connect(uint32_t from, uint32_t to) { bits_[static_cast<size_t>(from) * n_ + to] = true; }
  void RemoveEdges(uint32_t from) {
    for (uint32_t j = 0; j < n_; ++j) bits_[static_cast<size_t>(from) * n_ + j] = false;
  }

 private:
  uint32_t n_ = 0;
  std::vector<bool> bits_;
};

// Depth-first post-order. The stack and result are sized for every push a
// dense graph makes (one per in-edge), not just one per node.
class NodeStates {
 public:
  void Initialize(uint32_t n);
  bool Sort(const EdgeMatrix& edges);
  std::span<const int32_t> Result() const { return {result_.data(), result_count_}; }

 private:
  uint32_t n_ = 0;
  std::vector<bool> discovered_, finished_;
  std::vector<int32_t> stack_;
  std::vector<int32_t> result_;
  uint32_t result_count_ = 0;
  void Reset();
};

struct SplitterDestination {
  int32_t id = 0;
  int32_t destination_mix_id = static_cast<int32_t>(kUnusedMixId);
  bool in_use = false;
  bool need_update = false;
  std::array<float, kMaxMixBuffers> mix_volumes{};
  std::array<float, kMaxMixBuffers> prev_mix_volumes{};
  SplitterDestination* next = nullptr;
  // Version 2 tables only.
  std::array<BiquadFilterParameter, 2> biquads{};
  std::array<bool, 2> biquad_prev_enabled{};
  // Filter 0 state, its saved state, filter 1 state, its saved state.
  std::array<BiquadFilterState, 4> biquad_states{};
};

struct SplitterInfo {
  int32_t id = 0;
  uint32_t sample_rate = 0;
  uint32_t destination_count = 0;
  bool has_new_connection = false;
  SplitterDestination* destinations = nullptr;

  SplitterDestination* GetData(uint32_t k) const {
    SplitterDestination* d = destinations;
    for (uint32_t i = 0; d != nullptr && i < k; ++i) d = d->next;
    return d;
  }
};

// Forward-only reader over the input; fails instead of reading past it.
struct SequenceReader {
  std::span<const uint8_t> data;
  size_t pos = 0;
  const uint8_t* Take(size_t n) {
    if (n > data.size() - pos) return nullptr;
    const uint8_t* p = data.data() + pos;
    pos += n;
    return p;
  }
  bool Skip(size_t n) { return Take(n) != nullptr; }
};

class SplitterContext {
 public:
  void Initialize(const BehaviourInfo& behaviour, uint32_t splitter_count, uint32_t destination_count);
  bool Update(SequenceReader& reader);
  bool UsingSplitter() const { return !infos_.empty() && !destinations_.empty(); }
  uint32_t InfoCount() const { return static_cast<uint32_t>(infos_.size()); }
  uint32_t DestinationCount() const { return static_cast<uint32_t>(destinations_.size()); }
  SplitterInfo* Info(int32_t id) {
    return id >= 0 && static_cast<uint32_t>(id) < infos_.size() ? &infos_[static_cast<size_t>(id)] : nullptr;
  }
  SplitterDestination& Destination(uint32_t i) { return destinations_[i]; }
  uint32_t DataFormat() const { return format_; }

 private:
  bool UpdateInfo(SplitterInfo& info, SequenceReader& reader, const uint8_t* head);
  bool UpdateData(SequenceReader& reader);

  std::vector<SplitterInfo> infos_;
  std::vector<SplitterDestination> destinations_;
  uint32_t format_ = 1;
  bool count_unlimited_ = false;
  bool reset_on_request_ = false;
  bool float_filters_ = false;
};

class MixContext {
 public:
  void Initialize(uint32_t mix_count, uint32_t effect_count, bool with_nodes, bool long_pre_delay);
  uint32_t Count() const { return static_cast<uint32_t>(mixes_.size()); }
  MixInfo& Mix(uint32_t i) { return mixes_[i]; }
  std::span<const int32_t> SortedOrder() const { return sorted_; }
  EdgeMatrix& Edges() { return edges_; }
  bool HasNodes() const { return has_nodes_; }
  // The node sort; false on a cycle, the sorted list kept.
  bool TSortInfo();
  void SortByDistance();
  void CalcMixBufferOffset();

 private:
  uint32_t DistanceOf(uint32_t i) const;

  std::vector<MixInfo> mixes_;
  std::vector<int32_t> sorted_;
  EdgeMatrix edges_;
  NodeStates nodes_;
  bool has_nodes_ = false;
};

// The distance sort on its own, for tests against a reference.
void SortMixesByDistance(std::span<int32_t> order, std::span<const uint32_t> distance_of_mix);

// ---- sinks ----

class BaseSink {
 public:
  virtual ~BaseSink() = default;
  virtual void CleanUp() {
    type = 0;
    in_use = false;
    buffer_unmapped = false;
  }
  virtual uint8_t TargetSinkType() const { return 0; }
  virtual void UpdateForCommandGeneration() {}
  virtual void Update(ErrorInfo&, const uint8_t* record, uint8_t* status, const PoolMapper&) {
    (void)record;
    (void)status;
  }

  uint8_t type = 0;
  bool in_use = false;
  bool buffer_unmapped = false;
  uint32_t node_id = 0;
};

class DeviceSink final : public BaseSink {
 public:
  explicit DeviceSink(UpsamplerManager* upsamplers) : upsamplers_(upsamplers) {}
  ~DeviceSink() override;
  void CleanUp() override;
  uint8_t TargetSinkType() const override { return 1; }
  void Update(ErrorInfo&, const uint8_t* record, uint8_t* status, const PoolMapper&) override;

  std::array<float, 4> downmix_coefficients{};
  std::array<uint8_t, 256> name{};
  uint32_t input_count = 0;
  std::array<uint8_t, kMaxChannels> inputs{};
  uint8_t kept_byte = 0;
  bool downmix_enabled = false;
  std::array<float, 4> record_coefficients{};
  UpsamplerInfo* upsampler = nullptr;

 private:
  UpsamplerManager* upsamplers_;
};

class CircularBufferSink final : public BaseSink {
 public:
  void CleanUp() override;
  uint8_t TargetSinkType() const override { return 2; }
  void UpdateForCommandGeneration() override;
  void Update(ErrorInfo&, const uint8_t* record, uint8_t* status, const PoolMapper&) override;

  uint64_t address = 0;
  uint32_t size = 0;
  uint32_t input_count = 0;
  uint32_t sample_count = 0;
  std::array<uint32_t, 2> kept_words{};
  std::array<uint8_t, kMaxChannels> inputs{};
  std::array<uint8_t, 2> kept_bytes{};
  uint32_t current_pos = 0;
  AddressInfo buffer;
  uint32_t last_pos = 0;
  uint32_t prev_pos = 0;

 private:
  void Take(const uint8_t* record);
};

// ---- performance ----

class PerformanceManagerGeneric final : public PerformanceManager {
 public:
  // Bytes of one frame for the counts of the configuration.
  static uint32_t FrameSize(uint32_t format, uint32_t entry_sum) {
    return format == 2 ? 2472 + 24 * entry_sum : 1640 + 16 * entry_sum;
  }
  PerformanceManagerGeneric(std::span<uint8_t> buffer, uint32_t format, uint32_t entry_sum);

  uint32_t CopyHistories(std::span<uint8_t> out) override;
  void SetTargetNodeId(int32_t node_id) override { target_node_id_ = node_id; }
  bool IsTargetNodeId(int32_t node_id) const override { return node_id == target_node_id_; }
  bool GetNextEntry(PerformanceEntryAddresses& addresses, PerformanceEntryType entry_type,
                    int32_t node_id) override;
  bool GetNextEntry(PerformanceEntryAddresses& addresses, PerformanceDetailType detail_type,
                    PerformanceEntryType entry_type, int32_t node_id) override;
  void TapFrame(bool frame_skipped, uint32_t voices_dropped, uint64_t list_time) override;

  uint32_t FrameBytes() const { return frame_size_; }
  uint32_t EntryCountMax() const { return entry_max_; }
  uint32_t HistoryFrameCount() const { return history_count_; }

 private:
  static constexpr uint32_t kMaxDetails = 100;
  uint32_t HeaderSize() const { return format_ == 2 ? 48 : 24; }
  uint32_t EntrySize() const { return format_ == 2 ? 24 : 16; }
  uint8_t* Frame(uint32_t slot) { return buffer_.data() + static_cast<size_t>(slot + 1) * frame_size_; }

  std::span<uint8_t> buffer_;
  uint32_t format_;
  uint32_t frame_size_;
  uint32_t history_count_;
  uint32_t entry_max_;
  int32_t target_node_id_ = 0;
  uint32_t entries_claimed_ = 0;
  uint32_t details_claimed_ = 0;
  uint32_t write_index_ = 0;
  uint32_t read_index_ = 0;
  uint32_t frame_index_ = 0;
};

}  // namespace zolt::audren
