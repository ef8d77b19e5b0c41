// Two game processes on 127.0.0.1, each with its own [net] settings and a
// guest's IPC client on "ldn:u": the child processes, the words between them
// over pipes, and a deadline after which a child is killed.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <utility>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "services/ldn/ldn.h"
#include "services/services.h"

namespace twoproc {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// Forks game processes from a test and lets them and the parent talk in single bytes. spawn runs a
// body in a child with one pipe each way, say and wait_byte carry the words, and reap collects the
// exit code or kills the child at a deadline. Inside a child, Game sets up log and settings,
// registers the services and opens a session, in that order. Sock then drives a guest socket
// through the same Game, and both pass their buffers in its one scratch area, so a later call can
// overwrite an earlier answer.
inline std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before the return so that a child can bind the number itself.
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// False on a timeout, on a closed pipe (poll wakes and read returns 0) and on another byte. That
// other byte is consumed, so both ends must keep to the same order of words.
inline bool wait_byte(int fd, char want, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == want;
}
// The negation is there because a plain cast to void does not quiet the compiler's unused-result
// warning on write. A lost word shows up as a failed wait_byte at the other end.
inline void say(int fd, char c) { (void)!::write(fd, &c, 1); }

// What one game process does on "ldn:u".
class Game {
 public:
  // `net` holds more [net] keys and their values.
  Game(const std::string& dir, const std::string& mode, const char* uid, bool internet, const char* room,
       std::initializer_list<std::pair<const char*, const char*>> net = {}) {
    // Named after the uid, so two children sharing one directory keep separate logs, and separate
    // save folders below.
    log_ = dir + "/" + uid + ".log";
    zolt::LogOptions o;
    o.path = log_.c_str();
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
    // The forked child starts with a copy of the parent's settings, which must not leak into this
    // game.
    zolt::config_clear();
    zolt::config_set("fs", "save_dir", (dir + "/" + uid).c_str());
    zolt::config_set("net", "mode", mode.c_str());
    zolt::config_set("net", "uid", uid);
    zolt::config_set("net", "internet", internet ? "1" : "0");
    if (room != nullptr) zolt::config_set("net", "room_code", room);
    for (const auto& [key, value] : net) zolt::config_set("net", key, value);
    zolt::services::register_network();
    IpcReply r;
    const uint32_t creator = client_.service("ldn:u");
    // Command 0 on the service hands out the session as a move handle, and call() uses that
    // session from then on. Command 0 on the session is a different one: it reads the state.
    client_.send(creator, IpcRequest::cmif(0), &r);
    session_ = r.move_handle();
  }
  IpcReply call(const IpcRequest& rq) { return send(session_, rq); }
  IpcReply send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    client_.send(session, rq, &r);
    return r;
  }
  uint32_t open(const char* port) { return client_.service(port); }
  uint32_t state() { return call(IpcRequest::cmif(0)).u32(0); }
  // The host's view of the memory that scratch_address() names for the guest: IPC buffers take the
  // address, the test reads and writes through this pointer.
  uint8_t* scratch() { return reinterpret_cast<uint8_t*>(client_.scratch()); }
  uint64_t scratch_address() { return client_.scratch(); }
  std::string log() {
    // Lines still buffered would be missing from the file read next, and tests search this text
    // for log lines.
    zolt::log_flush();
    return read(log_);
  }
  // Fails the child with a line on standard error.
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n%s\n", what, log().c_str());
    // Ends the forked copy of the test program at once, without its destructors or exit handlers.
    // The parent learns just the code 1, which is why the log is printed first.
    std::_Exit(1);
  }
  // Calls done at least once even when ms is 0, and once more after the deadline, so a condition
  // met during the last sleep still counts. done may run many times and must bear that.
  template <typename F>
  bool until(F done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

 private:
  IpcClient client_;
  uint32_t session_ = 0;
  std::string log_;
};

// Pipe ends as the parent sees them: it writes to `to` and reads from `from`. A pid of -1 means
// that the pipes or the fork failed, hence the callers' check for a pid above 0.
struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

