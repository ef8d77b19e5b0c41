// The relay engine under load on loopback: 256 clients from 256 addresses
// open 32 rooms and pair 224 visitors, every pair sends both ways while one
// reader reads slowly and one host sends a broken record, then everyone
// leaves. One thread drives the engine and the clients in turns, every loop
// bounded, on the engine's own clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/engine.h"
#include "relay_clients.h"

namespace {

using relay_test::hello;
using relay_test::RoomId;
using relay_test::room_id;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kReady = 1, kVisitor = 2;
constexpr int kRooms = 32, kVisitorsPerRoom = 7;
constexpr int kClients = kRooms + kRooms * kVisitorsPerRoom;  // 256, each from its own address
constexpr int kMessages = 40;                                  // each way, per pair
constexpr std::size_t kMessage = 64;
// What the engine may hold for one link whose reader is slow: its peer's
// queue is watched only below 256 KiB, and one read adds at most 16 KiB.
constexpr std::size_t kSlowLinkCap = 262144 + 16384;

std::uint32_t address_of(int index) {  // 127.0.x.y, never 127.0.0.1
  return 0x7F000000u | static_cast<std::uint32_t>(1 + index / 250) << 8 | static_cast<std::uint32_t>(1 + index % 250);
}

// A non-blocking link from one address that keeps only what it is asked to.
class Link {
 public:
  Link(std::uint16_t port, std::uint32_t from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(from);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(relay_test::loopback(1));
    to.sin_port = htons(port);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Queues bytes; they go out as the socket takes them.
  void send(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void send(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  std::size_t unsent() const { return out_.size(); }
  void flush() {
    while (!out_.empty() && fd_ >= 0) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out_.erase(out_.begin(), out_.begin() + n);
    }
  }
  // Reads at most `limit` bytes into the buffer; false once closed.
  bool read(std::size_t limit = SIZE_MAX) {
    std::uint8_t buf[16384];
    while (limit > 0 && fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit), 0);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        limit -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      break;
    }
    return !closed_;
  }
  std::vector<std::uint8_t>& in() { return in_; }
  bool closed() const { return closed_; }
  std::optional<relay_test::Record> record() {
    if (in_.size() < 16) return std::nullopt;
    relay_test::Record r;
    r.type = in_[4];
    r.code = in_[5];
    r.a = relay_test::get32(in_.data() + 8);
    r.b = relay_test::get32(in_.data() + 12);
    in_.erase(in_.begin(), in_.begin() + 16);
    return r;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::vector<std::uint8_t> out_, in_;
};

struct Pair {
  int room = 0;
  std::unique_ptr<Link> visitor, data;  // the visitor's link and the host's data link for it
  int sent[2] = {0, 0};                 // visitor to host, host to visitor
  int got[2] = {0, 0};
  bool in_order = true;
};

std::vector<std::uint8_t> message(std::uint32_t seq) {
  std::vector<std::uint8_t> m(kMessage, 0x5A);
  const std::uint64_t ns = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  std::memcpy(m.data(), &ns, 8);
  std::memcpy(m.data() + 8, &seq, 4);
  return m;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// As the engine's log names a room: its first four bytes in hex.
std::string room_text(const RoomId& id) {
  char t[9];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x", id.bytes[0], id.bytes[1], id.bytes[2], id.bytes[3]);
  return t;
}

class RelayLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher::RelayEngineOptions o;
    o.rooms = 64;
    o.links = 1024;
    o.new_links_per_second = 1000000;
    o.lookups_per_minute = 1000000;
    o.link_rate = 64ull << 20;
    o.udp = false;
    o.log = [this](std::string_view line) { log.emplace_back(line); };
    launcher::RelayEngineSeams seams;
    // Never sleep long: the clients are served between passes.
    seams.wait = [](pollfd* fds, unsigned long n, int timeout) { return ::poll(fds, n, std::min(timeout, 1)); };
    auto opened = launcher::open_relay_engine({relay_test::loopback(1), 0}, o, seams);
    ASSERT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    engine = std::move(opened.value());
    port = launcher::relay_bound_address(*engine).port;
  }

  // One pass of the engine, then every link moves what it can. Each turn's
  // length is kept: it is what this host, loaded or not, takes to give the
  // engine and the clients their go.
  void turn(const std::function<void()>& clients) {
    const auto start = Clock::now();
    ASSERT_TRUE(launcher::run_relay_loop(*engine));
    clients();
    peak_queued = std::max(peak_queued, launcher::relay_queued_bytes(*engine));
    turn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Turns until `done`, for at most `seconds`.
  bool until(const std::function<bool()>& done, const std::function<void()>& clients, int seconds = 30) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      turn(clients);
      if (HasFatalFailure()) return false;
    }
    return true;
  }
  bool logged(const std::string& part) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  launcher::RelayEnginePtr engine;
  std::uint16_t port = 0;
  std::vector<std::string> log;
  std::size_t peak_queued = 0;
  std::vector<double> turn_ms;
};

