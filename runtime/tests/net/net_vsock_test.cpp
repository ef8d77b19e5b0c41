// The virtual socket stack, call by call against the guest's own error
// numbers (written as literals: the host's <errno.h> is not the guest's),
// and two stacks talking through held links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "net/hold_link.h"
#include "net/vsock.h"
#include "test_links.h"

namespace {

using namespace zolt::vsock;
using nettest::PairLink;
using nettest::RecordLink;
using zolt::vnet::Datagram;
using zolt::vnet::HoldLink;

// Checks the socket stack's results and error numbers, first against a recording link that shows
// what was sent. Incoming datagrams are put in with inbound, so most tests need neither a second
// stack nor a network. Later tests join two stacks through held links, follow the process-wide
// stack across a change of link, and read the log file back. A stack takes its own address from
// its link, so setting that to 0 stands for having no room. Tests with a blocked receiver end it
// by a datagram, a time-out, a shutdown or a close.
constexpr uint32_t kOwn = 0xA9FE0403u;  // 169.254.4.3
constexpr uint32_t kPeer = 0xA9FE0401u;
constexpr uint32_t kRoomCast = 0xA9FE04FFu;

uint32_t err(Ret r) { return ret_errno(r); }

// The link is declared before the stack because members are initialised in order and the stack is
// built from it.
struct StackTest : ::testing::Test {
  std::shared_ptr<RecordLink> link = std::make_shared<RecordLink>(kOwn);
  Stack stk{link};

