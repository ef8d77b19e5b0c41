// The relay client against a scripted relay and against the real one, on
// 127.0.0.1: connecting, the version fallback, requests, the UDP path,
// datagrams and teardown from inside its own callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "net/relay/client.h"
#include "net/relay/server.h"
#include "net/relay/sockets.h"
#include "net/vnet.h"
#include "relay_peer.h"

using namespace relaytest;
using namespace zolt::vnet;

namespace {

// Frames of one connection handed to `on` until the client closes or the
// test ends; bounded in count and time.
template <class Fn>
void serve(Peer& peer, const std::atomic<bool>& done, Fn on) {
  // Each turn waits up to 50 ms, so a connection is served for about 100 seconds at most while
  // idle, and a change of done is noticed within a turn.
  for (int turn = 0; turn < 2000 && !done; ++turn) {
    auto f = peer.next(50);
    if (f) {
      if (!on(*f)) return;
    } else if (peer.is_closed()) {
      return;
    }
  }
}

// The short keep-alive lets tests that depend on pings finish in well under a second.
RelayOptions options_for(uint16_t port) {
  RelayOptions o;
  o.server = "127.0.0.1";
  o.port = port;
  o.timeout_ms = 2000;
  o.keepalive_ms = 200;
  return o;
}

// A relay that welcomes protocol 3 and answers requests as the script says.
struct Scripted {
  // Guards versions and frames, which the relay's connection handler fills while the test reads
  // them.
  std::mutex lock;
  std::vector<uint16_t> versions;
  std::vector<Frame> frames;  // everything after HELLO
  std::atomic<bool> done{false};
  // Called for each frame other than HELLO; returning false ends the serving of that connection.
  // It is read without the lock, so set it before the client connects.
  std::function<bool(Peer&, const Frame&)> on_request;  // after the defaults

  // Created in the constructor body, once all other members have their initial values, since its
  // handler uses them. Being declared after the lock and the lists, it is destroyed before them.
  std::unique_ptr<FakeRelay> relay;
  Scripted() {
    relay = std::make_unique<FakeRelay>([this](Peer& p, int) {
      serve(p, done, [&](const Frame& f) {
        if (f.type == wire::kHello) {
          const auto h = wire::decode<wire::Hello>(f.payload);
          {
            std::lock_guard<std::mutex> g(lock);
            versions.push_back(h->version);
          }
          // The refusal ends this connection, so a client that wants to offer an older version has
          // to connect again.
          if (h->version == 3 && refuse_v3) {
            p.send(wire::encode(wire::Error{1, "older"}));
            return false;
          }
          p.send(wire::encode(wire::Welcome{7, "fake"}));
          return true;
        }
        {
          // Released before on_request runs. The mutex is not recursive, so a script calling count
          // or of with it held would deadlock.
          std::lock_guard<std::mutex> g(lock);
          frames.push_back(f);
        }
        if (on_request) return on_request(p, f);
        return true;
      });
    });
  }
  // Lets a handler still in serve return soon, before the members it uses are destroyed.
  ~Scripted() { done = true; }
  bool refuse_v3 = false;
  size_t count(uint8_t type) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const Frame& f : frames) n += f.type == type;
    return n;
  }
  // Returns copies in order of arrival, so the caller can look at them while more frames come in.
  std::vector<Frame> of(uint8_t type) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Frame> out;
    for (const Frame& f : frames)
      if (f.type == type) out.push_back(f);
    return out;
  }
};

// Answers CREATE with JOINED as member 1 of room 1.
bool joined_on_create(Peer& p, const Frame& f) {
  if (f.type == wire::kCreate) p.send(wire::encode(wire::Joined{1, member_ip(1, 1), 0}));
  return true;
}

// Polls about every 10 ms. The condition is tested at least once even with a timeout of 0, and
// once more after the deadline for a change during the last sleep.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (pred()) return true;
    ::usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
  return pred();
}

