// The test game's guest meets the minor ports through real IPC, with an
// add-on folder of indices 1, 2 and 5 configured: its add-ons counted and
// listed, one Opus packet decoded into silence, NFP and stream play started.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "entry_game.h"

namespace {

std::vector<std::string> minor_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("guest: minor ", 0) == 0) lines.push_back(line.substr(13));
  return lines;
}

TEST(MinorGame, TheGuestMeetsTheMinorPorts) {
  const std::string dir = entrytest::temp_dir("minor-game");
  const std::string aoc = dir + "/aoc";
  for (const char* id : {"0100c0de5eed1005", "0100c0de5eed1001", "0100c0de5eed1002"})
    std::filesystem::create_directories(aoc + "/" + id + "/romfs");
  // The test game's title has the add-on base id 0x0100C0DE5EED1000.
  const std::string game = entrytest::make_game_folder(dir + "/game", "[fs]\naoc_dir = " + aoc + "\n");
  const entrytest::GameRun run =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "minor"}}, game);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const std::string what = "exit " + std::to_string(run.code) + "\n" + run.out + run.err + "\n" + log;
  ASSERT_TRUE(run.exited) << what;
  EXPECT_EQ(run.code, 0) << what;
  EXPECT_EQ(minor_lines(run.out), (std::vector<std::string>{
                                      "aoc count 3 list 1 2 5",
                                      "opus work 32768 decode 0x0 consumed 11 samples 240 silent",
                                      "nfp state 0 then 1 mount 0x8073",
                                      "stpl memory 0x7000 type 3 mode 1 hid 0x84000 handles 1",
                                  }))
      << what;
  for (const char* line : {
           "aoc: CountAddOnContent: 3",
           "aoc: ListAddOnContent(offset 0, count 8): 3 of 3 add-ons",
           "hwopus: Opus decoder opened (cmd 0, 48000 Hz, 2 channels): no Opus decoder here, it decodes silence",
           "nfp: Mount (cmd 5) answered with 0x8073",
           "streamplay: Initialize(type 3, mode 1, 2 guests): accepted, no guest will connect",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
