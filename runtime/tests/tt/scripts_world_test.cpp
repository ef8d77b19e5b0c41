// The test game in mode "world" under test scripts, each run a child
// process whose exit code and result.json tell the verdict: a walk that
// passes (deterministically, twice), a failing assertion, a guest trap, a
// guest that stops calling, a guest that returns or ends the process while
// the script waits, a script that does not parse and a region table beside
// the script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "entry_game.h"

namespace {

using entrytest::Env;
using entrytest::GameRun;
using nlohmann::json;

struct ScriptedWorld {
  GameRun run;
  json result;
  std::string log;
};

std::string describe(const ScriptedWorld& w) {
  return "exit " + std::to_string(w.run.code) + (w.run.timed_out ? " (timed out)" : "") + "\n" + w.result.dump() +
         "\nstderr:\n" + w.run.err.substr(0, 4000) + "\nlog tail:\n" +
         w.log.substr(w.log.size() > 3000 ? w.log.size() - 3000 : 0);
}

// The script as walk.tts in a fresh game folder, the world mode with one
// harness frame per supervisor call and the deterministic clock.
ScriptedWorld run_script(const std::string& name, const std::string& script, Env env,
                         const std::string& more_ini = "", const std::string& regions = "") {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir("scripted-" + name),
      "[test]\nscript = walk.tts\nframe_source = svc:1\ndeterministic = 1\nout = out\nwall_timeout_s = 60\n" +
          more_ini + "\n[log]\npath = brv.log\n");
  entrytest::write_text(game + "/walk.tts", script);
  if (!regions.empty()) entrytest::write_text(game + "/regions.tsv", regions);
  bool mode = false;
  for (const auto& kv : env) mode |= kv.first == "BRV_TEST_MODE";
  if (!mode) env.emplace_back("BRV_TEST_MODE", "world");
  ScriptedWorld w;
  w.run = entrytest::run_game({"--game", game, "--no-nvn"}, env, game, 60000);
  w.result = json::parse(entrytest::read_text(game + "/out/result.json"), nullptr, false);
  w.log = entrytest::read_text(game + "/brv.log");
  return w;
}

const char* const kWalk =
    "# the player walks right, then to a point\n"
    "wait 3\n"
    "press RIGHT for 8\n"
    "wait 1\n"
    "@assert px >= 1.75\n"
    "@hash after-press\n"
    "@goto 5 -4 0.3 timeout=200\n"
    "@pos 5 0 -4 0.3 timeout=1\n"
    "@assert px > 4.6\n"
    "@hash at-goal\n"
    "@pass\n";

TEST(ScriptedWorld, AWalkPassesWithTheSameCheckpointsEveryRun) {
  ScriptedWorld runs[2];
  for (ScriptedWorld& w : runs) {
    w = run_script("walk", kWalk, {{"BRV_TEST_WORLD_STEPS", "600"}});
    ASSERT_EQ(w.run.code, 0) << describe(w);
    EXPECT_EQ(w.result["verdict"], "pass");
    EXPECT_EQ(w.result["message"], "@pass at walk.tts:11");
    EXPECT_EQ(w.result["steps_total"], 10);
    EXPECT_EQ(w.result["steps_done"], 9) << "the @pass itself is not done";
    ASSERT_EQ(w.result["checkpoints"].size(), 2u) << describe(w);
    EXPECT_EQ(w.result["checkpoints"][0]["label"], "after-press");
    EXPECT_EQ(w.result["checkpoints"][1]["label"], "at-goal");
    EXPECT_GT(w.result["checkpoints"][1]["frame"].get<int>(), w.result["checkpoints"][0]["frame"].get<int>() + 15);
  }
  EXPECT_EQ(runs[0].result["checkpoints"], runs[1].result["checkpoints"]);
  EXPECT_EQ(runs[0].result["final_hash"], runs[1].result["final_hash"]);
  EXPECT_EQ(runs[0].result["frames"], runs[1].result["frames"]);
}

