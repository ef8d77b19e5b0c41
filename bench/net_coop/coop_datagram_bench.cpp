// A game datagram's round trip between a host and a joined station through
// their virtual sockets on 127.0.0.1, over UDP and over DATA frames on the
// control link, next to a raw UDP ping-pong on 127.0.0.1 in the same run.
// Each reports its p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/coop/cldn.h"
#include "net/coop/cvnet.h"

namespace {

using namespace zolt::coop;
using Clock = std::chrono::steady_clock;

// Both sockets bind this same port number without clashing, because each belongs to a different
// node; ping() pairs it with the host's address to reach the echo.
constexpr uint16_t kPort = 7000;

// Parses the mode string, overrides the UDP switch and uid, then creates and attaches the node; a
// failure at any of these steps gives nullptr.
coop_node* make_node(const std::string& mode, uint8_t seed, bool udp) {
  CoopConfig cfg;
  char msg[256];
  if (coop_cfg_parse_ex(&cfg, mode.c_str(), nullptr, "0", nullptr, nullptr, msg, sizeof msg) != 1) return nullptr;
  cfg.no_udp = udp ? 0 : 1;
  // The seed keeps the two nodes' ids apart: seed 1 fills bytes 16 to 31, seed 2 bytes 32 to 47. A
  // seed above 15 would wrap in the cast and repeat the bytes of a lower one.
  for (int i = 0; i < 16; ++i) cfg.uid[i] = static_cast<uint8_t>(seed * 16 + i);
  coop_node* node = coop_create(&cfg);
  if (node == nullptr || coop_attach(node) != 0) return nullptr;
  return node;
}

void sa(uint8_t out[16], uint32_t address, uint16_t port) { cvnet_sockaddr(out, address, port); }

uint32_t own(coop_node* node) {
  uint32_t a = 0, m = 0;
  coop_ldn_ipv4(node, &a, &m);
  return a;
}

// Host and station joined, each with a socket on port 7000; the host echoes
// on a thread of its own.
struct Pair {
  coop_node* host = nullptr;
  coop_node* station = nullptr;
  int host_fd = -1, station_fd = -1;
  uint32_t host_addr = 0;
  std::atomic<bool> stop{false};
  std::thread echo;
  // Set only at the end of the constructor. Each early return leaves it false, and the destructor
  // still runs then, so it must cope with a half-built pair.
  bool ok = false;

