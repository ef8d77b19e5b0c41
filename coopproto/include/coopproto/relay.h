// The native co-op relay's bytes: the 32-byte hello a client writes first on
// every TCP connection, the 16-byte BVR1 records, the BRU1 datagrams, and the
// refusal codes with the texts and back-offs clients use. The runtime's
// transport is the client side, the launcher's relay the server side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coopproto {

inline constexpr uint16_t kCoopPort = 47600;   // a host's TCP links and UDP
inline constexpr uint16_t kRelayPort = 47610;  // a relay's TCP and UDP

inline constexpr size_t kRelayHelloSize = 32;
inline constexpr size_t kRelayRecordSize = 16;
inline constexpr size_t kRelayDatagramHeader = 16;
inline constexpr size_t kRelayDatagramMaxToClient = 4227;  // what a client takes
inline constexpr size_t kRelayDatagramMaxToRelay = 4608;   // what a relay takes
inline constexpr size_t kRelayForwardMinBody = 40;         // one whole BCU3 datagram
inline constexpr uint8_t kRelayUdpAsk = 0xC5;
inline constexpr uint8_t kRelayVersion = 1;

enum RelayHelloKind : uint8_t { kHelloOpenRoom = 1, kHelloVisit = 2, kHelloHostLink = 3 };

enum RelayRecordType : uint8_t {
  kRecReady = 1,
  kRecVisitor = 2,
  kRecVisitorLeft = 3,
  kRecRefused = 4,
  kRecKeepaliveAck = 5,
  kRecKeepalive = 6,
  kRecUdpToken = 197,
};

enum RelayDatagramType : uint8_t { kRduRegister = 1, kRduRegistered = 2, kRduForward = 3 };

struct RelayHello {
  uint8_t kind = 0;
  bool udp = false;  // the client asks for relay UDP on this link
  uint8_t room_id[16] = {};
  uint32_t visitor = 0;  // HOST_LINK only
  uint32_t ticket = 0;   // HOST_LINK only
};

struct RelayRecord {
  uint8_t type = 0;
  uint8_t code = 0;
  uint64_t payload = 0;  // bytes 8..15; as two u32, `first()` is bytes 8..11
  uint32_t first() const { return static_cast<uint32_t>(payload); }
  uint32_t second() const { return static_cast<uint32_t>(payload >> 32); }
  static uint64_t pair(uint32_t first, uint32_t second) {
    return static_cast<uint64_t>(second) << 32 | first;
  }
};

struct RelayDatagram {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint64_t token = 0;
  const uint8_t* body = nullptr;  // points into the decoded bytes
  size_t body_size = 0;
};

void relay_hello_encode(const RelayHello& hello, uint8_t (&out)[kRelayHelloSize]);
// False for fewer than 32 bytes, another magic, an unknown kind or version.
// `udp` is set only by the byte 0xC5; any other value of byte 6 reads as 0.
bool relay_hello_decode(const uint8_t* bytes, size_t size, RelayHello& out);

void relay_record_encode(const RelayRecord& rec, uint8_t (&out)[kRelayRecordSize]);
// Checks the size and the magic only: what an unknown type means depends on
// the link it came on.
bool relay_record_decode(const uint8_t* bytes, size_t size, RelayRecord& out);

// Header and body; returns the length written, or 0 when `cap` is too small
// or a FORWARD body is shorter than one BCU3 datagram.
size_t relay_datagram_encode(uint8_t type, uint8_t flags, uint64_t token, const uint8_t* body,
                             size_t body_size, uint8_t* out, size_t cap);
// False for another magic or type, REGISTER and REGISTERED of any length but
// 16, a FORWARD whose body is short, or more than `max_size` bytes.
bool relay_datagram_decode(const uint8_t* bytes, size_t size, size_t max_size, RelayDatagram& out);

struct RelayRefusal {
  uint8_t code;  // 1..7; unknown codes read as 6
  const char* text;
  uint32_t station_wait_ms;
  uint32_t host_wait_ms;
};
const RelayRefusal& relay_refusal(uint8_t code);

}  // namespace coopproto
