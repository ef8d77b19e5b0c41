// Co-op nodes with the real local-wireless emulation, the game's records
// written by hand, a host that never answers a JOIN, and the steps a game
// takes to host and to join. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <string>
#include <thread>

#include "../node/coop_kit.h"
#include "net/coop/cldn.h"
#include "net/coop/cvnet.h"

namespace ldnkit {

using namespace zolt::coop;
using coopkit::eventually;
using coopkit::ip4;

using NetCfg = std::array<uint8_t, 32>;
using SecCfg = std::array<uint8_t, 68>;
using UserCfg = std::array<uint8_t, 48>;
using Info = std::array<uint8_t, 1152>;

// Builds the byte records a game would pass and wraps a node so that one call hosts or joins.
// Peer's host and station run the steps in the order the emulation needs and stop at the first
// error; join then scans, takes the first network found and connects to it. The host must be up
// first, since join_mode needs its listening port. SilentHost stands in for a host when a test
// needs a JOIN left unanswered: it runs its own thread on a loopback socket and answers other
// frames from a fixed network record.
inline NetCfg net_config(uint8_t max = 8, uint16_t lcv = 1, uint64_t lcid = 0x0100ABCD00001234ull,
                         uint16_t scene = 7, uint16_t channel = 6) {
  NetCfg c{};
  coopkit::put64(c.data(), lcid);
  coopkit::put16(c.data() + 10, scene);
  coopkit::put16(c.data() + 16, channel);
  c[18] = max;
  coopkit::put16(c.data() + 20, lcv);
  return c;
}

// The mode is in bytes 0 and 1, the length in 2 and 3, and the pass from byte 4, so "secret"
// stores length 6. That leaves 68 - 4 = 64 bytes for the pass.
inline SecCfg security(const std::string& pass = "secret", uint16_t mode = 1) {
  SecCfg s{};
  coopkit::put16(s.data(), mode);
  coopkit::put16(s.data() + 2, static_cast<uint16_t>(pass.size()));
  std::memcpy(s.data() + 4, pass.data(), pass.size());
  return s;
}

inline UserCfg user(const std::string& name) {
  UserCfg u{};
  // Names are cut at 32 bytes; a shorter one is followed by zeros.
  std::memcpy(u.data(), name.data(), name.size() < 32 ? name.size() : 32);
  return u;
}

// A node of the kit with the emulation attached and a uid of its own.
class Peer : public coopkit::Node {
 public:
  explicit Peer(const std::string& mode, uint8_t uid_seed = 1, bool internet = false, const char* room = nullptr)
      : Node(mode, internet, room) {
    EXPECT_EQ(coop_attach(node), 0);
    // Seed 2 gives the bytes 0x20 to 0x2F. The cast keeps the low 8 bits, so seeds 16 apart, such
    // as 1 and 17, give the same uid; peers in one test need different seeds below 16.
    for (int i = 0; i < 16; ++i) node->cfg.uid[i] = static_cast<uint8_t>(uid_seed * 16 + i);
  }
  // Runs before the base class is torn down, while the node still exists.
  ~Peer() {
    if (node != nullptr) coop_ldn_finalize(node);
  }

