// Sample-rate conversion of one frame of a voice channel: a 4-tap (default
// quality) or 8-tap (high) polyphase filter over 128 phases, or the nearest
// earlier sample (low).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "services/audren/Dsp/wave_buffer.h"

namespace zolt::audren {

struct ResamplerHelper {
  using NormalLut = std::array<std::array<float, 4>, 128>;
  using HighLut = std::array<std::array<float, 8>, 128>;

  // Above 1.0 and up to this ratio (bits 0x3FAAAA00) the *Lut2F tables
  // apply, above it the *Lut0F ones, at or below 1.0 the *Lut1F ones.
  static constexpr float kLut2Bound = std::bit_cast<float>(0x3FAAAA00u);

  // Writes `count` outputs from `input` (which starts with the history)
  // stepping `ratio` input samples per output; `fraction` carries the
  // position between input samples from frame to frame. Reads never pass
  // the input's end: outputs that would need samples beyond it are 0.
  static void Resample(std::span<float> output, std::span<const int16_t> input, float ratio, float& fraction,
                       uint32_t count, SampleRateConversionQuality quality);

  // Rows are phases, trunc(fraction * 128); every entry is an integer over 32768.
  static const NormalLut& NormalCurveLut0F();
  static const NormalLut& NormalCurveLut1F();
  static const NormalLut& NormalCurveLut2F();
  static const HighLut& HighCurveLut0F();
  static const HighLut& HighCurveLut1F();
  static const HighLut& HighCurveLut2F();
};

}  // namespace zolt::audren
