/*
 * Drives the frame-time monitor, the host probe it calls and the frame statistics behind its
 * summaries. Most tests run their body in a child process, where a returned string is the failure
 * text and an empty one means success, so settings, counters and the monitor thread do not leak
 * into the next test. Inside the child, Monitor sets the fake clock and the configuration before
 * it starts the thread; the body then notes frames, advances the clock and looks for lines in the
 * log. Since the monitor works on a thread of its own, a body waits with shows for a line that
 * must come, and with settle before it checks that one is absent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/soak.h"
#include "diag_child.h"
#include "win/error.h"

namespace {

using diagtest::open_log;
using diagtest::read_file;
using diagtest::run_in_child;
using diagtest::temp_dir;
using diagtest::wait_for;

// Converts milliseconds to performance counter ticks; the added 0.5 makes the cast round to
// nearest. At 10 MHz, 1.25 ms gives 12,500 ticks.
uint64_t ms_ticks(double ms) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<uint64_t>(ms * static_cast<double>(f.QuadPart) / 1000.0 + 0.5);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The monitor's clock, moved only by the test: frame times, the one-second
// hold-off and the summary period come out exact however loaded the host is.
std::atomic<uint64_t> g_now{1000000};
uint64_t fake_ticks() { return g_now.load(); }
void advance_ms(double ms) { g_now += ms_ticks(ms); }

// Opens a fresh log and starts the monitor on the fake clock. The clock and both settings have to
// be in place before hitch_start. There is no destructor that stops the thread, so bodies call
// hitch_stop themselves.
struct Monitor {
  std::string log;
  Monitor(const char* hitch_ms, const char* summary_s) {
    log = open_log(temp_dir() + "/brv.log");
    zolt::detail::hitch_set_clock(&fake_ticks);
    zolt::detail::hitch_set_pass_ms(2);
    zolt::config_set("diag", "hitch_ms", hitch_ms);
    zolt::config_set("diag", "hitch_summary_s", summary_s);
    zolt::hitch_start();
    // The result is dropped, so a monitor that is configured off does not fail the constructor.
    settle();  // the thread has taken its starting point
  }
  std::string text() const {
    zolt::log_flush();
    return read_file(log);
  }
  // Until the monitor has looked at the clock as it is now.
  bool settle() const {
    // A pass already under way may have read the clock before it was moved; asking for two more
    // passes leaves one that began afterwards.
    const uint64_t seen = zolt::detail::hitch_monitor_passes();
    return wait_for([&] { return zolt::detail::hitch_monitor_passes() >= seen + 2; }, 5000);
  }
  bool shows(const std::string& what) const {
    return wait_for([&] { return text().find(what) != std::string::npos; }, 5000);
  }
  // Returns the whole line around the first match, or an empty string. On the log's first line
  // rfind gives npos, and npos + 1 wraps to 0, the start of the text; with no newline at the end,
  // substr stops at the end of the text.
  std::string line_with(const std::string& what) const {
    const std::string t = text();
    const size_t p = t.find(what);
    if (p == std::string::npos) return std::string();
    const size_t b = t.rfind('\n', p) + 1;
    return t.substr(b, t.find('\n', p) - b);
  }
};

TEST(HitchMonitor, SlowFrameLineNamesThePhases) {
  const std::string err = run_in_child([]() -> std::string {
    Monitor m("40", "0");
    if (m.text().find("diag: hitch log: frame summary every 0 s, frames over 40 ms logged (at most one line per "
                      "second)") == std::string::npos) {
      return "start line:\n" + m.text();
    }
    // The first frame only sets a starting stamp. Frame 2 then lasts 12 + 5 + 60 = 77 ms, over the
    // limit of 40.
    zolt::soak_note_frame();
    zolt::hitch_phase_add(zolt::kHitchUploads, ms_ticks(0.04));
    zolt::hitch_phase_add(zolt::kHitchSubmit, ms_ticks(0.05));
    zolt::hitch_phase_add(zolt::kHitchPresent, ms_ticks(3));
    // Exactly halfway between 1.2 and 1.3; the expected line has 1.2, the even digit.
    zolt::hitch_phase_add(zolt::kHitchWriteFault, ms_ticks(1.25));
    zolt::hitch_phase_add(zolt::kHitchPresenterSyscalls, ms_ticks(2));
    zolt::hitch_phase_add(zolt::kHitchWaits, ms_ticks(1.5));
    zolt::hitch_phase_add(99, 12345);  // ignored
    zolt::hitch_note_game_present();
    advance_ms(12);
    zolt::hitch_note_game_present();
    {
      // The timer covers its scope, so the 5 ms that pass inside the braces are reported as idle.
      zolt::HitchTimer t{zolt::kHitchIdle, zolt::hitch_ticks()};
      advance_ms(5);
    }
    advance_ms(60);
    zolt::soak_note_frame();
    if (!m.shows("hitch: frame 2 took")) return "no slow-frame line:\n" + m.text();
    const std::string line = m.line_with("hitch: frame 2 took");
    // Only the time stamp, the thread id and the remainder called other are left open; the
    // remaining figures must match to the digit.
    const std::regex shape(
        ".* W t\\d+ hitch\\] hitch: frame 2 took 77\\.0 ms \\(t=0\\.1 s\\); nothing tracked \\(compiles, uploads, "
        "write faults\\) changed in it; render thread ms: idle 5\\.0, replay 0\\.0 \\(submit 0\\.1\\), present "
        "3\\.0, other \\d+\\.\\d; game ms: longest gap between presents 12\\.0, presenting thread in system calls "
        "2\\.0 \\(waits 1\\.5\\); any thread ms: write-fault handler 1\\.2");
    if (!std::regex_match(line, shape)) return "line: " + line;
    // The notes above came from this thread, so it is the one that must be marked.
    if (!zolt::hitch_on_game_present_thread()) return std::string("the presenting thread is marked");
    zolt::hitch_stop();
    return std::string();
  });
  EXPECT_EQ(err, "");
}

std::atomic<uint64_t> g_uploads{0};
uint64_t uploads() { return g_uploads.load(); }
// A level is printed as it stands, =7, while a counter is printed as its growth during the frame,
// +3.
int64_t compiles_in_flight() { return 7; }

TEST(HitchMonitor, OneLinePerSecondForTheSlowestFrame) {
  const std::string err = run_in_child([]() -> std::string {
    zolt::hitch_add_counter("texture_uploads", &uploads);
    zolt::hitch_add_level("pipeline_compiles_in_flight", &compiles_in_flight);
    // A null reader must not be listed: the text expected below goes straight from the level to
    // the render part.
    zolt::hitch_add_counter("ignored", nullptr);
    Monitor m("40", "0");
    zolt::soak_note_frame();
    advance_ms(60);
    g_uploads += 3;
    zolt::soak_note_frame();
    if (!m.shows("hitch: frame 2 took 60.0 ms")) return "no first line:\n" + m.text();
    const std::string first = m.line_with("hitch: frame 2 took");
    if (first.find("; during it: texture_uploads +3, pipeline_compiles_in_flight =7; render") == std::string::npos) {
      return "tracked values: " + first;
    }
    // Three slow frames inside the one-second hold-off: one line, for the
    // slowest, once the second is over.
    for (double ms : {60.0, 300.0, 70.0}) {
      // Frames 3, 4 and 5 take 60, 300 and 70 ms, 430 ms in all, which stays within the second
      // after frame 2's line. Frame 4 gets the line and the other two become the +2.
      advance_ms(ms);
      zolt::soak_note_frame();
    }
    // Without this wait the next check could pass merely because the monitor had not looked yet.
    if (!m.settle()) return std::string("the monitor stopped");
    if (m.text().find("frame 4 took") != std::string::npos) return "a line inside the hold-off:\n" + m.text();
    advance_ms(1000);
    if (!m.shows("more slow frames")) return "no second line:\n" + m.text();
    const std::string second = m.line_with("more slow frames");
    if (second.find("hitch: frame 4 took 300.0 ms") == std::string::npos ||
        second.find(" (+2 more slow frames in the last second)") == std::string::npos) {
      return "second line: " + second;
    }
    if (second.find("; during it: pipeline_compiles_in_flight =7;") == std::string::npos) {
      return "an unchanged counter is left out: " + second;
    }
    zolt::hitch_stop();
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(HitchMonitor, SummariesWithoutSlowFrameLines) {
  const std::string err = run_in_child([]() -> std::string {
    Monitor m("0", "0.5");
    zolt::soak_note_frame();
    // Five frames have four intervals: 60 + 3 * 16 = 108 ms, so the mean is 4000 / 108 = 37.0 fps
    // and the 1% low 1000 / 60 = 16.7. Only the 60 exceeds twice the median, 32 ms.
    for (double ms : {60.0, 16.0, 16.0, 16.0}) {  // one slow, but hitch_ms 0 logs no slow frames
      advance_ms(ms);
      zolt::soak_note_frame();
    }
    if (!m.settle()) return std::string("the monitor stopped");
    if (m.text().find("hitch: ") != std::string::npos) return "a summary before the period:\n" + m.text();
    advance_ms(500);
    if (!m.shows("hitch: ")) return "no summary:\n" + m.text();
    const std::string line = m.line_with("hitch: ");
    if (line.find("hitch: 5 frames in 0.1 s: mean 37.0 fps, 1% low 16.7 fps, worst 60.0 ms, 1 over 2x the median "
                  "(16.0 ms)") == std::string::npos) {
      return "summary: " + line;
    }
    // No frames for a whole period.
    advance_ms(600);
    if (!m.shows("hitch: no frame presented in the last 0.5 s")) return "no warning without frames:\n" + m.text();
    if (m.text().find(" took ") != std::string::npos) return "a slow-frame line with hitch_ms 0:\n" + m.text();
    zolt::hitch_stop();
    // A second stop in a row must do no harm.
    zolt::hitch_stop();
    zolt::hitch_start();  // starts again after a stop
    zolt::hitch_stop();
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(HitchMonitor, OffByConfiguration) {
  const std::string err = run_in_child([]() -> std::string {
    zolt::config_set("diag", "hitch_log", "false");
    Monitor m("10", "0.2");
    zolt::soak_note_frame();
    sleep_ms(400);
    zolt::soak_note_frame();
    sleep_ms(300);
    if (m.text().find("hitch") != std::string::npos) return "the monitor ran:\n" + m.text();
    return std::string();
  });
  EXPECT_EQ(err, "");
}

// The host probe looks once, a minute after the first summary that has seen
// a frame, and never when stutter logs are off. The monitor's summaries call
// it every 10 s of the test's clock.
TEST(HostProbe, LooksOnceAMinuteAfterTheFirstSummaryWithFrames) {
  struct Case {
    const char* name;
    const char* stutter_logs;  // null: the default
    int first_frame_after;     // summaries before the first frame
    // The first summary that sees a frame plus six more of 10 s each: 1 + 6 = 7, or 4 + 6 = 10
    // when three summaries pass without one.
    int looks_at;              // the summary that looks; 0: none does
  };
  const Case cases[] = {
      {"a frame from the start", nullptr, 0, 7},
      {"frames only after three summaries", nullptr, 3, 10},
      {"stutter logs on", "on", 0, 7},
      {"stutter logs off", "false", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string err = run_in_child([&c]() -> std::string {
      if (c.stutter_logs) zolt::config_set("diag", "stutter_logs", c.stutter_logs);
      Monitor m("0", "10");
      for (int summary = 1; summary <= 20; ++summary) {
        if (summary == c.first_frame_after + 1) zolt::soak_note_frame();
        advance_ms(10000);
        if (!m.settle()) return std::string("the monitor stopped");
        // Checked after each of the 20 summaries, so an early look, a late one and a second one
        // all fail.
        const unsigned want = c.looks_at != 0 && summary >= c.looks_at ? 1 : 0;
        if (zolt::detail::host_probe_looks() != want) {
          return "after summary " + std::to_string(summary) + ": " +
                 std::to_string(zolt::detail::host_probe_looks()) + " looks, want " + std::to_string(want);
        }
      }
      zolt::hitch_stop();
      return std::string();
    });
    EXPECT_EQ(err, "") << c.name;
  }
}

TEST(FrameStats, Statistics) {
  std::vector<double> ms(10, 16.0);
  ms.push_back(100.0);
  const zolt::FrameStats s = zolt::frame_stats(ms);
  EXPECT_DOUBLE_EQ(s.worst_ms, 100.0);
  EXPECT_EQ(s.over_2x_median, 1u);
  EXPECT_DOUBLE_EQ(s.median_ms, 16.0);
  // Ten frames of 16 ms and one of 100 add up to 260 ms.
  EXPECT_DOUBLE_EQ(s.mean_fps, 11 * 1000.0 / 260.0);
  EXPECT_DOUBLE_EQ(s.low1_fps, 10.0) << "the 99th percentile of 11 is the last";
  std::vector<double> none;
  const zolt::FrameStats z = zolt::frame_stats(none);
  EXPECT_EQ(z.mean_fps, 0.0);
  EXPECT_EQ(z.over_2x_median, 0u);
}

TEST(FrameRing, WindowNeverReachesPastTheRing) {
  const std::string err = run_in_child([]() -> std::string {
    for (int i = 0; i < 70000; ++i) zolt::soak_note_frame();
    const uint64_t n = zolt::frame_ring_count();
    if (n != 70000) return std::string("frame count");
    // 65,535 intervals take 65,536 stamps, so of 70,000 frames the oldest 4,464 are out of reach
    // even when asking from 0.
    if (zolt::frame_intervals_since(0, n).size() != 65535) return std::string("at most 65,535 intervals");
    // The interval that ends at frame n - 10 counts too, which makes ten and not nine.
    if (zolt::frame_intervals_since(n - 10, n).size() != 10) return std::string("intervals since a recent frame");
    if (zolt::frame_ring_stamp(n - 1) < zolt::frame_ring_stamp(n - 2)) return std::string("stamps in order");
    return std::string();
  });
  EXPECT_EQ(err, "");
}

}  // namespace
