// The effect commands against references the tests work out from the plain
// formulas: delay impulse responses, reverb and 3D reverb tap positions and
// coefficients, limiter and compressor gains, and the ring transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "services/audren/Dsp/delay_command.h"
#include "services/audren/Dsp/dynamics_command.h"
#include "services/audren/Dsp/reverb3d_command.h"
#include "services/audren/Dsp/reverb_command.h"
#include "services/audren/Dsp/ring_command.h"
#include "services/audren/Server/render_state.h"
#include "services/audren/dsp_test_util.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::ListFixture;

// One frame is 240 samples, 5 ms at the 48000 Hz that ListFixture takes by default, so frame
// counts in the tests turn into time directly: 4 frames are 20 ms.
constexpr uint32_t kS = 240;
// Only the number is handed on: NewSpan puts it in the span as its size and allocates no memory of
// that size.
constexpr uint64_t kBigWorkBuffer = uint64_t{1} << 30;

// Copies the value bytewise, so an offset needs no alignment. There is no bounds check: `at +
// sizeof(T)` must stay within N. Callers name T outright because it fixes how many bytes are
// written and how they are encoded; a plain literal would be written as an int. An N that differs
// from the array's size does not compile.
template <size_t N, typename T>
void Put(std::array<uint8_t, N>& p, size_t at, T v) {
  std::memcpy(p.data() + at, &v, sizeof(T));
}
// Writes the identity mapping into all six input and six output bytes whatever `n` is; only the
// two 16-bit counts depend on it. The commands' `inputs` and `outputs` vectors are not touched, so
// each builder below fills them itself.
template <size_t N>
void Channels(std::array<uint8_t, N>& p, uint32_t n) {
  for (uint32_t c = 0; c < 6; ++c) {
    p[c] = static_cast<uint8_t>(c);
    p[6 + c] = static_cast<uint8_t>(c);
  }
  Put<N, uint16_t>(p, 0x0C, static_cast<uint16_t>(n));
  Put<N, uint16_t>(p, 0x0E, static_cast<uint16_t>(n));
}

// Each call makes its own holder, so two commands from the builders never share state, while one
// command keeps its lines and gains from one Process call to the next. Copying a command copies
// the shared pointer, and both copies then use one holder.
audren::EffectStateSpan NewSpan(uint64_t size = kBigWorkBuffer) {
  return {std::make_shared<audren::EffectStateHolder>(), size};
}

// What the generator does after each list: the parameters count as taken.
void Taken(audren::DelayCommand& c) { c.parameter[0x34] = 2; }
// The state byte sits at a different offset in each parameter block, hence one overload per
// command. The tests use 0 for a first start, 1 for changed parameters and 2 for taken. RunFrames
// picks the overload by the command's type; a test that calls Process itself has to call Taken
// before it sets the byte to 1.
void Taken(audren::ReverbCommand& c) { c.parameter[0x40] = 2; }
void Taken(audren::Reverb3dCommand& c) { c.parameter[0x48] = 2; }
void Taken(audren::LimiterCommand& c) { c.parameter[0x40] = 2; }
void Taken(audren::CompressorCommand& c) { c.parameter[0x34] = 2; }

// Runs `frames` frames of a command over a list of `channels` buffers;
// `input(c, k)` gives sample k of channel c over the whole run, the output
// of every channel comes back.
template <class Command>
std::vector<std::vector<float>> RunFrames(Command& command, uint32_t channels, uint32_t frames,
                                    const std::function<float(uint32_t, uint32_t)>& input) {
  // The list has six buffers whatever `channels` is, so `channels` may be at most 6. It lives for
  // this call only, but the command's state outlives it: a second RunFrames on the same command
  // carries on with the audio in its lines, while `input` starts again at sample 0.
  ListFixture f(kS, 6);
  std::vector<std::vector<float>> out(channels);
  for (uint32_t frame = 0; frame < frames; ++frame) {
    for (uint32_t c = 0; c < channels; ++c) {
      // The sample index runs on across frames: k = 5 of frame 2 asks for input 485. The buffers
      // have to be refilled each time because the effect has written its output over the last
      // input.
      for (uint32_t k = 0; k < kS; ++k) f.buffer(c)[k] = input(c, frame * kS + k);
    }
    command.Process(f.list);
    Taken(command);
    // The output is read from the buffers the input went into, which only suits commands whose
    // outputs equal their inputs. Tests that send the output elsewhere fill a ListFixture by hand.
    for (uint32_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), f.buffer(c), f.buffer(c) + kS);
  }
  return out;
}

// The lambda captures by value, so the returned function stays valid after this call. The impulse
// falls on sample 0 of the run and not on the start of each frame.
std::function<float(uint32_t, uint32_t)> Impulse(float amplitude = 1000.0f, uint32_t channel = 0) {
  return [=](uint32_t c, uint32_t k) { return c == channel && k == 0 ? amplitude : 0.0f; };
}

// ---- delay ----

audren::DelayCommand Delay(uint32_t channels, uint32_t delay_ms, uint32_t max_ms, uint32_t feedback, uint32_t spread,
                           uint32_t low_pass = 0) {
  // Gains are Q14, where 0x4000 is 1.0 and 0x2000 is 0.5; times are whole milliseconds. With wet 1
  // and dry 0 the output is the delay lines alone, so an impulse is not heard at sample 0 but only
  // when a line returns it.
  audren::DelayCommand c;
  Channels(c.parameter, channels);
  Put<0x35, uint32_t>(c.parameter, 0x10, max_ms);
  Put<0x35, uint32_t>(c.parameter, 0x14, delay_ms);
  // 48000 in Q14 is 786432000, which still fits 32 bits. RefDelay divides the same number by
  // 16384000 and gets 48 samples per millisecond.
  Put<0x35, uint32_t>(c.parameter, 0x18, 48000u << 14);
  Put<0x35, uint32_t>(c.parameter, 0x1C, 0x4000);  // input gain 1
  Put<0x35, uint32_t>(c.parameter, 0x20, feedback);
  Put<0x35, uint32_t>(c.parameter, 0x24, 0x4000);  // wet 1
  Put<0x35, uint32_t>(c.parameter, 0x28, 0);       // dry 0
  Put<0x35, uint32_t>(c.parameter, 0x2C, spread);
  Put<0x35, uint32_t>(c.parameter, 0x30, low_pass);
  c.parameter[0x34] = 0;
  // Inputs and outputs name the same buffers, so the effect works in place as RunFrames needs.
  for (uint16_t i = 0; i < channels; ++i) {
    c.inputs.push_back(i);
    c.outputs.push_back(i);
  }
  c.state = NewSpan();
  c.work_buffer = 1;
  c.effect_enabled = true;
  return c;
}

// The relative part follows the float error of large values and the absolute part covers an
// expected zero: around 1000 the tolerance is 0.011, around 0 it is 0.001.
void ExpectNear(float got, double want, const char* what, size_t at) {
  EXPECT_NEAR(got, want, std::fabs(want) * 1e-5 + 1e-3) << what << " at sample " << at;
}

