// The co-op transport between nodes on 127.0.0.1, driven through the cmp_*
// calls by the test acting as the game: joining and the held ACCEPT, the
// accept rules, the room-code handshake, rates, timers, UDP and routing.
#include <gtest/gtest.h>

#include <set>

#include "coop_kit.h"

namespace {

using namespace coopkit;


// A host on a system-picked loopback port and up to two stations that joined it. The host is
// declared first, so the stations are destroyed before the host they are linked to.
struct Joined {
  Node host{"host:0"};
  std::unique_ptr<Node> a, b;
  uint16_t port = 0;

  Joined() {
    host.start(1);
    host.host();
    port = host.port();
  }
  // Takes one station through the whole path a player follows: dial, wait for the link, scan,
  // connect. With `read_first` the host counts its NetworkInfo as already read by the game and
  // accepts at once; without it the ACCEPT is held until the wait runs out. The checks are EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Node> station(bool read_first) {
    auto st = std::make_unique<Node>("join:127.0.0.1:" + std::to_string(port));
    st->start(4);
    EXPECT_TRUE(eventually([&] { return st->cand_up(); })) << st->dump();
    EXPECT_TRUE(st->scan());
    EXPECT_TRUE(st->locked([&] { return st->t()->cands[0].has_network; }));
    // The value belongs to the host, not to a link, so it is set again right before each connect.
    // ~0 is at least as new as any info version; 0 is older than the one the join makes.
    host.locked([&] { host.t()->ldn.info_read_version = read_first ? ~0ull : 0; });
    EXPECT_EQ(st->connect(), 0u) << st->dump() << host.dump();
    return st;
  }
};

TEST(CoopTransport, JoinHoldsTheAcceptSyncsTheOthersAndRoutesBroadcasts) {
  Joined j;
  const auto t0 = std::chrono::steady_clock::now();
  j.a = j.station(false);
  const auto held = std::chrono::steady_clock::now() - t0;
  // The measured time also covers dialling and the scan, so only a lower bound is checked, with
  // some slack under the 300 ms.
  EXPECT_GE(held, std::chrono::milliseconds(250)) << "ACCEPT waits 300 ms for the game";
  EXPECT_EQ(j.host.count("mp: node 1 joins (\"station\", LocalCommunicationVersion 1) as 169.254.5.2; 2 of 8 nodes"),
            1)
      << j.host.dump();
  EXPECT_EQ(j.host.count("mp: node 1 joined (ACCEPT sent without the game reading the NetworkInfo)"), 1);
  EXPECT_EQ(j.a->locked([&] { return j.a->node->ldn_state; }), 5);

  // Taken before the second join, so a higher version later can only come from that join and not
  // from the station's own.
  const uint64_t before = j.a->locked([&] { return j.a->t()->ldn.info_version; });
  j.b = j.station(true);
  EXPECT_EQ(j.host.count("mp: node 2 joined (ACCEPT sent after the game read the NetworkInfo)"), 1);
  EXPECT_TRUE(eventually([&] { return j.a->locked([&] { return j.a->t()->ldn.info_version > before; }); }))
      << "the first station gets SYNC";
  // Byte 103 of the NetworkInfo is the number of nodes: here the host and two stations.
  EXPECT_EQ(j.a->locked([&] { return j.a->t()->ldn.info[103]; }), 3) << "three nodes listed";

  // UDP takes over once acknowledged.
  EXPECT_TRUE(j.a->logged("mp: datagrams over UDP"));
  EXPECT_TRUE(j.b->logged("mp: datagrams over UDP"));
  EXPECT_TRUE(j.host.logged("mp: node 1 datagrams over UDP"));

  // Node n has the address kBase | (n + 1): the host is 1, the first station 2 and the second 3.
  // The second station should therefore get both datagrams, and the host only the broadcast.
  j.a->send(0xFFFFFFFF, "to all");
  j.a->send(kBase | 3, "to b");
  ASSERT_TRUE(eventually([&] { return j.b->delivered().size() == 2; })) << j.b->dump();
  ASSERT_TRUE(eventually([&] { return j.host.delivered().size() == 1; }));
  // Nothing can be polled for when the expected result is silence, so a stray copy gets 50 ms to
  // turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(j.a->delivered().empty()) << "never back to the sender";
  const auto h = j.host.delivered();
  EXPECT_EQ(h[0].src, kBase | 2) << "the host writes the sender's node address";
  EXPECT_EQ(std::string(h[0].bytes.begin(), h[0].bytes.end()), "to all");
  const auto bd = j.b->delivered();
  EXPECT_EQ(std::string(bd[1].bytes.begin(), bd[1].bytes.end()), "to b");
  // The second station already holds "to b", which passed through the host, so a wrong local
  // delivery would show by now.
  EXPECT_EQ(j.host.delivered().size(), 1u) << "a datagram for another station is not the host's";

  // The host's own datagram reaches a station by its address.
  j.host.send(kBase | 2, "from host");
  EXPECT_TRUE(eventually([&] { return j.a->delivered().size() == 1; }));
  EXPECT_EQ(j.host.lock_held_in_state_hook.load() + j.a->lock_held_in_state_hook.load(), 0);
}

