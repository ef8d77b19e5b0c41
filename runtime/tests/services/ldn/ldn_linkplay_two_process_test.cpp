// Link-play between two game processes through a relay on 127.0.0.1 that
// the test runs: the host creates a room, the station scans and joins, the
// host's change bytes show it, the station's datagram waits for the host's
// read of the node table, the host leaving sends the station to state 4 with
// reason 3, and Finalize while hosting answers 0. Every wait is bounded.
#include <filesystem>

#include "net/relay/server.h"
#include "services/ldn/backends.h"
#include "two_process_kit.h"

namespace {

using namespace twoproc;
namespace fs = std::filesystem;

// Plays whole link-play sessions between forked game processes, each driving its own Game through
// numbered IPC commands while the parent test conducts. One-letter messages over pipes order the
// steps: a child reports a stage, and the parent passes the word on or starts the next child. In
// the first test the parent runs the relay, in the second the first auto host provides it. The
// children's exit codes are the final verdict. Both offsets lie in the guest scratch memory: a
// 1152-byte NetworkInfo at 0x600 ends at 0xA80, below the change bytes at 0xB00.
constexpr uint64_t kInfoAt = 0x600, kUpdateAt = 0xB00;

std::string server_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Builds CreateNetwork's raw input: 68 bytes of SecurityConfig, the 48-byte UserConfig at 68, and
// the 32-byte NetworkConfig at 120. Within the last, offset 18 holds the node limit, here 4, and
// offset 20 the version, which the station repeats in its Connect.
std::vector<uint8_t> create_raw() {
  std::vector<uint8_t> raw(152, 0);
  raw[0] = 1;
  std::memcpy(raw.data() + 68, "host", 4);
  raw[120] = 0x34;
  raw[120 + 18] = 4;
  raw[120 + 20] = 1;
  return raw;
}

int host_process(const std::string& dir, uint16_t relay, int in, int out) {
  // Kept in a named local because the settings below hold a pointer into it.
  const std::string server = server_of(relay);
  Game g(dir, "off", "11111111111111111111111111111111", false, nullptr,
         {{"protocol", "linkplay"}, {"server", server.c_str()}, {"udp", "off"}});
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(200)).result != 0) g.fail("OpenAccessPoint");
  const auto raw = create_raw();
  // Starts as a failure so that the loop runs; up to 20 tries with 100 ms pauses give the relay
  // connection about two seconds to come up.
  uint32_t created = 1;
  for (int i = 0; i < 20 && created != 0; ++i) {
    created = g.call(IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result;
    if (created != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (created != 0 || g.state() != 3) g.fail("CreateNetwork");
  Sock s(g);
  if (!s.open(0x20000002) || s.number() >= 128) g.fail("a stack socket on the host");
  // Sent only once the socket is open: the parent starts the station on this letter, so its
  // datagram finds a receiver.
  say(out, 'R');
  if (!wait_byte(in, 'J', 20000)) g.fail("no word from the station");

  // Before the host has read a node table listing the station, its
  // datagram is held (or not there yet): nothing to read.
  std::string got;
  // This has to come before the first command 101, since that read is what releases the datagram.
  // A result of 11 means nothing to read, 0 a datagram taken.
  if (s.try_receive(&got) != 11) g.fail("the station's datagram came before the host read the node table");
  // The same memory as scratch_address() + kUpdateAt, seen from the test's side.
  uint8_t* update = g.scratch() + kUpdateAt;
  bool seen = false;
  g.until(
      [&] {
        const IpcReply r = g.call(IpcRequest::cmif(101)
                                      .b(g.scratch_address() + kInfoAt, 1152)
                                      .b(g.scratch_address() + kUpdateAt, 64));
        // Each node has 8 bytes with its change byte first, so update[8] belongs to node 1 and bit
        // 0 says it appeared. A read uses the change up, so seen latches it: a read giving 1 may
        // be followed by one giving 0.
        seen = seen || (r.result == 0 && (update[8] & 1) != 0);
        return seen;
      },
      5000);
  if (!seen) g.fail("GetNetworkInfoLatestUpdate never showed the station");
  // Polled, because the datagram need not be there the moment the read returns.
  if (!g.until([&] { return s.try_receive(&got) == 0; }, 2000) || got != "hello host")
    g.fail("the station's datagram did not arrive after the read");
  if (g.call(IpcRequest::cmif(204)).result != 0 || g.state() != 2) g.fail("DestroyNetwork");
  say(out, 'D');
  // Waiting here keeps the host from opening a new room before the station has checked its state
  // and reason.
  if (!wait_byte(in, 'E', 15000)) g.fail("the station did not see the host leave");

  // Finalize while hosting, then start again on the same relay.
  if (g.call(IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result != 0) g.fail("CreateNetwork again");
  // Finalize comes straight from state 3, with no DestroyNetwork before it, and must still end in
  // state 0.
  if (g.call(IpcRequest::cmif(401)).result != 0 || g.state() != 0) g.fail("Finalize while hosting");
  if (g.call(IpcRequest::cmif(400)).result != 0 || g.state() != 1) g.fail("Initialize after Finalize");
  g.call(IpcRequest::cmif(401));
  return 0;
}

int join_process(const std::string& dir, uint16_t relay, int in, int out) {
  const std::string server = server_of(relay);
  Game g(dir, "off", "22222222222222222222222222222222", false, nullptr,
         {{"protocol", "linkplay"}, {"server", server.c_str()}, {"udp", "off"}});
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(300)).result != 0) g.fail("OpenStation");
  // Eight raw bytes carry no scan filter, so the room is listed whatever its ids are.
  const uint8_t raw8[8] = {};
  uint32_t found = 0;
  for (int i = 0; i < 30 && found == 0; ++i) {
    const IpcReply r = g.call(IpcRequest::cmif(102).bytes(raw8, 8).b(g.scratch_address() + kInfoAt, 1152));
    // A failed Scan counts as an empty one, so both are retried, up to 30 times.
    found = r.result == 0 ? r.u32(0) : 0;
    if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Exactly one, since this relay serves just the one host of this test.
  if (found != 1) g.fail("Scan did not list the room");
  if (std::memcmp(g.scratch() + kInfoAt + 16, "brvR", 4) != 0) g.fail("the room's session id");
  std::vector<uint8_t> connect(120, 0);
  connect[0] = 1;
  std::memcpy(connect.data() + 68, "station", 7);
  // Connect's version sits at 116 and matches the 1 the host wrote at 120 + 20.
  connect[116] = 1;
  const IpcReply c =
      g.call(IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(g.scratch_address() + kInfoAt, 1152));
  if (c.result != 0 || g.state() != 5) g.fail("Connect");
  const uint32_t own = own_address(g);
  Sock s(g);
  if (!s.open(0x20000002)) g.fail("a stack socket on the station");
  // The host is node 0 and has last octet 1, so a station at x.y.z.2 sends to x.y.z.1.
  if (!s.send_to((own & 0xFFFFFF00u) | 1, "hello host")) g.fail("SendTo the host");
  // Said after the send, so the datagram is already on its way when the host checks that it is
  // being held.
  say(out, 'J');
  if (!wait_byte(in, 'D', 20000)) g.fail("the host did not leave");
  // The host's leave travels through the relay, so state 4 may come later than the letter 'D'.
  if (!g.until([&] { return g.state() == 4; }, 5000)) g.fail("still in the room");
  if ((g.call(IpcRequest::cmif(3)).u32(0) & 0xFFFF) != 3) g.fail("disconnect reason");
  say(out, 'E');
  g.call(IpcRequest::cmif(401));
  return 0;
}

TEST(LinkplayTwoProcesses, HostAndStationThroughARelay) {
#if defined(__SANITIZE_THREAD__)
  // The game processes are forked from this test while its relay's threads
  // run; ThreadSanitizer's thread table does not come through such a fork.
  GTEST_SKIP() << "under ThreadSanitizer: a fork of a process that runs threads";
#endif
  // The process id in the name keeps parallel runs out of each other's directories.
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t ? t : "/tmp") + "/linkplay_2p_" + std::to_string(::getpid());
  fs::create_directories(dir);
  zolt::vnet::RelayServerOptions o;
  o.port = free_port();
  o.bind_ip = 0x7F000001u;
  o.udp = false;
  std::string error;
  bool in_use = false;
  auto relay = zolt::vnet::RelayServer::start(o, &error, &in_use);
  ASSERT_NE(relay, nullptr) << error;
  const uint16_t port = relay->port();
  // One absolute deadline serves both reaps, so together they cannot wait 50 seconds each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  Child host = spawn([&](int in, int out) { return host_process(dir, port, in, out); });
  ASSERT_GT(host.pid, 0);
  // The station starts only when the room exists, which leaves its scan just the relay's delay to
  // cover.
  ASSERT_TRUE(wait_byte(host.from, 'R', 20000)) << "the host did not create its room";
  Child join = spawn([&](int in, int out) { return join_process(dir, port, in, out); });
  ASSERT_GT(join.pid, 0);
  // These waits use EXPECT, so after a failure the other child still gets its letter and both are
  // reaped.
  EXPECT_TRUE(wait_byte(join.from, 'J', 20000)) << "the station did not join";
  say(host.to, 'J');
  EXPECT_TRUE(wait_byte(host.from, 'D', 15000)) << "the host did not see the station and its datagram";
  say(join.to, 'D');
  EXPECT_TRUE(wait_byte(join.from, 'E', 15000)) << "the station did not see the host leave";
  say(host.to, 'E');
  EXPECT_EQ(reap(join, deadline), 0) << "station";
  EXPECT_EQ(reap(host, deadline), 0) << "host";
  // Stopped after both children are done, because the host creates a second room after 'E'.
  relay->stop();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Tests a port by binding it on all addresses and closing again. Nothing stays reserved, so the
// answer describes that moment only.
bool port_free(uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const int on = 1;  // a closed connection waiting out its time does not hold the port
  // Left off for UDP, where Linux can let two sockets with this option share a port and a taken
  // one could pass as free.
  if (fd >= 0 && type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port free for TCP and UDP alike: the auto relay takes both, and other
// runs of this suite on the machine must not meet this one's relay.
uint16_t free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t n = sizeof a;
    // The port in a is still zero, which asks the kernel to choose one; getsockname then tells
    // which.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    // Closed before the probes below, which would otherwise collide with this very socket.
    if (fd >= 0) ::close(fd);
    const uint16_t port = ntohs(a.sin_port);
    if (bound && port != 0 && port_free(port, SOCK_STREAM) && port_free(port, SOCK_DGRAM)) return port;
  }
  // Zero means that 50 tries found no common port; the caller has to check for it.
  return 0;
}

// An auto host: its own relay on the auto port (on 127.0.0.1 here), or the one there.
int auto_host(const std::string& dir, uint16_t port, const char* uid, bool first, int in, int out) {
  Game g(dir, "off", uid, false, nullptr, {{"protocol", "linkplay"}, {"server", "auto"}, {"udp", "off"}});
  // Set in the child after the fork and before Initialize, so the overrides stay within this
  // process and are in place for its first command.
  zolt::services::linkplay_detail::set_hosting_address(0x7F000001u);
  zolt::services::linkplay_detail::set_relay_port(port);
  const std::string relay = "127.0.0.1:" + std::to_string(port);
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(200)).result != 0) g.fail("OpenAccessPoint");
  const auto raw = create_raw();
  if (g.call(IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result != 0 || g.state() != 3)
    g.fail("CreateNetwork");
  const std::string log = g.log();
  // The log shows which relay was used: both hosts must name the same address, which proves that
  // they share one.
  if (log.find("ldn: auto: rooms go through the relay at " + relay) == std::string::npos)
    g.fail(("not on the relay at " + relay).c_str());
  if (!first && log.find("(the launcher's relay or another game): hosting on that relay") == std::string::npos)
    g.fail("the second host did not say it hosts on the other relay");
  say(out, 'R');
  // The host stays up until told to end, as the rooms must last through the visitor's scan and the
  // first host's process carries the relay.
  if (!wait_byte(in, 'E', 20000)) g.fail("no word to end");
  g.call(IpcRequest::cmif(401));
  return 0;
}

// An auto visitor: the LAN search (sent to 127.0.0.1 only) finds the relay,
// its scan lists both rooms, and it joins one.
int auto_visitor(const std::string& dir, uint16_t port, int out) {
  Game g(dir, "off", "33333333333333333333333333333333", false, nullptr,
         {{"protocol", "linkplay"}, {"server", "auto"}, {"udp", "off"}});
  zolt::services::linkplay_detail::set_search_targets({0x7F000001u});
  zolt::services::linkplay_detail::set_relay_port(port);
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(300)).result != 0) g.fail("OpenStation");
  const uint8_t raw8[8] = {};
  uint32_t found = 0;
  for (int i = 0; i < 10 && found < 2; ++i) {
    // Room for two records, 0x600 to 0xF00. That runs over kUpdateAt, which the visitor does not
    // use.
    const IpcReply r = g.call(IpcRequest::cmif(102).bytes(raw8, 8).b(g.scratch_address() + kInfoAt, 2 * 1152));
    found = r.result == 0 ? r.u32(0) : 0;
    if (found < 2) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (found != 2) g.fail("the LAN scan did not list both rooms");
  // The " (" after the port pins the whole number, so port 4000 would not match a line about
  // 40001.
  if (g.log().find("ldn: Zaza Duze host 127.0.0.1:" + std::to_string(port) + " (") == std::string::npos)
    g.fail("the relay was not listed");
  std::vector<uint8_t> connect(120, 0);
  connect[0] = 1;
  std::memcpy(connect.data() + 68, "visitor", 7);
  connect[116] = 1;
  const IpcReply c =
      g.call(IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(g.scratch_address() + kInfoAt, 1152));
  if (c.result != 0 || g.state() != 5) g.fail("Connect to a room the LAN scan found");
  say(out, 'V');
  g.call(IpcRequest::cmif(401));
  return 0;
}

