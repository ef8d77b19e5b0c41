/*
 * Checks the frame time summary, the soak sampler and the host probe message. Where possible the
 * text builders in `zolt::detail` get fixed input, so whole strings can be compared. The remaining
 * tests go through the live path: `soak_note_frame` puts stamps in the process-wide frame ring,
 * `frame_times_summary` reads it, and the sampler thread between `soak_start` and `soak_stop`
 * appends one JSON line per interval. The sampler reads its file name and interval from the
 * config, so these must be set before it starts.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/frametimes.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/soak.h"
#include "guest/kit.h"
#include "reports_guest/run.h"
#include "win/process.h"

namespace {

using reportstest::count_of;
using reportstest::read_text;

// A counter of 1000 ticks a second: stamps read as milliseconds.
constexpr double kFreq = 1000.0;
// Far above the offsets subtracted below, so the unsigned stamps cannot wrap.
constexpr uint64_t kNow = 100000;

TEST(FrameTimes, BucketsPerSecondStatisticsAndSlowestFrames) {
  // Five stamps give intervals of 17, 1200, 16 and 1384 ms, 2617 ms in all: 4 / 2.617 is 1.5 fps,
  // and 1000 / 1384 gives the 1% low of 0.7. The median of the four is the upper middle one, 1200.
  // A frame counts in the second in which it ends, so the one ending at -2700 falls in the oldest
  // bucket, those at -1500 and -1484 in the middle one and that at -100 in the newest.
  const std::vector<uint64_t> stamps = {kNow - 2717, kNow - 2700, kNow - 1500, kNow - 1484, kNow - 100};
  const std::string text = zolt::detail::frame_times_text(2.5, stamps, kNow, kFreq, 812, 0.1);
  EXPECT_EQ(text,
            "frame times, last 2 s (812 frames in all; the last one was presented 0.1 s ago):\n"
            "  4 frames: mean 1.5 fps, 1% low 0.7 fps, worst 1384.0 ms, 0 over 2x the median (1200.0 ms)\n"
            "  fps per second (oldest first): 1 2 1\n"
            "  worst frame ms per second (oldest first): 17 1200 1384\n"
            "  slowest frames (ms@seconds before the end): 1384.0@-0.1 1200.0@-1.5 17.0@-2.7 16.0@-1.5\n");
}

TEST(FrameTimes, SlowestListHoldsAtMostSix) {
  struct Case {
    size_t intervals;
    size_t shown;
  };
  for (const Case c : {Case{100, 6}, Case{3, 3}}) {
    std::vector<uint64_t> stamps;
    // n intervals need n + 1 stamps, hence `<=`. The `i % 7` term varies them: mostly 17 ms, and
    // 10 ms where it falls back to 0.
    for (size_t i = 0; i <= c.intervals; ++i) stamps.push_back(kNow - 2000 + i * 16 + (i % 7));
    const std::string text = zolt::detail::frame_times_text(30, stamps, kNow, kFreq, stamps.size(), 0.3);
    const std::string slowest = text.substr(text.find("slowest frames"));
    EXPECT_EQ(count_of(slowest, "@-"), c.shown) << c.intervals;
  }
}

TEST(FrameTimes, FewerThanTwoStampsGiveTheShortForm) {
  // One stamp gives no interval to measure. The total of 7 and the age are separate arguments, so
  // they are reported whatever the stamps hold.
  EXPECT_EQ(zolt::detail::frame_times_text(30, {kNow - 500}, kNow, kFreq, 7, 0.5),
            "frame times, last 30 s: 1 frame(s); the last frame was presented 0.5 s ago (7 frames in all)\n");
  EXPECT_EQ(zolt::detail::frame_times_text(10, {}, kNow, kFreq, 7, 42.0),
            "frame times, last 10 s: 0 frame(s); the last frame was presented 42.0 s ago (7 frames in all)\n");
}

TEST(FrameTimes, SummaryReadsTheFrameRing) {
  // Holds only while nothing in this process has noted a frame, so this must run before any test
  // that does.
  EXPECT_EQ(zolt::frame_times_summary(30), "frame times: no frame was presented yet\n");
  zolt::soak_note_frame();
  // A window of 0 falls back to 30 s.
  EXPECT_EQ(zolt::frame_times_summary(0).rfind("frame times, last 30 s: 1 frame(s); the last frame was presented ", 0),
            0u);
  for (int i = 0; i < 5; ++i) {
    // Keeps the stamps apart so that the intervals are not zero. Six stamps give five intervals,
    // all ending in the newest of the five one-second buckets.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    zolt::soak_note_frame();
  }
  const std::string text = zolt::frame_times_summary(5);
  EXPECT_EQ(text.rfind("frame times, last 5 s (6 frames in all; ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  5 frames: mean "), std::string::npos) << text;
  EXPECT_NE(text.find("fps per second (oldest first): 0 0 0 0 5\n"), std::string::npos) << text;
}

// ---- soak sampler ------------------------------------------------------------

TEST(SoakLine, FixedMembersThenEveryGauge) {
  zolt::detail::SoakFigures f;
  // The members are rounded differently: t to one decimal, the percentiles to three, the maximum
  // to two and `cpu_ms` to a whole number. `gdi` and `user` are not set here and still appear, so
  // each line has the same members. Gauges are signed and keep their order.
  f.t = 10.04;
  f.frame = 600;
  f.win_frames = 598;
  f.ft_p50 = 16.6667;
  f.ft_p99 = 33.3333;
  f.ft_max = 50.126;
  f.ws = 1000;
  f.priv = 2000;
  f.peak_ws = 3000;
  f.pagefile = 4000;
  f.handles = 12;
  f.threads = 9;
  f.cpu_ms = 1234.4;
  f.gauges = {{"kernel.svc_calls", 77}, {"mem.ww.faults", -1}};
  EXPECT_EQ(zolt::detail::soak_line(f),
            "{\"t\":10.0,\"frame\":600,\"win_frames\":598,\"ft_p50\":16.667,\"ft_p99\":33.333,\"ft_max\":50.13,"
            "\"ws\":1000,\"private\":2000,\"peak_ws\":3000,\"pagefile\":4000,\"handles\":12,\"threads\":9,"
            "\"gdi\":0,\"user\":0,\"cpu_ms\":1234,\"kernel.svc_calls\":77,\"mem.ww.faults\":-1}\n");
}

TEST(SoakSampler, ShortIntervalIsRaisedToHalfASecondAndLinesAppend) {
  zolt::test::LogCapture log;
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/soak_" +
                           std::to_string(GetCurrentProcessId()) + ".jsonl";
  std::remove(path.c_str());
  zolt::config_set("diag", "soak_csv", path.c_str());
  zolt::config_set("diag", "soak_interval_s", "0.1");
  zolt::gauge_register("test.soak", [] { return int64_t{5}; });
  // Noted before the sampler starts; the first line must still count them.
  for (int i = 0; i < 3; ++i) zolt::soak_note_frame();
  zolt::soak_start();
  EXPECT_EQ(log.count("soak sampler: " + path + " every 0.5 s"), 1u);
  // Counts newlines, so a line that is only half written does not count yet.
  const auto lines_written = [&] { return count_of(read_text(path), "\n"); };
  const auto started = std::chrono::steady_clock::now();
  while (lines_written() < 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zolt::soak_stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Slightly below 1 s because the clock is read after `soak_start`, when the first interval is
  // already running.
  EXPECT_GE(took, 0.95) << "two lines, half a second apart";
  const std::string first = read_text(path);
  ASSERT_EQ(count_of(first, "\n"), 2u) << first;
  double t = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "{\"t\":%lf,", &t), 1) << first;
  EXPECT_GE(t, 0.5);
  // Below 1.0 although two lines exist: `t` belongs to the first line, written after one interval
  // of 0.5 s.
  EXPECT_LT(t, 1.0);
  EXPECT_NE(first.find(",\"win_frames\":3,"), std::string::npos) << "frames before the first line count";
  // The process figures are read for real.
  unsigned long long ws = 0;
  unsigned threads = 0;
  const size_t ws_at = first.find("\"ws\":");
  const size_t threads_at = first.find("\"threads\":");
  ASSERT_NE(ws_at, std::string::npos);
  ASSERT_NE(threads_at, std::string::npos);
  std::sscanf(first.c_str() + ws_at, "\"ws\":%llu", &ws);
  std::sscanf(first.c_str() + threads_at, "\"threads\":%u", &threads);
  EXPECT_GT(ws, 0u);
  EXPECT_GE(threads, 2u) << "this thread and the sampler";
  EXPECT_NE(first.find(",\"test.soak\":5}\n"), std::string::npos);

  zolt::soak_start();
  const auto restarted = std::chrono::steady_clock::now();
  while (lines_written() < 3 && std::chrono::steady_clock::now() - restarted < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zolt::soak_stop();
  const std::string second = read_text(path);
  std::remove(path.c_str());
  // The old text must be an unchanged prefix of the new file; a file truncated at the restart
  // would fail here.
  EXPECT_EQ(second.rfind(first, 0), 0u) << "a restart appends";
  EXPECT_EQ(count_of(second, "\n"), 3u);
}

// Frames presented while a line is being built count in one line only: the
// lines' win_frames add up to every frame presented.
TEST(SoakSampler, EachFrameCountsInOneLine) {
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/soak_frames_" +
                           std::to_string(GetCurrentProcessId()) + ".jsonl";
  std::remove(path.c_str());
  zolt::config_set("diag", "soak_csv", path.c_str());
  zolt::config_set("diag", "soak_interval_s", "0.5");
  const auto lines_written = [&] { return count_of(read_text(path), "\n"); };
  const auto wait_lines = [&](size_t n) {
    const auto started = std::chrono::steady_clock::now();
    while (lines_written() < n && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked again after the loop, since it may have ended through the time limit.
    return lines_written() >= n;
  };
  std::atomic<bool> run{true};
  zolt::soak_start();
  // Frames as fast as they come, so some land while each line is built.
  std::thread presenter([&] {
    while (run.load(std::memory_order_relaxed)) zolt::soak_note_frame();
  });
  // Several lines are written while frames keep coming, which gives a frame many chances to be
  // counted twice or lost between two lines.
  const bool ticking_lines = wait_lines(4);
  run = false;
  presenter.join();
  // Read after the join, so the count is final.
  const uint64_t presented = zolt::frame_ring_count();
  // The fourth line may have been built while the presenter was still running. The fifth picks up
  // the frames noted since then, without which the sum would fall short.
  const bool last_line = wait_lines(5);
  zolt::soak_stop();
  const std::string text = read_text(path);
  // Removed before the assertion, which would leave the test and the file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(ticking_lines && last_line) << text;
  uint64_t sum = 0;
  for (size_t at = text.find("\"win_frames\":"); at != std::string::npos; at = text.find("\"win_frames\":", at + 1)) {
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "\"win_frames\":%llu", &n), 1);
    sum += n;
  }
  EXPECT_EQ(sum, presented) << text;
}

TEST(SoakSampler, UnopenableFileWarnsAndStartsNothing) {
  zolt::test::LogCapture log;
  zolt::config_set("diag", "soak_csv", "/nonexistent-folder/soak.jsonl");
  zolt::soak_start();
  // Stopping must also work when the start failed and there is no sampler thread.
  zolt::soak_stop();
  EXPECT_EQ(log.count("soak: cannot open /nonexistent-folder/soak.jsonl"), 1u);
  EXPECT_EQ(log.count("soak sampler:"), 0u);
}

// ---- host probe ---------------------------------------------------------------

TEST(HostProbe, MessageFromModeLineAndSmaps) {
  // Each figure belongs to the mapping header above it. The heap base is 7800000000, so the Rss of
  // 5 kB before it and the `FilePmdMapped` of 99 kB after it belong to neighbours and must not be
  // picked up.
  const std::string smaps =
      "7100000000-7200000000 r-xp 00000000 00:00 0 \n"
      "Rss: 5 kB\n"
      "7800000000-7900000000 rw-p 00000000 00:00 0 \n"
      "Size: 4194304 kB\n"
      "Rss: 1024 kB\n"
      "AnonHugePages: 512 kB\n"
      "ShmemPmdMapped: 0 kB\n"
      "7900000000-7a00000000 rw-p 00000000 00:00 0 \n"
      "FilePmdMapped: 99 kB\n";
  struct Case {
    const char* name;
    std::string mode;
    bool readable;
    std::string smaps;
    std::string want;
  };
  // A figure missing for the heap mapping is shown as -1, as `FilePmdMapped` is in the first case.
  // The blanks and line end after the mode are cut off; a mode line of nothing else makes the
  // probe unavailable even though the smaps text is good.
  const Case cases[] = {
      {"heap mapping found", "always [madvise] never \r\n", true, smaps,
       "host probe: heap mapping 7800000000-7900000000: Rss 1024 kB, AnonHugePages 512 kB, ShmemPmdMapped 0 kB, "
       "FilePmdMapped -1 kB; THP mode 'always [madvise] never'"},
      {"no mapping holds the heap", "never", true, "7100000000-7200000000 r-xp 0 00:00 0 \nRss: 1 kB\n",
       "host probe: THP mode 'never'; no mapping holds the heap base 7800000000"},
      {"smaps unreadable", "never", false, "", "host probe: not available"},
      {"empty mode line", " \r\n", true, smaps, "host probe: not available"},
  };
  for (const Case& c : cases) EXPECT_EQ(zolt::detail::host_probe_message(c.mode, c.readable, c.smaps), c.want) << c.name;
}

}  // namespace
