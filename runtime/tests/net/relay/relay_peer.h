// Test peers of the relay on 127.0.0.1: a raw TCP speaker of the frames,
// a UDP socket, free ports and the log file the relay lines land in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "net/relay/server.h"
#include "net/wire.h"

namespace relaytest {

using namespace zolt::vnet;
using Bytes = std::vector<uint8_t>;

// Kept in host byte order. loopback() swaps it for the socket calls, while start_relay hands it to
// the relay as it stands.
inline constexpr uint32_t kLoopback = 0x7F000001u;

// Port and address come in host order and are swapped here, so callers pass plain numbers. Port 0
// leaves the choice to the kernel at bind.
inline sockaddr_in loopback(uint16_t port, uint32_t ip = kLoopback) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// A port free for both TCP and UDP right now.
inline uint16_t free_port() {
  // The kernel picks a free TCP port, but another socket may hold the same number for UDP. In that
  // case the number is dropped and a new one drawn.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    // The TCP socket stays open while UDP is tried, so the number cannot be lost in between. Both
    // are closed before the return, so the caller holds no claim on the port.
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// Overwrites the caller's bind_ip and port. Another program can take the port between free_port
// closing it and the relay binding it, so a start that reports in_use draws a new one, up to 20
// times. Any other failure gives null at once.
inline std::unique_ptr<RelayServer> start_relay(RelayServerOptions o) {
  o.bind_ip = kLoopback;
  for (int attempt = 0; attempt < 20; ++attempt) {
    o.port = free_port();
    std::string error;
    bool in_use = false;
    auto s = RelayServer::start(o, &error, &in_use);
    if (s) return s;
    if (!in_use) return nullptr;
  }
  return nullptr;
}

// One frame without its length prefix.
struct Frame {
  uint8_t type = 0;
  Bytes payload;
};

// One raw TCP connection speaking frames.
class Peer {
 public:
  explicit Peer(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles its window scaling in the handshake. A small value
    // makes unread data back up to the relay early.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const sockaddr_in a = loopback(port);
    ok_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  // Tells the constructor that takes over an accepted descriptor from the one that takes a port,
  // as both are integers. The Peer closes the descriptor in either case.
  struct Adopt {};
  Peer(Adopt, int fd) : fd_(fd), ok_(fd >= 0) {}
  ~Peer() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return ok_; }
  bool is_closed() const { return closed_; }
  int fd() const { return fd_; }

  bool send(const Bytes& frame) {
    size_t done = 0;
    while (done < frame.size()) {
      // A send may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
      // turns a write to a closed connection into an error; otherwise SIGPIPE would end the test
      // program.
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next frame within the time, or nothing (closed or timed out).
  std::optional<Frame> next(int timeout_ms = 5000) {
    // The deadline is fixed once, so bytes that trickle in do not stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int turn = 0; turn < 100000; ++turn) {
      // The buffer is looked at before the clock and the closed flag, so whole frames that came
      // before the close are still handed out after it.
      if (buffer_.size() >= 4) {
        uint32_t len;
        std::memcpy(&len, buffer_.data(), 4);
        // The length counts the type byte but not its own four bytes. With len 3 the frame takes 7
        // bytes: the type at 4 and the payload at 5 and 6. A length of 0 has no type byte and
        // yields no frame.
        if (buffer_.size() >= 4 + size_t{len} && len >= 1) {
          Frame f{buffer_[4], Bytes(buffer_.begin() + 5, buffer_.begin() + 4 + len)};
          buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + len);
          return f;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // End of stream and a receive error both count as closed. The next turn then returns
      // nothing, since no further bytes have come.
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    return std::nullopt;
  }

  // The next frame of `type`, skipping room states and others in between.
  std::optional<Frame> next_of(uint8_t type, int timeout_ms = 5000) {
    // Skipped frames are gone for later calls, so a test must ask for frames in the order they
    // arrive: asking for a room state first would drop a JOINED ahead of it. Each skipped frame
    // starts the time anew, so the whole wait can exceed timeout_ms.
    for (int i = 0; i < 10000; ++i) {
      auto f = next(timeout_ms);
      if (!f || f->type == type) return f;
    }
    return std::nullopt;
  }

  // T brings its own frame type. An empty result means that no such frame came or that its payload
  // did not decode.
  template <class T>
  std::optional<T> expect(int timeout_ms = 5000) {
    auto f = next_of(T::kType, timeout_ms);
    if (!f) return std::nullopt;
    return wire::decode<T>(f->payload);
  }

  // The code of the next ERROR frame, or -1.
  int error_code(int timeout_ms = 5000) {
    auto e = expect<wire::Error>(timeout_ms);
    return e ? e->code : -1;
  }

  // True when the relay closes the connection within the time.
  bool closes(int timeout_ms = 5000) {
    for (int i = 0; i < 100000; ++i) {
      // Frames still on their way are read and dropped. When next gives nothing, closed_ tells a
      // close from a mere timeout.
      if (!next(timeout_ms)) return closed_;
    }
    return false;
  }

  // Nothing but the listed types arrives within the time.
  bool quiet(int timeout_ms, std::initializer_list<uint8_t> allowed = {}) {
    for (int i = 0; i < 100000; ++i) {
      auto f = next(timeout_ms);
      // A closed connection also counts as quiet. Each allowed frame starts the time anew.
      if (!f) return true;
      bool fine = false;
      for (uint8_t t : allowed) fine |= f->type == t;
      if (!fine) return false;
    }
    return false;
  }

  // A refusal is an ERROR frame, which expect skips, so the result is then empty once the
  // connection closes or the time runs out. A test that wants the code sends the HELLO itself and
  // calls error_code.
  std::optional<wire::Welcome> hello(const std::string& name = "p", uint16_t version = 3,
                                     const std::string& password = "") {
    wire::Hello h;
    h.version = version;
    h.nickname = name;
    h.password = password;
    send(wire::encode(h));
    return expect<wire::Welcome>();
  }

  std::optional<wire::Joined> create(uint8_t max_nodes = 8, Key16 room_key = {}, uint16_t game_version = 1,
                                     Key16 passphrase = {}) {
    wire::Create c;
    c.comm_id = 0x0100AA;
    c.max_nodes = max_nodes;
    c.game_version = game_version;
    c.passphrase = passphrase;
    c.room_key = room_key;
    send(wire::encode(c));
    return expect<wire::Joined>();
  }

  // Sends without waiting, so the test can look for either JOINED or an ERROR. The room key is the
  // second argument here but the last field of the frame.
  void join(uint32_t room, Key16 room_key = {}, uint16_t game_version = 1, Key16 passphrase = {}) {
    send(wire::encode(wire::Join{room, game_version, passphrase, room_key}));
  }

  // The source address is left unset; the relay fills in the sender's own before it forwards.
  void datagram(uint32_t dst, Bytes payload, uint16_t src_port = 7000, uint16_t dst_port = 7001) {
    Datagram d;
    d.src_port = src_port;
    d.dst_ip = dst;
    d.dst_port = dst_port;
    d.payload = std::move(payload);
    send(wire::encode(wire::SendDatagram{d}));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // Set by next alone, so is_closed stays false until a read has met the end.
  bool closed_ = false;
  // Bytes received but not yet handed out; they may end in the middle of a frame.
  Bytes buffer_;
};

// A scripted relay: a listener on 127.0.0.1 (and a UDP socket on the same
// port) whose connections each run `script` on a thread of their own.
class FakeRelay {
 public:
  using Script = std::function<void(Peer&, int index)>;
  explicit FakeRelay(Script script, uint16_t port = 0) : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a given port be bound again while connections of an earlier listener linger in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the kernel chose the number and getsockname wrote it into a, which the UDP
    // socket below is then bound to.
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 16);
    ufd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::bind(ufd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    acceptor_ = std::thread([this] {
      for (int i = 0; !stop_ && i < 100000; ++i) {
        pollfd p{lfd_, POLLIN, 0};
        // The short poll lets the thread see stop_ within about 50 ms. A blocking accept would
        // keep the destructor waiting in join.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Numbered on the accepting thread, so the index follows the order of accepts from 0,
        // whichever worker runs first.
        const int index = accepted_++;
        // The descriptor and index are copied, as both variables end with this turn of the loop.
        // The worker's Peer owns the connection and closes it when the script returns.
        workers_.emplace_back([this, fd, index] {
          Peer peer(Peer::Adopt{}, fd);
          script_(peer, index);
        });
      }
    });
  }
  // The acceptor is joined first because it adds to workers_; after that the vector no longer
  // changes. A script has to return by itself or watch stopping(), or its join blocks. The sockets
  // are closed last, when no thread uses them.
  ~FakeRelay() {
    stop_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(lfd_);
    if (ufd_ >= 0) ::close(ufd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  bool stopping() const { return stop_; }
  int udp_fd() const { return ufd_; }
  void close_udp() {
    ::close(ufd_);
    // Keeps the destructor from closing the descriptor twice and makes udp_recv return nothing.
    ufd_ = -1;
  }
  // One UDP packet and its sender, or nothing within the time.
  std::optional<Bytes> udp_recv(int timeout_ms, sockaddr_in* from = nullptr) {
    if (ufd_ < 0) return std::nullopt;
    pollfd p{ufd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    Bytes b(5000);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    const ssize_t n = ::recvfrom(ufd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return std::nullopt;
    // An empty packet gives an empty vector, which differs from nothing received.
    b.resize(static_cast<size_t>(n));
    if (from) *from = f;
    return b;
  }
  void udp_send(const Bytes& b, const sockaddr_in& to) {
    ::sendto(ufd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  Script script_;
  int lfd_ = -1;
  int ufd_ = -1;
  uint16_t port_ = 0;
  // Written by the destroying thread and read by the acceptor and the scripts.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A UDP socket on 127.0.0.1 (or another loopback address) talking to one port.
class UdpPeer {
 public:
  // The source port is picked by the kernel, so two peers open at once have different ports.
  // from_ip lets a test speak from another loopback address.
  explicit UdpPeer(uint16_t to_port, uint32_t from_ip = kLoopback) : to_(loopback(to_port)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0, from_ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpPeer() { ::close(fd_); }
  void send(const Bytes& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  std::optional<Bytes> recv(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    // Larger than any UDP payload, so a packet is not cut.
    Bytes b(70000);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  sockaddr_in to_;
};

// The runtime's log in a file of the test's own.
class LogFile {
 public:
  explicit LogFile(const std::string& name, zolt::LogLevel level = zolt::LogLevel::info) {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test programs that run side by side out of each other's file.
    path_ = std::string(tmp ? tmp : "/tmp") + "/" + name + "_" + std::to_string(::getpid()) + ".log";
    zolt::LogOptions o;
    o.path = path_.c_str();
    o.level = static_cast<uint32_t>(level);
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
  }
  std::string text() const {
    // Lines still held by the logger must reach the file before it is read.
    zolt::log_flush();
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits a little for a line another thread writes.
  bool has(const std::string& what, int timeout_ms = 2000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The file is read at least once, even with a timeout of 0.
    do {
      if (text().find(what) != std::string::npos) return true;
      ::usleep(20000);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Different seeds give different keys, so a test can tell right codes from wrong ones by a small
// number.
inline Key16 key(uint8_t seed) {
  Key16 k{};
  k.fill(seed);
  return k;
}

}  // namespace relaytest