TEST(RelayServerText, ParsesHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"example.lan", true, "example.lan", 39660},
      {" \t10.0.0.5:40000 ", true, "10.0.0.5", 40000},
      {"host:1", true, "host", 1},
      {"host:65535", true, "host", 65535},
      {"host:", false, "", 0},
      {":40000", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
      {"host:123456", false, "", 0},
      {"   ", false, "", 0},
      {"", false, "", 0},
  };
  // Without a port the default 39660 is used, and spaces and tabs around the text are dropped. A
  // colon promises a port, so "host:" is an error and does not fall back to the default.
  for (const Case& c : cases) {
    std::string host = "unchanged";
    uint16_t port = 1234;
    EXPECT_EQ(parse_server(c.text, &host, &port), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      // A failed parse must leave the caller's host as it was.
      EXPECT_EQ(host, "unchanged") << c.text;
    }
  }
}

TEST(RelayClient, FallsBackToProtocolTwoAndKeepsOfferingIt) {
  Scripted s;
  s.refuse_v3 = true;
  // The grant is sent although protocol 2 was agreed, to show that the client does nothing with
  // it.
  s.on_request = [](Peer& p, const Frame& f) {
    if (f.type == wire::kCreate) {
      p.send(wire::encode(wire::Joined{1, member_ip(1, 1), 0}));
      p.send(wire::encode(wire::UdpGrant{55, 1}));
    }
    return true;
  };
  auto c = make_relay_client(options_for(s.relay->port()));
  ASSERT_EQ(c->connect(), kOk);
  EXPECT_EQ(c->server_version(), "fake");
  RoomConfig room;
  room.max_nodes = 4;
  ASSERT_EQ(c->create(room, nullptr), kOk);
  // A protocol-2 connection runs no UDP thread: the grant opens nothing.
  EXPECT_FALSE(s.relay->udp_recv(400));
  EXPECT_FALSE(c->udp_active());
  c->disconnect();
  ASSERT_EQ(c->connect(), kOk);
  std::lock_guard<std::mutex> g(s.lock);
  // The first connect offers 3, is refused and offers 2 on a new connection. The second connect
  // starts at 2 straight away, because the client remembers the fallback across disconnect.
  EXPECT_EQ(s.versions, (std::vector<uint16_t>{3, 2, 2}));
}

TEST(RelayClient, AFailedConnectIsNotRetriedWithinTheThrottle) {
  // Nothing listens on this port yet, so the first connect fails and starts the throttle.
  const uint16_t port = free_port();
  RelayOptions o = options_for(port);
  o.retry_ms = 800;
  auto c = make_relay_client(o);
  EXPECT_EQ(c->connect(), kErrNotConnected);
  // From here on a relay does listen on that port. The next failures therefore come from the
  // throttle alone, which accepted() confirms by staying at 0.
  FakeRelay listener(
      [](Peer& p, int) {
        if (p.next_of(wire::kHello)) p.send(wire::encode(wire::Welcome{1, "late"}));
        p.closes(1000);
      },
      port);
  EXPECT_EQ(c->connect(), kErrNotConnected);
  // Requests connect by themselves when needed, so they have to respect the same throttle.
  EXPECT_EQ(c->scan(0, 0xFFFF, nullptr), kErrNotConnected);
  EXPECT_EQ(listener.accepted(), 0) << "no attempt inside the throttle";
  ::usleep(900000);
  // The 900 ms sleep has outlasted the 800 ms throttle, so this call makes a real attempt.
  EXPECT_EQ(c->connect(), kOk);
  EXPECT_EQ(listener.accepted(), 1);
  c->disconnect();
}