TEST(DelayEffect, ImpulseResponsesFollowTheCrossFeedOfEachChannelCount) {
  // A 1 ms line at 48 samples per ms repeats every 47 samples; an impulse of
  // 1000 comes back at 47, then fed through the matrix at each period.
  struct Case {
    const char* name;
    uint32_t channels, spread;
    std::map<std::pair<uint32_t, uint32_t>, double> want;  // (channel, sample) -> value
  };
  // Feedback 1.0 is scaled by 0.98 before the spread divides it. In the quad case the cross gain
  // is 0.98 x 0.5 = 0.49: channels 1 and 2 each give 490 at sample 94, and channels 0 and 3 each
  // take 0.49 of both at 141, which makes 480.2.
  const double f = 0.98;
  const Case cases[] = {
      {"stereo spread 0: D 0.98, X 0", 2, 0, {{{0, 47}, 1000}, {{0, 94}, 1000 * f}, {{0, 141}, 1000 * f * f}}},
      {"stereo spread 1: D 0, X 0.98", 2, 0x4000, {{{0, 47}, 1000}, {{1, 94}, 1000 * f}, {{0, 141}, 1000 * f * f}}},
      {"quad spread 1: X 0.49", 4, 0x4000,
       {{{0, 47}, 1000}, {{1, 94}, 490}, {{2, 94}, 490}, {{0, 141}, 2 * 0.49 * 490}, {{3, 141}, 2 * 0.49 * 490}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren::DelayCommand command = Delay(c.channels, 1, 1, 0x4000, c.spread);
    const auto out = RunFrames(command, c.channels, 1, Impulse());
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      // 150 samples hold the returns at 47, 94 and 141 and stop before the fourth at 188, which
      // the tables do not list.
      for (uint32_t k = 0; k < 150; ++k) {
        const auto it = c.want.find({ch, k});
        // A sample without an entry must be silent, so a return on the wrong channel or one sample
        // off fails as well as a missing one.
        ExpectNear(out[ch][k], it == c.want.end() ? 0.0 : it->second, "channel", k);
      }
    }
  }
}

// One channel uses the raw feedback, without the 0.98 and without the spread: 0x2000 is passed as
// spread and must change nothing. Every repeat is then exactly 1000, which is why the comparison
// is exact.
TEST(DelayEffect, MonoFeedsBackAtExactlyOne) {
  audren::DelayCommand command = Delay(1, 1, 1, 0x4000, 0x2000);
  const auto out = RunFrames(command, 1, 4, Impulse());
  // The loop starts at 1 because k % 47 is also 0 at sample 0, where the line has returned nothing
  // yet. The 960 samples cover 20 returns, the last at 940.
  for (uint32_t k = 1; k < 4 * kS; ++k) EXPECT_EQ(out[0][k], k % 47 == 0 ? 1000.0f : 0.0f) << k;
}

TEST(DelayEffect, LineLengthsRepeatEveryNMinusOneAndClampToTheMaximum) {
  struct Case {
    const char* name;
    uint32_t delay_ms, max_ms, period;
  };
  // A line of n samples wraps at n - 1, so 48 gives a period of 47. The third case asks for 240
  // samples, is held to 2 x 48 = 96 and repeats after 95. A length of 0 still returns each sample
  // one later.
  const Case cases[] = {{"0 ms: every sample", 0, 1, 1},
                        {"1 ms: n 48 repeats every 47", 1, 1, 47},
                        {"5 ms on a 2 ms maximum: clamped to 96", 5, 2, 95}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Feedback 0 leaves a single return, so each other sample of the frame must be zero.
    audren::DelayCommand command = Delay(1, c.delay_ms, c.max_ms, 0, 0);
    const auto out = RunFrames(command, 1, 1, Impulse());
    for (uint32_t k = 0; k < kS; ++k) EXPECT_EQ(out[0][k], k == c.period ? 1000.0f : 0.0f) << k;
  }
}

TEST(DelayEffect, LowPassSmoothsTheFeedOfTheLine) {
  // lp = 0.5 * 0.95: the line takes (1 - lp) of the input, then lp times the
  // memory each sample, which reaches the output one period later.
  audren::DelayCommand command = Delay(1, 1, 1, 0, 0, 0x2000);
  const auto out = RunFrames(command, 1, 1, Impulse());
  const double lp = 0.5 * 0.95;
  for (uint32_t k = 0; k < 47 + 20; ++k) {
    // With lp = 0.475 the output is 525 at sample 47 and 249.375 at 48. The condition also keeps
    // `k - 47` from being evaluated for smaller k, where the unsigned difference would wrap to a
    // huge exponent.
    const double want = k < 47 ? 0.0 : 1000.0 * (1 - lp) * std::pow(lp, k - 47);
    ExpectNear(out[0][k], want, "low-passed", k);
  }
}

TEST(DelayEffect, DisabledCopiesOnlyBetweenDifferentBuffers) {
  ListFixture f(kS, 6);
  audren::DelayCommand command = Delay(2, 1, 1, 0x4000, 0);
  command.effect_enabled = false;
  // Channel 0 keeps its buffer and channel 1 goes from buffer 1 to buffer 3, so one Process call
  // checks both the untouched and the copied path.
  command.outputs = {0, 3};
  for (uint32_t k = 0; k < kS; ++k) {
    f.buffer(0)[k] = static_cast<float>(k);
    f.buffer(1)[k] = static_cast<float>(k + 1000);
  }
  command.Process(f.list);
  for (uint32_t k = 0; k < kS; ++k) {
    EXPECT_EQ(f.buffer(0)[k], static_cast<float>(k));
    EXPECT_EQ(f.buffer(3)[k], static_cast<float>(k + 1000));
  }
  // A disabled command must not build its state, even though its state byte still asks for a first
  // start.
  EXPECT_EQ(command.state.holder->state, nullptr);
}

TEST(DelayEffect, GainUpdateKeepsTheAudioInTheLines) {
  // Mono at feedback 1.0 returns the impulse every 47 samples; halved
  // with state 1 the recirculation goes on at half gain instead of
  // starting over: the feed made at 235 still returns at 282 in full, the
  // one made at 282 at half.
  audren::DelayCommand command = Delay(1, 1, 1, 0x4000, 0);
  ListFixture f(kS, 6);
  f.buffer(0)[0] = 1000.0f;
  command.Process(f.list);
  // The first parameters have to count as taken before the byte is set to 1 below, in the order
  // the generator would produce.
  Taken(command);
  Put<0x35, uint32_t>(command.parameter, 0x20, 0x2000);
  command.parameter[0x34] = 1;
  // The buffer still holds the first frame's output, because the effect works in place. Left
  // there, it would enter the line as new input and add to the returns under test.
  std::fill(f.buffer(0), f.buffer(0) + kS, 0.0f);
  command.Process(f.list);
  // The run's samples 282 and 329, the sixth and seventh multiples of 47, are samples 42 and 89 of
  // the second frame.
  EXPECT_NEAR(f.buffer(0)[282 - kS], 1000.0f, 1e-3f);
  EXPECT_NEAR(f.buffer(0)[329 - kS], 500.0f, 1e-3f);
}

// A delay line as the effects' shared line is described, in doubles: a
// buffer of maximum + 1, a wrap index of n - 1, taps counted back from the
// write index. The references below are built on it.
struct RefLine {
  RefLine() = default;
  // Sizes the buffer for the longest delay once; SetDelay can later shorten the line within it.
  // Lengths round to the nearest sample: 53.953247 ms at 48 per ms is 2589.76 and becomes 2590.
  RefLine(uint32_t per_ms, double max_ms) {
    max = static_cast<uint32_t>(std::nearbyint(max_ms * per_ms));
    buf.assign(max + 1, 0.0);
    per = per_ms;
    SetDelay(max_ms);
  }
  // Holds the length to the buffer and restarts writing at index 0 but leaves the stored samples
  // alone. The test for 0 keeps `n - 1` from wrapping round as an unsigned number.
  void SetDelay(double ms) {
    n = std::min(static_cast<uint32_t>(std::nearbyint(ms * per)), max);
    write = 0;
    wrap = n == 0 ? 0 : n - 1;
  }
  double Read() const { return buf[write]; }
  // Returns the old sample at the write index before storing the new one there, so a value comes
  // back after `wrap` calls: 47 for n = 48. Comparing with >= also covers a wrap of 0 or 1, where
  // the index stays at 0 and each value returns on the next call.
  double Update(double x) {
    const double r = Read();
    buf[write] = x;
    if (++write >= wrap) write = 0;
    return r;
  }
  // Counts `k + b` back from the write index: write 100, k 10 and b -1 read index 91. A negative
  // index gets n added once only, so `k + b` may exceed the write index by no more than n. The
  // arithmetic is signed because the difference can fall below 0.
  double TapUnsafe(uint32_t k, int32_t b) const {
    int32_t i = static_cast<int32_t>(write) - (static_cast<int32_t>(k) + b);
    if (i < 0) i += static_cast<int32_t>(n);
    return buf[static_cast<size_t>(i)];
  }
  // Holding k to n - 1 keeps the index inside the line. The line must have a length above 0, or n
  // - 1 would wrap and no longer limit anything.
  double Tap(uint32_t k) const { return TapUnsafe(std::min(k, n - 1), -1); }
  std::vector<double> buf;
  uint32_t per = 0, max = 0, n = 0, write = 0, wrap = 0;
};

double Q14Of(uint32_t v) { return v / 16384.0; }

// The delay effect worked out sample by sample from its description: each
// line fed through the cross-feed matrix of its channel count and a
// one-pole low-pass, the output a dry/wet mix.
struct RefDelay {
  // The order of the fields matters, since the cases fill them by position. Feedback, spread,
  // low-pass and the three gains are raw Q14 words, the same ones that are put into the command's
  // parameters.
  uint32_t channels, delay_ms, max_ms, feedback, spread, low_pass, input_gain, wet, dry;

  std::vector<std::vector<double>> Run(uint32_t samples, const std::function<float(uint32_t, uint32_t)>& input) const {
    const uint32_t per_ms = (48000u << 14) / 16384000u;
    std::vector<RefLine> lines;
    for (uint32_t c = 0; c < channels; ++c) {
      lines.emplace_back(per_ms, max_ms);
      lines.back().SetDelay(delay_ms);
    }
    // A stereo row adds up to D + X, a quad row or a six-channel row other than row 3 to D + 2X.
    // Halving X for four and six channels makes that sum 0.98 x feedback in both cases, so
    // whatever the spread, the loop loses a little at full feedback.
    const double fb = Q14Of(feedback) * 0.98, sp = Q14Of(spread);
    const double D = fb * (1 - sp);
    const double X = fb * sp * (channels == 4 || channels == 6 ? 0.5 : 1.0);
    // The factor 0.95 keeps the low-pass pole below 1 even at a setting of 1.0, so its memory
    // always decays.
    const double F = Q14Of(feedback), lp = Q14Of(low_pass) * 0.95;
    // Rows by channel count; 'D' direct, 'X' cross, 'F' the raw feedback.
    std::vector<std::string> rows;
    // Character j of row c is the gain at which line c takes the output of line j. Six channels
    // are the default branch, so any other count would be given the six-channel rows too.
    switch (channels) {
      case 1: rows = {"F"}; break;
      case 2: rows = {"DX", "XD"}; break;
      case 4: rows = {"DXX0", "XD0X", "X0DX", "0XXD"}; break;
      default: rows = {"D0X0X0", "0DX00X", "XXD000", "000F00", "X000DX", "0X00XD"}; break;
    }
    const auto gain = [&](char g) { return g == 'D' ? D : g == 'X' ? X : g == 'F' ? F : 0.0; };
    std::vector<double> memory(channels, 0.0);
    std::vector<std::vector<double>> out(channels, std::vector<double>(samples));
    for (uint32_t k = 0; k < samples; ++k) {
      std::vector<double> x(channels), d(channels);
      for (uint32_t c = 0; c < channels; ++c) {
        // The factor of 64 is divided out again at the output. The whole path is linear, so it has
        // no effect on the result.
        x[c] = static_cast<double>(input(c, k)) * 64;
        // All lines are read before any is fed, because a row can use the output of every other
        // channel at the same instant.
        d[c] = lines[c].Read();
      }
      for (uint32_t c = 0; c < channels; ++c) {
        double f = x[c] * Q14Of(input_gain);
        for (uint32_t j = 0; j < channels; ++j) f += gain(rows[c][j]) * d[j];
        // The one-pole low-pass stands before the line, so it filters each trip of the feedback
        // again. With lp 0 the feed goes through unchanged.
        memory[c] = lp * memory[c] + (1 - lp) * f;
      }
      for (uint32_t c = 0; c < channels; ++c) lines[c].Update(memory[c]);
      // The wet part is what the lines held before this sample was written, so new input reaches
      // it only after a full trip round the line.
      for (uint32_t c = 0; c < channels; ++c) out[c][k] = (x[c] * Q14Of(dry) + d[c] * Q14Of(wet)) / 64;
    }
    return out;
  }
};

// A burst of different noise on every channel, then silence: every line
// feeds every line it reaches, so a wrong matrix entry shows.
std::function<float(uint32_t, uint32_t)> NoiseBurst(uint32_t length) {
  // The table sits behind a shared pointer, so copies of the returned function read the same
  // noise, and the fixed seed repeats it from run to run. Samples are interleaved by six whatever
  // the channel count: channel 2 at k = 3 is entry 20.
  auto table = std::make_shared<std::vector<float>>(length * 6);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-8000.0f, 8000.0f);
  for (float& v : *table) v = noise(rng);
  return [table, length](uint32_t c, uint32_t k) { return k < length ? (*table)[k * 6 + c] : 0.0f; };
}

