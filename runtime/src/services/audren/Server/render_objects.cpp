// Effect objects, mix ordering, splitters, sinks and the performance frames.
#include <algorithm>
#include <cstring>

#include "services/audren/Dsp/effect_state.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/render_state.h"

namespace zolt::audren {

// ---- effects ----

uint64_t BaseEffect::GetWorkBuffer(int, uint64_t) const { return 0; }

namespace {

// How many bytes of the parameter block a kind copies, and where its
// parameter status byte lives (-1: none).
struct KindInfo {
  size_t bytes;
  int status;
};
// Indexed by the EffectType value. Each status offset lies within the bytes copied: row 3 copies
// 53 bytes and its status at 0x34 is the last of them.
constexpr KindInfo kKinds[10] = {{0, -1}, {148, -1}, {108, -1}, {53, 0x34}, {65, 0x40},
                                 {73, 0x48}, {40, 0x25}, {68, 0x40}, {108, -1}, {56, 0x34}};

// Maps the work buffer when the record is marked new (rec[1] is 1) or an earlier attempt failed.
// The address is read at 0x08 and the size at 0x10. A failure leaves buffer_unmapped set, so the
// next Update tries again, unless the mapper is forced.
void MapWhenNeeded(BaseEffect& e, const uint8_t* rec, const PoolMapper& mapper, ErrorInfo& error) {
  if (!e.buffer_unmapped && rec[1] != 1) return;
  e.usage = BaseEffect::UsageNew;
  const int status = kKinds[static_cast<size_t>(e.type)].status;
  // Status 0 marks the parameters as fresh; it stays until UpdateForCommandGeneration writes 2.
  if (status >= 0) e.parameter[static_cast<size_t>(status)] = 0;
  const bool ok = mapper.Map(e.workbuffers[0], Load<uint64_t>(rec, 0x08), Load<uint64_t>(rec, 0x10), error);
  if (ok && error.error_code == 0) e.buffer_unmapped = false;
  else e.buffer_unmapped = !mapper.Forced();
}

// Has neither a work buffer nor a status byte, so its update cannot fail and ignores the mapper.
class MixEffect final : public BaseEffect {
 public:
  EffectType TargetEffectType() const override { return EffectType::Mix; }
  void Update(ErrorInfo&, const uint8_t* rec, const PoolMapper&, bool) override {
    mix_id = Load<uint32_t>(rec, 0x04);
    processing_order = Load<int32_t>(rec, 0x18);
    std::memcpy(parameter.data(), rec + 0x20, 148);
    enabled = rec[2] != 0;
  }
  void UpdateForCommandGeneration() override { usage = enabled ? UsageEnabled : UsageDisabled; }
};

// Delay, reverb and 3D reverb share their update.
class StateEffect : public BaseEffect {
 public:
  explicit StateEffect(EffectType t) : kind_(t) {}
  EffectType TargetEffectType() const override { return kind_; }
  void Update(ErrorInfo& error, const uint8_t* rec, const PoolMapper& mapper, bool) override {
    const uint8_t* block = rec + 0x20;
    auto valid = [](uint16_t c) { return c == 1 || c == 2 || c == 4 || c == 6; };
    // Checked before anything is stored: a count other than 1, 2, 4 or 6 leaves the whole effect
    // as it was.
    if (!valid(Load<uint16_t>(block, 0x0C))) return;
    const KindInfo k = kKinds[static_cast<size_t>(kind_)];
    // Saved before the copy below overwrites the status byte.
    const uint8_t held_status = parameter[static_cast<size_t>(k.status)];
    mix_id = Load<uint32_t>(rec, 0x04);
    processing_order = Load<int32_t>(rec, 0x18);
    std::memcpy(parameter.data(), block, k.bytes);
    // By now the mix, order and parameters are the new ones; a bad second count leaves enabled
    // alone and skips the mapping.
    if (!valid(Load<uint16_t>(block, 0x0E))) return;
    enabled = rec[2] != 0;
    // A held status other than 2 has not been through command generation yet, so it survives the
    // copy. For example, a 0 set by mapping is still there after a second update arrives before
    // the next pass. After a 2 the record's own byte stands.
    if (held_status != 2) parameter[static_cast<size_t>(k.status)] = held_status;
    MapWhenNeeded(*this, rec, mapper, error);
  }
  void UpdateForCommandGeneration() override {
    usage = enabled ? UsageEnabled : UsageDisabled;
    parameter[static_cast<size_t>(kKinds[static_cast<size_t>(kind_)].status)] = 2;
  }
  uint64_t GetWorkBuffer(int, uint64_t frame) const override {
    // There is one buffer, so the index is ignored; a disabled effect reports 0.
    return enabled ? PoolMapper::Translate(workbuffers[0], frame) : 0;
  }