TEST(RelayClient, RequestsGetTheRelaysCodesAndTheClientsOwn) {
  Scripted s;
  // Scan and join are answered with errors, and create goes through joined_on_create. Error code 5
  // becomes kErrNotFound, while code 0 must not be mistaken for success.
  s.on_request = [](Peer& p, const Frame& f) {
    if (f.type == wire::kScan) p.send(wire::encode(wire::Error{0, ""}));
    if (f.type == wire::kJoin) p.send(wire::encode(wire::Error{5, "That room does not exist any more."}));
    return joined_on_create(p, f);
  };
  auto c = make_relay_client(options_for(s.relay->port()));
  // There is no connect() before this; the scan opens the connection.
  EXPECT_EQ(c->scan(0, 0xFFFF, nullptr), kErrRefused) << "ERROR 0 reads as refused";
  EXPECT_EQ(c->join(3, 1, Key16{}, nullptr), kErrNotFound);
  // Outside a room these two calls have nothing to act on, so the client answers with its own
  // kErrState.
  EXPECT_EQ(c->set_advertise({1}), kErrState);
  EXPECT_EQ(c->reject(member_ip(1, 2)), kErrState);
  RoomConfig room;
  room.max_nodes = 2;
  Joined j;
  ASSERT_EQ(c->create(room, &j), kOk);
  EXPECT_EQ(j.ip, member_ip(1, 1));
  EXPECT_EQ(c->local_ip(), member_ip(1, 1));
  // Already in a room, create and join are refused by the client without asking the relay. The
  // counts below check this, after a pause that gives a stray frame time to arrive.
  EXPECT_EQ(c->create(room, nullptr), kErrState);
  EXPECT_EQ(c->join(1, 1, Key16{}, nullptr), kErrState);
  EXPECT_EQ(c->scan(0, 0xFFFF, nullptr), kErrRefused) << "scanning in a room is allowed";
  ::usleep(100000);
  EXPECT_EQ(s.count(wire::kCreate), 1u) << "the refused create sent nothing";
  // The one JOIN is the early one that got kErrNotFound.
  EXPECT_EQ(s.count(wire::kJoin), 1u);
  c->disconnect();
}

TEST(RelayClient, AnUnansweredRequestTimesOut) {
  // With no on_request set, the relay records the scan and stays quiet.
  Scripted s;
  RelayOptions o = options_for(s.relay->port());
  o.timeout_ms = 300;
  auto c = make_relay_client(o);
  EXPECT_EQ(c->scan(0, 0xFFFF, nullptr), kErrTimeout);
  // A timeout fails the request alone; the connection stays usable.
  EXPECT_TRUE(c->connected());
  c->disconnect();
}

TEST(RelayClient, DatagramsAreCutTo4096BytesAndOwnAddressLoopsBack) {
  Scripted s;
  s.on_request = joined_on_create;
  auto c = make_relay_client(options_for(s.relay->port()));
  // The payload is 904 bytes over the limit, and the source address is left at 0.
  Datagram d{0, 1000, member_ip(1, 2), 2000, Bytes(5000, 0x5A)};
  EXPECT_FALSE(c->send(d)) << "not in a room";
  RoomConfig room;
  room.max_nodes = 2;
  ASSERT_EQ(c->create(room, nullptr), kOk);
  // Cutting the payload is not reported: the send still returns true.
  EXPECT_TRUE(c->send(d));
  Datagram self = d;
  self.dst_ip = member_ip(1, 1);
  EXPECT_TRUE(c->send(self));
  // Waits for the first datagram, then a little longer, so that a wrongly sent second one would be
  // counted too.
  ASSERT_TRUE(eventually([&] { return s.count(wire::kDatagram) >= 1; }));
  ::usleep(100000);
  const auto sent = s.of(wire::kDatagram);
  ASSERT_EQ(sent.size(), 1u) << "a datagram to oneself never leaves";
  const auto m = wire::decode<wire::SendDatagram>(sent[0].payload);
  ASSERT_TRUE(m);
  // The size has been cut, while the ports and the destination arrive as given.
  EXPECT_EQ(m->datagram.payload.size(), 4096u);
  EXPECT_EQ(m->datagram.src_port, 1000);
  EXPECT_EQ(m->datagram.dst_ip, member_ip(1, 2));
  c->disconnect();
}

