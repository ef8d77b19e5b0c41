// The relay engine against raw clients on loopback.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/engine.h"
#include "relay_clients.h"

namespace {

using launcher::RelayEngineOptions;
using relay_test::Client;
using relay_test::Harness;
using relay_test::Record;
using relay_test::RoomId;
using relay_test::Udp;
using relay_test::datagram;
using relay_test::hello;
using relay_test::record;
using relay_test::room_id;

// Record types as the tests compare them. A kRefused record gives its reason in `code`: 1 for an
// unknown room or ticket, or a host that left, 2 for a room id already held, 3 for a full room, 4
// for a full room table, a spent lookup budget or failed random numbers, 5 for a visitor that
// waited too long, 6 for bad input, and 7 for a room past its age or byte limit.
constexpr std::uint8_t kReady = 1, kVisitor = 2, kVisitorLeft = 3, kRefused = 4, kAck = 5, kKeepalive = 6,
                       kUdpToken = 197;

// A host with its control link, and what pairing one visitor gave.
struct Pair {
  std::unique_ptr<Client> host;     // control link
  std::unique_ptr<Client> data;     // the host's data link for the visitor
  std::unique_ptr<Client> visitor;
  std::uint32_t visitor_id = 0;
  // Both tokens stay 0 unless the pair was made with udp set.
  std::uint64_t host_token = 0;
  std::uint64_t visitor_token = 0;
};

// Waits for READY, so the room exists when the caller goes on. `source` is the last byte of the
// client's loopback address: 2 connects from 127.0.0.2. The helpers use EXPECT because a gtest
// ASSERT cannot stand in a function that returns a value.
std::unique_ptr<Client> open_room(Harness& h, const RoomId& id, int source = 2) {
  auto host = std::make_unique<Client>(h.port(), source);
  host->send(hello(1, id));
  const auto ready = h.next_record(*host);
  EXPECT_TRUE(ready && ready->type == kReady);
  return host;
}

// Returns once the host has been told of the visitor, which is then still waiting and has had no
// answer. The host's next unread record must be that VISITOR, so earlier records have to be read
// first. In visitor_rec, `a` is the visitor's id and `b` the ticket that the host's data link must
// show; it is left unchanged if no record came.
std::unique_ptr<Client> visit(Harness& h, Client& host, const RoomId& id, Record& visitor_rec, int source = 3,
                              bool udp = false) {
  auto v = std::make_unique<Client>(h.port(), source);
  v->send(hello(2, id, udp));
  auto rec = h.next_record(host);
  EXPECT_TRUE(rec && rec->type == kVisitor);
  if (rec) visitor_rec = *rec;
  return v;
}

// Runs the whole handshake: the host opens the room, the visitor knocks, and the host's data link
// repeats the id and ticket from the VISITOR record. With udp, the visitor's token arrives ahead
// of its READY, so the tokens must be read first or the READY check would meet a token.
Pair make_pair(Harness& h, const RoomId& id, bool udp = false) {
  Pair p;
  p.host = open_room(h, id);
  Record vr;
  p.visitor = visit(h, *p.host, id, vr, 3, udp);
  p.visitor_id = vr.a;
  p.data = std::make_unique<Client>(h.port(), 2);
  p.data->send(hello(3, id, udp, vr.a, vr.b));
  if (udp) {
    auto ht = h.next_record(*p.data);
    EXPECT_TRUE(ht && ht->type == kUdpToken);
    // The 64-bit token travels as two halves, `a` low and `b` high: a = 5 and b = 2 give 2 *
    // 4294967296 + 5 = 8589934597.
    if (ht) p.host_token = static_cast<std::uint64_t>(ht->b) << 32 | ht->a;
    auto vt = h.next_record(*p.visitor);
    EXPECT_TRUE(vt && vt->type == kUdpToken);
    if (vt) p.visitor_token = static_cast<std::uint64_t>(vt->b) << 32 | vt->a;
  }
  auto ready = h.next_record(*p.visitor);
  EXPECT_TRUE(ready && ready->type == kReady && ready->a == vr.a);
  return p;
}

// Bytes written on one side arrive on the other, both ways.
TEST(RelayEngine, PairsAVisitorWithTheHostsDataLinkAndCopiesBytes) {
  Harness h;
  Pair p = make_pair(h, room_id(1));
  EXPECT_EQ(p.visitor_id, 1u);
  const std::vector<std::uint8_t> ping = {1, 2, 3, 4, 5};
  p.visitor->send(ping);
  ASSERT_TRUE(h.pump_until([&] { p.data->drain(); return p.data->in().size() >= 5; }));
  EXPECT_EQ(p.data->in(), ping);
  const std::vector<std::uint8_t> pong(3000, 7);
  p.data->send(pong);
  ASSERT_TRUE(h.pump_until([&] { p.visitor->drain(); return p.visitor->in().size() >= 3000; }));
  EXPECT_EQ(p.visitor->in(), pong);
  const auto c = h.counts();
  EXPECT_EQ(c.rooms, 1u);
  EXPECT_EQ(c.paired, 2u);
  EXPECT_EQ(c.visitors_paired, 1u);
  // 5 bytes one way and 3000 back. The hellos and records of the handshake are not counted. Above,
  // `paired` counts links and `visitors_paired` counts pairs.
  EXPECT_EQ(c.bytes, 3005u);
  EXPECT_TRUE(h.logged("visitor 1 paired with room 01020304's host"));
}

// Asking for 1 link and 0 rooms gives 4 links and 1 room. The first host takes the room, so the
// second host is refused with a record.
TEST(RelayEngine, SmallTablesAreRaisedToTheirFloor) {
  RelayEngineOptions o;
  o.links = 1;
  o.rooms = 0;
  Harness h(o);
  auto first = open_room(h, room_id(1));
  Client second(h.port(), 3);
  second.send(hello(1, room_id(2)));
  const auto refused = h.next_record(second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, kRefused);
  EXPECT_EQ(refused->code, 4);
  EXPECT_TRUE(h.logged("127.0.0.3 refused: 1 rooms are open"));
  // The refused link must be gone before the next three connect: the host and those three then
  // fill the 4 slots exactly, and the fifth finds none.
  ASSERT_TRUE(h.wait_closed(second));
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 3; ++i) more.push_back(std::make_unique<Client>(h.port(), 4));
  h.pump(3);
  Client fifth(h.port(), 5);
  EXPECT_TRUE(h.wait_closed(fifth));
  // A link turned away for want of a slot is closed without a record, unlike the host refused
  // above.
  EXPECT_TRUE(fifth.in().empty());
  EXPECT_TRUE(h.logged("a link from 127.0.0.5 refused: every link slot is taken (1 refused so far)") ||
              h.logged("a link from 127.0.0.5 refused: every link slot is taken (2 refused so far)"));
  EXPECT_EQ(h.counts().links, 4u);
}

