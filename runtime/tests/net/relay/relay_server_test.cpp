// The relay server against raw peers on 127.0.0.1: admission, greeting,
// the room-code guessing limits, joining, rooms, routing and the UDP path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <random>
#include <thread>

#include "net/relay/server.h"
#include "relay_peer.h"

using namespace relaytest;
using namespace zolt::vnet;

namespace {

// Runs one relay for each test on a port of its own. A test calls start first, since port_ is 0
// until then, and makes its peers as locals, so they are closed before the fixture destroys the
// relay. The helpers leave peers at a known point in their frame stream.
class RelayServerTest : public ::testing::Test {
 protected:
  void start(RelayServerOptions o = {}) {
    server_ = start_relay(std::move(o));
    // ASSERT_TRUE needs a function that returns void, which is why the relay and its port go into
    // members.
    ASSERT_TRUE(server_);
    port_ = server_->port();
  }
  std::unique_ptr<Peer> greeted(const std::string& name = "p", uint16_t version = 3) {
    auto p = std::make_unique<Peer>(port_);
    // EXPECT, as ASSERT cannot be used in a function that returns a value. The caller gets a Peer
    // even when the greeting failed.
    EXPECT_TRUE(p->hello(name, version));
    return p;
  }
  // A station joined to `host`'s room 1, both past the room state its join sends.
  std::unique_ptr<Peer> joined(Peer& host, const std::string& name) {
    auto s = greeted(name);
    s->join(1);
    EXPECT_TRUE(s->expect<wire::Joined>());
    // With the join's room state taken from both sides, the next one a test reads must have a
    // later cause. The stop test with the burst relies on this.
    EXPECT_TRUE(host.expect<wire::RoomState>());
    EXPECT_TRUE(s->expect<wire::RoomState>());
    return s;
  }
  // What a stopping relay sends each member: LEFT 3, and nothing after.
  static void expect_left3_and_nothing_after(std::initializer_list<Peer*> peers) {
    for (Peer* p : peers) {
      // expect skips the room states sent before LEFT, so the check below sees just what follows
      // it.
      auto left = p->expect<wire::Left>();
      ASSERT_TRUE(left);
      EXPECT_EQ(left->reason, 3);
      EXPECT_FALSE(p->next()) << "nothing after LEFT 3";
    }
  }
  std::unique_ptr<RelayServer> server_;
  uint16_t port_ = 0;
};

// Scans built here differ in the key alone.
wire::Scan scan_with(Key16 k) { return wire::Scan{0, 0xFFFF, k}; }

TEST_F(RelayServerTest, The33rdConnectionIsRefusedAsFullAndUsesNoId) {
  start();
  std::vector<std::unique_ptr<Peer>> peers;
  // The vector keeps all 32 connections open. The ids run from 1 to 32 in the order of the
  // greetings.
  for (int i = 0; i < 32; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    auto w = peers.back()->hello("p" + std::to_string(i));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->client_id, static_cast<uint32_t>(i + 1));
  }
  // No HELLO is sent: the refusal comes on connecting.
  Peer extra(port_);
  auto e = extra.expect<wire::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 4);
  EXPECT_EQ(e->sentence, "The server is full.");
  EXPECT_TRUE(extra.closes());

  peers.pop_back();  // client 32 leaves
  // Tries for about two seconds. A refused attempt gives no WELCOME and must use up no id, so the
  // first one admitted gets 33 however many were turned away before it.
  for (int i = 0; i < 100; ++i) {
    Peer next(port_);
    auto w = next.hello();
    if (w) {
      EXPECT_EQ(w->client_id, 33u);
      return;
    }
    ::usleep(20000);  // the server may not have seen the close yet
  }
  FAIL() << "no connection admitted after one left";
}