 private:
  EffectType kind_;
};

class BiquadEffect final : public BaseEffect {
 public:
  EffectType TargetEffectType() const override { return EffectType::BiquadFilter; }
  void Update(ErrorInfo&, const uint8_t* rec, const PoolMapper&, bool) override {
    mix_id = Load<uint32_t>(rec, 0x04);
    processing_order = Load<int32_t>(rec, 0x18);
    const uint8_t* block = rec + 0x20;
    // MakeEffect sets the form: 2 means that the record already holds floats and is copied
    // unchanged.
    if (biquad_form == 2) {
      std::memcpy(parameter.data(), block, 40);
    } else {
      // The effect keeps the float form.
      std::array<uint8_t, 40> v2{};
      std::memcpy(v2.data(), block, 12);
      // The five coefficients are 16-bit fixed point with 14 fraction bits: 16384 becomes 1.0 and
      // -8192 becomes -0.5. Widening them moves the two bytes that follow from 0x16 and 0x17 to
      // 0x24 and 0x25.
      for (int i = 0; i < 5; ++i) Store<float>(v2.data(), 0x10 + 4 * i, Load<int16_t>(block, 0x0C + 2 * i) / 16384.0f);
      v2[0x24] = block[0x16];
      v2[0x25] = block[0x17];
      std::memcpy(parameter.data(), v2.data(), v2.size());
    }
    enabled = rec[2] != 0;
  }
  void UpdateForCommandGeneration() override {
    usage = enabled ? UsageEnabled : UsageDisabled;
    // 0x25 is the status offset of the float form, which the parameter block holds whichever form
    // the record used.
    parameter[0x25] = 2;
  }
};

class LimiterEffect final : public BaseEffect {
 public:
  EffectType TargetEffectType() const override { return EffectType::Limiter; }
  void Update(ErrorInfo& error, const uint8_t* rec, const PoolMapper& mapper, bool) override {
    mix_id = Load<uint32_t>(rec, 0x04);
    processing_order = Load<int32_t>(rec, 0x18);
    std::memcpy(parameter.data(), rec + 0x20, 68);
    enabled = rec[2] != 0;
    MapWhenNeeded(*this, rec, mapper, error);
  }
  void UpdateForCommandGeneration() override {
    usage = enabled ? UsageEnabled : UsageDisabled;
    parameter[0x40] = 2;
    // Update copies this byte from the record and it is cleared here, so a value set by the game
    // lasts for one generation unless it is sent again.
    parameter[0x42] = 0;
  }
  void InitializeResultState(EffectResultState& s) override {
    // Six floats of 0 fill bytes 0 to 23 and six of 1 fill bytes 24 to 47, one pair for each of up
    // to six channels.
    for (int i = 0; i < 6; ++i) {
      Store<float>(s.bytes.data(), 4 * i, 0.0f);
      Store<float>(s.bytes.data(), 24 + 4 * i, 1.0f);
    }
  }
  void UpdateResultState(EffectResultState& d, const EffectResultState& s) override { d = s; }
  uint64_t GetWorkBuffer(int, uint64_t frame) const override {
    return enabled ? PoolMapper::Translate(workbuffers[0], frame) : 0;
  }
};

class CompressorEffect final : public BaseEffect {
 public:
  EffectType TargetEffectType() const override { return EffectType::Compressor; }
  void Update(ErrorInfo&, const uint8_t* rec, const PoolMapper&, bool version2) override {
    // Without the version 2 flag the record is ignored and the effect keeps its earlier settings.
    if (!version2) return;
    mix_id = Load<uint32_t>(rec, 0x04);
    processing_order = Load<int32_t>(rec, 0x18);
    std::memcpy(parameter.data(), rec + 0x20, 56);
    enabled = rec[2] != 0;
  }
  void UpdateForCommandGeneration() override {
    usage = enabled ? UsageEnabled : UsageDisabled;
    parameter[0x34] = 2;
    parameter[0x37] = 0;
  }
  void InitializeResultState(EffectResultState& s) override {
    Store<float>(s.bytes.data(), 0, 0.0f);
    Store<float>(s.bytes.data(), 4, 1.0f);
    // Read from the current parameters, so these must be set first. The cap at 6 keeps the writes
    // within bytes 8 to 31: a count of 8 still clears six slots.
    const uint32_t channels = std::min<uint32_t>(Load<uint16_t>(parameter.data(), 0x0E), 6);
    for (uint32_t i = 0; i < channels; ++i) Store<float>(s.bytes.data(), 8 + 4 * i, 0.0f);
  }
  void UpdateResultState(EffectResultState& d, const EffectResultState& s) override { d = s; }
  uint64_t GetWorkBuffer(int, uint64_t frame) const override {
    return enabled ? PoolMapper::Translate(workbuffers[0], frame) : 0;
  }
};

// Auxiliary (send and return rings) and capture (one ring).
class RingEffect final : public BaseEffect {
 public:
  explicit RingEffect(EffectType t) : kind_(t) {}
  EffectType TargetEffectType() const override { return kind_; }
  void Update(ErrorInfo& error, const uint8_t* rec, const PoolMapper& mapper, bool) override {
    mix_id = Load<uint32_t>(rec, 0x04);
    processing_order = Load<int32_t>(rec, 0x18);
    std::memcpy(parameter.data(), rec + 0x20, 108);
    enabled = rec[2] != 0;
    const uint32_t count_max = Load<uint32_t>(parameter.data(), 0x38);
    // The DSP bounds its ring access by the current count_max, so a grown
    // ring is mapped again like a new one.
    if (!buffer_unmapped && rec[1] != 1 && count_max == mapped_count_max) return;
    // Four bytes per sample plus 128 bytes ahead of the ring: a count_max of 1024 maps 4224 bytes.
    const uint64_t size = static_cast<uint64_t>(count_max) * 4 + 128;
    const uint64_t send = Load<uint64_t>(parameter.data(), 0x40);
    usage = UsageNew;
    // Recorded even if the mapping then fails; buffer_unmapped is what brings the next Update back
    // here.
    mapped_count_max = count_max;
    if (kind_ == EffectType::Aux) {
      // The send buffer's error goes to a local, so the caller sees the error of the return
      // buffer.
      ErrorInfo ignored;
      const bool s_ok = mapper.Map(workbuffers[0], send, size, ignored) && ignored.error_code == 0;
      const uint64_t ret = Load<uint64_t>(parameter.data(), 0x50);
      const bool r_ok = mapper.Map(workbuffers[1], ret, size, error) && error.error_code == 0;
      // Both maps must fail before the effect counts as unmapped. The old rings are then kept and
      // the next Update tries again.
      buffer_unmapped = !s_ok && !r_ok && !mapper.Forced();
      if (buffer_unmapped) return;
      const uint64_t s = PoolMapper::Translate(workbuffers[0], PoolMapper::kCheckNow),
                     r = PoolMapper::Translate(workbuffers[1], PoolMapper::kCheckNow);
      // Each buffer supplies two addresses, one 64 bytes in and one at the samples, 128 bytes in.
      rings = {s + 64, s + 128, r + 64, r + 128};
    } else {
      const bool ok = mapper.Map(workbuffers[0], send, size, error) && error.error_code == 0;
      buffer_unmapped = !ok && !mapper.Forced();
      if (buffer_unmapped) return;
      const uint64_t c = PoolMapper::Translate(workbuffers[0], PoolMapper::kCheckNow);
      // Capture uses the start of its buffer instead of offset 64 and has no return ring, so the
      // last two stay 0.
      rings = {c, c + 128, 0, 0};
    }
  }
  void UpdateForCommandGeneration() override { usage = enabled ? UsageEnabled : UsageDisabled; }
  uint64_t GetWorkBuffer(int index, uint64_t frame) const override {
    // Even indexes select the send or capture buffer and odd ones the return buffer. Unlike the
    // other effects, this does not depend on enabled.
    return PoolMapper::Translate(workbuffers[static_cast<size_t>(index & 1)], frame);
  }