TEST(RelayEngine, HelloInPiecesAndShortHelloTimeOut) {
  Harness h;
  Client host(h.port());
  const auto bytes = hello(1, room_id(9));
  host.send(bytes.data(), 7);
  h.pump(3);
  // The hello is 32 bytes, sent here as 7 + 20 + 5. Nothing may be answered at 27 bytes.
  host.send(bytes.data() + 7, 20);
  h.pump(3);
  host.drain();
  EXPECT_TRUE(host.in().empty());
  host.send(bytes.data() + 27, 5);
  const auto ready = h.next_record(host);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, kReady);

  Client slow(h.port(), 4);
  // One byte short of a hello. The passes after it let the engine take the link before the clock
  // moves, so that its 5000 ms are counted from here: still open at 4999, closed at 5000.
  slow.send(bytes.data(), 31);
  h.pump(3);
  h.advance(4999);
  h.pump(2);
  slow.drain();
  EXPECT_FALSE(slow.closed());
  h.advance(1);
  ASSERT_TRUE(h.wait_closed(slow));
  EXPECT_TRUE(slow.in().empty());
  EXPECT_EQ(h.counts().bad, 1u);
}

TEST(RelayEngine, BadHelloAndWaitingVisitorBytesAreRefusedWithSix) {
  Harness h;
  Client bad(h.port());
  auto bytes = hello(1, room_id(1));
  bytes[5] = 2;  // another version
  bad.send(bytes);
  auto r = h.next_record(bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 6);
  auto host = open_room(h, room_id(2));
  Record vr;
  auto v = visit(h, *host, room_id(2), vr);
  // A visitor may send nothing until it is paired, so a single early byte costs it the link. It
  // counts as bad, as the wrong version did.
  v->send({1});
  r = h.next_record(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kRefused);
  EXPECT_EQ(r->code, 6);
  EXPECT_EQ(h.counts().bad, 2u);
}

