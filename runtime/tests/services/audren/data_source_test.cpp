// Voice data sources: walking the wave buffers (loops, consumption, end of
// stream, starving), the frame bounds, PCM16, float and ADPCM reads, and
// reads that stop at the buffer's mapped end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

#include "services/audren/Dsp/adpcm_helper.h"
#include "services/audren/Dsp/data_source_command.h"
#include "services/audren/Dsp/data_source_helper.h"
#include "services/audren/dsp_test_util.h"

namespace {

namespace audren = zolt::audren;
using Helper = audren::DataSourceHelper;
using audren::WaveBuffer;

// Marks output entries that were not written. It is exact as a float, and no sample in these tests
// decodes to it, so equality is a reliable check.
constexpr float kUntouched = -12345.0f;

// The decoder takes plain addresses, so the vectors here serve as its memory and must outlive the
// calls that read them.
uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// buffer_size counts bytes, while the offsets count samples. A loop count of -1 means no limit.
// The loop offsets stay at their defaults, with which a looping buffer repeats its whole start to
// end range.
WaveBuffer Pcm16(const std::vector<int16_t>& samples, uint32_t start, uint32_t end, bool looping = false,
                 int32_t loop_count = -1) {
  WaveBuffer wb;
  wb.buffer = Address(samples.data());
  wb.buffer_size = static_cast<uint32_t>(samples.size() * 2);
  wb.start_offset = start;
  wb.end_offset = end;
  wb.looping = looping;
  wb.loop_count = loop_count;
  return wb;
}

// Consecutive values, so a decoded sample tells its own position: Ramp(1000)[716] is 717.
std::vector<int16_t> Ramp(size_t n, int16_t first = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Format, channel and quality keep their defaults; tests that need others set them on the result.
Helper::WaveBufferInformation Info(uint16_t flags, float pitch = 1.0f, uint32_t rate = 48000) {
  Helper::WaveBufferInformation info;
  info.source_sample_rate = rate;
  info.pitch = pitch;
  info.flags = flags;
  return info;
}

// Runs one 5 ms frame (240 samples at 48000 Hz) into an output filled with the marker. The state
// is updated in place, so calling again with the same state continues where the last frame
// stopped.
std::vector<float> Frame(const Helper::WaveBufferInformation& info, const std::array<WaveBuffer, 4>& wbs,
                         audren::VoiceState& state, uint32_t n = 240) {
  std::vector<float> out(n, kUntouched);
  Helper::ProcessWaveBuffers(out, info, wbs, state, 48000, n);
  return out;
}

// A state at its defaults except that the listed buffers are marked as handed to the voice.
// Consuming a buffer clears its mark, and the walk starves at a buffer without one.
audren::VoiceState Holding(std::initializer_list<int> buffers) {
  audren::VoiceState state;
  for (int b : buffers) state.held[b] = true;
  return state;
}

TEST(DataSource, AVoiceAtTheSessionRateDecodesExactly240SamplesAFrame) {
  const auto samples = Ramp(1000);
  std::array<WaveBuffer, 4> wbs{Pcm16(samples, 0, 1000)};
  auto state = Holding({0});
  for (int frame = 1; frame <= 3; ++frame) {
    Frame(Info(0), wbs, state);
    EXPECT_EQ(state.offset, 240 * frame);
    EXPECT_EQ(state.played_sample_count, 240u * frame);
    EXPECT_EQ(state.fraction, 0.0f);
  }
  // The history is the last four decoded samples (quality 0).
  EXPECT_EQ(state.history[0], 717);
  EXPECT_EQ(state.history[3], 720);
}

TEST(DataSource, HighQualityKeepsEightSamplesOfHistory) {
  const auto samples = Ramp(1000);
  std::array<WaveBuffer, 4> wbs{Pcm16(samples, 0, 1000)};
  auto state = Holding({0});
  auto info = Info(0);
  info.quality = audren::SampleRateConversionQuality::High;
  Frame(info, wbs, state);
  // After 240 samples of a ramp from 1, the last eight are 233 to 240.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state.history[i], 233 + i);
}

TEST(DataSource, WalksLoopsConsumesAndEndsStreamsAsTheRulesSay) {
  // With conversion skipped the decoded samples come out as they are, so
  // every frame shows exactly what was read.
  const auto a = Ramp(100, 1);
  const auto b = Ramp(100, 1001);
  const uint16_t copy = Helper::kSkipConversion;

  {
    SCOPED_TRACE("loop count 2 plays three times, then the buffer is consumed");
    std::array<WaveBuffer, 4> wbs{Pcm16(a, 0, 100, true, 2)};
    // Three plays of 100 make 300 samples, so the first frame takes two whole plays and 40 samples
    // of the third, and the second frame finds 60 left.
    auto state = Holding({0});
    const auto first = Frame(Info(copy), wbs, state);
    for (int k = 0; k < 240; ++k) ASSERT_EQ(first[k], a[k % 100]) << k;
    EXPECT_EQ(state.loop_count, 2);
    EXPECT_EQ(state.consumed, 0u);
    const auto second = Frame(Info(copy), wbs, state);
    for (int k = 0; k < 60; ++k) ASSERT_EQ(second[k], a[40 + k]) << k;
    EXPECT_EQ(second[60], kUntouched);  // starving: the rest is left as it was
    EXPECT_EQ(state.consumed, 1u);
    EXPECT_FALSE(state.held[0]);
    // Consuming the buffer moves the index on and clears the loop count, so the next buffer starts
    // its own loops from zero.
    EXPECT_EQ(state.wave_buffer_index, 1u);
    EXPECT_EQ(state.loop_count, 0);
  }
  {
    SCOPED_TRACE("a loop range takes over after the first play");
    auto wb = Pcm16(a, 0, 100, true, -1);
    // The first play covers 0 to 99. After it the range 20 to 59 repeats, 40 samples at a time, so
    // outputs 100, 140 and 180 all read a[20].
    wb.loop_start_offset = 20;
    wb.loop_end_offset = 60;
    std::array<WaveBuffer, 4> wbs{wb};
    auto state = Holding({0});
    const auto out = Frame(Info(copy), wbs, state);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(out[k], a[k]);
    for (int k = 100; k < 240; ++k) ASSERT_EQ(out[k], a[20 + (k - 100) % 40]) << k;
  }
  {
    SCOPED_TRACE("no loop limit, with the played count restarting at each loop");
    std::array<WaveBuffer, 4> wbs{Pcm16(a, 0, 100, true, -1)};
    auto state = Holding({0});
    Frame(Info(copy | Helper::kResetPlayedCountAtLoop), wbs, state);
    // The count restarts after 100 and after 200 samples, which leaves 240 - 200 = 40. Without the
    // flag the loops add up to 240.
    EXPECT_EQ(state.played_sample_count, 40u);
    EXPECT_EQ(state.consumed, 0u);
    auto counting = Holding({0});
    Frame(Info(copy), wbs, counting);
    EXPECT_EQ(counting.played_sample_count, 240u);
  }
  {
    SCOPED_TRACE("end equal to start is consumed at once; end of stream restarts the played count");
    auto empty = Pcm16(a, 10, 10);
    auto last = Pcm16(b, 0, 100);
    last.end_of_stream = true;
    // The fourth buffer is not held, so the frame starves after 200 samples. The count restarts
    // when the end-of-stream buffer finishes, so the 100 samples after it are what remains.
    std::array<WaveBuffer, 4> wbs{empty, last, Pcm16(a, 0, 100)};
    auto state = Holding({0, 1, 2});
    const auto out = Frame(Info(copy), wbs, state);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(out[k], b[k]);
    for (int k = 100; k < 200; ++k) ASSERT_EQ(out[k], a[k - 100]);
    EXPECT_EQ(state.consumed, 3u);
    EXPECT_EQ(state.wave_buffer_index, 3u);
    EXPECT_EQ(state.played_sample_count, 100u);  // counted again from the end of stream
  }
  {
    SCOPED_TRACE("unmapped data decodes as an empty buffer");
    auto unmapped = Pcm16(a, 0, 100);
    // A null address produces no samples, but the buffer is still consumed; the next one therefore
    // starts at output 0 and the voice does not get stuck.
    unmapped.buffer = 0;
    std::array<WaveBuffer, 4> wbs{unmapped, Pcm16(b, 0, 100)};
    auto state = Holding({0, 1});
    const auto out = Frame(Info(copy), wbs, state);
    EXPECT_EQ(out[0], b[0]);
    EXPECT_EQ(state.consumed, 2u);
  }
}

TEST(DataSource, AllFourBuffersConsumedLeaveZeroedScratchForTheResampler) {
  const auto a = Ramp(30, 100);
  // 4 x 30 = 120 samples, half a frame. Unlike the skipped-conversion case, where a starved output
  // keeps its old content, the resampler writes all 240 outputs and needs zeros behind the decoded
  // samples.
  std::array<WaveBuffer, 4> wbs{Pcm16(a, 0, 30), Pcm16(a, 0, 30), Pcm16(a, 0, 30), Pcm16(a, 0, 30)};
  auto state = Holding({0, 1, 2, 3});
  const auto out = Frame(Info(0), wbs, state);
  EXPECT_EQ(state.consumed, 4u);
  EXPECT_NE(out[100], 0.0f);
  // Output k reads scratch k .. k + 3, and the 120 decoded samples sit at
  // scratch 4 .. 123 behind the history: from output 124 on only zeros.
  for (int k = 124; k < 240; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  // The history is taken from the end of the full 240-sample frame, which lies in the zeros and
  // not at the last decoded sample.
  for (int16_t h : state.history) EXPECT_EQ(h, 0);
}

TEST(DataSource, AFrameThatCannotBeMetWritesNothingAndKeepsTheState) {
  const auto a = Ramp(100);
  std::array<WaveBuffer, 4> wbs{Pcm16(a, 0, 100)};
  // 240 x 67.3 = 16152 samples are too many. The other rows need care with comparisons: negative
  // zero equals zero, so a test for less than zero misses it, and NaN fails every ordered
  // comparison.
  const struct {
    const char* name;
    float pitch;
    uint32_t rate;
  } cases[] = {
      {"more than the scratch holds", 67.3f, 48000},
      {"a negative ratio", -1.0f, 48000},
      {"negative zero", -0.0f, 48000},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 48000},
  };
  for (const auto& c : cases) {
    auto state = Holding({0});
    // Non-zero fraction and history, so that a reset or a partial update would show in the byte
    // comparison below.
    state.fraction = 0.25f;
    state.history = {1, 2, 3, 4, 5, 6, 7, 8};
    const audren::VoiceState before = state;
    const auto out = Frame(Info(0, c.pitch, c.rate), wbs, state);
    for (float v : out) ASSERT_EQ(v, kUntouched) << c.name;
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0) << c.name;
  }
  // Just inside the bound: 240 x 67 = 16080, plus 4 of history, fits.
  auto state = Holding({0});
  const auto out = Frame(Info(0, 67.0f), wbs, state);
  EXPECT_NE(out[0], kUntouched);
}

TEST(DataSource, AHighPitchWithoutConversionNeverWritesPastTheVoiceBuffer) {
  const auto a = Ramp(1000);
  std::array<WaveBuffer, 4> wbs{Pcm16(a, 0, 1000)};
  auto state = Holding({0});
  // Twice the size of the span handed over, so a write past sample 239 lands in memory the test
  // can inspect.
  std::vector<float> out(480, kUntouched);
  Helper::ProcessWaveBuffers(std::span<float>(out).first(240), Info(Helper::kSkipConversion, 2.0f), wbs, state,
                             48000, 240);
  // Ratio 2.0 decodes 480 samples for a 240-sample output. The copy does not step by two: it keeps
  // the first 240 and drops the rest.
  EXPECT_EQ(state.offset, 480);  // decoding follows the ratio
  EXPECT_EQ(out[239], a[239]);
  EXPECT_EQ(out[240], kUntouched);
}

TEST(DataSource, FloatSamplesScaleBy32767TruncatedAndSaturated) {
  const std::vector<float> samples{1.0f, -1.0f, -1.5f, std::nanf(""), 0.5f, 2.0f, -0.00002f};
  // -1.5 x 32767 = -49150.5 clamps to -32768, 0.5 x 32767 = 16383.5 is cut to 16383, and the last
  // value gives about -0.66, which is cut to 0. NaN becomes 0.
  const std::vector<float> expected{32767, -32767, -32768, 0, 16383, 32767, 0};
  WaveBuffer wb;
  wb.buffer = Address(samples.data());
  wb.buffer_size = static_cast<uint32_t>(samples.size() * 4);
  wb.end_offset = static_cast<uint32_t>(samples.size());
  std::array<WaveBuffer, 4> wbs{wb};
  auto state = Holding({0});
  auto info = Info(Helper::kSkipConversion);
  info.format = audren::SampleFormat::PcmFloat;
  const auto out = Frame(info, wbs, state);
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(out[k], expected[k]) << k;
}

TEST(DataSource, StereoReadsPastTheMappedSizeReadZerosAtAGuardPage) {
  // 50 stereo frames mapped, but the buffer claims 100.
  zolt::test::GuardedBytes bytes(200);
  // Channel 1 carries 1000 + frame and channel 0 the bare frame number, so reading the wrong
  // channel shows at once.
  for (int f = 0; f < 50; ++f) {
    const int16_t pair[2] = {static_cast<int16_t>(f), static_cast<int16_t>(1000 + f)};
    std::memcpy(bytes.data() + f * 4, pair, 4);
  }
  for (auto format : {audren::SampleFormat::PcmInt16, audren::SampleFormat::PcmFloat}) {
    WaveBuffer wb;
    wb.buffer = bytes.address();
    wb.buffer_size = 200;
    wb.end_offset = 100;
    wb.looping = true;  // and a loop end past the mapping
    wb.loop_start_offset = 1;
    // One pass of this loop is 399 frames and the output has room for 140 of them, so the buffer
    // is still unconsumed at the end.
    wb.loop_end_offset = 400;
    std::array<WaveBuffer, 4> wbs{wb};
    auto state = Holding({0});
    auto info = Info(Helper::kSkipConversion);
    info.channel_count = 2;
    info.channel_index = 1;
    info.format = format;
    const auto out = Frame(info, wbs, state);
    // The first play covers frames 0 .. 99, the loop then frames 1 on.
    for (int k = 0; k < 240; ++k) {
      const int frame = k < 100 ? k : 1 + (k - 100);
      // Read as floats, the same bytes have a value from 1001 to 1049 in their upper half, which
      // makes numbers below 1e-30 that scale to 0. The float pass therefore checks the bounds and
      // not the sample values.
      const bool mapped = frame < 50 && format == audren::SampleFormat::PcmInt16;
      ASSERT_EQ(out[k], mapped ? 1000 + frame : 0) << k;
    }
    EXPECT_EQ(state.consumed, 0u);
  }
}

// ADPCM: frames built by hand, checked against the recurrence written out
// here as plain arithmetic: x = c0/2048 h0 + c1/2048 h1 + v 2^s, rounded
// half up, saturated.
struct AdpcmFrame {
  // The predictor selects a pair of coefficients and the scale is a power of two; each takes four
  // bits of the frame's header byte.
  int predictor, scale;
  // Signed values from -8 to 7.
  std::array<int, 14> nibbles;
};

// Eight bytes a frame: the header, then 14 samples packed two to a byte with the earlier one in
// the high half. Masking with 15 gives the four-bit two's complement, so the pair 1, -1 becomes
// 0x1F.
std::vector<uint8_t> Encode(const std::vector<AdpcmFrame>& frames) {
  std::vector<uint8_t> bytes;
  for (const auto& f : frames) {
    bytes.push_back(static_cast<uint8_t>(f.predictor << 4 | f.scale));
    for (int i = 0; i < 14; i += 2) bytes.push_back(static_cast<uint8_t>((f.nibbles[i] & 15) << 4 | (f.nibbles[i + 1] & 15)));
  }
  return bytes;
}

// From sample `first` on; the rest of a frame entered in its middle uses
// the predictor and scale of `header`.
std::vector<int> Expected(const std::vector<AdpcmFrame>& frames, const std::vector<int16_t>& coefficients,
                          size_t first, int h0, int h1, int header = 0) {
  std::vector<int> out;
  for (size_t i = first; i < frames.size() * 14; ++i) {
    const AdpcmFrame& frame = frames[i / 14];
    // With first = 19, samples 19 to 27 lie in the entered frame and use the header passed in;
    // from 28 on each frame uses its own. A start on a frame boundary uses no passed header.
    const bool resumed = i / 14 == first / 14 && first % 14 != 0;
    const int predictor = resumed ? header >> 4 : frame.predictor;
    const int scale = resumed ? header & 15 : frame.scale;
    const double predicted = coefficients[2 * predictor] / 2048.0 * h0 + coefficients[2 * predictor + 1] / 2048.0 * h1 +
                             frame.nibbles[i % 14] * std::ldexp(1.0, scale);
    // Adding 0.5 before floor rounds halves upwards, so 2.5 gives 3 and -2.5 gives -2.
    const int x = std::clamp(static_cast<int>(std::floor(predicted + 0.5)), -32768, 32767);
    out.push_back(x);
    // The clamped value goes into the history, so saturation affects later predictions. h1 must
    // take the old h0 before h0 is replaced.
    h1 = h0;
    h0 = x;
  }
  return out;
}

TEST(Adpcm, DecodesHandBuiltFramesAndResumesMidFrameFromTheLoopContext) {
  // In units of 1/2048, the pairs for predictors 0 to 4 are (0, 0), (1, 0), (2, -1), (1, 0) and
  // (0.5, 0.5).
  const std::vector<int16_t> coefficients{0, 0, 2048, 0, 4096, -2048, 2048, 0, 1024, 1024, 0, 0, 0, 0, 0, 0};
  // History runs across frames: frame 0 ends on 6 x 16 = 96, so frame 1 begins with 96 + 1 x 4 =
  // 100.
  const std::vector<AdpcmFrame> frames{
      {0, 4, {1, -1, 7, -8, 0, 2, -2, 3, -3, 4, -4, 5, -5, 6}},    // x = v 16
      {1, 2, {1, 1, 1, -1, -1, -1, 7, 7, 7, 7, -8, -8, 0, 0}},      // running sum of 4 v
      {2, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, 0, 0, 0}},          // straight-line extrapolation
      {1, 11, {7, 7, 7, 7, -8, -8, -8, -8, -8, -8, -8, -8, -8, -8}},  // saturates both ways
      {4, 1, {3, -2, 1, 0, -1, 2, -3, 4, -5, 6, -7, 7, 0, 1}},      // halves of h0 and h1
  };
  const auto data = Encode(frames);
  const uint32_t total = static_cast<uint32_t>(frames.size() * 14);

