// The transport's relay links against a scripted relay on 127.0.0.1: the
// host's control link and its relayed links, the station's visit link,
// relay UDP, refusals with their texts and back-offs, and the redial steps.
#include <gtest/gtest.h>

#include "coop_kit.h"
#include "coop_relay_script.h"

namespace {

using namespace coopkit;

std::string relay_at(const ScriptRelay& r) { return "127.0.0.1:" + std::to_string(r.port); }

// Host and station nodes are built with the same room code and relay address, so they meet in one
// room. Tests declare the ScriptRelay before any node, so it is destroyed after them.
std::unique_ptr<Node> relay_node(const ScriptRelay& r) {
  return std::make_unique<Node>("auto", true, kCode, relay_at(r).c_str());
}

// Called before start, so the role is set by the time the node begins to act on it.
void take_station_role(Node& n) {
  n.locked([&] { n.t()->ldn.station_role = true; });
}

TEST(CoopRelayLinks, HostAndStationMeetThroughTheRelayAndSwitchToRelayUdp) {
  ScriptRelay relay;
  auto host = relay_node(relay);
  host->start(1);
  host->host();
  EXPECT_TRUE(host->logged("mp: hosting through the relay " + relay_at(relay) + " (nothing listens on this device)"));
  ASSERT_TRUE(host->logged("mp: the relay opened the room (id ")) << host->dump();
  EXPECT_TRUE(host->locked([&] { return host->t()->room_open; }));

  auto st = relay_node(relay);
  take_station_role(*st);
  st->start(4);
  ASSERT_TRUE(eventually([&] { return st->cand_up(); }, 5000)) << st->dump() << host->dump();
  // The relay noted the visitor number and ticket when it assigned them to the VISIT, and again
  // when HOST_LINK brought them back, so equal values prove the host answered that announcement.
  EXPECT_EQ(relay.host_link_visitor.load(), relay.last_visitor.load()) << "HOST_LINK names the visitor";
  EXPECT_EQ(relay.host_link_ticket.load(), relay.last_ticket.load()) << "and its ticket";
  EXPECT_TRUE(st->logged("mp: host link up: " + relay_at(relay) + " (the relay's room), room code proven"));
  EXPECT_TRUE(host->logged("mp: station link 0 up through the relay (visitor " +
                           std::to_string(relay.last_visitor.load()) + "), room code proven"));

  ASSERT_TRUE(st->scan());
  host->locked([&] { host->t()->ldn.info_read_version = ~0ull; });
  ASSERT_EQ(st->connect(), 0u) << st->dump();
  ASSERT_TRUE(st->logged("mp: datagrams over UDP through the relay", 5000)) << st->dump();
  ASSERT_TRUE(host->logged("mp: visitor " + std::to_string(relay.last_visitor.load()) +
                           " datagrams over UDP through the relay"));
  // Earlier datagrams may have gone as FORWARD already, so the count is taken as a difference.
  const int before = relay.forwards.load();
  st->send(kBase | 1, "via forward");
  ASSERT_TRUE(eventually([&] { return host->delivered().size() == 1; })) << host->dump();
  host->send(kBase | 2, "back");
  ASSERT_TRUE(eventually([&] { return st->delivered().size() == 1; })) << st->dump();
  EXPECT_EQ(relay.forwards.load() - before, 2) << "both went as FORWARD";
  const auto got = st->delivered();
  EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "back");
  // One REGISTER from each end makes 2. The end that comes first is told its peer is not there
  // yet, so it has to register again, which takes the count past 2.
  EXPECT_GT(relay.registers.load(), 2);

  // A FORWARD is charged to the link's datagram buckets like any datagram.
  host->locked([&] {
    for (CLink& l : host->t()->links) {
      if (l.state != kLinkUp) continue;
      // Deep debt plus a fresh time stamp leaves the bucket nothing to refill from, so the very
      // next datagram is over the rate.
      l.dgram_packets.value = -200000;
      l.dgram_packets.last = cplat_now_ms();
    }
  });
  st->send(kBase | 1, "over the rate");
  EXPECT_TRUE(host->logged("over its rate: game datagrams dropped (1 from this link so far)")) << host->dump();
  EXPECT_EQ(host->delivered().size(), 1u);

  host->locked([&] { cmp_host_close(host->node); });
  EXPECT_TRUE(host->logged("mp: the relay room closes"));
}

TEST(CoopRelayLinks, VisitRefusalsAreLoggedWithTheirBackOff) {
  for (int code = 1; code <= 7; ++code) {
    SCOPED_TRACE(code);
    ScriptRelay relay;
    relay.refuse_visit = code;
    auto st = relay_node(relay);
    take_station_role(*st);
    st->start(4);
    const coopproto::RelayRefusal& r = coopproto::relay_refusal(static_cast<uint8_t>(code));
    ASSERT_TRUE(st->logged("mp: " + relay_at(relay) + " (the relay's room): the relay says " + r.text)) << st->dump();
    const int64_t wait = st->locked([&] { return st->t()->cands[0].backoff_until - cplat_now_ms(); });
    // Real time passes between the refusal and this reading, so up to a second may be gone: a wait
    // of 5000 passes at 4001 to 5000.
    EXPECT_LE(wait, static_cast<int64_t>(r.station_wait_ms));
    EXPECT_GT(wait, static_cast<int64_t>(r.station_wait_ms) - 1000);
  }
}

