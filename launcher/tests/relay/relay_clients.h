// Raw relay clients on loopback for the engine's tests: TCP links from
// distinct 127.0.0.x sources, hellos, records and datagrams built by hand,
// and an engine driven in bounded passes with a test clock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/engine.h"

namespace relay_test {

// Host byte order, so callers apply htonl. The relay listens on 1 and clients use other values;
// above 255 the number would carry into the next octet.
inline std::uint32_t loopback(int last) { return 0x7F000000u | static_cast<std::uint32_t>(last); }

// Little-endian, unlike the socket addresses: 0x01020304 is stored as 04 03 02 01.
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift, so a high top byte cannot run into the sign bit of an
  // int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

struct RoomId {
  std::uint8_t bytes[16] = {};
};
inline RoomId room_id(std::uint8_t seed) {
  RoomId id;
  // Seed 1 gives the bytes 1 to 16. High seeds wrap past 255 to 0, and two different seeds differ
  // in every byte.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Builds the 32-byte opening message: magic, kind at 4, a fixed 1 at 5, the UDP byte at 6, the
// room at 8, the visitor at 24 and the ticket at 28. Byte 7 stays zero.
inline std::vector<std::uint8_t> hello(std::uint8_t kind, const RoomId& room, bool udp = false,
                                       std::uint32_t visitor = 0, std::uint32_t ticket = 0) {
  std::vector<std::uint8_t> h(32, 0);
  std::memcpy(h.data(), "BVR1", 4);
  h[4] = kind;
  h[5] = 1;
  h[6] = udp ? 197 : 0;
  std::memcpy(h.data() + 8, room.bytes, 16);
  put32(h.data() + 24, visitor);
  put32(h.data() + 28, ticket);
  return h;
}

// Uses the 16-byte layout that Client::take_record reads, with everything after the type left
// zero.
inline std::vector<std::uint8_t> record(std::uint8_t type) {
  std::vector<std::uint8_t> r(16, 0);
  std::memcpy(r.data(), "BVR1", 4);
  r[4] = type;
  return r;
}

struct Record {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// A non-blocking TCP client bound to one 127.0.0.x address.
class Client {
 public:
  Client(std::uint16_t port, int source = 2, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive window is agreed during the handshake.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(loopback(source));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(loopback(1));
    to.sin_port = htons(port);
    // Still a blocking connect. The kernel completes it from the listen backlog, so it can succeed
    // before the engine has run a pass.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    // Non-blocking from here on: the engine runs on the test's own thread, so a recv that waited
    // for it would hang.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    fd_ = -1;
  }
  std::size_t send(const std::vector<std::uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
  std::size_t send(const std::uint8_t* p, std::size_t n) {
    // MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE that would
    // end the test program. The count may be short when the socket buffer is full, and is 0 on
    // failure.
    const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    return w > 0 ? static_cast<std::size_t>(w) : 0;
  }
  // Moves what has arrived into the buffer; false once the relay closed it.
  bool drain() {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        continue;
      }
      // An empty socket only ends the loop. End of stream sets closed_ for good, yet bytes that
      // arrived earlier stay in the buffer and can still be taken.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return !closed_;
    }
  }
  bool closed() const { return closed_; }
  std::vector<std::uint8_t>& in() { return in_; }
  std::optional<Record> take_record() {
    if (in_.size() < 16) return std::nullopt;
    Record r;
    // A wrong magic fails the test, but the 16 bytes are consumed all the same.
    EXPECT_EQ(std::memcmp(in_.data(), "BVR1", 4), 0);
    r.type = in_[4];
    r.code = in_[5];
    r.a = get32(in_.data() + 8);
    r.b = get32(in_.data() + 12);
    // Removes one record only; any further bytes stay for the next call.
    in_.erase(in_.begin(), in_.begin() + 16);
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::vector<std::uint8_t> in_;
};

// A UDP socket bound to one 127.0.0.x address.
class Udp {
 public:
  explicit Udp(int source) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(loopback(source));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  void send(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(loopback(1));
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Returns nothing when no datagram is waiting, and an empty vector for a datagram without a
  // body.
  std::optional<std::vector<std::uint8_t>> receive() const {
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::vector<std::uint8_t>(buf, buf + n);
  }

 private:
  int fd_ = -1;
};

inline std::vector<std::uint8_t> datagram(std::uint8_t type, std::uint64_t token, std::size_t body = 0,
                                          std::uint8_t fill = 0) {
  // The fill covers the header too, so bytes 0 to 15 are all written again below and the fill
  // remains only in the body.
  std::vector<std::uint8_t> d(16 + body, fill);
  std::memcpy(d.data(), "BRU1", 4);
  d[4] = type;
  d[5] = d[6] = d[7] = 0;
  for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<std::uint8_t>(token >> (8 * i));
  return d;
}

// An engine on 127.0.0.1, an ephemeral port, a clock the test moves, a random
// source the test can break, and its log lines kept.
class Harness {
 public:
  // The callbacks capture this, so they are valid only while the Harness stays in place; its
  // atomic members already rule out copying and moving it.
  explicit Harness(launcher::RelayEngineOptions options = {}) {
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    launcher::RelayEngineSeams seams;
    seams.clock_ms = [this] { return clock.load(); };
    seams.random = [this](std::uint8_t* out, std::size_t n) {
      // Lets a test make the engine's random source fail partway through a run.
      if (random_fails.load()) return false;
      return launcher::read_urandom(out, n);
    };
    auto opened = launcher::open_relay_engine({loopback(1), 0}, std::move(options), std::move(seams));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    if (opened.ok()) engine = std::move(opened.value());
  }

  std::uint16_t port() const { return launcher::relay_bound_address(*engine).port; }
  void advance(std::uint64_t ms) { clock += ms; }
  void pump(int passes = 1) {
    // ASSERT_TRUE returns from pump() alone, so the calling test carries on after the failure.
    for (int i = 0; i < passes; ++i) ASSERT_TRUE(launcher::run_relay_loop(*engine));
  }
  // Passes until `done` holds, at most `limit` of them.
  bool pump_until(const std::function<bool()>& done, int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      // Checked before each pass, so a condition that already holds costs none. A loop that stops
      // running ends the wait with false.
      if (done()) return true;
      if (!launcher::run_relay_loop(*engine)) return false;
    }
    return done();
  }
  std::optional<Record> next_record(Client& c, int limit = 100) {
    // Stops on a closed link as well, since no more bytes can come. A full record received before
    // the close is still returned.
    pump_until([&] { c.drain(); return c.in().size() >= 16 || c.closed(); }, limit);
    return c.take_record();
  }
  bool wait_closed(Client& c, int limit = 100) {
    return pump_until([&] { c.drain(); return c.closed(); }, limit);
  }
  launcher::RelayCounts counts() const { return launcher::relay_counts(*engine); }
  bool logged(const std::string& line) const {
    for (const std::string& l : log) {
      // Matches the whole line, not a part of it.
      if (l == line) return true;
    }
    return false;
  }

  std::atomic<std::uint64_t> clock{500000};
  std::atomic<bool> random_fails{false};
  std::vector<std::string> log;
  // Declared last so that it is destroyed first, while the clock, the random switch and the log
  // its callbacks use still exist.
  launcher::RelayEnginePtr engine;
};

}  // namespace relay_test