 private:
  EffectType kind_;
};

}  // namespace

std::unique_ptr<BaseEffect> MakeEffect(uint8_t type, bool float_biquad) {
  std::unique_ptr<BaseEffect> e;
  switch (static_cast<EffectType>(type)) {
    case EffectType::Mix: e = std::make_unique<MixEffect>(); break;
    case EffectType::Aux: e = std::make_unique<RingEffect>(EffectType::Aux); break;
    case EffectType::Capture: e = std::make_unique<RingEffect>(EffectType::Capture); break;
    case EffectType::Delay:
    case EffectType::Reverb:
    case EffectType::I3dl2Reverb: e = std::make_unique<StateEffect>(static_cast<EffectType>(type)); break;
    case EffectType::BiquadFilter: e = std::make_unique<BiquadEffect>(); break;
    case EffectType::Limiter: e = std::make_unique<LimiterEffect>(); break;
    case EffectType::Compressor: e = std::make_unique<CompressorEffect>(); break;
    default: e = std::make_unique<BaseEffect>(); break;
  }
  // Taken from the object rather than from the argument, so an unknown type byte ends up with
  // whatever BaseEffect reports.
  e->type = e->TargetEffectType();
  switch (e->type) {
    case EffectType::Delay:
    case EffectType::Reverb:
    case EffectType::I3dl2Reverb:
    case EffectType::Limiter:
    case EffectType::Compressor: e->dsp_state = std::make_shared<EffectStateHolder>(); break;
    default: break;
  }
  // Set on each effect whatever its type; BiquadEffect::Update reads it to choose between copying
  // and converting.
  e->biquad_form = float_biquad ? 2 : 1;
  return e;
}

// ---- mix ordering ----

void NodeStates::Initialize(uint32_t n) {
  n_ = n;
  discovered_.assign(n, false);
  finished_.assign(n, false);
  stack_.clear();
  // One push per in-edge plus one per root.
  stack_.reserve(static_cast<size_t>(n) * n + n);
  result_.assign(static_cast<size_t>(n) * n + n, -1);
  result_count_ = 0;
}

void NodeStates::Reset() {
  std::fill(discovered_.begin(), discovered_.end(), false);
  std::fill(finished_.begin(), finished_.end(), false);
  std::fill(result_.begin(), result_.end(), -1);
  result_count_ = 0;
  stack_.clear();
}

// Depth-first search with an explicit stack. A node stays on the stack while the nodes it leads to
// are handled and is written out when it comes up again, so destinations precede their sources.
// With edges 2 to 1 and 1 to 0 the result is 0, 1, 2. A cycle empties the result and returns
// false.
bool NodeStates::Sort(const EdgeMatrix& edges) {
  Reset();
  for (uint32_t i = 0; i < n_; ++i) {
    if (discovered_[i] || finished_[i]) continue;
    stack_.push_back(static_cast<int32_t>(i));
    while (!stack_.empty()) {
      const uint32_t t = static_cast<uint32_t>(stack_.back());
      // Second time on top: all the nodes it leads to are finished, so it can be written out.
      if (discovered_[t]) {
        finished_[t] = true;
        discovered_[t] = false;
        if (result_count_ < result_.size()) result_[result_count_++] = static_cast<int32_t>(t);
        stack_.pop_back();
      } else if (finished_[t]) {
        stack_.pop_back();
      } else {
        discovered_[t] = true;
        for (uint32_t j = 0; j < n_; ++j) {
          if (!edges.Connected(t, j)) continue;
          // A discovered but unfinished node is on the current path, so this edge closes a loop.
          // An edge from a node to itself is caught too.
          if (discovered_[j]) {
            Reset();
            return false;
          }
          if (!finished_[j]) stack_.push_back(static_cast<int32_t>(j));
        }
      }
    }
  }
  return true;
}

void MixContext::Initialize(uint32_t mix_count, uint32_t effect_count, bool with_nodes, bool long_pre_delay) {
  mixes_.assign(mix_count, MixInfo{});
  for (MixInfo& m : mixes_) {
    m.effect_order.assign(effect_count, -1);
    m.long_size_pre_delay = long_pre_delay;
  }
  // Index 0 is the final mix, the mix that DistanceOf measures towards.
  if (!mixes_.empty()) mixes_[0].mix_id = 0;
  sorted_.resize(mix_count);
  for (uint32_t i = 0; i < mix_count; ++i) sorted_[i] = static_cast<int32_t>(i);
  has_nodes_ = with_nodes;
  // Without the node tables TSortInfo has no graph to sort; ordering then rests on the distances.
  if (with_nodes) {
    edges_.Initialize(mix_count);
    nodes_.Initialize(mix_count);
  }
}

// Reverses the search result so that sources come before the mixes they feed: 0, 1, 2 becomes 2,
// 1, 0, with the final mix last. On a cycle it returns false and sorted_ keeps its previous order.
bool MixContext::TSortInfo() {
  if (!nodes_.Sort(edges_)) return false;
  std::span<const int32_t> result = nodes_.Result();
  const size_t n = std::min(result.size(), sorted_.size());
  for (size_t i = 0; i < n; ++i) sorted_[i] = result[result.size() - 1 - i];
  return true;
}

// Follows dst_mix_id towards mix 0. A mix that feeds the final mix directly gets 0; one that feeds
// such a mix gets 1. The walk stops early at a mix that already has a distance. An unused or
// out-of-range destination gives kInvalidDistance.
uint32_t MixContext::DistanceOf(uint32_t i) const {
  const uint32_t count = Count();
  const MixInfo& mix = mixes_[i];
  if (mix.mix_id == 0) return MixInfo::kInvalidDistance;
  uint32_t c = mix.mix_id;
  uint32_t s = 0;
  for (;;) {
    if (c == kUnusedMixId || c >= count) return MixInfo::kInvalidDistance;
    if (mixes_[c].distance_from_final_mix != MixInfo::kInvalidDistance)
      return mixes_[c].distance_from_final_mix + 1 > count ? MixInfo::kInvalidDistance
                                                           : mixes_[c].distance_from_final_mix + 1;
    c = static_cast<uint32_t>(mixes_[c].dst_mix_id);
    if (c == 0) return s;
    // Bounds a chain that never reaches mix 0: with 4 mixes, a loop ends when s reaches 4 and
    // returns 4.
    if (++s >= count) return count;
  }
}

void MixContext::SortByDistance() {
  // Cleared for all mixes first, because DistanceOf trusts any distance it finds along the way.
  for (MixInfo& m : mixes_) m.distance_from_final_mix = MixInfo::kInvalidDistance;
  for (uint32_t i = 0; i < Count(); ++i) {
    sorted_[i] = static_cast<int32_t>(i);
    if (mixes_[i].in_use) mixes_[i].distance_from_final_mix = DistanceOf(i);
  }
  std::vector<uint32_t> distances(Count());
  // Indexed by mix, not by position in the order, so the sort moves plain indexes and leaves this
  // table still.
  for (uint32_t i = 0; i < Count(); ++i) distances[i] = mixes_[i].distance_from_final_mix;
  std::vector<int32_t> copy = sorted_;
  SortMixesByDistance(copy, distances);
  sorted_ = copy;
}

// Gives each mix its own run of buffers in table order, not sorted order: counts of 6, 2 and 4
// yield offsets 0, 6 and 8.
void MixContext::CalcMixBufferOffset() {
  uint32_t offset = 0;
  for (MixInfo& m : mixes_) {
    m.buffer_offset = offset;
    offset += m.buffer_count;
  }
}

namespace {
// An introsort that puts larger distances first. Partition and heap steps are not stable, so the
// order of mixes with equal distance follows from these exact steps; changing a cutoff, the pivot
// choice or the algorithm can reorder them.
struct DistanceSorter {
  std::span<const uint32_t> dist;
  uint32_t D(int32_t mix) const { return dist[static_cast<size_t>(mix)]; }
  // True when a goes before b (larger distance first).
  bool Before(int32_t a, int32_t b) const { return D(a) > D(b); }
  // Swaps when the element at b belongs before the one at a; a must be the earlier position.
  void SwapIfLarger(int32_t* p, size_t a, size_t b) const {
    if (Before(p[b], p[a])) std::swap(p[a], p[b]);
  }