  // Initialize, OpenAccessPoint, CreateNetwork.
  uint32_t host(const NetCfg& cfg = net_config(), const SecCfg& sec = security(), const std::string& name = "host") {
    if (const uint32_t rc = coop_ldn_initialize(node)) return rc;
    if (const uint32_t rc = coop_ldn_open_ap(node)) return rc;
    const UserCfg u = user(name);
    return coop_ldn_create_network(node, cfg.data(), sec.data(), u.data());
  }
  uint16_t listen_port() {
    // Read under the node's lock, like other state that its threads may use.
    return locked([&] { return t()->listen_port; });
  }
  // Initialize and OpenStation.
  uint32_t station() {
    if (const uint32_t rc = coop_ldn_initialize(node)) return rc;
    return coop_ldn_open_station(node);
  }
  // Scans until a network is listed, a few times at most.
  int scan_for(Info* first, int tries = 10) {
    // Room for four records of 1152 bytes, matching the 4 passed to the scan. Just the first is
    // handed back.
    std::vector<uint8_t> buf(4 * 1152);
    int found = 0;
    for (int i = 0; i < tries && found == 0; ++i) {
      EXPECT_EQ(coop_ldn_scan(node, buf.data(), &found, 4, nullptr), 0u);
    }
    if (found > 0 && first != nullptr) std::memcpy(first->data(), buf.data(), 1152);
    return found;
  }
  uint32_t join(const SecCfg& sec = security(), const std::string& name = "station", uint16_t lcv = 1) {
    Info info{};
    // This value marks that no network was found, so a test can tell it from an error of the
    // connect call.
    if (scan_for(&info) == 0) return 0xFFFFFFFF;
    const UserCfg u = user(name);
    return coop_ldn_connect(node, info.data(), sec.data(), u.data(), lcv);
  }
  int state() { return coop_ldn_state(node); }
  Info info() {
    Info i{};
    EXPECT_EQ(coop_ldn_network_info(node, i.data()), 0u);
    return i;
  }
};

inline std::string join_mode(uint16_t port) { return "join:127.0.0.1:" + std::to_string(port); }

// The game's view of the address a.b.c.d as the console's sockaddr.
inline std::array<uint8_t, 16> sa(uint32_t address, uint16_t port) {
  std::array<uint8_t, 16> out{};
  cvnet_sockaddr(out.data(), address, port);
  return out;
}

// A host on 127.0.0.1 that shakes hands and answers SCAN with one network
// but never answers JOIN.
class SilentHost {
 public:
  explicit SilentHost(const uint8_t* info) {
    std::memcpy(info_, info, sizeof info_);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(coopkit::kLo);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run uses the listener and the copied record.
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHost() {
    // run looks at the flag at least every 20 ms while idle. The listener is closed after the
    // join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Lets a test see that the JOIN arrived although no answer was sent.
  std::atomic<int> joins{0};

 private:
  void send_frame(int fd, uint8_t type, const uint8_t* p, size_t n) {
    uint8_t out[2048];
    CLinkAuth none{};
    const size_t w = cwire_frame_build(out, sizeof out, type, p, n, &none);
    ssize_t sent = ::send(fd, out, w, MSG_NOSIGNAL);
    (void)sent;
  }
  void run() {
    int fd = -1;
    std::vector<uint8_t> in;
    // Ends the thread after 20 seconds even if nobody sets the flag.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      // Serves one connection at a time: the listener is polled only while no client is connected.
      pollfd p{fd >= 0 ? fd : listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (fd < 0) {
        fd = ::accept(listener_, nullptr, nullptr);
        continue;
      }
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        in.clear();
        continue;
      }
      in.insert(in.end(), buf, buf + n);
      // One read may hold several frames or part of one. Whole frames are handled and erased; an
      // unfinished rest stays for the next read.
      for (;;) {
        CFrame f{};
        size_t used = 0;
        CLinkAuth none{};
        if (cwire_frame_next(in.data(), in.size(), &none, &f, &used) != kParseFrame) break;
        if (f.type == kFrameHello) {
          uint8_t w[32] = {'B', 'C', 'P', '1', 2, 0, 0, 0};
          cwire_ident_write(w + 8, "0123456789abcdef", 0);
          send_frame(fd, kFrameWelcome, w, sizeof w);
        } else if (f.type == kFrameScan) {
          // One leading byte, 24 bytes of identity, then the record: 1 + 24 = 25.
          uint8_t r[25 + 1152] = {1};
          cwire_ident_write(r + 1, "0123456789abcdef", 0);
          std::memcpy(r + 25, info_, 1152);
          send_frame(fd, kFrameScanResp, r, sizeof r);
        } else if (f.type == kFramePing) {
          send_frame(fd, kFramePong, nullptr, 0);
        } else if (f.type == kFrameJoin) {
          ++joins;
        }
        in.erase(in.begin(), in.begin() + static_cast<long>(used));
      }
    }
    if (fd >= 0) ::close(fd);
  }
  uint8_t info_[1152];
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ldnkit
