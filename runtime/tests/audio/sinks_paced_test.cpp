// The paced sink on a clock the test steps: its 120 ms queue, underrun
// episodes, the speed offset; the statistics thread's line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio/fake_sink.h"
#include "audio/paced_sink.h"
#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "guest/kit.h"

namespace {

namespace audio = zolt::audio;
using zolt::test::ManualClock;

// Checks the paced sink's arithmetic by writing frames, stepping the manual clock and reading the
// queue or the statistics. No sound device takes part: the queue drains only as far as the stepped
// clock says, so the counts are exact. The last test puts a capturing sink in the process sink's
// place and waits in real time for the statistics thread, while the interval itself runs on the
// stepped clock.
class PacedSinkTest : public ::testing::Test {
 protected:
  zolt::test::LogCapture log;
  ManualClock clock;
  // 8000 stereo frames, more than the largest single write of 6000.
  std::vector<int16_t> frames = std::vector<int16_t>(2 * 8000, 3);
};

TEST_F(PacedSinkTest, HoldsAtMost120Milliseconds) {
  audio::PacedSink sink(0);
  ASSERT_TRUE(sink.open(48000, 2));
  // At 48 frames per millisecond, 120 ms is 5760 frames, so 240 of the 6000 are refused. After 10
  // ms 480 have played, which is just the room the next write finds.
  EXPECT_EQ(sink.write(frames.data(), 6000), 5760u);
  EXPECT_EQ(sink.queued_frames(), 5760u);
  clock.advance_ms(10);
  EXPECT_EQ(sink.queued_frames(), 5280u);
  EXPECT_EQ(sink.write(frames.data(), 1000), 480u);
  const audio::SinkStats s = sink.stats();
  EXPECT_EQ(s.frames_written, 7000u);
  EXPECT_EQ(s.frames_accepted, 6240u);
  // 240 refused by the first write and 520 by the second.
  EXPECT_EQ(s.frames_dropped, 760u);
  EXPECT_EQ(s.queued_frames_peak, 5760u);
  EXPECT_EQ(s.queued_buffers_peak, 5760u);
  EXPECT_EQ(s.rate, 48000u);
  EXPECT_TRUE(sink.has_device_clock());
}

TEST_F(PacedSinkTest, FormatsItCannotPlay) {
  const struct {
    uint32_t rate, channels;
    bool ok;
  } cases[] = {{48000, 2, true}, {48000, 6, true}, {48000, 1, false}, {32000, 4, false}, {0, 2, false}};
  for (const auto& c : cases) {
    audio::PacedSink sink(0);
    EXPECT_EQ(sink.open(c.rate, c.channels), c.ok) << c.rate << "/" << c.channels;
  }
  audio::PacedSink closed(0);
  EXPECT_EQ(closed.write(frames.data(), 10), 0u) << "not open";
  // Frames offered to a closed sink still count as written, though none is accepted.
  EXPECT_EQ(closed.stats().frames_written, 10u);
}

TEST_F(PacedSinkTest, OneUnderrunPerStall) {
  audio::PacedSink sink(0);
  ASSERT_TRUE(sink.open(48000, 2));
  EXPECT_EQ(sink.queued_frames(), 0u);
  EXPECT_EQ(sink.stats().underruns, 0u) << "the clock runs from the first write";
  sink.write(frames.data(), 4800);
  // The 4800 frames last 100 ms, but the log says 0.15 s: the time is that of the read that finds
  // the queue empty. The second 150 ms belongs to the same stall and adds no underrun.
  clock.advance_ms(150);
  EXPECT_EQ(sink.queued_frames(), 0u);
  clock.advance_ms(150);
  EXPECT_EQ(sink.queued_frames(), 0u);
  EXPECT_EQ(sink.stats().underruns, 1u);
  EXPECT_EQ(log.count("paced sink: underrun #1, 0.15 s after the first frame (4800 frames written)"), 1u);
  // New frames end the stall, so running dry again counts as a second underrun, found at 150 + 150
  // + 200 = 500 ms.
  sink.write(frames.data(), 4800);
  clock.advance_ms(200);
  sink.queued_frames();
  EXPECT_EQ(sink.stats().underruns, 2u);
  EXPECT_EQ(log.count("paced sink: underrun #2, 0.50 s after the first frame (9600 frames written)"), 1u);
  EXPECT_EQ(log.count("paced sink: underrun"), 2u);
  EXPECT_EQ(sink.stats().queued_frames_low, 0u);
}

TEST_F(PacedSinkTest, QueueLowCountsAfterTheFirstHalfSecond) {
  audio::PacedSink sink(0);
  ASSERT_TRUE(sink.open(48000, 2));
  // 1200 frames every 25 ms keeps the queue near 4800.
  for (int i = 0; i < 40; ++i) {
    // Each 25 ms step plays 1200 frames, so the queue swings between 4800 after a write and 3600
    // before the next. Forty steps make 1 s, enough to pass the first half second.
    sink.write(frames.data(), i == 0 ? 4800 : 1200);
    clock.advance_ms(25);
  }
  const audio::SinkStats s = sink.stats();
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.queued_frames_low, 3600u);
  EXPECT_EQ(s.queued_frames_peak, 4800u);
}

