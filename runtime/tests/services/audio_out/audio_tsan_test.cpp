// The two writer paths into the process sink at once, and Stop racing the
// stream thread's submission, built with ThreadSanitizer: any data race
// ends the test. Every write must find the sink open at its own format.
// The samples live in guest memory, as a game's do: the memory layer answers
// for them from its own table, where memory it never mapped is looked up in
// the host's mapping list on every append and every hand-off (under the
// emulator that list takes some 150 ms to build beside the guest window).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "kernel/mem.h"
#include "services/audio_out/stream.h"
#include "services/audren/host_audio_device.h"

extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

namespace {

namespace audio_out = zolt::services::audio_out;
using zolt::test::CaptureSink;

// `count` samples of `value` in guest memory, as the buffer record of one
// appended buffer.
audio_out::BufferRecord guest_samples(size_t count, int16_t value) {
  const uint64_t bytes = count * sizeof(int16_t);
  const uint64_t at = zolt::mem::alloc_kernel(bytes, 0x1000);
  EXPECT_NE(at, 0u);
  if (at != 0) std::fill_n(reinterpret_cast<int16_t*>(at), count, value);
  return audio_out::BufferRecord{0, at, bytes, bytes, 0};
}

class SinkRace : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::config_set("audio", "stats_interval", "0");
    zolt::audio::detail::install_sink(capture);
  }
  std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
};

// The renderer at 48000 Hz stereo and an audio-out stream at 32000 Hz mono
// write at once, while reports read the sink; each block carries its own
// format in its samples.
TEST_F(SinkRace, TwoWritersEachWriteIntoTheirOwnFormat) {
  constexpr int16_t kRenderer = 2000, kStream = 1000;
  std::atomic<bool> done{false}, stream_started{false};
  std::thread renderer([&] {
    zolt::audren::HostAudioDevice device(48000, 2);
    const std::vector<int16_t> frame(240 * 2, kRenderer);
    // Spread over at least 50 ms from the stream's start, so the 5 ms
    // stream blocks land between the renderer's however the threads are
    // scheduled.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stream_started.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    for (int i = 0; i < 400; ++i) {
      device.AppendBuffer(frame, 2);
      device.GetQueuedNanoseconds();
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread reports([&] {
    // What the statistics thread and the gauges do (the gauge registry
    // itself is built without ThreadSanitizer, so it is not read here).
    while (!done.load()) {
      zolt::audio::stats_report();
      {
        zolt::audio::SinkLock sink{zolt::audio::SinkLock::ExistingOnly{}};
        if (sink.sink()) sink->queued_frames();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto stream = audio_out::new_stream(audio_out::Dir::out, 32000, 1);
  const audio_out::BufferRecord record = guest_samples(160, kStream);  // 5 ms
  ASSERT_EQ(stream->start(), 0u);
  stream_started = true;
  uint64_t tag = 0;
  size_t collected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (collected < 150 && std::chrono::steady_clock::now() < deadline) {
    while (stream->append(++tag, record) == 0 && stream->pending_count() < 8) {
    }
    collected += stream->take_released(64).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  renderer.join();
  stream->stop();
  done = true;
  reports.join();
  EXPECT_GE(collected, 150u);

  size_t renderer_writes = 0, stream_writes = 0;
  for (const CaptureSink::Write& w : capture->writes()) {
    ASSERT_FALSE(w.samples.empty());
    if (w.samples[0] == kRenderer) {
      ++renderer_writes;
      EXPECT_EQ(w.rate, 48000u);
      EXPECT_EQ(w.channels, 2u);
      EXPECT_EQ(w.samples, std::vector<int16_t>(480, kRenderer));
    } else {
      ++stream_writes;
      EXPECT_EQ(w.rate, 32000u);
      EXPECT_EQ(w.channels, 1u);
      EXPECT_EQ(w.samples, std::vector<int16_t>(160, kStream));
    }
  }
  EXPECT_EQ(renderer_writes, 400u);
  EXPECT_GE(stream_writes, 150u);
  EXPECT_GT(capture->opens().size(), 2u) << "the paths took turns";
}

TEST_F(SinkRace, StopRacesSubmissionAThousandTimes) {
  auto stream = audio_out::new_stream(audio_out::Dir::out, 48000, 2);
  const audio_out::BufferRecord record = guest_samples(2 * 240, 3);
  uint64_t tag = 0;
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(stream->start(), 0u) << round;
    const uint64_t first = tag + 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stream->append(++tag, record), 0u) << round;
    if (round % 3 == 1) std::this_thread::yield();
    stream->stop();
    ASSERT_EQ(stream->pending_count(), 0u) << round;
    const std::vector<uint64_t> tags = stream->take_released(64);
    ASSERT_EQ(tags.size(), 3u) << round;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tags[i], first + i) << round;
  }
  EXPECT_LE(stream->played_samples(), 3u * 1000 * 240);
}

}  // namespace
