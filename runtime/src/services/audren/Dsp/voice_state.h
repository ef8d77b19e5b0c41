// The playback state of one voice channel, as the data-source and mix
// commands advance it and the update reads it back. It lives in the
// session's work buffer (two copies), so it is plain bytes of a fixed
// layout: 216 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zolt::audren {

// Transposed form uses s0, s1; the direct form x1, x2, y1, y2 (newest first).
struct BiquadFilterState {
  std::array<float, 8> values{};
};
static_assert(sizeof(BiquadFilterState) == 32);

struct AdpcmLoopContext {
  uint16_t predictor_scale = 0;  // the last frame header byte
  int16_t history0 = 0;          // newest
  int16_t history1 = 0;
};
static_assert(sizeof(AdpcmLoopContext) == 6);

struct VoiceState {
  static constexpr size_t kLastSampleCount = 24;

  std::array<BiquadFilterState, 2> biquad_filter_states{};
  uint64_t played_sample_count = 0;
  int32_t offset = 0;  // within the current wave buffer's range
  uint32_t wave_buffer_index = 0;
  std::array<bool, 4> held{};  // handed to this side, not yet consumed
  uint32_t consumed = 0;
  std::array<int16_t, 8> history{};  // resampler history; qualities 0 and 2 use 4
  float fraction = 0.0f;
  AdpcmLoopContext adpcm_context{};
  std::array<float, kLastSampleCount> last_samples{};  // one per target buffer of the mix
  int32_t loop_count = 0;
};
static_assert(std::is_trivially_copyable_v<VoiceState> && std::is_standard_layout_v<VoiceState>);
static_assert(sizeof(VoiceState) == 216);
static_assert(offsetof(VoiceState, played_sample_count) == 64 && offsetof(VoiceState, history) == 88 &&
              offsetof(VoiceState, adpcm_context) == 108 && offsetof(VoiceState, last_samples) == 116 &&
              offsetof(VoiceState, loop_count) == 212);

}  // namespace zolt::audren
