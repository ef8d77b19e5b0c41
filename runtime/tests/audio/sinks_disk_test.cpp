// The SDL sink on real SDL2 with its disk driver, which writes what it
// plays to a raw file: samples come back as the test computes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "audio/sdl_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "guest/kit.h"

namespace {

namespace audio = zolt::audio;

// Points SDL's audio output at a raw file through two environment variables, then drives the sink
// and judges it by the samples in that file and by the captured log lines. The variables must be
// set before a sink opens, because SDL reads them when it starts audio and opens the device. One
// test follows samples from write to file; the other follows the automatic choice of a sink
// through its log.
class DiskDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    raw = std::string(tmp && *tmp ? tmp : "/tmp") + "/sdl-disk.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  }

  std::vector<int16_t> read_raw() const {
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Halving the byte count drops an odd last byte, which a read during the driver's writing can
    // meet.
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }

  zolt::test::LogCapture log;
  std::string raw;
};

TEST_F(DiskDriver, SquareWaveAtHalfVolumeComesBackTruncated) {
  constexpr uint32_t kFrames = 4800;  // 100 ms: well inside the 250 ms queue
  std::vector<int16_t> wave(kFrames * 2);
  std::vector<int16_t> expected(wave.size());
  for (uint32_t f = 0; f < kFrames; ++f) {
    // The odd amplitude shows the rounding: 10001 becomes 5000 and -10001 becomes -5000, where
    // rounding down would give -5001. The right channel has another sign and size, so swapped
    // channels would fail too.
    const int16_t v = (f / 48) % 2 ? -10001 : 10001;  // 500 Hz
    wave[2 * f] = v;
    wave[2 * f + 1] = static_cast<int16_t>(-v / 3);
  }
  for (size_t i = 0; i < wave.size(); ++i) expected[i] = static_cast<int16_t>(wave[i] / 2);  // 5000.5 -> 5000

  audio::set_master_volume(0.5f);
  audio::SdlSink sink;
  ASSERT_TRUE(sink.open(48000, 2)) << "SDL's disk driver";
  ASSERT_EQ(sink.write(wave.data(), kFrames), kFrames);
  // The driver plays silence before the queue fills and after it drains.
  std::vector<int16_t> got;
  size_t first = 0;
  const bool played = zolt::test::eventually(
      [&] {
        got = read_raw();
        // No expected sample is 0, so the first nonzero one is the left sample of the wave's first
        // frame. An all-silent file leaves first at the end, and the poll goes on.
        for (first = 0; first < got.size() && got[first] == 0; ++first) {
        }
        return first < got.size() && got.size() - first >= expected.size();
      },
      std::chrono::milliseconds(10000));
  ASSERT_TRUE(played) << got.size() << " samples in " << raw;
  EXPECT_EQ(first % 2, 0u) << "whole frames";
  const std::vector<int16_t> block(got.begin() + first, got.begin() + first + expected.size());
  EXPECT_EQ(block, expected);
  // The statistics line is counted only after the close.
  sink.close();
  EXPECT_EQ(log.count("sink coreaudio: written 4800, accepted 4800, dropped 0, underruns 0, queued peak 0 buffers, "
                      "queue 0..4800 frames"),
            1u);
}

TEST_F(DiskDriver, AutoChoosesTheSdlSinkAfterTwoProbes) {
  zolt::config_set("audio", "sink", "auto");
  zolt::config_set("audio", "stats_interval", "0");
  EXPECT_EQ(audio::sink()->name(), "coreaudio");
  // Each probe opens the device and closes it with nothing written, hence two of both lines but
  // one choice.
  EXPECT_EQ(log.count("coreaudio: 48000 Hz, 2 channels on the default device"), 2u);
  EXPECT_EQ(log.count("sink coreaudio: written 0, accepted 0, dropped 0, underruns 0, queued peak 0 buffers, queue "
                      "0..0 frames"),
            2u);
  EXPECT_EQ(log.count("host audio sink: coreaudio"), 1u);
  const std::vector<audio::OutputDevice> devices = audio::list_output_devices();
  EXPECT_FALSE(devices.empty()) << "the disk driver has its one device";
}

}  // namespace