  // Decodes from start to the end of the data in one frame. The context bytes are a parameter, so
  // their address stays valid while Frame runs. The 70 samples fit in 240 outputs, hence the
  // buffer must be consumed.
  auto run = [&](uint32_t start, std::array<uint8_t, 6> context_bytes) {
    WaveBuffer wb;
    wb.buffer = Address(data.data());
    wb.buffer_size = static_cast<uint32_t>(data.size());
    wb.start_offset = start;
    wb.end_offset = total;
    wb.context = Address(context_bytes.data());
    wb.context_size = 6;
    std::array<WaveBuffer, 4> wbs{wb};
    auto state = Holding({0});
    auto info = Info(Helper::kSkipConversion);
    info.format = audren::SampleFormat::Adpcm;
    info.coefficients = Address(coefficients.data());
    info.coefficients_size = coefficients.size() * 2;
    auto out = Frame(info, wbs, state);
    EXPECT_EQ(state.consumed, 1u);
    return out;
  };

  const auto whole = run(0, {});
  const auto expected = Expected(frames, coefficients, 0, 0, 0);
  for (uint32_t k = 0; k < total; ++k) ASSERT_EQ(whole[k], expected[k]) << k;
  EXPECT_EQ(whole[total], kUntouched);

  // From sample 19 (frame 1, position 5): the predictor (2), scale (3) and
  // history come from the loop context, not from frame 1's header.
  const int h0 = 123, h1 = -45;
  // One byte of a 16-bit value; the low byte goes first in the context, so -45 is stored as 0xD3,
  // 0xFF.
  const auto b = [](int v, int shift) { return static_cast<uint8_t>((v >> shift) & 0xFF); };
  // The newest sample comes before the older one. The first output is 2 x 123 - (-45) - 1 x 8 =
  // 283; the header of frame 1, 0x12, would give a different value.
  const auto middle = run(19, {0x23, 0, b(h0, 0), b(h0, 8), b(h1, 0), b(h1, 8)});
  const auto expected_middle = Expected(frames, coefficients, 19, h0, h1, 0x23);
  for (uint32_t k = 0; k < total - 19; ++k) ASSERT_EQ(middle[k], expected_middle[k]) << k;
}

