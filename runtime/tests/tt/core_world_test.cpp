// The test game in mode "world" under the harness, end to end: a run
// recorded from boot presses, deterministic replays of it, another seed
// and a recording with sticks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "entry_game.h"
#include "tt/input_trace.h"

namespace {

using entrytest::Env;
using entrytest::GameRun;
using entrytest::make_game_folder;
using entrytest::read_text;
using entrytest::run_game;
using entrytest::temp_dir;
using nlohmann::json;

constexpr float kSpeed = 0.25f;  // testgame::kWorldSpeed

std::string describe(const GameRun& r) {
  return "exit " + std::to_string(r.code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
         "\nstderr:\n" + r.err.substr(0, 4000);
}

std::string ini(const std::string& test_keys, const std::string& boot = "") {
  return "[test]\nframe_source = svc:1\ndeterministic = 1\nout = out\n" + test_keys + "\n[boot]\n" + boot + "\n";
}

struct WorldRun {
  GameRun run;
  std::vector<json> trace;  // frame lines only
  json result;
  std::string recording;
};

WorldRun run_world(const std::string& name, const std::string& settings, Env env, const std::string& copy_in = "") {
  const std::string game = make_game_folder(temp_dir("world-" + name), settings);
  if (!copy_in.empty()) entrytest::write_text(game + "/in.nxin", copy_in);
  env.emplace_back("BRV_TEST_MODE", "world");
  WorldRun w;
  w.run = run_game({"--game", game, "--no-nvn"}, env, game, 60000);
  std::istringstream in(read_text(game + "/out/trace.jsonl"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) w.trace.push_back(json::parse(line, nullptr, false));
  w.result = json::parse(read_text(game + "/out/result.json"), nullptr, false);
  w.recording = read_text(game + "/rec.nxin");
  return w;
}

std::vector<std::string> hashes(const WorldRun& w) {
  std::vector<std::string> out;
  for (const json& line : w.trace) out.push_back(line.value("h", std::string("?")));
  return out;
}

// Where the world's player must be at each frame of a replay of `trace`:
// each step moves by the pad published at the frame before it.
std::vector<std::pair<float, float>> expected_positions(const zolt::tt::InputTrace& trace, size_t frames) {
  std::vector<std::pair<float, float>> out;
  float x = 0, z = 0;
  for (size_t f = 0; f < frames; ++f) {
    out.emplace_back(x, z);
    if (f == 0) continue;  // frame 0 is the heap call, before the first step
    const zolt::tt::PadFrame p = trace.at(f - 1);
    int32_t sx = p.lx, sy = p.ly;
    if (sx == 0 && sy == 0) {
      if (p.buttons & (1u << 14)) sx += 32767;
      if (p.buttons & (1u << 12)) sx -= 32767;
    }
    x += static_cast<float>(sx) / 32767.0f * kSpeed;
    z += static_cast<float>(sy) / 32767.0f * kSpeed;
    out.back() = {x, z};
  }
  return out;
}

void expect_positions_follow(const WorldRun& w, const zolt::tt::InputTrace& trace, const char* what) {
  const auto want = expected_positions(trace, w.trace.size());
  size_t checked = 0;
  for (size_t f = 0; f < w.trace.size(); ++f) {
    const json& line = w.trace[f];
    if (!line.contains("pos")) continue;
    ++checked;
    ASSERT_EQ(line["pos"][0].get<float>(), want[f].first) << what << " frame " << f;
    ASSERT_EQ(line["pos"][2].get<float>(), want[f].second) << what << " frame " << f;
  }
  EXPECT_GT(checked, 100u) << what;
}

TEST(WorldGame, RecordedRunReplaysDeterministically) {
  // The press is held to the end of the run, so it lands in the recording
  // however late a loaded host starts the world's steps.
  const WorldRun recorded = run_world("record", ini("record = rec.nxin", "press = RIGHT@0.05:60000"),
                                      {{"BRV_TEST_WORLD_STEPS", "400"}, {"BRV_TEST_WORLD_PACE_MS", "1"}});
  ASSERT_EQ(recorded.run.code, 0) << describe(recorded.run);
  ASSERT_EQ(recorded.result["verdict"], "pass");
  zolt::tt::InputTrace trace;
  const std::string& rec_text = recorded.recording;
  std::string error;
  ASSERT_TRUE(trace.from_text(rec_text, &error)) << error << "\n" << rec_text;
  EXPECT_EQ(trace.end_frame, 401u) << "the heap call and 400 steps";
  bool pressed = false;
  for (const auto& e : trace.entries) pressed |= (e.pad.buttons & (1u << 14)) != 0;
  EXPECT_TRUE(pressed) << rec_text;

  WorldRun replays[2];
  for (WorldRun& r : replays) {
    r = run_world("replay", ini("replay = in.nxin\nreplay_exit = 1"), {{"BRV_TEST_WORLD_STEPS", "600"}}, rec_text);
    ASSERT_EQ(r.run.code, 0) << describe(r.run);
    EXPECT_EQ(r.result["verdict"], "pass");
    EXPECT_EQ(r.result["message"], "the input trace ended");
    EXPECT_EQ(r.result["frames"], 402);
    ASSERT_EQ(r.trace.size(), 402u);
  }
  EXPECT_EQ(hashes(replays[0]), hashes(replays[1]));
  EXPECT_EQ(replays[0].result["final_hash"], replays[1].result["final_hash"]);
  expect_positions_follow(replays[0], trace, "replay of the recorded run");
  EXPECT_GT(replays[0].trace.back()["pos"][0].get<float>(), 1.0f) << "the press moved the player";

  // Another seed: the same frames until the first one that holds entropy.
  const WorldRun other = run_world("seed", ini("replay = in.nxin\nreplay_exit = 1\nseed = 0x1234"),
                                   {{"BRV_TEST_WORLD_STEPS", "600"}}, rec_text);
  ASSERT_EQ(other.run.code, 0) << describe(other.run);
  ASSERT_EQ(other.trace.size(), replays[0].trace.size());
  size_t first_entropy = 0;
  while (first_entropy < other.trace.size() && !other.trace[first_entropy].contains("prog")) ++first_entropy;
  ASSERT_EQ(first_entropy, 2u) << "the first step's entropy shows at the next frame";
  for (size_t f = 0; f < first_entropy; ++f) EXPECT_EQ(other.trace[f]["h"], replays[0].trace[f]["h"]) << f;
  EXPECT_NE(other.trace[first_entropy]["h"], replays[0].trace[first_entropy]["h"]);
  EXPECT_NE(other.result["final_hash"], replays[0].result["final_hash"]);
}

TEST(WorldGame, PositionsFollowTheRecordedSticks) {
  const std::string text =
      "# nxin 1\n0 0x0 16384 0 0 0 0 0\n50 0x0 -32767 8000 0 0 0 0\n90 0x4000 0 0 0 0 0 0\n120 0x0 0 -1 0 0 0 0\n"
      "end 150\n";
  zolt::tt::InputTrace trace;
  ASSERT_TRUE(trace.from_text(text));
  const WorldRun w = run_world("sticks", ini("replay = in.nxin\nreplay_exit = 1"), {{"BRV_TEST_WORLD_STEPS", "400"}},
                               text);
  ASSERT_EQ(w.run.code, 0) << describe(w.run);
  EXPECT_EQ(w.result["message"], "the input trace ended");
  ASSERT_EQ(w.trace.size(), 151u);
  expect_positions_follow(w, trace, "recording with sticks");
}

// The harness's running hash of a run's frame hashes, as result.json must
// report it.
std::string run_hash(const WorldRun& w) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const std::string& frame : hashes(w)) {
    h = (h ^ std::stoull(frame, nullptr, 16)) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// A second guest thread reading the clock and random bytes races the
// first, so the game time and the entropy the world traces may differ
// between runs (which caller draws the first random block is a race). What
// the harness reports must hold all the same: every frame in order on its
// clock floor, game time within a frame step of what a lone reader sees,
// the same pad-free positions and steps in both runs, and the run hash of
// the frames it traced.
TEST(WorldGame, TwoReadersOfTheClockAreReported) {
  constexpr uint64_t kHz = 31250000;  // the test game is a newer-console title
  constexpr uint64_t kStep = kHz / 60, kBase = 1920000000;
  WorldRun runs[2];
  for (WorldRun& r : runs) {
    r = run_world("two", ini("replay_exit = 0"), {{"BRV_TEST_WORLD_STEPS", "300"}, {"BRV_TEST_WORLD_THREADS", "2"}});
    ASSERT_EQ(r.run.code, 0) << describe(r.run);
    EXPECT_EQ(r.result["verdict"], "pass");
    ASSERT_EQ(r.result["frames"], 301) << "the heap call and 300 steps";
    ASSERT_EQ(r.trace.size(), 301u);
    EXPECT_EQ(r.result["final_hash"], run_hash(r));
    double igt = 0;
    for (size_t f = 0; f < r.trace.size(); ++f) {
      const json& line = r.trace[f];
      ASSERT_EQ(line["f"], f);
      const uint64_t t = line["t"].get<uint64_t>();
      EXPECT_GE(t, kBase + f * kStep) << "frame " << f;
      EXPECT_LT(t, kBase + (f + 1) * kStep) << "frame " << f;
      if (f == 0) continue;
      // A lone reader's game time: one read in frame 0, then a step a frame.
      const double lone = f == 1 ? 1.0 : static_cast<double>((f - 1) * kStep);
      const double ticks = line["igt"].get<double>() * kHz;
      EXPECT_LT(std::fabs(ticks - lone), static_cast<double>(kStep)) << "frame " << f;
      EXPECT_GE(line["igt"].get<double>(), igt) << "frame " << f;
      igt = line["igt"].get<double>();
    }
  }
  EXPECT_EQ(runs[0].trace[0]["h"], runs[1].trace[0]["h"]) << "nothing races before the first step";
  for (size_t f = 0; f < runs[0].trace.size(); ++f) {
    const json &a = runs[0].trace[f], &b = runs[1].trace[f];
    EXPECT_EQ(a.value("pos", json()), b.value("pos", json())) << "frame " << f;
    EXPECT_EQ(a.value("state", json()), b.value("state", json())) << "frame " << f;
  }
}

}  // namespace