TEST(RelayEngine, SecondOpenRoomForOneIdIsRefusedWithTwo) {
  Harness h;
  // The log names a room by its first four bytes, and room_id counts up from its argument: 0xAB
  // gives ab ac ad ae.
  auto host = open_room(h, room_id(0xAB));
  Client other(h.port(), 7);
  other.send(hello(1, room_id(0xAB)));
  const auto r = h.next_record(other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 2);
  EXPECT_TRUE(h.logged("127.0.0.7 asked for room abacadae, which another host holds"));
  EXPECT_TRUE(h.logged("room abacadae open (host 127.0.0.2:" +
                       std::to_string([&] {
                         sockaddr_in a{};
                         socklen_t n = sizeof a;
                         getsockname(host->fd(), reinterpret_cast<sockaddr*>(&a), &n);
                         return ntohs(a.sin_port);
                       }()) +
                       ")"));
  EXPECT_EQ(h.counts().refused, 1u);
}

TEST(RelayEngine, EighthVisitorIsRefusedAndIdsAreNotReused) {
  Harness h;
  const RoomId id = room_id(3);
  auto host = open_room(h, id);
  std::vector<std::unique_ptr<Client>> visitors;
  for (std::uint32_t n = 1; n <= 7; ++n) {
    Record vr;
    visitors.push_back(visit(h, *host, id, vr, 3));
    EXPECT_EQ(vr.a, n);
  }
  Client eighth(h.port(), 4);
  eighth.send(hello(2, id));
  const auto full = h.next_record(eighth);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->code, 3);
  EXPECT_TRUE(h.logged("127.0.0.4 refused: room 03040506 has 7 visitors"));

  // This is the visitor with id 3. The record to the host carries zeros and does not say who left.
  // The next visitor gets id 8: neither the freed 3 is given out again, nor did the refused eighth
  // client use up a number.
  visitors[2]->close();
  const auto left = h.next_record(*host);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->type, kVisitorLeft);
  EXPECT_EQ(left->a, 0u);
  EXPECT_EQ(left->b, 0u);
  Record vr;
  auto again = visit(h, *host, id, vr, 5);
  EXPECT_EQ(vr.a, 8u);
}

TEST(RelayEngine, WrongTicketIsNotFoundUntilTheLookupBudgetIsSpent) {
  RelayEngineOptions o;
  // Both link limits are raised so that 61 links from one address meet the lookup budget and
  // nothing else.
  o.new_links_per_second = 1000;
  o.links_per_address = 1000;
  Harness h(o);
  const RoomId id = room_id(4);
  auto host = open_room(h, id);
  Record vr;
  auto v = visit(h, *host, id, vr);
  for (int n = 1; n <= 61; ++n) {
    Client guess(h.port(), 9);
    // A ticket one off from the real one. The first 60 guesses are answered with 1 and the 61st
    // with 4, though it too is counted as not found.
    guess.send(hello(3, id, false, vr.a, vr.b + 1));
    const auto r = h.next_record(guess);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->code, n <= 60 ? 1 : 4) << n;
    ASSERT_TRUE(h.wait_closed(guess));
  }
  EXPECT_EQ(h.counts().not_found, 61u);
  // Another address still gets the plain answer 1, so the budget is kept per address.
  Client unknown(h.port(), 10);
  unknown.send(hello(2, room_id(99)));
  const auto r = h.next_record(unknown);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 1);
}

TEST(RelayEngine, HostLeavingClosesTheRoom) {
  Harness h;
  const RoomId id = room_id(5);
  Pair p = make_pair(h, id);
  Record vr;
  auto waiting = visit(h, *p.host, id, vr, 6);
  p.data->send(std::vector<std::uint8_t>(100, 1));
  // The bytes must have crossed before the host leaves, because the closing log line gives the
  // room's total as 100.
  ASSERT_TRUE(h.pump_until([&] { p.visitor->drain(); return p.visitor->in().size() >= 100; }));
  p.host->close();
  const auto r = h.next_record(*waiting);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kRefused);
  EXPECT_EQ(r->code, 1);
  // The paired links are simply closed, whereas the waiting visitor is first sent a refusal.
  EXPECT_TRUE(h.wait_closed(*p.visitor));
  EXPECT_TRUE(h.wait_closed(*p.data));
  EXPECT_TRUE(h.logged("room 05060708 closed: its host left (open 0 s, 100 bytes)"));
  EXPECT_EQ(h.counts().rooms, 0u);
}

