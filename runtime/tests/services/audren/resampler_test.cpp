// The resampler: the coefficient tables against the rows that are known of
// them, a 1 kHz sine at four ratios against the analytic sine for each
// quality, and the ratios at which the tables switch.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/resampler_helper.h"

namespace {

namespace audren = zolt::audren;
using Quality = audren::SampleRateConversionQuality;
using R = audren::ResamplerHelper;

template <size_t N>
struct KnownRows {
  const char* name;
  const std::array<std::array<float, N>, 128>& table;
  std::array<int, N> row0, row64;
};

template <size_t N>
void CheckTable(const KnownRows<N>& known) {
  for (size_t j = 0; j < N; ++j) {
    EXPECT_EQ(known.table[0][j] * 32768.0f, known.row0[j]) << known.name << " row 0 tap " << j;
    EXPECT_EQ(known.table[64][j] * 32768.0f, known.row64[j]) << known.name << " row 64 tap " << j;
  }
  for (int p = 0; p < 128; ++p) {
    for (size_t j = 0; j < N; ++j) {
      const float scaled = known.table[p][j] * 32768.0f;
      ASSERT_EQ(scaled, std::nearbyint(scaled)) << known.name << " row " << p << " is not in 1/32768";
      ASSERT_EQ(known.table[127 - p][N - 1 - j], known.table[p][j]) << known.name << " row " << p << " tap " << j;
    }
  }
}

TEST(ResamplerTables, HoldTheKnownRowsExactlyAndRow127MinusPIsRowPReversed) {
  CheckTable<4>({"normal 0", R::NormalCurveLut0F(), {6600, 19426, 6722, 3}, {1221, 15064, 15185, 1266}});
  CheckTable<4>({"normal 1", R::NormalCurveLut1F(), {-68, 32639, 69, -5}, {-1459, 17787, 18151, -1495}});
  CheckTable<4>({"normal 2", R::NormalCurveLut2F(), {3195, 26287, 3329, -32}, {-336, 16603, 16848, -332}});
  CheckTable<8>({"high 0",
                 R::HighCurveLut0F(),
                 {-582, -23, 8740, 16386, 8833, 8, -590, 0},
                 {-145, -923, 3278, 14107, 14173, 3350, -922, -150}});
  CheckTable<8>({"high 1",
                 R::HighCurveLut1F(),
                 {-12, 47, -134, 32767, 81, -16, 2, 0},
                 {-207, 1292, -4674, 19809, 20148, -4719, 1307, -211}});
  CheckTable<8>({"high 2",
                 R::HighCurveLut2F(),
                 {418, -2538, 6118, 24615, 6298, -2563, 417, 0},
                 {191, -477, -1847, 18410, 18582, -1784, -505, 196}});
}

// Signal to error, in dB, of a 1 kHz sine sampled at 48000 x ratio and
// resampled to 48000, against the same sine at each output's position.
// Output k sits at input k x ratio plus the filter's centre tap: 1 of the
// four taps, 3 of the eight, 0 for the nearest sample.
double SineSnr(float ratio, Quality quality) {
  const double source_rate = 48000.0 * ratio;
  const double omega = 2.0 * M_PI * 1000.0 / source_rate;
  const uint32_t outputs = 4000;
  std::vector<int16_t> input(static_cast<size_t>(outputs * ratio) + 16);
  for (size_t n = 0; n < input.size(); ++n) input[n] = static_cast<int16_t>(std::lround(16000.0 * std::sin(omega * n)));
  std::vector<float> out(outputs);
  float fraction = 0.0f;
  R::Resample(out, input, ratio, fraction, outputs, quality);

  const double centre = quality == Quality::Default ? 1.0 : quality == Quality::High ? 3.0 : 0.0;
  double signal = 0.0, error = 0.0, position = 0.0;
  for (uint32_t k = 0; k < outputs; ++k) {
    // The resampler steps in floats; follow the same positions in doubles.
    const double wanted = 16000.0 * std::sin(omega * (position + centre));
    signal += wanted * wanted;
    error += (out[k] - wanted) * (out[k] - wanted);
    position += ratio;
  }
  return 10.0 * std::log10(signal / error);
}

TEST(Resampler, FollowsA1kHzSineAtEachRatioWithinItsQualitysBound) {
  // Measured here: 47.6 to 59.1 dB for the default quality, 57.5 to 72.2 dB
  // for the high one (the known rows' own gain ripple across phases bounds
  // both), 20.7 and 23.8 dB for the nearest sample at fractional ratios and
  // only rounding at whole ones. One sample of delay costs about 30 dB.
  const struct {
    Quality quality;
    double minimum_db;
  } qualities[] = {{Quality::Default, 44.0}, {Quality::High, 54.0}, {Quality::Low, 18.0}};
  for (const auto& q : qualities) {
    for (float ratio : {0.5f, 1.0f, 1.3333f, 2.0f}) {
      const bool exact = q.quality == Quality::Low && ratio == std::floor(ratio);
      EXPECT_GE(SineSnr(ratio, q.quality), exact ? 90.0 : q.minimum_db)
          << "quality " << static_cast<int>(q.quality) << " ratio " << ratio;
    }
  }
}

template <size_t N>
float PhaseZeroOutput(const std::array<int, N>& row0, const std::array<int16_t, 8>& x) {
  double acc = 0.0;
  for (size_t j = 0; j < N; ++j) acc += x[j] * (row0[j] / 32768.0);
  return static_cast<float>(std::nearbyint(acc));
}

TEST(Resampler, SwitchesTablesAbove1AndAboveTheFloatWithBits0x3FAAAA00) {
  const std::array<int16_t, 8> x{1000, 3000, 5000, 7000, 9000, 11000, 13000, 15000};
  const std::array<int, 4> n0{6600, 19426, 6722, 3}, n1{-68, 32639, 69, -5}, n2{3195, 26287, 3329, -32};
  const std::array<int, 8> h0{-582, -23, 8740, 16386, 8833, 8, -590, 0}, h1{-12, 47, -134, 32767, 81, -16, 2, 0},
      h2{418, -2538, 6118, 24615, 6298, -2563, 417, 0};
  const float bound = std::bit_cast<float>(0x3FAAAA00u);
  const struct {
    float ratio;
    float normal, high;
  } cases[] = {
      {1.0f, PhaseZeroOutput<4>(n1, x), PhaseZeroOutput<8>(h1, x)},
      {std::nextafter(1.0f, 2.0f), PhaseZeroOutput<4>(n2, x), PhaseZeroOutput<8>(h2, x)},
      {bound, PhaseZeroOutput<4>(n2, x), PhaseZeroOutput<8>(h2, x)},
      {std::nextafter(bound, 2.0f), PhaseZeroOutput<4>(n0, x), PhaseZeroOutput<8>(h0, x)},
  };
  for (const auto& c : cases) {
    float out[1];
    float fraction = 0.0f;
    R::Resample(out, x, c.ratio, fraction, 1, Quality::Default);
    EXPECT_EQ(out[0], c.normal) << c.ratio;
    fraction = 0.0f;
    R::Resample(out, x, c.ratio, fraction, 1, Quality::High);
    EXPECT_EQ(out[0], c.high) << c.ratio;
  }
  EXPECT_NE(cases[0].normal, cases[1].normal);
  EXPECT_NE(cases[2].normal, cases[3].normal);
  EXPECT_NE(cases[2].high, cases[3].high);
}

// The rule one output at a time: the phase's row, tap 1 times its input,
// then taps 0, 2, 3, ... fused in, rounded to the nearest whole number.
template <size_t Taps>
const std::array<std::array<float, Taps>, 128>& TableFor(float ratio) {
  if constexpr (Taps == 4) {
    return ratio <= 1.0f ? R::NormalCurveLut1F() : ratio <= R::kLut2Bound ? R::NormalCurveLut2F() : R::NormalCurveLut0F();
  } else {
    return ratio <= 1.0f ? R::HighCurveLut1F() : ratio <= R::kLut2Bound ? R::HighCurveLut2F() : R::HighCurveLut0F();
  }
}

template <size_t Taps>
std::vector<float> OneAtATime(const std::vector<int16_t>& x, float ratio, float& fraction, uint32_t count) {
  const auto& table = TableFor<Taps>(ratio);
  std::vector<float> out(count, 0.0f);
  size_t i = 0;
  for (uint32_t k = 0; k < count && i + Taps <= x.size(); ++k) {
    const float scaled = fraction * 128.0f;
    const int phase = !(scaled > 0.0f) ? 0 : scaled >= 127.0f ? 127 : static_cast<int>(scaled);
    const float* t = table[phase].data();
    float acc = static_cast<float>(x[i + 1]) * t[1];
    acc = std::fma(static_cast<float>(x[i]), t[0], acc);
    for (size_t j = 2; j < Taps; ++j) acc = std::fma(static_cast<float>(x[i + j]), t[j], acc);
    out[k] = std::nearbyint(acc);
    fraction += ratio;
    const float whole = std::trunc(fraction);
    i += static_cast<size_t>(whole);
    fraction -= whole;
  }
  return out;
}

// Long runs (past the blocks the resampler works in, and stopping short of
// the input) against the rule: every output and the carried fraction equal.
// The ratios and fractions hold steps that round and steps that are exact,
// with ratios on either side of where an exact step starts to round (1.5
// and the float after it, 3 plus 2^-21).
TEST(Resampler, LongRunsEqualTheOneAtATimeRuleBitForBit) {
  std::vector<int16_t> x(700);
  for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<int16_t>(30000.0 * std::sin(0.37 * n) * std::cos(0.011 * n));
  const float ratios[] = {0.5f,  0.6666667f, 22050.0f / 32000.0f, 1.0f, 1.3333f, 1.5f, std::nextafter(1.5f, 2.0f),
                          1.9f,  2.0f,       3.0f + 0x1p-21f};
  for (const float start : {0.41f, 0.0f, 0.75f}) {
    for (const float ratio : ratios) {
      for (const uint32_t count : {5u, 33u, 240u, 600u}) {
        for (const Quality quality : {Quality::Default, Quality::High}) {
          float fraction = start, expected_fraction = start;
          std::vector<float> out(count, -7.0f);
          R::Resample(out, x, ratio, fraction, count, quality);
          const std::vector<float> expected = quality == Quality::Default
                                                  ? OneAtATime<4>(x, ratio, expected_fraction, count)
                                                  : OneAtATime<8>(x, ratio, expected_fraction, count);
          for (uint32_t k = 0; k < count; ++k)
            ASSERT_EQ(std::bit_cast<uint32_t>(out[k]), std::bit_cast<uint32_t>(expected[k]))
                << "from " << start << " ratio " << ratio << " count " << count << " quality "
                << static_cast<int>(quality) << " output " << k;
          EXPECT_EQ(std::bit_cast<uint32_t>(fraction), std::bit_cast<uint32_t>(expected_fraction))
              << start << " " << ratio << " " << count;
        }
      }
    }
  }
}

TEST(Resampler, PhaseIsTheFractionIn128thsAndTheFractionCarriesOver) {
  // Impulse at x[1]: each output of the default quality is tap 1 of its
  // phase's row, and the position advances by the ratio.
  std::vector<int16_t> x(64, 0);
  x[1] = 32767;
  const auto& table = R::NormalCurveLut1F();
  float fraction = 0.3f;  // phase 38
  float out[1];
  R::Resample(out, x, 0.5f, fraction, 1, Quality::Default);
  EXPECT_EQ(out[0], std::nearbyint(32767.0f * table[38][1]));
  EXPECT_FLOAT_EQ(fraction, 0.8f);
}

}  // namespace
