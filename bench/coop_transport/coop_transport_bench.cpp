// The I/O thread's hot paths next to their floor: one loop turn over 16 idle
// up links next to a bare poll of the same descriptors, and one routed DATA
// datagram fanned out to 7 stations next to 7 sendto calls of the same bytes.
// The host's own I/O thread is parked and its clock frozen, so the benchmark
// thread runs the turns alone and no timer fires.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/node/cnode.h"
#include "net/node/ctransport.h"
#include "net/node/cwire.h"

namespace {

using namespace zolt::coop;

// Builds a real hosting node with TCP links over loopback, then times its turn and routing code
// against the bare system calls. Host opens the node, brings its links up one at a time while the
// node's own I/O thread still runs, and only then parks that thread through turn_hook;
// join_seven() adds the UDP endpoints the routing sends to. Setup changes node state under
// cnode_lock, and the destructor lets the thread go before it stops the node.
constexpr uint32_t kLo = 0x7F000001;
constexpr uint32_t kBase = 0xA9FE0500;

int64_t frozen(void*) { return 5000000; }

// Starts true so the hook holds the thread as soon as it is installed; ~Host clears it, then sets
// it again for the next Host.
std::atomic<bool> g_parked{true};
void park(void*) {
  while (g_parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Host {
  coop_node* node = nullptr;
  std::vector<int> peers;
  std::vector<int> udp_peers;
  std::vector<uint16_t> udp_ports;

  explicit Host(int links) {
    // Set before the node exists, so the node does not start on times from the real clock.
    cplat_test_set_clock(frozen, nullptr);
    char msg[256];
    CoopConfig cfg;
    coop_cfg_parse_ex(&cfg, "host:0", nullptr, "0", nullptr, nullptr, msg, sizeof msg);
    node = coop_create(&cfg);
    cnode_lock(node);
    cldn_set_state(node, 1);
    cmp_start(node);
    cmp_host_open(node);
    node->mp->ldn.base = kBase;
    cldn_set_state(node, 3);
    // The port is read back from the node, and the lock dropped before connecting, because the I/O
    // thread still has to bring the links up.
    const uint16_t port = node->mp->listen_port;
    cnode_unlock(node);
    for (int i = 0; i < links; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(kLo);
      sa.sin_port = htons(port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      uint8_t h[23] = {'B', 'C', 'P', '1', 2, 0, 1};
      uint8_t f[64];
      const size_t n = cwire_frame_build(f, sizeof f, kFrameHello, h, sizeof h, nullptr);
      ::send(fd, f, n, 0);
      peers.push_back(fd);
      // Looks up to 2000 times, 1 ms apart, for link i to come up before the next connect, so
      // peers[i] and links[i] match. The lock is held for each look only.
      for (int w = 0; w < 2000; ++w) {
        cnode_lock(node);
        const bool up = node->mp->links[i].state == kLinkUp;
        cnode_unlock(node);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    cnode_lock(node);
    node->mp->turn_hook = park;
    cnode_unlock(node);
    // Time for a turn already under way to end and the thread to reach the hook.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  // Gives the first 7 links a node and a UDP endpoint of their own.
  void join_seven() {
    cnode_lock(node);
    for (int i = 0; i < 7; ++i) {
      const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(kLo);
      ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // The bind asked for port 0, so the kernel picked a free port and getsockname tells which.
      socklen_t len = sizeof sa;
      ::getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len);
      udp_peers.push_back(u);
      udp_ports.push_back(ntohs(sa.sin_port));
      CLink& l = node->mp->links[i];
      // Nodes 1 to 7 get tokens 100 to 106, so the Host must have been made with at least 7 links.
      l.node_id = i + 1;
      l.udp_token = 100 + static_cast<uint64_t>(i);
      l.udp_addr = kLo;
      l.udp_port = ntohs(sa.sin_port);
    }
    cnode_unlock(node);
  }

  ~Host() {
    // Released before the stop, since a parked thread makes no progress.
    g_parked = false;
    cnode_lock(node);
    node->mp->turn_hook = nullptr;
    cnode_unlock(node);
    cmp_stop(node);
    g_parked = true;
    for (int fd : peers) ::close(fd);
    for (int fd : udp_peers) ::close(fd);
    cplat_test_set_clock(nullptr, nullptr);
  }
};

void BM_CoopIoTurn16IdleLinks(benchmark::State& state) {
  Host h(16);
  for (auto _ : state) {
    cnode_lock(h.node);
    mp::io_turn(h.node, 0);
    cnode_unlock(h.node);
  }
}
BENCHMARK(BM_CoopIoTurn16IdleLinks);

void BM_BarePoll16Links(benchmark::State& state) {
  Host h(16);
  std::vector<CPollItem> items;
  cnode_lock(h.node);
  items.push_back({h.node->mp->listen_fd, kPollRead, 0});
  items.push_back({h.node->mp->udp_fd, kPollRead, 0});
  for (const CLink& l : h.node->mp->links) items.push_back({l.fd, kPollRead, 0});
  cnode_unlock(h.node);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cplat_poll(items.data(), static_cast<int>(items.size()), 0));
  }
}
BENCHMARK(BM_BarePoll16Links);

void BM_CoopRouteToSeven(benchmark::State& state) {
  Host h(7);
  h.join_seven();
  uint8_t payload[100] = {1, 2, 3};
  for (auto _ : state) {
    cnode_lock(h.node);
    // 0xFFFFFFFF is the IPv4 broadcast address: one call stands for seven datagrams, which is why
    // items are counted by 7.
    cmp_route(h.node, 0, kBase | 1, 7000, 0xFFFFFFFF, 7000, payload, sizeof payload);
    cnode_unlock(h.node);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 7);
}
BENCHMARK(BM_CoopRouteToSeven);

void BM_SevenSends(benchmark::State& state) {
  Host h(7);
  h.join_seven();
  // Both headers and 100 payload bytes, the payload size BM_CoopRouteToSeven routes.
  uint8_t bytes[kUdpHeaderLan + kDgramHeader + 100] = {'B', 'C', 'U', '1', 3};
  const int fd = h.node->mp->udp_fd;
  for (auto _ : state) {
    for (uint16_t p : h.udp_ports) cplat_sendto(fd, bytes, sizeof bytes, kLo, p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 7);
}
BENCHMARK(BM_SevenSends);

}  // namespace