TEST(CoopTransport, SecondJoinOnALinkAndJoinsOverTheRateAreRefused) {
  Joined j;
  j.a = j.station(true);
  // The first join is still in force, so the same station's second connect fails with its own
  // result code and takes no second node.
  EXPECT_EQ(j.a->connect(), 0x40CBu) << "the link already holds a node";

  // From here time moves only through clock.advance, so the join bucket cannot refill between the
  // six joins however slow the machine is.
  TestClock clock;
  RawPeer p(ip4(127, 0, 0, 9));
  ASSERT_TRUE(p.connect(j.port));
  ASSERT_EQ(p.hello(kProtoLan).type, kFrameWelcome);
  // Each join that reaches the host's game is refused with this code. The link thus never becomes
  // a node and can ask again, which tells a refusal by the game (0xE2CB) from one by the rate
  // limit (0x86CB).
  j.host.refuse = 0xE2CB;
  uint8_t join[kJoinSize] = {};
  // A JOIN opens with the first 32 bytes of the hosted NetworkInfo. They are copied from the live
  // host so that the join is refused for the reason under test and not for naming another network.
  j.host.locked([&] { std::memcpy(join, j.host.t()->ldn.info, 32); });
  for (int i = 0; i < 6; ++i) p.frame(kFrameJoin, join, sizeof join);
  std::vector<uint32_t> codes;
  for (int i = 0; i < 6; ++i) {
    const CFrame f = p.next();
    if (f.type == kFrameRefuse) codes.push_back(get32(f.payload));
  }
  // The bucket holds five joins. The first five reach the game and the sixth is answered by the
  // transport itself, in the order sent.
  EXPECT_EQ(codes, (std::vector<uint32_t>{0xE2CB, 0xE2CB, 0xE2CB, 0xE2CB, 0xE2CB, 0x86CB}));
  EXPECT_EQ(j.host.count("over its rate: joins dropped (1 from this link so far)"), 1) << j.host.dump();
}

TEST(CoopTransport, AKickedStationLeavesTheNetworkInfoWhenItsLinkIsDropped) {
  Joined j;
  j.a = j.station(true);
  j.b = j.station(true);
  ASSERT_EQ(j.host.locked([&] { return j.host.t()->ldn.info[103]; }), 3);
  // The second station joined last, so its info already lists three nodes. Only a version above
  // this one can carry the removal.
  const uint64_t seen = j.b->locked([&] { return j.b->t()->ldn.info_version; });
  // Kick and drop run under one hold of the lock, so the I/O thread cannot take a turn between
  // them. The reason must still reach the station although its link is dropped right after.
  j.host.locked([&] {
    CLink* l = cmp_host_conn_by_ip(j.host.node, kBase | 2);
    ASSERT_NE(l, nullptr);
    cmp_host_kick(j.host.node, l, 5);
    cmp_host_drop(j.host.node, l);  // as the game's Reject does
  });
  EXPECT_TRUE(j.host.logged("mp: node 1 removed (disconnect reason 5)"));
  EXPECT_TRUE(eventually([&] { return j.a->lost_reason.load() == 5; })) << j.a->dump();
  EXPECT_EQ(j.host.locked([&] { return j.host.t()->ldn.info[103]; }), 2) << "the kicked node is no longer listed";
  EXPECT_TRUE(eventually([&] { return j.b->locked([&] { return j.b->t()->ldn.info_version > seen; }); }))
      << "the others get the new NetworkInfo";
  EXPECT_EQ(j.b->locked([&] { return j.b->t()->ldn.info[103]; }), 2);
}

// Each row brings the host exactly to one limit with `links` connections; the next connection must
// then be closed with `line` in the log.
struct AcceptCase {
  const char* name;
  int links;        // connections made first (and kept)
  bool spread;      // each from its own address
  bool reconnect;   // each closed again before the next
  const char* line;
};

