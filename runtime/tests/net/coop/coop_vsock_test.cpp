// The co-op node's virtual sockets: numbers, binding and ephemeral ports,
// the receive queue and its limits, poll and select time-outs, the subnet
// rule with its sparse log, and datagrams between three nodes on
// 127.0.0.1 with unicast and broadcast.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ldn_kit.h"

namespace {

using namespace ldnkit;
using Clock = std::chrono::steady_clock;

// Drives the coop_vnet calls with raw numbers for families, options and flags, and expects errors
// as negative results. The fixture needs just one hosting node: deliver puts datagrams straight
// into that node under its lock, so a test decides what arrives and when. The closing test instead
// joins two stations to a host and passes datagrams between the three. A network has to exist
// first, because the subnet rule and the node's own address come from it; without one a send gives
// -51, and after finalize a new socket gives -50.
int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Uses EXPECT because ASSERT returns void and cannot stand in a function with a result. The second
// output is fetched only because the call fills both.
uint32_t own(Peer& p) {
  uint32_t a = 0, m = 0;
  EXPECT_EQ(coop_ldn_ipv4(p.node, &a, &m), 0u);
  return a;
}

// Source port 9000 is fixed, and ReceiveQueue reads it back. A dst of 0 stands for the node's own
// address, so 0 cannot be tested as a real destination here. The node's lock is held around the
// call.
void deliver(Peer& p, uint32_t src, uint16_t dport, const std::vector<uint8_t>& bytes, uint32_t dst = 0) {
  const uint32_t to = dst ? dst : own(p);
  p.locked([&] { cvnet_deliver(p.node, src, 9000, to, dport, bytes.data(), bytes.size()); });
}

// The port lies in bytes 2 and 3, high byte first: 0xC0 0x00 gives 0xC0 << 8 | 0 = 49152. An
// unbound socket reads as 0.
uint16_t port_of(Peer& p, int fd) {
  uint8_t name[16];
  uint32_t length = 0;
  EXPECT_EQ(coop_vnet_getsockname(p.node, fd, name, &length), 0);
  EXPECT_EQ(length, 16u);
  return static_cast<uint16_t>(name[2] << 8 | name[3]);
}

class CoopVsock : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
  // network being up.
  void SetUp() override { ASSERT_EQ(h.host(), 0u); }
  int udp(int type = 2) { return coop_vnet_socket(h.node, 2, type, 17); }
  // gtest builds a new fixture for each test, so each starts with a new node; that is why the
  // first socket can be expected as 256, or 0x100 in the log.
  Peer h{"host:0", 1};
};