  void Insertion(int32_t* p, size_t n) const {
    for (size_t i = 1; i < n; ++i) {
      const int32_t v = p[i];
      size_t j = i;
      // The strict comparison leaves equal distances in their existing order.
      while (j > 0 && D(p[j - 1]) < D(v)) {
        p[j] = p[j - 1];
        --j;
      }
      p[j] = v;
    }
  }
  size_t Partition(int32_t* p, size_t n) const {
    const size_t mid = (n - 1) / 2, hi = n - 1;
    // These three swaps sort the first, middle and last elements, so the middle one is the median.
    // It is then parked at n - 2 as the pivot.
    SwapIfLarger(p, 0, mid);
    SwapIfLarger(p, 0, hi);
    SwapIfLarger(p, mid, hi);
    const int32_t pivot = p[mid];
    std::swap(p[mid], p[n - 2]);
    size_t i = 0, j = n - 2;
    // Positions 0 and n - 2 are already on their sides of the pivot.
    while (i < j) {
      // Neither scan needs a bounds check: the first stops at the parked pivot at the latest, the
      // second at position 0, whose distance is not below the pivot's.
      while (Before(p[++i], pivot)) {}
      while (Before(pivot, p[--j])) {}
      if (i >= j) break;
      std::swap(p[i], p[j]);
    }
    // Moves the pivot to its final position, which the caller leaves out of both halves.
    if (i != n - 2) std::swap(p[n - 2], p[i]);
    return i;
  }
  void SiftDown(int32_t* p, size_t root, size_t n) const {
    // 1-based heap; the root holds the smallest distance.
    const int32_t v = p[root - 1];
    while (root * 2 <= n) {
      size_t child = root * 2;
      // p is 0-based, so p[child - 1] is the left child and p[child] the right one; the smaller of
      // the two is compared.
      if (child < n && D(p[child]) < D(p[child - 1])) ++child;
      if (!(D(p[child - 1]) < D(v))) break;
      p[root - 1] = p[child - 1];
      root = child;
    }
    p[root - 1] = v;
  }
  void Heap(int32_t* p, size_t n) const {
    for (size_t i = n / 2; i >= 1; --i) SiftDown(p, i, n);
    for (size_t i = n; i > 1; --i) {
      // Moves the smallest remaining distance to the end, so the array comes out in descending
      // order.
      std::swap(p[0], p[i - 1]);
      SiftDown(p, 1, i - 1);
    }
  }
  void Intro(int32_t* p, size_t n, int depth) const {
    while (n > 16) {
      // Too many uneven partitions use up the depth; the heap sort then keeps the worst case at n
      // log n.
      if (depth == 0) {
        Heap(p, n);
        return;
      }
      --depth;
      const size_t k = Partition(p, n);
      // Recurses into the part after the pivot and loops on the part before it. Ranges of 16 or
      // fewer leave the loop.
      Intro(p + k + 1, n - k - 1, depth);
      n = k;
    }
    if (n == 2) SwapIfLarger(p, 0, 1);
    else if (n == 3) {
      SwapIfLarger(p, 0, 1);
      SwapIfLarger(p, 0, 2);
      SwapIfLarger(p, 1, 2);
    } else if (n >= 4) {
      Insertion(p, n);
    }
  }
};
}  // namespace

void SortMixesByDistance(std::span<int32_t> order, std::span<const uint32_t> distance_of_mix) {
  const size_t n = order.size();
  if (n < 2) return;
  int log2 = 0;
  while ((size_t{2} << log2) <= n) ++log2;
  // log2 is rounded down: for 20 mixes it is 4, which allows 10 levels of partitioning.
  DistanceSorter{distance_of_mix}.Intro(order.data(), n, 2 * (log2 + 1));
}

// ---- splitters ----

void SplitterContext::Initialize(const BehaviourInfo& behaviour, uint32_t splitter_count,
                                 uint32_t destination_count) {
  infos_.clear();
  destinations_.clear();
  format_ = 1;
  count_unlimited_ = reset_on_request_ = float_filters_ = false;
  // With an early revision or a zero count both tables stay empty.
  if (!behaviour.Is(2) || splitter_count == 0 || destination_count == 0) return;
  infos_.resize(splitter_count);
  for (uint32_t i = 0; i < splitter_count; ++i) infos_[i].id = static_cast<int32_t>(i);
  // Splitter chains hold pointers into this vector, so it must not be resized while destinations
  // are linked.
  destinations_.resize(destination_count);
  for (uint32_t i = 0; i < destination_count; ++i) destinations_[i].id = static_cast<int32_t>(i);
  format_ = behaviour.Is(12) ? 2 : 1;
  count_unlimited_ = behaviour.Is(5);
  reset_on_request_ = behaviour.Is(13);
  float_filters_ = behaviour.Is(15);
}

bool SplitterContext::Update(SequenceReader& reader) {
  if (!UsingSplitter()) return true;
  const size_t start = reader.pos;
  const uint8_t* header = reader.Take(32);
  // On a missing or foreign header the reader goes back to where it was, so the caller sees
  // nothing consumed.
  if (header == nullptr || std::memcmp(header, "SNDH", 4) != 0) {
    reader.pos = start;
    return false;
  }
  const uint32_t info_count = Load<uint32_t>(header, 4);
  const uint32_t data_count = Load<uint32_t>(header, 8);
  for (SplitterInfo& info : infos_) info.has_new_connection = false;
  for (uint32_t i = 0; i < info_count; ++i) {
    const size_t head_pos = reader.pos;
    const uint8_t* head = reader.Take(16);
    if (head == nullptr || std::memcmp(head, "SNDI", 4) != 0) {
      // A bad splitter record is put back and ends this loop, but the destination records are
      // still tried from the same position.
      reader.pos = head_pos;
      break;
    }
    const int32_t id = Load<int32_t>(head, 4);
    const uint32_t d = Load<uint32_t>(head, 12);
    if (SplitterInfo* info = Info(id)) {
      if (!UpdateInfo(*info, reader, head)) return false;
    } else if (!reader.Skip(static_cast<size_t>(d) * 4)) {
      return false;
    }
    // Twelve bytes follow each id list, so a splitter with 4 destinations takes 16 + 16 + 12 = 44
    // bytes.
    if (!reader.Skip(12)) return false;
  }
  for (uint32_t i = 0; i < data_count; ++i) {
    if (!UpdateData(reader)) break;
  }
  // The section ends on a 16-byte boundary: position 0x74 becomes 0x80, but never past the end of
  // the data.
  const size_t rounded = (reader.pos + 15) & ~size_t{15};
  reader.pos = std::min(rounded, reader.data.size());
  return true;
}

bool SplitterContext::UpdateInfo(SplitterInfo& info, SequenceReader& reader, const uint8_t* head) {
  // Takes the old chain apart first. The linking loop below treats a non-null next as already
  // linked, so a leftover pointer would keep a destination out of the new chain.
  for (SplitterDestination* d = info.destinations; d != nullptr;) {
    SplitterDestination* next = d->next;
    d->next = nullptr;
    d = next;
  }
  info.destinations = nullptr;
  info.destination_count = 0;
  const uint32_t d = Load<uint32_t>(head, 12);
  uint32_t n = d;
  // Earlier revisions give each splitter an equal share: 64 destinations over 8 splitters allow 8
  // each.
  if (!count_unlimited_) n = std::min<uint32_t>(d, DestinationCount() / InfoCount());
  // Takes all d ids even when fewer are linked, so the reader ends up behind the whole list.
  const uint8_t* ids = reader.Take(static_cast<size_t>(d) * 4);
  if (ids == nullptr) return false;
  SplitterDestination* tail = nullptr;
  uint32_t linked = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const int32_t id = Load<int32_t>(ids, 4 * k);
    // Ids outside the table are skipped.
    if (id < 0 || static_cast<uint32_t>(id) >= DestinationCount()) continue;
    SplitterDestination* dst = &destinations_[static_cast<size_t>(id)];
    // Ids of 3, 3, 5 link destinations 3 and 5 and count 2. Destinations that already have a
    // follower are skipped too, whichever splitter's chain they are in.
    if (dst == tail || dst->next != nullptr || dst == info.destinations) continue;  // no loops in the chain
    if (tail == nullptr) info.destinations = dst;
    else tail->next = dst;
    tail = dst;
    ++linked;
  }
  if (n >= 1) info.destination_count = linked;
  if (Load<int32_t>(head, 4) == info.id) {
    info.sample_rate = Load<uint32_t>(head, 8);
    info.has_new_connection = true;
  }
  return true;
}

