/*
 * Raises the sample rate by 6, 3 or 1.5 with 20-tap interpolation filters, and hands out the slots
 * that hold each upsampler's state. Upsample walks a phase counter through a repeating pattern:
 * some phases pull in a new input sample, the others only apply a different filter bank to the
 * same window. Phase and history live in the caller's state, so successive calls continue one
 * stream. The manager's mutex covers taking and freeing slots, not the filtering.
 */
#include "services/audren/Dsp/upsampler.h"

#include <algorithm>
#include <cmath>

#include "services/audren/Utils/fault.h"

namespace zolt::audren {
namespace {

constexpr std::array<float, 20> kBank1{-0.0000865f, 0.0005315f,  -0.0017017f, 0.0042309f,  -0.0090664f,
                                       0.0176268f,  -0.0324532f, 0.0600346f,  -0.1287345f, 0.9538045f,
                                       0.1854293f,  -0.0751739f, 0.0396548f,  -0.0216852f, 0.0114150f,
                                       -0.0055290f, 0.0023541f,  -0.0008155f, 0.0001818f,  -0.0000031f};
constexpr std::array<float, 20> kBank2{-0.0000929f, 0.0007273f,  -0.0024820f, 0.0063726f,  -0.0139401f,
                                       0.0274649f,  -0.0508601f, 0.0934479f,  -0.1916546f, 0.8231018f,
                                       0.4057615f,  -0.1468761f, 0.0759963f,  -0.0415862f, 0.0221062f,
                                       -0.0108883f, 0.0047552f,  -0.0017200f, 0.0004278f,  -0.0000220f};
// Only half is stored, as the midpoint filter is symmetric; MakeBanks mirrors it.
constexpr std::array<float, 10> kBank3Half{-0.0000587f, 0.0006515f,  -0.0023957f, 0.0063713f, -0.0142480f,
                                           0.0284797f,  -0.0531209f, 0.0972186f,  -0.1927693f, 0.6298966f};

std::array<std::array<float, 20>, 5> MakeBanks() {
  std::array<std::array<float, 20>, 5> banks{};
  banks[0] = kBank1;
  banks[1] = kBank2;
  for (size_t j = 0; j < 10; ++j) banks[2][j] = banks[2][19 - j] = kBank3Half[j];
  // Position 4/6 is 2/6 seen from the other side, so its filter is the same one reversed; the same
  // holds for 5/6 and 1/6.
  std::reverse_copy(kBank2.begin(), kBank2.end(), banks[3].begin());
  std::reverse_copy(kBank1.begin(), kBank1.end(), banks[4].begin());
  return banks;
}

float BankValue(const std::array<float, 20>& bank, const float* history) {
  float acc = 0.0f;
  for (size_t j = 0; j < 20; ++j) acc = std::fma(bank[j], history[j], acc);
  return acc;
}

// The history as a window sliding along a line of samples: shifting in is
// one store, and the sums of successive windows do not wait on each other.
class HistoryLine {
 public:
  explicit HistoryLine(const std::array<float, 20>& history) { std::copy(history.begin(), history.end(), line_.begin()); }
  const float* window() const { return line_.data() + head_; }
  void ShiftIn(float sample) {
    // After 256 shifts the window sits at the end of the line, and its 20 samples move to the
    // front. Source and target cannot overlap, as they start 256 entries apart. Pointers from
    // window() must be fetched again after each shift.
    if (head_ + 20 == line_.size()) {
      std::copy(line_.begin() + head_, line_.end(), line_.begin());
      head_ = 0;
    }
    line_[head_ + 20] = sample;
    ++head_;
  }
  void Store(std::array<float, 20>& history) const {
    std::copy_n(line_.begin() + head_, 20, history.begin());
  }