  explicit Pair(bool udp) {
    host = make_node("host:0", 1, udp);
    if (host == nullptr) return;
    uint8_t cfg[32] = {}, sec[68] = {}, user[48] = {'h'};
    cfg[18] = 8;
    if (coop_ldn_initialize(host) || coop_ldn_open_ap(host) || coop_ldn_create_network(host, cfg, sec, user)) return;
    // The host was asked for port 0, so the port the station must join is read back from the node,
    // under its lock, once the network exists.
    cnode_lock(host);
    const uint16_t port = host->mp->listen_port;
    cnode_unlock(host);
    station = make_node("join:127.0.0.1:" + std::to_string(port), 2, udp);
    if (station == nullptr || coop_ldn_initialize(station) || coop_ldn_open_station(station)) return;
    std::vector<uint8_t> found(1152);
    int n = 0;
    // Scans up to 20 times and stops at the first that reports a network; n still 0 afterwards
    // counts as a failed join.
    for (int i = 0; i < 20 && n == 0; ++i) coop_ldn_scan(station, found.data(), &n, 1, nullptr);
    if (n == 0 || coop_ldn_connect(station, found.data(), sec, user, 0) != 0) return;
    host_addr = own(host);
    uint8_t any[16];
    sa(any, 0, kPort);
    host_fd = coop_vnet_socket(host, 2, 2, 17);
    station_fd = coop_vnet_socket(station, 2, 2, 17);
    if (coop_vnet_bind(host, host_fd, any, 16) || coop_vnet_bind(station, station_fd, any, 16)) return;
    // Let the station's UDP hello settle before timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Started after the last early return, so host and host_fd are final before the thread reads
    // them. It captures this, so the Pair has to stay where it was built.
    echo = std::thread([this] {
      uint8_t buf[256], from[16];
      while (!stop.load()) {
        // The 20 ms limit lets the loop see stop again even when no datagram arrives, which bounds
        // the join in the destructor.
        CVPoll p{host_fd, 1, 0};
        if (coop_vnet_poll(host, &p, 1, 20) != 1) continue;
        uint32_t length = 16;
        const int64_t got = coop_vnet_recvfrom(host, host_fd, buf, sizeof buf, 0x80, from, &length);
        if (got > 0) coop_vnet_sendto(host, host_fd, buf, static_cast<size_t>(got), 0, from, 16);
      }
    });
    ok = true;
  }
  ~Pair() {
    // The order matters: the echo thread uses host, so it is stopped and joined before either node
    // is finalized.
    stop = true;
    if (echo.joinable()) echo.join();
    if (station) coop_ldn_finalize(station);
    if (host) coop_ldn_finalize(host);
  }
  // One round trip; false when the answer did not come within a second.
  bool ping(const uint8_t* data, size_t size) {
    uint8_t to[16];
    sa(to, host_addr, kPort);
    if (coop_vnet_sendto(station, station_fd, data, size, 0, to, 16) < 0) return false;
    CVPoll p{station_fd, 1, 0};
    if (coop_vnet_poll(station, &p, 1, 1000) != 1) return false;
    uint8_t buf[256];
    // Only the length is compared, not the bytes. An answer has to fit the 256-byte buffer.
    return coop_vnet_recvfrom(station, station_fd, buf, sizeof buf, 0x80, nullptr, nullptr) == static_cast<int64_t>(size);
  }
};

// Sorts the caller's samples in place and picks by index: with 2000 samples p50 is us[1000] and
// p99 is us[1980]. With no samples it adds no counters.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void coop_round_trip(benchmark::State& state, bool udp) {
  // Built before the timing loop, so joining and the settling sleep stay out of the samples.
  Pair pair(udp);
  if (!pair.ok) {
    state.SkipWithError("the host and station did not join");
    return;
  }
  uint8_t payload[64];
  for (size_t i = 0; i < sizeof payload; ++i) payload[i] = static_cast<uint8_t>(i);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!pair.ping(payload, sizeof payload)) {
      // The error does not leave the loop by itself, hence the break; round trips already measured
      // still reach report().
      state.SkipWithError("a datagram was lost");
      break;
    }
    const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(d);
    // The manual time is in seconds while d is in microseconds: 50 becomes 0.00005.
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
}

void BM_CoopDatagramRoundTripUdp(benchmark::State& state) { coop_round_trip(state, true); }
BENCHMARK(BM_CoopDatagramRoundTripUdp)->UseManualTime()->Iterations(2000);

// Passing false sets no_udp in both nodes' configs, which is the only difference from the UDP run.
void BM_CoopDatagramRoundTripDataFrames(benchmark::State& state) { coop_round_trip(state, false); }
BENCHMARK(BM_CoopDatagramRoundTripDataFrames)->UseManualTime()->Iterations(2000);

// Binds to port 0 so that the system picks a free port, then reads the choice back with
// getsockname and returns it in host byte order. The caller closes the descriptor.
int loopback_udp(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void BM_RawUdpRoundTrip(benchmark::State& state) {
  uint16_t echo_port = 0, own_port = 0;
  const int echo_fd = loopback_udp(&echo_port);
  const int fd = loopback_udp(&own_port);
  std::atomic<bool> stop{false};
  // Polls, receives and answers the sender in the same pattern as Pair's echo thread, so both
  // sides of the comparison pay for a poll before each receive.
  std::thread echo([&] {
    uint8_t buf[256];
    while (!stop.load()) {
      pollfd p{echo_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(echo_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(echo_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo_port);
  uint8_t payload[64] = {1}, buf[256];
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1 || ::recv(fd, buf, sizeof buf, 0) <= 0) {
      state.SkipWithError("a datagram was lost");
      // Breaks rather than returns, because the echo thread must still be joined: destroying a
      // joinable std::thread ends the process.
      break;
    }
    const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
  // The thread holds references to stop and echo_fd, so it is joined before the descriptors are
  // closed and the locals go away.
  stop = true;
  echo.join();
  ::close(fd);
  ::close(echo_fd);
}
BENCHMARK(BM_RawUdpRoundTrip)->UseManualTime()->Iterations(2000);

}  // namespace