TEST(RelayClient, KeepAlivePingsCountUp) {
  Scripted s;
  auto c = make_relay_client(options_for(s.relay->port()));
  ASSERT_EQ(c->connect(), kOk);
  // At 200 ms a ping, three of them take about 600 ms, well within the three seconds allowed.
  ASSERT_TRUE(eventually([&] { return s.count(wire::kPing) >= 3; }));
  const auto pings = s.of(wire::kPing);
  // The counter starts at 1, so the first three pings carry 1, 2 and 3.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(wire::decode<wire::Ping>(pings[i].payload)->counter, i + 1);
  c->disconnect();
}

TEST(RelayClient, UdpPathComesUpAndFallsBackWhenTheRelayFallsSilent) {
  LogFile log("relay_client_udp");
  Scripted s;
  const uint16_t udp_port = s.relay->port();
  // The grant follows JOINED and carries a token and the port to probe. The token then appears in
  // every probe, answer and forwarded datagram of this test.
  s.on_request = [udp_port](Peer& p, const Frame& f) {
    if (f.type == wire::kCreate) {
      p.send(wire::encode(wire::Joined{1, member_ip(1, 1), 0}));
      p.send(wire::encode(wire::UdpGrant{0x1122334455667788ull, udp_port}));
    }
    return true;
  };
  RelayOptions o = options_for(s.relay->port());
  // Short times so that both changes happen within the test: the path counts as lost after 600 ms
  // without word from the relay, and probes drop to one every 300 ms after the first 200 ms.
  o.udp_silence_ms = 600;
  o.probe_slow_ms = 300;
  o.probe_fast_window_ms = 200;
  auto c = make_relay_client(o);
  // The receiver runs on one of the client's threads while the test polls the list, so both take
  // this lock.
  std::mutex got_lock;
  std::vector<Datagram> got;
  c->link()->set_receiver([&](const Datagram& d) {
    std::lock_guard<std::mutex> g(got_lock);
    got.push_back(d);
  });
  RoomConfig room;
  room.max_nodes = 2;
  ASSERT_EQ(c->create(room, nullptr), kOk);

  sockaddr_in from{};
  // The probe also tells the relay where to send: from holds the client's UDP address and is used
  // for the answer and the forwarded datagram below.
  auto probe = s.relay->udp_recv(2000, &from);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, wire::udp_probe(0x1122334455667788ull));
  // One correct answer brings the path up, and the client then announces it with a UDP_MODE frame
  // over TCP.
  s.relay->udp_send(wire::udp_probe_answer(0x1122334455667788ull), from);
  ASSERT_TRUE(eventually([&] { return c->udp_active(); }));
  ASSERT_TRUE(eventually([&] { return s.count(wire::kUdpMode) == 1; }));
  EXPECT_EQ(wire::decode<wire::UdpMode>(s.of(wire::kUdpMode)[0].payload)->on, 1);
  EXPECT_TRUE(log.has("ldn: relay UDP path up: game datagrams over UDP"));

  // Datagrams now go over UDP, and come in over it.
  ASSERT_TRUE(c->send(Datagram{0, 5, member_ip(1, 2), 6, {1, 2}}));
  std::optional<wire::UdpPacket> sent;
  // Probes keep arriving on the same socket, so anything that is not a sent datagram is passed
  // over, for at most 50 reads.
  for (int i = 0; i < 50 && !sent; ++i) {
    auto b = s.relay->udp_recv(200);
    if (!b) continue;
    auto p = wire::udp_read(b->data(), b->size());
    if (p && p->kind == wire::kUdpSend) sent = p;
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->datagram.payload, (Bytes{1, 2}));
  s.relay->udp_send(wire::udp_forward(0x1122334455667788ull, Datagram{member_ip(1, 2), 6, member_ip(1, 1), 5, {3}}),
                    from);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(got_lock);
    return !got.empty();
  }));
  // No DATAGRAM frame was seen on TCP, so the datagram did not go out on both paths.
  EXPECT_EQ(s.count(wire::kDatagram), 0u);

  // The relay stops answering: one UDP_MODE 0, then slow probes.
  ASSERT_TRUE(eventually([&] { return !c->udp_active(); }, 3000));
  ASSERT_TRUE(eventually([&] { return s.count(wire::kUdpMode) == 2; }));
  EXPECT_EQ(wire::decode<wire::UdpMode>(s.of(wire::kUdpMode)[1].payload)->on, 0);
  EXPECT_TRUE(log.has("ldn: relay UDP path lost"));
  // Probes from before the loss would spoil the count below. The limit of 1000 keeps the loop
  // finite even if more keep coming.
  for (int i = 0; i < 1000 && s.relay->udp_recv(0);) ++i;  // what piled up meanwhile
  int probes = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  // At one probe every 300 ms, about three fit into this second; the bounds of 2 and 5 leave room
  // for a slow machine.
  while (std::chrono::steady_clock::now() < end)
    if (auto b = s.relay->udp_recv(100); b && (*b)[0] == wire::kUdpProbe) ++probes;
  EXPECT_GE(probes, 2);
  EXPECT_LE(probes, 5) << "probes slow down after the first seconds";
  EXPECT_EQ(s.count(wire::kUdpMode), 2u) << "UDP_MODE 0 is sent once";
  c->disconnect();
}