// A buffer that ends inside a frame, or before one, decodes as if zeros
// followed: the same samples and context as the zero-padded buffer.
TEST(Adpcm, BytesPastTheInputReadAsZerosInsideAndBeforeAFrame) {
  const std::vector<int16_t> coefficients{2048, -1024, 4096, -2048};
  const auto data = Encode({{1, 5, {7, -8, 3, 2, -1, 0, 5, -6, 4, 1, -2, 3, 6, -7}},
                            {0, 9, {-3, 2, 7, 1, -8, 4, 0, 5, -5, 6, 2, -1, 3, 7}},
                            {1, 3, {1, 2, 3, 4, 5, 6, 7, -1, -2, -3, -4, -5, -6, -7}}});
  const std::span<const uint8_t> coef{reinterpret_cast<const uint8_t*>(coefficients.data()), coefficients.size() * 2};
  // The frames take 24 bytes. 21 stops after four sample bytes of the third frame, 17 right after
  // its header, 16 just before it, and 9 right after the second header.
  for (const size_t cut : {21u, 17u, 16u, 9u}) {
    const std::vector<uint8_t> shorter(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<uint8_t> padded = shorter;
    // Samples 42 to 52 belong to a fourth frame at bytes 24 to 31, so the padding reaches 8 bytes
    // past the original data and the reference decode stays inside its input.
    padded.resize(data.size() + 8, 0);
    // From sample 3 on, so the first frame is entered in its middle too.
    std::vector<int16_t> got(50), want(50);
    // 0x15 equals the first frame's own header, predictor 1 and scale 5. Both decodes start from
    // the same context, so a difference can come from the missing bytes alone.
    audren::AdpcmLoopContext got_context{0x15, 300, -200}, want_context = got_context;
    ASSERT_EQ(audren::AdpcmHelper::Decode(got, shorter, 0, 53, 3, 50, coef, got_context), 50) << cut;
    ASSERT_EQ(audren::AdpcmHelper::Decode(want, padded, 0, 53, 3, 50, coef, want_context), 50) << cut;
    EXPECT_EQ(got, want) << cut;
    EXPECT_EQ(got_context.predictor_scale, want_context.predictor_scale) << cut;
    EXPECT_EQ(got_context.history0, want_context.history0) << cut;
    EXPECT_EQ(got_context.history1, want_context.history1) << cut;
  }
}

TEST(Adpcm, ReportsCoefficientsOutOfBoundsAndReadsThemAsZero) {
  const std::vector<int16_t> coefficients{2048, 0};  // predictor 0 only
  // Predictor 3 needs the coefficients at 2 x 3 = 6 and 7, while the table has two entries. Read
  // as zeros they leave 5 x 2^0 = 5 for each sample.
  const auto data = Encode({{3, 0, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}}});
  std::vector<int16_t> out(14);
  audren::AdpcmLoopContext context;
  testing::internal::CaptureStderr();
  const int32_t n = audren::AdpcmHelper::Decode(out, data, 0, 14, 0, 14,
                                                {reinterpret_cast<const uint8_t*>(coefficients.data()), 4}, context);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 14);
  for (int16_t s : out) EXPECT_EQ(s, 5);  // no prediction: each sample is v
  EXPECT_NE(err.find("[audren] Out of bound read for coefficient at index 6"), std::string::npos) << err;
  // The context still records the header as it was read, predictor 3 and scale 0, although the
  // coefficients were out of bounds.
  EXPECT_EQ(context.predictor_scale, 0x30);
}

TEST(DataSource, CommandsDoNothingForAnOutputBeyondTheList) {
  zolt::test::ListFixture f(240, 30);
  const auto a = Ramp(1000);
  audren::VoiceState state = Holding({0});
  audren::DataSourceVersion2Command command;
  // The list has 30 buffers, so 30 is the first index past the end. An offset still at 0 shows
  // that the command decoded nothing.
  command.output_index = 30;
  command.sample_rate = 48000;
  command.wave_buffers[0] = Pcm16(a, 0, 1000);
  command.state = &state;
  command.Process(f.list);
  EXPECT_EQ(state.offset, 0);
  // The last valid index, with nothing else changed, so the index alone was the cause of the
  // refusal.
  command.output_index = 29;
  command.Process(f.list);
  EXPECT_EQ(state.offset, 240);
}

}  // namespace