TEST(RelayEngine, RoomAgeAndVisitorWaitExpire) {
  RelayEngineOptions o;
  o.room_age = 60000;
  Harness h(o);
  const RoomId id = room_id(6);
  auto host = open_room(h, id);
  Record vr;
  auto v = visit(h, *host, id, vr);
  // The visitor's wait ends at 10 s. The five rounds below add 50 s, which brings the room to its
  // age of 60 s; in the last round the ACK still comes before the refusal. The steps of 10 s stay
  // below the 30 s after which a silent host loses its room.
  h.advance(10000);
  auto r = h.next_record(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 5);
  r = h.next_record(*host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kVisitorLeft);
  // The host keeps its room alive with KEEPALIVEs until its age runs out.
  for (int i = 0; i < 5; ++i) {
    h.advance(10000);
    host->send(record(kKeepalive));
    r = h.next_record(*host);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, kAck);
  }
  r = h.next_record(*host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kRefused);
  EXPECT_EQ(r->code, 7);
  EXPECT_TRUE(h.logged("room 06070809 closed: it reached its age limit (open 60 s, 0 bytes)"));
  // One for the visitor's wait and one for the room's age.
  EXPECT_EQ(h.counts().expired, 2u);
}

TEST(RelayEngine, ByteBudgetCountsTcpAndUdp) {
  RelayEngineOptions o;
  o.room_bytes = 1000;
  Harness h(o);
  Pair p = make_pair(h, room_id(7), true);
  Udp hu(2), vu(3);
  // Both sides register before anything is forwarded. The exact total of 1001 below shows that
  // these datagrams are not charged to the room.
  hu.send(h.port(), datagram(1, p.host_token));
  vu.send(h.port(), datagram(1, p.visitor_token));
  h.pump(3);
  // 600 over UDP, then 401 over TCP: 1001 > 1000.
  vu.send(h.port(), datagram(3, p.visitor_token, 584));
  ASSERT_TRUE(h.pump_until([&] { return h.counts().udp_packets == 1; }));
  EXPECT_FALSE(h.logged("room 0708090a closed: its byte budget is spent (open 0 s, 1001 bytes)"));
  p.visitor->send(std::vector<std::uint8_t>(401, 2));
  const auto r = h.next_record(*p.host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kRefused);
  EXPECT_EQ(r->code, 7);
  EXPECT_TRUE(h.logged("room 0708090a closed: its byte budget is spent (open 0 s, 1001 bytes)"));
}

TEST(RelayEngine, RelayUdpRegistersAndForwards) {
  RelayEngineOptions o;
  o.link_rate = 1000;
  Harness h(o);
  Pair p = make_pair(h, room_id(8), true);
  EXPECT_NE(p.host_token, 0u);
  EXPECT_NE(p.host_token, p.visitor_token);
  EXPECT_EQ(h.counts().udp_pairs, 1u);
  Udp hu(2), vu(3), stranger(4);
  // From an address other than the link's, or of another length: no answer.
  stranger.send(h.port(), datagram(1, p.visitor_token));
  // One byte of payload makes this 17 bytes instead of 16, enough for it to be ignored even from
  // the right address.
  auto long_register = datagram(1, p.visitor_token, 1);
  vu.send(h.port(), long_register);
  h.pump(3);
  EXPECT_FALSE(stranger.receive());
  EXPECT_FALSE(vu.receive());

  vu.send(h.port(), datagram(1, p.visitor_token));
  std::optional<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(h.pump_until([&] { return (got = vu.receive()).has_value(); }));
  ASSERT_EQ(got->size(), 16u);
  // The answer has type 2, says in byte 5 whether the other side has registered, and repeats the
  // sender's token from byte 8 on.
  EXPECT_EQ((*got)[4], 2);
  EXPECT_EQ((*got)[5], 0);  // the host has not registered yet
  EXPECT_EQ(relay_test::get64(got->data() + 8), p.visitor_token);
  hu.send(h.port(), datagram(1, p.host_token));
  ASSERT_TRUE(h.pump_until([&] { return (got = hu.receive()).has_value(); }));
  EXPECT_EQ((*got)[5], 1);

  // Budget 1000: a 1200-byte FORWARD is dropped, a 616-byte one goes through
  // with the receiver's token in place of the sender's.
  vu.send(h.port(), datagram(3, p.visitor_token, 1184, 0x5A));
  // The fill bytes differ so that the arriving datagram can be told from the dropped one, 0x5B
  // against 0x5A. That it passes also shows that the dropped one used up none of the budget.
  vu.send(h.port(), datagram(3, p.visitor_token, 600, 0x5B));
  ASSERT_TRUE(h.pump_until([&] { return (got = hu.receive()).has_value(); }));
  ASSERT_EQ(got->size(), 616u);
  EXPECT_EQ((*got)[16], 0x5B);
  EXPECT_EQ(relay_test::get64(got->data() + 8), p.host_token);
  // Further passes make sure that the large datagram was dropped and not just late.
  h.pump(2);
  EXPECT_FALSE(hu.receive());
  EXPECT_EQ(h.counts().udp_packets, 1u);
}