TEST(RelayClient, AnUnsolicitedErrorIsLoggedAndChangesNothing) {
  LogFile log("relay_client_error");
  Scripted s;
  // The error is sent in reply to a keep-alive ping, when no request is waiting for an answer, so
  // it belongs to none.
  s.on_request = [](Peer& p, const Frame& f) {
    if (f.type == wire::kPing) p.send(wire::encode(wire::Error{7, "Only the host can do that."}));
    return true;
  };
  auto c = make_relay_client(options_for(s.relay->port()));
  ASSERT_EQ(c->connect(), kOk);
  EXPECT_TRUE(log.has("ldn: relay error 7: Only the host can do that."));
  EXPECT_TRUE(c->connected());
  c->disconnect();
}

TEST(RelayClient, AHostileRelayEndsTheConnectionAtWorst) {
  // After WELCOME the relay answers every frame with random frames of every
  // type; the client keeps working or reports the connection lost.
  std::atomic<bool> done{false};
  FakeRelay relay([&](Peer& p, int index) {
    // Seeded by connection number, so each connection gets the same random stream on every run.
    std::mt19937 rng(77 + index);
    serve(p, done, [&](const Frame& f) {
      if (f.type == wire::kHello) {
        p.send(wire::encode(wire::Welcome{1, "hostile"}));
        return true;
      }
      for (int i = 0; i < 20; ++i) {
        // Mixes 129 to 137 with two values outside that range, 0 and 200. The entries are single
        // bytes, so sizeof gives their number.
        const uint8_t types[] = {129, 130, 131, 132, 133, 134, 135, 136, 137, 0, 200};
        wire::Out out(types[rng() % sizeof types]);
        const size_t n = rng() % 120;
        // About two thirds of the bytes are 0 to 3. Small values make believable counts and
        // lengths, which take the client's decoders further than plain noise would.
        for (size_t k = 0; k < n; ++k) out.u8(static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 4));
        if (!p.send(out.finish())) return false;
      }
      // About one frame in ten is also followed by a bare length and no body.
      if (rng() % 10 == 0) {
        const uint32_t bad = 9000;  // a length beyond the limit ends the stream
        Bytes b(4);
        std::memcpy(b.data(), &bad, 4);
        p.send(b);
      }
      return true;
    });
  });
  RelayOptions o = options_for(relay.port());
  // The short timeout bounds each of the 60 calls, and a retry time of 0 removes the throttle, so
  // the call after a lost connection can open a new one.
  o.timeout_ms = 200;
  o.retry_ms = 0;
  auto c = make_relay_client(o);
  std::atomic<int> events{0};
  LobbyEvents ev;
  ev.room_changed = [&](const Room&) { ++events; };
  ev.left = [&](LeftReason) { ++events; };
  c->set_events(ev);
  // The results are ignored on purpose, since every error code is acceptable here. What matters is
  // that each call returns and that the client can still be shut down.
  for (int i = 0; i < 60; ++i) {
    std::vector<Room> rooms;
    RoomConfig room;
    room.max_nodes = 2;
    switch (i % 4) {
      case 0: c->scan(0, 0xFFFF, &rooms); break;
      case 1: c->create(room, nullptr); break;
      case 2: c->join(1, 0, Key16{}, nullptr); break;
      case 3: c->send(Datagram{0, 1, member_ip(1, 2), 2, {1}}); c->leave(); break;
    }
  }
  // Set before disconnecting, so the relay's handlers stop serving.
  done = true;
  c->disconnect();
  EXPECT_FALSE(c->connected());
}