TEST_F(RelayServerTest, HelloIsCheckedBeforeAnythingElse) {
  RelayServerOptions o;
  o.password = "secret";
  start(o);
  struct Case {
    const char* name;
    Bytes frame;
    int code;
  };
  // Each hello is wrong in one way. The first two carry the right password, so code 1 comes from
  // the version; the third has a good version, so code 3 comes from the password.
  wire::Hello old_proto{1, "", "p", "secret"}, new_proto{4, "", "p", "secret"}, wrong{3, "", "p", "nope"};
  const Case cases[] = {
      {"scan first", wire::encode(scan_with({})), 10},
      {"protocol 1", wire::encode(old_proto), 1},
      {"protocol 4", wire::encode(new_proto), 1},
      {"wrong password", wire::encode(wrong), 3},
  };
  for (const Case& c : cases) {
    // A refusal closes the connection, so each case needs a new one.
    Peer p(port_);
    p.send(c.frame);
    EXPECT_EQ(p.error_code(), c.code) << c.name;
    EXPECT_TRUE(p.closes()) << c.name;
  }
  Peer p(port_);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, \x01b would be the single byte 0x1B. A name with control bytes is still greeted.
  auto w = p.hello("A\x01" "b\x7f", 3, "secret");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->version, "zolt relay");
  // A second HELLO on a greeted connection is refused and ends it.
  p.send(wire::encode(wire::Hello{3, "", "x", "secret"}));
  EXPECT_EQ(p.error_code(), 10);
  EXPECT_TRUE(p.closes());
}

TEST_F(RelayServerTest, MalformedCreatesCloseTheConnection) {
  start();
  struct Case {
    const char* name;
    uint8_t max_nodes;
    size_t advertise;
  };
  // Each case breaks one limit: the node counts 0 and 9 come with empty advertise data, and the
  // 385 bytes come with 8 nodes, a count other tests create rooms with.
  const Case cases[] = {{"no nodes", 0, 0}, {"nine nodes", 9, 0}, {"385 advertise bytes", 8, 385}};
  for (const Case& c : cases) {
    auto p = greeted();
    wire::Create m;
    m.max_nodes = c.max_nodes;
    m.advertise.assign(c.advertise, 1);
    p->send(wire::encode(m));
    EXPECT_EQ(p->error_code(), 10) << c.name;
    EXPECT_TRUE(p->closes()) << c.name;
  }
}

TEST_F(RelayServerTest, WrongRoomKeysAreRefusedFourTimesThenTheConnectionEnds) {
  start();
  auto p = greeted();
  p->send(wire::encode(scan_with(key(1))));
  ASSERT_TRUE(p->expect<wire::ScanResult>());
  // Repeating the accepted key is not counted as a wrong guess.
  p->send(wire::encode(scan_with(key(1))));
  ASSERT_TRUE(p->expect<wire::ScanResult>()) << "the first key stays accepted";
  // Keys 2 to 5 are the four wrong guesses the connection survives.
  for (uint8_t k = 2; k <= 5; ++k) {
    p->send(wire::encode(scan_with(key(k))));
    // next and not expect, which would skip a scan result sent ahead of the error and hide it.
    auto f = p->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, wire::kError) << "no list for a wrong key";
    EXPECT_EQ(wire::decode<wire::Error>(f->payload)->code, 11);
  }
  p->send(wire::encode(scan_with({})));
  ASSERT_TRUE(p->expect<wire::ScanResult>()) << "a zero key is never refused";
  // The fifth wrong key gets code 9 in place of 11, and the connection ends.
  p->send(wire::encode(scan_with(key(6))));
  EXPECT_EQ(p->error_code(), 9);
  EXPECT_TRUE(p->closes());
}

