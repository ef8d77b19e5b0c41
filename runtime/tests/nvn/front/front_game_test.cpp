// The test game's guest records command lists through the NVN loader, as a
// game does, in a process of its own.
#include <gtest/gtest.h>

#include "entry_game.h"

namespace {

using entrytest::GameRun;

TEST(NvnGame, GuestRecordsCallCommandListsThroughTheLoader) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("nvn"));
  const GameRun r = entrytest::run_game({"--game", game, "--headless"},
                                        {{"BRV_TEST_GFX", "1"}, {"BRV_TEST_MODE", "nvn"}}, game);
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The first list calls three handles in two records; the second calls the
  // first list twice. The first list ran out of control memory once.
  EXPECT_NE(r.out.find("guest: nvn list 0x1000: 2 records, calls 0x5000 0x5008 0x5010\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("guest: nvn list 0x1008: 1 records, calls 0x1000 0x1000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("guest: nvn callbacks 1, control used 32\n"), std::string::npos) << r.out;
  const std::string log = entrytest::read_text(game + "/brv.log");
  EXPECT_NE(log.find("command buffer memory callback (first for this family)"), std::string::npos);
  EXPECT_NE(log.find("out of control memory, min 256"), std::string::npos);
}

}  // namespace