TEST(RelayEngine, LinksPerAddressAndNewLinkRate) {
  Harness h;
  std::vector<std::unique_ptr<Client>> links;
  // Of 21 links in one second, 20 are taken and the last meets the rate limit. After a second, 4
  // of 5 more fit, since 20 + 4 = 24 is the limit for one address; the last is refused for that
  // other reason.
  for (int i = 0; i < 21; ++i) links.push_back(std::make_unique<Client>(h.port(), 11));
  ASSERT_TRUE(h.pump_until([&] { return h.counts().refused == 1; }));
  EXPECT_TRUE(h.logged("a link from 127.0.0.11 refused: too many new links a second from it (1 refused so far)"));
  EXPECT_EQ(h.counts().links, 20u);
  h.advance(1000);
  for (int i = 0; i < 5; ++i) links.push_back(std::make_unique<Client>(h.port(), 11));
  ASSERT_TRUE(h.pump_until([&] { return h.counts().refused == 2; }));
  h.pump(2);
  EXPECT_EQ(h.counts().links, 24u);
  EXPECT_TRUE(h.logged("a link from 127.0.0.11 refused: too many links from it (2 refused so far)"));
}

TEST(RelayEngine, RefusalLogLinesThinOut) {
  RelayEngineOptions o;
  // Zero is taken as it stands here, so every link is refused.
  o.links_per_address = 0;
  Harness h(o);
  for (int i = 0; i < 200; ++i) {
    Client c(h.port(), 12);
    ASSERT_TRUE(h.pump_until([&] { return h.counts().refused == static_cast<std::uint64_t>(i + 1); }));
  }
  std::vector<std::string> numbers;
  for (const std::string& line : h.log) {
    // Takes the number out of the bracket that ends the line: "(100 refused so far)" gives "100".
    // The first eight refusals are logged one by one, then each hundredth up to the 200 made here.
    const auto open = line.rfind('(');
    numbers.push_back(line.substr(open + 1, line.find(' ', open) - open - 1));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "100", "200"}));
}

TEST(RelayEngine, ReaderThatNeverReadsHoldsTheQueueNear256KiB) {
  RelayEngineOptions o;
  // A high rate, so that the full queue holds the sender back and not the rate limit.
  o.link_rate = 1ull << 30;
  Harness h(o);
  const RoomId id = room_id(10);
  auto host = open_room(h, id);
  Record vr;
  auto v = visit(h, *host, id, vr);
  Client data(h.port(), 2, 4096);  // never reads
  data.send(hello(3, id, false, vr.a, vr.b));
  // The flood must wait for READY, as bytes from an unpaired visitor would get it refused.
  ASSERT_TRUE(h.next_record(*v));
  const std::vector<std::uint8_t> chunk(65536, 9);
  int stuck = 0;
  for (int i = 0; i < 3000 && stuck < 20; ++i) {
    const std::size_t n = v->send(chunk);
    // Counts sends in a row that took no bytes. One that takes any sets it back to 0, so 20 means
    // the sender stayed blocked through 20 passes, not that it paused once.
    stuck = n == 0 ? stuck + 1 : 0;
    h.pump();
    ASSERT_LE(launcher::relay_queued_bytes(*h.engine), 262144u + 16384u);
  }
  EXPECT_EQ(stuck, 20);  // the sender was held back
  EXPECT_GE(launcher::relay_queued_bytes(*h.engine), 262144u - 16384u);
}

