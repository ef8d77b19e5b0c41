// Outputs: the down-mix against its formula, the upsampler against the
// polyphase sums written out here, the device frame's layout and the
// circular buffer's blocks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "services/audren/Dsp/output_command.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/dsp_test_util.h"
#include "services/audren/hardware_device.h"
#include "services/audren/host_audio_device.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::ListFixture;

// Stores a copy of what each AppendBuffer call hands over, one entry in frames and one in
// channel_counts at the same index, so a test can check how many frames came, their layout and
// their channel count. Rate and channel count are fixed at construction.
class FakeDevice final : public audren::IHardwareDevice {
 public:
  FakeDevice(uint32_t rate, uint32_t channels) : rate_(rate), channels_(channels) {}
  void SetVolume(float) override {}
  float GetVolume() override { return 1.0f; }
  uint32_t GetSampleRate() override { return rate_; }
  uint32_t GetChannelCount() override { return channels_; }
  void AppendBuffer(audren::Span<const int16_t> samples, uint32_t channel_count) override {
    // The span is only a view into the caller's samples, so they are copied here to be read after
    // the command has returned.
    frames.emplace_back(samples.begin(), samples.end());
    channel_counts.push_back(channel_count);
  }
  uint64_t GetQueuedNanoseconds() override { return ~uint64_t{0}; }

  std::vector<std::vector<int16_t>> frames;
  std::vector<uint32_t> channel_counts;

 private:
  uint32_t rate_, channels_;
};

// The cases tell truncation toward zero from flooring and rounding: -0.9 gives 0 where a floor
// gives -1, and 1.9 gives 1 where rounding gives 2. Values beyond the 16-bit range stop at its
// ends, infinity included, and NaN becomes 0.
TEST(Outputs, SamplesBecome16BitByTruncationWithSaturation) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{40000.0f, 32767},  {-40000.0f, -32768}, {-0.9f, 0},     {0.9f, 0},        {1.9f, 1},
               {-32768.5f, -32768}, {32767.9f, 32767},   {-2.5f, -2}, {std::nanf(""), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(audren::SampleToPcm16(c.in), c.out) << c.in;
}

TEST(Outputs, DownMixFoldsSixChannelsByTheDefaultCoefficientsAndSilencesTheRest) {
  ListFixture f(240, 12);
  // Each channel gets its own frequency and phase, so a swapped or doubled channel shows up as a
  // wrong sum. The values are rounded to whole numbers, as the outputs will be.
  for (uint32_t b = 0; b < 6; ++b) {
    for (int k = 0; k < 240; ++k) f.buffer(b)[k] = std::round(7000.0f * std::sin(0.05f * k * (b + 1) + b));
  }
  // The command works in place, with the same buffers as inputs and outputs, so the inputs must be
  // copied before Process overwrites them.
  std::vector<float> in(f.storage.begin(), f.storage.begin() + 240 * 6);
  audren::DownMixSurroundToStereoCommand command;
  command.inputs = command.outputs = {0, 1, 2, 3, 4, 5};
  command.coefficients = audren::Constants::DefaultSurroundToStereoCoefficients;
  command.Process(f.list);
  for (int k = 0; k < 240; ++k) {
    const auto x = [&](int b) { return static_cast<double>(in[b * 240 + k]); };
    const double left = x(0) + 0.707 * x(2) + 0.251 * x(3) + 0.707 * x(4);
    const double right = x(1) + 0.707 * x(2) + 0.251 * x(3) + 0.707 * x(5);
    // Rounding the sum to a whole number moves it by up to 0.5; the further 0.01 covers float
    // arithmetic against the double reference.
    ASSERT_NEAR(f.buffer(0)[k], left, 0.51) << k;
    ASSERT_NEAR(f.buffer(1)[k], right, 0.51) << k;
    ASSERT_EQ(f.buffer(0)[k], std::nearbyint(f.buffer(0)[k]));
    // Only outputs 0 and 1 carry the stereo result; the other four are cleared, or they would
    // still hold their old surround samples.
    for (uint32_t b = 2; b < 6; ++b) ASSERT_EQ(f.buffer(b)[k], 0.0f);
  }
}

