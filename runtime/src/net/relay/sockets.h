// The small socket layer the relay code is written against, the `[net]
// server` text, the host's IPv4 addresses and the LAN search for relays.
// Handles are 64-bit; all ones means no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::vnet {

using Socket = uint64_t;
inline constexpr Socket kNoSocket = ~0ull;

// The socket layer's once-per-process start; false when it is unavailable.
bool sockets_up();

// Whether the descriptor becomes readable within `timeout_ms`; -1 on error.
int wait_readable(Socket s, int timeout_ms);

struct FoundRelay {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
  uint8_t open_rooms = 0;
  std::string name;
  bool operator==(const FoundRelay&) const = default;
};

struct LocalAddr {
  uint32_t ip = 0;    // host order
  uint32_t mask = 0;  // host order; 0 when the prefix length is unknown
  std::string name;
};

// "host" or "host:port", trimmed; the port defaults to 39660.
bool parse_server(std::string_view text, std::string* host, uint16_t* port);

std::vector<LocalAddr> local_ipv4();
// 255.255.255.255, 127.0.0.1 and each local address's directed broadcast.
std::vector<uint32_t> relay_search_targets(const std::vector<LocalAddr>& local);
std::vector<FoundRelay> discover_relays(uint16_t port, int timeout_ms);
// The same search sent only to `targets` (host order).
std::vector<FoundRelay> discover_relays_at(const std::vector<uint32_t>& targets, uint16_t port, int timeout_ms);

}  // namespace zolt::vnet

namespace zolt::tcp {

using vnet::Socket;

Socket dial(const std::string& host, uint16_t port, int connect_timeout_ms, int send_timeout_ms, std::string* error);
bool send_all(Socket s, const void* data, size_t size);
bool recv_all(Socket s, void* buffer, size_t size);
void shutdown(Socket s);
void close(Socket s);
uint32_t peer_ip(Socket s);

}  // namespace zolt::tcp

namespace zolt::udp {

using vnet::Socket;

// Connected to ip:port (host order).
Socket open(uint32_t ip, uint16_t port, int recv_timeout_ms, std::string* error);
bool send(Socket s, const void* data, size_t size);
// The length; 0 when nothing came in time; size + 1 for a larger packet; -1 on error.
int recv(Socket s, void* buffer, size_t size);
void close(Socket s);

}  // namespace zolt::udp