double p99_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 99 / 100];
}

TEST_F(RelayLoad, TwoHundredFiftySixClientsJoinSendAndLeaveWithinTheirBounds) {
  const std::size_t heap_before = heap_in_use();
  std::vector<std::unique_ptr<Link>> hosts;
  for (int r = 0; r < kRooms; ++r) {
    hosts.push_back(std::make_unique<Link>(port, address_of(r)));
    hosts.back()->send(hello(1, room_id(static_cast<std::uint8_t>(r * 3))));
  }
  std::vector<bool> open(kRooms, false);
  auto serve_hosts = [&] {
    for (auto& h : hosts) {
      h->flush();
      h->read();
    }
  };
  ASSERT_TRUE(until([&] {
    for (int r = 0; r < kRooms; ++r)
      if (!open[r] && hosts[r]->in().size() >= 16) open[r] = hosts[r]->record()->type == kReady;
    return std::all_of(open.begin(), open.end(), [](bool b) { return b; });
  }, serve_hosts));

  // Visitors arrive; each host answers each VISITOR with a data link.
  std::vector<Pair> pairs(kRooms * kVisitorsPerRoom);
  std::map<std::pair<int, std::uint32_t>, std::unique_ptr<Link>> data_links;  // (room, visitor id)
  for (int v = 0; v < static_cast<int>(pairs.size()); ++v) {
    pairs[v].room = v / kVisitorsPerRoom;
    pairs[v].visitor = std::make_unique<Link>(port, address_of(kRooms + v));
    pairs[v].visitor->send(hello(2, room_id(static_cast<std::uint8_t>(pairs[v].room * 3))));
  }
  int paired = 0;
  auto serve_joining = [&] {
    for (int r = 0; r < kRooms; ++r) {
      hosts[r]->flush();
      hosts[r]->read();
      while (auto rec = hosts[r]->record()) {
        ASSERT_EQ(rec->type, kVisitor);
        auto data = std::make_unique<Link>(port, address_of(r));
        data->send(hello(3, room_id(static_cast<std::uint8_t>(r * 3)), false, rec->a, rec->b));
        data_links[{r, rec->a}] = std::move(data);
      }
    }
    for (auto& [k, d] : data_links) d->flush();
    for (Pair& p : pairs) {
      if (p.data) continue;
      p.visitor->flush();
      p.visitor->read();
      if (auto rec = p.visitor->record()) {
        ASSERT_EQ(rec->type, kReady);
        auto it = data_links.find({p.room, rec->a});
        ASSERT_NE(it, data_links.end());
        p.data = std::move(it->second);
        data_links.erase(it);
        ++paired;
      }
    }
  };
  ASSERT_TRUE(until([&] { return paired == static_cast<int>(pairs.size()); }, serve_joining));
  EXPECT_EQ(launcher::relay_counts(*engine).paired, 2u * pairs.size());

  // Every one of the 256 address slots now holds links: a 257th address is
  // refused, and one address stops at its own limit of 24 links.
  const std::uint64_t refused_before = launcher::relay_counts(*engine).refused;
  {
    Link stranger(port, address_of(kClients));
    ASSERT_TRUE(until([&] { stranger.read(); return stranger.closed(); }, [] {}, 5));
  }
  EXPECT_TRUE(logged("a link from " + launcher::ipv4_text(address_of(kClients)) + " refused: too many addresses hold links"));
  std::vector<std::unique_ptr<Link>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<Link>(port, address_of(0)));
  ASSERT_TRUE(until([&] { return launcher::relay_counts(*engine).refused == refused_before + 1 + 4; }, [] {}, 10));
  EXPECT_TRUE(logged("a link from " + launcher::ipv4_text(address_of(0)) + " refused: too many links from it"));
  crowd.clear();

  // Traffic: every pair both ways, but pair 0's host reads slowly while its
  // visitor floods, and room 31's host sends a record without its magic.
  Pair& slow = pairs[0];
  const int broken_room = kRooms - 1;
  std::vector<double> latency_ms;
  std::size_t flooded = 0, slow_read = 0, heap_peak = heap_in_use();
  const std::vector<std::uint8_t> chunk(65536, 0xEE);
  std::vector<std::uint8_t> bad = relay_test::record(6);
  bad[0] = 'X';
  hosts[broken_room]->send(bad);
  auto take = [&](Pair& p, Link& at, int way) {
    while (at.in().size() >= kMessage) {
      std::uint64_t ns;
      std::uint32_t seq;
      std::memcpy(&ns, at.in().data(), 8);
      std::memcpy(&seq, at.in().data() + 8, 4);
      if (seq != static_cast<std::uint32_t>(p.got[way])) p.in_order = false;
      ++p.got[way];
      latency_ms.push_back((static_cast<double>(Clock::now().time_since_epoch().count()) - static_cast<double>(ns)) / 1e6);
      at.in().erase(at.in().begin(), at.in().begin() + kMessage);
    }
  };
  const std::size_t first_traffic_turn = turn_ms.size();
  auto serve_traffic = [&] {
    for (auto& h : hosts) {
      h->flush();
      h->read();
    }
    for (Pair& p : pairs) {
      if (&p == &slow) {
        if (p.visitor->unsent() < chunk.size()) {
          p.visitor->send(chunk);
          flooded += chunk.size();
        }
        p.visitor->flush();
        p.data->read(1024);  // a reader that keeps up with a kilobyte a turn
        slow_read += p.data->in().size();
        p.data->in().clear();
        continue;
      }
      for (int way = 0; way < 2; ++way) {
        Link& from = way == 0 ? *p.visitor : *p.data;
        if (p.sent[way] < kMessages && from.unsent() == 0) from.send(message(static_cast<std::uint32_t>(p.sent[way]++)));
        from.flush();
      }
      p.visitor->read();
      p.data->read();
      take(p, *p.data, 0);
      take(p, *p.visitor, 1);
    }
    heap_peak = std::max(heap_peak, heap_in_use());
  };
  // The flood runs until it has outrun the reader and its sender is held
  // back, however many turns a loaded host needs for that.
  auto delivered = [&] {
    for (const Pair& p : pairs)
      if (&p != &slow && p.room != broken_room && (p.got[0] < kMessages || p.got[1] < kMessages)) return false;
    return peak_queued >= 262144u - 16384u && slow.visitor->unsent() > 0;
  };
  ASSERT_TRUE(until(delivered, serve_traffic, 60));
  const double turn_p99 = p99_of({turn_ms.begin() + static_cast<std::ptrdiff_t>(first_traffic_turn), turn_ms.end()});
  // The broken record cost its sender its room and nobody else anything.
  EXPECT_GE(launcher::relay_counts(*engine).bad, 1u);
  EXPECT_EQ(launcher::relay_counts(*engine).rooms, static_cast<std::uint64_t>(kRooms - 1));
  EXPECT_TRUE(logged("room " + room_text(room_id(static_cast<std::uint8_t>(broken_room * 3))) + " closed: its host left"));
  for (const Pair& p : pairs) {
    if (&p == &slow || p.room == broken_room) continue;
    EXPECT_TRUE(p.in_order) << "room " << p.room;
    EXPECT_EQ(p.got[0], kMessages) << "room " << p.room;
    EXPECT_EQ(p.got[1], kMessages) << "room " << p.room;
  }
  EXPECT_LE(peak_queued, kSlowLinkCap + 65536) << "the engine held more than one slow link's share";
  EXPECT_GE(peak_queued, 262144u - 16384u) << "the flood never outran the reader";
  EXPECT_GT(slow.visitor->unsent(), 0u) << "the flooding sender was never held back";

  // Everyone leaves; the engine lets go of every link and room.
  hosts.clear();
  for (Pair& p : pairs) {
    p.visitor.reset();
    p.data.reset();
  }
  ASSERT_TRUE(until([&] {
    const launcher::RelayCounts c = launcher::relay_counts(*engine);
    return c.links == 0 && c.rooms == 0;
  }, [] {}, 20));

  std::sort(latency_ms.begin(), latency_ms.end());
  const double p99 = p99_of(latency_ms);
  const double p50 = latency_ms.empty() ? 0 : latency_ms[latency_ms.size() / 2];
  // A message is sent in one turn and read in the next, so a relay that
  // forwards as it reads takes about two turns: 250 ms on a calm host, four
  // of this run's slow turns on a loaded one.
  const double bound = std::max(250.0, 4.0 * turn_p99);
  std::printf(
      "relay load: %d clients from %d addresses, %zu pairs, %zu messages forwarded (p50 %.2f ms, p99 %.2f ms; bound "
      "%.0f ms, turns p99 %.2f ms), a slow reader took %zu of %zu bytes sent at it, engine queues peaked at %zu bytes "
      "(bound %zu), heap in use peaked %zd KiB above the start\n",
      kClients, kClients, pairs.size(), latency_ms.size(), p50, p99, bound, turn_p99, slow_read, flooded, peak_queued,
      kSlowLinkCap + 65536, static_cast<std::ptrdiff_t>(heap_peak - heap_before) / 1024);
  EXPECT_LT(p99, bound);
}

}  // namespace