TEST_F(RelayServerTest, ThirtyWrongKeysBanTheAddressForTenMinutes) {
  // Shared with the relay's now function, which may be called on another thread, hence the atomic.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  RelayServerOptions o;
  const auto base = std::chrono::steady_clock::now();
  // The relay's time stands still unless the test moves it, so ten minutes pass at once.
  o.now = [clock, base] { return base + std::chrono::seconds(clock->load()); };
  start(o);
  // Each connection: its first key, then five wrong ones (the fifth ends it).
  int fails = 0;
  // Six connections with five wrong keys each make 30 failures, at 0, 10, 20, 30, 40 and 50
  // seconds. The count must therefore carry over from one connection to the next.
  for (int conn = 0; conn < 6; ++conn) {
    auto p = greeted();
    p->send(wire::encode(scan_with(key(100))));
    ASSERT_TRUE(p->expect<wire::ScanResult>());
    for (uint8_t k = 1; k <= 5; ++k) {
      p->send(wire::encode(scan_with(key(k))));
      ++fails;
      const int code = p->error_code();
      // The thirtieth failure is also the fifth on its connection (conn 5, key 5), so each
      // connection sees four times 11 and then 9.
      const bool last = k == 5 || fails >= 30;
      EXPECT_EQ(code, last ? 9 : 11) << "connection " << conn << " key " << int(k);
      if (last) break;
    }
    EXPECT_TRUE(p->closes());
    clock->fetch_add(10);
  }
  auto p = greeted();
  p->send(wire::encode(scan_with({})));
  EXPECT_TRUE(p->expect<wire::ScanResult>()) << "zero-key requests still work";
  auto host = greeted();
  ASSERT_TRUE(host->create(8));
  p->join(1);
  EXPECT_TRUE(p->expect<wire::Joined>()) << "joining a room without a code still works";
  // The same first key was accepted on each earlier connection. Its refusal on a new one shows
  // that the ban belongs to the address and not to the connection.
  auto q = greeted();
  q->send(wire::encode(scan_with(key(100))));
  EXPECT_EQ(q->error_code(), 9) << "even a first key is refused while banned";
  EXPECT_TRUE(q->closes());

  // The first failure was at 0 and the last at 50. A ban counted from the last would run until
  // 650, so success at 600 ties its end to the first.
  clock->store(600);
  auto r = greeted();
  r->send(wire::encode(scan_with(key(100))));
  EXPECT_TRUE(r->expect<wire::ScanResult>()) << "the ban ends 600 s after the first failure";
}

TEST_F(RelayServerTest, JoinRefusalsComeInTheirOrder) {
  start();
  auto host = greeted("host");
  // Room 1: a room code, two places, game version 5, a passphrase.
  ASSERT_TRUE(host->create(2, key(7), 5, key(9)));
  struct Case {
    const char* name;
    uint32_t room;
    Key16 room_key;
    uint16_t version;
    Key16 passphrase;
    int code;
  };
  // A case is also wrong in what is checked later, so the code shows which check comes first. The
  // second has a wrong code, version and passphrase and must answer 11, the answer for the code.
  const Case cases[] = {
      {"no such room before a bad code", 42, key(8), 5, key(9), 5},
      {"wrong code before the version", 1, key(8), 6, key(1), 11},
      {"wrong version before the passphrase", 1, key(7), 6, key(1), 6},
      {"wrong passphrase", 1, key(7), 5, key(1), 3},
  };
  for (const Case& c : cases) {
    auto p = greeted();
    p->join(c.room, c.room_key, c.version, c.passphrase);
    EXPECT_EQ(p->error_code(), c.code) << c.name;
  }
  auto station = greeted("s");
  station->join(1, key(7), 5, key(9));
  ASSERT_TRUE(station->expect<wire::Joined>());
  station->join(1, key(7), 5, key(9));
  EXPECT_EQ(station->error_code(), 10) << "already in a room";
  auto late = greeted();
  // The room code is right but the version and passphrase are wrong, so code 4 can only mean that
  // fullness is checked before both.
  late->join(1, key(7), 6, key(1));
  EXPECT_EQ(late->error_code(), 4) << "full before the version";

  // A turned-away station is refused before the room's fullness.
  ASSERT_TRUE(host->expect<wire::RoomState>());
  // The host is member 1, so the first station has address 2.
  host->send(wire::encode(wire::Reject{member_ip(1, 2)}));
  auto left = station->expect<wire::Left>();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->reason, 2);
  // The same valid join on the same connection, with a place free again, now gets code 8.
  station->join(1, key(7), 5, key(9));
  EXPECT_EQ(station->error_code(), 8);
  // Reads on until a state lists the host alone; states from earlier changes may come first.
  for (int i = 0; i < 5; ++i) {
    auto state = host->expect<wire::RoomState>();
    ASSERT_TRUE(state);
    if (state->room.nodes.size() == 1) return;
  }
  FAIL() << "the host never saw the station gone";
}