  // A type may carry the non-blocking bit 0x20000000 beside 2. Ret packs a value and an error, so
  // the error is checked before the value is used.
  int open(int type = 2) {
    const Ret r = stk.socket(2, type, 0);
    EXPECT_EQ(err(r), 0u);
    return static_cast<int>(ret_value(r));
  }
  int bound(uint32_t ip, uint16_t port) {
    const int s = open();
    EXPECT_EQ(err(stk.bind(s, {ip, port})), 0u);
    return s;
  }
  void set_int(int s, int option, int32_t v) { EXPECT_EQ(err(stk.setsockopt(s, 0xFFFF, option, &v, 4)), 0u); }
  // Option 0x1006 takes two 64-bit numbers, seconds and microseconds, 16 bytes in all.
  void set_timeout(int s, int64_t seconds, int64_t micros) {
    const int64_t tv[2] = {seconds, micros};
    EXPECT_EQ(err(stk.setsockopt(s, 0xFFFF, 0x1006, tv, 16)), 0u);
  }
  // By default the datagram comes from port 7000 of the peer, which is also the address the
  // connected sockets below accept.
  Datagram to(uint32_t dst, uint16_t port, uint8_t tag, uint32_t src = kPeer, uint16_t src_port = 7000) {
    Datagram d;
    d.src_ip = src;
    d.src_port = src_port;
    d.dst_ip = dst;
    d.dst_port = port;
    d.payload = {tag};
    return d;
  }
  // The payload's first byte, or -1 for nothing there.
  int take(int s) {
    uint8_t b[8];
    const Ret r = stk.recvfrom(s, b, sizeof b, 0x80, nullptr);
    return err(r) == 0 && ret_value(r) > 0 ? b[0] : -1;
  }
};

TEST_F(StackTest, SocketCreationChecksFamilyTypeAndProtocol) {
  struct Case {
    const char* name;
    int family, type, protocol;
    uint32_t error;
  } cases[] = {
      {"udp", 2, 2, 0, 0},        {"udp explicit", 2, 2, 17, 0},   {"non-blocking", 2, 2 | 0x20000000, 0, 0},
      {"stream", 2, 1, 0, 100},   {"ipv6", 28, 2, 0, 100},         {"tcp protocol", 2, 2, 6, 93},
      {"raw", 2, 3, 0, 100},
  };
  // A wrong family and a wrong type both give 100, while a wrong protocol gives 93. Protocol 0 and
  // 17 are equally good for datagrams.
  for (const Case& c : cases) EXPECT_EQ(err(stk.socket(c.family, c.type, c.protocol)), c.error) << c.name;
}

TEST_F(StackTest, NonBlockingReceiveReturns11AtOnce) {
  const int s = open(2 | 0x20000000);
  ASSERT_EQ(err(stk.bind(s, {0, 5000})), 0u);
  uint8_t b[4];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(err(stk.recvfrom(s, b, 4, 0, nullptr)), 11u);
  // The error alone would not tell a non-blocking call from one that timed out, so the time is
  // checked too.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  // This socket blocks by default; flag 0x80 makes the single call return at once.
  const int blocking = bound(0, 5001);
  EXPECT_EQ(err(stk.recvfrom(blocking, b, 4, 0x80, nullptr)), 11u) << "MSG_DONTWAIT";
}

TEST_F(StackTest, The129thSocketFailsAndTheLowestFreedNumberComesBack) {
  for (int i = 0; i < 128; ++i) ASSERT_EQ(ret_value(stk.socket(2, 2, 0)), static_cast<uint32_t>(i));
  EXPECT_EQ(err(stk.socket(2, 2, 0)), 24u);
  // 90 is closed before 17, and yet 17 comes back first: the lowest free number is chosen, not the
  // one freed earliest.
  EXPECT_EQ(err(stk.close(90)), 0u);
  EXPECT_EQ(err(stk.close(17)), 0u);
  EXPECT_FALSE(stk.is_socket(17));
  EXPECT_EQ(ret_value(stk.socket(2, 2, 0)), 17u);
  EXPECT_EQ(ret_value(stk.socket(2, 2, 0)), 90u);
}

TEST_F(StackTest, UnknownNumbersGive9Everywhere) {
  uint8_t b[16];
  size_t n = sizeof b;
  Addr a;
  const int v = 1;
  // No socket was opened, so 3 is unused. -1 and 128 lie just outside the valid numbers 0 to 127.
  const Ret rets[] = {stk.bind(3, {0, 1}),          stk.connect(3, {kPeer, 1}),
                      stk.sendto(3, b, 1, 0, &a),   stk.recvfrom(3, b, 1, 0, nullptr),
                      stk.setsockopt(3, 0xFFFF, 4, &v, 4), stk.getsockopt(3, 0xFFFF, 4, b, &n),
                      stk.fcntl(3, 3, 0),           stk.getsockname(3, &a),
                      stk.getpeername(3, &a),       stk.shutdown(3, 2),
                      stk.close(3),                 stk.close(-1),
                      stk.close(128)};
  for (Ret r : rets) EXPECT_EQ(err(r), 9u);
  EXPECT_FALSE(stk.is_socket(3));
}

TEST_F(StackTest, BindChecksAddressAndState) {
  const int s = open();
  // A refused bind leaves the socket unbound, so the next one on it succeeds.
  EXPECT_EQ(err(stk.bind(s, {0xA9FE0909u, 5000})), 99u) << "not the own address";
  EXPECT_EQ(err(stk.bind(s, {kOwn, 5000})), 0u);
  // Another port does not help: a bound socket cannot be bound a second time.
  EXPECT_EQ(err(stk.bind(s, {kOwn, 5001})), 22u) << "already bound";
  Addr a;
  EXPECT_EQ(err(stk.getsockname(s, &a)), 0u);
  EXPECT_EQ(a, (Addr{kOwn, 5000}));
  const int e = bound(0, 0);
  EXPECT_EQ(err(stk.getsockname(e, &a)), 0u);
  // The address stays 0 although the port was chosen by the stack.
  EXPECT_EQ(a, (Addr{0, 49152})) << "the ephemeral search starts at 49152";
  const int f = bound(0, 0);
  stk.getsockname(f, &a);
  EXPECT_EQ(a.port, 49153);
  const int never = open();
  stk.getsockname(never, &a);
  // A socket that was never bound is no error; it reads as address 0 and port 0.
  EXPECT_EQ(a, (Addr{0, 0}));

  // Without a room there is no own address, so even kOwn is refused with 99.
  link->set_ip(0);  // no room: only 0.0.0.0 binds
  EXPECT_EQ(err(stk.bind(open(), {kOwn, 6000})), 99u);
  EXPECT_EQ(err(stk.bind(open(), {0, 6000})), 0u);
}

TEST_F(StackTest, PortSharingNeedsMatchingReuseFlags) {
  // The values are bits, so a case can be read as a set of flags. The second bind succeeds when
  // both sockets have a flag in common: kPort and kAddr share none and give 98, kPort and kBoth
  // share REUSEPORT and give 0.
  enum : int { kNone = 0, kAddr = 1, kPort = 2, kBoth = 3 };
  struct Case {
    const char* name;
    int first, second;
    uint32_t first_ip, second_ip;
    // Expected from the second bind; the first one must succeed in each case. An address of 0
    // overlaps the own address, so such pairs conflict too.
    uint32_t error;
  } cases[] = {
      {"no flags", kNone, kNone, 0, 0, 98},
      {"both REUSEADDR", kAddr, kAddr, 0, 0, 0},
      {"both REUSEPORT", kPort, kPort, 0, 0, 0},
      {"only the first REUSEADDR", kAddr, kNone, 0, 0, 98},
      {"only the second REUSEADDR", kNone, kAddr, 0, 0, 98},
      {"REUSEPORT then REUSEADDR", kPort, kAddr, 0, 0, 98},
      {"REUSEPORT then both", kPort, kBoth, 0, 0, 0},
      {"both flags each", kBoth, kBoth, 0, 0, 0},
      {"own address and any", kNone, kNone, kOwn, 0, 98},
      {"any and own address", kNone, kNone, 0, kOwn, 98},
      {"own address twice", kNone, kNone, kOwn, kOwn, 98},
  };
  uint16_t port = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port per case, as the sockets of earlier cases stay open and would hold the old one.
    ++port;
    const int a = open(), b = open();
    if (c.first & kAddr) set_int(a, 0x4, 1);
    if (c.first & kPort) set_int(a, 0x200, 1);
    if (c.second & kAddr) set_int(b, 0x4, 1);
    if (c.second & kPort) set_int(b, 0x200, 1);
    ASSERT_EQ(err(stk.bind(a, {c.first_ip, port})), 0u);
    EXPECT_EQ(err(stk.bind(b, {c.second_ip, port})), c.error);
  }
}