// Sample by sample against a reference; the tolerance covers float against
// double over the run, far below what a wrong sign or route gives.
void ExpectSamplesMatch(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  double peak = 0;
  for (const auto& channel : want) {
    for (double v : channel) peak = std::max(peak, std::fabs(v));
  }
  // Without this a reference that is silent throughout would match a silent effect and prove
  // nothing.
  ASSERT_GT(peak, 0.0);
  for (size_t c = 0; c < want.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size());
    size_t bad = 0;
    // Stops after five differences per channel, because a wrong coefficient would otherwise report
    // thousands of samples.
    for (size_t k = 0; k < want[c].size() && bad < 5; ++k) {
      // The tolerance is tied to the peak of the whole run: a peak of 8000 allows 0.161 at every
      // sample, the quiet tail included.
      if (std::fabs(got[c][k] - want[c][k]) > peak * 2e-5 + 1e-3) {
        ADD_FAILURE() << "channel " << c << " sample " << k << ": " << got[c][k] << ", want " << want[c][k];
        ++bad;
      }
    }
  }
}

TEST(DelayEffect, EveryChannelCountMatchesItsMatrixSampleBySample) {
  struct Case {
    const char* name;
    RefDelay ref;
  };
  // Channel counts with spread, low-pass, input gain and a dry part; the six
  // channels' row 3 is the low-frequency line, fed back on itself alone at
  // the raw feedback.
  const Case cases[] = {
      {"mono", {1, 10, 20, 0x3000, 0x1000, 0x1000, 0x3000, 0x3800, 0x1000}},
      {"stereo", {2, 10, 20, 0x3800, 0x1800, 0x0800, 0x4000, 0x4000, 0x0800}},
      {"quad", {4, 7, 20, 0x3C00, 0x2800, 0x2000, 0x3400, 0x3000, 0x1000}},
      {"six, half spread", {6, 10, 20, 0x3C00, 0x2000, 0x1000, 0x3000, 0x4000, 0x0800}},
      {"six, full spread, no low-pass", {6, 3, 5, 0x4000, 0x4000, 0, 0x4000, 0x4000, 0}},
  };
  // 12 frames are 2880 samples. A 10 ms line repeats every 479, so errors in the matrix have about
  // six trips in which to build up.
  const uint32_t frames = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RefDelay& r = c.ref;
    audren::DelayCommand command = Delay(r.channels, r.delay_ms, r.max_ms, r.feedback, r.spread, r.low_pass);
    // Delay sets input gain and wet to 1 and dry to 0; these three take the case's values, so the
    // command and the reference describe the same effect.
    Put<0x35, uint32_t>(command.parameter, 0x1C, r.input_gain);
    Put<0x35, uint32_t>(command.parameter, 0x24, r.wet);
    Put<0x35, uint32_t>(command.parameter, 0x28, r.dry);
    const auto input = NoiseBurst(60);
    ExpectSamplesMatch(RunFrames(command, r.channels, frames, input), r.Run(frames * kS, input));
  }
}

// ---- reverb ----

audren::ReverbCommand Reverb(uint32_t channels, uint32_t early_mode, int32_t late_gain, bool long_pre_delay = false) {
  // Starts from wet 1, dry 0 and late mode 0. The 0x1000 at 0x30 is 0.25, which the reference
  // turns into an all-pass gain of (1 - 0.25) x 0.6 = 0.45.
  audren::ReverbCommand c;
  Channels(c.parameter, channels);
  // The rate is in samples per millisecond here, 48 in Q14, where Delay stores 48000.
  Put<0x41, uint32_t>(c.parameter, 0x10, 48u << 14);
  Put<0x41, uint32_t>(c.parameter, 0x14, early_mode);
  Put<0x41, int32_t>(c.parameter, 0x18, 0x4000);  // early gain 1
  Put<0x41, int32_t>(c.parameter, 0x1C, 0);       // pre-delay 0 ms
  Put<0x41, uint32_t>(c.parameter, 0x20, 0);
  Put<0x41, int32_t>(c.parameter, 0x24, late_gain);
  Put<0x41, int32_t>(c.parameter, 0x28, 0x4000);  // decay 1 s
  Put<0x41, int32_t>(c.parameter, 0x2C, 0x2000);  // high-frequency ratio 0.5
  Put<0x41, int32_t>(c.parameter, 0x30, 0x1000);
  Put<0x41, int32_t>(c.parameter, 0x34, 0x4000);  // base gain 1
  Put<0x41, int32_t>(c.parameter, 0x38, 0x4000);  // wet 1
  Put<0x41, int32_t>(c.parameter, 0x3C, 0);       // dry 0
  for (uint16_t i = 0; i < channels; ++i) {
    c.inputs.push_back(i);
    c.outputs.push_back(i);
  }
  c.state = NewSpan();
  c.work_buffer = 1;
  c.long_pre_delay = long_pre_delay;
  c.effect_enabled = true;
  return c;
}

// Tap times in milliseconds, one row per early mode and one column per tap, in step with the gains
// below. Row 4 has only zero gains and so serves as the mode without early reflections.
constexpr double kTapTimes[5][10] = {{0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0},
                                     {0, 11.8, 5.5, 11.2, 10.4, 38.1, 22.2, 29.6, 21.2, 24.8},
                                     {0, 41.5, 20.5, 41.3, 0, 29.5, 33.8, 45.2, 46.8, 0},
                                     {33.1, 43.3, 22.8, 37.9, 14.9, 35.3, 17.9, 34.2, 0, 43.3},
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
constexpr double kTapGains[5][10] = {{0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68},
                                     {0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68, 0.68, 0.68},
                                     {0.5, 0.7, 0.7, 0.68, 0.5, 0.68, 0.68, 0.7, 0.68, 0},
                                     {0.93, 0.92, 0.87, 0.86, 0.94, 0.81, 0.8, 0.77, 0.76, 0.65},
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

TEST(ReverbEffect, EarlyReflectionsLandAtTheTabledTapsOfEachModeAndRouting) {
  // Late gain 0 silences the network: what comes out is the early taps
  // alone, each at its length (delay x 48 + 1) with its gain.
  const std::map<uint32_t, std::vector<int>> routes = {
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}},
      {4, {0, 0, 1, 1, 0, 1, 2, 2, 3, 3}},
      {6, {0, 0, 1, 1, 4, 4, 2, 2, 3, 3}},  // each tap also reaches channel 5 at 0.2
  };
  for (const auto& [channels, route] : routes) {
    for (uint32_t mode = 0; mode < 5; ++mode) {
      SCOPED_TRACE(testing::Message() << channels << " channels, early mode " << mode);
      audren::ReverbCommand command = Reverb(channels, mode, 0);
      // The latest tap in the table, 46.8 ms, lands on sample 2247, so the 2400 samples of 10
      // frames hold every tap of every mode.
      const auto out = RunFrames(command, channels, 10, Impulse());
      std::vector<std::map<uint32_t, double>> want(channels);
      for (int i = 0; i < 10; ++i) {
        // A tap of 3.5 ms is 168 samples and lands on 169; a tap of 0 ms lands on 1.
        const uint32_t at = static_cast<uint32_t>(std::nearbyint(kTapTimes[mode][i] * 48)) + 1;
        double g = 1000.0 * kTapGains[mode][i];
        if (channels == 2 && (i == 4 || i == 5)) g *= 0.5;
        // Taps can fall on the same sample and then add up, hence the +=. In mode 2 with one
        // channel, taps 0 and 4 are both at 0 ms with gain 0.5 and give 1000 together at sample 1.
        want[static_cast<size_t>(route[static_cast<size_t>(i)])][at] += g;
        if (channels == 6) want[5][at] += 0.2 * g;
      }
      for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t k = 0; k < 10 * kS; ++k) {
          const auto it = want[c].find(k);
          EXPECT_NEAR(out[c][k], it == want[c].end() ? 0.0 : it->second, 1e-2) << "channel " << c << " sample " << k;
        }
      }
    }
  }
}

// Returns the bare parameter block, so a test can build a ReverbState directly and look at its
// coefficients without processing audio.
audren::ReverbParameter ReverbParameterOf(int32_t decay, int32_t ratio, uint32_t late_mode = 0) {
  audren::ReverbCommand c = Reverb(2, 0, 0x4000);
  Put<0x41, int32_t>(c.parameter, 0x28, decay);
  Put<0x41, int32_t>(c.parameter, 0x2C, ratio);
  Put<0x41, uint32_t>(c.parameter, 0x20, late_mode);
  return c.parameter;
}

