// The test game in mode "brv", end to end under a deterministic harness
// script: this game's descriptor registers, play mode installs its patches,
// and the fake main's frame update runs through the frame-time sites.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "entry_game.h"

namespace {

// Starts the test game as a separate process on a freshly made folder and judges it from outside,
// by exit code, log, result file and guest output. Each case writes its settings, script or save
// into the folder before the start, because the game reads them from there. The log tells what the
// runtime did, while lines that begin with guest: in the standard output tell what the guest saw.
TEST(BrvGame, FrameTimePatchesRunUnderAHarnessScript) {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir("brv-game"),
      "[test]\nscript = run.tts\nframe_source = svc:1\ndeterministic = 1\nout = out\nwall_timeout_s = 60\n"
      "[log]\npath = brv.log\n");
  // @pass stands on the second line of the script, which is why the message checked below ends in
  // run.tts:2.
  entrytest::write_text(game + "/run.tts", "wait 40\n@pass\n");
  const entrytest::GameRun run =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_FRAMES", "400"}},
                          game, 60000);
  const std::string log = entrytest::read_text(game + "/brv.log");
  // The last argument turns parse exceptions off, so a missing or broken result file does not
  // throw here and the exit code check below still reports the whole output.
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
  // Read from the guest's own output and not from the log, so it shows values the guest had after
  // the sites ran.
  EXPECT_NE(run.out.find("guest: x22 after the sync site 0, fixed-step rate 120.0"), std::string::npos) << what;
}

TEST(BrvGame, TheStatusCarriesRenderAndMultiplier) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("brv-status"), "[log]\npath = brv.log\n");
  const entrytest::GameRun run = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_FRAMES", "5"}}, game, 60000);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const size_t at = run.out.find("guest: status render=");
  ASSERT_NE(at, std::string::npos) << run.out;
  // Cuts out the one status line, so the searches below cannot match text elsewhere in the output.
  const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
  EXPECT_NE(line.find(" mult=1.000 "), std::string::npos) << line;
  // Both counters equal the 5 frames asked for in the environment, one pass through each site per
  // frame.
  EXPECT_NE(line.find(" sync=5 fixed_step=5 "), std::string::npos) << line;
}

// The system save of this game's profile (user id 1, 0x7e3a91c45b20d6f8 in
// memory order) holding the UUID older builds gave every save.
const char* const kWraek = "/save/account/0100000000000000f8d6205bc4913a7e/S00/WRAEK.BIN";
const uint8_t kShared[16] = {0xb9, 0xae, 0x85, 0xed, 0x20, 0xe7, 0x4f, 0x6b,
                             0x89, 0xa1, 0x9f, 0x30, 0xfc, 0xf9, 0xf0, 0xf9};

// Makes a game folder whose save holds the shared UUID, starts the game once or twice on it,
// appends the log of each start to log_out and returns the 16 UUID bytes found in the save at the
// end.
std::string uuid_run(const std::string& name, std::string* log_out, bool second_start) {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir(name),
      "[test]\nscript = run.tts\nframe_source = svc:1\ndeterministic = 1\nout = out\nwall_timeout_s = 60\n"
      "[log]\npath = brv.log\n[fs]\nsave_dir = save\n");
  entrytest::write_text(game + "/run.tts", "wait 3\n@pass\n");
  // kWraek begins with a slash, so it is joined as a string: the path operator would take it as
  // absolute and drop the game folder.
  std::filesystem::create_directories(std::filesystem::path(game + kWraek).parent_path());
  std::string bytes(64, 'x');
  // The UUID takes bytes 8 to 23 of the 64; the filler around it is plain x characters.
  std::memcpy(bytes.data() + 8, kShared, 16);
  entrytest::write_text(game + kWraek, bytes);
  // A second start reuses the folder, so it meets the save as the first one left it.
  for (int start = 0; start < (second_start ? 2 : 1); ++start) {
    const entrytest::GameRun run = entrytest::run_game(
        {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_FRAMES", "5"}}, game, 60000);
    // A non-fatal check, because ASSERT_EQ needs a function that returns void.
    EXPECT_EQ(run.code, 0) << run.out << run.err.substr(0, 3000);
    *log_out += entrytest::read_text(game + "/brv.log");
  }
  return entrytest::read_text(game + kWraek).substr(8, 16);
}

TEST(BrvGame, TheSharedSaveUuidIsRepairedBeforeTheGameStarts) {
  std::string log;
  const std::string uuid = uuid_run("brv-uuid", &log, true);
  const size_t repaired = log.find("player UUID: this save had b9ae85ed-20e7-4f6b-89a1-9f30fcf9f0f9");
  ASSERT_NE(repaired, std::string::npos) << log.substr(0, 6000);
  EXPECT_LT(repaired, log.find("guest: brv entry")) << log.substr(0, 6000);
  EXPECT_NE(log.find("(1 places: G00 0, B00 0, S00 1)"), std::string::npos);
  EXPECT_NE(uuid, std::string(reinterpret_cast<const char*>(kShared), 16));
  // The search begins at the repair message, so this line has to come after it, from the second
  // start.
  EXPECT_NE(log.find("player UUID: this save has its own (not the shared one), nothing to repair", repaired),
            std::string::npos)
      << "the second start";
  // A deterministic run's seed makes the same UUID again.
  std::string other_log;
  // The first UUID was read after two starts and this one after a single start. Their being equal
  // also shows that the second start left the repaired value alone.
  EXPECT_EQ(uuid_run("brv-uuid-again", &other_log, false), uuid);
}

// controls.ini's display size reaches the render-size patch through play
// mode's start, and its status follows.
TEST(BrvGame, TheDisplaySettingChoosesTheRenderSize) {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir("brv-render"), "[log]\npath = brv.log\n");
  // A scale of 100 percent keeps the render size equal to the display size, so 2560x1440 is
  // expected both in the log and in the guest's status.
  entrytest::write_text(game + "/controls.ini", "[display]\nwidth = 2560\nheight = 1440\nrender_scale = 100\n");
  const entrytest::GameRun run = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_FRAMES", "5"}}, game, 60000);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const std::string what =
      "exit " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nlog:\n" + log.substr(0, 6000);
  ASSERT_EQ(run.code, 0) << what;
  EXPECT_NE(log.find("render resolution 2560x1440 (window 2560x1440, scale 100%), dynamic resolution off"),
            std::string::npos)
      << what;
  EXPECT_NE(log.find("render targets with a literal size: screen-size ones follow the render size"), std::string::npos)
      << what;
  EXPECT_NE(log.find("options: PC settings in the game's menu are on (9 tabs)"), std::string::npos) << what;
  EXPECT_NE(run.out.find("guest: status render=2560x1440 "), std::string::npos) << what;
}

}  // namespace