// Only the last output, index 6 of a list with buffers 0 to 5, is bad. Outputs 0 to 5 must stay
// untouched too, so the indices have to be checked before the first sample is written.
TEST(Outputs, DownMixWithAnOutputBeyondTheListChangesNothing) {
  ListFixture f(240, 6);
  for (float& v : f.storage) v = 11.0f;
  audren::DownMixSurroundToStereoCommand command;
  command.inputs = {0, 1, 2, 3, 4, 5};
  command.outputs = {0, 1, 2, 3, 4, 6};
  command.coefficients = audren::Constants::DefaultSurroundToStereoCoefficients;
  testing::internal::CaptureStderr();
  command.Process(f.list);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("index out of range"), std::string::npos);
  for (float v : f.storage) ASSERT_EQ(v, 11.0f);
}

// The banks to seven decimals; banks 3 to 5 follow from symmetry.
const double kBank1[20] = {-0.0000865, 0.0005315,  -0.0017017, 0.0042309,  -0.0090664, 0.0176268,  -0.0324532,
                           0.0600346,  -0.1287345, 0.9538045,  0.1854293,  -0.0751739, 0.0396548,  -0.0216852,
                           0.0114150,  -0.0055290, 0.0023541,  -0.0008155, 0.0001818,  -0.0000031};
// The reference below needs this table alone: read forwards it gives the 2/6 interpolation, read
// backwards the 4/6 one.
const double kBank2[20] = {-0.0000929, 0.0007273,  -0.0024820, 0.0063726,  -0.0139401, 0.0274649,  -0.0508601,
                           0.0934479,  -0.1916546, 0.8231018,  0.4057615,  -0.1468761, 0.0759963,  -0.0415862,
                           0.0221062,  -0.0108883, 0.0047552,  -0.0017200, 0.0004278,  -0.0000220};

TEST(Upsampler, BanksAreTheSevenDecimalValuesWithTheirMirrors) {
  const auto& banks = audren::UpsamplerHelper::Banks();
  for (int j = 0; j < 20; ++j) {
    // Equality is exact: the table must hold the float nearest to the seven-decimal value, not one
    // computed afresh with more digits.
    EXPECT_EQ(banks[0][j], static_cast<float>(kBank1[j]));
    EXPECT_EQ(banks[1][j], static_cast<float>(kBank2[j]));
    // The middle bank is its own mirror. The two outer pairs mirror each other, as interpolating
    // at a fraction from one side is the same as interpolating at the rest from the other.
    EXPECT_EQ(banks[2][j], banks[2][19 - j]);
    EXPECT_EQ(banks[3][j], banks[1][19 - j]);
    EXPECT_EQ(banks[4][j], banks[0][19 - j]);
  }
  EXPECT_EQ(banks[2][9], 0.6298966f);
}

// 160 to 240: per two inputs, three outputs: the sample ten inputs back,
// then the interpolations at 4/6 and 2/6 of a sample (bank 4 over the same
// history, bank 2 after the next input), as plain sums over the input.
std::vector<double> UpsampleReference(const std::vector<float>& x) {
  // Inputs before the start count as zero, which matches an upsampler state whose history is still
  // empty.
  auto at = [&](long n) { return n >= 0 && n < static_cast<long>(x.size()) ? double{x[n]} : 0.0; };
  std::vector<double> out;
  // Each turn uses two inputs and gives three outputs, so 320 inputs give 480 outputs. An odd last
  // input would be left out.
  for (long m = 0; 2 * m + 1 < static_cast<long>(x.size()); ++m) {
    const long newest = 2 * m;  // the last input shifted in
    double bank4 = 0, bank2 = 0;
    for (int j = 0; j < 20; ++j) {
      // The largest weight, 0.823, falls on input newest - 9 and the next, 0.406, on newest - 10,
      // so this output lies two thirds of the way from newest - 10 to newest - 9.
      bank4 += kBank2[19 - j] * at(newest - 19 + j);
      // The window has moved on by one input: 0.823 is now on newest - 9 and 0.406 on newest - 8,
      // a third of the way between them.
      bank2 += kBank2[j] * at(newest + 1 - 19 + j);
    }
    // Output 3m is input 2m - 10 unchanged. For m = 5 that is output 15 showing input 0.
    out.push_back(at(newest - 10));
    out.push_back(bank4);
    out.push_back(bank2);
  }
  return out;
}