TEST_F(StackTest, ConnectChecks) {
  const int s = open();
  // Neither this refusal nor the next sets a peer, which the 107 from getpeername confirms.
  EXPECT_EQ(err(stk.connect(s, {0x0A000001u, 5000})), 100u) << "outside the virtual network";
  EXPECT_EQ(err(stk.connect(s, {kRoomCast, 5000})), 13u) << "broadcast without SO_BROADCAST";
  Addr a;
  EXPECT_EQ(err(stk.getpeername(s, &a)), 107u);
  EXPECT_EQ(err(stk.connect(s, {kPeer, 5000})), 0u);
  EXPECT_EQ(err(stk.getpeername(s, &a)), 0u);
  EXPECT_EQ(a, (Addr{kPeer, 5000}));
  stk.getsockname(s, &a);
  // The failed connects used up no port: this is still the first ephemeral one.
  EXPECT_EQ(a.port, 49152) << "connect binds an ephemeral port";
  EXPECT_EQ(err(stk.connect(s, {kPeer, 5001})), 0u);
  stk.getpeername(s, &a);
  EXPECT_EQ(a.port, 5001) << "a later connect replaces the peer";
  // With option 0x20 set, the broadcast address refused above is accepted.
  set_int(s, 0x20, 1);
  EXPECT_EQ(err(stk.connect(s, {kRoomCast, 5000})), 0u);
  link->set_ip(0);
  EXPECT_EQ(err(stk.connect(open(), {kPeer, 5000})), 101u) << "no room";
}