bool SplitterContext::UpdateData(SequenceReader& reader) {
  // Format 2 adds two filters to each record: 12 bytes each in fixed point, 24 as floats, plus
  // padding.
  const size_t size = format_ == 1 ? 112 : (float_filters_ ? 168 : 144);
  const size_t pos = reader.pos;
  const uint8_t* rec = reader.Take(size);
  if (rec == nullptr || std::memcmp(rec, "SNDD", 4) != 0) {
    reader.pos = pos;
    return false;
  }
  const int32_t id = Load<int32_t>(rec, 4);
  // The record is already consumed, so an unknown id is ignored and true lets the caller go on;
  // false ends its loop.
  if (id < 0 || static_cast<uint32_t>(id) >= DestinationCount()) return true;
  SplitterDestination& d = destinations_[static_cast<size_t>(id)];
  if (d.id != id) return true;
  d.destination_mix_id = Load<int32_t>(rec, 0x68);
  std::memcpy(d.mix_volumes.data(), rec + 8, sizeof(d.mix_volumes));
  size_t in_use_at = 0x6C;
  if (format_ == 2) {
    if (float_filters_) {
      d.biquads[0] = ReadBiquadFloat(rec + 0x6C);
      d.biquads[1] = ReadBiquadFloat(rec + 0x84);
      // The in-use byte follows the filters: 0x6C + 2 * 24 is 0x9C here, and 0x6C + 2 * 12 is 0x84
      // for fixed point.
      in_use_at = 0x9C;
    } else {
      d.biquads[0] = ReadBiquadFixed(rec + 0x6C);
      d.biquads[1] = ReadBiquadFixed(rec + 0x78);
      in_use_at = 0x84;
    }
  }
  const bool rec_in_use = rec[in_use_at] != 0;
  const bool reset = rec[in_use_at + 1] != 0;
  // Makes the previous volumes equal to the new ones, so no change from older volumes remains.
  // Newer revisions do this when the record asks, others when the destination goes from unused to
  // used. The test needs the old in_use, which is why that is stored afterwards.
  if (reset_on_request_ ? reset : (!d.in_use && rec_in_use)) {
    d.prev_mix_volumes = d.mix_volumes;
    d.need_update = false;
  }
  d.in_use = rec_in_use;
  return true;
}

