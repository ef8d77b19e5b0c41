// The co-op platform shims on 127.0.0.1: result conventions, no SIGPIPE,
// the poll cap, port choice, and the test seams (clock and impairment).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "net/node/cplat.h"

namespace {

using namespace zolt::coop;

constexpr uint32_t kLo = 0x7F000001;

std::atomic<int> g_sigpipes{0};
void on_sigpipe(int) { ++g_sigpipes; }

// Waits (bounded) until the descriptor polls with one of the wanted bits.
bool wait_for(int fd, uint32_t wanted, int ms = 2000) {
  // Each round is charged 10 ms however soon the poll returns, so 2000 allows 200 polls at most.
  for (int waited = 0; waited < ms; waited += 10) {
    CPollItem it{fd, wanted, 0};
    // An error ends the wait with true as well, so true means the descriptor has news; the
    // caller's next call tells success from failure.
    if (cplat_poll(&it, 1, 10) > 0 && (it.got & (wanted | kPollError))) return true;
  }
  return false;
}

// A connected loopback pair. gtest's fatal assertions can't be used in a constructor, so a failed
// step leaves its descriptor at -1 for the test to check.
struct TcpPair {
  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;
  TcpPair() {
    listener = cplat_tcp_listen(kLo, 0, &port);
    if (listener < 0) return;
    client = cplat_tcp_connect(kLo, port);
    if (!wait_for(listener, kPollRead)) return;
    server = cplat_tcp_accept(listener, nullptr, nullptr);
    wait_for(client, kPollWrite);
  }
  // Closes whatever the fields hold. A test that closes one side itself must set that field to -1,
  // or the number would be closed twice and might by then belong to another descriptor.
  ~TcpPair() {
    cplat_close(listener);
    cplat_close(client);
    cplat_close(server);
  }
};

TEST(CoopPlat, TcpConnectAcceptSendAndReceive) {
  TcpPair p;
  ASSERT_GE(p.listener, 0);
  ASSERT_NE(p.port, 0);
  ASSERT_GE(p.client, 0);
  ASSERT_GE(p.server, 0);
  EXPECT_EQ(cplat_tcp_connected(p.client), 1);
  char buf[16];
  EXPECT_EQ(cplat_recv(p.server, buf, sizeof buf), -1) << "nothing there yet";
  EXPECT_EQ(cplat_send(p.client, "hello", 5), 5);
  ASSERT_TRUE(wait_for(p.server, kPollRead));
  EXPECT_EQ(cplat_recv(p.server, buf, sizeof buf), 5);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  uint32_t addr = 0;
  uint16_t port = 0;
  EXPECT_EQ(cplat_tcp_accept(p.listener, &addr, &port), -1) << "no second connection pending";
  cplat_close(p.client);
  p.client = -1;
  ASSERT_TRUE(wait_for(p.server, kPollRead));
  EXPECT_EQ(cplat_recv(p.server, buf, sizeof buf), 0) << "the peer's close reads as 0";
}

TEST(CoopPlat, AcceptReportsThePeer) {
  uint16_t port = 0;
  const int l = cplat_tcp_listen(kLo, 0, &port);
  ASSERT_GE(l, 0);
  const int c = cplat_tcp_connect(kLo, port);
  ASSERT_TRUE(wait_for(l, kPollRead));
  uint32_t addr = 0;
  uint16_t peer = 0;
  const int s = cplat_tcp_accept(l, &addr, &peer);
  ASSERT_GE(s, 0);
  EXPECT_EQ(addr, kLo);
  EXPECT_NE(peer, 0);
  cplat_close(s);
  cplat_close(c);
  cplat_close(l);
}

TEST(CoopPlat, ConnectToAClosedPortFailsOnceWritable) {
  uint16_t port = 0;
  const int l = cplat_tcp_listen(kLo, 0, &port);
  cplat_close(l);  // the port is free again, nobody listens
  const int c = cplat_tcp_connect(kLo, port);
  if (c < 0) return;  // refused at once is also a failed connect
  // A refused connect also ends the wait, so readiness alone proves nothing; cplat_tcp_connected
  // gives the verdict.
  ASSERT_TRUE(wait_for(c, kPollWrite));
  EXPECT_EQ(cplat_tcp_connected(c), -1);
  cplat_close(c);
}

TEST(CoopPlat, SendOnAResetConnectionGivesMinusTwoWithoutSigpipe) {
  struct sigaction sa{}, old{};
  // SIGPIPE's default action would end the whole test process; a counting handler turns a stray
  // signal into a failed expectation.
  sa.sa_handler = on_sigpipe;
  sigaction(SIGPIPE, &sa, &old);
  g_sigpipes = 0;
  {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    // Linger on with a time of 0 makes close send a reset instead of the orderly end that would
    // read as 0.
    const linger lg{1, 0};  // close with a reset
    ASSERT_EQ(::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    cplat_close(p.server);
    p.server = -1;
    ASSERT_TRUE(wait_for(p.client, kPollRead));
    int rc = 0;
    for (int i = 0; i < 50 && rc != -2; ++i) {
      rc = cplat_send(p.client, "x", 1);
      if (rc != -2) cplat_sleep_ns(10 * 1000000);
    }
    EXPECT_EQ(rc, -2);
    // Sending again matters: once the reset has been reported, later writes meet a broken pipe,
    // the error that normally raises SIGPIPE.
    EXPECT_EQ(cplat_send(p.client, "x", 1), -2);
  }
  EXPECT_EQ(g_sigpipes.load(), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(CoopPlat, UdpPortsTakenOrChosen) {
  uint16_t port = 0;
  const int a = cplat_udp_open(kLo, 0, &port);
  ASSERT_GE(a, 0);
  ASSERT_NE(port, 0) << "port 0 reports the one the system chose";
  uint16_t again = 1;
  EXPECT_EQ(cplat_udp_open(kLo, port, &again), -1) << "a taken port";
  int size = 0;
  socklen_t len = sizeof size;
  ASSERT_EQ(::getsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  EXPECT_GE(size, 1 << 20);  // Linux reports twice what was set, capped by rmem_max
  cplat_close(a);
}

TEST(CoopPlat, DatagramsTravelAndReportTheirSource) {
  uint16_t pa = 0, pb = 0;
  const int a = cplat_udp_open(kLo, 0, &pa);
  const int b = cplat_udp_open(kLo, 0, &pb);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  char buf[64];
  EXPECT_EQ(cplat_recvfrom(b, buf, sizeof buf, nullptr, nullptr), -1);
  // Success is 0 here, not the byte count that cplat_send returns for a stream.
  EXPECT_EQ(cplat_sendto(a, "datagram", 8, kLo, pb), 0);
  ASSERT_TRUE(wait_for(b, kPollRead));
  uint32_t from = 0;
  uint16_t from_port = 0;
  EXPECT_EQ(cplat_recvfrom(b, buf, sizeof buf, &from, &from_port), 8);
  EXPECT_EQ(from, kLo);
  EXPECT_EQ(from_port, pa);
  cplat_close(a);
  cplat_close(b);
}

TEST(CoopPlat, PollLooksAtTheFirst64ItemsOnly) {
  uint16_t port = 0;
  const int s = cplat_udp_open(kLo, 0, &port);
  ASSERT_GE(s, 0);
  // The socket sends one datagram to itself and leaves it unread, so it stays readable for every
  // item that names it.
  ASSERT_EQ(cplat_sendto(s, "x", 1, kLo, port), 0);
  ASSERT_TRUE(wait_for(s, kPollRead));
  // 0xDEAD is a marker: items 64 to 69 must still hold it, which shows that the poll left them
  // untouched instead of clearing them.
  std::vector<CPollItem> items(70, CPollItem{s, kPollRead, 0xDEAD});
  EXPECT_EQ(cplat_poll(items.data(), 70, 100), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(items[i].got, kPollRead) << i;
  for (int i = 64; i < 70; ++i) EXPECT_EQ(items[i].got, 0xDEADu) << i;
  CPollItem bad{9999, kPollRead, 0};
  EXPECT_EQ(cplat_poll(&bad, 1, 0), 1);
  EXPECT_EQ(bad.got, kPollError) << "an invalid descriptor reports an error";
  cplat_close(s);
}

TEST(CoopPlat, ImpairedSocketsCutDropRepeatAndReorder) {
  {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    CImpair cut;
    cut.tcp_write_max = 1;
    cplat_test_impair(&cut);
    EXPECT_EQ(cplat_send(p.client, "abc", 3), 1);
    cplat_test_impair(nullptr);
    EXPECT_EQ(cplat_send(p.client, "bc", 2), 2);
  }
  // Each case sends 1 to 5 and acts on every second one. Dropping loses 2 and 4; repeating doubles
  // them; swapping holds 2 back until 3 has gone and 4 until 5 has, giving 1, 3, 2, 5, 4. The odd
  // count means no held datagram is left over at the end.
  struct Case {
    const char* name;
    CImpair impair;
    std::vector<uint8_t> received;
  } cases[] = {
      {"drop_every_2", {0, 2, 0, 0}, {1, 3, 5}},
      {"repeat_every_2", {0, 0, 2, 0}, {1, 2, 2, 3, 4, 4, 5}},
      {"swap_every_2", {0, 0, 0, 2}, {1, 3, 2, 5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t pa = 0, pb = 0;
    const int a = cplat_udp_open(kLo, 0, &pa);
    const int b = cplat_udp_open(kLo, 0, &pb);
    // The setting names no socket, so it is put on just around the sends and cleared before
    // anything is received.
    cplat_test_impair(&c.impair);
    for (uint8_t i = 1; i <= 5; ++i) cplat_sendto(a, &i, 1, kLo, pb);
    cplat_test_impair(nullptr);
    std::vector<uint8_t> got;
    for (int tries = 0; tries < 100 && got.size() < c.received.size(); ++tries) {
      uint8_t x = 0;
      if (cplat_recvfrom(b, &x, 1, nullptr, nullptr) == 1) {
        got.push_back(x);
      } else {
        wait_for(b, kPollRead, 20);
      }
    }
    uint8_t extra = 0;
    // Leaves a surplus datagram time to arrive; without the pause the -1 below could come too
    // early to prove anything.
    cplat_sleep_ns(5 * 1000000);
    EXPECT_EQ(cplat_recvfrom(b, &extra, 1, nullptr, nullptr), -1) << "nothing more";
    EXPECT_EQ(got, c.received);
    cplat_close(a);
    cplat_close(b);
  }
}

int64_t fixed_clock(void* ctx) { return *static_cast<int64_t*>(ctx); }

TEST(CoopPlat, ClockCanBeTheTestsOwn) {
  const int64_t real = cplat_now_ms();
  EXPECT_GT(real, 0);
  int64_t now = 123456789;
  cplat_test_set_clock(fixed_clock, &now);
  EXPECT_EQ(cplat_now_ms(), 123456789);
  now += 10000;
  EXPECT_EQ(cplat_now_ms(), 123466789);
  cplat_test_set_clock(nullptr, nullptr);
  EXPECT_GE(cplat_now_ms(), real);
  EXPECT_LT(cplat_now_ms(), real + 60000);
}

TEST(CoopPlat, RouteProbeAndLocalAddresses) {
  cplat_set_route_probe(kLo);
  uint32_t out = 0;
  ASSERT_EQ(cplat_route_ip(&out), 0);
  EXPECT_EQ(out, kLo);
  CLocalAddr items[16];
  const int n = cplat_local_addrs(items, 16, 0);
  ASSERT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(items[i].address >> 24, 127u) << "loopback is left out";
    EXPECT_EQ(items[i].is_public, 0u);
  }
  EXPECT_EQ(cplat_local_addrs(items, 0, 0), 0);
}

TEST(CoopPlat, ThreadsSleepAndRandomBytes) {
  std::atomic<int> ran{0};
  CThread t;
  ASSERT_EQ(cplat_thread_start(&t, [](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &ran), 0);
  cplat_thread_join(&t);
  EXPECT_EQ(ran.load(), 1);
  const int64_t t0 = cplat_now_ms();
  cplat_sleep_ns(15 * 1000000);
  cplat_sleep_ns(0);
  cplat_sleep_ns(-5);
  EXPECT_GE(cplat_now_ms() - t0, 14);
  uint8_t a[32] = {}, b[32] = {};
  // Both buffers start as zeroes, so a source that wrote nothing would leave them equal and fail
  // the comparison.
  cplat_random(a, sizeof a);
  cplat_random(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  CMutex m;
  cplat_mutex_init(&m);
  cplat_lock(&m);
  // The thread that holds the lock tries again and must be refused, so the mutex may not be
  // recursive.
  EXPECT_FALSE(cplat_trylock(&m));
  cplat_unlock(&m);
  EXPECT_TRUE(cplat_trylock(&m));
  cplat_unlock(&m);
}

}  // namespace
