#include "services/audren/Dsp/resampler_helper.h"

#include <algorithm>
#include <cmath>

#if defined(__FMA__)
#include <immintrin.h>
#endif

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

#if defined(__FMA__)
// Four outputs at once, one per lane: their inputs and table rows turned
// from rows into columns, then the same multiply and fused steps in the
// same order as one output's, so each lane equals the one-at-a-time rule.
template <size_t Taps>
void FilterFour(float* out, const int16_t* const x[4], const float* const t[4]) {
  __m128 xs[Taps], ts[Taps];
  for (size_t h = 0; h < Taps; h += 4) {
    __m128 a[4], b[4];
    for (int m = 0; m < 4; ++m) {
      const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x[m] + h));
      a[m] = _mm_cvtepi32_ps(_mm_cvtepi16_epi32(w));
      b[m] = _mm_loadu_ps(t[m] + h);
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    for (int j = 0; j < 4; ++j) {
      xs[h + j] = a[j];
      ts[h + j] = b[j];
    }
  }
  __m128 acc = _mm_mul_ps(xs[1], ts[1]);
  acc = _mm_fmadd_ps(xs[0], ts[0], acc);
  for (size_t j = 2; j < Taps; ++j) acc = _mm_fmadd_ps(xs[j], ts[j], acc);
  _mm_storeu_ps(out, _mm_round_ps(acc, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
#endif

// Taps 1 first, then 0, 2, 3, ... as fused multiply-adds. The fraction's
// chain from one output to the next is short but serial; it runs ahead for
// a block of outputs, whose filters then have nothing between them to wait
// for.
template <size_t Taps>
void Filter(std::span<float> output, std::span<const int16_t> input, float ratio, float& fraction, uint32_t count) {
  const auto& table = PickTable<Taps>(ratio);
  constexpr uint32_t kBlock = 32;
  float f = fraction;
  size_t i = 0;
  uint32_t k = 0;
  const float* rows[kBlock];
  const int16_t* at[kBlock];
  while (k < count) {
    uint32_t n = 0;
    for (; n < kBlock && k + n < count && i + Taps <= input.size(); ++n) {
      rows[n] = table[Phase(f)].data();
      at[n] = input.data() + i;
      f += ratio;
      const float whole = std::trunc(f);
      i += static_cast<size_t>(whole);
      f -= whole;
    }
    uint32_t m = 0;
#if defined(__FMA__)
    for (; m + 4 <= n; m += 4) FilterFour<Taps>(output.data() + k + m, at + m, rows + m);
#endif
    for (; m < n; ++m) {
      const float* t = rows[m];
      const int16_t* x = at[m];
      float acc = static_cast<float>(x[1]) * t[1];
      acc = std::fma(static_cast<float>(x[0]), t[0], acc);
      for (size_t j = 2; j < Taps; ++j) acc = std::fma(static_cast<float>(x[j]), t[j], acc);
      output[k + m] = std::nearbyint(acc);
    }
    k += n;
    if (n < kBlock) break;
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