TEST_F(RelayServerTest, OnlyTheHostRejectsAndSetsAdvertiseData) {
  start();
  auto host = greeted("host");
  ASSERT_TRUE(host->create(8));
  auto s = greeted("s");
  s->join(1);
  ASSERT_TRUE(s->expect<wire::Joined>());
  // Both refusals leave the connection open: the second error and the room state below arrive on
  // it.
  s->send(wire::encode(wire::Reject{member_ip(1, 1)}));
  EXPECT_EQ(s->error_code(), 7);
  s->send(wire::encode(wire::SetAdvertise{{1, 2}}));
  EXPECT_EQ(s->error_code(), 7);
  host->send(wire::encode(wire::SetAdvertise{{1, 2, 3}}));
  // The state sent for the join may still be waiting and lacks the new bytes, so up to five states
  // are read.
  for (int i = 0; i < 5; ++i) {
    auto st = s->expect<wire::RoomState>();
    ASSERT_TRUE(st);
    if (st->room.advertise == Bytes{1, 2, 3}) return;
  }
  FAIL() << "no room state with the new advertise data";
}

TEST_F(RelayServerTest, TheHostLeavingClosesTheRoom) {
  // Opened before the relay starts, so that its lines land in this file.
  LogFile log("relay_host_leave");
  start();
  auto host = greeted("host");
  ASSERT_TRUE(host->create(8));
  auto a = greeted("a");
  a->join(1);
  ASSERT_TRUE(a->expect<wire::Joined>());
  host->send(wire::encode(wire::Leave{}));
  auto mine = host->expect<wire::Left>();
  ASSERT_TRUE(mine);
  // The one who leaves gets reason 0, while the station put out by the closing room gets reason 1.
  EXPECT_EQ(mine->reason, 0);
  auto theirs = a->expect<wire::Left>();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->reason, 1);
  // The line may be written by another thread after LEFT has arrived, so has() waits for it.
  EXPECT_TRUE(log.has("relay: room 1 closed"));
  auto again = greeted();
  again->join(1);
  // Code 5 is the answer for a room that does not exist.
  EXPECT_EQ(again->error_code(), 5);
}

TEST_F(RelayServerTest, RoomIdsAndMemberNumbersReuseTheLowestFree) {
  start();
  auto h1 = greeted(), h2 = greeted(), h3 = greeted();
  EXPECT_EQ(h1->create()->room_id, 1u);
  EXPECT_EQ(h2->create()->room_id, 2u);
  EXPECT_EQ(h3->create()->room_id, 3u);
  h2->send(wire::encode(wire::Leave{}));
  // Waiting for LEFT makes sure room 2 is free before the next create. Frames on different
  // connections have no order of their own.
  ASSERT_TRUE(h2->expect<wire::Left>());
  auto h4 = greeted();
  // Rooms 1 and 3 are still open, so the new room gets 2 and not 4.
  EXPECT_EQ(h4->create()->room_id, 2u);

  auto s2 = greeted(), s3 = greeted();
  s2->join(1);
  // Nodes count from 0 and addresses from 1: the host is node 0 at address 1, the first station
  // node 1 at address 2.
  EXPECT_EQ(s2->expect<wire::Joined>()->node, 1);
  s3->join(1);
  auto j3 = s3->expect<wire::Joined>();
  EXPECT_EQ(j3->ip, member_ip(1, 3));
  s2->send(wire::encode(wire::Leave{}));
  // The place must be free before s4 asks for it.
  ASSERT_TRUE(s2->expect<wire::Left>());
  auto s4 = greeted();
  s4->join(1);
  auto j4 = s4->expect<wire::Joined>();
  ASSERT_TRUE(j4);
  // Address 3 is still taken by s3, so the lowest free one is 2.
  EXPECT_EQ(j4->ip, member_ip(1, 2));
  EXPECT_EQ(j4->node, 1);
}

