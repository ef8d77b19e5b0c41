// The game's datagram road between two game processes on 127.0.0.1: each
// joins local wireless over "ldn:u", then sends as a game does through
// "bsd:u" (Socket, SetSockOpt, Bind, SendTo, Poll, RecvFrom) on its
// 169.254.s.x address, unicast and broadcast both ways. Every wait is
// bounded and every child is killed at its deadline.
#include <filesystem>

#include "two_process_kit.h"

namespace {

using namespace twoproc;
namespace fs = std::filesystem;

// Runs a host and a station in separate child processes and checks that two datagrams, one unicast
// and one broadcast, cross in each direction. The processes keep step through one-letter words
// that the parent passes between them: R when the host is ready, J when the station has joined and
// sent, S when the host has answered, E when the station has read its share. Data is sent before
// the word that announces it, so the receiver starts to collect with the datagrams already on
// their way. A failed step ends up as a missing word or a non-zero exit code, which the parent
// reports.
int host_process(const std::string& dir, uint16_t port, int in, int out) {
  Game g(dir, "host:" + std::to_string(port), "11111111111111111111111111111111", false, nullptr);
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(200)).result != 0) g.fail("OpenAccessPoint");
  std::vector<uint8_t> raw(152, 0);
  raw[0] = 1;
  std::memcpy(raw.data() + 68, "host", 4);
  raw[120] = 0x34;
  raw[120 + 18] = 4;
  raw[120 + 20] = 1;
  if (g.call(IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result != 0) g.fail("CreateNetwork");
  const uint32_t own = own_address(g);
  Sock s(g);
  if (!s.open() || s.number() < 256) g.fail("bsd:u socket on the host");
  // Sent only when the network and the socket are both up, so the station cannot send to a host
  // without a socket.
  say(out, 'R');
  if (!wait_byte(in, 'J', 20000)) g.fail("no word from the station");
  const uint32_t station = (own & 0xFFFFFF00u) | 2, broadcast = (own & 0xFFFFFF00u) | 255;
  // A set, because the two datagrams may arrive in either order. The text after the @ is the
  // sender's address, so a wrong source fails as well.
  const std::set<std::string> got = s.gather(2, 5000);
  const std::set<std::string> want = {"to host@" + dotted(station), "to all from the station@" + dotted(station)};
  if (got != want) g.fail("the host did not get the station's two datagrams");
  if (!s.send_to(station, "to station") || !s.send_to(broadcast, "to all from the host")) g.fail("host SendTo");
  say(out, 'S');
  // The host stays in its network until the station has read everything; leaving earlier could
  // take the network away under it.
  if (!wait_byte(in, 'E', 15000)) g.fail("the station did not finish");
  g.call(IpcRequest::cmif(401));
  return 0;
}

int join_process(const std::string& dir, uint16_t port, int in, int out) {
  Game g(dir, "join:127.0.0.1:" + std::to_string(port), "22222222222222222222222222222222", false, nullptr);
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(300)).result != 0) g.fail("OpenStation");
  const uint8_t raw8[8] = {};
  uint32_t found = 0;
  // One scan may come too early to see the host, so up to ten are made. A scan that returns an
  // error counts as nothing found.
  for (int i = 0; i < 10 && found == 0; ++i) {
    const IpcReply r = g.call(IpcRequest::cmif(102).bytes(raw8, 8).b(g.scratch_address(), 1152));
    found = r.result == 0 ? r.u32(0) : 0;
  }
  if (found != 1) g.fail("Scan did not list the network");
  std::vector<uint8_t> connect(120, 0);
  connect[0] = 1;
  std::memcpy(connect.data() + 68, "station", 7);
  connect[116] = 1;
  // Connect takes the network description from the scratch buffer that Scan filled, so nothing may
  // overwrite that buffer in between.
  if (g.call(IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(g.scratch_address(), 1152)).result != 0)
    g.fail("Connect");
  // Read only now, as the address belongs to the network just joined.
  const uint32_t own = own_address(g);
  const uint32_t host = (own & 0xFFFFFF00u) | 1, broadcast = (own & 0xFFFFFF00u) | 255;
  Sock s(g);
  if (!s.open() || s.number() < 256) g.fail("bsd:u socket on the station");
  // Both go out before J, the word that makes the host start collecting.
  if (!s.send_to(host, "to host") || !s.send_to(broadcast, "to all from the station")) g.fail("station SendTo");
  say(out, 'J');
  if (!wait_byte(in, 'S', 20000)) g.fail("the host did not answer");
  const std::set<std::string> got = s.gather(2, 5000);
  const std::set<std::string> want = {"to station@" + dotted(host), "to all from the host@" + dotted(host)};
  if (got != want) g.fail("the station did not get the host's two datagrams");
  say(out, 'E');
  g.call(IpcRequest::cmif(401));
  return 0;
}

TEST(BsdTwoProcesses, DatagramsBothWaysThroughTheSocketService) {
  const char* t = std::getenv("TMPDIR");
  // The process id keeps runs that happen at the same time out of each other's folder.
  const std::string dir = std::string(t ? t : "/tmp") + "/bsd_2p_" + std::to_string(::getpid());
  fs::create_directories(dir);
  const uint16_t port = free_port();
  // One deadline for both children, so waiting for the second does not add another 45 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  Child host = spawn([&](int in, int out) { return host_process(dir, port, in, out); });
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(wait_byte(host.from, 'R', 15000)) << "the host did not create its network";
  Child join = spawn([&](int in, int out) { return join_process(dir, port, in, out); });
  ASSERT_GT(join.pid, 0);
  // From here on failures are EXPECTs: the words still go round, and both children are reaped at
  // the end.
  EXPECT_TRUE(wait_byte(join.from, 'J', 20000)) << "the station did not join and send";
  say(host.to, 'J');
  EXPECT_TRUE(wait_byte(host.from, 'S', 15000)) << "the host did not get the station's datagrams";
  say(join.to, 'S');
  EXPECT_TRUE(wait_byte(join.from, 'E', 15000)) << "the station did not get the host's datagrams";
  say(host.to, 'E');
  // The station is reaped first, since it ends after sending E, while the host ends only when that
  // word is passed on.
  EXPECT_EQ(reap(join, deadline), 0) << "station";
  EXPECT_EQ(reap(host, deadline), 0) << "host";
  fs::remove_all(dir);
}

}  // namespace
