#include "services/audren/Dsp/resampler_helper.h"

#include <algorithm>
#include <cmath>

#include "services/audren/Utils/fault.h"

namespace zolt::audren {
namespace {

template <size_t Taps>
const std::array<std::array<float, Taps>, 128>& PickTable(float ratio) {
  if constexpr (Taps == 4) {
    if (ratio <= 1.0f) return ResamplerHelper::NormalCurveLut1F();
    if (ratio <= ResamplerHelper::kLut2Bound) return ResamplerHelper::NormalCurveLut2F();
    return ResamplerHelper::NormalCurveLut0F();
  } else {
    if (ratio <= 1.0f) return ResamplerHelper::HighCurveLut1F();
    if (ratio <= ResamplerHelper::kLut2Bound) return ResamplerHelper::HighCurveLut2F();
    return ResamplerHelper::HighCurveLut0F();
  }
}

int Phase(float fraction) {
  const float scaled = fraction * 128.0f;
  if (!(scaled > 0.0f)) return 0;  // also NaN
  return scaled >= 127.0f ? 127 : static_cast<int>(scaled);
}

// Taps 1 first, then 0, 2, 3, ... as fused multiply-adds.
template <size_t Taps>
void Filter(std::span<float> output, std::span<const int16_t> input, float ratio, float& fraction, uint32_t count) {
  const auto& table = PickTable<Taps>(ratio);
  float f = fraction;
  size_t i = 0;
  uint32_t k = 0;
  for (; k < count && i + Taps <= input.size(); ++k) {
    const float* t = table[Phase(f)].data();
    const int16_t* x = input.data() + i;
    float acc = static_cast<float>(x[1]) * t[1];
    acc = std::fma(static_cast<float>(x[0]), t[0], acc);
    for (size_t j = 2; j < Taps; ++j) acc = std::fma(static_cast<float>(x[j]), t[j], acc);
    output[k] = std::nearbyint(acc);
    f += ratio;
    const float whole = std::trunc(f);
    i += static_cast<size_t>(whole);
    f -= whole;
  }
  std::fill(output.begin() + k, output.begin() + count, 0.0f);
  fraction = f;
}

void Nearest(std::span<float> output, std::span<const int16_t> input, float ratio, float& fraction, uint32_t count) {
  float f = fraction;
  size_t i = 0;
  for (uint32_t k = 0; k < count; ++k) {
    output[k] = i < input.size() ? static_cast<float>(input[i]) : 0.0f;
    f += ratio;
    const float whole = std::trunc(f);
    i += static_cast<size_t>(whole);
    f -= whole;
  }
  fraction = f;
}

}  // namespace

void ResamplerHelper::Resample(std::span<float> output, std::span<const int16_t> input, float ratio, float& fraction,
                               uint32_t count, SampleRateConversionQuality quality) {
  count = std::min<uint32_t>(count, static_cast<uint32_t>(std::min<size_t>(output.size(), UINT32_MAX)));
  // A step that is not a finite, non-negative number of samples cannot
  // advance; the callers refuse such ratios before they get here.
  if (!(ratio >= 0.0f) || !std::isfinite(ratio)) ratio = 0.0f;
  switch (quality) {
    case SampleRateConversionQuality::Default: return Filter<4>(output, input, ratio, fraction, count);
    case SampleRateConversionQuality::High: return Filter<8>(output, input, ratio, fraction, count);
    case SampleRateConversionQuality::Low: return Nearest(output, input, ratio, fraction, count);
  }
  AUDREN_FAULT("ResamplerHelper.Resample: unsupported SampleRateConversionQuality");
}

}  // namespace zolt::audren