TEST_F(StackTest, SendtoChecks) {
  // One byte more than the largest datagram, so the same buffer serves both sides of the limit.
  const uint8_t data[4097] = {};
  const int s = bound(0, 4000);
  // A second socket with broadcast switched on, so that s can show the refusal with 13.
  const int cast = bound(0, 4001);
  set_int(cast, 0x20, 1);
  const Addr peer{kPeer, 5000}, all{0xFFFFFFFFu, 5000}, outside{0x7F000001u, 5000}, port0{kPeer, 0};
  struct Case {
    const char* name;
    int sock;
    size_t size;
    const Addr* to;
    uint32_t error;
  } cases[] = {
      {"to the peer", s, 4, &peer, 0},
      {"no address, not connected", s, 4, nullptr, 89},
      {"4097 bytes", s, 4097, &peer, 90},
      {"4096 bytes", s, 4096, &peer, 0},
      {"outside the virtual network", s, 4, &outside, 100},
      {"port 0", s, 4, &port0, 22},
      {"all ones without SO_BROADCAST", s, 4, &all, 13},
      {"all ones with SO_BROADCAST", cast, 4, &all, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ret r = stk.sendto(c.sock, data, c.size, 0, c.to);
    EXPECT_EQ(err(r), c.error);
    if (c.error == 0) {
      EXPECT_EQ(ret_value(r), c.size);
    }
  }
  const auto sent = link->sent();
  // The three successful cases in table order: 4 bytes to the peer, 4096 bytes, and the broadcast.
  // Refused sends must not reach the link.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].src_ip, kOwn);
  EXPECT_EQ(sent[0].src_port, 4000);
  EXPECT_EQ(sent[0].dst_ip, kPeer);
  EXPECT_EQ(sent[2].dst_ip, kRoomCast) << "255.255.255.255 becomes the room's broadcast";

  const int fresh = open();
  EXPECT_EQ(err(stk.sendto(fresh, data, 1, 0, &peer)), 0u);
  // The other sockets were bound to fixed ports, so the first ephemeral port was still free.
  EXPECT_EQ(link->sent().back().src_port, 49152) << "the first send binds";

  const int shut = open();
  stk.connect(shut, peer);
  // 1 shuts the sending side. The socket is connected, so the missing address is fine and the
  // error is 32, not 89.
  EXPECT_EQ(err(stk.shutdown(shut, 1)), 0u);
  EXPECT_EQ(err(stk.sendto(shut, data, 1, 0, nullptr)), 32u);

  link->refuse();
  // A refusal by the link and a missing room look the same to the game: both give 101.
  EXPECT_EQ(err(stk.sendto(s, data, 1, 0, &peer)), 101u) << "the link refused it";
  link->set_ip(0);
  EXPECT_EQ(err(stk.sendto(cast, data, 1, 0, &all)), 101u) << "all ones without a room";
  EXPECT_EQ(err(stk.sendto(s, data, 1, 0, &peer)), 101u) << "no room";
}

TEST_F(StackTest, SendingToTheOwnAddressStaysInTheStack) {
  const int rx = bound(0, 5000);
  // Port 0 with the own address picks 49152, which the receiver sees as the source below.
  const int tx = bound(kOwn, 0);
  const uint8_t data[3] = {9, 8, 7};
  const Addr me{kOwn, 5000};
  EXPECT_EQ(ret_value(stk.sendto(tx, data, 3, 0, &me)), 3u);
  // The link must not see this datagram; it goes directly to the receiving socket's queue.
  EXPECT_TRUE(link->sent().empty());
  uint8_t b[8];
  Addr src;
  EXPECT_EQ(ret_value(stk.recvfrom(rx, b, sizeof b, 0, &src)), 3u);
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(src, (Addr{kOwn, 49152}));
}

TEST_F(StackTest, UnicastPrefersTheExactAddressBroadcastReachesBoth) {
  const int any = open(), exact = open();
  // Both need REUSEADDR, or the second bind to port 5000 would fail with 98.
  set_int(any, 0x4, 1);
  set_int(exact, 0x4, 1);
  ASSERT_EQ(err(stk.bind(any, {0, 5000})), 0u);
  ASSERT_EQ(err(stk.bind(exact, {kOwn, 5000})), 0u);
  stk.inbound(to(kOwn, 5000, 1));
  EXPECT_EQ(take(exact), 1);
  // take does not wait, so -1 proves that the unicast went to the exact socket alone.
  EXPECT_EQ(take(any), -1);
  stk.inbound(to(kRoomCast, 5000, 2));
  EXPECT_EQ(take(exact), 2);
  EXPECT_EQ(take(any), 2);
  stk.inbound(to(kOwn, 5999, 3));  // nobody on the port
  EXPECT_EQ(take(any), -1);

  const int conn = bound(0, 6000);
  stk.connect(conn, {kPeer, 7000});
  // Right address but port 7001 instead of 7000: a connected socket compares both.
  stk.inbound(to(kOwn, 6000, 4, kPeer, 7001));
  EXPECT_EQ(take(conn), -1) << "a connected socket takes only its peer's";
  stk.inbound(to(kOwn, 6000, 5, kPeer, 7000));
  EXPECT_EQ(take(conn), 5);
}

TEST_F(StackTest, AFullQueueKeepsTheNewest64) {
  const int s = bound(0, 5000);
  for (int i = 0; i < 70; ++i) stk.inbound(to(kOwn, 5000, static_cast<uint8_t>(i)));
  // 70 datagrams into 64 places lose the first 70 - 64 = 6, so tags 6 to 69 remain, in order.
  for (int i = 6; i < 70; ++i) ASSERT_EQ(take(s), i);
  EXPECT_EQ(take(s), -1);
}

TEST_F(StackTest, ShortBufferCutsTheDatagramPeekKeepsIt) {
  const int s = bound(0, 5000);
  Datagram d = to(kOwn, 5000, 0);
  d.payload.resize(100);
  for (size_t i = 0; i < 100; ++i) d.payload[i] = static_cast<uint8_t>(i);
  stk.inbound(d);
  uint8_t b[10];
  Addr src;
  // 0x2 peeks. The result is the 10 bytes copied, not the datagram's full 100.
  EXPECT_EQ(ret_value(stk.recvfrom(s, b, 10, 0x2, &src)), 10u);
  EXPECT_EQ(src, (Addr{kPeer, 7000}));
  EXPECT_EQ(ret_value(stk.recvfrom(s, b, 10, 0x2 | 0x80, nullptr)), 10u) << "still there after a peek";
  EXPECT_EQ(ret_value(stk.recvfrom(s, b, 10, 0x80, nullptr)), 10u);
  // Byte 9 holding 9 shows that the read began at the datagram's start; had the peeks used up
  // bytes, it would be higher.
  EXPECT_EQ(b[9], 9);
  EXPECT_EQ(err(stk.recvfrom(s, b, 10, 0x80, nullptr)), 11u) << "the rest is gone";
}

TEST_F(StackTest, ReceiveTimeoutOfOneAndAHalfSeconds) {
  const int s = bound(0, 5000);
  set_timeout(s, 1, 500000);
  int64_t tv[2] = {};
  size_t n = 16;
  // The time-out comes back as seconds and microseconds separately, not as 1500000 microseconds.
  ASSERT_EQ(err(stk.getsockopt(s, 0xFFFF, 0x1006, tv, &n)), 0u);
  EXPECT_EQ(tv[0], 1);
  EXPECT_EQ(tv[1], 500000);
  EXPECT_EQ(n, 16u);
  uint8_t b[4];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(err(stk.recvfrom(s, b, 4, 0, nullptr)), 11u);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The range leaves 100 ms below for timer rounding and 500 ms above for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LE(waited, std::chrono::milliseconds(2000));
}

TEST_F(StackTest, ReceiveTimeoutsThatOverflowOrAreNegativeWaitWithoutEnd) {
  // The largest 64-bit number is 9223372036854775807. Divided by a million it gives 9223372036854
  // seconds with 775807 microseconds over, so one more second overflows, and so does adding 999999
  // microseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t seconds, micros;
    // An overflowing time reads back as the largest whole seconds, whereas -1 reads back
    // unchanged.
    int64_t read_seconds;
  } cases[] = {
      {"seconds times a million overflows", kMax / 1000000 + 1, 0, kMax / 1000000},
      {"adding the microseconds overflows", kMax / 1000000, 999999, kMax / 1000000},
      {"largest seconds", kMax, kMax, kMax / 1000000},
      {"negative", -1, 0, -1},
      {"zero", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = bound(0, 0);
    set_timeout(s, c.seconds, c.micros);
    int64_t tv[2] = {};
    size_t n = 16;
    stk.getsockopt(s, 0xFFFF, 0x1006, tv, &n);
    EXPECT_EQ(tv[0], c.read_seconds);
    // 0xFFFF marks that the receive has not returned; it is none of the error numbers expected
    // here.
    std::atomic<uint32_t> result{0xFFFF};
    std::thread t([&] {
      uint8_t b[4];
      result = err(stk.recvfrom(s, b, 4, 0, nullptr));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Waiting without end cannot be tested directly. A time that had wrapped to something small or
    // negative would most likely have ended the call by now.
    EXPECT_EQ(result.load(), 0xFFFFu) << "still waiting";
    // The one way to end this wait; without it the join would hang.
    stk.close(s);
    t.join();
    EXPECT_EQ(result.load(), 9u);
  }
}

TEST_F(StackTest, ShutdownAndCloseWakeReceivers) {
  const int never = bound(0, 5000);
  EXPECT_EQ(err(stk.shutdown(never, 0)), 107u);
  // The socket is not connected either, but a bad direction is reported first: 22 instead of 107.
  EXPECT_EQ(err(stk.shutdown(never, 3)), 22u);

  const int c = bound(0, 5001);
  stk.connect(c, {kPeer, 7000});
  EXPECT_EQ(err(stk.shutdown(c, 3)), 22u);
  std::atomic<int> got{-2};
  std::thread reader([&] {
    uint8_t b[4];
    const Ret r = stk.recvfrom(c, b, 4, 0, nullptr);
    // Errors are stored as negative numbers, which keeps a 0-byte result apart from a failure. The
    // start value -2 is neither.
    got = err(r) ? -static_cast<int>(err(r)) : static_cast<int>(ret_value(r));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 0 shuts the receiving side. The blocked call returns as a success with 0 bytes, unlike a
  // close, which gives error 9.
  EXPECT_EQ(err(stk.shutdown(c, 0)), 0u);
  reader.join();
  EXPECT_EQ(got.load(), 0) << "shut for reading: 0 bytes";

  const int blocked = bound(0, 5002);
  std::atomic<uint32_t> result{0};
  std::thread waiter([&] {
    uint8_t b[4];
    result = err(stk.recvfrom(blocked, b, 4, 0, nullptr));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(err(stk.close(blocked)), 0u);
  waiter.join();
  EXPECT_EQ(result.load(), 9u);
}

TEST_F(StackTest, OptionsReadBackAsTheGameSetThem) {
  const int s = open();
  int32_t v = 0;
  size_t n = 4;
  auto get = [&](int level, int option) {
    // Starts from -1 so that an expected 0 must really have been written, and resets n, which each
    // call overwrites.
    v = -1;
    n = 4;
    const Ret r = stk.getsockopt(s, level, option, &v, &n);
    EXPECT_EQ(err(r), 0u) << std::hex << option;
    return v;
  };
  EXPECT_EQ(get(0xFFFF, 0x1002), 42080);
  EXPECT_EQ(get(0xFFFF, 0x1001), 9216);
  EXPECT_EQ(get(0xFFFF, 0x1008), 2);
  EXPECT_EQ(get(0xFFFF, 0x1007), 0);
  EXPECT_EQ(get(0xFFFF, 0x4), 0);
  set_int(s, 0x4, 7);
  set_int(s, 0x20, 1);
  set_int(s, 0x200, 1);
  set_int(s, 0x1002, 1234);
  // The game set 7, but a flag option reads back as its own bit: 0x4 gives 4, 0x20 gives 0x20.
  // Sizes such as 0x1002 keep their number.
  EXPECT_EQ(get(0xFFFF, 0x4), 4);
  EXPECT_EQ(get(0xFFFF, 0x20), 0x20);
  EXPECT_EQ(get(0xFFFF, 0x200), 0x200);
  EXPECT_EQ(get(0xFFFF, 0x1002), 1234);
  n = 3;
  EXPECT_EQ(err(stk.getsockopt(s, 0xFFFF, 0x1002, &v, &n)), 22u) << "no room for 4 bytes";
  int64_t tv[2];
  // One byte less than the two 64-bit numbers need.
  n = 15;
  EXPECT_EQ(err(stk.getsockopt(s, 0xFFFF, 0x1006, tv, &n)), 22u) << "no room for 16 bytes";

  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // An unknown option is accepted and its bytes are kept, whatever their length.
  EXPECT_EQ(err(stk.setsockopt(s, 6, 1, eight, 8)), 0u);
  uint8_t out[16] = {};
  n = sizeof out;
  EXPECT_EQ(err(stk.getsockopt(s, 6, 1, out, &n)), 0u);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::memcmp(out, eight, 8), 0);
  n = 5;
  EXPECT_EQ(err(stk.getsockopt(s, 6, 1, out, &n)), 0u);
  // A stored unknown option is cut to the room given instead of being refused.
  EXPECT_EQ(n, 5u) << "as many as fit";
  EXPECT_EQ(get(6, 2), 0) << "never set: a 4-byte 0";
  EXPECT_EQ(n, 4u);
  n = 2;
  // A default has to fit whole: 2 bytes are too few for the 4-byte 0, so this is an error and not
  // a cut.
  EXPECT_EQ(err(stk.getsockopt(s, 6, 2, out, &n)), 22u);

  // Two little-endian 64-bit numbers, 5 and 9. Option 0x1005 must return them byte for byte.
  const uint8_t snd[16] = {5, 0, 0, 0, 0, 0, 0, 0, 9};
  stk.setsockopt(s, 0xFFFF, 0x1005, snd, 16);
  n = 16;
  EXPECT_EQ(err(stk.getsockopt(s, 0xFFFF, 0x1005, out, &n)), 0u);
  EXPECT_EQ(std::memcmp(out, snd, 16), 0);
  // Sets a real time-out first, so the zeros read at the end show that the short value replaced
  // it.
  set_timeout(s, 2, 0);
  stk.setsockopt(s, 0xFFFF, 0x1006, tv, 8);  // too short: no timeout
  n = 16;
  stk.getsockopt(s, 0xFFFF, 0x1006, tv, &n);
  EXPECT_EQ(tv[0], 0);
  EXPECT_EQ(tv[1], 0);
}

TEST_F(StackTest, FcntlTurnsNonBlockingOnAndOff) {
  const int s = bound(0, 5000);
  // Compares the whole Ret, so 0 means both no error and no flags. Command 3 reads, command 4
  // sets, and 0x800 is the non-blocking bit.
  EXPECT_EQ(stk.fcntl(s, 3, 0), 0u);
  EXPECT_EQ(stk.fcntl(s, 4, 0x800), 0u);
  EXPECT_EQ(stk.fcntl(s, 3, 0), 0x800u);
  uint8_t b[4];
  EXPECT_EQ(err(stk.recvfrom(s, b, 4, 0, nullptr)), 11u);
  // Setting 0 clears the bit again; the flags are replaced, not added to.
  EXPECT_EQ(stk.fcntl(s, 4, 0), 0u);
  EXPECT_EQ(stk.fcntl(s, 3, 0), 0u);
  EXPECT_EQ(err(stk.fcntl(s, 1, 0)), 22u);
}

TEST(HexHead, GroupsOfSixteenAndACutAt192) {
  uint8_t data[200];
  for (int i = 0; i < 200; ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hex_head(data, 0), "");
  EXPECT_EQ(hex_head(data, 3), "00 01 02");
  const std::string two = hex_head(data, 17);
  EXPECT_EQ(two, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | 10");
  const std::string all = hex_head(data, 192);
  EXPECT_EQ(all.substr(all.size() - 3), " bf");
  EXPECT_NE(all.find("af | b0"), std::string::npos);
  // Each byte takes two digits and a space, less the last space: 192 * 3 - 1 = 575. Twelve groups
  // of 16 have 11 bars between them, each adding two characters, so 597 in all.
  EXPECT_EQ(all.size(), 192u * 3 - 1 + 11u * 2);
  const std::string cut = hex_head(data, 200);
  EXPECT_EQ(cut, all + " ...");
}

// Two stacks on two held links joined in process: what the relay client and
// server will carry later.
TEST(StackPair, UnicastAndBroadcastThroughHeldLinks) {
  constexpr uint32_t kHost = 0xA9FE0201u, kStation = 0xA9FE0202u;
  auto wire_a = std::make_shared<PairLink>(kHost), wire_b = std::make_shared<PairLink>(kStation);
  PairLink::join(wire_a, wire_b);
  auto hold_a = std::make_shared<HoldLink>(wire_a, 200, 32);
  // The 5000 ms is long enough that admit, not the deadline, must release the first datagram. The
  // other side has 200 ms because there the deadline itself is tested.
  auto hold_b = std::make_shared<HoldLink>(wire_b, 5000, 32);
  Stack a(hold_a), b(hold_b);
  const int rx = static_cast<int>(ret_value(b.socket(2, 2, 0)));
  ASSERT_EQ(err(b.bind(rx, {0, 5000})), 0u);
  {
    // Three seconds bound each blocking read, so a lost datagram fails the test instead of hanging
    // it.
    const int64_t tv[2] = {3, 0};
    b.setsockopt(rx, 0xFFFF, 0x1006, tv, 16);
  }
  const int tx = static_cast<int>(ret_value(a.socket(2, 2, 0)));
  const int32_t on = 1;
  a.setsockopt(tx, 0xFFFF, 0x20, &on, 4);
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  const Addr station{kStation, 5000}, all{0xFFFFFFFFu, 5000};
  ASSERT_EQ(ret_value(a.sendto(tx, hello, 5, 0, &station)), 5u);
  uint8_t buf[16];
  Addr src;
  EXPECT_EQ(err(b.recvfrom(rx, buf, sizeof buf, 0x80, nullptr)), 11u) << "held until admitted";
  hold_b->admit({kHost});
  Ret r = b.recvfrom(rx, buf, sizeof buf, 0, &src);
  ASSERT_EQ(err(r), 0u);
  EXPECT_EQ(ret_value(r), 5u);
  // The sender was never bound; its first send gave it port 49152, which the answer below uses as
  // its destination.
  EXPECT_EQ(src, (Addr{kHost, 49152}));
  // Three bytes instead of five tell the broadcast from the first message. The source is admitted
  // by now, so it passes without a hold.
  ASSERT_EQ(ret_value(a.sendto(tx, hello, 3, 0, &all)), 3u);
  r = b.recvfrom(rx, buf, sizeof buf, 0, &src);
  ASSERT_EQ(err(r), 0u);
  EXPECT_EQ(ret_value(r), 3u);

  // The other way, never admitted: it arrives after the host's hold time.
  const int64_t tv[2] = {3, 0};
  a.setsockopt(tx, 0xFFFF, 0x1006, tv, 16);
  const Addr host{kHost, 49152};
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ret_value(b.sendto(rx, hello, 2, 0, &host)), 2u);
  r = a.recvfrom(tx, buf, sizeof buf, 0, &src);
  ASSERT_EQ(err(r), 0u);
  // Allows 10 ms below the 200 ms hold, since the clock starts before the send.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  EXPECT_EQ(src, (Addr{kStation, 5000}));
  // Both links are detached while the stacks still exist, so nothing is delivered into a stack
  // being destroyed.
  hold_a->detach();
  hold_b->detach();
}

}  // namespace

namespace {

// The process-wide stack follows whichever link is current.
TEST(ProcessStack, SendsThroughAndHearsTheCurrentLink) {
  auto first = std::make_shared<RecordLink>(0xA9FE0502u);
  zolt::vnet::set_current_link(first);
  Stack& s = stack();
  // Repeated calls return the same object, so sockets made here would be visible to later tests.
  EXPECT_EQ(&s, &stack());
  const int rx = static_cast<int>(ret_value(s.socket(2, 2, 0)));
  // Binding to address 0 ties the socket to a port but to no room, which is what lets it go on
  // after the link changes.
  ASSERT_EQ(err(s.bind(rx, {0, 5000})), 0u);
  Datagram d;
  d.src_ip = 0xA9FE0501u;
  d.src_port = 1;
  d.dst_ip = 0xA9FE0502u;
  d.dst_port = 5000;
  d.payload = {42};
  first->deliver(d);
  uint8_t b[4];
  EXPECT_EQ(ret_value(s.recvfrom(rx, b, 4, 0x80, nullptr)), 1u);

  auto second = std::make_shared<RecordLink>(0xA9FE0603u);
  // The socket stays open across this change; the next send must use the new link and its address.
  zolt::vnet::set_current_link(second);
  const Addr peer{0xA9FE0601u, 9};
  EXPECT_EQ(err(s.sendto(rx, b, 1, 0, &peer)), 0u);
  ASSERT_EQ(second->sent().size(), 1u);
  EXPECT_EQ(second->sent()[0].src_ip, 0xA9FE0603u) << "the own address follows the room";
  EXPECT_EQ(second->sent()[0].src_port, 5000) << "the port stays";
  EXPECT_TRUE(first->sent().empty());
  // Also clears the process-wide link for the tests that follow.
  zolt::vnet::set_current_link({});
  EXPECT_EQ(err(s.sendto(rx, b, 1, 0, &peer)), 101u);
  // The stack outlives the test, so its socket must be closed here to give back the number and
  // port 5000.
  s.close(rx);
}

}  // namespace

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/log.h"

namespace {

// Flushes first, so that lines still buffered by the logger are in the file when it is read.
std::string log_text(const std::string& path) {
  zolt::log_flush();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searches on from one character past each match, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StackLog, DatagramLinesOnlyAtDebugAndOneNoticePerUnknownOption) {
  const char* tmp = std::getenv("TMPDIR");
  // The process number keeps test runs going on at the same time from writing to one file.
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/net_vsock_log_" + std::to_string(::getpid()) + ".log";
  auto open_log = [&](zolt::LogLevel level) {
    zolt::LogOptions o;
    o.path = path.c_str();
    o.level = static_cast<uint32_t>(level);
    o.echo_stderr = 0;
    // With no previous log kept, opening the same path again starts the text anew for the second
    // half.
    o.keep_previous = 0;
    zolt::log_init(o);
  };
  auto link = std::make_shared<RecordLink>(kOwn);
  Stack stk(link);
  const int s = static_cast<int>(ret_value(stk.socket(2, 2, 0)));
  stk.bind(s, {0, 4000});
  const uint8_t data[3] = {1, 2, 3};
  const Addr peer{kPeer, 5000};

  open_log(zolt::LogLevel::info);
  stk.sendto(s, data, 3, 0, &peer);
  const int32_t v = 1;
  stk.setsockopt(s, 6, 1, &v, 4);
  stk.setsockopt(s, 6, 1, &v, 4);
  const int other = static_cast<int>(ret_value(stk.socket(2, 2, 0)));
  // A second socket sets the same option. One notice for three calls shows that it is remembered
  // by level and option, not by socket.
  stk.setsockopt(other, 6, 1, &v, 4);
  std::string text = log_text(path);
  // The send above worked but must leave no line at info level.
  EXPECT_EQ(count_of(text, "udp fd"), 0u);
  EXPECT_EQ(count_of(text, "bsd setsockopt level 0x6 opt 0x1 (4 bytes): accepted without effect"), 1u);

  open_log(zolt::LogLevel::debug);
  stk.sendto(s, data, 3, 0, &peer);
  text = log_text(path);
  EXPECT_EQ(count_of(text, "udp fd 0 send 169.254.4.3:4000 -> 169.254.4.1:5000, 3 bytes: 01 02 03"), 1u) << text;
  // Port 4999 has no socket, since s holds 4000, so this datagram takes the drop path and its log
  // line.
  stk.inbound(Datagram{kPeer, 5000, kOwn, 4999, {7}});
  text = log_text(path);
  EXPECT_EQ(count_of(text, "udp drop 169.254.4.1:5000 -> 169.254.4.3:4999: no socket on the port"), 1u) << text;
  // Puts the level back to info, so later tests do not run with debug lines, before the file is
  // deleted.
  open_log(zolt::LogLevel::info);
  std::remove(path.c_str());
}

}  // namespace