TEST(CoopRelayLinks, ARepeatedRefusalIsLoggedOnce) {
  TestClock clock;
  ScriptRelay relay;
  relay.refuse_visit = 1;
  auto st = relay_node(relay);
  take_station_role(*st);
  st->start(4);
  ASSERT_TRUE(st->logged("the relay says no room with this code is open there"));
  for (int visit = 2; visit <= 3; ++visit) {
    // The failure must be booked and the link free before the clock jumps. Moved earlier, the
    // back-off would start from the later time and the next visit would not come due.
    ASSERT_TRUE(eventually([&] {
      return st->locked([&] {
        const CCandidate& c = st->t()->cands[0];
        return c.failures == visit - 1 && c.link.state == kLinkFree;
      });
    }));
    clock.advance(2000);
    ASSERT_TRUE(eventually([&] { return relay.visits.load() == visit; })) << visit;
  }
  // Waits until the third refusal has been handled, or the count of 1 could be read before a
  // repeated line was logged.
  ASSERT_TRUE(eventually([&] { return st->locked([&] { return st->t()->cands[0].failures; }) == 3; }));
  EXPECT_EQ(st->count("the relay says"), 1);
  relay.refuse_visit = 3;
  ASSERT_TRUE(eventually([&] { return st->locked([&] { return st->t()->cands[0].link.state == kLinkFree; }); }));
  clock.advance(5000);
  EXPECT_TRUE(st->logged("the relay says the room is full")) << "a new text is logged";
}

TEST(CoopRelayLinks, ARoomHeldByAnotherHostWaits10Seconds) {
  ScriptRelay relay;
  relay.refuse_open = 2;
  auto host = relay_node(relay);
  host->start(1);
  host->host();
  ASSERT_TRUE(host->logged("mp: the relay refused the room: a host already holds this room")) << host->dump();
  const int64_t wait = host->locked([&] { return host->t()->rc.redial_at - cplat_now_ms(); });
  EXPECT_GT(wait, 9000);
  EXPECT_LE(wait, 10000);
  EXPECT_EQ(host->count("mp: the relay refused the room"), 1);
}

TEST(CoopRelayLinks, RedialStepsAndKeepalives) {
  TestClock clock;
  ScriptRelay relay;
  relay.drop_control = true;
  auto host = relay_node(relay);
  host->start(1);
  host->host();
  std::vector<int64_t> waits;
  for (int n = 0; n < 9; ++n) {
    ASSERT_TRUE(eventually([&] { return host->locked([&] { return host->t()->rc.attempts; }) == n + 1; }))
        << n << host->dump();
    waits.push_back(host->locked([&] { return host->t()->rc.redial_at - cplat_now_ms(); }));
    // The jump is exactly the wait just read, so each redial falls due at once and the next round
    // reads the following step.
    clock.advance(waits.back());
  }
  // The wait grows by 2000 per attempt up to a cap: the eighth would be 16000 and is held at
  // 15000, and the ninth stays there.
  EXPECT_EQ(waits, (std::vector<int64_t>{2000, 4000, 6000, 8000, 10000, 12000, 14000, 15000, 15000}));
  EXPECT_TRUE(host->logged("mp: the link to the relay closed (closed by the relay): dialled again"));

  relay.drop_control = false;
  ASSERT_TRUE(host->logged("mp: the relay opened the room", 3000)) << host->dump();
  relay.silent = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  clock.advance(5000);
  EXPECT_TRUE(eventually([&] { return relay.keepalives.load() >= 1; })) << "KEEPALIVE after 5 s without output";
  // The KEEPALIVE went out at 5000 and gets no answer. 14999 more must leave the room open; the
  // last 1 makes 15000 since the KEEPALIVE and closes the link.
  clock.advance(14999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(host->locked([&] { return host->t()->room_open; }));
  clock.advance(1);
  EXPECT_TRUE(host->logged("mp: the link to the relay closed (the relay went silent): dialled again")) << host->dump();
}

TEST(CoopRelayLinks, AHostWithEveryLinkSlotBusyOnlyLogsTheVisitor) {
  ScriptRelay relay;
  auto host = relay_node(relay);
  host->start(1);
  host->host();
  ASSERT_TRUE(host->logged("mp: the relay opened the room"));
  host->locked([&] {
    for (CLink& l : host->t()->links) l.state = kLinkConnecting;  // busy, with no socket
  });
  // No connection stands behind visitor 555; the relay just sends the record. host_links staying 0
  // shows that the host did not dial.
  relay.announce(555, 1234);
  EXPECT_TRUE(host->logged("mp: visitor 555 through the relay not answered: every link slot is taken"));
  EXPECT_EQ(relay.host_links.load(), 0);
  // These links were marked busy by hand and own no connection, so they are freed before the node
  // is torn down.
  host->locked([&] {
    for (CLink& l : host->t()->links) l.state = kLinkFree;
  });
}

TEST(CoopRelayLinks, AVisitLinkNotPairedIn12SecondsFails) {
  TestClock clock;
  ScriptRelay relay;
  relay.hold_visitors = true;
  auto st = relay_node(relay);
  take_station_role(*st);
  st->start(4);
  // The pairing state is awaited first, so the 12 s run from the unmoved clock: 11999 must leave
  // failures at 0 and 12000 must make it 1.
  ASSERT_TRUE(eventually([&] { return st->locked([&] { return st->t()->cands[0].link.state == kLinkPairing; }); }));
  clock.advance(11999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(st->locked([&] { return st->t()->cands[0].failures; }), 0);
  clock.advance(1);
  EXPECT_TRUE(eventually([&] { return st->locked([&] { return st->t()->cands[0].failures; }) == 1; }));
}

}  // namespace