// ---- sinks ----

DeviceSink::~DeviceSink() {
  if (upsampler != nullptr && upsamplers_ != nullptr) upsamplers_->Free(upsampler);
}

void DeviceSink::CleanUp() {
  if (upsampler != nullptr && upsamplers_ != nullptr) upsamplers_->Free(upsampler);
  // Cleared so that the destructor does not free the same upsampler again.
  upsampler = nullptr;
  BaseSink::CleanUp();
}

void DeviceSink::Update(ErrorInfo&, const uint8_t* rec, uint8_t*, const PoolMapper&) {
  const bool rec_in_use = rec[1] != 0;
  // Name, node and inputs are taken only when the in-use state changes. A sink that stays in use
  // keeps them, while the downmix settings below follow each update.
  if (rec_in_use != in_use) {
    in_use = rec_in_use;
    node_id = Load<uint32_t>(rec, 0x04);
    std::memcpy(name.data(), rec + 0x20, name.size());
    input_count = Load<uint32_t>(rec, 0x120);
    std::memcpy(inputs.data(), rec + 0x124, inputs.size());
    kept_byte = rec[0x12A];
  }
  std::memcpy(record_coefficients.data(), rec + 0x12C, sizeof(record_coefficients));
  downmix_enabled = rec[0x12B] != 0;
  downmix_coefficients = record_coefficients;
}