TEST(Upsampler, AnImpulseFrom160SamplesComesOutTenSourceSamplesLateAmongItsInterpolations) {
  std::vector<float> x(320, 0.0f);
  x[0] = 1000.0f;
  // Inputs 1 to 99 stay zero so that the impulse can be seen alone; the sine then runs across the
  // border between the two calls at input 160.
  for (int n = 100; n < 320; ++n) x[n] = std::round(5000.0f * std::sin(0.09f * n));
  const auto reference = UpsampleReference(x);
  audren::UpsamplerBufferState state;
  std::vector<float> out(480);
  ASSERT_TRUE(audren::UpsamplerHelper::Upsample({out.data(), 240}, {x.data(), 160}, 240, 160, state));
  // The second call continues with the same state. The reference runs over all 320 inputs in one
  // go, so history lost between the calls would show as a mismatch from output 240 on.
  ASSERT_TRUE(audren::UpsamplerHelper::Upsample({out.data() + 240, 240}, {x.data() + 160, 160}, 240, 160, state));
  EXPECT_EQ(state.scale, 1.5f);
  // The whole-sample outputs (every third) show the impulse at output 15,
  // ten inputs after it went in; the interpolations around it ring.
  for (int k = 0; k < 15; k += 3) ASSERT_EQ(out[k], 0.0f) << k;
  EXPECT_EQ(out[15], 1000.0f);
  // Output 18 is input 2, which is zero: whole-sample outputs pass through without ringing.
  EXPECT_EQ(out[18], 0.0f);
  for (size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], reference[k], 2e-3) << k;
}

TEST(Upsampler, OtherInputCountsAreRefusedAndEachSinkTakesTheFirstFreeSlot) {
  audren::UpsamplerBufferState state;
  std::vector<float> in(100), out(240, 5.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(audren::UpsamplerHelper::Upsample(out, in, 240, 100, state));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("inputSampleCount must be 40, 80 or 160"),
            std::string::npos);
  // A refused call must leave both the output and the state as they were.
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_FALSE(state.initialised);

  // Each upsampler owns 1440 floats of the area, room for six inputs of 240 samples, so slot 1
  // starts at offset 1440.
  std::vector<float> area(1440 * 2);
  audren::UpsamplerManager manager(area, 2);
  audren::UpsamplerInfo* a = manager.Allocate();
  audren::UpsamplerInfo* b = manager.Allocate();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(manager.Allocate(), nullptr);
  EXPECT_EQ(a->slot, 0u);
  EXPECT_EQ(b->output, area.data() + 1440);
  EXPECT_EQ(b->owner, &manager);
  manager.Free(a);
  // The freed slot 0 is handed out again although slot 1 is still taken: the search starts from
  // the front each time.
  audren::UpsamplerInfo* again = manager.Allocate();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->slot, 0u);
}