TEST_F(RelayServerTest, DatagramsReachTheirMembersOnly) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  auto a = greeted("a"), b = greeted("b");
  a->join(1);
  ASSERT_TRUE(a->expect<wire::Joined>());
  b->join(1);
  ASSERT_TRUE(b->expect<wire::Joined>());
  auto other = greeted("o");
  ASSERT_TRUE(other->create(8));

  // Member 255 addresses the whole room. Both stations must get the datagram; the quiet check on
  // the host below shows that the sender does not.
  host->datagram(member_ip(1, 255), {1});
  for (Peer* p : {a.get(), b.get()}) {
    auto d = p->expect<wire::ForwardDatagram>();
    ASSERT_TRUE(d);
    // The peer sent no source address, so this one was filled in by the relay. The destination
    // stays 255 and is not replaced by the receiver's own.
    EXPECT_EQ(d->datagram.src_ip, member_ip(1, 1));
    EXPECT_EQ(d->datagram.dst_ip, member_ip(1, 255));
    EXPECT_EQ(d->datagram.payload, Bytes{1});
  }
  // Stations are numbered in the order they joined: a is 2 and b is 3.
  a->datagram(member_ip(1, 3), {2});
  auto d = b->expect<wire::ForwardDatagram>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->datagram.payload, Bytes{2});
  EXPECT_EQ(d->datagram.src_ip, member_ip(1, 2));
  // To itself, to another room, to no member: nobody.
  a->datagram(member_ip(1, 2), {3});
  a->datagram(member_ip(2, 1), {4});
  a->datagram(member_ip(1, 7), {5});
  // Room states and UDP grants may still be waiting, so they are allowed. The first check waits
  // 300 ms to give a stray datagram time to arrive; by then 50 ms is enough for the others.
  EXPECT_TRUE(host->quiet(300, {wire::kRoomState, wire::kUdpGrant}));
  EXPECT_TRUE(a->quiet(50, {wire::kRoomState, wire::kUdpGrant}));
  EXPECT_TRUE(other->quiet(50, {wire::kRoomState, wire::kUdpGrant}));
}

TEST_F(RelayServerTest, The2001stFrameInOneSecondEndsTheConnection) {
  start();
  // Datagrams outside a room are dropped without an answer, so only the
  // limit speaks.
  struct Case {
    const char* name;
    uint32_t frames;
    bool ends;
  };
  // The HELLO counts as a frame: with 1999 more it makes 2000, which is still allowed, and with
  // 2000 more it makes 2001.
  const Case cases[] = {{"the hello and 1999 more", 1999, false}, {"the hello and 2000 more", 2000, true}};
  for (const Case& c : cases) {
    auto p = greeted();
    Bytes burst;
    const Bytes f = wire::encode(wire::SendDatagram{Datagram{0, 1, member_ip(1, 2), 2, {1}}});
    for (uint32_t i = 0; i < c.frames; ++i) burst.insert(burst.end(), f.begin(), f.end());
    // All frames go out in one send, so that they fall within one second.
    p->send(burst);
    if (c.ends) {
      EXPECT_EQ(p->error_code(), 9) << c.name;
      EXPECT_TRUE(p->closes()) << c.name;
    } else {
      // No type is allowed here, so an ERROR would fail the check.
      EXPECT_TRUE(p->quiet(300)) << c.name;
    }
  }
}

TEST_F(RelayServerTest, SilentConnectionsTimeOutAndPingsKeepThemOpen) {
  RelayServerOptions o;
  // Short enough to wait out in a test, yet four times the pause between the pings below.
  o.keepalive_timeout_ms = 400;
  start(o);
  auto idle = greeted();
  auto busy = greeted();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (uint32_t i = 0; std::chrono::steady_clock::now() < end && i < 100; ++i) {
    busy->send(wire::encode(wire::Ping{i}));
    // Waiting for each PONG shows that the connection is still served while the idle one runs out
    // of time.
    ASSERT_TRUE(busy->expect<wire::Pong>());
    ::usleep(100000);
  }
  // By now this connection has sent nothing since its HELLO for about a second, well past the 400
  // ms.
  EXPECT_TRUE(idle->closes(1000));
  busy->send(wire::encode(wire::Ping{7}));
  EXPECT_TRUE(busy->expect<wire::Pong>());
}

