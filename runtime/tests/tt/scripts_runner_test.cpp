// The script runner frame by frame: the pad each statement leaves on each
// frame, the wait rule and every way a script ends its run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/ftrace.h"
#include "core/profiler.h"
#include "guest/trace_file.h"
#include "script_child.h"

namespace {

using nlohmann::json;
using tttest::FakeGame;
using tttest::ScriptRun;
namespace tt = zolt::tt;

// "buttons lx ly rx ry mouse_dx mouse_dy" as the child reports them.
std::string pad(uint64_t buttons, int lx = 0, int ly = 0, int rx = 0, int ry = 0, double mx = 0, double my = 0) {
  // The expected pad is formatted by the helper's own pad_text, so a change of that format does
  // not break the rows.
  tt::PadFrame p;
  p.buttons = buttons;
  p.lx = static_cast<int16_t>(lx);
  p.ly = static_cast<int16_t>(ly);
  p.rx = static_cast<int16_t>(rx);
  p.ry = static_cast<int16_t>(ry);
  p.mouse_dx = static_cast<float>(mx);
  p.mouse_dy = static_cast<float>(my);
  return tttest::pad_text(p);
}

constexpr uint64_t kPadA = 1, kPadB = 2;

// Joins the result with the start of the child's error output, cut at 3000 characters to keep a
// failure message readable.
std::string describe(const ScriptRun& r) { return r.result.dump() + "\n" + r.run.child.err.substr(0, 3000); }

// Each script runs to its end and its pads are compared frame by frame. A statement that takes no
// time shares its frame with the next one: after "hold A", "press B for 1" already shows both
// buttons in frame 0.
TEST(ScriptRunner, StatementsLeaveTheirPadOnEachFrame) {
  const std::string none = pad(0);
  const struct {
    const char* name;
    const char* script;
    std::vector<std::string> pads;  // frames 0, 1, ... the child finished
    // One more than the pads when they are all listed, since the script finishes in a frame that
    // leaves no pad. "wait 3" and "press A" take 3 + 4 = 7 frames, so the run has 8.
    uint64_t frames;                // the run's frames: it passed with "script finished" in the last
  } rows[] = {
      {"wait 3 then press A", "wait 3\npress A",
       {none, none, none, pad(kPadA), pad(kPadA), pad(kPadA), pad(kPadA)}, 8},
      {"wait 0 advances in its frame", "wait 0\npress A for 1", {pad(kPadA)}, 2},
      {"press A for 2", "press A for 2\nwait 1", {pad(kPadA), pad(kPadA), none}, 4},
      {"press for 0 presses nothing", "press A for 0\nwait 1", {none}, 2},
      {"hold A, press B for 1, release all", "hold A\npress B for 1\nrelease all\nwait 2",
       {pad(kPadA | kPadB), none, none}, 4},
      {"release one of two held", "hold A+B\nrelease b\nwait 1", {pad(kPadA)}, 2},
      {"stick rounding", "stick left 1 -0.5\nstick right -1 0.25\nwait 1", {pad(0, 32767, -16384, -32767, 8192)}, 2},
      {"a timed stick lasts its frames", "stick l 0.5 0\nstick r 1 1 for 2\nwait 1",
       {pad(0, 16384, 0, 32767, 32767), pad(0, 16384, 0, 32767, 32767), pad(0, 16384)}, 4},
      {"a timed stick over a set one", "stick l 1 0\nstick left 0 -1 for 1\nwait 1",
       {pad(0, 0, -32767), pad(0, 32767)}, 3},
      {"mouse 5 0 for 3", "mouse 5 0 for 3\nwait 1",
       {pad(0, 0, 0, 0, 0, 5), pad(0, 0, 0, 0, 0, 5), pad(0, 0, 0, 0, 0, 5), none}, 5},
      {"mouse once without a count", "mouse -1.5 2\nwait 1", {pad(0, 0, 0, 0, 0, -1.5, 2), none}, 3},
      {"@frame 10 at frame 12 advances at once", "wait 12\n@frame 10\n@assert frame == 12",
       std::vector<std::string>(12, none), 13},
      {"non-waiting statements pass in the first frame", "hold A\n@hash\n@log hi\n@timeout 9\n@rate 0", {}, 1},
  };
  for (const auto& row : rows) {
    const ScriptRun r = tttest::run_script("pads", row.script, FakeGame{}, 40);
    EXPECT_EQ(r.run.code(), 0) << row.name << "\n" << describe(r);
    EXPECT_EQ(r.result["message"], "script finished") << row.name;
    EXPECT_EQ(r.result["frames"], row.frames) << row.name;
    // Compares the frames listed in the row; r.pad(f) gives an empty string for a frame without a
    // pad, which is what the next check relies on.
    for (size_t f = 0; f < row.pads.size(); ++f) EXPECT_EQ(r.pad(f), row.pads[f]) << row.name << " frame " << f;
    EXPECT_EQ(r.pad(row.frames - 1), "") << row.name << ": the run ended in its last frame";
  }
}

// The parser keeps stick words within -1..1; the runner clamps anyway.
TEST(ScriptRunner, StickValuesClampAndRoundHalfAway) {
  // Full deflection is 32767 both ways, so the lower limit is -32767 and not the -32768 an int16
  // could hold.
  EXPECT_EQ(tt::detail::stick_value(2), 32767);
  EXPECT_EQ(tt::detail::stick_value(-3), -32767);
  // 0.5 * 32767 is 16383.5, which goes to 16384, and the negative half goes to -16384.
  EXPECT_EQ(tt::detail::stick_value(-0.5), -16384);
  EXPECT_EQ(tt::detail::stick_value(0.5), 16384);
  // Scaled, this is a hair under 0.5, so it must round down to 0.
  EXPECT_EQ(tt::detail::stick_value(1.0 / 32767 / 2 - 1e-12), 0);
}

TEST(ScriptRunner, EveryEndOfAScript) {
  std::string guard(100000, ' '), just_under(99999 * 7, ' ');
  guard.clear();
  just_under.clear();
  // hold takes no time, so all these steps fall in the first frame. The 100,000th trips the guard,
  // while one fewer still finishes normally.
  for (int i = 0; i < 100000; ++i) guard += "hold A\n";
  for (int i = 0; i < 99999; ++i) just_under += "hold A\n";
  const struct {
    const char* name;
    std::string script;
    bool readable;
    int code;
    std::string message;  // "$" stands for the script's path
    // Counts the frame in which the run stops. With "@timeout 5" the wait for frame 10 fails in
    // frame 5, which is the sixth, so the row says 6.
    uint64_t frames;
    // 0 where no script line failed, which covers the passing rows and the guard.
    int fail_line;
  } rows[] = {
      {"@frame 10 at frame 0 with @timeout 5", "@timeout 5\n@frame 10", true, 1,
       "$:2: timeout after 5 frames waiting for the frame  [@frame 10]", 6, 2},
      {"@assert igt without state", "@assert igt >= 3", false, 1,
       "$:1: assertion failed: the value is not readable (no game state)  [@assert igt >= 3]", 1, 1},
      {"@assert an id without state", "@assert area == 00000000-0000-0000-0000-000000000001", false, 1,
       "$:1: assertion failed: the id is not readable (no game state)  "
       "[@assert area == 00000000-0000-0000-0000-000000000001]",
       1, 1},
      {"@assert frame == 0 on the first frame", "@assert frame == 0\n@pass", true, 0, "@pass at $:2", 1, 0},
      {"@assert px with its values", "@assert px > 1.5", true, 1,
       "$:1: assertion failed: have 0, want 1.5  [@assert px > 1.5]", 1, 1},
      {"100,000 non-waiting steps", guard, true, 6, "runner guard tripped", 1, 0},
      {"99,999 non-waiting steps", just_under, true, 0, "script finished", 1, 0},
      {"@shot then @pass three frames later", "wait 1\n@shot s\n@pass", true, 0, "@pass at $:3", 5, 0},
      {"a failure on line 7", "# a test\nwait 1\n\npress A for 1\n# c\nhold B\n@fail   broke # here", true, 1,
       "$:7: broke # here  [@fail   broke # here]", 3, 7},
      {"@end passes", "@end\n", true, 0, "@pass at $:1", 1, 0},
      {"a bare @fail", "@FAIL", true, 1, "$:1: @fail  [@FAIL]", 1, 1},
  };
  for (const auto& row : rows) {
    FakeGame game;
    game.readable = row.readable;
    // Gives the game a position, so the px row compares a real 0 with 1.5 instead of reporting an
    // unreadable value.
    game.state.has_pos = 1;
    const ScriptRun r = tttest::run_script("ends", row.script, game, 20);
    std::string message = row.message;
    // The script's path is known only after the run, so it is put into the expected text here. One
    // "$" is replaced, so a row may hold no more than one.
    if (const size_t at = message.find('$'); at != std::string::npos) message.replace(at, 1, r.script);
    EXPECT_EQ(r.run.code(), row.code) << row.name << "\n" << describe(r);
    EXPECT_EQ(r.result["message"], message) << row.name;
    EXPECT_EQ(r.result["frames"], row.frames) << row.name;
    EXPECT_EQ(r.result["fail_line"], row.fail_line) << row.name;
    // Code 0 is a pass and 1 is a fail. Any other code, such as the guard's 6, is an error.
    EXPECT_EQ(r.result["verdict"], row.code == 0 ? "pass" : row.code == 1 ? "fail" : "error") << row.name;
  }
}

// Reports each key change with the frame it came in. The counter is already one ahead while a
// frame's script steps run, hence the - 1: the first key arrives as frame 0. Returning false for
// "Bogus" is what makes the runner fail with "unknown input".
bool key_sink(const char* key, bool down) {
  tttest::report(std::string("key ") + (down ? "+" : "-") + key, std::to_string(tt::detail::main_frame_count() - 1));
  return std::string(key) != "Bogus";
}

TEST(ScriptRunner, KeysReachTheKeySinkOnTheirFrames) {
  // Left Shift is down for frames 0 and 1 and goes up in frame 2, where W goes down at once. After
  // "wait 1", W goes up in frame 3, and Q and Bogus follow in that same frame.
  const ScriptRun r = tttest::run_script("keys", "key Left Shift for 2\nkeydown W\nwait 1\nkeyup W\nkey Q for 0\nkey Bogus",
                                         FakeGame{}, 20, {}, [] { tt::set_key_sink(key_sink); });
  EXPECT_EQ(r.run.code(), 1) << describe(r);
  EXPECT_EQ(r.run.value("key +Left Shift"), "0");
  EXPECT_EQ(r.run.value("key -Left Shift"), "2");
  EXPECT_EQ(r.run.value("key +W"), "2");
  EXPECT_EQ(r.run.value("key -W"), "3");
  // A key held for 0 frames still sends both its down and its up, in one frame.
  EXPECT_EQ(r.run.value("key +Q"), "3");
  EXPECT_EQ(r.run.value("key -Q"), "3");
  EXPECT_EQ(r.result["message"], r.script + ":6: unknown input 'Bogus'  [key Bogus]");
  EXPECT_EQ(r.result["fail_line"], 6);
}

// The frame trace's (start, duration) pairs by zone name, each zone's sorted.
std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> trace_zones(const std::string& text) {
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> events;
  for (const zolt::test::TraceEvent& e : zolt::test::parse_trace(text)) events[e.zone].emplace_back(e.start, e.dur);
  // Sorted by start time, so that index n of a zone that occurs once a frame is frame n.
  for (auto& [name, list] : events) std::sort(list.begin(), list.end());
  return events;
}

TEST(ScriptRunner, SceneLogsMarkTheFrameTraceInsideTheHarnessZones) {
  const std::string trace = tttest::temp_dir("script-trace") + "/frames.trace";
  FakeGame game;
  // The trace file is written once a second: frame 5 waits until it holds
  // the end mark and the zones of the five frames before.
  game.before = [trace](uint64_t f, FakeGame&) {
    // Polls in frame 5 alone, for at most 1000 * 10 ms, about ten seconds. If the file never
    // fills, the run goes on and the checks below fail instead of the test hanging.
    for (int i = 0; f == 5 && i < 1000; ++i) {
      const auto zones = trace_zones(tttest::read_text(trace));
      // Both count checks come first because at() throws for a zone that is not there yet.
      if (zones.count("SCENE end walk") && zones.count("tt.pad") && zones.at("tt.pad").size() >= 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const ScriptRun r = tttest::run_script(
      "trace", "@log SCENE start walk\n@log plain words\nwait 2\n@log SCENE end walk\nwait 6\n@pass", game, 20, {},
      [trace] {
        // The trace path has to be set before tracing is started, since the start reads it from
        // the config.
        zolt::config_set("prof", "trace", trace.c_str());
        zolt::ft::start_from_config();
      });
  EXPECT_EQ(r.run.code(), 0) << describe(r);
  const auto zones = trace_zones(tttest::read_text(trace));
  for (const char* zone : {"tt.lock", "tt.state", "tt.pad"})
    ASSERT_GE(zones.count(zone) ? zones.at(zone).size() : 0u, 5u) << zone << " once a harness frame";
  // The text was logged like the others but does not start with SCENE.
  EXPECT_EQ(zones.count("plain words"), 0u) << "only SCENE texts are marks";
  const auto& pads = zones.at("tt.pad");
  // The runner steps inside the pad zone: the start mark in frame 0's, the
  // end mark in frame 2's.
  const struct {
    // The logs take no time and "wait 2" covers frames 0 and 1, so the end mark falls in frame 2.
    const char* mark;
    size_t frame;
  } marks[] = {{"SCENE start walk", 0}, {"SCENE end walk", 2}};
  for (const auto& m : marks) {
    ASSERT_EQ(zones.count(m.mark), 1u) << m.mark;
    ASSERT_EQ(zones.at(m.mark).size(), 1u) << m.mark;
    const auto [at, dur] = zones.at(m.mark)[0];
    EXPECT_EQ(dur, 0u) << m.mark;
    // The mark has no length of its own, so its start must lie between the start and the end of
    // that frame's pad zone.
    EXPECT_GE(at, pads[m.frame].first) << m.mark;
    EXPECT_LE(at, pads[m.frame].first + pads[m.frame].second) << m.mark;
  }
}

// The sampling profiler's folded lines, as a flame-graph tool reads them:
// "<label>;<thread>;<frames...> <count>".
TEST(ScriptRunner, SceneStartAndEndLabelTheProfilersSamples) {
  const std::string out = tttest::temp_dir("script-samples") + "/samples.folded";
  // These are static so that the lambdas can use them without a capture and the thread, the setup
  // and the frame hook share the same objects.
  static std::atomic<bool> stop{false};
  static std::atomic<bool> registered{false};
  static std::thread* busy = nullptr;
  FakeGame game;
  // The sampler runs from frame 1 to frame 40: after the start line of
  // frame 0, across the end line of frame 20.
  game.before = [](uint64_t f, FakeGame&) {
    // Frame 0 has already set the scene's name, so the sampler has to pick up a label that is
    // older than itself.
    if (f == 1) zolt::prof_sampler_start();
    // At 500 samples a second the period is 2 ms, so each frame lasts about two periods and each
    // half of the script about forty.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));  // time for samples
    if (f != 40) return;
    // The sampler stops before the thread does, so the thread is alive for the whole sampling.
    // This must happen in frame 40, because both waits of 20 are over then and @pass ends the run.
    zolt::prof_sampler_stop();  // writes the counts
    stop = true;
    busy->join();
    delete busy;
  };
  const ScriptRun r = tttest::run_script(
      "samples", "@log SCENE start walk\nwait 20\n@log SCENE end walk\nwait 20\n@pass", game, 60, {}, [out] {
        zolt::config_set("prof", "sample_hz", "500");
        zolt::config_set("prof", "sample_out", out.c_str());
        busy = new std::thread([] {
          zolt::diag_register_thread("busy", nullptr, 0);
          // Set after the registration, so the wait below lets the run begin once the profiler
          // knows the thread.
          registered = true;
          // The volatile counter keeps the loop from being optimised away, so the thread burns
          // processor time to be sampled. Relaxed order is enough, as the flag does no more than
          // end the loop.
          for (volatile uint64_t n = 0; !stop.load(std::memory_order_relaxed);) n = n + 1;
          zolt::diag_unregister_thread();
        });
        while (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
  ASSERT_EQ(r.run.code(), 0) << describe(r);
  size_t labelled = 0, plain = 0, other = 0;
  const std::string text = tttest::read_text(out);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips comment lines and other threads, whose samples say nothing about this one.
    if (line.empty() || line[0] == '#' || line.find(";busy") == std::string::npos) continue;
    // rfind with position 0 tests for a prefix. The label is the first field, so a sample without
    // one starts with ";busy".
    if (line.rfind("walk;busy", 0) == 0) ++labelled;
    else if (line.rfind(";busy", 0) == 0) ++plain;
    else ++other;
  }
  EXPECT_GT(labelled, 0u) << "samples between the two SCENE lines carry the scene's name\n" << text;
  EXPECT_GT(plain, 0u) << "samples after the end line carry no label\n" << text;
  // Any other label in front of the thread's name, such as a leftover or a mixed one, is counted
  // here and fails the test.
  EXPECT_EQ(other, 0u) << text;
}

}  // namespace