TEST(ReverbEffect, NetworkCoefficientsFollowDecayAndDamping) {
  const double ms[4] = {53.953247, 79.192566, 116.23877, 130.615295}, ap[4] = {7, 9, 13, 17};
  struct Case {
    const char* name;
    int32_t decay, ratio;
  };
  const Case cases[] = {{"1 s, ratio 0.5", 0x4000, 0x2000},
                        {"2.5 s, ratio 0.8", 0xA000, 0x3333},
                        {"ratio 0x3FAE: just below 0.995, damped", 0x4000, 0x3FAE},
                        {"ratio 0x3FAF: no damping", 0x4000, 0x3FAF},
                        {"decay 0: silent network", 0, 0x2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren::ReverbState s(ReverbParameterOf(c.decay, c.ratio), false);
    const double h = c.ratio / 16384.0, T = c.decay / 16384.0 * 48;
    const double k = (1 / h - 1) * 2 / 100, cosine = std::cos(1280.0 / 48 * 3.1415927 / 180);
    for (int i = 0; i < 4; ++i) {
      // One trip takes a line and its all-pass section, so the decay is worked out on both
      // lengths: 2590 + 336 = 2926 for the first line.
      const double n = std::nearbyint(ms[i] * 48) + std::nearbyint(ap[i] * 48);
      // This is a fall of 60 dB over the decay time, scaled by 1000. For the first line at 1 s, e
      // = -3 x 2926 / 48 = -182.875 and the gain is 10^-0.182875, about 0.656. A decay of 0 gives
      // minus infinity, which the limits below turn into a gain of 0.
      const double e = -3 * n / T;
      double lp = 0, w = 1;
      // 0.995 in Q14 is 16302.08, so 0x3FAE (16302) is still damped and 0x3FAF (16303) is not. The
      // two ratio cases stand on either side of that step.
      if (h < 0.995) {
        const double t = k * e / 10;
        const double b = t >= 0 ? 1 : t <= -5.3 ? 0 : std::pow(10, t);
        const double q = 2 - 2 * b * cosine;
        // The smaller root of the quadratic is the stable pole. Here 1 - b cannot be 0: a ratio
        // under 0.995 makes k positive while e is negative, so b stays below 1. At 1 s and ratio
        // 0.5 the first line gets b of about 0.431 and lp of about 0.671.
        lp = (q - std::sqrt(q * q - 4 * (1 - b) * (1 - b))) / (2 * (1 - b));
        w = 1 - lp;
      }
      const double G = e / 1000 >= 0 ? 1 : e / 1000 <= -5.3 ? 0 : std::pow(10, e / 1000);
      EXPECT_NEAR(s.fdn_lp[static_cast<size_t>(i)], lp, 1e-4) << i;
      EXPECT_NEAR(s.fdn_gains[static_cast<size_t>(i)], G * w * 0.7071, 1e-4) << i;
      if (c.decay == 0) { EXPECT_EQ(s.fdn_gains[static_cast<size_t>(i)], 0.0f); }
      if (c.ratio >= 0x3FAF) { EXPECT_EQ(s.fdn_lp[static_cast<size_t>(i)], 0.0f); }
    }
  }
}

TEST(ReverbEffect, PreDelayIsHeldToItsLine) {
  struct Case {
    const char* name;
    bool long_pre_delay;
    uint32_t max, pre_delay_length, first_tap;
  };
  // 200 ms pre-delay, early mode 0 (12.5 ms table pre-delay, first tap 0).
  const Case cases[] = {{"150 ms line", false, 7200, 7200, 7201}, {"350 ms line", true, 16800, 10200, 9601}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren::ReverbParameter p = ReverbParameterOf(0x4000, 0x2000);
    // The table time of mode 0 comes on top: (200 + 12.5) x 48 = 10200 for the late tap and 200 x
    // 48 + 1 = 9601 for the first early one. The 150 ms line holds both to 7200, and the early tap
    // gets its extra 1 after that limit.
    Put<0x41, int32_t>(p, 0x1C, 200 << 14);
    audren::ReverbState s(p, c.long_pre_delay);
    EXPECT_EQ(s.pre_delay.SampleCountMax(), c.max);
    EXPECT_EQ(s.pre_delay_length, c.pre_delay_length);
    EXPECT_EQ(s.early_lengths[0], c.first_tap);
  }
}

TEST(ReverbEffect, FullLengthEarlyTapAtWriteIndexZeroStaysInsideTheBuffer) {
  // A tap of P + 1 read at write index 0 would land one sample before the
  // line; it reads the buffer's last sample instead.
  audren::ReverbParameter p = ReverbParameterOf(0x4000, 0x2000);
  Put<0x41, int32_t>(p, 0x1C, 200 << 14);
  audren::ReverbState s(p, false);
  const uint32_t P = s.pre_delay.SampleCountMax();
  ASSERT_EQ(s.early_lengths[0], P + 1);
  // The arguments are write index, tap length, line length and buffer size. Here 0 - (P + 1) + P
  // is -1, one before the buffer, and must come out as P. The next two are the ordinary cases: 5 -
  // 10 + P wraps once, and 20 - 10 needs no wrap.
  EXPECT_EQ(audren::ReverbEarlyTapIndex(0, P + 1, P, P + 1), P);
  EXPECT_EQ(audren::ReverbEarlyTapIndex(5, 10, P, P + 1), P - 5);
  EXPECT_EQ(audren::ReverbEarlyTapIndex(20, 10, P, P + 1), 10u);
  std::vector<float> in(kS, 1000.0f), out(kS);
  float* outs[1] = {out.data()};
  const float* ins[1] = {in.data()};
  // Runs the generic path directly on one channel with separate input and output arrays, starting
  // at write index 0, where the full-length tap matters.
  audren::ProcessReverbGeneric(s, p, outs, ins, kS, audren::ReverbCommand::TablesFor(1));
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(ReverbEffect, SixChannelsTakeTheCentreLineOnChannelFour) {
  // Channel 4's late part is the 5 ms centre line of (o2 - o3) / 2: with
  // the early taps off it stays silent for the first 239 samples (the line
  // repeats every 239), while channels 0-3 and 5 carry the network.
  audren::ReverbCommand command = Reverb(6, 4, 0x4000);
  Put<0x41, int32_t>(command.parameter, 0x1C, 1 << 14);  // 1 ms pre-delay
  const auto out = RunFrames(command, 6, 8, Impulse());
  bool four_early = false;
  for (uint32_t k = 0; k < 239; ++k) four_early |= out[4][k] != 0.0f;
  EXPECT_FALSE(four_early);
  bool four_late = false, five = false;
  for (uint32_t k = 239; k < 8 * kS; ++k) four_late |= out[4][k] != 0.0f;
  for (uint32_t k = 0; k < 8 * kS; ++k) five |= out[5][k] != 0.0f;
  EXPECT_TRUE(four_late);
  EXPECT_TRUE(five);
}

TEST(ReverbEffect, CoefficientUpdateChangesTheLateModeWithoutClearingTheLines) {
  audren::ReverbCommand command = Reverb(1, 0, 0x4000);
  RunFrames(command, 1, 4, [](uint32_t, uint32_t k) { return k < 500 ? 1000.0f : 0.0f; });
  auto& s = static_cast<audren::ReverbState&>(*command.state.holder->state);
  // A copy, not a reference, so it can be compared with the buffer after the update.
  const std::vector<float> held = s.fdn[0].Buffer();
  // Checks that the line holds some sound, since two silent buffers would be equal even if the
  // update had cleared them.
  ASSERT_NE(std::count(held.begin(), held.end(), 0.0f), static_cast<long>(held.size()));
  Put<0x41, uint32_t>(command.parameter, 0x20, 2);
  s.UpdateParameter(command.parameter);
  EXPECT_EQ(s.fdn[0].CurrentSampleCount(), 240u);  // 5 ms
  EXPECT_EQ(s.fdn[1].CurrentSampleCount(), 480u);  // 10 ms
  EXPECT_EQ(s.all_pass[0].CurrentSampleCount(), 48u);
  EXPECT_EQ(s.fdn[0].Buffer(), held);
  // Through the command: state 1 keeps the same state object.
  command.parameter[0x40] = 1;
  RunFrames(command, 1, 1, [](uint32_t, uint32_t) { return 0.0f; });
  // `s` refers to the object in the holder, so it is valid only as long as the state is not
  // rebuilt, which is what this compares.
  EXPECT_EQ(command.state.holder->state.get(), &s);
}

// The reverb worked out sample by sample from its description: ten early
// taps off the pre-delay line, the four-line network with its damping, its
// feedback vector and its all-pass sections, and the routing tables of each
// channel count.
struct RefReverb {
  // As in RefDelay the cases fill these by position. Gains, pre-delay, decay and ratio are raw Q14
  // words; the channel count and the modes are plain numbers.
  uint32_t channels, early_mode, late_mode;
  int32_t early_gain, pre_delay, late_gain, decay, ratio, colouration, base, wet, dry;

  std::vector<std::vector<double>> Run(uint32_t samples, const std::function<float(uint32_t, uint32_t)>& input) const {
    static const double kFdn[5][4] = {{53.953247, 79.192566, 116.23877, 130.615295},
                                      {53.953247, 79.192566, 116.23877, 170.615295},
                                      {5, 10, 5, 10},
                                      {47.03, 71, 103, 170},
                                      {53.953247, 79.192566, 116.23877, 170.615295}};
    static const double kAllPass[5][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
    static const double kPreDelay[5] = {12.5, 40, 50, 50, 0};
    const uint32_t p = 48;
    const auto q = [](int32_t v) { return v / 16384.0; };
    // The pre-delay line is always 150 ms, so this reference only fits commands built with
    // `long_pre_delay` false, as Reverb does by default.
    RefLine pre(p, 150), centre(p, 5);
    RefLine fdn[4], ap[4];
    for (int i = 0; i < 4; ++i) {
      // Row 4 has the longest time of every column in both tables. Lines sized by it hold any late
      // mode unshortened when SetDelay picks the real one below.
      fdn[i] = RefLine(p, kFdn[4][i]);
      ap[i] = RefLine(p, kAllPass[4][i]);
    }
    // Coefficients.
    const double pd = q(pre_delay);
    const uint32_t P = pre.max;
    uint32_t length[10];
    double gain[10];
    for (int i = 0; i < 10; ++i) {
      // The limit comes before the extra 1, so a length can reach P + 1. The longest in the cases
      // is (1 + 46.8) x 48 rounded, plus 1, which is 2295.
      length[i] = std::min(P, static_cast<uint32_t>(std::nearbyint((pd + kTapTimes[early_mode][i]) * p))) + 1;
      gain[i] = q(early_gain) * kTapGains[early_mode][i];
      if (channels == 2 && (i == 4 || i == 5)) gain[i] *= 0.5;
    }
    const uint32_t pre_length = std::min(P, static_cast<uint32_t>(std::nearbyint((pd + kPreDelay[early_mode]) * p)));
    const double c = std::cos(1280.0 / p * 3.1415927 / 180), h = q(ratio), T = q(decay) * p;
    const double k = (1 / h - 1) * 2 / 100, a = (1 - q(colouration)) * 0.6;
    double G[4], lp[4], memory[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      fdn[i].SetDelay(kFdn[late_mode][i]);
      ap[i].SetDelay(kAllPass[late_mode][i]);
      const double e = -3.0 * (fdn[i].n + ap[i].n) / T;
      double w = 1;
      lp[i] = 0;
      if (h < 0.995) {
        const double t = k * e / 10;
        const double b = t >= 0 ? 1 : t <= -5.3 ? 0 : std::pow(10, t);
        const double qq = 2 - 2 * b * c;
        lp[i] = (qq - std::sqrt(qq * qq - 4 * (1 - b) * (1 - b))) / (2 * (1 - b));
        w = 1 - lp[i];
      }
      const double g = e / 1000 >= 0 ? 1 : e / 1000 <= -5.3 ? 0 : std::pow(10, e / 1000);
      G[i] = g * w * 0.7071;
    }
    // Routing: early output and tap per contribution, late source and output.
    std::vector<int> early_out, early_tap, late_src, late_out;
    switch (channels) {
      case 1: early_out.assign(10, 0); late_src = {0, 1, 2, 3}; late_out = {0, 0, 0, 0}; break;
      case 2: early_out = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}; late_src = {2, 0, 3, 1}; late_out = {0, 0, 1, 1}; break;
      case 4: early_out = {0, 0, 1, 1, 0, 1, 2, 2, 3, 3}; late_src = {0, 1, 2, 3}; late_out = {0, 1, 2, 3}; break;
      default:
        // Every tap appears twice, once for its own channel and once for channel 5, so `early_tap`
        // has to repeat each index to stay in step.
        early_out = {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5};
        early_tap = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9};
        late_src = {0, 1, 2, 3, -1, 3};
        late_out = {0, 1, 2, 3, 4, 5};
        break;
    }
    if (early_tap.empty()) early_tap = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<std::vector<double>> out(channels, std::vector<double>(samples));
    for (uint32_t s = 0; s < samples; ++s) {
      double w[6] = {0, 0, 0, 0, 0, 0};
      for (size_t e = 0; e < early_out.size(); ++e) {
        const int t = early_tap[e];
        // The taps are read before this sample enters the line, so a length of 1 reads the
        // previous sample and a 0 ms tap is heard one sample late. The index is signed so that it
        // can go negative; at the lengths used here, adding n once brings it back into the line.
        int64_t i = int64_t{pre.write} - length[t];
        if (i < 0) i += pre.n;
        w[early_out[e]] += pre.buf[static_cast<size_t>(i)] * gain[t];
      }
      // Only the early part of channel 5 is lowered. The late part is added further down at full
      // level, so this has to stay before it.
      if (channels == 6) w[5] *= 0.2;
      double x[6], sum = 0;
      for (uint32_t ch = 0; ch < channels; ++ch) {
        x[ch] = static_cast<double>(input(ch, s)) * 64;
        // All input channels are summed into one pre-delay line; the position of a sound among the
        // channels reaches the output only through the dry part.
        sum += x[ch] * q(base);
      }
      pre.Update(sum);
      // Tap counts back from the write index that Update has just moved on, so swapping these two
      // steps would shift the late part by a sample.
      const double l = pre.Tap(pre_length) * q(late_gain);
      double f[4];
      for (int i = 0; i < 4; ++i) {
        // Each line is damped and scaled on reading, and `memory` keeps the filtered value for the
        // next sample. All four have to be ready before the mix below, which combines them
        // crosswise.
        f[i] = fdn[i].Read() * G[i] + memory[i] * lp[i];
        memory[i] = f[i];
      }
      // Each row takes two lines at +1 or -1, and the rows are at right angles to each other. With
      // the 0.7071 already in G the mix keeps the energy, so the network loses only what the decay
      // and the damping take.
      const double m[4] = {f[1] + f[2], -f[0] - f[3], f[0] - f[3], f[1] - f[2]};
      double o[4];
      for (int i = 0; i < 4; ++i) {
        // All-pass: v = x - g r into the line, r + g v out.
        const double r = ap[i].Read();
        const double v = (l + m[i]) - a * r;
        ap[i].Update(v);
        o[i] = r + a * v;
        fdn[i].Update(o[i]);
      }
      for (size_t e = 0; e < late_src.size(); ++e) {
        if (late_src[e] >= 0) w[late_out[e]] += o[late_src[e]];
      }
      if (channels == 6) {
        w[4] += centre.Read();
        centre.Update((o[2] - o[3]) * 0.5);
      }
      for (uint32_t ch = 0; ch < channels; ++ch) out[ch][s] = (w[ch] * q(wet) + x[ch] * q(dry)) / 64;
    }
    return out;
  }
};

TEST(ReverbEffect, LateNetworkAndRoutingMatchTheirFormulasSampleBySample) {
  struct Case {
    const char* name;
    RefReverb ref;
  };
  // Early taps off (mode 4) leave the network alone on the outputs; the
  // others add the taps. Long enough for several trips round every line.
  const Case cases[] = {
      {"mono, late mode 0", {1, 4, 0, 0x4000, 0, 0x4000, 0x8000, 0x2000, 0x1000, 0x4000, 0x4000, 0}},
      {"stereo network alone", {2, 4, 0, 0x4000, 0, 0x4000, 0x8000, 0x2000, 0x1000, 0x4000, 0x4000, 0}},
      {"stereo with early taps, undamped", {2, 1, 1, 0x3000, 5 << 14, 0x3000, 0xC000, 0x3FC0, 0x2000, 0x3000, 0x4000, 0x1000}},
      {"quad, late mode 3", {4, 0, 3, 0x4000, 2 << 14, 0x4000, 0x6000, 0x3000, 0x0800, 0x4000, 0x4000, 0x0800}},
      {"six channels, late mode 2", {6, 2, 2, 0x4000, 1 << 14, 0x4000, 0x4000, 0x2800, 0x1000, 0x4000, 0x4000, 0}},
      {"six channels, network alone", {6, 4, 4, 0x4000, 0, 0x4000, 0x8000, 0x2000, 0x1000, 0x4000, 0x4000, 0}},
  };
  const uint32_t frames = 120;  // 0.6 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RefReverb& r = c.ref;
    // Only the channel count, early mode and late gain go in here; the calls below replace the
    // builder's other values with the case's, so that both sides use the same numbers.
    audren::ReverbCommand command = Reverb(r.channels, r.early_mode, r.late_gain);
    Put<0x41, uint32_t>(command.parameter, 0x20, r.late_mode);
    Put<0x41, int32_t>(command.parameter, 0x18, r.early_gain);
    Put<0x41, int32_t>(command.parameter, 0x1C, r.pre_delay);
    Put<0x41, int32_t>(command.parameter, 0x28, r.decay);
    Put<0x41, int32_t>(command.parameter, 0x2C, r.ratio);
    Put<0x41, int32_t>(command.parameter, 0x30, r.colouration);
    Put<0x41, int32_t>(command.parameter, 0x34, r.base);
    Put<0x41, int32_t>(command.parameter, 0x38, r.wet);
    Put<0x41, int32_t>(command.parameter, 0x3C, r.dry);
    const auto input = NoiseBurst(200);
    ExpectSamplesMatch(RunFrames(command, r.channels, frames, input), r.Run(frames * kS, input));
  }
}