// A burst of a megabyte to a member that reads late, sent from the room's
// own thread or by the writer as the socket takes it: every frame arrives
// whole and in the order it was sent.
TEST_F(RelayServerTest, ABurstToAMemberThatReadsLateArrivesWholeAndInOrder) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  // The small receive buffer fills at once, so most of the burst has to wait on the relay's side
  // until this peer reads.
  auto late = std::make_unique<Peer>(port_, 4096);
  ASSERT_TRUE(late->hello("late"));
  late->join(1);
  ASSERT_TRUE(late->expect<wire::Joined>());
  ASSERT_TRUE(host->expect<wire::RoomState>());
  // 250 frames of 4000 bytes are 1,000,000 bytes, and the count stays far below the 2000 frames a
  // second the relay takes.
  constexpr int kFrames = 250;
  for (int i = 0; i < kFrames; ++i) {
    Bytes payload(4000, static_cast<uint8_t>(i));
    // The first byte holds the high part of the number and the others the low part. Frame 5 is a 0
    // followed by 3999 fives, so a lost, swapped or mixed frame shows.
    payload[0] = static_cast<uint8_t>(i >> 8);
    host->datagram(member_ip(1, 2), payload);
  }
  ::usleep(300000);
  for (int i = 0; i < kFrames; ++i) {
    auto d = late->expect<wire::ForwardDatagram>();
    // ASSERT, because after one lost frame each later one would fail as well.
    ASSERT_TRUE(d) << i;
    Bytes want(4000, static_cast<uint8_t>(i));
    want[0] = static_cast<uint8_t>(i >> 8);
    ASSERT_EQ(d->datagram.payload, want) << i;
  }
}

TEST_F(RelayServerTest, AReaderThatStopsReadingIsTornDown) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  auto slow = std::make_unique<Peer>(port_, 4096);
  ASSERT_TRUE(slow->hello("slow"));
  slow->join(1);
  ASSERT_TRUE(slow->expect<wire::Joined>());
  ASSERT_TRUE(host->expect<wire::RoomState>());
  // The slow station reads nothing more; the host sends until its room
  // state shows the station gone, staying under the rate limit.
  const Bytes payload(4000, 0xAB);
  bool gone = false;
  for (int round = 0; round < 40 && !gone; ++round) {
    // A round is 500 frames of 4000 bytes, or 2 MB, and 40 rounds come to 80 MB: far more than the
    // station's small buffer can hold.
    for (int i = 0; i < 500; ++i) host->datagram(member_ip(1, 2), payload);
    for (int i = 0; i < 50 && !gone; ++i) {
      // A short look for news between bursts. When nothing comes within 20 ms, the next round
      // starts.
      auto f = host->next(20);
      if (!f) break;
      // A state with one node lists the host alone, so the slow station has been removed.
      if (f->type == wire::kRoomState) gone = wire::decode<wire::RoomState>(f->payload)->room.nodes.size() == 1;
    }
    ::usleep(300000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(RelayServerTest, StopSendsLeft3AndNothingAfter) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  auto s = joined(*host, "s");
  // A failed check inside a helper ends just the helper at most, so the test has to look for
  // failures itself.
  if (HasFailure()) return;
  // A greeted connection that is in no room; the stop must close it too.
  auto loner = greeted();
  // stop runs on its own thread so that the peers can read while it works. The checks that follow
  // do not leave this function early, which matters: destroying a thread that was not joined ends
  // the program.
  std::thread stopper([&] { server_->stop(); });
  expect_left3_and_nothing_after({host.get(), s.get()});
  for (Peer* p : {host.get(), s.get()}) EXPECT_TRUE(p->closes());
  EXPECT_TRUE(loner->closes());
  stopper.join();
  // Stopping a relay that has already stopped must simply return.
  server_->stop();
}

// Frames the relay has read but not handled when it stops are not handled:
// a host's burst of advertise changes sends no room state after LEFT 3.
TEST_F(RelayServerTest, StopInTheMiddleOfABurstSendsNothingAfterLeft3) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  auto s = joined(*host, "s");
  if (HasFailure()) return;
  Bytes burst;
  // 1500 frames stay below the limit of 2000 a second, so the host is not cut off for its rate.
  for (int i = 0; i < 1500; ++i) {
    wire::SetAdvertise m;
    // The length runs from 0 to 7 and starts over, so each frame changes the data set by the one
    // before it.
    m.advertise.assign(static_cast<size_t>(i % 8), 7);
    const Bytes f = wire::encode(m);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(host->send(burst));
  // joined() has taken the state from the join, so this one comes from the burst. The stop then
  // falls while later frames may still be unhandled.
  ASSERT_TRUE(s->expect<wire::RoomState>()) << "the burst is being handled";
  server_->stop();
  expect_left3_and_nothing_after({host.get(), s.get()});
}

TEST_F(RelayServerTest, HostingAgainRightAfterStoppingFindsThePortFree) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  host.reset();
  ::usleep(100000);
  server_->stop();
  // start_relay would pick another port; this test needs the same one again.
  RelayServerOptions o;
  o.port = port_;
  o.bind_ip = kLoopback;
  std::string error;
  // Starts as true, so the check below shows that a successful start clears it.
  bool in_use = true;
  auto again = RelayServer::start(o, &error, &in_use);
  EXPECT_TRUE(again) << error;
  EXPECT_FALSE(in_use);
  // The relay held in again is still running on this port, so the same options must now fail.
  auto blocked = RelayServer::start(o, &error, &in_use);
  EXPECT_FALSE(blocked);
  EXPECT_TRUE(in_use);
  EXPECT_EQ(error, "port " + std::to_string(port_) + " is in use");
}