TEST(ScriptedWorld, EveryVerdictOfAScriptedRun) {
  const struct {
    const char* name;
    std::string script;
    Env env;
    std::string ini;
    int code;
    const char* verdict;
    std::string message;  // empty: not checked
    int fail_line;
  } rows[] = {
      {"a failing @assert", "wait 2\n\n@assert px > 100\n", {}, "", 1, "fail",
       "walk.tts:3: assertion failed: have 0, want 100  [@assert px > 100]", 3},
      {"a guest trap", "wait 1000\n", {{"BRV_TEST_WORLD_TRAP_AT", "5"}}, "", 4, "crash", "", 0},
      {"a guest that stops calling", "wait 1000\n", {{"BRV_TEST_WORLD_STALL_AT", "5"}}, "[diag]\nwatchdog_seconds = 1\n",
       5, "freeze", "the watchdog saw no frame tick (thread dump in the freeze report)", 0},
      {"the guest returns while the script waits", "wait 100000\n", {{"BRV_TEST_WORLD_STEPS", "20"}}, "", 6, "error",
       "the process ended before the script finished", 0},
      {"the guest ends the process while the script waits", "wait 100000\n",
       {{"BRV_TEST_MODE", "svc-exit"}, {"BRV_TEST_EXIT", "9"}}, "", 6, "error",
       "the process ended before the script finished", 0},
      {"a syntax error", "wait 1\nwait x\n", {}, "", 2, "error", "walk.tts:2: bad number 'x'", 0},
      {"a script whose steps all end", "wait 4\n@hash\n", {}, "", 0, "pass", "script finished", 0},
  };
  for (const auto& row : rows) {
    const ScriptedWorld w = run_script("verdicts", row.script, row.env, row.ini);
    EXPECT_EQ(w.run.code, row.code) << row.name << "\n" << describe(w);
    ASSERT_FALSE(w.result.is_discarded()) << row.name << "\n" << describe(w);
    EXPECT_EQ(w.result["verdict"], row.verdict) << row.name;
    EXPECT_EQ(w.result["exit_code"], row.code) << row.name;
    if (!row.message.empty()) {
      EXPECT_EQ(w.result["message"], row.message) << row.name;
    }
    EXPECT_EQ(w.result["fail_line"], row.fail_line) << row.name;
  }
}

// A region table beside the script names the world's area; the world's
// probes report no region, so the wait times out naming it as written.
TEST(ScriptedWorld, RegionsBesideTheScriptNameAreas) {
  const ScriptedWorld w = run_script("regions", "@area Town timeout=5\n", {},
                                     "", "town\t00112233-4455-6677-8899-aabbccddeeff\t"
                                         "0a0b0c0d-0e0f-1011-1213-141516171819\n");
  EXPECT_EQ(w.run.code, 1) << describe(w);
  EXPECT_EQ(w.result["message"], "walk.tts:1: timeout after 5 frames waiting for area Town  [@area Town timeout=5]");
}

// svcExitProcess in a run without a script still leaves its verdict.
TEST(ScriptedWorld, AnUnscriptedRunEndedByTheGameWritesItsResult) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("scripted-exit"),
                                                       "[test]\nenabled = 1\nframe_source = svc:1\nout = out\n");
  const GameRun r = entrytest::run_game({"--game", game, "--no-nvn"},
                                        {{"BRV_TEST_MODE", "svc-exit"}, {"BRV_TEST_EXIT", "9"}}, game, 60000);
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 3000);
  const json result = json::parse(entrytest::read_text(game + "/out/result.json"), nullptr, false);
  ASSERT_FALSE(result.is_discarded());
  EXPECT_EQ(result["verdict"], "pass");
  EXPECT_GT(result["frames"].get<int>(), 0);
}


// The test acts as an outside controller: it sends the player to a point
// through the live file, follows the status until the player is there and
// then lets the run pass.
TEST(ScriptedWorld, AControllerDrivesTheGameThroughLiveMode) {
  const std::string game = entrytest::temp_dir("live-controller-world");
  const std::string folder = game + "/controller";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const std::string live = folder + "/run.live";
  const auto append = [&](const std::string& text) { std::ofstream(live, std::ios::binary | std::ios::app) << text; };
  std::atomic<bool> reached{false}, ended{false};
  std::thread controller([&] {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    bool sent = false;
    while (!ended.load() && Clock::now() < deadline) {
      const json s = json::parse(entrytest::read_text(live + ".status"), nullptr, false);
      if (!s.is_discarded() && s.is_object() && s["note"] == "idle") {
        if (!sent) {
          append("@goto 5 -4 0.3 timeout=200\n@assert px > 4.6\n");
          sent = true;
        } else if (std::hypot(s["pos"][0].get<double>() - 5, s["pos"][2].get<double>() + 4) < 0.3) {
          reached.store(true);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    append(reached.load() ? "@pass\n" : "@fail the controller gave up\n");
  });
  const ScriptedWorld w = [&] {
    ScriptedWorld r = run_script("live", "wait 3\n", {{"BRV_TEST_WORLD_STEPS", "600"}}, "live = " + live + "\n");
    ended.store(true);
    controller.join();
    return r;
  }();
  EXPECT_TRUE(reached.load());
  ASSERT_EQ(w.run.code, 0) << describe(w);
  EXPECT_EQ(w.result["verdict"], "pass");
  EXPECT_EQ(w.result["steps_done"], 3) << "the script's wait and the two live steps";
}

}  // namespace
