// The launcher's relay engine as the network reaches it: a few clients on
// loopback write what the input says (hellos, BVR1 records, stray bytes and
// BRU1 datagrams, with the tickets and tokens the engine handed out when the
// input asks for them), close or half-close their links, and the engine reads
// them in passes on a clock and a random source of the input's own. After
// every pass its counts must agree with each other and with its tables'
// sizes; the sanitizers watch every read of the bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "coopproto/relay.h"
#include "fuzz_input.h"
#include "relay/engine.h"

namespace {

constexpr std::uint64_t kLinks = 16, kRooms = 3;
constexpr int kClients = 6;
constexpr int kMaxOps = 256;
// Links made between two passes: the listener's queue holds them all, so a
// blocking connect never waits.
constexpr int kConnectsPerPass = 32;

std::uint32_t loopback() { return 0x7F000001u; }

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One client: a TCP link to the engine and, once it sends one, a UDP socket
// from the same address. It remembers what the engine told it.
struct Client {
  int tcp = -1;
  int udp = -1;
  std::vector<std::uint8_t> in;
  std::uint32_t visitor = 0, ticket = 0;  // the last VISITOR record, as a host
  std::uint64_t token = 0;                // its UDP token

  void close_all(bool reset) {
    if (tcp >= 0) {
      if (reset) {
        const linger now{1, 0};
        setsockopt(tcp, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      ::close(tcp);
    }
    if (udp >= 0) ::close(udp);
    tcp = udp = -1;
    in.clear();
  }

  void send_bytes(const std::uint8_t* p, std::size_t n) const {
    if (tcp >= 0 && n > 0) (void)::send(tcp, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void read_records() {
    if (tcp < 0) return;
    std::uint8_t buf[4096];
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = ::recv(tcp, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    std::size_t at = 0;
    for (; at + coopproto::kRelayRecordSize <= in.size(); at += coopproto::kRelayRecordSize) {
      const std::uint8_t* r = in.data() + at;
      if (r[4] == coopproto::kRecVisitor) {
        visitor = get32(r + 8);
        ticket = get32(r + 12);
      } else if (r[4] == coopproto::kRecUdpToken) {
        token = static_cast<std::uint64_t>(get32(r + 8)) | static_cast<std::uint64_t>(get32(r + 12)) << 32;
      }
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// The engine's clock and random source, both from the input.
struct World {
  std::uint64_t now_ms = 5000;
  std::uint64_t draws = 0;
  std::uint64_t seed = 0;
  std::uint8_t fail_every = 0;  // 0: the random source never fails
};
World* g_world = nullptr;

int connect_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(loopback());
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_datagram(Client& c, std::uint16_t port, const std::uint8_t* bytes, std::size_t size) {
  if (c.udp < 0) {
    c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c.udp < 0) return;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(loopback());
    ::bind(c.udp, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(loopback());
  to.sin_port = htons(port);
  (void)::sendto(c.udp, bytes, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void check(const launcher::RelayEngine& engine) {
  const launcher::RelayCounts c = launcher::relay_counts(engine);
  if (c.links > kLinks || c.rooms > kRooms || c.waiting + c.paired > c.links) fuzz::finding();
  // Only paired links are counted in pairs, each pair twice.
  if (c.rooms_opened < c.rooms || c.visitors_paired * 2 < c.paired) fuzz::finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  World world;
  world.seed = in.u32();
  world.fail_every = in.u8() & 7;
  g_world = &world;

  launcher::RelayEngineOptions o;
  o.rooms = kRooms;
  o.peers = 2;
  o.links = kLinks;
  o.new_links_per_second = 1000;
  o.lookups_per_minute = 1000;
  o.link_rate = 4096;
  o.room_bytes = 1u << 16;
  o.udp = true;
  launcher::RelayEngineSeams seams;
  seams.clock_ms = [] { return g_world->now_ms; };
  seams.random = [](std::uint8_t* out, std::size_t n) {
    World& w = *g_world;
    ++w.draws;
    if (w.fail_every != 0 && w.draws % w.fail_every == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
      w.seed = w.seed * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<std::uint8_t>(w.seed >> 56);
    }
    return true;
  };
  seams.wait = [](pollfd* fds, unsigned long n, int) { return ::poll(fds, n, 0); };
  auto opened = launcher::open_relay_engine({loopback(), 0}, o, seams);
  if (!opened) return 0;  // no loopback here: nothing to drive
  launcher::RelayEnginePtr engine = std::move(*opened);
  const std::uint16_t port = launcher::relay_bound_address(*engine).port;

  Client clients[kClients];
  int connects = 0;
  for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
    const std::uint8_t what = in.u8();
    Client& c = clients[in.u8() % kClients];
    switch (what % 10) {
      case 0:  // a new link
        if (c.tcp < 0 && connects < kConnectsPerPass) {
          c.tcp = connect_client(port);
          ++connects;
        }
        break;
      case 1: {  // a hello, its ticket the one a host last heard of when asked
        const std::uint8_t kind = in.u8();
        const std::uint8_t room = in.u8();
        const std::uint8_t flags = in.u8();
        coopproto::RelayHello h;
        h.kind = static_cast<std::uint8_t>(kind % 4);
        h.udp = (flags & 1) != 0;
        for (int i = 0; i < 16; ++i) h.room_id[i] = static_cast<std::uint8_t>((room % 4) + i);
        const Client& host = clients[(flags >> 1) % kClients];
        h.visitor = (flags & 0x80) != 0 ? host.visitor : in.u32();
        h.ticket = (flags & 0x80) != 0 ? host.ticket : in.u32();
        std::uint8_t bytes[coopproto::kRelayHelloSize];
        coopproto::relay_hello_encode(h, bytes);
        if ((flags & 0x40) != 0) bytes[5] = in.u8();  // another version
        c.send_bytes(bytes, sizeof bytes);
        break;
      }
      case 2: {  // bytes as they come
        std::size_t n = 0;
        const std::uint8_t* p = in.take(in.u8() % 48, &n);
        c.send_bytes(p, n);
        break;
      }
      case 3: {  // one record
        std::uint8_t rec[coopproto::kRelayRecordSize] = {'B', 'V', 'R', '1'};
        rec[4] = in.u8();
        rec[5] = in.u8();
        put32(rec + 8, in.u32());
        put32(rec + 12, in.u32());
        c.send_bytes(rec, sizeof rec);
        break;
      }
      case 4: {  // a datagram with this client's token, another's, or any
        const std::uint8_t type = in.u8();
        const std::uint8_t pick = in.u8();
        const std::size_t body = in.u16() % (coopproto::kRelayDatagramMaxToRelay + 8);
        std::vector<std::uint8_t> d(coopproto::kRelayDatagramHeader + body, 0);
        std::memcpy(d.data(), (pick & 0x80) != 0 ? "BRU2" : "BRU1", 4);
        d[4] = static_cast<std::uint8_t>(type % 5);
        d[5] = in.u8();
        const std::uint64_t token = (pick & 3) == 0   ? c.token
                                    : (pick & 3) == 1 ? clients[(pick >> 2) % kClients].token
                                    : (pick & 3) == 2 ? 0
                                                      : static_cast<std::uint64_t>(in.u32()) << 32 | in.u32();
        put64(d.data() + 8, token);
        std::size_t n = 0;
        const std::uint8_t* p = in.take(std::min<std::size_t>(body, 64), &n);
        std::memcpy(d.data() + coopproto::kRelayDatagramHeader, p, n);
        send_datagram(c, port, d.data(), d.size());
        break;
      }
      case 5:  // the engine's turn
      case 6:
        launcher::run_relay_loop(*engine);
        check(*engine);
        connects = 0;
        break;
      case 7: {  // time passes: a little, or long enough for every timer
        const std::uint8_t step = in.u8();
        world.now_ms += (step & 0x80) != 0 ? static_cast<std::uint64_t>(step & 0x7F) * 600000 : step * 50u;
        break;
      }
      case 8:  // the client hears what the engine said
        c.read_records();
        break;
      case 9: {  // it leaves: closed, reset, or its sending half shut
        const std::uint8_t how = in.u8() % 3;
        if (how == 2) {
          if (c.tcp >= 0) ::shutdown(c.tcp, SHUT_WR);
        } else {
          c.close_all(how == 1);
        }
        break;
      }
    }
  }
  // The engine winds down what is left.
  for (int i = 0; i < 4; ++i) {
    launcher::run_relay_loop(*engine);
    check(*engine);
  }
  for (Client& c : clients) c.close_all(true);
  for (int i = 0; i < 2; ++i) {
    launcher::run_relay_loop(*engine);
    check(*engine);
  }
  g_world = nullptr;
  return 0;
}
