// Biquad filters against their arithmetic done step by step in floats, in
// the order the renderer fixes (which products are fused, which come
// first), so every sample must match to the bit: the transposed single
// filter, the two-tap chain with its reset flags and the filter-and-mix of
// a splitter destination feeding several buffers.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/biquad_filter_command.h"
#include "services/audren/dsp_test_util.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::ListFixture;

// One statement per rounding step, so that no compiler fuses two of them.
struct Transposed {
  std::array<float, 3> b;
  std::array<float, 2> a;
  float s0 = 0, s1 = 0;
  float Step(float x) {
    const float y = std::fma(b[0], x, s0);
    const float a1y = a[0] * y;
    const float b1x_a1y = std::fma(b[1], x, a1y);
    const float next_s0 = s1 + b1x_a1y;
    const float a2y = a[1] * y;
    s1 = std::fma(b[2], x, a2y);
    s0 = next_s0;
    return y;
  }
};

struct Direct {
  std::array<float, 3> b;
  std::array<float, 2> a;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float Step(float x) {
    float y = b[1] * x1;
    y = std::fma(b[0], x, y);
    y = std::fma(b[2], x2, y);
    y = std::fma(a[0], y1, y);
    y = std::fma(a[1], y2, y);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Bit for bit, so that a zero's sign or a last-place difference shows.
uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

// A low-pass with some resonance; a is stored with the sign the step adds.
const audren::BiquadFilterParameter2 kLowPass{true, {0.2f, 0.4f, 0.2f}, {0.6f, -0.3f}};
const audren::BiquadFilterParameter2 kHighPass{true, {0.5f, -1.0f, 0.5f}, {0.4f, -0.2f}};

Transposed TransposedOf(const audren::BiquadFilterParameter2& p) { return {{p.b[0], p.b[1], p.b[2]}, {p.a[0], p.a[1]}}; }
Direct DirectOf(const audren::BiquadFilterParameter2& p) { return {{p.b[0], p.b[1], p.b[2]}, {p.a[0], p.a[1]}}; }

std::vector<float> Signal(uint32_t n, float phase = 0.0f) {
  std::vector<float> x(n);
  for (uint32_t k = 0; k < n; ++k) x[k] = std::round(9000.0f * std::sin(0.21f * k + phase) + 3000.0f * std::sin(2.3f * k));
  return x;
}

TEST(BiquadFilter, StartsFromZeroWhenAskedAndCarriesItsStateOtherwise) {
  ListFixture f(240, 4);
  audren::BiquadFilterState state;
  state.values.fill(1234.0f);  // stale: need-initialisation must clear it
  audren::BiquadFilterCommand command;
  command.state = &state;
  command.input = 0;
  command.output = 1;
  command.need_initialisation = true;
  command.parameter = kLowPass;
  Transposed reference = TransposedOf(kLowPass);
  for (int frame = 0; frame < 3; ++frame) {
    const auto x = Signal(240, frame * 50.4f);
    std::copy(x.begin(), x.end(), f.buffer(0));
    command.Process(f.list);
    command.need_initialisation = false;
    for (int k = 0; k < 240; ++k) ASSERT_EQ(Bits(f.buffer(1)[k]), Bits(reference.Step(x[k]))) << frame << " " << k;
  }
  // In place, input and output the same buffer.
  const auto x = Signal(240, 7.0f);
  std::copy(x.begin(), x.end(), f.buffer(2));
  command.input = command.output = 2;
  command.Process(f.list);
  for (int k = 0; k < 240; ++k) ASSERT_EQ(Bits(f.buffer(2)[k]), Bits(reference.Step(x[k]))) << k;
}

TEST(BiquadFilter, MultiTapResetsEachTapWhoseFlagIsFalse) {
  ListFixture f(240, 4);
  const auto x = Signal(240);
  std::copy(x.begin(), x.end(), f.buffer(0));
  // Filter 0 was enabled before and resumes from its state; filter 1 was not.
  audren::BiquadFilterState s0, s1;
  s0.values = {100.0f, -50.0f, 30.0f, 20.0f, 0, 0, 0, 0};
  s1.values.fill(777.0f);
  audren::MultiTapBiquadFilterCommand command;
  command.parameters = {kLowPass, kHighPass};
  command.states = {&s0, &s1};
  command.input = 0;
  command.output = 1;
  command.need_initialisation = {true, false};
  command.Process(f.list);

  Direct first = DirectOf(kLowPass), second = DirectOf(kHighPass);
  first.x1 = 100;
  first.x2 = -50;
  first.y1 = 30;
  first.y2 = 20;
  for (int k = 0; k < 240; ++k) ASSERT_EQ(Bits(f.buffer(1)[k]), Bits(second.Step(first.Step(x[k])))) << k;
  EXPECT_EQ(s1.values[4], 0.0f);
}

TEST(BiquadFilter, ASplitterDestinationFeedsEachBufferFromTheSameStartingState) {
  ListFixture f(240, 8);
  const auto x = Signal(240);
  std::copy(x.begin(), x.end(), f.buffer(6));
  audren::BiquadFilterState state, saved;
  state.values = {10.0f, 20.0f, -5.0f, 8.0f, 0, 0, 0, 0};  // left by the last frame
  audren::VoiceState voice;
  const float volumes[3] = {1.0f, 0.5f, 0.25f};
  for (int i = 0; i < 3; ++i) {
    audren::BiquadFilterAndMixCommand command;
    command.input = 6;
    command.output = static_cast<uint16_t>(i);
    command.parameter = kLowPass;
    command.state = &state;
    command.saved_state = &saved;
    command.voice_state = &voice;
    command.last_sample_index = static_cast<uint32_t>(i);
    command.previous_volume = 0.0f;
    command.volume = volumes[i];
    command.has_volume_ramp = true;
    command.is_first_mix_buffer = i == 0;
    command.Process(f.list);
  }
  for (int i = 0; i < 3; ++i) {
    Direct reference = DirectOf(kLowPass);
    reference.x1 = 10;
    reference.x2 = 20;
    reference.y1 = -5;
    reference.y2 = 8;
    // The gain steps by one float addition a sample, from a step computed once.
    const float step = (volumes[i] - 0.0f) / 240.0f;
    float gain = 0.0f, last = 0.0f;
    for (int k = 0; k < 240; ++k) {
      const float y = reference.Step(x[k]);
      const float product = gain * y;
      const float mixed = std::nearbyint(product);
      ASSERT_EQ(Bits(f.buffer(i)[k]), Bits(0.0f + mixed)) << i << " " << k;
      last = mixed;
      gain += step;
    }
    EXPECT_EQ(voice.last_samples[i], last) << i;
  }
}

TEST(BiquadFilter, FilterAndMixWithoutARampAddsAtTheVolumeAndRecordsNothing) {
  ListFixture f(240, 8);
  const auto x = Signal(240);
  std::copy(x.begin(), x.end(), f.buffer(6));
  for (int k = 0; k < 240; ++k) f.buffer(0)[k] = 100.0f;
  audren::BiquadFilterState state, saved;
  audren::VoiceState voice;
  voice.last_samples[0] = 9.0f;
  audren::BiquadFilterAndMixCommand command;
  command.input = 6;
  command.output = 0;
  command.parameter = kHighPass;
  command.state = &state;
  command.saved_state = &saved;
  command.voice_state = &voice;
  command.volume = 2.0f;
  command.need_initialisation = true;
  command.Process(f.list);
  Direct reference = DirectOf(kHighPass);
  for (int k = 0; k < 240; ++k) {
    const float product = 2.0f * reference.Step(x[k]);
    ASSERT_EQ(Bits(f.buffer(0)[k]), Bits(100.0f + std::nearbyint(product))) << k;
  }
  EXPECT_EQ(voice.last_samples[0], 9.0f);
}

}  // namespace