TEST(LinkplayTwoProcesses, TheSecondAutoHostUsesTheFirstsRelay) {
  const uint16_t port = free_port();
  ASSERT_NE(port, 0) << "no port free for both TCP and UDP";
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t ? t : "/tmp") + "/linkplay_auto_" + std::to_string(::getpid());
  fs::create_directories(dir);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  Child a = spawn([&](int in, int out) { return auto_host(dir, port, "11111111111111111111111111111111", true, in, out); });
  ASSERT_GT(a.pid, 0);
  // The second host must not start earlier, or it could be the one to take the port and run the
  // relay.
  ASSERT_TRUE(wait_byte(a.from, 'R', 20000)) << "the first host did not create its room";
  Child b = spawn([&](int in, int out) { return auto_host(dir, port, "22222222222222222222222222222222", false, in, out); });
  ASSERT_GT(b.pid, 0);
  EXPECT_TRUE(wait_byte(b.from, 'R', 20000)) << "the second host did not create its room on the first's relay";
  // Started once both rooms were waited for, since the visitor insists on finding two. It needs no
  // letters from the parent, so its input pipe is ignored.
  Child v = spawn([&](int, int out) { return auto_visitor(dir, port, out); });
  ASSERT_GT(v.pid, 0);
  EXPECT_TRUE(wait_byte(v.from, 'V', 20000)) << "the visitor did not find and join a room";
  // The visitor is reaped while both hosts still run, so its leave also happens on a live relay.
  EXPECT_EQ(reap(v, deadline), 0) << "visitor";
  // The second host hears first, because its room lives on the relay inside the first host's
  // process.
  say(b.to, 'E');
  say(a.to, 'E');
  EXPECT_EQ(reap(b, deadline), 0) << "second host";
  EXPECT_EQ(reap(a, deadline), 0) << "first host";
  fs::remove_all(dir);
}

}  // namespace