// Against the real relay.

class RelayPair : public ::testing::Test {
 protected:
  // Each test gets a relay of its own. The ASSERT here keeps the test body from running without
  // one.
  void SetUp() override {
    server_ = start_relay({});
    ASSERT_TRUE(server_);
  }
  std::shared_ptr<Lobby> client() { return make_relay_client(options_for(server_->port())); }
  std::unique_ptr<RelayServer> server_;
};

TEST_F(RelayPair, DisconnectFromInsideCallbacksEndsCleanly) {
  // The station drops itself, and its last reference, from its own callback
  // on the reader thread: the client must outlive that reader's last step.
  struct Case {
    const char* name;
    bool from_left;
  };
  for (const Case c : {Case{"room_changed", false}, Case{"left", true}}) {
    auto host = client();
    RoomConfig room;
    room.max_nodes = 4;
    ASSERT_EQ(host->create(room, nullptr), kOk) << c.name;
    auto station = client();
    std::atomic<bool> fired{false};
    // Watches the client without keeping it alive, so the test can see when it is really
    // destroyed.
    std::weak_ptr<Lobby> weak = station;
    // The client stores the callback and the callback owns the client, a cycle that would keep
    // both alive. The extra shared_ptr gives all copies of the callback one common reference,
    // which drop can take out to break the cycle.
    auto holder = std::make_shared<std::shared_ptr<Lobby>>(station);
    auto drop = [holder, &fired] {
      // The callback may fire more than once; the exchange lets the first call through and turns
      // the others away.
      if (fired.exchange(true)) return;
      auto self = std::move(*holder);
      if (self) self->disconnect();
      self.reset();  // the last owner's reference, on the reader thread
    };
    LobbyEvents ev;
    if (c.from_left)
      ev.left = [drop](LeftReason) { drop(); };
    else
      ev.room_changed = [drop](const Room&) { drop(); };
    station->set_events(std::move(ev));
    const Room first = host->room();
    Joined j;
    ASSERT_EQ(station->join(first.room_id, 0, Key16{}, &j), kOk) << c.name;
    // Gives up the test's own reference, so that the one in holder is what keeps the client alive
    // until the callback takes it.
    station.reset();
    // Joining is enough to trigger room_changed, but left needs the host to go and take the room
    // with it.
    if (c.from_left) host->leave();
    EXPECT_TRUE(eventually([&] { return fired.load(); })) << c.name;
    // Would time out if any reference were left behind, for instance in the stored callback.
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << c.name;
    host->disconnect();
  }
}

