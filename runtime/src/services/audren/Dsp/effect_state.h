// Where the DSP state of a delay, reverb, 3D reverb, limiter or compressor
// lives: host memory owned by its effect slot and shared with the commands
// of the lists still in flight, never objects placed in the game's work
// buffer (which the game can overwrite at any time).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zolt::audren {

// Base of every kind's state; counts the states alive in the process.
class EffectState {
 public:
  EffectState() { live_.fetch_add(1, std::memory_order_relaxed); }
  EffectState(const EffectState&) = delete;
  EffectState& operator=(const EffectState&) = delete;
  virtual ~EffectState() { live_.fetch_sub(1, std::memory_order_relaxed); }
  static int64_t LiveCount() { return live_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int64_t> live_{0};
};

// One slot's state. The update side creates and drops holders; only the
// DSP thread builds or replaces the state inside.
struct EffectStateHolder {
  std::unique_ptr<EffectState> state;
  bool reported_too_large = false;
};

// What a state-keeping command gets of its slot: the holder and the size of
// the mapped work buffer, which bounds the state's sample memory.
struct EffectStateSpan {
  std::shared_ptr<EffectStateHolder> holder;
  uint64_t size = 0;
};

// True when `bytes` of sample memory fit the work buffer; logs once per
// holder when they do not.
bool StateFits(EffectStateHolder& holder, uint64_t bytes, uint64_t work_buffer_size, const char* kind);

// Float to a 32-bit ring or integer sample: NaN is 0, values beyond the
// range saturate, the rest truncate toward zero.
int32_t ToInt32Sample(float x);

// The effects' common pass-through: each channel whose input and output
// differ has its input copied to its output.
class CommandList;
void CopyEffectChannels(CommandList& list, std::span<const uint16_t> inputs, std::span<const uint16_t> outputs);

// The first `channels` input and output buffers; false when one is missing.
bool EffectBuffers(CommandList& list, std::span<const uint16_t> inputs, std::span<const uint16_t> outputs,
                   uint32_t channels, const float** in, float** out);

}  // namespace zolt::audren