TEST(CoopTransport, AcceptRules) {
  // The rows are chosen so that only one limit is met. Four idle links from one address fill its
  // handshake allowance; 20 links from 20 addresses, each closed again, use up the second's
  // allowance but no slots; 16 kept links fill the slots while staying under 20 a second.
  const AcceptCase cases[] = {
      {"fifth_handshake_of_an_address", 4, false, false, "it has links waiting for their HELLO"},
      {"twenty_first_link_in_a_second", 20, true, true, "too many new links a second"},
      {"seventeenth_slot", 16, true, false, "every slot is taken"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With time stopped, the allowance for new links does not refill and the idle handshakes do
    // not time out while the links are made.
    TestClock clock;
    Node host("host:0");
    host.start(1);
    host.host();
    const uint16_t port = host.port();
    // Counts the slots in use, whatever state their links are in, under the node's lock because
    // the I/O thread changes them.
    auto busy = [&] {
      return host.locked([&] {
        int n = 0;
        for (const CLink& l : host.t()->links) n += l.state != kLinkFree;
        return n;
      });
    };
    std::vector<std::unique_ptr<RawPeer>> kept;
    for (int i = 0; i < c.links; ++i) {
      auto p = std::make_unique<RawPeer>(c.spread ? ip4(127, 0, 1, 10 + i) : ip4(127, 0, 0, 2));
      ASSERT_TRUE(p->connect(port));
      // The kernel completes a connect before the host has accepted it. Waiting for the slot makes
      // sure each link is counted, and that a link closed again was really seen first.
      ASSERT_TRUE(eventually([&] { return busy() == (c.reconnect ? 1 : i + 1); })) << i;
      if (c.reconnect) {
        p.reset();
        ASSERT_TRUE(eventually([&] { return busy() == 0; }));
      } else {
        kept.push_back(std::move(p));
      }
    }
    RawPeer extra(c.spread ? ip4(127, 0, 1, 200) : ip4(127, 0, 0, 2));
    ASSERT_TRUE(extra.connect(port));
    EXPECT_TRUE(extra.closed()) << "closed at once";
    const std::string from = c.spread ? "127.0.1.200" : "127.0.0.2";
    EXPECT_TRUE(host.logged("mp: a link from " + from + " closed at once: " + c.line)) << host.dump();
    // A second refusal within 5 s is not logged again.
    RawPeer again(c.spread ? ip4(127, 0, 1, 201) : ip4(127, 0, 0, 2));
    ASSERT_TRUE(again.connect(port));
    EXPECT_TRUE(again.closed());
    // Gives a wrong second line time to appear. The clock stands still, so the 5 s between lines
    // never pass here.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(host.count("closed at once"), 1);
  }
}

TEST(CoopTransport, RefusedAddressesByReachWithSparseLines) {
  TestClock clock;
  // Neither node is started: the address rule is called directly, which allows sources that no
  // loopback test could connect from.
  Node loop("host:0");
  Node lan("auto:47999");
  loop.locked([&] { EXPECT_FALSE(cmp_src_ok(loop.node, ip4(10, 0, 0, 7))); });
  EXPECT_EQ(loop.count("mp: refused 10.0.0.7: not a loopback address (1 refused so far)"), 1) << loop.dump();
  lan.locked([&] {
    EXPECT_TRUE(cmp_src_ok(lan.node, ip4(192, 168, 1, 5)));
    EXPECT_TRUE(cmp_src_ok(lan.node, ip4(127, 0, 0, 3)));
    EXPECT_FALSE(cmp_src_ok(lan.node, ip4(26, 1, 2, 3)));
  });
  EXPECT_EQ(lan.count("mp: refused 26.1.2.3 (Radmin VPN's range): not a loopback, private or link-local address "
                      "(1 refused so far); through a VPN, every player turns on internet play"),
            1)
      << lan.dump();
  lan.locked([&] {
    for (int i = 0; i < 5; ++i) cmp_src_ok(lan.node, ip4(8, 8, 8, 8));
  });
  EXPECT_EQ(lan.count("mp: refused"), 4) << "the first 4, then at most once per 5 s";
  clock.advance(5000);
  lan.locked([&] { cmp_src_ok(lan.node, ip4(8, 8, 8, 8)); });
  // The next line after the pause carries the full total, 1 + 5 + 1 = 7, so the refusals that were
  // not logged still show in the number.
  EXPECT_EQ(lan.count("(7 refused so far)"), 1);
}

TEST(CoopTransport, RoomCodeHandshake) {
  Node host("host:0", true, kCode);
  host.start(1);
  host.host();
  const std::string at = "join:127.0.0.1:" + std::to_string(host.port());
  {
    Node st(at, true, "0123-4567-89ab-cdef");
    st.start(4);
    ASSERT_TRUE(eventually([&] { return st.cand_up(); })) << st.dump() << host.dump();
    EXPECT_EQ(st.count("mp: host link up: 127.0.0.1:" + std::to_string(host.port()) + ", room code proven"), 1);
    EXPECT_TRUE(host.logged(", room code proven"));
    ASSERT_TRUE(st.scan());
    host.locked([&] { host.t()->ldn.info_read_version = ~0ull; });
    ASSERT_EQ(st.connect(), 0u);
    // Until UDP is acknowledged, datagrams travel on the TCP link. Waiting here makes the next one
    // go out as a tagged UDP datagram.
    ASSERT_TRUE(st.logged("mp: datagrams over UDP")) << "BCU3 UDP_HELLO answered";
    st.send(kBase | 1, "tagged");
    ASSERT_TRUE(eventually([&] { return host.delivered().size() == 1; }));
  }
  {
    // The right station is gone by now, since its block has ended. This code differs from it in
    // the first group only.
    Node wrong(at, true, "ZZZZ-4567-89AB-CDEF");
    wrong.start(4);
    const std::string peer = "127.0.0.1:" + std::to_string(host.port());
    EXPECT_TRUE(wrong.logged("mp: host " + peer +
                             " refused the room code: check VQ_COOP_ROOM against the code the host shows (dialled "
                             "again in 30 s)"))
        << wrong.dump();
    EXPECT_TRUE(host.logged("did not prove the room code (a wrong code, or not a player): closed (1 failures so far)"));
    // This test runs on real time, so a little of the 30 s has already passed when the value is
    // read; hence a range and not an exact number.
    const int64_t wait = wrong.locked([&] { return wrong.t()->cands[0].backoff_until - cplat_now_ms(); });
    EXPECT_GT(wait, 29000);
    EXPECT_LE(wait, 30000);
  }
}

// A host that answers HELLO with a challenge and then a proof of nothing.
TEST(CoopTransport, AHostThatCannotProveTheCodeIsLeftFor30Seconds) {
  uint16_t port = 0;
  const int l = cplat_tcp_listen(kLo, 0, &port);
  ASSERT_GE(l, 0);
  std::atomic<bool> done{false};
  std::thread fake([&] {
    int fd = -1;
    // The accept does not block, so it is polled for up to 3 s (300 tries of 10 ms). `done` ends
    // the wait early, so the join at the end is not held up.
    for (int i = 0; i < 300 && fd < 0 && !done; ++i) {
      fd = cplat_tcp_accept(l, nullptr, nullptr);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    std::vector<uint8_t> in;
    // Takes the first whole frame off the stream and tells whether it has the wanted type; a frame
    // of another type is consumed too and gives false. Bytes are gathered in `in` across reads
    // because a frame may arrive in pieces. It gives up after about 1.5 s.
    auto next = [&](uint8_t want) {
      for (int i = 0; i < 300 && !done; ++i) {
        CFrame f;
        size_t used = 0;
        if (cwire_frame_next(in.data(), in.size(), nullptr, &f, &used) == kParseFrame) {
          const bool ok = f.type == want;
          in.erase(in.begin(), in.begin() + static_cast<long>(used));
          return ok;
        }
        uint8_t b[512];
        const int n = cplat_recv(fd, b, sizeof b);
        if (n > 0) in.insert(in.end(), b, b + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    auto send = [&](uint8_t type, const uint8_t* p, size_t n) {
      uint8_t out[64];
      const size_t w = cwire_frame_build(out, sizeof out, type, p, n, nullptr);
      cplat_send(fd, out, w);
    };
    if (next(kFrameHello)) {
      // A well-formed challenge: the magic, protocol 3 as two bytes with the low one first, then
      // 16 bytes left at zero. It has to pass as valid, or the station would stop before it ever
      // checks the host's proof.
      uint8_t c[22] = {'B', 'C', 'P', '1', 3, 0};
      send(kFrameChallenge, c, sizeof c);
      if (next(kFrameStationProof)) {
        // The right length for a proof, but not computed from the code, so only the comparison can
        // fail.
        uint8_t junk[32] = {1, 2, 3};
        send(kFrameHostProof, junk, sizeof junk);
      }
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The socket is held open until the test is done, so the station leaves because of the bad
    // proof and not because the host hung up.
    cplat_close(fd);
  });
  Node st("join:127.0.0.1:" + std::to_string(port), true, kCode);
  st.start(4);
  // The checks from here on are EXPECT: an ASSERT would return with the thread still joinable, and
  // destroying such a std::thread ends the program.
  EXPECT_TRUE(st.logged("mp: host 127.0.0.1:" + std::to_string(port) +
                        " did not prove the room code: not the host this code belongs to (dialled again in 30 s)"))
      << st.dump();
  EXPECT_GT(st.locked([&] { return st.t()->cands[0].backoff_until - cplat_now_ms(); }), 29000);
  // The order matters: `done` releases the thread's loops, the join waits for it, and only then is
  // the listener it polls closed.
  done = true;
  fake.join();
  cplat_close(l);
}

// One wrong proof from `source`: true when the host challenged it.
bool wrong_proof(uint16_t port, uint32_t source) {
  RawPeer p(source);
  if (!p.connect(port)) return false;
  const CFrame c = p.hello(kProtoRoom, true);
  if (c.type != kFrameChallenge) return false;
  uint8_t junk[32] = {9};
  p.frame(kFrameStationProof, junk, sizeof junk);
  return p.next().type == kFrameProofRefused;
}

TEST(CoopTransport, WrongRoomCodesStopHellosUntilTheBucketsRefill) {
  {
    SCOPED_TRACE("thirty from everyone");
    TestClock clock;
    Node host("host:0", true, kCode);
    host.start(1);
    host.host();
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(wrong_proof(host.port(), ip4(127, 0, 3, 1 + i / 5))) << i << host.dump();
      // New links are limited to 20 a second, one per 50 ms. The 30 steps add up to 1.5 s, less
      // than the 2 s that give back one try, so the shared bucket is still empty after the loop.
      clock.advance(50);  // the accept bucket's pace
    }
    EXPECT_FALSE(wrong_proof(host.port(), ip4(127, 0, 3, 50))) << "refused before the challenge";
    EXPECT_TRUE(host.logged("mp: a link from 127.0.3.50 closed before its handshake: too many wrong room codes in "
                            "the last minute (from it, or from everyone) (30 failures so far)"))
        << host.dump();
    // All 30 failures fall within 1.5 s, so the 5 s line is not due yet. The refusal before the
    // handshake has other words and is not counted here.
    EXPECT_EQ(host.count("did not prove the room code"), 4) << "the first 4, then once per 5 s";
    clock.advance(2000);
    EXPECT_TRUE(wrong_proof(host.port(), ip4(127, 0, 3, 51))) << "one more after 2 s";
  }
  {
    SCOPED_TRACE("six from one address");
    TestClock clock;
    Node host("host:0", true, kCode);
    host.start(1);
    host.host();
    // Six failures in 0.3 s use up this address's own allowance and leave most of the shared 30,
    // which is why the neighbouring address still gets its challenge.
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(wrong_proof(host.port(), ip4(127, 0, 4, 1))) << i;
      clock.advance(50);
    }
    EXPECT_FALSE(wrong_proof(host.port(), ip4(127, 0, 4, 1)));
    EXPECT_TRUE(wrong_proof(host.port(), ip4(127, 0, 4, 2))) << "another address still may try";
  }
}

TEST(CoopTransport, CoopProtocolTwoAgainstThreeHidesTheHostForGood) {
  // One row for each side that may have internet play on alone. That side speaks protocol 3 and
  // the other 2, and both logs must name the two versions from their own point of view.
  struct Way {
    bool host_internet, station_internet;
    const char* station_line;
    const char* host_line;
  };
  const Way ways[] = {
      {true, false, "speaks coop protocol 3, this build 2: hidden from scans (internet play must be on for both",
       "speaks coop protocol 2, this host 3: closed (internet play must be on for both players, or off for both)"},
      {false, true, "speaks coop protocol 2, this build 3: hidden from scans (internet play must be on for both",
       "speaks coop protocol 3, this host 2: closed (internet play must be on for both players, or off for both)"},
  };
  for (const Way& w : ways) {
    Node host("host:0", w.host_internet, w.host_internet ? kCode : nullptr);
    host.start(1);
    host.host();
    Node st("join:127.0.0.1:" + std::to_string(host.port()), w.station_internet,
            w.station_internet ? kCode : nullptr);
    st.start(4);
    EXPECT_TRUE(st.logged(w.station_line)) << st.dump();
    EXPECT_TRUE(host.logged(w.host_line)) << host.dump();
    // -2 marks a candidate that speaks another protocol; it is what keeps the host out of scans
    // and from being dialled again.
    EXPECT_EQ(st.locked([&] { return st.t()->cands[0].compat; }), -2);
    // Longer than the first back-off of 500 ms, and time is real here, so a station that still
    // retried would have produced a second line.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(host.count(w.host_line), 1) << "never dialled again";
  }
}

// A raw station joined to `host` over protocol 2; its UDP token.
uint64_t raw_join(Node& host, RawPeer& p) {
  EXPECT_TRUE(p.connect(host.port()));
  EXPECT_EQ(p.hello(kProtoLan).type, kFrameWelcome);
  uint8_t join[kJoinSize] = {};
  host.locked([&] {
    std::memcpy(join, host.t()->ldn.info, 32);
    // Without this the ACCEPT would be held for a game that never reads the NetworkInfo in this
    // test.
    host.t()->ldn.info_read_version = ~0ull;
  });
  p.frame(kFrameJoin, join, sizeof join);
  // Other frames may come before the ACCEPT, so up to five are looked at.
  for (int i = 0; i < 5; ++i) {
    const CFrame f = p.next();
    if (f.type == kFrameAccept) return get64(f.payload + 1);
  }
  ADD_FAILURE() << "no ACCEPT";
  return 0;
}

// A game datagram as both the DATA frame and the UDP DATA packet carry it: the header, then the
// text without a closing zero, its length given by the size of the whole.
std::vector<uint8_t> data_body(uint32_t dst, const char* text) {
  std::vector<uint8_t> b(kDgramHeader + std::strlen(text));
  cwire_dgram_write(b.data(), CDgramHeader{0, dst, 7000, 7000});
  std::memcpy(b.data() + kDgramHeader, text, std::strlen(text));
  return b;
}

TEST(CoopTransport, FrameAndDatagramRates) {
  // Time never advances in this test, so the buckets only drain and one item over the limit is
  // exactly one drop.
  TestClock clock;
  Node host("host:0");
  host.start(1);
  host.host();
  {
    RawPeer p;
    ASSERT_TRUE(p.connect(host.port()));
    ASSERT_EQ(p.hello(kProtoLan).type, kFrameWelcome);
    std::vector<uint8_t> burst;
    // The length field counts the type byte, so a PING without payload is 5 bytes: length 1 in
    // four bytes, low byte first, then the type. The bucket holds 4000 frames and the last of the
    // 4001 is dropped.
    for (int i = 0; i < 4001; ++i) burst.insert(burst.end(), {1, 0, 0, 0, kFramePing});
    p.send_raw(burst.data(), burst.size());
    ASSERT_TRUE(host.logged("over its rate: frames dropped (1 from this link so far)")) << host.dump();
    // Time for a second line to show up, were drops logged more than once or the frames charged
    // twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.count("over its rate"), 1);
  }
  // A new link starts with full buckets. Its HELLO, JOIN and 2001 DATA frames stay well below 4000
  // frames, so only the limit of 2000 datagrams is met.
  RawPeer p;
  const uint64_t token = raw_join(host, p);
  const auto body = data_body(kBase | 1, "x");
  std::vector<uint8_t> frames(2001 * (kFrameHead + body.size()));
  size_t at = 0;
  for (int i = 0; i < 2001; ++i) at += cwire_frame_build(frames.data() + at, frames.size() - at, kFrameData,
                                                         body.data(), body.size(), nullptr);
  p.send_raw(frames.data(), at);
  ASSERT_TRUE(host.logged("over its rate: game datagrams dropped (1 from this link so far)")) << host.dump();
  EXPECT_TRUE(eventually([&] { return host.delivered().size() == 2000; }));

  // A BCU1 datagram is charged to the same buckets.
  RawUdp u;
  const uint16_t uport = host.locked([&] { return host.t()->udp_port; });
  uint8_t d[64];
  // The host takes UDP data only from an endpoint that has said hello with the link's token, so
  // this must be answered before the DATA is sent.
  size_t n = cwire_udp_build(d, sizeof d, kProtoLan, kUdpHello, token, 0, nullptr, 0, nullptr);
  u.send(d, n, uport);
  uint8_t ack[64];
  ASSERT_GT(u.recv(ack, sizeof ack), 0) << "UDP_ACK";
  n = cwire_udp_build(d, sizeof d, kProtoLan, kUdpData, token, 0, body.data(), body.size(), nullptr);
  u.send(d, n, uport);
  EXPECT_TRUE(eventually([&] {
    // The second link sits in slot 0 or 1, depending on whether the first one was freed before it
    // connected, so both slots are summed.
    return host.locked([&] { return host.t()->links[1].rate_dropped + host.t()->links[0].rate_dropped; }) >= 2;
  })) << host.dump();
  // The UDP datagram was not delivered either: changing to UDP gives a station no fresh allowance.
  EXPECT_EQ(host.delivered().size(), 2000u);
}

// The longest frames are whole frames to the reader too: its input buffer
// takes one of them in full however the stream is cut, and only a length past
// the limit closes the link.
TEST(CoopTransport, FramesOfTheLongestLengthKeepTheLinkUp) {
  Node host("host:0");
  host.start(1);
  host.host();
  RawPeer p;
  ASSERT_TRUE(p.connect(host.port()));
  // The length field counts the type byte as well, so the longest payload is one less than
  // kFrameMaxLength.
  std::vector<uint8_t> hello(kFrameMaxLength - 1, 0);
  std::memcpy(hello.data(), "BCP1", 4);
  // After the magic the version is at offset 4. The zeros behind the known fields are padding that
  // the host has to put up with.
  put16(hello.data() + 4, kProtoLan);
  hello[6] = 1;
  p.frame(kFrameHello, hello.data(), hello.size());
  ASSERT_EQ(p.next().type, kFrameWelcome) << host.dump();
  const std::vector<uint8_t> padding(kFrameMaxLength - 1, 0x5A);
  // Sent back to back, so the host's reads may well end inside a frame and the rest has to fit
  // behind what is already buffered.
  for (int i = 0; i < 3; ++i) p.frame(kFramePing, padding.data(), padding.size());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.next().type, kFramePong) << i << host.dump();
  EXPECT_EQ(host.count("link closed"), 0) << host.dump();

  uint8_t over[4 + 1] = {};
  // Only the head is sent. The host has to close on the length alone; waiting for the body would
  // leave the link hanging.
  put32(over, kFrameMaxLength + 1);
  over[4] = kFramePing;
  p.send_raw(over, sizeof over);
  EXPECT_TRUE(p.closed());
  EXPECT_TRUE(host.logged("sent a bad frame length: link closed")) << host.dump();
}

// A TCP listener on 127.0.0.1 at a port the system picks.
int loopback_listener(int backlog, uint16_t* port) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLo);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(l, backlog), 0);
  // The bind used port 0, so the real port is known only by asking the socket afterwards.
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return l;
}

