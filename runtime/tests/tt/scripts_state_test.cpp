// The runner's statements on the game state, against a fake game whose
// player moves by the published stick through a turned camera: steering,
// play time, mashing, warps through the loader gate and the probe calls.
#include <gtest/gtest.h>

#include <cmath>

#include "script_child.h"

namespace {

using tttest::FakeGame;
using tttest::ScriptRun;
namespace tt = zolt::tt;

// Each test hands a short script and a configured FakeGame to run_script, then judges the run by
// its exit code, result.json, log and the pad published for each frame. A game's before hook sets
// play time, milliseconds or area from the frame number, so the frame on which a statement ends
// can be worked out by hand. Frames count from 0, so a script that ends on frame 16 reports 17
// frames. The last argument but the settings is a frame budget, chosen above the script's own
// timeout wherever that timeout is under test.
constexpr const char* kWorld = "00112233-4455-6677-8899-aabbccddeeff";
constexpr const char* kArea = "0a0b0c0d-0e0f-1011-1213-141516171819";

// Attached to failed expectations. The child's stderr is cut at 3000 characters so that one bad
// run doesn't flood a table test's output.
std::string describe(const ScriptRun& r) { return r.result.dump() + "\n" + r.run.child.err.substr(0, 3000); }

// Builds the expected text for one frame's pad, to be compared with ScriptRun::pad(frame). The
// stick values are narrowed to int16_t, so callers must keep them within -32768..32767. pad(0) is
// a frame with no button and the stick at rest, which differs from the empty string of a frame
// that was never published.
std::string pad(uint64_t buttons, int lx = 0, int ly = 0) {
  tt::PadFrame p;
  p.buttons = buttons;
  p.lx = static_cast<int16_t>(lx);
  p.ly = static_cast<int16_t>(ly);
  return tttest::pad_text(p);
}

// has_pos must be set for the position statements to have a player to read. The camera angle and
// the mirroring belong to the game here; the script learns of the mirroring only through the
// goto_mirror setting.
FakeGame walker(double cam, bool mirrored) {
  FakeGame g;
  g.state.has_pos = 1;
  g.speed = 1.0;
  g.cam = cam;
  g.mirrored = mirrored;
  return g;
}

// The stick's angle moves the player along cam + angle, or cam - angle in a
// mirrored game: only the matching goto_mirror reaches the point, from
// every quadrant and whatever way the camera is turned.
TEST(GameStateStatements, GotoConvergesOnlyWithTheMatchingMirror) {
  // One target per quadrant, because a wrong sign on one axis could still reach a target in
  // another. With three camera angles and both values of the two mirror flags this makes 48 child
  // runs.
  const struct {
    double x, z;
  } targets[] = {{100, 100}, {-100, 100}, {100, -100}, {-100, -100}};
  for (const double cam : {0.0, 1.2, -2.5}) {
    for (const auto& t : targets) {
      for (const bool mirrored : {false, true}) {
        for (const bool mirror_setting : {false, true}) {
          char script[160];
          std::snprintf(script, sizeof script, "@goto %g %g 5 timeout=400\n@pos %g 0 %g 5 timeout=1\n@pass", t.x, t.z,
                        t.x, t.z);
          // The budget of 500 frames lies above the @goto timeout of 400, so a run that misses the
          // point ends by its own timeout and message, not by the budget. The @pos line with
          // timeout=1 confirms the arrival separately from @goto's own test.
          const ScriptRun r = tttest::run_script("goto", script, walker(cam, mirrored), 500,
                                                 {{"goto_mirror", mirror_setting ? "1" : "0"}});
          const std::string name = "cam " + std::to_string(cam) + " target " + std::to_string(t.x) + "," +
                                   std::to_string(t.z) + (mirrored ? " mirrored game" : " plain game") +
                                   (mirror_setting ? " goto_mirror" : "");
          if (mirrored == mirror_setting) {
            EXPECT_EQ(r.run.code(), 0) << name << "\n" << describe(r);
            // The targets lie about 141.4 from the start, so arriving in under 200 frames leaves
            // little room for detours. Without this bound a path that spirals in late would pass
            // too.
            EXPECT_LT(r.result["frames"].get<int>(), 200) << name;
          } else {
            EXPECT_EQ(r.run.code(), 1) << name;
            char want[160];
            // The message quotes the script line in brackets, so the expected text takes the
            // script up to its first newline, which is the @goto line alone.
            std::snprintf(want, sizeof want,
                          "%s:1: timeout after 400 frames waiting for the player at (%.1f, %.1f) within 5.0  [%s]",
                          r.script.c_str(), t.x, t.z, std::string(script, std::strchr(script, '\n')).c_str());
            EXPECT_EQ(r.result["message"], want) << name;
          }
        }
      }
    }
  }
}

// A player that never moves keeps the steering angle constant, so the exact stick values can be
// checked. From (0, 0) to (3, 4) the direction is (0.6, 0.8); times 32767 that is 19660.2 and
// 26213.6, rounded to 19660 and 26214. Mirroring negates the x value only.
TEST(GameStateStatements, GotoSteersStraightAtFirstAndRestsWithinReach) {
  FakeGame still;
  still.state.has_pos = 1;  // it never moves
  // In the last row the point is 1.41 away and the reach is 5, so @goto is done at once. Its frame
  // 0 must show the stick at rest although the line before had pushed it, and f1 is empty because
  // the script ends before a second frame is published.
  const struct {
    const char* name;
    const char* script;
    const char* mirror;
    std::string f0, f1;
    int code;
  } rows[] = {
      {"standing still", "@goto 3 4 1 timeout=3", "0", pad(0, 19660, 26214), pad(0, 19660, 26214), 1},
      {"standing still, mirrored", "@goto 3 4 1 timeout=3", "1", pad(0, -19660, 26214), pad(0, -19660, 26214), 1},
      {"already within r", "stick l 1 1\n@goto 1 1 5\nwait 1", "0", pad(0), "", 0},
  };
  for (const auto& row : rows) {
    const ScriptRun r = tttest::run_script("still", row.script, still, 10, {{"goto_mirror", row.mirror}});
    EXPECT_EQ(r.run.code(), row.code) << row.name << "\n" << describe(r);
    EXPECT_EQ(r.pad(0), row.f0) << row.name;
    EXPECT_EQ(r.pad(1), row.f1) << row.name;
  }
  // A soft @goto gives up at its timeout with the stick at rest and goes on.
  const ScriptRun soft = tttest::run_script("soft-goto", "@goto 3 4 1 soft timeout=4\nwait 1", still, 10);
  EXPECT_EQ(soft.run.code(), 0) << describe(soft);
  // With timeout=4 the stick is held on frames 0 to 3. Frame 4 belongs to the wait that follows
  // and must no longer carry the push.
  EXPECT_EQ(soft.pad(3), pad(0, 19660, 26214));
  EXPECT_EQ(soft.pad(4), pad(0));
  EXPECT_NE(soft.log.find("SOFT-TIMEOUT line 1: the player at (3.0, 4.0) within 1.0 not reached within 4 frames "
                          "(at 0.0, 0.0), going on"),
            std::string::npos)
      << soft.log;
}

TEST(GameStateStatements, RunCountsPlayTimeAndRestartsWhenTheClockGoesBack) {
  FakeGame back;
  back.state.has_igt = 1;
  // The clock reads 100 to 105 on frames 0 to 5, falls to 50 on frame 6 and reaches 60 on frame
  // 16. Ending on 16 shows that @run measures a fresh 10 s from the lower reading: keeping the 5 s
  // already counted would end it on frame 11, and keeping the old goal of 110 would end it on
  // frame 66.
  back.before = [](uint64_t f, FakeGame& g) { g.state.igt = f <= 5 ? 100.0 + f : 50.0 + static_cast<double>(f - 6); };
  const ScriptRun r = tttest::run_script("run", "@run 10\n@assert frame == 16\n@pass", back, 100);
  EXPECT_EQ(r.run.code(), 0) << describe(r);
  EXPECT_EQ(r.result["frames"], 17);

  FakeGame stopped;
  stopped.state.has_igt = 1;
  // The stopped clock never adds play time, so @run gives up on frame 100. The assertion holds on
  // that same frame, the wait uses it up and @pass runs on frame 101, which makes 102 frames.
  const ScriptRun soft = tttest::run_script("run-soft", "@run 10 soft timeout=100\n@assert frame == 100\nwait 1\n@pass",
                                            stopped, 200);
  EXPECT_EQ(soft.run.code(), 0) << describe(soft);
  EXPECT_EQ(soft.result["frames"], 102);
  EXPECT_NE(soft.log.find("SOFT-TIMEOUT line 1: no 10.0 s of play time within 100 frames, going on"), std::string::npos);

  const ScriptRun hard = tttest::run_script("run-hard", "@run 10 timeout=7", stopped, 20);
  EXPECT_EQ(hard.result["message"],
            hard.script + ":1: timeout after 7 frames waiting for 10.0 s of play time  [@run 10 timeout=7]");
}

TEST(GameStateStatements, MashPressesByTheMillisecondTick) {
  const std::string script = std::string("@mash A 500 area ") + kArea;
  FakeGame arrives;  // 50 ms a frame; the area is current from frame 23
  // The period of 500 ms is ten frames at 50 ms each, so A is down for frames 0 to 4 and up for 5
  // to 9. The area becomes current on frame 23, and @pass runs on that same frame, giving 24
  // frames.
  arrives.before = [](uint64_t f, FakeGame& g) {
    g.ms = 1000 + f * 50;
    if (f >= 23) {
      g.state.has_region = 1;
      tt::tt_guid_parse(kArea, g.state.area);
    }
  };
  const ScriptRun r = tttest::run_script("mash", script + "\n@pass", arrives, 40);
  EXPECT_EQ(r.run.code(), 0) << describe(r);
  EXPECT_EQ(r.result["frames"], 24);
  for (uint64_t f = 0; f < 23; ++f) {
    const bool down = f % 10 < 5;
    EXPECT_EQ(r.pad(f), pad(down ? 1 : 0)) << "frame " << f;
  }

  FakeGame slow;  // 100 s a frame, never there
  // Coarse ticks bring a ten-minute limit within a few frames. With timeout=0 the same script must
  // still be waiting when the 30 frames run out.
  slow.before = [](uint64_t f, FakeGame& g) { g.ms = f * 100000; };
  const ScriptRun never = tttest::run_script("mash-never", script + " timeout=0", slow, 30);
  EXPECT_EQ(never.run.value("ran_out"), "1") << describe(never);
  const ScriptRun dflt = tttest::run_script("mash-default", script, slow, 30);
  EXPECT_EQ(dflt.run.code(), 1);
  // Without a timeout option the limit is 600000 ms, reached on frame 6 at 100000 ms a frame. That
  // is the seventh frame counted from 0.
  EXPECT_EQ(dflt.result["frames"], 7) << "600000 ms after the start";
  EXPECT_EQ(dflt.result["message"], dflt.script + ":1: timeout waiting for area " + kArea + "  [" + script + "]");
}

TEST(GameStateStatements, MashUntilPressesFourFramesOfEvery) {
  FakeGame clock;
  clock.state.has_igt = 1;
  // Play time grows by 0.25 s a frame, so 5.5 is reached on frame 22, where @pass also runs.
  clock.before = [](uint64_t f, FakeGame& g) { g.state.igt = 0.25 * static_cast<double>(f); };
  const ScriptRun r = tttest::run_script("mashuntil", "wait 2\n@mashuntil A every 10 until igt >= 5.5\n@pass", clock, 40);
  EXPECT_EQ(r.run.code(), 0) << describe(r);
  EXPECT_EQ(r.result["frames"], 23);
  for (uint64_t f = 2; f < 22; ++f) {
    // The press cycle counts from the statement's first frame, not from the start of the run. The
    // wait puts that at frame 2, so A is down on frames 2 to 5, 12 to 15 and so on.
    const uint64_t e = f - 2;
    EXPECT_EQ(r.pad(f), pad(e % 10 <= 3 ? 1 : 0)) << "frame " << f;
  }
  // On frame 6 the clock reads 6 * 0.25 = 1.5, the value the message gives as the one it has.
  const ScriptRun late = tttest::run_script("mashuntil-late", "@mashuntil B every 5 until igt >= 99 timeout=6", clock, 40);
  EXPECT_EQ(late.result["message"], late.script +
                                        ":1: timeout after 6 frames waiting for the @mashuntil condition (have 1.5, "
                                        "want 99)  [@mashuntil B every 5 until igt >= 99 timeout=6]");
}

TEST(GameStateStatements, WarpWaitsForTheLoaderThenForTheArrival) {
  const std::string warp = std::string("@warp ") + kWorld + " " + kArea;
  const struct {
    const char* name;
    tttest::Settings settings;
    // 1 keeps the loader busy with 3 queued for the whole run, and 2 gives reports that let the
    // gate open on the tenth of them.
    int32_t loader;  // 0: no loader probe
    uint64_t ms_per_frame;
    bool with_warp;
    std::string script;
    int code;
    std::string warp_frame;
    std::vector<std::string> logged;
  } rows[] = {
      {"gate off", {{"warp_wait_loader", "0"}}, 1, 100, true, warp + "\n@assert frame == 1\n@pass", 0, "0", {}},
      {"busy past warp_loader_max_ms",
       {{"warp_loader_max_ms", "1000"}},
       1,
       100,
       true,
       warp + "\n@assert frame == 11\n@pass",
       0,
       "10",
       {"warp gate: waiting for the resource loader (3 queued)",
        "warp gate: the resource loader is still busy after 1000 ms (3 queued); warping anyway"}},
      {"idle on the tenth report",
       {},
       2,
       20,
       true,
       warp + "\n@assert frame == 10\n@pass",
       0,
       "9",
       {"warp gate: the resource loader was idle after 180 ms",
        std::string("warp issued: world ") + kWorld + " area " + kArea + " (frame 9)"}},
      {"no warp probe", {}, 0, 100, false, "@timeout 20\n" + warp, 1, "", {}},
  };
  for (const auto& row : rows) {
    FakeGame game;
    game.loader = row.loader;
    game.with_warp = row.with_warp;
    const uint64_t step = row.ms_per_frame;
    // The tick starts at 5000 so that waits must be measured from the statement's start. At 100 ms
    // a frame the 1000 ms limit falls on frame 10; at 20 ms a frame the tenth report comes on
    // frame 9, after 180 ms. Each passing row asserts the arrival one frame after its warp.
    game.before = [step](uint64_t f, FakeGame& g) { g.ms = 5000 + f * step; };
    const ScriptRun r = tttest::run_script("warp", row.script, game, 40, row.settings);
    EXPECT_EQ(r.run.code(), row.code) << row.name << "\n" << describe(r);
    EXPECT_EQ(r.run.value("warp_frame"), row.warp_frame) << row.name;
    for (const std::string& line : row.logged) EXPECT_NE(r.log.find(line), std::string::npos) << row.name << ": " << line;
    if (row.code == 1) {
      // The missing state manager doesn't fail the step at once. It is tried again until the
      // @timeout of 20 frames is over, hence 21 frames, and only then is the reason reported.
      EXPECT_EQ(r.result["frames"], 21) << row.name;
      EXPECT_EQ(r.result["message"], r.script + ":2: cannot warp: no state manager seen (the game is not in a level, "
                                                "or the hooks are not built in)  [" + warp + "]")
          << row.name;
    }
  }
}

TEST(GameStateStatements, ProbeStatementsWithoutTheGamesProbes) {
  const struct {
    const char* script;
    std::string message;  // after "<path>:<line>: "
    // Tells a step that fails on its first try (1) from one that keeps trying until the timeout.
    // @grant and @call wait out their @timeout of 3 frames and end on the fourth.
    uint64_t frames;
  } rows[] = {
      {"@give apple 1", "@give: the player state is not readable yet  [@give apple 1]", 1},
      {"@timeout 3\n@grant all", "@grant: the player state is not available  [@grant all]", 4},
      {"@timeout 3\n@call 0x10 1 2", "@call: the game has no probes for this step  [@call 0x10 1 2]", 4},
      {"@objs player npc", "@objs: the game has no probes for this step  [@objs player npc]", 1},
      {"@watch off\n@watch on posy",
       "@watch: the player is not readable (not in a level, or not called from the game hook)  [@watch on posy]", 1},
      {"@probe in.txt out.txt", "@probe: the game has no probes for this step  [@probe in.txt out.txt]", 1},
      {"@rays in.txt out.txt", "@rays: the game has no probes for this step  [@rays in.txt out.txt]", 1},
      {"@peek /nonexistent/in.txt out.txt", "@peek: cannot read /nonexistent/in.txt  [@peek /nonexistent/in.txt out.txt]",
       1},
      {"@poke /nonexistent/p.txt", "@poke: cannot read /nonexistent/p.txt  [@poke /nonexistent/p.txt]", 1},
  };
  for (const auto& row : rows) {
    const ScriptRun r = tttest::run_script("probes", row.script, FakeGame{}, 10);
    const std::string line = std::strchr(row.script, '\n') ? "2" : "1";
    EXPECT_EQ(r.run.code(), 1) << row.script << "\n" << describe(r);
    EXPECT_EQ(r.result["message"], r.script + ":" + line + ": " + row.message) << row.script;
    EXPECT_EQ(r.result["frames"], row.frames) << row.script;
  }
}

// The parser gives these statements two words; a live line handed on
// without one fails with the bare prefix.
TEST(GameStateStatements, AProbeStepWithOneFileFailsWithItsPrefix) {
  const std::string dir = tttest::temp_dir("onefile");
  const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}}, [] {
    tt::init();
    // The runner is filled by hand to get past the parser. Source and line give the "live.tts:4"
    // in front of the message, and the step's text is what the brackets quote.
    tt::detail::Runner runner;
    tt::Step step;
    step.kind = tt::StepKind::probe;
    step.arg = "onlyonefile";
    step.line = 4;
    step.text = "@probe onlyonefile";
    runner.steps = {step};
    runner.source = "live.tts";
    std::lock_guard hold(tt::detail::state().lock);
    runner.frame(0, tt::fresh_game_state(), false, nullptr);
  });
  EXPECT_EQ(r.code(), 1);
  const auto result = nlohmann::json::parse(tttest::read_text(dir + "/result.json"), nullptr, false);
  // The three spaces are the one that ends the prefix "@probe: ", an empty reason, and the two
  // that stand before the quoted line.
  EXPECT_EQ(result["message"], "live.tts:4: @probe:   [@probe onlyonefile]");
}


// Amounts are numbers in the script and ints for the game: truncated, and a
// value beyond an int's range gives its nearest end, never a wrapped one.
TEST(GameStateStatements, GiveAndGrantAmountsReachTheGameAsInts) {
  // The negative fraction tells truncation from rounding down: -2.9 must give -2, where a floor
  // would give -3. A @grant with a single amount passes it on twice, so "3 7" reaches the game as
  // "3 7 7".
  const struct {
    const char* script;
    const char* key;
    const char* want;
  } rows[] = {
      {"@give 3 2.9", "give", "3 2"},
      {"@give 3 -2.9", "give", "3 -2"},
      {"@give 3 1e12", "give", "3 2147483647"},
      {"@give 3 -1e12", "give", "3 -2147483648"},
      {"@grant 3 5e9 -5e9", "grant", "3 2147483647 -2147483648"},
      {"@grant 3 7", "grant", "3 7 7"},
  };
  for (const auto& row : rows) {
    FakeGame game;
    game.with_items = true;
    const ScriptRun r = tttest::run_script("items", row.script, game, 5);
    EXPECT_EQ(r.run.code(), 0) << row.script << "\n" << describe(r);
    EXPECT_EQ(r.run.value(row.key), row.want) << row.script;
  }
}

}  // namespace
