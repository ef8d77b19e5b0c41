#include "services/audren/Dsp/resampler_helper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "services/audren/Dsp/resampler_lanes.h"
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

// One output: taps 1 first, then 0, 2, 3, ... as fused multiply-adds.
template <size_t Taps>
float FilterOne(const int16_t* x, const float* t) {
  float acc = static_cast<float>(x[1]) * t[1];
  acc = std::fma(static_cast<float>(x[0]), t[0], acc);
  for (size_t j = 2; j < Taps; ++j) acc = std::fma(static_cast<float>(x[j]), t[j], acc);
  return std::nearbyint(acc);
}

// The input position of each output: the float steps f += ratio, i +=
// trunc(f), f -= trunc(f), one after the other. Each step waits on the one
// before, and that chain is most of a frame's resampling; so where every
// step is exact (the fraction and the ratio on a grid of 2^-q that sums
// below 2^(24-q) stay on), the position is counted in whole grid units
// instead and the outputs need not wait for each other.
class Steps {
 public:
  Steps(float fraction, float ratio) : f_(fraction), ratio_(ratio) {
    const int qf = GridBits(fraction), qr = GridBits(ratio);
    const int q = std::max(qf, qr);
    if (qf < 0 || qr < 0 || q > 24 || !(fraction < 1.0f) || !(ratio < 16777216.0f)) return;
    const uint64_t r = static_cast<uint64_t>(std::ldexp(ratio, q));
    if (r + (uint64_t{1} << q) > (uint64_t{1} << 24)) return;
    exact_ = true;
    q_ = q;
    p_ = static_cast<uint64_t>(std::ldexp(fraction, q));
    r_ = r;
    unit_ = std::ldexp(1.0f, -q);
  }

  // The positions of up to `most` outputs whose taps end within `size`;
  // returns how many.
  uint32_t Next(uint32_t* at, uint8_t* phase, uint32_t most, size_t size, size_t taps) {
    uint32_t n = 0;
    if (exact_) {
      // Those at positions before `end` have their taps within `size`.
      uint64_t fit = 0;
      if (size >= taps) {
        const uint64_t end = (uint64_t{size - taps} + 1) << q_;
        if (p_ < end) fit = r_ == 0 ? most : std::min<uint64_t>(most, (end - p_ + r_ - 1) / r_);
      }
      const uint64_t mask = (uint64_t{1} << q_) - 1;
      for (; n < fit; ++n) {
        at[n] = static_cast<uint32_t>(p_ >> q_);
        phase[n] = static_cast<uint8_t>(((p_ & mask) << 7) >> q_);  // trunc(f * 128), f below 1
        p_ += r_;
      }
      return n;
    }
    for (; n < most && i_ + taps <= size; ++n) {
      at[n] = static_cast<uint32_t>(i_);
      phase[n] = static_cast<uint8_t>(Phase(f_));
      f_ += ratio_;
      const float whole = std::trunc(f_);
      i_ += static_cast<size_t>(whole);
      f_ -= whole;
    }
    return n;
  }

  float Fraction() const {
    return exact_ ? static_cast<float>(p_ & ((uint64_t{1} << q_) - 1)) * unit_ : f_;
  }

 private:
  // The q for which x is a whole multiple of 2^-q (0 for whole numbers);
  // -1 for what is no finite, non-negative normal float, and for -0, which
  // a run that makes no step hands back as it came.
  static int GridBits(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if (bits == 0) return 0;
    const int exponent = static_cast<int>(bits >> 23);
    if (exponent == 0 || exponent == 255 || (bits >> 31) != 0) return -1;
    const uint32_t mantissa = (bits & 0x7FFFFFu) | 0x800000u;
    return std::max(0, 150 - exponent - std::countr_zero(mantissa));
  }

  float f_;
  float ratio_;
  size_t i_ = 0;
  bool exact_ = false;
  int q_ = 0;
  uint64_t p_ = 0;  // fraction plus the steps so far, in units of 2^-q
  uint64_t r_ = 0;
  float unit_ = 0.0f;
};

template <size_t Taps>
void Filter(std::span<float> output, std::span<const int16_t> input, float ratio, float& fraction, uint32_t count) {
  const float* table = PickTable<Taps>(ratio).data()->data();
  // Positions are kept in 32 bits; no frame comes near.
  const size_t size = std::min<size_t>(input.size(), UINT32_MAX);
  constexpr uint32_t kBlock = 64;
  uint32_t at[kBlock];
  uint8_t phase[kBlock];
  Steps steps(fraction, ratio);
  uint32_t k = 0;
  while (k < count) {
    const uint32_t n = steps.Next(at, phase, std::min(kBlock, count - k), size, Taps);
    float* out = output.data() + k;
    size_t m = ResampleLanes(out, input.data(), at, phase, n, table, Taps);
    for (; m < n; ++m) out[m] = FilterOne<Taps>(input.data() + at[m], table + size_t{phase[m]} * Taps);
    k += n;
    if (n < kBlock) break;
  }
  std::fill(output.begin() + k, output.begin() + count, 0.0f);
  fraction = steps.Fraction();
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