TEST(Upsampler, TheCommandRaisesEachSinkInputAndStartsAgainWhenTheInputCountChanges) {
  ListFixture f(160, 8, 32000);
  for (int k = 0; k < 160; ++k) {
    f.buffer(0)[k] = 100.0f * k;
    f.buffer(1)[k] = -50.0f * k;
  }
  std::vector<float> area(1440);
  audren::UpsamplerManager manager(area, 1);
  audren::UpsamplerInfo* upsampler = manager.Allocate();
  audren::CommandProcessingTimeEstimatorVersion5 estimator(160, 2);
  audren::CommandBuffer buffer(f.list, estimator);
  const std::array<uint8_t, 6> inputs{0, 1, 0, 0, 0, 0};
  buffer.GenerateUpsample(0, *upsampler, 2, inputs, 8, 160, 32000, audren::kSinkNodeId);
  // The generated command is run directly, with no audio processor, and writes into the manager's
  // area.
  f.list.commands.back()->Process(f.list);

  for (uint32_t c = 0; c < 2; ++c) {
    std::vector<float> x(f.buffer(c), f.buffer(c) + 160);
    const auto reference = UpsampleReference(x);
    // Input c fills its own 240 samples of the area. The ramp reaches 15900, so float rounding
    // weighs more here than with the 5000 sine above and the tolerance is wider.
    for (int k = 0; k < 240; ++k) ASSERT_NEAR(area[c * 240 + k], reference[k], 0.05) << c << " " << k;
  }
  EXPECT_TRUE(upsampler->states[1].initialised);
  // Going from two inputs to one replaces the states. A kept state would filter the new input with
  // the history of an earlier one.
  buffer.GenerateUpsample(0, *upsampler, 1, inputs, 8, 160, 32000, audren::kSinkNodeId);
  ASSERT_EQ(upsampler->states.size(), 1u);
  EXPECT_FALSE(upsampler->states[0].initialised);
}

// A frame holds 240 samples for each channel it reports. Device channels without a sink input are
// zero, and sink inputs beyond the device's channels are dropped; a single input stays a
// one-channel frame even on a stereo device.
TEST(Outputs, TheDeviceFrameInterleavesTheSinkInputsForTheDevicesChannels) {
  const struct {
    const char* name;
    uint32_t inputs, device_channels;
    size_t samples;
    uint32_t channel_count;
  } cases[] = {
      {"stereo on stereo", 2, 2, 480, 2},
      {"six on six", 6, 6, 1440, 6},
      {"two on six, the rest silent", 2, 6, 1440, 6},
      {"one on stereo, a mono frame", 1, 2, 240, 1},
      {"six on stereo keeps the fronts", 6, 2, 480, 2},
  };
  for (const auto& c : cases) {
    ListFixture f(240, 12);
    for (uint32_t b = 0; b < 12; ++b) {
      // The value names its buffer and sample, and the fraction shows truncation: sample 3 of
      // buffer 5 is 5003.75 and must arrive as 5003.
      for (int k = 0; k < 240; ++k) f.buffer(b)[k] = static_cast<float>(b * 1000 + k) + 0.75f;
    }
    FakeDevice device(48000, c.device_channels);
    f.list.output_device = &device;
    audren::DeviceSinkCommand command;
    command.input_count = c.inputs;
    command.inputs = {5, 4, 3, 2, 1, 0};  // reversed, from buffer offset 0
    command.sample_buffer = f.storage.data();
    command.sample_buffer_size = f.storage.size();
    command.Process(f.list);
    ASSERT_EQ(device.frames.size(), 1u) << c.name;
    const auto& frame = device.frames[0];
    ASSERT_EQ(frame.size(), c.samples) << c.name;
    EXPECT_EQ(device.channel_counts[0], c.channel_count) << c.name;
    const uint32_t used = std::min(c.inputs, c.device_channels);
    for (int j = 0; j < 240; ++j) {
      for (uint32_t i = 0; i < c.channel_count; ++i) {
        // Sink input i reads buffer 5 - i, so the order must come from the command's inputs and
        // not from the order of the buffers in storage.
        const int16_t expected = i < used ? static_cast<int16_t>((5 - i) * 1000 + j) : 0;
        ASSERT_EQ(frame[j * c.channel_count + i], expected) << c.name << " " << j << " " << i;
      }
    }
  }
}