// ---- 3D reverb ----

audren::Reverb3dParameter Reverb3dOf(uint32_t channels, float reverb_gain, float decay = 1.0f) {
  // The block starts zeroed, so the state byte at 0x48 asks for a first start. The values are
  // plain floats here and not Q14: gains in millibels, the decay and the two delays in seconds.
  audren::Reverb3dParameter p{};
  Channels(p, channels);
  Put<0x49, uint32_t>(p, 0x14, 48000);
  Put<0x49, float>(p, 0x18, 0.0f);     // high-frequency room gain: no input low-pass
  Put<0x49, float>(p, 0x1C, 5000.0f);  // reference
  Put<0x49, float>(p, 0x20, decay);
  Put<0x49, float>(p, 0x24, 0.5f);
  Put<0x49, float>(p, 0x28, -1000.0f);  // room
  Put<0x49, float>(p, 0x2C, 0.0f);      // reflections
  Put<0x49, float>(p, 0x30, reverb_gain);
  Put<0x49, float>(p, 0x34, 100.0f);
  Put<0x49, float>(p, 0x38, 0.005f);
  Put<0x49, float>(p, 0x3C, 0.01f);
  Put<0x49, float>(p, 0x40, 50.0f);
  Put<0x49, float>(p, 0x44, 0.0f);
  return p;
}

audren::Reverb3dCommand Reverb3d(const audren::Reverb3dParameter& p) {
  audren::Reverb3dCommand c;
  c.parameter = p;
  // Reads the low byte of the 16-bit output count that Channels wrote, which is enough for at most
  // six channels.
  const uint32_t n = p[0x0E];
  for (uint16_t i = 0; i < n; ++i) {
    c.inputs.push_back(i);
    c.outputs.push_back(i);
  }
  c.state = NewSpan();
  c.work_buffer = 1;
  c.effect_enabled = true;
  return c;
}