TEST_F(RelayPair, RoomsAndDatagramsBetweenTwoClients) {
  auto host = client();
  auto station = client();
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Datagram> at_host, at_station;
  // Makes a receiver that appends to the given list. Both lists share one lock and one condition
  // variable, so a single wait can cover both directions.
  auto collect = [&](std::vector<Datagram>& into) {
    return [&lock, &cv, &into](const Datagram& d) {
      std::lock_guard<std::mutex> g(lock);
      into.push_back(d);
      cv.notify_all();
    };
  };
  host->link()->set_receiver(collect(at_host));
  station->link()->set_receiver(collect(at_station));
  std::atomic<int> changes{0};
  LobbyEvents ev;
  ev.room_changed = [&](const Room&) { ++changes; };
  host->set_events(ev);

  RoomConfig room;
  room.max_nodes = 4;
  room.game_version = 3;
  room.advertise = {1, 2, 3};
  Joined hj, sj;
  ASSERT_EQ(host->create(room, &hj), kOk);
  std::vector<Room> found;
  ASSERT_EQ(station->scan(0, 0xFFFF, &found), kOk);
  ASSERT_EQ(found.size(), 1u);
  // The bytes the host advertised reach a scanning client before it joins.
  EXPECT_EQ(found[0].advertise, (Bytes{1, 2, 3}));
  ASSERT_EQ(station->join(found[0].room_id, 3, Key16{}, &sj), kOk);
  EXPECT_EQ(sj.ip, member_ip(hj.room_id, 2));
  // The host learns of the new member by a message of its own, so this is polled although join has
  // already returned.
  ASSERT_TRUE(eventually([&] { return host->room().nodes.size() == 2; }));
  EXPECT_GE(changes.load(), 2);

  // UDP may drop a datagram sent before the relay took the client's
  // UDP_MODE frame, so each side sends again until the other has one.
  auto exchange = [&](const char* path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      const bool host_has = !at_host.empty(), station_has = !at_station.empty();
      if (host_has && station_has) break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << path;
      // The receivers need this lock to record what arrives, so it is not held while sending. It
      // is taken again below because the wait requires it.
      g.unlock();
      if (!host_has) {
        ASSERT_TRUE(station->send(Datagram{0, 10, hj.ip, 20, {7}})) << path;
      }
      if (!station_has) {
        // Addressed to member 255 rather than to the station's own number; the station receives it
        // with that destination unchanged.
        ASSERT_TRUE(host->send(Datagram{0, 20, member_ip(hj.room_id, 255), 10, {8}})) << path;
      }
      g.lock();
      cv.wait_for(g, std::chrono::milliseconds(250), [&] { return !at_host.empty() && !at_station.empty(); });
    }
    // Sent with source 0 and received with the sender's room address. Only the first entry is
    // compared, since sending again may have left duplicates behind it.
    EXPECT_EQ(at_host[0], (Datagram{sj.ip, 10, hj.ip, 20, {7}})) << path;
    EXPECT_EQ(at_station[0], (Datagram{hj.ip, 20, member_ip(hj.room_id, 255), 10, {8}})) << path;
    at_host.clear();
    at_station.clear();
  };
  exchange("tcp");
  // The second exchange has to wait until both ends are on UDP, or it would repeat the TCP one.
  ASSERT_TRUE(eventually([&] { return host->udp_active() && station->udp_active(); }));
  exchange("udp");

  station->leave();
  // The station's own state changes at once, while the host hears of it through the relay and is
  // polled.
  EXPECT_FALSE(station->in_room());
  EXPECT_EQ(station->local_ip(), 0u);
  ASSERT_TRUE(eventually([&] { return host->room().nodes.size() == 1; }));
  station->disconnect();
  host->disconnect();
}

TEST_F(RelayPair, ALostConnectionLeavesTheRoomAndTellsTheOwner) {
  auto c = client();
  // Starts at -1, a value that stands for no reason received yet. It is atomic because the
  // callback runs on a thread of the client.
  std::atomic<int> reason{-1};
  LobbyEvents ev;
  ev.left = [&](LeftReason r) { reason = static_cast<int>(r); };
  c->set_events(ev);
  RoomConfig room;
  room.max_nodes = 2;
  ASSERT_EQ(c->create(room, nullptr), kOk);
  server_->stop();
  ASSERT_TRUE(eventually([&] { return reason.load() != -1; }));
  EXPECT_EQ(reason.load(), 3) << "the relay said it stopped";
  // Polled, because the callback may come before the client has finished closing the connection.
  EXPECT_TRUE(eventually([&] { return !c->connected(); }));
  EXPECT_FALSE(c->in_room());
}

