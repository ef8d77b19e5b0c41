// The launcher's headless relay with two games: `brenvia-launcher --host`
// listens on 127.0.0.1, and two test-game processes with internet play,
// one room code and that relay join local wireless over "ldn:u", one
// hosting and one visiting through the relay's room, and exchange
// datagrams through "bsd:u". The relay's statistics show the pairing and
// the bytes it carried. Every wait is bounded.
#include <poll.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/child.h"
#include "entry_game.h"

namespace {

// Both game folders carry this same code, so the two games ask the relay for one room.
constexpr const char* kRoom = "ABCD-EFGH-JKMN-PQRS";

// Reads the relay's standard output until `done` holds for it or time is up.
template <typename Done>
bool read_until(int fd, std::string* text, Done done, int timeout_ms) {
  // The wait polls in slices of 100 ms, so it can overrun timeout_ms by about one slice. A steady
  // clock keeps a change of the system time from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(*text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the relay closed its output, most likely because it ended; more waiting would
    // bring nothing, so the text gathered so far decides the result.
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  return done(*text);
}

// Both paths in the settings are relative. The test later reads brv.log straight from the returned
// folder, so a change of that name here must be made there too.
std::string game_folder(const std::string& name, int port, const char* uid) {
  return entrytest::make_game_folder(entrytest::temp_dir(name),
                                     "[log]\npath = brv.log\n[fs]\nsave_dir = save\n[net]\nprotocol = native\nmode = "
                                     "auto\ninternet = 1\nroom_code = " +
                                         std::string(kRoom) + "\nrelay = 127.0.0.1:" + std::to_string(port) +
                                         "\nuid = " + uid + "\n");
}

TEST(RelayGame, TwoGamesMeetInTheRelaysRoomAndExchangeDatagrams) {
  launcher::ChildCommand command = launcher::clean_child_command(BRV_LAUNCHER_EXE);
  // Port 0 lets the system pick a free port, which is read back from the relay's output below. The
  // statistics lines parsed at the end depend on the --stats argument.
  for (const char* a : {"--host", "--listen", "127.0.0.1", "--port", "0", "--stats", "1"}) command.arg(a);
  command.in = launcher::Stdio::null;
  command.out = launcher::Stdio::pipe;
  command.err = launcher::Stdio::null;
  auto relay = launcher::spawn(command);
  ASSERT_TRUE(relay.ok());
  // The relay runs until it is killed, whichever way the test ends.
  struct Reap {
    launcher::Child& child;
    ~Reap() {
      // The kill has to come first, as wait() would otherwise block on a relay that has no reason
      // to stop.
      child.kill();
      (void)child.wait();
    }
  } reap{*relay};
  std::string relay_out;
  const std::string head = "relay listening on 127.0.0.1:";
  // A read can end in the middle of a line, so waiting for the address text alone could leave the
  // port number cut short.
  ASSERT_TRUE(read_until(relay->stdout_fd(), &relay_out,
                         [](const std::string& t) { return t.find("Ctrl+C") != std::string::npos; }, 10000))
      << relay_out;
  const size_t at = relay_out.find(head);
  ASSERT_NE(at, std::string::npos) << relay_out;
  // std::stoi stops at the first character that is not a digit, so whatever follows the port does
  // no harm.
  const int port = std::stoi(relay_out.substr(at + head.size()));

  const std::string host_dir = game_folder("relay-game-host", port, "11111111111111111111111111111111");
  const std::string station_dir = game_folder("relay-game-station", port, "22222222222222222222222222222222");
  entrytest::Child host({"--game", host_dir, "--no-nvn"}, {{"BRV_TEST_MODE", "coop"}, {"BRV_TEST_COOP_ROLE", "host"}},
                        host_dir);
  // The visitor starts after the host reports its network up, so there is a network for it to
  // find.
  ASSERT_TRUE(host.wait_for_output("guest: coop network up at ", 20000))
      << entrytest::read_text(host_dir + "/brv.log").substr(0, 8000);
  entrytest::Child station({"--game", station_dir, "--no-nvn"},
                           {{"BRV_TEST_MODE", "coop"}, {"BRV_TEST_COOP_ROLE", "station"}}, station_dir);
  const entrytest::GameRun s = station.wait(45000);
  const entrytest::GameRun h = host.wait(20000);
  // Built once both games have ended, so their logs are complete. The relay part holds just its
  // start-up text, since its pipe is not read again until the statistics check.
  const std::string what = "host:\n" + h.out + "\nstation:\n" + s.out + "\nrelay:\n" + relay_out +
                           "\nhost log:\n" + entrytest::read_text(host_dir + "/brv.log").substr(0, 8000) +
                           "\nstation log:\n" + entrytest::read_text(station_dir + "/brv.log").substr(0, 8000);
  ASSERT_EQ(s.code, 0) << what;
  ASSERT_EQ(h.code, 0) << what;

  std::smatch up, joined;
  ASSERT_TRUE(std::regex_search(h.out, up, std::regex("guest: coop network up at (169\\.254\\.[0-9]+)\\.1\n")))
      << what;
  ASSERT_TRUE(std::regex_search(s.out, joined, std::regex("guest: coop joined at (169\\.254\\.[0-9]+)\\.2\n")))
      << what;
  EXPECT_EQ(up[1].str(), joined[1].str()) << "one subnet\n" << what;
  const std::string subnet = up[1].str();
  EXPECT_NE(h.out.find("guest: coop got 'to host' from " + subnet + ".2\n"), std::string::npos) << what;
  EXPECT_NE(s.out.find("guest: coop got 'to station' from " + subnet + ".1\n"), std::string::npos) << what;
  EXPECT_NE(h.out.find("guest: coop host done\n"), std::string::npos) << what;
  EXPECT_NE(s.out.find("guest: coop station done\n"), std::string::npos) << what;

  // The relay paired the visitor with the room and carried their bytes.
  const std::regex stats("rooms [0-9]+, links [0-9]+ \\([0-9]+ waiting, [0-9]+ paired\\); opened ([0-9]+), paired "
                         "([0-9]+), ([0-9]+) bytes");
  // Lines printed while the games ran have waited in the pipe. The parentheses around waiting and
  // paired are escaped literals, so group 1 is opened, group 2 paired and group 3 bytes.
  ASSERT_TRUE(read_until(relay->stdout_fd(), &relay_out,
                         [&](const std::string& t) {
                           std::smatch m;
                           std::string last;
                           for (auto it = std::sregex_iterator(t.begin(), t.end(), stats); it != std::sregex_iterator();
                                ++it)
                             last = (*it)[2].str();
                           return !last.empty() && std::stoi(last) >= 1;
                         },
                         5000))
      << what;
  // The match points into relay_out, so that string must not change from here on.
  std::smatch last;
  for (auto it = std::sregex_iterator(relay_out.begin(), relay_out.end(), stats); it != std::sregex_iterator(); ++it)
    last = *it;
  EXPECT_GE(std::stoi(last[1].str()), 1) << relay_out;
  EXPECT_GT(std::stoll(last[3].str()), 0) << relay_out;
}

}  // namespace
