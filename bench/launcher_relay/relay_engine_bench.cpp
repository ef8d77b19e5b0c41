// The launcher's relay engine on 127.0.0.1, each next to a baseline on the
// same kind of sockets: one paired link's byte copying against a bare
// poll-and-copy proxy, a pass over 256 idle links against one poll of 256
// descriptors, and relayed FORWARD datagrams against a bare UDP reflector.
// The engine's readiness wait is made non-blocking so that a pass measures
// its own work, like the baselines' zero-time polls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "relay/engine.h"

namespace {

// Held in host byte order, so the socket code passes it through htonl, while the engine's listen
// address takes it as it is.
constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::size_t kChunk = 65536;

// The current flags are read first so that setting O_NONBLOCK doesn't clear the others.
void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

int tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  to.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket turns non-blocking only after connect. The kernel completes a loopback handshake
  // from the listen backlog, so connect returns even though the accepting side runs later on this
  // same thread.
  nonblocking(fd);
  return fd;
}

int udp_socket(sockaddr_in* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one. Callers that need to know it pass `bound`,
  // which getsockname fills.
  a.sin_addr.s_addr = htonl(kLoopback);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (bound) {
    socklen_t n = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(bound), &n);
  }
  return fd;
}

// Builds a 32-byte greeting: the magic, the kind at byte 4, the protocol at byte 6, sixteen fixed
// bytes from byte 8, then visitor and ticket from bytes 24 and 28. Since the sixteen bytes are
// equal in each greeting, all three sides of a pair present the same ones.
std::vector<std::uint8_t> hello(std::uint8_t kind, bool udp, std::uint32_t visitor = 0, std::uint32_t ticket = 0) {
  std::vector<std::uint8_t> h(32, 0);
  std::memcpy(h.data(), "BVR1", 4);
  h[4] = kind;
  h[5] = 1;
  h[6] = udp ? 197 : 0;
  for (int i = 0; i < 16; ++i) h[8 + i] = static_cast<std::uint8_t>(0x40 + i);
  for (int i = 0; i < 4; ++i) {
    // Low byte first: a visitor of 0x01020304 is stored as 04 03 02 01.
    h[24 + i] = static_cast<std::uint8_t>(visitor >> (8 * i));
    h[28 + i] = static_cast<std::uint8_t>(ticket >> (8 * i));
  }
  return h;
}

launcher::RelayEnginePtr open_engine(launcher::RelayEngineOptions options) {
  options.link_rate = 1ull << 40;
  options.links_per_address = 1 << 20;
  options.new_links_per_second = 1 << 20;
  // The idle links never send a greeting, so the time allowed for one is made too long to matter.
  options.hello_timeout = 1ull << 40;
  launcher::RelayEngineSeams seams;
  // The timeout the engine asks for is ignored and 0 is passed, so a pass with nothing ready
  // returns at once instead of sleeping.
  seams.wait = [](pollfd* fds, unsigned long n, int) { return ::poll(fds, n, 0); };
  auto engine = launcher::open_relay_engine({kLoopback, 0}, std::move(options), std::move(seams));
  // A failed open becomes a null pointer, which make_pair checks for.
  return engine ? std::move(engine.value()) : nullptr;
}

// Reads exactly n bytes from a non-blocking socket, running passes meanwhile.
bool read_exactly(int fd, std::uint8_t* out, std::size_t n, launcher::RelayEngine* engine) {
  std::size_t got = 0;
  // The bound turns a lost record into a false result instead of a hang. A negative recv, such as
  // when no data is there yet, just costs one spin.
  for (int spins = 0; got < n && spins < 1000000; ++spins) {
    // The engine has no thread of its own here, so bytes move between the sockets only while these
    // passes run.
    if (engine) launcher::run_relay_loop(*engine);
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
    // A result of 0 means the other end has closed, and no more bytes can come.
    if (r == 0) return false;
  }
  return got == n;
}