TEST(Reverb3dEffect, MillibelGainsAndTheirLimits) {
  struct Case {
    float millibels;
    double gain;
  };
  // A millibel is a hundredth of a decibel, so the gain is 10^(mB / 2000): -2000 gives 0.1. Values
  // above 0 stay at 1, and from -10600 down the gain is exactly 0, which the case just above it,
  // -10599, sets apart.
  const Case cases[] = {{6000, 1}, {5000, 1}, {0, 1}, {-2000, 0.1}, {-6000, 0.001}, {-10599, std::pow(10, -10599 / 2000.0)},
                        {-10600, 0}, {-20000, 0}};
  for (const Case& c : cases) EXPECT_NEAR(audren::MillibelGain(c.millibels), c.gain, c.gain * 1e-5) << c.millibels;
  EXPECT_EQ(audren::MillibelGain(-10600.0f), 0.0f);
  // Room 0 with reflections at 6000 has to stop at an early gain of 1, and a reverb gain of -10600
  // has to switch the late part off completely.
  audren::Reverb3dParameter p = Reverb3dOf(1, -10600.0f);
  Put<0x49, float>(p, 0x28, 0.0f);
  Put<0x49, float>(p, 0x2C, 6000.0f);
  audren::Reverb3dState s(p);
  EXPECT_EQ(s.early_gain, 1.0f);
  EXPECT_EQ(s.late_gain, 0.0f);
}

TEST(Reverb3dEffect, DensityPicksBetweenTheMinimumAndMaximumLineTimes) {
  const double mins[4] = {5, 6, 13, 14}, maxs[4] = {45.704, 82.782, 149.94, 271.58};
  for (float density : {0.0f, 100.0f}) {
    audren::Reverb3dParameter p = Reverb3dOf(2, 0.0f);
    Put<0x49, float>(p, 0x40, density);
    audren::Reverb3dState s(p);
    for (size_t i = 0; i < 4; ++i) {
      const double ms = density == 0 ? mins[i] : maxs[i];
      // The two ends of the density range must give the tabled times themselves: 45.704 ms is
      // 2193.79 samples and becomes 2194.
      EXPECT_EQ(s.fdn[i].CurrentSampleCount(), static_cast<uint32_t>(std::nearbyint(ms * 48))) << density << " " << i;
    }
  }
}

TEST(Reverb3dEffect, EarlyReflectionsFollowTheRoutingOfOneAndSixChannels) {
  const double times[20] = {0.017136, 0.059154, 0.16173, 0.39019, 0.42526, 0.45541, 0.68974, 0.74591, 0.83384, 0.8595,
                            0.0,      0.075024, 0.16879, 0.2999,  0.33744, 0.3719,  0.59901, 0.71674, 0.81786, 0.85166};
  const double gains[20] = {0.67096, 0.61027, 1.0,     0.3568,  0.68361, 0.65978, 0.51939, 0.24712, 0.45945, 0.45021,
                            0.64196, 0.54879, 0.92925, 0.3827,  0.72867, 0.69794, 0.5464,  0.24563, 0.45214, 0.44042};
  const int six[20] = {4, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3};
  const double early = std::pow(10, -1000 / 2000.0);
  for (uint32_t channels : {1u, 6u}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    // The reverb gain of -10600 mB silences the network.
    audren::Reverb3dCommand command = Reverb3d(Reverb3dOf(channels, -10600.0f));
    const auto out = RunFrames(command, channels, 4, Impulse());
    std::vector<std::map<uint32_t, double>> want(channels);
    for (int i = 0; i < 20; ++i) {
      // The 5 ms at 0x38 shifts all taps, while the 0.01 s at 0x3C stretches their spacing. Tap 10
      // at time 0 has length 240 and lands on 241; tap 0 is 0.017136 x 29.998 + 5 = 5.514 ms,
      // length 265, and lands on 266.
      const uint32_t length = static_cast<uint32_t>(std::nearbyint((times[i] * 1000 * (0.01 * 0.9998 + 0.02) + 5) * 48));
      const uint32_t at = length + 1;
      const double g = 1000 * gains[i] * early;
      want[channels == 1 ? 0 : static_cast<size_t>(six[i])][at] += g;
      // Channel 5 gets every tap at full gain, unlike the 0.2 of the other reverb.
      if (channels == 6) want[5][at] += g;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t k = 0; k < 4 * kS; ++k) {
        const auto it = want[c].find(k);
        EXPECT_NEAR(out[c][k], it == want[c].end() ? 0.0 : it->second, 1e-2) << "channel " << c << " sample " << k;
      }
    }
  }
}

TEST(Reverb3dEffect, LateTapBeyondThePreDelayLineIsHeldToIt) {
  audren::Reverb3dParameter p = Reverb3dOf(2, 0.0f);
  Put<0x49, float>(p, 0x38, 0.2f);
  Put<0x49, float>(p, 0x3C, 0.3f);  // 0.5 s against a 0.4 s line
  audren::Reverb3dState s(p);
  EXPECT_EQ(s.late_length, s.pre_delay.SampleCountMax());
  EXPECT_EQ(s.late_length, 19200u);
  // A NaN delay must end as length 0. The same block then goes through the command, so the
  // processing is run with it as well as the set-up.
  Put<0x49, float>(p, 0x3C, std::nanf(""));
  audren::Reverb3dState nan_delay(p);
  EXPECT_EQ(nan_delay.late_length, 0u);
  audren::Reverb3dCommand command = Reverb3d(p);
  const auto out = RunFrames(command, 2, 2, [](uint32_t, uint32_t k) { return static_cast<float>(k % 100); });
  for (const auto& channel : out) {
    for (float v : channel) ASSERT_FALSE(std::isinf(v));
  }
}

// ---- stability ----

TEST(EffectStability, TenSecondsOfFullScaleNoiseStayFiniteAndBounded) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-32767.0f, 32767.0f);
  std::vector<float> table(48000 * 10 * 2);
  for (float& v : table) v = noise(rng);
  // Both channels share one interleaved table. The 2000 frames need 480000 samples for each of two
  // channels, which uses the table exactly once.
  const auto input = [&](uint32_t c, uint32_t k) { return table[(size_t{k} * 2 + c) % table.size()]; };
  const uint32_t frames = 48000 * 10 / kS;
  // Gives one verdict for a whole run, so a diverging effect reports one failure instead of one
  // for each sample.
  auto bounded = [](const std::vector<std::vector<float>>& out, float limit) {
    for (const auto& channel : out) {
      for (float v : channel) {
        if (!std::isfinite(v) || std::fabs(v) > limit) return false;
      }
    }
    return true;
  };
  {
    SCOPED_TRACE("stereo delay at feedback 1.0");
    // At full feedback the stereo loop gain is 0.98 for any spread, so a line can reach at most 1
    // / (1 - 0.98) = 50 times the input. The dry part at gain 1 makes it 51, which is why the
    // limit is 60 times full scale.
    audren::DelayCommand command = Delay(2, 100, 100, 0x4000, 0x2000);
    Put<0x35, uint32_t>(command.parameter, 0x28, 0x4000);
    EXPECT_TRUE(bounded(RunFrames(command, 2, frames, input), 32767.0f * 60));
  }
  {
    SCOPED_TRACE("reverb");
    audren::ReverbCommand command = Reverb(2, 1, 0x4000);
    // 20 s of decay loses very little per trip: the first line of late mode 0 keeps about 0.98
    // before damping, so any growth in the network would show within the run.
    Put<0x41, int32_t>(command.parameter, 0x28, 20 << 14);
    Put<0x41, int32_t>(command.parameter, 0x3C, 0x4000);
    EXPECT_TRUE(bounded(RunFrames(command, 2, frames, input), 32767.0f * 60));
  }
  {
    SCOPED_TRACE("3D reverb, decay 20 s");
    audren::Reverb3dCommand command = Reverb3d(Reverb3dOf(2, 0.0f, 20.0f));
    EXPECT_TRUE(bounded(RunFrames(command, 2, frames, input), 32767.0f * 60));
  }
}

// ---- limiter ----

audren::LimiterCommand Limiter(bool version2, uint32_t channels, float threshold, int32_t look_ahead, int32_t max) {
  // The flag picks the version, and the second one can also report statistics. Threshold and gains
  // are linear floats, while the look-ahead and its maximum are whole samples.
  audren::LimiterCommand c(version2);
  Channels(c.parameter, channels);
  Put<0x44, float>(c.parameter, 0x24, 0.1f);   // attack
  Put<0x44, float>(c.parameter, 0x28, 0.01f);  // release
  Put<0x44, float>(c.parameter, 0x2C, threshold);
  Put<0x44, float>(c.parameter, 0x30, 1.0f);
  Put<0x44, float>(c.parameter, 0x34, 1.0f);
  Put<0x44, int32_t>(c.parameter, 0x38, look_ahead);
  Put<0x44, int32_t>(c.parameter, 0x3C, max);
  for (uint16_t i = 0; i < channels; ++i) {
    c.inputs.push_back(i);
    c.outputs.push_back(i);
  }
  c.state = NewSpan();
  c.work_buffer = 1;
  c.effect_enabled = true;
  return c;
}

TEST(LimiterEffect, SettlesAtTheThresholdTimesTheOutputGain) {
  audren::LimiterCommand command = Limiter(false, 2, 0.5f, 4, 8);
  Put<0x44, float>(command.parameter, 0x34, 0.8f);
  // The channels have opposite signs, so the limiter has to go by magnitude.
  const auto out = RunFrames(command, 2, 20, [](uint32_t c, uint32_t) { return c == 0 ? 32767.0f : -32767.0f; });
  const float settled = 0.5f * 0.8f * 32767.0f;
  for (uint32_t c = 0; c < 2; ++c) {
    // While the gain is still falling the output may exceed the threshold, but never the output
    // gain times full scale, 26213.6. It settles at 0.5 x 0.8 x 32767 = 13106.8.
    for (float v : out[c]) EXPECT_LE(std::fabs(v), 0.8f * 32767.0f * 1.0001f);
    EXPECT_NEAR(std::fabs(out[c].back()), settled, settled * 1e-3f);
  }
}