TEST_F(CoopVsock, SocketNumbersOptionsAndFlags) {
  EXPECT_EQ(coop_vnet_socket(h.node, 23, 2, 0), -50) << "not IPv4";
  EXPECT_EQ(coop_vnet_socket(h.node, 2, 1, 0), -50) << "not datagrams";
  EXPECT_EQ(coop_vnet_socket(h.node, 2, 2, 6), -50) << "not UDP";
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) fds.push_back(udp());
  // Numbers run from 256 to 287, lowest first, which fixes the range that the checks on 255 and
  // 288 bracket.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fds[i], 256 + i);
  EXPECT_EQ(udp(), -24) << "the 33rd socket";
  EXPECT_TRUE(coop_vnet_is(h.node, 270));
  EXPECT_EQ(coop_vnet_close(h.node, 270), 0);
  EXPECT_FALSE(coop_vnet_is(h.node, 270));
  EXPECT_EQ(coop_vnet_close(h.node, 270), -9);
  // The other 31 sockets are still open, so 270 is the one number free. Bit 29 beside type 2 asks
  // for a non-blocking socket.
  EXPECT_EQ(udp(2 | 1 << 29), 270) << "a closed number is taken again";
  // Command 3 reads the flags: 2 is there from the start, and the non-blocking bit 4 makes it 6.
  EXPECT_EQ(coop_vnet_fcntl(h.node, 270, 3, 0), 6) << "made non-blocking by its type";
  EXPECT_FALSE(coop_vnet_is(h.node, 255));
  EXPECT_FALSE(coop_vnet_is(h.node, 288));

  const int fd = 256;
  EXPECT_EQ(coop_vnet_fcntl(h.node, fd, 3, 0), 2);
  // Command 4 sets the flags. Passing 4 alone still reads back as 6, so the base 2 is kept.
  EXPECT_EQ(coop_vnet_fcntl(h.node, fd, 4, 4), 0);
  EXPECT_EQ(coop_vnet_fcntl(h.node, fd, 3, 0), 6);
  EXPECT_EQ(coop_vnet_fcntl(h.node, 300, 3, 0), -9);

  uint8_t out[8];
  uint32_t length = sizeof out;
  const uint8_t on[4] = {1, 0, 0, 0};
  ASSERT_EQ(coop_vnet_setsockopt(h.node, fd, 0xFFFF, 0x20, on, 4), 0);
  EXPECT_TRUE(h.logged("sock: SetSockOpt(0x100, level 0xffff, option 0x20, 4 bytes, 0x1): SO_BROADCAST"));
  ASSERT_EQ(coop_vnet_getsockopt(h.node, fd, 0xFFFF, 0x20, out, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(coopkit::get32(out), 1u);
  // length is both input and output; it still holds the 4 from the previous call, which is enough
  // room for this answer.
  ASSERT_EQ(coop_vnet_getsockopt(h.node, fd, 0xFFFF, 0x1008, out, &length), 0);
  EXPECT_EQ(coopkit::get32(out), 2u) << "SO_TYPE";
  EXPECT_EQ(coop_vnet_setsockopt(h.node, fd, 6, 1, on, 4), 0) << "any option is accepted";
  EXPECT_EQ(coop_vnet_getsockopt(h.node, 301, 0xFFFF, 0x20, out, &length), -9);

  // fds still lists 270, which now names the reopened socket, so the loop closes all 32.
  for (int f : fds) coop_vnet_close(h.node, f);
  coop_ldn_finalize(h.node);
  EXPECT_EQ(coop_vnet_socket(h.node, 2, 2, 0), -50) << "local wireless not initialised";
}

TEST_F(CoopVsock, BindAndEphemeralPorts) {
  const uint32_t me = own(h);
  const int a = udp(), b = udp(), c = udp(), d = udp();
  const auto any7000 = sa(0, 7000);
  EXPECT_EQ(coop_vnet_bind(h.node, a, any7000.data(), 4), -22) << "a short address";
  EXPECT_EQ(coop_vnet_bind(h.node, a, nullptr, 16), -22);
  EXPECT_EQ(coop_vnet_bind(h.node, 299, any7000.data(), 16), -9);
  ASSERT_EQ(coop_vnet_bind(h.node, a, any7000.data(), 16), 0);
  // The same port again on the same socket gives -22, not -48: the socket's own state is checked
  // before the port's holder.
  EXPECT_EQ(coop_vnet_bind(h.node, a, any7000.data(), 16), -22) << "bound already";
  EXPECT_EQ(coop_vnet_bind(h.node, b, any7000.data(), 16), -48) << "the port is held";
  // me + 5 is another address than the node's own, hence -49 and not a port conflict. The failed
  // binds leave b unbound, so it can still bind below.
  const auto elsewhere = sa(me + 5, 7001);
  EXPECT_EQ(coop_vnet_bind(h.node, b, elsewhere.data(), 16), -49);
  const auto mine = sa(me, 7001);
  EXPECT_EQ(coop_vnet_bind(h.node, b, mine.data(), 16), 0);
  EXPECT_TRUE(h.logged("sock: Bind(0x101, 169.254."));

  // Unbound senders take ports from 49152 up.
  const auto to = sa(me, 7000);
  const uint8_t ping[3] = {1, 2, 3};
  EXPECT_EQ(port_of(h, c), 0);
  EXPECT_EQ(coop_vnet_sendto(h.node, c, ping, 3, 0, to.data(), 16), 3);
  EXPECT_EQ(coop_vnet_sendto(h.node, d, ping, 3, 0, to.data(), 16), 3);
  // Neither sender was bound, so the first send binds it. c sent first and gets 49152, d the next
  // one; e then continues at 49154.
  EXPECT_EQ(port_of(h, c), 49152);
  EXPECT_EQ(port_of(h, d), 49153);
  const int e = udp();
  const auto any0 = sa(0, 0);
  ASSERT_EQ(coop_vnet_bind(h.node, e, any0.data(), 16), 0);
  EXPECT_EQ(port_of(h, e), 49154) << "port 0 binds an ephemeral port";
}

TEST_F(CoopVsock, ReceiveQueue) {
  const int fd = udp();
  const auto at = sa(0, 7000);
  ASSERT_EQ(coop_vnet_bind(h.node, fd, at.data(), 16), 0);
  const uint32_t peer = own(h) + 1;
  std::vector<uint8_t> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<uint8_t>(i);
  uint8_t buf[200];
  uint8_t from[16];
  uint32_t from_length = 0;

  deliver(h, peer, 7000, hundred);
  // Flag 2 peeks: it returns the first 10 of 100 bytes and the sender's address but leaves the
  // datagram in the queue for the next read.
  EXPECT_EQ(coop_vnet_recvfrom(h.node, fd, buf, 10, 2, from, &from_length), 10) << "peek";
  EXPECT_EQ(from_length, 16u);
  EXPECT_EQ(from[1], 2);
  EXPECT_EQ(from[2] << 8 | from[3], 9000);
  EXPECT_EQ(static_cast<uint32_t>(from[4] << 24 | from[5] << 16 | from[6] << 8 | from[7]), peer);
  EXPECT_EQ(coop_vnet_recvfrom(h.node, fd, buf, 10, 0, nullptr, nullptr), 10) << "the peek left it queued";
  EXPECT_EQ(std::memcmp(buf, hundred.data(), 10), 0);
  // Flag 0x80 means do not wait, so an empty queue answers -35 at once. Bytes 10 to 99 went with
  // the read before.
  EXPECT_EQ(coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0x80, nullptr, nullptr), -35)
      << "the rest of a longer datagram is lost";

  // Another port, another bound address, an oversized datagram: dropped.
  deliver(h, peer, 7001, hundred);
  deliver(h, peer, 7000, std::vector<uint8_t>(4097));
  EXPECT_EQ(coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0x80, nullptr, nullptr), -35);

  // The 257th datagram pushes out the oldest.
  for (int i = 0; i < 257; ++i) deliver(h, peer, 7000, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  EXPECT_EQ(coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0, nullptr, nullptr), 2);
  // Each payload is its index, low byte first, since 256 does not fit in one byte. Reading 1 here
  // shows that the queue holds 256 and gave up its oldest entry.
  EXPECT_EQ(buf[0] | buf[1] << 8, 1) << "datagram 0 was dropped";
  int left = 0;
  while (coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0x80, nullptr, nullptr) == 2 && left < 300) ++left;
  // 256 queued less the one just read. The limit of 300 in the loop ends the test even if the
  // queue never ran dry.
  EXPECT_EQ(left, 255);
  EXPECT_EQ(coop_vnet_close(h.node, fd), 0);
  // 257 is the number of datagrams read out: the first one, then 1 + 255. The peek adds nothing,
  // and the wrong port and the oversized datagram do not count as drops by a full queue.
  EXPECT_TRUE(h.logged("sock: Close(0x100): 0 sent (0 broadcast), 257 received, 1 dropped by a full queue"));
  EXPECT_EQ(h.count("sock: delivered #"), 8) << "the first 8 deliveries only, below the 500th";
}