// Owns the engine and the three client sockets. Descriptors start at -1 so that a pair abandoned
// halfway closes only what was opened. The destructor body runs before the members are destroyed,
// so the sockets close before the engine goes.
struct Pair {
  launcher::RelayEnginePtr engine;
  int host = -1, visitor = -1, data = -1;
  std::uint64_t host_token = 0, visitor_token = 0;
  ~Pair() {
    for (int fd : {host, visitor, data}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

std::uint64_t token_of(const std::uint8_t* rec) {
  std::uint64_t v = 0;
  // Reads bytes 8 to 15 with the lowest first: 01 02 followed by zeros gives 0x0201, or 513. It is
  // the reverse of how datagram() writes a token.
  for (int i = 7; i >= 0; --i) v = v << 8 | rec[8 + i];
  return v;
}

// Plays the whole handshake from one thread: the host greets, the visitor greets, and a data
// connection then answers with the numbers the host was sent. The order matters, because each step
// waits for the record that the one before causes.
bool make_pair(Pair& p, bool udp) {
  p.engine = open_engine({});
  if (!p.engine) return false;
  const std::uint16_t port = launcher::relay_bound_address(*p.engine).port;
  p.host = tcp_connect(port);
  auto h = hello(1, false);
  ::send(p.host, h.data(), h.size(), 0);
  std::uint8_t rec[16];
  // This first record is only consumed. Left unread, it would be taken for the visitor's record in
  // the next read from the host.
  if (!read_exactly(p.host, rec, 16, p.engine.get())) return false;
  p.visitor = tcp_connect(port);
  h = hello(2, udp);
  ::send(p.visitor, h.data(), h.size(), 0);
  if (!read_exactly(p.host, rec, 16, p.engine.get())) return false;
  std::uint32_t id = 0, ticket = 0;
  // The visitor number and the ticket sit at bytes 8 and 12 of the record, and the data greeting
  // has to repeat both.
  std::memcpy(&id, rec + 8, 4);
  std::memcpy(&ticket, rec + 12, 4);
  p.data = tcp_connect(port);
  h = hello(3, udp, id, ticket);
  ::send(p.data, h.data(), h.size(), 0);
  if (udp) {
    if (!read_exactly(p.data, rec, 16, p.engine.get())) return false;
    // The host's token arrives on the data connection, not on the first host connection.
    p.host_token = token_of(rec);
    if (!read_exactly(p.visitor, rec, 16, p.engine.get())) return false;
    p.visitor_token = token_of(rec);
  }
  // The visitor gets one more record with or without UDP. Reading it shows that the link is up and
  // leaves the visitor's stream empty for the measurement.
  return read_exactly(p.visitor, rec, 16, p.engine.get());
}

// A bare proxy step: what is readable on `in` goes to `out`.
void proxy_step(int in, int out) {
  pollfd p{in, POLLIN, 0};
  // A zero timeout makes this a look, not a wait, so callers can run it in a loop.
  if (::poll(&p, 1, 0) <= 0) return;
  // One step moves at most 16 KiB, so a chunk of 65536 bytes needs at least four.
  std::uint8_t buf[16384];
  const ssize_t n = ::recv(in, buf, sizeof buf, 0);
  // One send may take only part of the buffer, so the rest is offered again from `off`. When recv
  // gave nothing or failed, n isn't positive and the loop is skipped.
  for (ssize_t off = 0; n > 0 && off < n;) {
    const ssize_t w = ::send(out, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
    if (w > 0) off += w;
  }
}

// Sends all n bytes while driving whatever empties the other end, either the engine or the proxy.
// Without that, a full socket buffer would never drain on a single thread. The default of -1 means
// there is no proxy.
void send_all(int fd, const std::uint8_t* p, std::size_t n, launcher::RelayEngine* engine, int proxy_in = -1,
              int proxy_out = -1) {
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t w = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (w > 0) sent += static_cast<std::size_t>(w);
    if (engine) launcher::run_relay_loop(*engine);
    if (proxy_in >= 0) proxy_step(proxy_in, proxy_out);
  }
}

void BM_RelayPairCopy(benchmark::State& state) {
  Pair p;
  if (!make_pair(p, false)) {
    state.SkipWithError("no pair");
    return;
  }
  std::vector<std::uint8_t> chunk(kChunk, 0x5A), in(kChunk);
  for (auto _ : state) {
    // The whole chunk goes in at the visitor and is read back in full at the data socket, so
    // nothing stays in flight between iterations.
    send_all(p.visitor, chunk.data(), chunk.size(), p.engine.get());
    if (!read_exactly(p.data, in.data(), in.size(), p.engine.get())) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_PollCopyProxy(benchmark::State& state) {
  // Two loopback connections; the proxy copies from one's far end to the other's.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 4);
  socklen_t n = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  // Each connect is followed by its accept, which fixes which accepted socket belongs to which
  // client. Bytes then run from sender to proxy_in, and from proxy_out to receiver.
  const int sender = tcp_connect(ntohs(a.sin_port));
  const int proxy_in = ::accept(listener, nullptr, nullptr);
  const int receiver = tcp_connect(ntohs(a.sin_port));
  const int proxy_out = ::accept(listener, nullptr, nullptr);
  nonblocking(proxy_in);
  std::vector<std::uint8_t> chunk(kChunk, 0x5A), in(kChunk);
  for (auto _ : state) {
    send_all(sender, chunk.data(), chunk.size(), nullptr, proxy_in, proxy_out);
    std::size_t got = 0;
    // send_all returns once the sender's socket has taken the chunk, so part of it may still wait
    // in front of the proxy. The steps go on until the receiver has everything.
    while (got < in.size()) {
      proxy_step(proxy_in, proxy_out);
      const ssize_t r = ::recv(receiver, in.data() + got, in.size() - got, 0);
      if (r > 0) got += static_cast<std::size_t>(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  for (int fd : {listener, sender, proxy_in, receiver, proxy_out}) ::close(fd);
}

void BM_RelayIdlePass256(benchmark::State& state) {
  launcher::RelayEngineOptions o;
  // Kept above the 256 connections this benchmark opens, so that the limit doesn't turn any away.
  o.links = 300;
  auto engine = open_engine(o);
  const std::uint16_t port = launcher::relay_bound_address(*engine).port;
  std::vector<int> clients;
  // Accepted as they come: more than the listen backlog at once would stall.
  for (int i = 0; i < 256; ++i) {
    clients.push_back(tcp_connect(port));
    launcher::run_relay_loop(*engine);
  }
  // Gives the engine up to 50 further passes to accept stragglers. The check after it stops a
  // smaller number of links from being reported as 256.
  for (int i = 0; i < 50 && launcher::relay_counts(*engine).links < 256; ++i) launcher::run_relay_loop(*engine);
  if (launcher::relay_counts(*engine).links != 256) state.SkipWithError("links not accepted");
  for (auto _ : state) launcher::run_relay_loop(*engine);
  for (int fd : clients) ::close(fd);
}

void BM_Poll256(benchmark::State& state) {
  std::vector<int> ends;
  std::vector<pollfd> set;
  // 128 socket pairs make 256 descriptors. Nothing is ever written to them, so each poll looks at
  // the full set and finds none ready.
  for (int i = 0; i < 128; ++i) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    ends.push_back(sv[0]);
    ends.push_back(sv[1]);
  }
  for (int fd : ends) set.push_back({fd, POLLIN, 0});
  for (auto _ : state) {
    benchmark::DoNotOptimize(::poll(set.data(), set.size(), 0));
  }
  for (int fd : ends) ::close(fd);
}

std::vector<std::uint8_t> datagram(std::uint8_t type, std::uint64_t token, std::size_t body) {
  // A 16-byte header and then the body, so a body of 100 gives 116 bytes, the size BM_UdpReflector
  // sends.
  std::vector<std::uint8_t> d(16 + body, 0x33);
  std::memcpy(d.data(), "BRU1", 4);
  d[4] = type;
  d[5] = d[6] = d[7] = 0;
  for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<std::uint8_t>(token >> (8 * i));
  return d;
}

void BM_RelayForward(benchmark::State& state) {
  Pair p;
  if (!make_pair(p, true)) {
    state.SkipWithError("no pair");
    return;
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(kLoopback);
  relay.sin_port = htons(launcher::relay_bound_address(*p.engine).port);
  const int hu = udp_socket(), vu = udp_socket();
  // Sends one type 1 datagram from the socket with its token and waits for a reply. Taking the
  // reply off the socket matters: left on `hu`, it would pass for the first forwarded datagram.
  auto reg = [&](int fd, std::uint64_t token) {
    const auto d = datagram(1, token, 0);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    std::uint8_t buf[64];
    for (int i = 0; i < 100000; ++i) {
      launcher::run_relay_loop(*p.engine);
      if (::recv(fd, buf, sizeof buf, 0) > 0) return true;
    }
    return false;
  };
  if (!reg(vu, p.visitor_token) || !reg(hu, p.host_token)) state.SkipWithError("no UDP");
  // Carries the visitor's token and leaves from the visitor's socket. The timed loop waits for it
  // on the host's.
  const auto forward = datagram(3, p.visitor_token, 100);
  std::uint8_t buf[512];
  for (auto _ : state) {
    ::sendto(vu, forward.data(), forward.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    // The limit lets an iteration end when a datagram is lost, as UDP allows, instead of spinning
    // forever.
    for (int i = 0; i < 100000; ++i) {
      launcher::run_relay_loop(*p.engine);
      if (::recv(hu, buf, sizeof buf, 0) > 0) break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  ::close(hu);
  ::close(vu);
}

void BM_UdpReflector(benchmark::State& state) {
  sockaddr_in ra{}, ba{};
  // `a` sends to `r`, and `r` passes it on to `b`. Only the two that receive need their addresses
  // known.
  const int a = udp_socket(), r = udp_socket(&ra), b = udp_socket(&ba);
  const std::vector<std::uint8_t> d(116, 0x33);
  std::uint8_t buf[4609];
  for (auto _ : state) {
    ::sendto(a, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ra), sizeof ra);
    for (int i = 0; i < 100000; ++i) {
      // The poll result isn't used, as the non-blocking recv gives the answer. The call is there
      // so that the baseline pays for a readiness check like the engine does.
      pollfd p{r, POLLIN, 0};
      ::poll(&p, 1, 0);
      const ssize_t n = ::recv(r, buf, sizeof buf, 0);
      if (n > 0) {
        ::sendto(r, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
      }
      if (::recv(b, buf, sizeof buf, 0) > 0) break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  for (int fd : {a, r, b}) ::close(fd);
}

BENCHMARK(BM_RelayPairCopy);
BENCHMARK(BM_PollCopyProxy);
BENCHMARK(BM_RelayIdlePass256);
BENCHMARK(BM_Poll256);
BENCHMARK(BM_RelayForward);
BENCHMARK(BM_UdpReflector);

}  // namespace
