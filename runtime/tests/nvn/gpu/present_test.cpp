// The game-side present: back pressure, re-presents of a silent game, the
// low-latency GPU wait, the report and screenshots of chosen frames.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "device_fixture.h"
#include "guest/kit.h"
#include "nvn/backend.h"

namespace gpu = zolt::nvn::gpu;

namespace nvndevice {
namespace {

// Render jobs lower the count while the test thread looks at it, so it is read under the mutex
// that guards it.
int in_flight(gpu::Gpu& g) {
  std::lock_guard hold(g.present_mu);
  return g.presents_in_flight;
}

TEST(PresentSettings, PresentAheadStaysWithinZeroToThree) {
  struct Case {
    int64_t raw;
    int32_t want;
  };
  // Values out of range are pulled to the nearer end rather than refused: 5 gives 3 and -1 gives
  // 0.
  for (const Case& c : {Case{5, 3}, Case{-1, 0}, Case{0, 0}, Case{2, 2}, Case{3, 3}})
    EXPECT_EQ(gpu::detail::decide_present_ahead(c.raw), c.want) << c.raw;
}

TEST_F(DeviceGpuTest, WithPresentAheadOneTheSecondPresentWaitsForTheFirstJob) {
  up({.present_ahead = 1});
  auto w = window();
  RenderHold hold;
  gpu::present(w.get(), 0);  // queued behind the held job
  EXPECT_EQ(in_flight(record()), 1);
  std::atomic<bool> second_done{false};
  // The second present is expected to block, so it gets its own thread and leaves this one free to
  // open the hold.
  std::thread second([&] {
    gpu::present(w.get(), 1);
    second_done.store(true);
  });
  // Gives a present that does not wait the time to return and be noticed. A slow machine can hide
  // such a fault but cannot make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done.load()) << "the second present did not wait for the first";
  // The hold must open before the join: the second present waits for a job that cannot run until
  // then.
  hold.open();
  second.join();
  gpu::finish();
  EXPECT_TRUE(eventually([&] { return in_flight(record()) == 0; }));
  EXPECT_EQ(record().counters.presents.load(), 2u);
}

TEST_F(DeviceGpuTest, WithPresentAheadZeroEveryPresentIsSynchronous) {
  // -1 is clamped to 0, so this covers the clamp on the way in as well as the synchronous mode.
  up({.present_ahead = -1});
  auto w = window();
  for (uint64_t i = 1; i <= 3; ++i) {
    gpu::present(w.get(), 0);
    // Checked with no finish in between: the job must have run by the time present returns.
    EXPECT_EQ(record().counters.presents.load(), i);
    EXPECT_EQ(in_flight(record()), 0);
  }
}

TEST_F(DeviceGpuTest, PresentAgainOnlyAfterFiftyMillisecondsAndOnlyOnce) {
  up({.present_ahead = 2});
  auto w = window();
  gpu::present(w.get(), 1);
  gpu::finish();
  // The game's own present has to be out of the way first, so that a count of 1 further down can
  // only be a re-present.
  ASSERT_TRUE(eventually([&] { return in_flight(record()) == 0; }));
  gpu::present_again();  // well under 50 ms since the present
  EXPECT_EQ(in_flight(record()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  {
    // Holding the render thread keeps the first re-present queued, so it can be counted and the
    // second call finds it pending. The block ends before the count is awaited, or the job could
    // never run.
    RenderHold hold;
    gpu::present_again();
    EXPECT_EQ(in_flight(record()), 1);
    gpu::present_again();  // the first is still queued
    EXPECT_EQ(in_flight(record()), 1);
  }
  ASSERT_TRUE(eventually([&] { return in_flight(record()) == 0; }));
  EXPECT_EQ(record().counters.presents.load(), 1u) << "a re-present was counted";
}

TEST_F(DeviceGpuTest, GpuWaitFramesWaitsForTheChosenPresentsSerial) {
  up({.present_ahead = 0});
  auto w = window();
  hold_gpu();
  std::vector<uint64_t> at_present;
  for (int i = 0; i < 10; ++i) {
    // An empty recorded job before each present gives that present a serial of its own, so the
    // waits below can be told apart.
    gpu::queue_record([](gpu::Frame&) {});
    at_present.push_back(gpu::last_serial());
    gpu::present(w.get(), 0);
  }
  // frames back n waits for the serial of the (n + 1)-th latest present;
  // the ring keeps four, so from four on the oldest kept one stands in.
  for (int n = 0; n <= 6; ++n) {
    // With ten presents n = 0 expects entry 9, n = 3 expects entry 6, and n = 4 to 6 expect entry
    // 6 as well.
    const uint64_t want = at_present[static_cast<size_t>(9 - (n > 3 ? 3 : n))];
    // The GPU is held, so the wait has to time out; the recorded serial then shows which present
    // it chose.
    EXPECT_FALSE(gpu::gpu_wait_frames(n, 1000000)) << n;
    EXPECT_EQ(gpu::detail::wait_stats().last_serial, want) << n;
  }
  release();
  EXPECT_TRUE(gpu::gpu_wait_frames(6, 5 * kSecond));
  // A zero timeout succeeds because the oldest kept serial was already reached by the wait above.
  EXPECT_TRUE(gpu::gpu_wait_frames(1000, 0));
}

TEST_F(DeviceGpuTest, ReportSaysBusyWhileTheQueueIsHeld) {
  up();
  const std::string idle = gpu::gpu_report();
  EXPECT_NE(idle.find("NVN back end: last submitted serial"), std::string::npos) << idle;
  EXPECT_NE(idle.find("render queue 0\n"), std::string::npos) << idle;
  std::string busy;
  {
    std::lock_guard hold(record().queue_mu);
    // The report is made on another thread while this one owns the queue's mutex. It must return
    // without that lock, or the join would never end; calling it here would lock a mutex its own
    // thread already holds.
    std::thread reader([&] { busy = gpu::gpu_report(); });
    reader.join();
  }
  EXPECT_NE(busy.find("render queue (busy) 0\n"), std::string::npos) << busy;
  EXPECT_EQ(busy.find("NVN submit thread"), std::string::npos);
}

TEST_F(DeviceGpuTest, UnsupportedOperationsLogOnceAndCount) {
  up();
  zolt::test::LogCapture log;
  gpu::note_unsupported("a thing");
  gpu::note_unsupported("a thing");
  gpu::note_unsupported("another");
  EXPECT_EQ(log.count("not implemented, skipped: a thing"), 1u);
  // The log speaks once for each distinct text, while the report and the total count every call: 2
  // + 1 = 3.
  EXPECT_EQ(gpu::unsupported_report(), "a thing: 2\nanother: 1\n");
  EXPECT_EQ(zolt::nvn::backend_stats().unsupported, 3u);
}

TEST(PresentShots, FrameListsPickTheirFrames) {
  struct Case {
    const char* text;
    std::vector<int64_t> frames;  // of 1..25
  };
  // A range is first:last:step with both ends included and a step of 1 when none is given. A step
  // of 0 picks nothing, and an unreadable entry is skipped without losing the ones after it.
  const Case cases[] = {
      {"5", {5}},
      {"10:20:5", {10, 15, 20}},
      {"10:20", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"3:9:0", {}},
      {"x,2, 4:4", {2, 4}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto specs = gpu::detail::parse_shot_frames(c.text);
    std::vector<int64_t> got;
    for (int64_t f = 1; f <= 25; ++f) {
      if (gpu::detail::shot_wanted(specs, f)) got.push_back(f);
    }
    EXPECT_EQ(got, c.frames) << c.text;
  }
}

TEST_F(DeviceGpuTest, ChosenFramesAreCapturedAndRePresentsAreNot) {
  const std::string dir = std::filesystem::temp_directory_path() / "nvn_shots";
  std::filesystem::remove_all(dir);
  zolt::config_set("nvn", "shot_dir", dir.c_str());
  zolt::config_set("nvn", "shot_frames", "2");
  // The shot settings are reset after the new values are set and before the bring-up, so that they
  // are read afresh; the reset at the end keeps them from later tests.
  gpu::detail::reset_shot_settings();
  up({.present_ahead = 0, .renderer = true});
  make_source(4, 4, std::vector<uint8_t>(64, 200));
  auto w = window();
  gpu::present(w.get(), 0);
  // Longer than the 50 ms a game must be silent, so the re-present really happens and the missing
  // file below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  gpu::present_again();
  ASSERT_TRUE(eventually([&] { return in_flight(record()) == 0; }));
  gpu::finish();
  zolt::gfx::wait_screenshot_writes();
  EXPECT_FALSE(std::filesystem::exists(dir + "/000002.png")) << "the re-present was counted or captured";
  // These are counted presents 2 and 3, so only the first of them may leave a file, numbered 2
  // although a re-present came in between.
  gpu::present(w.get(), 1);
  gpu::present(w.get(), 0);
  gpu::finish();
  zolt::gfx::wait_screenshot_writes();
  EXPECT_TRUE(std::filesystem::exists(dir + "/000002.png"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/000003.png"));
  EXPECT_EQ(record().counters.presents.load(), 3u);
  gpu::detail::reset_shot_settings();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nvndevice
