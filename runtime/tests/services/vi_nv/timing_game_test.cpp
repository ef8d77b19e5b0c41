// The display's timing as the test game's guest meets it in the shipped
// runtime: the display mode follows the operation mode, the vsync event
// beats at 60 Hz on the guest's own counter, and the clocks the guest
// reads through the time commands agree with what it computes from the
// time shared memory, with the configured offset on the game clock only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "entry_game.h"

namespace {

struct Timing {
  const char* operation_mode;
  const char* resolution;  // as the guest prints it
};

void PrintTo(const Timing& t, std::ostream* os) { *os << t.operation_mode; }

class TimingGame : public ::testing::TestWithParam<Timing> {};

TEST_P(TimingGame, DisplayModeVsyncBeatAndClocksAgree) {
  const Timing& t = GetParam();
  const std::string game =
      entrytest::make_game_folder(entrytest::temp_dir(std::string("timing-game-") + t.operation_mode),
                                  std::string("[am]\noperation_mode = ") + t.operation_mode +
                                      "\n[time]\nclock_offset = 60\n[log]\npath = brv.log\n");
  const int64_t host_before = std::time(nullptr);
  const entrytest::GameRun r =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "display-timing"}}, game, 60000);
  const int64_t host_after = std::time(nullptr);
  const std::string what = "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" +
                           r.err.substr(0, 3000) + "\nlog:\n" + entrytest::read_text(game + "/brv.log").substr(0, 6000);
  ASSERT_TRUE(r.exited) << what;
  ASSERT_EQ(r.code, 0) << what;

  EXPECT_NE(r.out.find(std::string("guest: display resolution ") + t.resolution + ", mode " + t.resolution +
                       " at 60.000 Hz"),
            std::string::npos)
      << what;

  // The vsync thread waits a full period from the start of each cycle, so
  // 30 beats never come in less than 29 periods; a loaded machine may make
  // them late but not many times so.
  std::smatch beats;
  ASSERT_TRUE(std::regex_search(r.out, beats, std::regex("guest: 30 vsync beats in ([0-9]+) us"))) << what;
  const long long us = std::stoll(beats[1].str());
  EXPECT_GE(us, 29 * 16667) << what;
  EXPECT_LE(us, 30 * 16667 * 4) << what;

  std::smatch steady;
  ASSERT_TRUE(std::regex_search(
      r.out, steady,
      std::regex("guest: steady clock (-?[0-9]+) s \\(([^)]*)\\), from the shared memory (-?[0-9]+) s \\(([^)]*)\\)")))
      << what;
  EXPECT_EQ(steady[2].str(), "zolt-steady-clk2") << what;
  EXPECT_EQ(steady[4].str(), "zolt-steady-clk2") << what;
  // Read one after the other: the same second, or the next.
  const long long from_service = std::stoll(steady[1].str()), from_memory = std::stoll(steady[3].str());
  EXPECT_GE(from_memory, from_service) << what;
  EXPECT_LE(from_memory, from_service + 1) << what;
  // The steady clock starts at the host's wall clock since 2000.
  EXPECT_GE(from_service, host_before - 946684800 - 1) << what;
  EXPECT_LE(from_service, host_after - 946684800 + 1) << what;

  std::smatch clocks;
  ASSERT_TRUE(std::regex_search(
      r.out, clocks,
      std::regex("guest: user clock (-?[0-9]+), network clock (-?[0-9]+), game clock from the shared memory (-?[0-9]+)")))
      << what;
  const long long user = std::stoll(clocks[1].str()), network = std::stoll(clocks[2].str()),
                  game_clock = std::stoll(clocks[3].str());
  EXPECT_GE(user, host_before + 3600) << what;
  EXPECT_LE(user, host_after + 3600) << what;
  EXPECT_GE(network, host_before) << what;
  EXPECT_LE(network, host_after) << what;
  EXPECT_GE(game_clock, user - 1) << what;
  EXPECT_LE(game_clock, user + 1) << what;
}

INSTANTIATE_TEST_SUITE_P(OperationModes, TimingGame,
                         ::testing::Values(Timing{"docked", "1920x1080"}, Timing{"handheld", "1280x720"}),
                         [](const ::testing::TestParamInfo<Timing>& info) {
                           return std::string(info.param.operation_mode);
                         });

}  // namespace