TEST(LimiterEffect, LookAheadDelaysTheSignalAndOutOfRangeDelaysEnd) {
  struct Case {
    const char* name;
    int32_t look_ahead, max, delay;  // delay -1: passed through
  };
  const Case cases[] = {{"1 sample", 1, 8, 1},    {"5 samples", 5, 8, 5},  {"0 held to 1", 0, 8, 1},
                        {"-3 held to 1", -3, 8, 1}, {"above the maximum", 20, 8, 8}, {"maximum 0", 1, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold 1.0 against samples of at most 4900 leaves the gain at 1, so the output is the
    // input moved by the look-ahead and nothing else.
    audren::LimiterCommand command = Limiter(false, 1, 1.0f, c.look_ahead, c.max);
    // The whole run on another thread so a delay loop that never ends
    // fails the case instead of hanging the suite.
    auto run = std::async(std::launch::async, [&] {
      return RunFrames(command, 1, 2, [](uint32_t, uint32_t k) { return k < 300 ? static_cast<float>(k % 50) * 100 : 0.0f; });
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto out = run.get();
    for (uint32_t k = 0; k < 2 * kS; ++k) {
      // Signed, because the first `delay` samples come from before the start and must be silent. A
      // case with delay -1 compares each sample with itself.
      const int32_t from = c.delay < 0 ? static_cast<int32_t>(k) : static_cast<int32_t>(k) - c.delay;
      const float want = from < 0 || from >= 300 ? 0.0f : static_cast<float>(from % 50) * 100;
      EXPECT_NEAR(out[0][k], want, 0.02f) << k;
    }
  }
}

TEST(LimiterEffect, VersionTwoReportsPeaksAndMinimumGainsAndResetsThemOnRequest) {
  audren::LimiterCommand command = Limiter(true, 2, 0.25f, 1, 4);
  audren::EffectResultState result;
  // The six peaks come first, four bytes each, and the six minimum gains follow from byte 24. The
  // old values are more extreme than anything this frame gives, so without a reset request they
  // have to survive.
  audren::Store<float>(result.bytes.data(), 0, 0.9f);       // an old peak
  audren::Store<float>(result.bytes.data(), 24 + 4, 0.1f);  // an old minimum gain
  command.result = &result;
  RunFrames(command, 2, 1, [](uint32_t c, uint32_t) { return c == 0 ? 16384.0f : 8192.0f; });
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 0), 0.9f, 1e-6f);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 4), 8192.0f / 32767.0f, 1e-6f);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 28), 0.1f, 1e-6f);
  command.parameter[0x40] = 2;
  // Requests the reset. The old peak of 0.9 then gives way to the frame's own 0.5, and channel 0's
  // minimum gain falls below 1 because that peak is over the threshold of 0.25.
  command.parameter[0x42] = 1;
  RunFrames(command, 2, 1, [](uint32_t c, uint32_t) { return c == 0 ? 16384.0f : 8192.0f; });
  const auto& s = static_cast<audren::LimiterState&>(*command.state.holder->state);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 0), 16384.0f / 32767.0f, 1e-6f);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 4), 8192.0f / 32767.0f, 1e-6f);
  EXPECT_LT(audren::Load<float>(result.bytes.data(), 24), 1.0f);
  EXPECT_GE(audren::Load<float>(result.bytes.data(), 24), s.gain[0]);
  EXPECT_EQ(audren::Load<float>(result.bytes.data(), 24 + 8), 1.0f);  // channel 2: unused, reset
}

// ---- compressor ----

audren::CompressorCommand Compressor(uint32_t channels, float threshold, float ratio, bool makeup = false) {
  // Threshold in decibels and ratio as a plain number. With the averaging, attack and release
  // coefficients at 1 the gain settles within the single frame most tests run.
  audren::CompressorCommand c;
  Channels(c.parameter, channels);
  Put<0x38, float>(c.parameter, 0x14, threshold);
  Put<0x38, float>(c.parameter, 0x18, ratio);
  Put<0x38, float>(c.parameter, 0x24, 1.0f);  // mean power follows at once
  Put<0x38, float>(c.parameter, 0x28, 1.0f);  // attack
  Put<0x38, float>(c.parameter, 0x2C, 1.0f);  // release
  Put<0x38, float>(c.parameter, 0x30, 0.0f);
  c.parameter[0x35] = makeup ? 1 : 0;
  for (uint16_t i = 0; i < channels; ++i) {
    c.inputs.push_back(i);
    c.outputs.push_back(i);
  }
  // The compressor has no delay line here, so it gets a span of size 0 and no work buffer address.
  c.state = NewSpan(0);
  c.effect_enabled = true;
  return c;
}

TEST(CompressorEffect, GainAtChosenLevelsFollowsTheKneeFormula) {
  // Threshold -20 dB, ratio 4: knee from -21.5 to -18.5 dB, slope 0.125.
  struct Case {
    double level_db;
    bool makeup;
  };
  const Case cases[] = {{-10, false}, {-20, false}, {-19, false}, {-30, false}, {-10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level_db << " dB, make-up " << c.makeup);
    audren::CompressorCommand command = Compressor(2, -20.0f, 4.0f, c.makeup);
    // Full scale is 32768 here, where the limiter's tests use 32767.
    const double x = 32768 * std::pow(10, c.level_db / 20);
    const auto out = RunFrames(command, 2, 1, [&](uint32_t ch, uint32_t) { return static_cast<float>(ch == 0 ? x : -x); });
    // Above the knee each decibel over the threshold loses 0.75: -10 dB is lowered by 7.5 dB, a
    // gain of 0.4217. Both branches meet at -18.5 dB, where 0.125 x 3 x 3 and 0.75 x 1.5 both give
    // 1.125 dB. Below the knee the gain stays 1.
    double n = 1;
    if (c.level_db >= -18.5) n = std::pow(10, (0.25 - 1) * (c.level_db + 20) / 20);
    else if (c.level_db >= -21.5) n = std::pow(10, -0.125 * (c.level_db + 21.5) * (c.level_db + 21.5) / 20);
    // Make-up gives back half the reduction a full-scale signal would get, less 3 dB: 20 x 0.5 x
    // 0.75 - 3 = 4.5 dB for this threshold and ratio.
    const double o = c.makeup ? std::pow(10, (-20 * 0.5 * (0.25 - 1) - 3) / 20) : 1.0;
    // The last sample is compared, by which time the gain has settled. The second channel has the
    // same power with its sign turned and must keep that sign.
    EXPECT_NEAR(out[0][kS - 1], n * x * o, n * x * o * 1e-3);
    EXPECT_NEAR(out[1][kS - 1], -n * x * o, n * x * o * 1e-3);
  }
}

TEST(CompressorEffect, RatioOneWithMakeUpOnlyLowersByThreeDecibels) {
  audren::CompressorCommand command = Compressor(1, -30.0f, 1.0f, true);
  const auto out = RunFrames(command, 1, 1, [](uint32_t, uint32_t) { return 20000.0f; });
  // At ratio 1 neither the knee nor the make-up term contributes, so only the fixed -3 dB is left,
  // about 14159.
  EXPECT_NEAR(out[0][kS - 1], 20000.0 * std::pow(10, -3 / 20.0), 0.05);
}

TEST(CompressorEffect, HysteresisKeepsTheCoefficientForSmallChanges) {
  audren::CompressorCommand command = Compressor(1, -20.0f, 4.0f);
  Put<0x38, float>(command.parameter, 0x28, 0.5f);
  Put<0x38, float>(command.parameter, 0x2C, 0.25f);
  // Returns the coefficient left in the state after a frame at one level. Attack is 0.5 and
  // release 0.25, so the value tells which was chosen last; the state carries over between calls,
  // so the order of the three checks matters.
  const auto frame = [&](double level_db) {
    const float x = static_cast<float>(32768 * std::pow(10, level_db / 20));
    RunFrames(command, 1, 1, [&](uint32_t, uint32_t) { return x; });
    command.parameter[0x34] = 2;
    return static_cast<audren::CompressorState&>(*command.state.holder->state).coefficient;
  };
  EXPECT_EQ(frame(-10), 0.5f);  // a gain drop of 0.58: attack
  EXPECT_EQ(frame(-10.5), 0.5f);  // the target moves by under 0.08: kept
  EXPECT_EQ(frame(-40), 0.25f);   // the gain rises back by over 0.08: release
}

TEST(CompressorEffect, SilenceAndUnusableRatios) {
  {
    SCOPED_TRACE("silence keeps unit gain");
    audren::CompressorCommand command = Compressor(2, -20.0f, 4.0f);
    const auto out = RunFrames(command, 2, 1, [](uint32_t, uint32_t) { return 0.0f; });
    EXPECT_EQ(static_cast<audren::CompressorState&>(*command.state.holder->state).gain, 1.0f);
    for (float v : out[0]) EXPECT_EQ(v, 0.0f);
  }
  for (float ratio : {0.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    SCOPED_TRACE(testing::Message() << "ratio " << ratio << " passes through");
    audren::CompressorCommand command = Compressor(1, -20.0f, ratio);
    // A separate output buffer makes the pass-through visible: in place, an effect that did
    // nothing at all would look the same.
    command.outputs = {3};
    const auto input = [](uint32_t, uint32_t k) { return static_cast<float>(k) * 100; };
    ListFixture f(kS, 6);
    for (uint32_t k = 0; k < kS; ++k) f.buffer(0)[k] = input(0, k);
    command.Process(f.list);
    for (uint32_t k = 0; k < kS; ++k) EXPECT_EQ(f.buffer(3)[k], input(0, k));
  }
}

TEST(CompressorEffect, StatisticsReportMeanPowerGainAndLastSamplesAfterAReset) {
  audren::CompressorCommand command = Compressor(2, -20.0f, 4.0f);
  audren::EffectResultState result;
  // An old value far above any real mean power; the reset requested at 0x37 has to remove it.
  audren::Store<float>(result.bytes.data(), 0, 5.0f);
  command.result = &result;
  command.parameter[0x37] = 1;
  const double x = 32768 * std::pow(10, -10 / 20.0);
  RunFrames(command, 2, 1, [&](uint32_t c, uint32_t) { return static_cast<float>(c == 0 ? x : x / 2); });
  // The mean is taken over the channels' squares: 0.1 and 0.025 give 0.0625, or -12.04 dB. That is
  // 7.96 dB over the threshold and lowers the gain to about 0.503.
  const double m = (std::pow(x / 32768, 2) + std::pow(x / 65536, 2)) / 2;
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 0), m, m * 1e-4);
  const double level = 10 * std::log10(m);
  const double gain = std::pow(10, (0.25 - 1) * (level + 20) / 20);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 4), gain, gain * 1e-3);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 8), x / 32768, 1e-5);
  EXPECT_NEAR(audren::Load<float>(result.bytes.data(), 12), x / 65536, 1e-5);
}