// The parent closes its copy of the child's write end, so wait_byte on `from` returns early when
// the child dies instead of using up its whole time.
inline Child spawn(const std::function<int(int, int)>& body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // The body's return value becomes the exit code. The child must not return from here, or it
    // would go on running the parent's tests.
    std::_Exit(body(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  return Child{pid, down[1], up[0]};
}

// The child's exit code, or -1 after killing it at the deadline.
inline int reap(const Child& c, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG makes waitpid return 0 while the child still runs. A child ended by a signal gives
    // -2, apart from the exit codes 0 to 255 and from -1 for the deadline.
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
  return -1;
}

// A game's UDP socket on "bsd:u"; it uses the first 0x500 bytes of scratch.
inline constexpr uint16_t kGamePort = 5000;

// Scratch is divided by offset: address or option value at 0, outgoing text at 16, poll item at
// 0x100, poll result at 0x200, received data at 0x300 and its sender at 0x400. The Game must
// outlive this object, which keeps a reference to it.
class Sock {
 public:
  explicit Sock(Game& g) : g_(g) { bsd_ = g.open("bsd:u"); }

  // A bound broadcast-enabled socket on kGamePort.
  bool open(uint32_t type = 2) {
    const IpcReply r = g_.send(bsd_, IpcRequest::cmif(2).u32(2).u32(type).u32(0));
    s_ = static_cast<int32_t>(r.u32(0));
    if (r.result != 0 || s_ < 0) return false;
    const uint32_t on = 1;
    std::memcpy(g_.scratch(), &on, 4);
    // 0xFFFF and 0x20 are the BSD values of SOL_SOCKET and SO_BROADCAST, which differ from Linux's
    // own. The option value in scratch is overwritten by the address for the bind that follows.
    if (g_.send(bsd_, IpcRequest::cmif(21).u32(id()).u32(0xFFFF).u32(0x20).a(g_.scratch_address(), 4)).u32(0) != 0)
      return false;
    put_addr(0, kGamePort);
    return g_.send(bsd_, IpcRequest::cmif(13).u32(id()).a(g_.scratch_address(), 16)).u32(0) == 0;
  }
  bool send_to(uint32_t ip, const std::string& text) {
    put_addr(ip, kGamePort);
    std::memcpy(g_.scratch() + 16, text.data(), text.size());
    const IpcReply r = g_.send(
        bsd_, IpcRequest::cmif(11).u32(id()).u32(0).a(g_.scratch_address() + 16, text.size()).a(g_.scratch_address(), 16));
    // A partly sent text counts as a failure, as does a negative result.
    return static_cast<int32_t>(r.u32(0)) == static_cast<int32_t>(text.size());
  }
  int32_t number() const { return s_; }
  // The errno of a receive that finds nothing, or 0 when one came.
  uint32_t try_receive(std::string* got) {
    const IpcReply r = g_.send(
        bsd_, IpcRequest::cmif(9).u32(id()).u32(0).b(g_.scratch_address() + 0x300, 256).b(g_.scratch_address() + 0x400, 16));
    const int32_t n = static_cast<int32_t>(r.u32(0));
    // On failure the second word of the reply holds the errno, and *got keeps its old value.
    if (n < 0) return r.u32(4);
    *got = std::string(reinterpret_cast<const char*>(g_.scratch() + 0x300), static_cast<size_t>(n));
    return 0;
  }
  // The next datagram as "text@a.b.c.d", or "" when none comes in `ms`
  // (co-op sockets only: the stack's cannot be polled).
  std::string receive(int ms) {
    // One poll entry: the socket, then 1 as a 32-bit word, which in little-endian order is a
    // 16-bit events field of 1 (readable) and a zero result field.
    const int32_t item[2] = {s_, 1};
    std::memcpy(g_.scratch() + 0x100, item, 8);
    const IpcReply p = g_.send(bsd_, IpcRequest::cmif(6)
                                         .u32(1)
                                         .u32(static_cast<uint32_t>(ms))
                                         .a(g_.scratch_address() + 0x100, 8)
                                         .b(g_.scratch_address() + 0x200, 8));
    if (static_cast<int32_t>(p.u32(0)) != 1) return {};
    const IpcReply r = g_.send(
        bsd_, IpcRequest::cmif(9).u32(id()).u32(0).b(g_.scratch_address() + 0x300, 256).b(g_.scratch_address() + 0x400, 16));
    const int32_t n = static_cast<int32_t>(r.u32(0));
    // An empty datagram also gives "", so callers cannot tell it from a timeout. The sender's
    // address must have come back at its full 16 bytes.
    if (n <= 0 || r.u32(8) != 16) return {};
    const uint8_t* from = g_.scratch() + 0x400;
    char at[32];
    std::snprintf(at, sizeof at, "@%u.%u.%u.%u", from[4], from[5], from[6], from[7]);
    return std::string(reinterpret_cast<const char*>(g_.scratch() + 0x300), static_cast<size_t>(n)) + at;
  }
  // Collects `count` datagrams within `ms`.
  std::set<std::string> gather(size_t count, int ms) {
    // A set, so the same text from the same sender counts once and repeated broadcasts do not fill
    // the quota. A receive begun just before the end may run up to about 100 ms past it.
    std::set<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < 200 && got.size() < count && std::chrono::steady_clock::now() < end; ++i) {
      const std::string d = receive(100);
      if (!d.empty()) got.insert(d);
    }
    return got;
  }

 private:
  uint32_t id() const { return static_cast<uint32_t>(s_); }
  void put_addr(uint32_t ip, uint16_t port) {
    // The BSD socket address starts with a length byte (16) and a family byte (2), then port and
    // address with the high byte first: port 5000 is 0x1388 and becomes 0x13, 0x88.
    uint8_t a[16] = {16, 2, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), static_cast<uint8_t>(ip >> 24),
                     static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
    std::memcpy(g_.scratch(), a, 16);
  }

  Game& g_;
  uint32_t bsd_ = 0;
  int32_t s_ = -1;
};

// Takes the first octet from the top byte: 0x7F000001 gives 127.0.0.1.
inline std::string dotted(uint32_t ip) {
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
  return t;
}

// 0 stands for a failed command, so a caller can test for it before using the address.
inline uint32_t own_address(Game& g) {
  const IpcReply r = g.call(IpcRequest::cmif(2));
  return r.result == 0 ? r.u32(0) : 0;
}

}  // namespace twoproc