void CircularBufferSink::Take(const uint8_t* rec) {
  address = Load<uint64_t>(rec, 0x20);
  size = Load<uint32_t>(rec, 0x28);
  input_count = Load<uint32_t>(rec, 0x2C);
  sample_count = Load<uint32_t>(rec, 0x30);
  kept_words = {Load<uint32_t>(rec, 0x34), Load<uint32_t>(rec, 0x38)};
  std::memcpy(inputs.data(), rec + 0x3C, inputs.size());
  kept_bytes = {rec[0x42], rec[0x43]};
}

void CircularBufferSink::Update(ErrorInfo& error, const uint8_t* rec, uint8_t* status, const PoolMapper& mapper) {
  const bool rec_in_use = rec[1] != 0;
  auto map = [&] {
    const bool ok = mapper.Map(buffer, Load<uint64_t>(rec, 0x20), Load<uint32_t>(rec, 0x28), error) &&
                    error.error_code == 0;
    buffer_unmapped = !ok && !mapper.Forced();
  };
  // An unchanged, mapped sink ignores the rest of the record and just reports its position; an
  // unmapped one in use tries its mapping again.
  if (rec_in_use == in_use) {
    if (!buffer_unmapped) {
      Store<uint32_t>(status, 0, last_pos);
      return;
    }
    if (in_use) map();
  } else {
    in_use = rec_in_use;
    node_id = Load<uint32_t>(rec, 0x04);
    if (in_use) map();
  }
  Take(rec);
  Store<uint32_t>(status, 0, last_pos);
}

void CircularBufferSink::UpdateForCommandGeneration() {
  if (!in_use) return;
  // The reported position trails by two passes. With 2 inputs, 240 samples and a size of 4800,
  // each pass advances 960 bytes; after the third, current_pos is 2880, prev_pos 1920 and last_pos
  // 960.
  last_pos = prev_pos;
  prev_pos = current_pos;
  current_pos += input_count * sample_count * 2;
  // A size of 0 would make the modulo undefined.
  if (size != 0) current_pos %= size;
}

void CircularBufferSink::CleanUp() {
  buffer.Clear();
  current_pos = prev_pos = last_pos = 0;
  BaseSink::CleanUp();
}

// ---- performance ----

PerformanceManagerGeneric::PerformanceManagerGeneric(std::span<uint8_t> buffer, uint32_t format, uint32_t entry_sum)
    : buffer_(buffer), format_(format), frame_size_(FrameSize(format, entry_sum)), entry_max_(entry_sum + 1) {
  // One frame's worth of the buffer is the working frame and the rest is history: room for 4
  // frames gives 3 slots, and room for one or none gives 0.
  const int64_t frames = static_cast<int64_t>(buffer.size() / frame_size_) - 1;
  history_count_ = frames > 0 ? static_cast<uint32_t>(frames) : 0;
  if (buffer_.size() >= frame_size_) std::memset(buffer_.data(), 0, frame_size_);
}

bool PerformanceManagerGeneric::GetNextEntry(PerformanceEntryAddresses& addresses, PerformanceEntryType entry_type,
                                             int32_t node_id) {
  if (entries_claimed_ >= entry_max_ || buffer_.size() < frame_size_) {
    addresses = {};
    return false;
  }
  // Byte offset from the start of the working frame; the addresses below are relative to the same
  // point.
  const uint32_t offset = HeaderSize() + entries_claimed_ * EntrySize();
  uint8_t* rec = buffer_.data() + offset;
  // The slot may still hold the times of an earlier frame, since TapFrame does not clear the
  // records.
  std::memset(rec, 0, EntrySize());
  Store<int32_t>(rec, 0, node_id);
  rec[0x0C] = static_cast<uint8_t>(entry_type);
  addresses.buffer = reinterpret_cast<uint32_t*>(buffer_.data());
  addresses.size_words = frame_size_ / 4;
  addresses.entry_count_offset = 4;
  addresses.start_time_offset = offset + 4;
  addresses.processed_time_offset = offset + 8;
  ++entries_claimed_;
  return true;
}

