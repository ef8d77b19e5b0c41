// Two programs on 127.0.0.1, one hosting the relay: each runs the relay
// client behind a hold link as its current link and the virtual socket
// stack, and their virtual sockets exchange datagrams, first over the TCP
// connection, then over the UDP path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include "net/hold_link.h"
#include "net/relay/client.h"
#include "net/relay/server.h"
#include "net/vnet.h"
#include "net/vsock.h"
#include "relay_peer.h"

using namespace relaytest;
using namespace zolt::vnet;
namespace vs = zolt::vsock;

namespace {

constexpr uint16_t kHostPort = 5000;
constexpr uint16_t kStationPort = 6000;

bool read_exact(int fd, void* out, size_t size, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

RelayOptions to(uint16_t port, bool udp) {
  RelayOptions o;
  o.server = "127.0.0.1";
  o.port = port;
  o.timeout_ms = 3000;
  o.udp = udp;
  return o;
}

int open_socket(uint16_t port) {
  vs::Stack& st = vs::stack();
  const int s = static_cast<int>(vs::ret_value(st.socket(vs::kAfInet, vs::kSockDgram, 0)));
  st.bind(s, {0, port});
  const int64_t tv[2] = {3, 0};
  st.setsockopt(s, vs::kSolSocket, vs::kSoRcvTimeo, tv, sizeof tv);
  return s;
}

template <class Pred>
bool eventually(Pred pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (pred()) return true;
    ::usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
  return pred();
}

// The hosting program: relay, room, and an echo on its virtual socket.
int host_main(int in, int out) {
  auto server = start_relay({});
  if (!server) return 10;
  const uint16_t port = server->port();
  auto lobby = make_relay_client(to(port, true));
  RoomConfig room;
  room.max_nodes = 4;
  if (lobby->create(room, nullptr) != kOk) return 11;
  auto hold = std::make_shared<HoldLink>(lobby->link(), 300, 32);
  set_current_link(hold);
  const int s = open_socket(kHostPort);
  if (::write(out, &port, sizeof port) != sizeof port) return 12;
  vs::Stack& st = vs::stack();
  // Two echoes, each within its receive timeout.
  for (int echoed = 0; echoed < 2;) {
    uint8_t buffer[256];
    vs::Addr from;
    const vs::Ret r = st.recvfrom(s, buffer, sizeof buffer, 0, &from);
    if (vs::ret_errno(r) == vs::kEAGAIN) {
      pollfd pf{in, POLLIN, 0};
      if (::poll(&pf, 1, 0) > 0) return 13;  // the station is done before the echoes
      continue;
    }
    if (vs::ret_value(r) == 0xFFFFFFFFu) return 14;
    st.sendto(s, buffer, vs::ret_value(r), 0, &from);
    ++echoed;
  }
  uint8_t done = 0;
  if (!read_exact(in, &done, 1, 20000)) return 15;
  set_current_link(nullptr);
  lobby->disconnect();
  return 0;
}

// One round trip from the station's virtual socket to the host's echo.
std::string round_trip(int s, const std::string& text) {
  vs::Stack& st = vs::stack();
  const vs::Addr host{member_ip(1, 1), kHostPort};
  if (vs::ret_value(st.sendto(s, text.data(), text.size(), 0, &host)) != text.size()) return "send failed";
  char buffer[256];
  vs::Addr from;
  const vs::Ret r = st.recvfrom(s, buffer, sizeof buffer, 0, &from);
  if (vs::ret_value(r) == 0xFFFFFFFFu) return "no echo (error " + std::to_string(vs::ret_errno(r)) + ")";
  if (!(from == host)) return "echo from " + ip_str(from.ip);
  return std::string(buffer, vs::ret_value(r));
}

TEST(RelayEndToEnd, TwoProgramsExchangeDatagramsOverTcpThenUdp) {
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(host_main(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  uint16_t port = 0;
  const bool got_port = read_exact(up[0], &port, sizeof port, 10000);
  if (got_port) {
    const int s = open_socket(kStationPort);
    // Over TCP: this client never opens the UDP path.
    {
      auto lobby = make_relay_client(to(port, false));
      Joined j;
      EXPECT_EQ(lobby->join(1, 0, Key16{}, &j), kOk);
      auto hold = std::make_shared<HoldLink>(lobby->link(), 300, 32);
      set_current_link(hold);
      EXPECT_EQ(round_trip(s, "over tcp"), "over tcp");
      EXPECT_FALSE(lobby->udp_active());
      set_current_link(nullptr);
      lobby->leave();
      lobby->disconnect();
    }
    // Over UDP, once the relay has acknowledged the probes.
    {
      auto lobby = make_relay_client(to(port, true));
      Joined j;
      EXPECT_EQ(lobby->join(1, 0, Key16{}, &j), kOk);
      auto hold = std::make_shared<HoldLink>(lobby->link(), 300, 32);
      set_current_link(hold);
      EXPECT_TRUE(eventually([&] { return lobby->udp_active(); }, 5000));
      ::usleep(100000);  // the relay has taken UDP_MODE 1
      EXPECT_EQ(round_trip(s, "over udp"), "over udp");
      EXPECT_TRUE(lobby->udp_active());
      set_current_link(nullptr);
      lobby->disconnect();
    }
    vs::stack().close(s);
  } else {
    ADD_FAILURE() << "the host never said its port";
  }
  const uint8_t done = 1;
  (void)!::write(down[1], &done, 1);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) ::usleep(50000);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host exit " << WEXITSTATUS(status);
  ::close(down[1]);
  ::close(up[0]);
}

}  // namespace
