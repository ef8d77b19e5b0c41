// The relay engine: the server side of the co-op relay. It pairs a visitor's
// TCP link with a data link of the room's host, copies bytes between them
// under per-link budgets and back-pressure, and carries the game's datagrams
// over UDP between the two ends of a pair. One object, driven in passes by
// one thread; it owns its sockets and fixed tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct pollfd;

namespace launcher {

struct RelayEngineOptions {
  std::uint64_t rooms = 64;
  std::uint64_t peers = 7;
  std::uint64_t links = 256;
  std::uint64_t new_links_per_second = 10;
  std::uint64_t lookups_per_minute = 60;
  std::uint64_t hello_timeout = 5000;   // ms
  std::uint64_t visitor_wait = 10000;   // ms
  std::uint64_t host_idle = 30000;      // ms
  std::uint64_t room_age = 12ull * 3600000;
  std::uint64_t room_bytes = 4096ull * 1048576;
  std::uint64_t link_rate = 256 * 1024;  // bytes a second
  std::function<void(std::string_view line)> log;
  std::int32_t links_per_address = 24;
  bool udp = true;
};

struct RelayCounts {
  std::uint64_t rooms = 0;
  std::uint64_t links = 0;
  std::uint64_t waiting = 0;
  std::uint64_t paired = 0;
  std::uint64_t rooms_opened = 0;
  std::uint64_t visitors_paired = 0;
  std::uint64_t bytes = 0;
  std::uint64_t refused = 0;
  std::uint64_t not_found = 0;
  std::uint64_t bad = 0;
  std::uint64_t expired = 0;
  std::uint64_t udp_pairs = 0;
  std::uint64_t udp_packets = 0;
  bool operator==(const RelayCounts&) const = default;
};

struct RelayEndpoint {
  std::uint32_t ipv4 = 0;  // host order
  std::uint16_t port = 0;
};

// Test seams; the defaults are the monotonic clock and /dev/urandom.
struct RelayEngineSeams {
  // Milliseconds on a monotonic clock; only differences are used.
  std::function<std::uint64_t()> clock_ms;
  // Fills the buffer; false when the device cannot.
  std::function<bool(std::uint8_t* out, std::size_t size)> random;
  // The readiness wait, with poll's arguments (benchmarks shorten it).
  std::function<int(pollfd* fds, unsigned long count, int timeout_ms)> wait;
};

class RelayEngine;

struct RelayEngineDeleter {
  void operator()(RelayEngine* engine) const;
};
using RelayEnginePtr = std::unique_ptr<RelayEngine, RelayEngineDeleter>;

// Binds TCP (and UDP when asked) on `listen`; the error is the system's text.
Result<RelayEnginePtr> open_relay_engine(RelayEndpoint listen, RelayEngineOptions options,
                                         RelayEngineSeams seams = {});

// One pass; false when the readiness wait failed (not for an interruption).
bool run_relay_loop(RelayEngine& engine);

RelayCounts relay_counts(const RelayEngine& engine);
RelayEndpoint relay_bound_address(const RelayEngine& engine);
bool relay_udp_open(const RelayEngine& engine);
// Bytes waiting in every link's output queue together.
std::size_t relay_queued_bytes(const RelayEngine& engine);

// "a.b.c.d" of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t ipv4);

// Fills the buffer from /dev/urandom; false when it cannot.
bool read_urandom(std::uint8_t* out, std::size_t size);
// Four bytes of it; 0 when the read fails.
std::uint32_t random_u32();

}  // namespace launcher
