// The renderer's host output device through a capturing process sink:
// channel conversion, volume with saturation, opening and re-opening the
// sink, the queue depth, the driver's channel count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "guest/kit.h"
#include "services/audren/host_audio_device.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::CaptureSink;

// gtest builds a new fixture for each test, so the write, open and close counts start from zero
// and the tests can assert absolute numbers.
class HostDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::config_set("audio", "stats_interval", "0");
    zolt::audio::detail::install_sink(capture);
  }

  zolt::test::LogCapture log;
  // Shared with the process sink, so a test can read what was written and change the fake's
  // answers while it is installed.
  std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
};

// Each row plays one buffer through a device of its own. The rows share one sink, so the last
// write is the one that belongs to the current row.
TEST_F(HostDevice, ConvertsChannelsAndVolumeAsTheDeviceRuleSays) {
  const float nan = std::nanf("");
  const struct {
    const char* name;
    uint32_t device_channels, input_channels;
    float volume;
    // Interleaved samples. Channels the device lacks are dropped, not mixed in: 6 into 2 keeps the
    // first two of each six. Volume is applied before the clamp, so 2.0 x 20000 = 40000 becomes
    // 32767, and 0.5 x -3 = -1.5 becomes -1.
    std::vector<int16_t> in, out;
  } cases[] = {
      {"6 into 2", 2, 6, 1.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
      {"2 into 6", 6, 2, 1.0f, {1, 2, -3, -4}, {1, 2, 0, 0, 0, 0, -3, -4, 0, 0, 0, 0}},
      {"mono into 2 fills both fronts", 2, 1, 1.0f, {5, -6}, {5, 5, -6, -6}},
      {"mono into 6", 6, 1, 1.0f, {9}, {9, 9, 0, 0, 0, 0}},
      {"2 into 2 at 1.0 copies", 2, 2, 1.0f, {32767, -32768}, {32767, -32768}},
      {"2.0 x 20000 saturates", 2, 2, 2.0f, {20000, 1}, {32767, 2}},
      {"2.0 x -20000 saturates", 2, 2, 2.0f, {-20000, -1}, {-32768, -2}},
      {"0.5 x -3 truncates toward zero", 2, 2, 0.5f, {-3, 3}, {-1, 1}},
      {"NaN volume is silence", 2, 2, nan, {1000, -1000}, {0, 0}},
      {"a leftover sample is no frame", 2, 2, 1.0f, {1, 2, 3}, {1, 2}},
  };
  for (const auto& c : cases) {
    audren::HostAudioDevice device(48000, c.device_channels);
    device.SetVolume(c.volume);
    device.AppendBuffer(audren::Span<const int16_t>(c.in.data(), c.in.size()), c.input_channels);
    const std::vector<CaptureSink::Write> writes = capture->writes();
    ASSERT_FALSE(writes.empty()) << c.name;
    EXPECT_EQ(writes.back().samples, c.out) << c.name;
    EXPECT_EQ(writes.back().channels, c.device_channels) << c.name;
    EXPECT_EQ(writes.back().rate, 48000u) << c.name;
  }
  // One sample of two-channel input makes no whole frame, so the count must stay where the table
  // left it.
  const size_t before = capture->writes().size();
  audren::HostAudioDevice device(48000, 2);
  const int16_t one = 1;
  device.AppendBuffer(audren::Span<const int16_t>(&one, 1), 2);
  EXPECT_EQ(capture->writes().size(), before) << "less than a frame plays nothing";
  device.SetVolume(nan);
  EXPECT_TRUE(std::isnan(device.GetVolume())) << "stored unchanged";
}

TEST_F(HostDevice, DevicesOfOneFormatShareTheOpenSink) {
  audren::HostAudioDevice a(48000, 2), b(48000, 2), six(48000, 6);
  const std::vector<int16_t> frame(480, 1);
  a.AppendBuffer(frame, 2);
  b.AppendBuffer(frame, 2);
  a.AppendBuffer(frame, 2);
  EXPECT_EQ(capture->opens().size(), 1u);
  // Two format switches follow, to 6 channels and back to 2: 1 + 2 = 3 opens, and 2 closes because
  // the third open still stands.
  six.AppendBuffer(frame, 2);
  a.AppendBuffer(frame, 2);
  const auto opens = capture->opens();
  ASSERT_EQ(opens.size(), 3u) << "each format switch opens again";
  EXPECT_EQ(opens[1], std::make_pair(48000u, 6u));
  EXPECT_EQ(capture->closes(), 2) << "closed before each re-open";
  for (const CaptureSink::Write& w : capture->writes()) EXPECT_NE(w.rate, 0u) << "never written while closed";
}

TEST_F(HostDevice, QueuedNanosecondsFromTheDeviceClock) {
  audren::HostAudioDevice device(48000, 2);
  // UINT64_MAX stands for an unknown depth, which keeps it apart from 0, an empty queue.
  EXPECT_EQ(device.GetQueuedNanoseconds(), UINT64_MAX) << "nothing opened yet";
  const std::vector<int16_t> frame(480, 1);
  device.AppendBuffer(frame, 2);
  // 2400 frames / 48000 Hz = 0.05 s, or 50,000,000 ns.
  capture->queued = 2400;
  EXPECT_EQ(device.GetQueuedNanoseconds(), 50000000u);
  capture->device_clock = false;
  EXPECT_EQ(device.GetQueuedNanoseconds(), UINT64_MAX);
  capture->device_clock = true;
  {
    // The block releases the lock before the device is asked again. The same 2400 frames would
    // last 75 ms at 32000 Hz, so the 48000 Hz device has no valid answer for them.
    zolt::audio::SinkLock other;  // another writer switches the sink's format
    other.open(32000, 2);
  }
  EXPECT_EQ(device.GetQueuedNanoseconds(), UINT64_MAX) << "the queue holds another format's frames";
}

TEST_F(HostDevice, NullSinkHasNoQueueDepth) {
  // Takes the place of the capturing sink that SetUp installed.
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  audren::HostAudioDevice device(48000, 2);
  const std::vector<int16_t> frame(480, 1);
  device.AppendBuffer(frame, 2);
  EXPECT_EQ(device.GetQueuedNanoseconds(), UINT64_MAX);
}

TEST_F(HostDevice, SinkThatFailedToOpenOpensAtTheNextCall) {
  capture->open_result = false;
  audren::HostAudioDevice device(48000, 2);
  const std::vector<int16_t> frame(480, 1);
  device.AppendBuffer(frame, 2);
  device.AppendBuffer(frame, 2);
  EXPECT_EQ(log.count("host audio sink capture failed to open (48000 Hz, 2 channels)"), 2u);
  EXPECT_TRUE(capture->writes().empty()) << "the frames are dropped";
  EXPECT_EQ(device.GetQueuedNanoseconds(), UINT64_MAX);
  capture->open_result = true;  // the device came back
  device.AppendBuffer(frame, 2);
  EXPECT_EQ(capture->writes().size(), 1u);
  // Two failed attempts and one that worked; asking for the queue depth in between did not try to
  // open.
  EXPECT_EQ(capture->opens().size(), 3u);
}

TEST(HostDeviceDriver, ChannelCountFromTheSetting) {
  const struct {
    const char* setting;
    uint32_t channels;
  } cases[] = {{nullptr, 2}, {"6", 6}, {"4", 2}, {"2", 2}};
  // The row without a setting must come first, since config_set stays in effect for the rows after
  // it. The driver is built after the setting is written.
  for (const auto& c : cases) {
    if (c.setting) zolt::config_set("audio", "channels", c.setting);
    const audren::HostAudioDeviceDriver driver;
    EXPECT_TRUE(driver.SupportsChannelCount(c.channels)) << (c.setting ? c.setting : "default");
    EXPECT_FALSE(driver.SupportsChannelCount(c.channels == 6 ? 2 : 6)) << (c.setting ? c.setting : "default");
  }
  audren::HostAudioDeviceDriver driver;
  // The setting is "2" by now, yet a device opens with the 6 channels it is asked for.
  const std::unique_ptr<audren::IHardwareDevice> device = driver.OpenHardwareDevice(48000, 6);
  EXPECT_EQ(device->GetSampleRate(), 48000u);
  EXPECT_EQ(device->GetChannelCount(), 6u);
  EXPECT_EQ(device->GetVolume(), 1.0f);
}

TEST(HostDeviceDriver, DownMixCoefficientBits) {
  // Compared as bits, because the exact float matters: these are 1.0, 0.707, 0.251 and 0.707, and
  // a centre factor of 0.70710678 (0x3F3504F3) would fail.
  const auto& c = audren::Constants::DefaultSurroundToStereoCoefficients;
  EXPECT_EQ(std::bit_cast<uint32_t>(c[0]), 0x3F800000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(c[1]), 0x3F34FDF4u);
  EXPECT_EQ(std::bit_cast<uint32_t>(c[2]), 0x3E808312u);
  EXPECT_EQ(std::bit_cast<uint32_t>(c[3]), 0x3F34FDF4u);
}

}  // namespace
