// The test game in mode "brv", end to end under a deterministic harness
// script: this game's descriptor registers, play mode installs its patches,
// and the fake main's frame update runs through the frame-time sites.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entry_game.h"

namespace {

TEST(BrvGame, FrameTimePatchesRunUnderAHarnessScript) {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir("brv-game"),
      "[test]\nscript = run.tts\nframe_source = svc:1\ndeterministic = 1\nout = out\nwall_timeout_s = 60\n"
      "[log]\npath = brv.log\n");
  entrytest::write_text(game + "/run.tts", "wait 40\n@pass\n");
  const entrytest::GameRun run =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_FRAMES", "400"}},
                          game, 60000);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const nlohmann::json result = nlohmann::json::parse(entrytest::read_text(game + "/out/result.json"), nullptr, false);
  const std::string what = "exit " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nstderr:\n" +
                           run.err.substr(0, 3000) + "\nlog:\n" + log.substr(0, 6000);
  ASSERT_EQ(run.code, 0) << what;
  EXPECT_EQ(result["verdict"], "pass") << what;
  EXPECT_EQ(result["message"], "@pass at run.tts:2");
  EXPECT_NE(log.find("[sched] poll_sleeps: 10 sleeps in the game's polling loops are shortened"), std::string::npos)
      << what;
  EXPECT_NE(log.find("frame-time fix on (event hold on, 1500 ms), game's 60 Hz wait off"), std::string::npos) << what;
  EXPECT_NE(log.find("play mode started (no window, overlay off, base 0x7100000000, game brv, frame hook "),
            std::string::npos)
      << what;
  EXPECT_NE(run.out.find("guest: x22 after the sync site 0, fixed-step rate 120.0"), std::string::npos) << what;
}

TEST(BrvGame, TheStatusCarriesRenderAndMultiplier) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("brv-status"), "[log]\npath = brv.log\n");
  const entrytest::GameRun run = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_FRAMES", "5"}}, game, 60000);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const size_t at = run.out.find("guest: status render=");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
  EXPECT_NE(line.find(" mult=1.000 "), std::string::npos) << line;
  EXPECT_NE(line.find(" sync=5 fixed_step=5 "), std::string::npos) << line;
}

}  // namespace