TEST(RelayEngine, KeepaliveSenderThatNeverReadsStaysBoundedAndLosesItsRoom) {
  Harness h;
  auto host = std::make_unique<Client>(h.port(), 2, 4096);
  host->send(hello(1, room_id(11)));
  // open_room would read the READY record, but this host must never read, so the engine is just
  // given a few passes.
  h.pump(3);
  std::vector<std::uint8_t> many;
  for (int i = 0; i < 256; ++i) {
    const auto k = record(kKeepalive);
    many.insert(many.end(), k.begin(), k.end());
  }
  // Each pass takes one record; the answers fill the kernel's buffers first.
  for (int i = 0; i < 600000 && launcher::relay_queued_bytes(*h.engine) < 65536u; ++i) {
    // 256 records go out for every 64 passes, and a pass takes one, so the engine does not run out
    // of KEEPALIVEs to answer.
    if (i % 64 == 0) host->send(many);
    h.pump();
    ASSERT_LT(launcher::relay_queued_bytes(*h.engine), 65536u + 32u);
  }
  EXPECT_GE(launcher::relay_queued_bytes(*h.engine), 65536u);
  // With its answers piled up, the host's further KEEPALIVEs no longer keep the room alive: it is
  // still there after 29999 ms and gone at 30000.
  h.advance(29999);
  h.pump(2);
  EXPECT_EQ(h.counts().rooms, 1u);
  ASSERT_LT(launcher::relay_queued_bytes(*h.engine), 65536u + 32u);
  h.advance(1);
  h.pump(2);
  EXPECT_EQ(h.counts().rooms, 0u);
  // rfind with position 0 tests for a prefix, as the rest of the line varies with the run.
  EXPECT_TRUE(h.log.back().rfind("room 0b0c0d0e closed: its host went silent", 0) == 0) << h.log.back();
}

TEST(RelayEngine, UnreadableRandomDeviceRefusesVisitsAndPairsWithoutUdp) {
  Harness h;
  const RoomId id = room_id(12);
  auto host = open_room(h, id);
  Record vr;
  // This visit must come before the random numbers fail, since a new one is then refused. Its
  // ticket stays good, so the data link below can still pair, without UDP.
  auto v = visit(h, *host, id, vr, 3, true);
  h.random_fails = true;
  Client blocked(h.port(), 4);
  blocked.send(hello(2, id, true));
  auto r = h.next_record(blocked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 4);
  Client data(h.port(), 2);
  data.send(hello(3, id, true, vr.a, vr.b));
  r = h.next_record(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kReady);  // no UDP_TOKEN first
  EXPECT_EQ(h.counts().udp_pairs, 0u);
  EXPECT_TRUE(h.logged("visitor 1 of room 0c0d0e0f: no UDP token could be drawn, the pair goes without relay UDP"));
  EXPECT_TRUE(h.logged("visitor 1 paired with room 0c0d0e0f's host"));
}

TEST(RelayEngine, BusyUdpPortLeavesTheRelayOnTcp) {
  sockaddr_in a{};
  std::vector<std::string> log;
  RelayEngineOptions o;
  o.log = [&](std::string_view line) { log.emplace_back(line); };
  // Hold a UDP port and ask the engine for that port; the same TCP port may
  // be another program's, so a few ports are tried.
  const auto try_port = [&] {
    // Lines from an earlier attempt would spoil the check for exactly one line below.
    log.clear();
    socklen_t n = sizeof a;
    // Clearing the address puts the port back to 0, so each attempt has the kernel pick a port
    // instead of asking for the last one again.
    a = {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(relay_test::loopback(1));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // The UDP socket is held until the engine has opened; closed any sooner, it would leave the
    // port free for the engine to take.
    auto opened = launcher::open_relay_engine({relay_test::loopback(1), ntohs(a.sin_port)}, o);
    ::close(fd);
    return opened;
  };
  auto engine = try_port();
  // An attempt fails as a whole if the TCP port is taken, and 20 are made at most. A busy UDP port
  // alone still gives a working engine.
  for (int attempt = 1; attempt < 20 && !engine.ok(); ++attempt) engine = try_port();
  ASSERT_TRUE(engine.ok()) << "the TCP port of every UDP port tried was taken: " << engine.error();
  EXPECT_FALSE(launcher::relay_udp_open(**engine));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "UDP port " + std::to_string(ntohs(a.sin_port)) +
                        " unavailable (Address already in use): relay UDP off, game datagrams stay on the links");
}

}  // namespace