// The list is set up like the others and only the device's rate differs. The mismatch is logged
// and the frame dropped, not played at the wrong speed.
TEST(Outputs, TheDeviceSinkHandsNothingToADeviceAtAnotherRate) {
  ListFixture f(240, 8);
  FakeDevice device(44100, 2);
  f.list.output_device = &device;
  audren::DeviceSinkCommand command;
  command.input_count = 2;
  command.inputs = {0, 1};
  command.sample_buffer = f.storage.data();
  command.sample_buffer_size = f.storage.size();
  testing::internal::CaptureStderr();
  command.Process(f.list);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "DeviceSinkCommand: resampling to a device with another sample rate is not implemented"),
            std::string::npos);
  EXPECT_TRUE(device.frames.empty());
}

std::vector<int16_t> Ring(const uint8_t* data, size_t size) {
  std::vector<int16_t> out(size / 2);
  // memcpy reads the bytes as 16-bit samples without asking for alignment; an odd last byte would
  // be left out.
  std::memcpy(out.data(), data, out.size() * 2);
  return out;
}

// A block is 240 samples of two bytes, 480 bytes, and is never split. In 1000 bytes the blocks
// start at 0 and 480; the third would end at 1440, so it goes back to 0 and overwrites the first.
// The last 40 bytes are never used.
TEST(Outputs, CircularBufferBlocksFollowThePositionAndWrapBeforeTheEnd) {
  const struct {
    const char* name;
    uint32_t size, position, inputs;
    std::vector<int> block_starts;  // bytes, one per input
  } cases[] = {
      {"1920 bytes from 960", 1920, 960, 2, {960, 1440}},
      {"1920 bytes from 1440 wraps to 0", 1920, 1440, 2, {1440, 0}},
      {"1000 bytes: the third block starts again at 0", 1000, 0, 3, {0, 480, 0}},
      {"1000 bytes from 900: no room, start at 0", 1000, 900, 1, {0}},
      {"400 bytes hold no block", 400, 0, 2, {}},
  };
  for (const auto& c : cases) {
    zolt::test::GuardedBytes ring(c.size);
    // The fill byte marks what was not written: a sample the command leaves alone reads 0x5555.
    std::memset(ring.data(), 0x55, c.size);
    ListFixture f(240, 8);
    for (uint32_t b = 0; b < 8; ++b) {
      for (int k = 0; k < 240; ++k) f.buffer(b)[k] = static_cast<float>(b * 1000 + k);
    }
    audren::CircularBufferSinkCommand command;
    command.input_count = c.inputs;
    command.inputs = {2, 5, 7};
    command.address = ring.address();
    command.size = c.size;
    command.position = c.position;
    command.Process(f.list);

    std::vector<int16_t> expected(c.size / 2, 0x5555);
    for (size_t i = 0; i < c.block_starts.size(); ++i) {
      // Block starts are in bytes, so they are halved to index samples. Blocks are laid down in
      // input order, so a wrapped block replaces the earlier one here just as in the ring.
      for (int k = 0; k < 240; ++k) expected[c.block_starts[i] / 2 + k] = static_cast<int16_t>(command.inputs[i] * 1000 + k);
    }
    EXPECT_EQ(Ring(ring.data(), c.size), expected) << c.name;
  }
}

TEST(Outputs, CircularBufferSkipsUnmappedRingsAndIndicesBeyondTheList) {
  ListFixture f(240, 8);
  audren::CircularBufferSinkCommand command;
  command.input_count = 1;
  command.size = 960;
  command.Process(f.list);  // address 0: nothing to touch

  std::vector<uint8_t> ring(960, 0x77);
  command.address = reinterpret_cast<uintptr_t>(ring.data());
  // The list has buffers 0 to 7, so 8 is the first index outside it. The ring must keep its fill.
  command.inputs = {8};
  testing::internal::CaptureStderr();
  command.Process(f.list);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("index out of range"), std::string::npos);
  for (uint8_t b : ring) ASSERT_EQ(b, 0x77);
}

}  // namespace