// The UDP path and LAN answers.

struct Granted {
  std::unique_ptr<Peer> tcp;
  uint64_t token = 0;
  uint16_t port = 0;
};

TEST_F(RelayServerTest, UdpHelloIsAnsweredOnlyFromTheTcpPeersAddress) {
  LogFile log("relay_udp_hello");
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  auto grant = host->expect<wire::UdpGrant>();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->port, port_);

  UdpPeer stranger(port_, 0x7F000002u);
  stranger.send(wire::udp_probe(grant->token));
  EXPECT_FALSE(stranger.recv(300)) << "another address is ignored";

  UdpPeer first(port_);
  // The address is right this time, so the silence comes from the token.
  first.send(wire::udp_probe(grant->token + 1));
  EXPECT_FALSE(first.recv(200)) << "an unknown token is ignored";
  first.send(wire::udp_probe(grant->token));
  auto answer = first.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, wire::udp_probe_answer(grant->token));

  // Same address and token but another port, as first still holds its own. The relay answers the
  // new port and logs the change.
  UdpPeer moved(port_);
  moved.send(wire::udp_probe(grant->token));
  ASSERT_TRUE(moved.recv());
  EXPECT_TRUE(log.has(" (moved)"));
}

TEST_F(RelayServerTest, DatagramsGoOverUdpOnceTheMemberAsks) {
  start();
  auto host = greeted("h");
  ASSERT_TRUE(host->create(8));
  auto hg = host->expect<wire::UdpGrant>();
  auto s = greeted("s");
  s->join(1);
  ASSERT_TRUE(s->expect<wire::Joined>());
  auto sg = s->expect<wire::UdpGrant>();
  ASSERT_TRUE(hg && sg);
  UdpPeer hu(port_), su(port_);
  // The probes tell the relay which UDP address belongs to each token. Both answers are awaited
  // before any datagram is sent.
  hu.send(wire::udp_probe(hg->token));
  su.send(wire::udp_probe(sg->token));
  ASSERT_TRUE(hu.recv());
  ASSERT_TRUE(su.recv());
  // This request goes over TCP and gets no answer to wait for. TCP and UDP have no order between
  // them, so the pause lets the relay take it first.
  s->send(wire::encode(wire::UdpMode{1}));
  ::usleep(100000);

  Datagram d;
  d.src_port = 1;
  d.dst_ip = member_ip(1, 2);
  d.dst_port = 2;
  d.payload = {9, 8, 7};
  hu.send(wire::udp_send(hg->token, d));  // from host over UDP
  auto got = su.recv();
  ASSERT_TRUE(got);
  auto p = wire::udp_read(got->data(), got->size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, wire::kUdpForward);
  // The packet carries the receiver's token and not the sender's.
  EXPECT_EQ(p->token, sg->token);
  EXPECT_EQ(p->datagram.src_ip, member_ip(1, 1));
  EXPECT_EQ(p->datagram.payload, (Bytes{9, 8, 7}));

  // The host did not ask for UDP: its datagrams come over TCP.
  su.send(wire::udp_send(sg->token, Datagram{0, 3, member_ip(1, 1), 4, {5}}));
  auto back = host->expect<wire::ForwardDatagram>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->datagram.payload, Bytes{5});
}

TEST_F(RelayServerTest, ProtocolTwoClientsGetNoUdp) {
  start();
  auto p = greeted("old", 2);
  ASSERT_TRUE(p->create(8));
  // A UDP grant is not on the list, so one would fail the check.
  EXPECT_TRUE(p->quiet(300, {wire::kRoomState}));
  p->send(wire::encode(wire::UdpMode{1}));
  // Asking for UDP on a protocol 2 connection is refused and ends it.
  EXPECT_EQ(p->error_code(), 10);
  EXPECT_TRUE(p->closes());
}

