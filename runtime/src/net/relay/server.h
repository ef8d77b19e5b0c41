// The relay a hosting game runs inside itself: one TCP port and the same
// UDP port, up to 32 clients, rooms of up to 8 members, datagrams routed
// between members, LAN probe answers, and room-code guessing made costly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zolt::vnet {

struct RelayServerOptions {
  uint16_t port = 39660;  // TCP, and the UDP socket's number
  std::string password;   // empty: none asked
  std::string name = "Relay";
  std::string version = "zolt relay";
  bool udp = true;
  int32_t keepalive_timeout_ms = 15000;
  // Where the sockets are bound (host order); 0 is every address.
  uint32_t bind_ip = 0;
  // The clock of the address bans; empty is the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class RelayServer {
 public:
  struct Impl;

  // A running server, or null with `error` set; `in_use` tells a taken port.
  static std::unique_ptr<RelayServer> start(const RelayServerOptions& options, std::string* error, bool* in_use);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Closes every room and connection and joins every thread; once.
  void stop();
  uint16_t port() const;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace relay_detail {
// Runs the message handlers over `data` as the frames of two connections
// would arrive (frames alternate between them), with no socket: what a
// fuzzer drives. A frame of type 0 carries a UDP packet from the same
// connection's endpoint instead. Returns the number of frames handled.
size_t handle_stream(const uint8_t* data, size_t size);
}  // namespace relay_detail

}  // namespace zolt::vnet