bool PerformanceManagerGeneric::GetNextEntry(PerformanceEntryAddresses& addresses, PerformanceDetailType detail_type,
                                             PerformanceEntryType entry_type, int32_t node_id) {
  if (details_claimed_ >= kMaxDetails || buffer_.size() < frame_size_) {
    addresses = {};
    return false;
  }
  // Details start behind all entry_max_ entry slots, claimed or not. With entry_max_ at 5, the
  // second detail lies 6 records after the header.
  const uint32_t offset = HeaderSize() + entry_max_ * EntrySize() + details_claimed_ * EntrySize();
  uint8_t* rec = buffer_.data() + offset;
  std::memset(rec, 0, EntrySize());
  Store<int32_t>(rec, 0, node_id);
  rec[0x0C] = static_cast<uint8_t>(detail_type);
  rec[0x0D] = static_cast<uint8_t>(entry_type);
  addresses.buffer = reinterpret_cast<uint32_t*>(buffer_.data());
  addresses.size_words = frame_size_ / 4;
  addresses.entry_count_offset = 4;
  addresses.start_time_offset = offset + 4;
  addresses.processed_time_offset = offset + 8;
  ++details_claimed_;
  return true;
}

void PerformanceManagerGeneric::TapFrame(bool frame_skipped, uint32_t voices_dropped, uint64_t list_time) {
  if (history_count_ < 1) return;
  uint8_t* slot = Frame(write_index_);
  // Copies the whole working frame; the fields below are then stored in the copy, not in the
  // working frame.
  std::memcpy(slot, buffer_.data(), frame_size_);
  write_index_ = (write_index_ + 1) % history_count_;
  Store<uint32_t>(slot, 0x14, voices_dropped);
  if (format_ == 2) {
    Store<uint64_t>(slot, 0x18, list_time);
    Store<uint32_t>(slot, 0x20, frame_index_);
    slot[0x24] = frame_skipped ? 1 : 0;
  }
  ++frame_index_;
  // Claims and the header counts restart together, so the next pass fills the working frame from
  // its first records.
  entries_claimed_ = details_claimed_ = 0;
  Store<uint32_t>(buffer_.data(), 4, 0);
  Store<uint32_t>(buffer_.data(), 8, 0);
}

// Copies finished frames in order, oldest unread first, leaving out empty records, and returns the
// bytes used. Equal read and write indexes mean that nothing is waiting. A frame that does not fit
// stays unread for the next call.
uint32_t PerformanceManagerGeneric::CopyHistories(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  const uint32_t header = HeaderSize(), entry = EntrySize();
  size_t p = 0;
  while (read_index_ != write_index_) {
    const uint8_t* f = Frame(read_index_);
    // The counts come from the frame's memory, so they are capped at the number of slots before
    // they drive the loops.
    const uint32_t entries = std::min(Load<uint32_t>(f, 4), entry_max_);
    const uint32_t details = std::min(Load<uint32_t>(f, 8), kMaxDetails);
    // Asks for room for every record, before empty ones are left out, plus two headers: the
    // frame's own and the zeroed one that ends the list.
    if (out.size() - p < static_cast<size_t>(entries + details) * entry + 2 * header) break;
    const size_t head_at = p;
    p += header;
    uint32_t written_entries = 0, written_details = 0, total = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = f + header + i * entry;
      // A record whose two times are both 0 was claimed but never timed.
      if (Load<uint32_t>(e, 4) == 0 && Load<uint32_t>(e, 8) == 0) continue;
      std::memcpy(out.data() + p, e, entry);
      p += entry;
      // Entry times make up the total; detail times are not added.
      total += Load<uint32_t>(e, 8);
      ++written_entries;
    }
    for (uint32_t i = 0; i < details; ++i) {
      const uint8_t* e = f + header + (entry_max_ + i) * entry;
      if (Load<uint32_t>(e, 4) == 0 && Load<uint32_t>(e, 8) == 0) continue;
      std::memcpy(out.data() + p, e, entry);
      p += entry;
      ++written_details;
    }
    uint8_t* h = out.data() + head_at;
    // Written after the records, when their counts are known. The stored header is copied first to
    // keep fields such as the dropped voices, then the changed ones are replaced.
    std::memcpy(h, f, header);
    std::memcpy(h, "PERF", 4);
    Store<uint32_t>(h, 4, written_entries);
    Store<uint32_t>(h, 8, written_details);
    // Counted from the start of out, not of this frame, so it is the offset where the next frame
    // begins.
    Store<uint32_t>(h, 0x0C, static_cast<uint32_t>(p));
    Store<uint32_t>(h, 0x10, total);
    read_index_ = (read_index_ + 1) % history_count_;
  }
  // The closing zero header is not part of the returned size.
  if (out.size() - p >= header) std::memset(out.data() + p, 0, header);
  return static_cast<uint32_t>(p);
}

}  // namespace zolt::audren