TEST_F(RelayServerTest, LanProbesFromLoopbackAreAnsweredWithOpenRooms) {
  RelayServerOptions o;
  o.name = "Living room";
  start(o);
  auto open = greeted();
  ASSERT_TRUE(open->create(8));
  auto coded = greeted();
  // This room has a code and must not be counted: two rooms are open but the answer says 1.
  ASSERT_TRUE(coded->create(8, key(3)));
  UdpPeer probe(port_);
  wire::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
  probe.send(wire::lan_probe(nonce));
  auto got = probe.recv();
  ASSERT_TRUE(got);
  // The reader gets the probe's nonce too, so that the answer can be matched to the question.
  auto a = wire::lan_answer_read(got->data(), got->size(), nonce);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, port_);
  EXPECT_EQ(a->open_rooms, 1);
  EXPECT_EQ(a->name, "Living room");
  Bytes short_probe = wire::lan_probe(nonce);
  // A probe one byte short gets no answer.
  short_probe.pop_back();
  probe.send(short_probe);
  EXPECT_FALSE(probe.recv(200));
}

}  // namespace

namespace {

// Random frames of every type with short payloads, behind a good HELLO on
// both connections, and whole streams of random bytes: the handlers take
// any of it without a fault.
TEST(RelayServerInput, HandlersTakeArbitraryFrames) {
  // A fixed seed gives the same frames on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const Bytes hello = wire::encode(wire::Hello{3, "", "fuzz", ""});
  for (int round = 0; round < 300; ++round) {
    Bytes stream = hello;
    stream.insert(stream.end(), hello.begin(), hello.end());
    const int frames = 1 + static_cast<int>(rng() % 40);
    for (int f = 0; f < frames; ++f) {
      // The types 1 to 10 are mixed with 0, 11, 129 and 255. The elements are single bytes, so
      // sizeof gives their number.
      const uint8_t types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 129, 255};
      const uint8_t type = types[rng() % sizeof types];
      wire::Out out(type);
      const size_t n = rng() % 80;
      // About three bytes in four are 0, 1 or 2, which keeps many numbers and lengths small; the
      // rest take any value.
      for (size_t i = 0; i < n; ++i) out.u8(static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3));
      const Bytes& b = out.finish();
      stream.insert(stream.end(), b.begin(), b.end());
    }
    // The two HELLOs at the front must be handled whatever follows them; later frames may end a
    // connection, so no higher count can be asked for.
    EXPECT_GE(relay_detail::handle_stream(stream.data(), stream.size()), 2u);
  }
  for (int round = 0; round < 200; ++round) {
    Bytes noise(rng() % 512);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    // The count is not checked, since noise need not hold a single whole frame. The call just has
    // to return.
    relay_detail::handle_stream(noise.data(), noise.size());
  }
}

TEST(RelayServerInput, WellFormedSessionsRunThroughTheHandlers) {
  // A host creates a coded room and a station joins it and sends datagrams.
  Bytes stream;
  auto add = [&](const Bytes& f) { stream.insert(stream.end(), f.begin(), f.end()); };
  add(wire::encode(wire::Hello{3, "", "host", ""}));
  add(wire::encode(wire::Hello{3, "", "station", ""}));
  wire::Create create;
  create.max_nodes = 2;
  create.room_key = key(5);
  add(wire::encode(create));
  add(wire::encode(wire::Scan{0, 0xFFFF, key(5)}));
  add(wire::encode(wire::SetAdvertise{{1, 2}}));
  add(wire::encode(wire::Join{1, 0, Key16{}, key(5)}));
  // The host is member 1, so this address is that of the station that has just joined.
  add(wire::encode(wire::Reject{member_ip(1, 2)}));
  add(wire::encode(wire::SendDatagram{Datagram{0, 1, member_ip(1, 255), 2, {3}}}));
  add(wire::encode(wire::Leave{}));
  add(wire::encode(wire::UdpMode{1}));
  // Ten frames were added and each must be handled. The number has to change with the list above.
  EXPECT_EQ(relay_detail::handle_stream(stream.data(), stream.size()), 10u);
}

}  // namespace