// LAN search.

TEST(LanSearch, FindsTheRelayOnLoopback) {
  RelayServerOptions o;
  o.name = "Den";
  auto server = start_relay(o);
  ASSERT_TRUE(server);
  const auto found = discover_relays_at({kLoopback}, server->port(), 500);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (FoundRelay{kLoopback, server->port(), 0, "Den"}));
}

TEST(LanSearch, IgnoresAnswersThatDoNotFit) {
  FakeRelay relay([&](Peer&, int) {});
  // The search blocks until its time is up, so the answers have to come from another thread.
  std::thread answerer([&] {
    sockaddr_in from{};
    auto probe = relay.udp_recv(2000, &from);
    if (!probe || probe->size() != 64) return;
    wire::Nonce nonce;
    // The probe carries its nonce in bytes 8 to 15, and an answer must repeat it to count.
    std::memcpy(nonce.data(), probe->data() + 8, 8);
    wire::Nonce wrong = nonce;
    wrong[0] ^= 1;
    Bytes good = wire::lan_answer(nonce, 4000, 2, "good");
    // Byte 19 holds the length of the name, so 19 bytes end just before it.
    Bytes short19(good.begin(), good.begin() + 19);
    Bytes long65 = wire::lan_answer(nonce, 4000, 2, std::string(32, 'x'));
    // Padded to 65 bytes, one more than the 64 of the probe.
    long65.resize(65, 'y');
    Bytes port0 = wire::lan_answer(nonce, 0, 2, "zero");
    Bytes count = good;
    count[19] = 3;  // names 3 bytes, carries 4
    // The fitting answer comes last, after all the bad ones, so they must not end the search
    // early. It is sent twice to check that duplicates are merged.
    for (const Bytes& b : {wire::lan_answer(wrong, 4000, 2, "wrong"), short19, long65, port0, count, good, good})
      relay.udp_send(b, from);
  });
  const auto found = discover_relays_at({kLoopback}, relay.port(), 400);
  answerer.join();
  ASSERT_EQ(found.size(), 1u) << "one answer fits, and it counts once";
  EXPECT_EQ(found[0], (FoundRelay{kLoopback, 4000, 2, "good"}));
}

TEST(LanSearch, TargetsEachDirectedBroadcastOnce) {
  const std::vector<LocalAddr> local = {
      {0xC0A80105u, 0xFFFFFF00u, "eth"},
      {0xC0A80107u, 0xFFFFFF00u, "eth again"},
      {0x0A000001u, 0xFF000000u, "vpn"},
      {0x0A000002u, 0, "no prefix"},
      {0x0A000003u, 0xFFFFFFFFu, "host route"},
  };
  EXPECT_EQ(relay_search_targets(local),
            (std::vector<uint32_t>{0xFFFFFFFFu, kLoopback, 0xC0A801FFu, 0x0AFFFFFFu}));
}

TEST(LanSearch, SourcesTheRelayAnswers) {
  struct Case {
    uint32_t ip;
    bool allowed;
  };
  const Case cases[] = {
      {0x0A010203u, true},  {0xAC100001u, true},  {0xAC1FFFFFu, true},  {0xAC200000u, false},
      {0xA9FE0101u, true},  {0xC0A80001u, true},  {0xC0A90001u, false}, {0x7F000001u, true},
      {0x08080808u, false}, {0x00000000u, false}, {0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::lan_source_allowed(c.ip), c.allowed) << ip_str(c.ip);
}

}  // namespace
