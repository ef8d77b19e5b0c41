// The test game's guest boots through the online services as a game does,
// in fresh processes: offline by default, online with the online test, and
// the same as offline with [net] offline turned off (only the start line
// says so). The run's log holds the first-use and "ask:" lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "entry_game.h"

namespace {

using entrytest::GameRun;

// Runs the test guest once per setting and compares the "online" lines it prints, in order, with
// an expected list. `boot` makes a game folder, runs the game with the test mode in its
// environment and then reads the log from that folder. kOffline is the baseline: the online test
// replaces four of its nine lines, and turning offline off must change none of them.
std::string describe(const GameRun& r) { return "exit " + std::to_string(r.code) + "\n" + r.out + r.err; }

// The guest's "online" lines, in order.
std::vector<std::string> online_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // rfind with position 0 matches only at the start of the line. The prefix is 14 characters long,
  // so substr(14) keeps just what follows it.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("guest: online ", 0) == 0) lines.push_back(line.substr(14));
  return lines;
}

struct Boot {
  GameRun run;
  std::string log;
};

Boot boot(const std::string& name, const entrytest::Env& extra) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir(name));
  // Copied so the caller's settings stay as they are when the test mode is added.
  entrytest::Env env = extra;
  env.push_back({"BRV_TEST_MODE", "online"});
  Boot b;
  b.run = entrytest::run_game({"--game", game, "--no-nvn"}, env, game);
  // Read only after run_game has returned, since the run itself writes this log.
  b.log = entrytest::read_text(game + "/brv.log");
  return b;
}

// Order matters twice: the whole list is compared at once, and the online test replaces entries by
// index.
const std::vector<std::string> kOffline = {
    "status 0x2586e 0x0",
    "address 0x2586e 0x0",
    "request state 1 result 0x2586e",
    "ssl handshake 0xd47b",
    "dns 0 -2",
    "friends 0 done",
    "pctl 0x0 free 1",
    "bcat synced open 0x7d402",
    "ntc start 0x7d074 result 0x7d074 signalled cancel 0x0 result 0x7d674",
};

TEST(OnlineGame, BootsOfflineAndTheLogSaysWhatItAsked) {
  const Boot b = boot("online-off", {});
  ASSERT_TRUE(b.run.exited) << describe(b.run);
  EXPECT_EQ(b.run.code, 0) << describe(b.run);
  EXPECT_EQ(online_lines(b.run.out), kOffline) << describe(b.run);
  // Each line is searched for on its own, so their order in the log is not checked.
  for (const char* line : {
           "net: network services: [net] offline=true (no connection, no friends, no BCAT data in either mode)",
           "net: nifm cmd 5 CreateGeneralService: answered offline (first use)",
           "net: ask: nifm cmd 18 GetInternetConnectionStatus (call 1)",
           "net: ask: nifm cmd 0 GetRequestState (call 1)",
           "net: ssl cmd 8 DoHandshake: answered offline (first use)",
           "net: ask: ssl host=\"accounts.example.net\"",
           "net: ask: dns host=\"api.example.net\" service=\"443\"",
           "net: friend cmd 10101 GetFriendList: answered offline (first use)",
           "net: pctl cmd 1001 CheckFreeCommunicationPermission: answered offline (first use)",
           "net: ask: bcat cmd 0 Open (call 1) path=\"news\" file=\"latest.bin\"",
           "net: ask: ntc cmd 0 StartTask (call 1)",
       })
    EXPECT_NE(b.log.find(line), std::string::npos) << line << "\n" << b.log;
  EXPECT_EQ(b.log.find("online_test = on"), std::string::npos);
}

TEST(OnlineGame, TheOnlineTestSaysConnected) {
  const Boot b = boot("online-test", {{"ZOLT_NET_ONLINE_TEST", "1"}});
  ASSERT_TRUE(b.run.exited) << describe(b.run);
  EXPECT_EQ(b.run.code, 0) << describe(b.run);
  // Entries 0, 1, 2 and 8 change. The ssl, dns, friends, pctl and bcat lines must stay the same
  // even though the status now says connected.
  std::vector<std::string> want = kOffline;
  want[0] = "status 0x0 0x40301";
  want[1] = "address 0x0 0x200000a";
  want[2] = "request state 3 result 0x0";
  want[8] = "ntc start 0x0 result 0x0 signalled cancel 0x0 result 0x7d674";
  EXPECT_EQ(online_lines(b.run.out), want) << describe(b.run);
  EXPECT_NE(b.log.find("net: [net] online_test = on: nifm and ntc report online, delivery cache empty, no sockets"),
            std::string::npos)
      << b.log;
}

TEST(OnlineGame, OfflineTurnedOffChangesOnlyTheStartLine) {
  const Boot b = boot("online-offline-off", {{"ZOLT_NET_OFFLINE", "false"}});
  ASSERT_TRUE(b.run.exited) << describe(b.run);
  EXPECT_EQ(online_lines(b.run.out), kOffline) << describe(b.run);
  // Stops at the setting's value, so the rest of that start line is left open.
  EXPECT_NE(b.log.find("net: network services: [net] offline=false"), std::string::npos) << b.log;
}

}  // namespace