 private:
  std::array<float, 20 + 256> line_{};
  size_t head_ = 0;
};

}  // namespace

UpsamplerManager::UpsamplerManager(std::span<float> buffer, uint32_t count) : buffer_(buffer), slots_(count) {}

UpsamplerInfo* UpsamplerManager::Allocate() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    // A slot stays null until its first use, and null counts as free.
    if (slots_[i] && slots_[i]->allocated) continue;
    // A slot whose area does not fit the buffer is never handed out.
    if ((i + 1) * UpsamplerInfo::kAreaSize > buffer_.size()) return nullptr;
    if (!slots_[i]) slots_[i] = std::make_unique<UpsamplerInfo>();
    UpsamplerInfo& info = *slots_[i];
    // The object keeps its address when a slot is reused, but its inputs and filter states start
    // empty, so no old history leaks into the new stream.
    info = UpsamplerInfo{};
    info.output = buffer_.data() + i * UpsamplerInfo::kAreaSize;
    info.slot = static_cast<uint32_t>(i);
    info.owner = this;
    info.allocated = true;
    return &info;
  }
  return nullptr;
}

void UpsamplerManager::Free(UpsamplerInfo* info) {
  if (info == nullptr) return;
  std::lock_guard lock(mutex_);
  // The pointer must match its slot, so an upsampler of another manager is ignored. Do not pass a
  // pointer again once Allocate has reused the slot, since the same address then belongs to the
  // new holder.
  if (info->slot < slots_.size() && slots_[info->slot].get() == info) info->allocated = false;
}

const std::array<std::array<float, 20>, 5>& UpsamplerHelper::Banks() {
  static const std::array<std::array<float, 20>, 5> banks = MakeBanks();
  return banks;
}

bool UpsamplerHelper::Upsample(std::span<float> output, std::span<const float> input, uint32_t output_count,
                               uint32_t input_count, UpsamplerBufferState& state) {
  if (!state.initialised) {
    switch (input_count) {
      // Each scale makes 240 outputs: 40 * 6, 80 * 3 or 160 * 1.5.
      case 40: state.scale = 6.0f; break;
      case 80: state.scale = 3.0f; break;
      case 160: state.scale = 1.5f; break;
      default: AUDREN_FAULT("UpsamplerHelper.Upsample: inputSampleCount must be 40, 80 or 160"); return false;
    }
    state.phase = 0;
    state.history.fill(0.0f);
    state.initialised = true;
  }
  // At 1.5 the pattern is three outputs for every two inputs, so the period is 3 there too.
  const int32_t period = state.scale == 6.0f ? 6 : 3;
  if (state.scale != 6.0f && state.scale != 3.0f && state.scale != 1.5f) {
    AUDREN_FAULT("UpsamplerHelper.Upsample: unsupported state.Scale");
    return false;
  }

  const auto& banks = Banks();
  HistoryLine history(state.history);
  size_t next = 0;
  const size_t available = std::min<size_t>(input.size(), input_count);
  auto shift_in = [&] {
    // Once the input runs out, zeros are shifted in, so a short span never causes a read past its
    // end.
    history.ShiftIn(next < available ? input[next] : 0.0f);
    ++next;
  };

  output_count = static_cast<uint32_t>(std::min<size_t>(output_count, output.size()));
  for (uint32_t j = 0; j < output_count; ++j) {
    const int32_t phase = state.phase < 0 || state.phase >= period ? 0 : state.phase;
    float value;
    if (phase == 0) {
      shift_in();
      // Entry 9 is the source sample itself, ten places behind the newest at 19, so this phase
      // needs no filter.
      value = history.window()[9];
    } else if (state.scale == 6.0f) {
      value = BankValue(banks[phase - 1], history.window());
    } else if (state.scale == 3.0f) {
      // Phases 1 and 2 lie at 2/6 and 4/6 of a source sample, which are banks 1 and 3.
      value = BankValue(banks[phase == 1 ? 1 : 3], history.window());
    } else if (phase == 1) {
      // At 1.5 each output advances 2/3 of a source sample, so phase 1 lies at 4/6.
      value = BankValue(banks[3], history.window());
    } else {
      // Phase 2 lies at 4/3: one more input is taken, and the remaining 1/3 is bank 1.
      shift_in();
      value = BankValue(banks[1], history.window());
    }
    output[j] = value;
    state.phase = (phase + 1) % period;
  }
  // Without this the next call would filter from stale history and the stream would break at the
  // boundary.
  history.Store(state.history);
  return true;
}

}  // namespace zolt::audren
