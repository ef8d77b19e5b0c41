// Datagrams through the relay server: 8 members of one room on 127.0.0.1,
// each broadcasting in turn, over TCP and over the UDP path; next to a bare
// fan-out that moves the same frames between 8 sockets with no protocol
// work. Each round is one datagram from every member, delivered to the 7
// others; p50 and p99 are of a round's time. Each runs 200 rounds untimed
// first (connections, buffers and threads warmed), and datagrams_per_s_p50
// is the rate at the median round: on a shared machine a few rounds that
// wait for a descheduled thread move the mean, not the median, so the
// relay against the bare fan-out is read from that counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <netinet/tcp.h>

#include "relay_peer.h"

using namespace relaytest;
using namespace zolt::vnet;

namespace {

constexpr int kMembers = 8;

void report(benchmark::State& state, std::vector<double>& rounds_us) {
  std::sort(rounds_us.begin(), rounds_us.end());
  if (rounds_us.empty()) return;
  state.counters["p50_us"] = rounds_us[rounds_us.size() / 2];
  state.counters["p99_us"] = rounds_us[rounds_us.size() * 99 / 100];
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMembers * (kMembers - 1), benchmark::Counter::kIsRate);
  state.counters["datagrams_per_s_p50"] = kMembers * (kMembers - 1) / (rounds_us[rounds_us.size() / 2] * 1e-6);
}

constexpr int kWarmRounds = 200;
// The relay allows each member 2000 frames a second: after 1500 rounds
// (warm ones included) the clock stops for a second.
constexpr size_t kRoundsPerPause = 1500;

// Runs `round` untimed kWarmRounds times, then once per iteration, timing
// each; false when a round fails.
template <typename Round>
bool run_rounds(benchmark::State& state, std::vector<double>& rounds, bool paced, Round round) {
  size_t since_pause = 0;
  for (int w = 0; w < kWarmRounds; ++w, ++since_pause)
    if (!round()) return false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!round()) return false;
    rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (paced && ++since_pause >= kRoundsPerPause) {
      state.PauseTiming();
      ::usleep(1000000);
      state.ResumeTiming();
      since_pause = 0;
    }
  }
  return true;
}

struct Room {
  std::unique_ptr<RelayServer> server;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::unique_ptr<UdpPeer>> udp;
  std::vector<uint64_t> tokens;
};

bool build_room(Room& r, bool udp) {
  r.server = start_relay({});
  if (!r.server) return false;
  for (int i = 0; i < kMembers; ++i) {
    r.peers.push_back(std::make_unique<Peer>(r.server->port()));
    Peer& p = *r.peers.back();
    if (!p.hello("m" + std::to_string(i))) return false;
    if (i == 0) {
      if (!p.create(kMembers)) return false;
    } else {
      p.join(1);
      if (!p.expect<wire::Joined>()) return false;
    }
    auto grant = p.expect<wire::UdpGrant>();
    if (!grant) return false;
    r.tokens.push_back(grant->token);
  }
  if (!udp) return true;
  for (int i = 0; i < kMembers; ++i) {
    r.udp.push_back(std::make_unique<UdpPeer>(r.server->port()));
    r.udp.back()->send(wire::udp_probe(r.tokens[i]));
    if (!r.udp.back()->recv(2000)) return false;
    r.peers[i]->send(wire::encode(wire::UdpMode{1}));
  }
  ::usleep(100000);
  return true;
}

void drain_states(Room& r) {
  for (auto& p : r.peers) p->quiet(50, {wire::kRoomState, wire::kUdpGrant});
}

void BM_RelayBroadcastTcp(benchmark::State& state) {
  Room r;
  if (!build_room(r, false)) return state.SkipWithError("no room");
  drain_states(r);
  std::vector<double> rounds;
  const Bytes payload(64, 0x42);
  const bool ok = run_rounds(state, rounds, true, [&] {
    for (auto& p : r.peers) p->datagram(member_ip(1, 255), payload);
    for (auto& p : r.peers)
      for (int k = 0; k < kMembers - 1; ++k)
        if (!p->next_of(wire::kForward, 2000)) return false;
    return true;
  });
  if (!ok) return state.SkipWithError("lost datagram");
  report(state, rounds);
}

void BM_RelayBroadcastUdp(benchmark::State& state) {
  Room r;
  if (!build_room(r, true)) return state.SkipWithError("no room");
  drain_states(r);
  std::vector<double> rounds;
  Datagram d{0, 1, member_ip(1, 255), 2, Bytes(64, 0x42)};
  const bool ok = run_rounds(state, rounds, true, [&] {
    for (int i = 0; i < kMembers; ++i) r.udp[i]->send(wire::udp_send(r.tokens[i], d));
    for (auto& u : r.udp)
      for (int k = 0; k < kMembers - 1; ++k)
        if (!u->recv(2000)) return false;
    return true;
  });
  if (!ok) return state.SkipWithError("lost datagram");
  report(state, rounds);
}

// The same frames between 8 TCP connections through a loop that only copies
// each frame to the other seven.
void BM_BareFanOutTcp(benchmark::State& state) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(lfd, 16);
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<int> served;
  for (int i = 0; i < kMembers; ++i) {
    peers.push_back(std::make_unique<Peer>(ntohs(a.sin_port)));
    served.push_back(::accept(lfd, nullptr, nullptr));
    const int yes = 1;  // as the relay sets it on its connections
    ::setsockopt(served.back(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  std::atomic<bool> stop{false};
  std::thread hub([&] {
    std::vector<pollfd> fds;
    for (int fd : served) fds.push_back({fd, POLLIN, 0});
    std::vector<Bytes> buffers(kMembers);
    uint8_t chunk[65536];
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (int i = 0; i < kMembers; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(served[i], chunk, sizeof chunk, 0);
        if (n <= 0) continue;
        for (int j = 0; j < kMembers; ++j)
          if (j != i) ::send(served[j], chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  });
  const Bytes frame = wire::encode(wire::ForwardDatagram{Datagram{member_ip(1, 1), 1, member_ip(1, 255), 2, Bytes(64, 0x42)}});
  std::vector<double> rounds;
  const bool ok = run_rounds(state, rounds, false, [&] {
    for (auto& p : peers) p->send(frame);
    for (auto& p : peers)
      for (int k = 0; k < kMembers - 1; ++k)
        if (!p->next_of(wire::kForward, 2000)) return false;
    return true;
  });
  if (!ok) state.SkipWithError("lost frame");
  stop = true;
  hub.join();
  for (int fd : served) ::close(fd);
  ::close(lfd);
  report(state, rounds);
}

}  // namespace

BENCHMARK(BM_RelayBroadcastTcp)->UseRealTime();
BENCHMARK(BM_RelayBroadcastUdp)->UseRealTime();
BENCHMARK(BM_BareFanOutTcp)->UseRealTime();