TEST_F(CoopVsock, BlockingReceiveEndsWithTheDeliveryOrTheClose) {
  const int fd = udp();
  const auto at = sa(0, 7000);
  ASSERT_EQ(coop_vnet_bind(h.node, fd, at.data(), 16), 0);
  // A plain integer is enough: the thread writes it and the test reads it after join, which orders
  // the two.
  int64_t got = 0;
  auto start = Clock::now();
  std::thread game([&] {
    uint8_t buf[16];
    got = coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0, nullptr, nullptr);
  });
  // Gives the thread time to block. Should it be late, the datagram waits in the queue and the
  // result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  deliver(h, own(h) + 1, 7000, {1, 2, 3, 4});
  game.join();
  EXPECT_EQ(got, 4);
  EXPECT_LT(ms_since(start), 1000);

  std::thread closing([&] {
    uint8_t buf[16];
    got = coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0, nullptr, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Closing has to wake the blocked receiver with -9; otherwise the join below would hang.
  EXPECT_EQ(coop_vnet_close(h.node, fd), 0);
  closing.join();
  EXPECT_EQ(got, -9);

  const int nb = udp();
  ASSERT_EQ(coop_vnet_fcntl(h.node, nb, 4, 4), 0);
  uint8_t buf[4];
  EXPECT_EQ(coop_vnet_recvfrom(h.node, nb, buf, sizeof buf, 0, nullptr, nullptr), -35) << "non-blocking";
}

TEST_F(CoopVsock, PollAndSelect) {
  const int fd = udp();
  const auto at = sa(0, 7000);
  ASSERT_EQ(coop_vnet_bind(h.node, fd, at.data(), 16), 0);

  // The 7 is a stale result that poll must clear for a skipped entry. Descriptor 5 lies below 256
  // and is no virtual socket.
  CVPoll items[3] = {{fd, 0x41, 0}, {-1, 0x41, 7}, {5, 0x41, 0}};
  EXPECT_EQ(coop_vnet_poll(h.node, items, 1, -1), 0) << "nothing to read, POLLOUT not asked";
  auto start = Clock::now();
  EXPECT_EQ(coop_vnet_poll(h.node, items, 1, -1), 0);
  // The limit is 90 rather than 100 to leave room for timer rounding.
  EXPECT_GE(ms_since(start), 90) << "a negative time-out waits 100 ms";
  EXPECT_LT(ms_since(start), 1000);
  start = Clock::now();
  EXPECT_EQ(coop_vnet_poll(h.node, nullptr, 0, 30), 0);
  EXPECT_GE(ms_since(start), 25);

  // The count is 1 because the bad descriptor counts as an entry with a result, while the idle
  // socket and the skipped one do not.
  EXPECT_EQ(coop_vnet_poll(h.node, items, 3, 0), 1);
  EXPECT_EQ(items[1].revents, 0) << "a negative descriptor is skipped";
  EXPECT_EQ(items[2].revents, 0x20) << "not a virtual socket";
  deliver(h, own(h) + 1, 7000, {9});
  EXPECT_EQ(coop_vnet_poll(h.node, items, 1, 0), 1);
  EXPECT_EQ(items[0].revents, 0x41);
  CVPoll out{fd, 4, 0};
  EXPECT_EQ(coop_vnet_poll(h.node, &out, 1, 0), 1);
  EXPECT_EQ(out.revents, 4);

  uint64_t r[5] = {}, w[5] = {}, e[5] = {};
  EXPECT_EQ(coop_vnet_select(h.node, -1, r, w, e, 0), -22);
  r[0] = 1;  // descriptor 0
  EXPECT_EQ(coop_vnet_select(h.node, 288, r, w, e, 0), -9);
  r[0] = 0;
  // Descriptor 256 is bit 0 of word 4. Five words of 64 bits reach to 319, enough for the 288
  // passed as the limit.
  r[fd / 64] = uint64_t{1} << (fd % 64);
  w[fd / 64] = uint64_t{1} << (fd % 64);
  // One descriptor ready in two sets counts twice.
  EXPECT_EQ(coop_vnet_select(h.node, 288, r, w, e, 0), 2) << "readable and writable";
  uint8_t buf[4];
  ASSERT_EQ(coop_vnet_recvfrom(h.node, fd, buf, sizeof buf, 0, nullptr, nullptr), 1);
  // A writable socket would end the next select at once, so the write set is emptied and, before
  // that, the queue drained.
  std::memset(w, 0, sizeof w);
  r[fd / 64] = uint64_t{1} << (fd % 64);
  start = Clock::now();
  EXPECT_EQ(coop_vnet_select(h.node, 288, r, w, e, -1), 0);
  EXPECT_GE(ms_since(start), 90);
  EXPECT_EQ(r[fd / 64], 0u) << "the result sets are written back";
}

TEST_F(CoopVsock, SendsStayInTheSubnet) {
  const int fd = udp();
  const uint8_t data[4] = {0xde, 0xad, 0xbe, 0xef};
  const auto lan = sa(ip4(192, 168, 1, 20), 7000);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(coop_vnet_sendto(h.node, fd, data, 4, 0, lan.data(), 16), -51);
  EXPECT_EQ(h.count("sock: SendTo(0x100, 4 bytes, 192.168.1.20:7000) -> -51"), 8) << "the first 8 only";
  // The address is outside the subnet as well, yet the result is -39: its length is checked before
  // the subnet. The oversized send below likewise gives -40, not -51.
  EXPECT_EQ(coop_vnet_sendto(h.node, fd, data, 4, 0, lan.data(), 4), -39);
  std::vector<uint8_t> big(4097);
  EXPECT_EQ(coop_vnet_sendto(h.node, fd, big.data(), big.size(), 0, lan.data(), 16), -40);
  EXPECT_EQ(coop_vnet_sendto(h.node, 299, data, 4, 0, lan.data(), 16), -9);
  // Setting the last byte to 255 turns the node's own address into its subnet's broadcast.
  const auto sub = sa(own(h) | 255, 7000);
  EXPECT_EQ(coop_vnet_sendto(h.node, fd, data, 4, 0, sub.data(), 16), 4) << "the subnet broadcast";
  EXPECT_TRUE(h.logged("sock: broadcast #1 on 0x100, 4 bytes to 169.254."));
  EXPECT_TRUE(h.logged(":7000 (SO_BROADCAST not set): deadbeef"));
  ASSERT_EQ(coop_ldn_destroy_network(h.node), 0u);
  EXPECT_EQ(coop_vnet_sendto(h.node, fd, data, 4, 0, sub.data(), 16), -51) << "without a network";
}

// Three processes' worth of nodes: unicast both ways and a broadcast
// without SO_BROADCAST that reaches everyone but its sender.
TEST(CoopVsockNodes, ThreeNodesExchangeDatagrams) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  // The join mode names the host's listening port, so the host must be up before the stations are
  // built.
  Peer a(join_mode(h.listen_port()), 2), b(join_mode(h.listen_port()), 3);
  ASSERT_EQ(a.station(), 0u);
  ASSERT_EQ(a.join(), 0u) << a.dump();
  ASSERT_EQ(b.station(), 0u);
  ASSERT_EQ(b.join(), 0u) << b.dump();
  Peer* peers[3] = {&h, &a, &b};
  int fds[3];
  const auto at = sa(0, 7000);
  for (int i = 0; i < 3; ++i) {
    fds[i] = coop_vnet_socket(peers[i]->node, 2, 2, 0);
    ASSERT_EQ(coop_vnet_bind(peers[i]->node, fds[i], at.data(), 16), 0);
  }
  // Waits up to 3 seconds for a datagram at peer i (0 host, 1 a, 2 b), then reads it without
  // waiting. False means a time-out or a failed read; text and src are then left alone.
  auto next = [&](int i, std::string* text, uint32_t* src) {
    CVPoll p{fds[i], 1, 0};
    if (coop_vnet_poll(peers[i]->node, &p, 1, 3000) != 1) return false;
    uint8_t buf[64];
    uint8_t from[16];
    uint32_t length = 0;
    const int64_t n = coop_vnet_recvfrom(peers[i]->node, fds[i], buf, sizeof buf, 0x80, from, &length);
    if (n < 0) return false;
    text->assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    *src = static_cast<uint32_t>(from[4] << 24 | from[5] << 16 | from[6] << 8 | from[7]);
    return true;
  };
  const uint32_t ha = own(h), aa = own(a), ba = own(b);
  std::string text;
  uint32_t src = 0;

  const auto to_host = sa(ha, 7000);
  ASSERT_EQ(coop_vnet_sendto(a.node, fds[1], reinterpret_cast<const uint8_t*>("from a"), 6, 0, to_host.data(), 16), 6);
  ASSERT_TRUE(next(0, &text, &src)) << h.dump();
  EXPECT_EQ(text, "from a");
  EXPECT_EQ(src, aa);
  const auto to_b = sa(ba, 7000);
  ASSERT_EQ(coop_vnet_sendto(h.node, fds[0], reinterpret_cast<const uint8_t*>("to b"), 4, 0, to_b.data(), 16), 4);
  ASSERT_TRUE(next(2, &text, &src));
  EXPECT_EQ(text, "to b");
  EXPECT_EQ(src, ha);
  ASSERT_EQ(coop_vnet_sendto(b.node, fds[2], reinterpret_cast<const uint8_t*>("b to a"), 6, 0,
                             sa(aa, 7000).data(), 16),
            6);
  ASSERT_TRUE(next(1, &text, &src)) << "station to station through the host";
  EXPECT_EQ(text, "b to a");
  EXPECT_EQ(src, ba);

  const auto all = sa(0xFFFFFFFF, 7000);
  ASSERT_EQ(coop_vnet_sendto(a.node, fds[1], reinterpret_cast<const uint8_t*>("everyone"), 8, 0, all.data(), 16), 8);
  ASSERT_TRUE(next(0, &text, &src));
  EXPECT_EQ(text, "everyone");
  ASSERT_TRUE(next(2, &text, &src));
  EXPECT_EQ(text, "everyone");
  EXPECT_EQ(src, aa);
  // a's queue was emptied by the read of "b to a", so anything arriving within these 200 ms could
  // only be its own broadcast.
  CVPoll p{fds[1], 1, 0};
  EXPECT_EQ(coop_vnet_poll(a.node, &p, 1, 200), 0) << "the sender hears nothing back";
  EXPECT_TRUE(a.logged("(SO_BROADCAST not set)"));
}

}  // namespace
