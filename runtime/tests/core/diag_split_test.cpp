/*
 * Checks the calibrated tick clock and the render split, which logs per-frame averages about every
 * ten seconds. The split test runs in a child process, switches the split on through the config,
 * then hands `split_frame_at` chosen frame numbers and tick stamps, so the seconds pass without
 * waiting. Between those calls it adds to the shared `g_split_ticks` and `g_split_cnt` totals,
 * which the log must show divided by the frames of the window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/split.h"
#include "diag_child.h"

namespace {

using diagtest::open_log;
using diagtest::read_file;
using diagtest::run_in_child;
using diagtest::temp_dir;
namespace ft = zolt::ft;

TEST(TickClock, CalibratedAgainstThePerformanceCounter) {
  ft::tsc_init();
  const uint64_t t0 = ft::ticks();
  const uint64_t n0 = ft::tsc_to_ns(1000000000ull);
  EXPECT_NEAR(static_cast<double>(n0), 1e9, 1e7) << "ticks run at the counter's rate here";
  EXPECT_GE(ft::ticks(), t0) << "monotonic";
  EXPECT_EQ(ft::tsc_to_ns(0), 0u);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(RenderSplit, ReportsEveryTenSecondsOfTicks) {
  const std::string err = run_in_child([]() -> std::string {
    const std::string log = open_log(temp_dir() + "/brv.log");
    ft::split_frame(1);
    if (ft::split_on()) return std::string("the split is off until the key says otherwise");
    zolt::config_set("prof", "render_split", "true");
    ft::split_read_switch();
    if (!ft::split_on()) return std::string("the split did not switch on");

    // Ticks at the calibrated rate: one per nanosecond here, give or take
    // what a slow clock read (an emulator's) puts into the 20 ms it takes.
    const double ns_per_tick = static_cast<double>(ft::tsc_to_ns(1000000000000ull)) / 1e12;
    // Amounts are chosen in nanoseconds and turned into ticks at the measured rate, so the
    // expected text holds even where a tick is not exactly one nanosecond.
    auto ticks_for_ns = [&](double ns) { return static_cast<uint64_t>(std::llround(ns / ns_per_tick)); };
    const uint64_t s = ticks_for_ns(1e9);  // ticks per second
    const uint64_t t0 = ft::ticks();
    ft::detail::split_frame_at(0, t0);  // only the starting point
    // Over 100 frames this is 2 ms of replay and 50 ms of idle each. 10.5 s for 100 frames is an
    // interval of 105 ms, so busy is 105 - 50 = 55 and other is 55 - 2 = 53.
    ft::g_split_ticks[ft::kSplitReplay] += ticks_for_ns(100 * 2e6);
    ft::g_split_ticks[ft::kSplitIdle] += ticks_for_ns(100 * 50e6);
    ft::g_split_cnt[9] += 150;
    ft::detail::split_frame_at(50, t0 + 9 * s);
    zolt::log_flush();
    // The comma matters: the start, resolve and setup lines also begin with "render split" but
    // have no comma right after it, so only a window's main line is counted.
    if (count(read_file(log), "render split,") != 0) return "a line before 10 s:\n" + read_file(log);
    ft::detail::split_frame_at(100, t0 + 10 * s + s / 2);
    zolt::log_flush();
    std::string text = read_file(log);
    if (text.find("render split on: one line per 10 s") == std::string::npos) return "no start line:\n" + text;
    if (text.find("render split, 100 frames, 9.5 fps, ms/frame: interval 105.00, render busy 55.00, idle 50.00 | "
                  "replay 2.00 (gpu_wait 0.00), present 0.00 (end 0.00), submit 0.00, other 53.00 | per frame: "
                  "draws 0,") == std::string::npos) {
      return "first line:\n" + text;
    }
    if (text.find("submissions 1.5 |") == std::string::npos) return "counters per frame:\n" + text;
    if (text.find("render split resolve, per frame: texture resolves 0 (0.00 per draw)") == std::string::npos) {
      return "no draws gives 0.00 per draw:\n" + text;
    }
    if (text.find("render split setup, ms/frame 0.000") == std::string::npos) return "setup line:\n" + text;

    // No frame in a window: nothing logged, and the window starts again.
    ft::detail::split_frame_at(100, t0 + 21 * s);
    // Only 4 s into the window that began at 21 s. Had the empty window not restarted, this would
    // be 14.5 s after the last line and would log.
    ft::detail::split_frame_at(150, t0 + 25 * s);
    zolt::log_flush();
    if (count(read_file(log), "render split,") != 1) return "a line for an empty window:\n" + read_file(log);
    ft::g_split_cnt[0] += 50 * 4;
    // 300 resolves over 50 frames are 6 per frame, and over the 200 draws 1.50 per draw.
    ft::g_split_cnt[12] += 50 * 6;
    ft::detail::split_frame_at(150, t0 + 31 * s + s / 2);
    zolt::log_flush();
    text = read_file(log);
    if (count(text, "render split,") != 2 || text.find("render split, 50 frames") == std::string::npos ||
        text.find("texture resolves 6 (1.50 per draw)") == std::string::npos) {
      return "second window:\n" + text;
    }
    return std::string();
  });
  EXPECT_EQ(err, "");
}

}  // namespace
