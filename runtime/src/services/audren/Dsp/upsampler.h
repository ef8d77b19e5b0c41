// Raising a 32 kHz (or 16 or 8 kHz) session's sink buffers to the 48 kHz
// of the output: per-sink upsamplers held in the session's manager slots,
// and the polyphase filter that interpolates at sixths of a source sample.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zolt::audren {

class UpsamplerManager;

struct UpsamplerBufferState {
  float scale = 0.0f;  // 6.0, 3.0 or 1.5 output samples per input sample
  std::array<float, 20> history{};  // oldest first
  bool initialised = false;
  int32_t phase = 0;
};

struct UpsamplerInfo {
  static constexpr uint32_t kAreaSize = 1440;  // six channels of 240
  static constexpr uint32_t kSampleCount = 240;

  float* output = nullptr;
  uint32_t size = kAreaSize;
  uint32_t sample_count = kSampleCount;
  uint32_t input_count = 0;
  std::vector<uint16_t> inputs;  // buffer offset + sink input i
  std::vector<UpsamplerBufferState> states;  // one per input
  uint32_t slot = 0;
  UpsamplerManager* owner = nullptr;
  bool allocated = false;
};

class UpsamplerManager {
 public:
  // Slot i writes 1440 floats from buffer + 1440 i.
  UpsamplerManager(std::span<float> buffer, uint32_t count);

  // The first free slot's new upsampler, or null when every slot is taken.
  UpsamplerInfo* Allocate();
  // Frees the slot that `info` holds. The object stays until the manager
  // goes: a list still running may use it; the next Allocate resets it.
  void Free(UpsamplerInfo* info);

 private:
  std::span<float> buffer_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<UpsamplerInfo>> slots_;
};

struct UpsamplerHelper {
  // Interpolation at k/6 of a source sample between history entries 9 and
  // 10, for k = 1 ... 5.
  static const std::array<std::array<float, 20>, 5>& Banks();

  // Writes `output_count` samples from `input_count` inputs; the state's
  // scale is fixed on first use from the input count (40, 80 or 160). The
  // output lags the input by ten source samples. False on an input count or
  // scale it cannot serve (nothing is written then).
  static bool Upsample(std::span<float> output, std::span<const float> input, uint32_t output_count,
                       uint32_t input_count, UpsamplerBufferState& state);
};

}  // namespace zolt::audren
