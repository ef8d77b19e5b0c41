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

inline std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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

inline bool wait_byte(int fd, char want, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == want;
}
inline void say(int fd, char c) { (void)!::write(fd, &c, 1); }

// What one game process does on "ldn:u".
class Game {
 public:
  Game(const std::string& dir, const std::string& mode, const char* uid, bool internet, const char* room) {
    log_ = dir + "/" + uid + ".log";
    zolt::LogOptions o;
    o.path = log_.c_str();
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
    zolt::config_clear();
    zolt::config_set("fs", "save_dir", (dir + "/" + uid).c_str());
    zolt::config_set("net", "mode", mode.c_str());
    zolt::config_set("net", "uid", uid);
    zolt::config_set("net", "internet", internet ? "1" : "0");
    if (room != nullptr) zolt::config_set("net", "room_code", room);
    zolt::services::register_network();
    IpcReply r;
    const uint32_t creator = client_.service("ldn:u");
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
  uint8_t* scratch() { return reinterpret_cast<uint8_t*>(client_.scratch()); }
  uint64_t scratch_address() { return client_.scratch(); }
  std::string log() {
    zolt::log_flush();
    return read(log_);
  }
  // Fails the child with a line on standard error.
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n%s\n", what, log().c_str());
    std::_Exit(1);
  }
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

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

inline Child spawn(const std::function<int(int, int)>& body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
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
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
  return -1;
}

}  // namespace twoproc