// A HELLO or WELCOME too short to hold its version is malformed, not
// another coop protocol: the link closes, and the host is dialled again.
TEST(CoopTransport, AHelloOrWelcomeWithoutItsVersionIsMalformed) {
  // The version takes bytes 4 and 5, so 6 bytes are the least that hold it. Size 4 ends after the
  // magic and size 5 in the middle of the version.
  for (const size_t size : {size_t{4}, size_t{5}}) {
    SCOPED_TRACE(size);
    const uint8_t bytes[5] = {'B', 'C', 'P', '1', 2};
    {
      Node host("host:0");
      host.start(1);
      host.host();
      RawPeer p;
      ASSERT_TRUE(p.connect(host.port()));
      p.frame(kFrameHello, bytes, size);
      // The raw peer reports 255 for a closed link, where 0 means that no frame came in time.
      EXPECT_EQ(p.next().type, 255) << "closed without a WELCOME";
      EXPECT_TRUE(host.logged("sent a short HELLO: link closed")) << host.dump();
      EXPECT_EQ(host.count("speaks coop protocol"), 0) << host.dump();
    }
    // A host that answers the HELLO with a short WELCOME.
    uint16_t port = 0;
    const int l = loopback_listener(4, &port);
    Node st("join:127.0.0.1:" + std::to_string(port));
    st.start(4);
    // The accept below blocks; with this limit a station that never dials fails the test after 2 s
    // and does not hang it.
    timeval tv{2, 0};
    ::setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int fd = ::accept(l, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    uint8_t hello[64];
    ASSERT_GT(::recv(fd, hello, sizeof hello, 0), 0);
    uint8_t out[16];
    const size_t n = cwire_frame_build(out, sizeof out, kFrameWelcome, bytes, size, nullptr);
    // MSG_NOSIGNAL turns a link the station has already closed into an error return; otherwise
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, out, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    EXPECT_TRUE(st.logged("sent a short or bad WELCOME: link closed")) << st.dump();
    EXPECT_EQ(st.count("speaks coop protocol"), 0) << st.dump();
    // Had the half version been read as protocol 2 or as some other number, the host could have
    // been given up for good.
    EXPECT_NE(st.locked([&] { return st.t()->cands[0].compat; }), -2) << "dialled again";
    ::close(fd);
    ::close(l);
  }
}

TEST(CoopTransport, UdpEndpointsReplaysAndMoves) {
  {
    SCOPED_TRACE("BCU1 takes data only from the endpoint of its UDP_HELLO");
    Node host("host:0");
    host.start(1);
    host.host();
    RawPeer p;
    const uint64_t token = raw_join(host, p);
    const uint16_t uport = host.locked([&] { return host.t()->udp_port; });
    RawUdp a, b;
    uint8_t d[128];
    size_t n = cwire_udp_build(d, sizeof d, kProtoLan, kUdpHello, token, 0, nullptr, 0, nullptr);
    a.send(d, n, uport);
    uint8_t r[64];
    ASSERT_GT(a.recv(r, sizeof r), 0);
    const auto body = data_body(kBase | 1, "from b");
    n = cwire_udp_build(d, sizeof d, kProtoLan, kUdpData, token, 0, body.data(), body.size(), nullptr);
    // `b` knows the right token and sends the very same bytes, and it sends first. Only the
    // endpoint differs, so one delivery and one ignored datagram show that the endpoint decides.
    b.send(d, n, uport);
    a.send(d, n, uport);
    ASSERT_TRUE(eventually([&] { return host.delivered().size() == 1; }));
    EXPECT_EQ(host.locked([&] { return host.t()->ignored_udp; }), 1u);
  }
  {
    SCOPED_TRACE("BCU3 replays are dropped; a valid tag moves the endpoint");
    Node host("host:0", true, kCode);
    host.start(1);
    host.host();
    RawPeer p;
    ASSERT_TRUE(p.connect(host.port()));
    ASSERT_TRUE(p.prove(kCode));
    uint8_t join[kJoinSize] = {};
    host.locked([&] {
      std::memcpy(join, host.t()->ldn.info, 32);
      host.t()->ldn.info_read_version = ~0ull;
    });
    p.frame(kFrameJoin, join, sizeof join);
    uint64_t token = 0;
    // Stops at the first ACCEPT. Frames on this link are read through the keys that `prove` set
    // up, which is why raw_join is not used.
    for (int i = 0; i < 5 && token == 0; ++i) {
      const CFrame f = p.next();
      if (f.type == kFrameAccept) token = get64(f.payload + 1);
    }
    ASSERT_NE(token, 0u);
    const uint16_t uport = host.locked([&] { return host.t()->udp_port; });
    RawUdp a, b;
    uint8_t d[128];
    // Under protocol 3 each datagram carries a number and a tag: the hello is 1 and the data 2 and
    // 3. The untagged kind above passes 0 throughout.
    size_t n = cwire_udp_build(d, sizeof d, kProtoRoom, kUdpHello, token, 1, nullptr, 0, &p.auth.udp_send);
    a.send(d, n, uport);
    uint8_t r[128];
    ASSERT_GT(a.recv(r, sizeof r), 0);
    const auto body = data_body(kBase | 1, "once");
    n = cwire_udp_build(d, sizeof d, kProtoRoom, kUdpData, token, 2, body.data(), body.size(), &p.auth.udp_send);
    // The same bytes twice: both copies have a valid tag, so only the repeated number 2 can tell
    // them apart.
    a.send(d, n, uport);
    a.send(d, n, uport);
    ASSERT_TRUE(eventually([&] { return host.locked([&] { return host.t()->stats.replay_dropped; }) == 1; }));
    EXPECT_EQ(host.delivered().size(), 1u);
    // A new number with a valid tag proves the sender holds the link's key, so the host moves the
    // endpoint to `b` without another hello.
    n = cwire_udp_build(d, sizeof d, kProtoRoom, kUdpData, token, 3, body.data(), body.size(), &p.auth.udp_send);
    b.send(d, n, uport);
    ASSERT_TRUE(eventually([&] { return host.delivered().size() == 2; }));
    EXPECT_TRUE(host.logged("mp: node 1's datagrams now come from 127.0.0.1:"));
    d[30] ^= 1;  // a changed byte fails the tag
    b.send(d, n, uport);
    EXPECT_TRUE(eventually([&] { return host.locked([&] { return host.t()->stats.tag_failed; }) == 1; }));
  }
}

TEST(CoopTransport, DatagramsStayOnTheLinkWithoutUdp) {
  Node host("host:0");
  host.start(1);
  host.host();
  Node st("join:127.0.0.1:" + std::to_string(host.port()));
  // Set before start, so the station never opens a UDP socket; the checks below find no UDP line
  // and a descriptor of -1.
  st.node->cfg.no_udp = 1;
  st.start(4);
  ASSERT_TRUE(eventually([&] { return st.cand_up(); }));
  ASSERT_TRUE(st.scan());
  host.locked([&] { host.t()->ldn.info_read_version = ~0ull; });
  ASSERT_EQ(st.connect(), 0u);
  st.send(kBase | 1, "over tcp");
  ASSERT_TRUE(eventually([&] { return host.delivered().size() == 1; }));
  EXPECT_EQ(st.count("datagrams over UDP"), 0);
  EXPECT_EQ(st.locked([&] { return st.t()->station_udp_fd; }), -1);
}

TEST(CoopTransport, ImpairedSocketsLoseNoFrameAndDeliverNoDatagramTwice) {
  Node host("host:0", true, kCode);
  host.start(1);
  host.host();
  // Two stations share one host: one keeps its datagrams on the TCP link, where none may be lost,
  // and the other sends over UDP, where loss is allowed but a double delivery is not.
  Node tcp_only("join:127.0.0.1:" + std::to_string(host.port()), true, kCode);
  tcp_only.node->cfg.no_udp = 1;
  Node udp("join:127.0.0.1:" + std::to_string(host.port()), true, kCode);
  for (Node* st : {&tcp_only, &udp}) {
    st->start(4);
    ASSERT_TRUE(eventually([&] { return st->cand_up(); }));
    ASSERT_TRUE(st->scan());
    host.locked([&] { host.t()->ldn.info_read_version = ~0ull; });
    ASSERT_EQ(st->connect(), 0u);
  }
  // UDP must be in use before the faults begin; otherwise the first "u" datagrams would go over
  // TCP and test nothing new.
  ASSERT_TRUE(udp.logged("mp: datagrams over UDP"));
  CImpair imp;
  // TCP writes are cut to 7 bytes, so frames reach the reader in many pieces, while some UDP
  // datagrams are dropped, repeated or swapped with another.
  imp.tcp_write_max = 7;
  imp.drop_every = 7;
  imp.repeat_every = 3;
  imp.swap_every = 5;
  cplat_test_impair(&imp);
  constexpr int kEach = 200;
  for (int i = 0; i < kEach; ++i) {
    tcp_only.send(kBase | 1, "t" + std::to_string(i));
    udp.send(kBase | 1, "u" + std::to_string(i));
  }
  // Only the TCP datagrams can be waited for, since all 200 must come. How many UDP ones get
  // through is not fixed.
  ASSERT_TRUE(eventually([&] {
    int t = 0;
    for (const auto& d : host.delivered()) t += d.bytes[0] == 't';
    return t == kEach;
  }, 5000));
  // Lets the last UDP datagrams and any late repeats arrive before the deliveries are examined.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cplat_test_impair(nullptr);
  std::vector<std::string> tcp_seen;
  std::set<std::string> udp_seen;
  int udp_count = 0;
  for (const auto& d : host.delivered()) {
    const std::string text(d.bytes.begin(), d.bytes.end());
    if (text[0] == 't') tcp_seen.push_back(text);
    // The set keeps distinct texts and the counter takes each delivery; a datagram delivered twice
    // would make the counter the larger.
    if (text[0] == 'u') udp_seen.insert(text), ++udp_count;
  }
  ASSERT_EQ(tcp_seen.size(), static_cast<size_t>(kEach));
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(tcp_seen[i], "t" + std::to_string(i)) << "in order, once";
  EXPECT_EQ(udp_count, static_cast<int>(udp_seen.size())) << "no datagram twice";
  // A loss of one in seven is about 28 of 200, so half is a loose bound that leaves room for the
  // other faults.
  EXPECT_GT(udp_count, kEach / 2) << "most datagrams arrive";
  // Without this the check for doubles could pass simply because nothing had been repeated.
  EXPECT_GT(host.locked([&] { return host.t()->stats.replay_dropped; }), 0u) << "the repeats were seen and dropped";
}

// Holds a node's I/O thread at the end of its turn until released.
struct Freeze {
  std::atomic<bool> held{true};
  std::atomic<bool> entered{false};
  // Static, because the node keeps a plain function pointer and passes the object back as `ctx`.
  // The wait ends by itself after about 5 s (2500 times 2 ms), so a test that fails early does not
  // block the I/O thread forever.
  static void hook(void* ctx) {
    auto* f = static_cast<Freeze*>(ctx);
    f->entered = true;
    for (int i = 0; i < 2500 && f->held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Returns once the thread is inside the hook, so the caller knows the node no longer reads,
  // writes or runs timers. The node's lock stays free meanwhile. `entered` and `held` are not set
  // back, so one object serves for one freeze.
  void on(Node& n) {
    n.locked([&] {
      n.t()->turn_ctx = this;
      n.t()->turn_hook = hook;
    });
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
  }
  void off(Node& n) {
    // The thread is released first; taking the hook out under the lock then keeps later turns from
    // calling it.
    held = false;
    n.locked([&] { n.t()->turn_hook = nullptr; });
  }
};

TEST(CoopTimers, AJoinedStationWhoseHostGoesSilentLeavesWithReason6) {
  TestClock clock;
  Joined j;
  j.a = j.station(true);
  Freeze f;
  f.on(j.host);
  // Whatever the host sent before it froze arrives now, so the silence is counted from the present
  // test time.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // 9000 ms is inside the 10 s limit; the later step brings the total to 10001 ms, just past it.
  clock.advance(9000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(j.a->lost_reason.load(), -1) << "not yet";
  clock.advance(1001);
  EXPECT_TRUE(eventually([&] { return j.a->lost_reason.load() == 6; })) << j.a->dump();
  EXPECT_TRUE(j.a->logged("mp: host link down: 127.0.0.1:" + std::to_string(j.port) + " (silent for 10 s)"));
  // Back from 5, the state of a joined station, to 4: the network is lost but the station can scan
  // again.
  EXPECT_EQ(j.a->locked([&] { return j.a->node->ldn_state; }), 4);
  f.off(j.host);
}

TEST(CoopTimers, HandshakeAndPingTimes) {
  struct Case {
    const char* name;
    bool room;
    int64_t limit;
  };
  for (const Case& c : {Case{"without_a_room_code", false, 3000}, Case{"with_a_room_code", true, 6000}}) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    Node host("host:0", c.room, c.room ? kCode : nullptr);
    host.start(1);
    host.host();
    RawPeer p;
    ASSERT_TRUE(p.connect(host.port()));
    // The limit runs from the accept. Advancing the clock before the host has taken the link would
    // start the timer late, and the close would not come when expected.
    ASSERT_TRUE(eventually([&] { return host.locked([&] { return host.t()->links[0].state == kLinkHandshake; }); }));
    // One millisecond short of the limit the link must stay open for 100 ms of real time; the next
    // millisecond makes it exactly due.
    clock.advance(c.limit - 1);
    EXPECT_FALSE(p.closed(100));
    clock.advance(1);
    EXPECT_TRUE(p.closed()) << "no HELLO in time";
  }
  TestClock clock;
  Node host("host:0");
  host.start(1);
  host.host();
  RawPeer p;
  ASSERT_TRUE(p.connect(host.port()));
  ASSERT_EQ(p.hello(kProtoLan).type, kFrameWelcome);
  clock.advance(999);
  // Type 0 means no frame came within 100 ms, so the PING is sent at 1000 ms and not at 999.
  EXPECT_EQ(p.next(100).type, 0) << "no PING before 1 s";
  clock.advance(1);
  EXPECT_EQ(p.next().type, kFramePing);
}

TEST(CoopTimers, APendingConnectTimesOutAfter3Seconds) {
  // A listener whose backlog is full leaves further connects pending.
  uint16_t port = 0;
  const int l = loopback_listener(0, &port);
  std::vector<int> fill;
  // These take up what little room the listener has. Nobody accepts, so the room stays taken and
  // the station's connect cannot complete.
  for (int i = 0; i < 3; ++i) {
    const int fd = cplat_tcp_connect(kLo, port);
    fill.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TestClock clock;
  Node st("join:127.0.0.1:" + std::to_string(port));
  st.start(4);
  ASSERT_TRUE(eventually([&] { return st.locked([&] { return st.t()->cands[0].link.state == kLinkConnecting; }); }));
  // A loopback connect normally completes at once. Still pending after 50 ms, it is really stuck
  // and the timeout below is what ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(st.locked([&] { return st.t()->cands[0].link.state; }), kLinkConnecting)
      << "a connect to a listener whose backlog is full stays pending on Linux";
  clock.advance(3000);
  EXPECT_TRUE(eventually([&] { return st.locked([&] { return st.t()->cands[0].failures; }) == 1; }));
  // Exact, because the clock has not moved since the failure was recorded.
  EXPECT_EQ(st.locked([&] { return st.t()->cands[0].backoff_until - cplat_now_ms(); }), 500) << "the first back-off";
  for (int fd : fill) cplat_close(fd);
  ::close(l);
}

TEST(CoopTimers, HostOpenWaitsAtMost50MsForTheDeferredCloses) {
  Node host("host:0");
  host.start(1);
  Freeze f;
  f.on(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A descriptor of its own that the node may really close, without touching stderr.
  const int spare = ::dup(2);
  const auto t0 = std::chrono::steady_clock::now();
  // The I/O thread that does the deferred closes is frozen, so the list cannot empty. The open has
  // to give up waiting and still succeed with 0.
  host.locked([&] {
    host.t()->deferred[host.t()->deferred_count++] = spare;
    EXPECT_EQ(cmp_host_open(host.node), 0);
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  // 45 ms leaves a little slack under the nominal 25 × 2 = 50 ms.
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::milliseconds(500)) << "it gives up after 25 waits of 2 ms";
  f.off(host);
  // Giving up does not forget the descriptor: it stays listed, and the I/O thread closes it once
  // it runs again.
  EXPECT_TRUE(eventually([&] { return host.locked([&] { return host.t()->deferred_count == 0; }); }));
}

}  // namespace