// ---- rings ----

TEST(RingSamples, FloatsConvertWithSaturationAndNaNAsZero) {
  struct Case {
    float in;
    int32_t ring;
    float back;
  };
  // Conversion cuts towards zero, so -0.7 becomes 0 and -1234.9 becomes -1234. INT32_MAX has no
  // exact float and comes back as 2147483648.
  const Case cases[] = {{3.0e9f, INT32_MAX, 2147483648.0f}, {-3.0e9f, INT32_MIN, -2147483648.0f}, {-0.7f, 0, 0.0f},
                        {std::nanf(""), 0, 0.0f},           {1234.9f, 1234, 1234.0f},          {-1234.9f, -1234, -1234.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(audren::ToInt32Sample(c.in), c.ring) << c.in;
    EXPECT_EQ(static_cast<float>(audren::ToInt32Sample(c.in)), c.back) << c.in;
  }
}

// One ring block as the effect maps it: the info header at +64 (aux) and
// count_max samples at +128.
struct RingBlock {
  // Zeroed, so ring samples the effect does not write can be recognised. The addresses handed out
  // point into `bytes`, which must not be resized or moved while a command uses them.
  explicit RingBlock(uint32_t count_max) : bytes(128 + size_t{count_max} * 4, 0) {}
  uint64_t base() { return reinterpret_cast<uintptr_t>(bytes.data()); }
  // `at` is a byte offset and not a word index, so it must be a multiple of 4.
  uint32_t& word(size_t at) { return *reinterpret_cast<uint32_t*>(bytes.data() + at); }
  int32_t* ring() { return reinterpret_cast<int32_t*>(bytes.data() + 128); }
  std::vector<uint8_t> bytes;
};

struct AuxRig {
  // The command holds addresses into this object's own `send` and `ret`. A copied rig would still
  // work on the rings of the first one, so each test builds its rig in place.
  explicit AuxRig(uint32_t count_max) : send(count_max), ret(count_max), f(kS, 4) {
    command.input = 0;
    command.output = 1;
    command.addresses = {send.base() + 64, send.base() + 128, ret.base() + 64, ret.base() + 128};
    command.send_ring = command.addresses.send_ring;
    command.return_ring = command.addresses.return_ring;
    command.count_max = count_max;
    command.effect_enabled = true;
  }
  RingBlock send, ret;
  ListFixture f;
  audren::AuxiliaryBufferCommand command;
};

TEST(AuxiliaryBuffer, RingTransfersWrapAtCountMax) {
  struct Case {
    const char* name;
    uint32_t header, update;
    uint32_t first_index;  // where sample 0 lands; ~0: nothing moves
    uint32_t header_after;
  };
  // From 900, samples 0-99 go to 900-999 and 100-239 to 0-139. The header advances by the update
  // count and not by the 240 samples moved: (900 + 480) % 1000 = 380.
  const Case cases[] = {{"900 wraps to 0-139, update 480", 900, 480, 900, 380},
                        {"start equal to count_max wraps", 1000, 240, 0, 240},
                        {"start above count_max moves nothing", 1001, 240, ~0u, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuxRig rig(1000);
    rig.command.update_count = c.update;
    // The send side keeps its position in the header's second word and the return side in its
    // first, so both start at the same place in their rings.
    rig.send.word(64 + 4) = c.header;
    rig.ret.word(64 + 0) = c.header;
    // Each return sample encodes its own index, so the output shows which ring position it was
    // read from.
    for (uint32_t i = 0; i < 1000; ++i) rig.ret.ring()[i] = static_cast<int32_t>(i) + 5000;
    // The half is cut off on the way into the integer ring, and the input buffer must afterwards
    // hold the cut values too.
    for (uint32_t k = 0; k < kS; ++k) rig.f.buffer(0)[k] = static_cast<float>(k) + 0.5f;
    rig.command.Process(rig.f.list);
    for (uint32_t k = 0; k < kS; ++k) {
      if (c.first_index == ~0u) {
        EXPECT_EQ(rig.f.buffer(1)[k], 0.0f) << "silent output " << k;
        continue;
      }
      const uint32_t at = (c.first_index + k) % 1000;
      EXPECT_EQ(rig.send.ring()[at], static_cast<int32_t>(k)) << k;
      EXPECT_EQ(rig.f.buffer(1)[k], static_cast<float>(at + 5000)) << k;
      EXPECT_EQ(rig.f.buffer(0)[k], static_cast<float>(k)) << "input left truncated " << k;
    }
    EXPECT_EQ(rig.send.word(64 + 4), c.header_after);
    EXPECT_EQ(rig.ret.word(64 + 0), c.header_after);
    if (c.first_index == ~0u) {
      // The send ring started as zeros, so any write despite the bad offset shows here.
      for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(rig.send.ring()[i], 0) << i;
    }
  }
}

TEST(AuxiliaryBuffer, DisabledZeroesTheHeadersAndCopiesOnlyBetweenDifferentBuffers) {
  for (bool same : {false, true}) {
    SCOPED_TRACE(same ? "same buffer" : "different buffers");
    AuxRig rig(1000);
    rig.command.effect_enabled = false;
    // With input and output the same, buffer 1 belongs to neither and must keep its -1.
    if (same) rig.command.output = 0;
    for (RingBlock* b : {&rig.send, &rig.ret}) {
      // The words hold 100 to 103, so a cleared word differs from an untouched one: the first,
      // second and fourth are zeroed, the third stays 102.
      for (uint32_t w = 0; w < 4; ++w) b->word(64 + 4 * w) = 100 + w;
    }
    for (uint32_t k = 0; k < kS; ++k) {
      rig.f.buffer(0)[k] = static_cast<float>(k) + 0.25f;
      rig.f.buffer(1)[k] = -1.0f;
    }
    rig.command.Process(rig.f.list);
    for (RingBlock* b : {&rig.send, &rig.ret}) {
      EXPECT_EQ(b->word(64), 0u);
      EXPECT_EQ(b->word(68), 0u);
      EXPECT_EQ(b->word(72), 102u);
      EXPECT_EQ(b->word(76), 0u);
    }
    for (uint32_t k = 0; k < kS; ++k) {
      EXPECT_EQ(rig.f.buffer(0)[k], static_cast<float>(k) + 0.25f);
      EXPECT_EQ(rig.f.buffer(1)[k], same ? -1.0f : static_cast<float>(k) + 0.25f);
    }
  }
}

TEST(CaptureBuffer, LostAndTotalCountersFollowTheGameSideRecord) {
  struct Case {
    const char* name;
    uint32_t mine_total, game_total, mine_lost, game_lost;
    uint32_t want_lost, want_total;
  };
  // write offset 100, update 240: new offset 340.
  const Case cases[] = {{"behind by less than the ring", 700, 500, 3, 1, 3, 340 + 200},
                        {"a whole ring behind", 2000, 500, 10, 4, 246, 340 + 1500},
                        {"lost difference overflows", 2000, 500, 0, 16, 15, 340 + 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingBlock block(1000);
    ListFixture f(kS, 2);
    audren::CaptureBufferCommand command;
    command.input = 0;
    command.info = block.base();
    // The game's record is at the start of the block and the renderer's at +128. Both keep the
    // lost count at +8 and the total at +12; the samples go to a separate vector.
    command.renderer_info = block.base() + 128;
    std::vector<int32_t> ring(1000, 0);
    command.ring = reinterpret_cast<uintptr_t>(ring.data());
    command.count_max = 1000;
    command.update_count = 240;
    command.effect_enabled = true;
    block.word(128 + 4) = 100;
    block.word(128 + 8) = c.mine_lost;
    block.word(128 + 12) = c.mine_total;
    block.word(8) = c.game_lost;
    block.word(12) = c.game_total;
    // Starts at -0.5, so both sides of zero are covered: -0.5 and 0.5 are both cut to 0 in the
    // ring and in the mix.
    for (uint32_t k = 0; k < kS; ++k) f.buffer(0)[k] = static_cast<float>(k) - 0.5f;
    command.Process(f.list);
    EXPECT_EQ(block.word(128 + 4), 340u);
    EXPECT_EQ(block.word(128 + 8), c.want_lost);
    EXPECT_EQ(block.word(128 + 12), c.want_total);
    for (uint32_t k = 0; k < kS; ++k) {
      EXPECT_EQ(ring[100 + k], static_cast<int32_t>(static_cast<float>(k) - 0.5f)) << k;
      EXPECT_EQ(f.buffer(0)[k], static_cast<float>(static_cast<int32_t>(static_cast<float>(k) - 0.5f))) << k;
    }
  }
}

TEST(CaptureBuffer, DisabledZeroesTheRendererRecordAndLeavesTheMix) {
  RingBlock block(1000);
  ListFixture f(kS, 2);
  audren::CaptureBufferCommand command;
  command.info = block.base();
  command.renderer_info = block.base() + 128;
  // The words hold 7 to 10. The third must still be 9 afterwards, while the other three are
  // cleared.
  for (uint32_t w = 0; w < 4; ++w) block.word(128 + 4 * w) = 7 + w;
  for (uint32_t k = 0; k < kS; ++k) f.buffer(0)[k] = 0.75f;
  command.Process(f.list);
  EXPECT_EQ(block.word(128), 0u);
  EXPECT_EQ(block.word(132), 0u);
  EXPECT_EQ(block.word(136), 9u);
  EXPECT_EQ(block.word(140), 0u);
  for (uint32_t k = 0; k < kS; ++k) EXPECT_EQ(f.buffer(0)[k], 0.75f);
}

}  // namespace