TEST_F(PacedSinkTest, OffsetInPartsPerMillionDrainsFaster) {
  audio::PacedSink exact(0), fast(1000), slow(-1000);
  for (audio::PacedSink* s : {&exact, &fast, &slow}) {
    ASSERT_TRUE(s->open(48000, 2));
    s->write(frames.data(), 4800);
  }
  clock.advance_ms(50);
  EXPECT_EQ(exact.queued_frames(), 2400u);
  // 1000 parts per million is 0.1 %, so 50 ms plays 2402.4 frames instead of 2400. The 2397.6 left
  // are rounded down, as are the slow sink's 2402.4.
  EXPECT_EQ(fast.queued_frames(), 2397u);  // 4800 - 2402.4
  EXPECT_EQ(slow.queued_frames(), 2402u);  // 4800 - 2397.6
}

TEST_F(PacedSinkTest, CloseLogsTheStatisticsLineOnce) {
  audio::PacedSink sink(0);
  ASSERT_TRUE(sink.open(48000, 2));
  sink.write(frames.data(), 6000);
  sink.close();
  sink.close();
  EXPECT_EQ(log.count("sink paced: written 6000, accepted 5760, dropped 240, underruns 0, queued peak 5760 buffers, "
                      "queue 0..5760 frames"),
            1u);
}

TEST_F(PacedSinkTest, StatisticsThreadLogsEachInterval) {
  zolt::config_set("audio", "stats_interval", "0.5");
  auto capture = std::make_shared<zolt::test::CaptureSink>();
  capture->queued = 4800;  // 100 ms at 48000 Hz in every sample
  audio::detail::install_sink(capture);
  {
    audio::SinkLock s;  // starts the statistics thread
    ASSERT_TRUE(s.open(48000, 2));
    s.write(frames.data(), 4800);
  }
  // The window starts when the thread does: let it take a sample first.
  ASSERT_TRUE(zolt::test::eventually([&] { return capture->queue_reads.load() > 0; }));
  // Had the thread taken its first sample after this step, its window would start late and the 1
  // ms below would not complete the 500 ms.
  clock.advance_ms(499);
  // Real time for the thread to wake and log too early, if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(log.count("queue avg"), 0u) << "the interval has not passed on the audio clock";
  clock.advance_ms(1);
  ASSERT_TRUE(zolt::test::eventually([&] { return log.count("sink capture: queue avg") == 1; }));
  // 4800 frames over 0.5 s give 9600 frames/s.
  EXPECT_EQ(log.count("sink capture: queue avg 100.0 ms (100.0..100.0 ms), underruns +0 (0), dropped +0, written 9600 "
                      "frames/s (rate 48000)"),
            1u);
}

}  // namespace
