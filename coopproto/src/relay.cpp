/*
 * Encodes and decodes the three byte layouts spoken with the relay, and turns refusal codes into a
 * text and waiting times. Hellos and records have a fixed size and share one magic; datagrams vary
 * in length and have another, so the first four bytes keep the two families apart. Integers pass
 * through the put and get helpers, which fix the byte order whatever the host's own is. Nothing is
 * kept between calls: encoders fill the caller's buffer, and decoders write their result once the
 * checks have passed.
 */
#include "coopproto/relay.h"

#include <cstring>

namespace coopproto {

namespace {

constexpr uint8_t kRecordMagic[4] = {'B', 'V', 'R', '1'};
constexpr uint8_t kDatagramMagic[4] = {'B', 'R', 'U', '1'};

// Lowest byte first, one byte at a time, so `p` needs no alignment: 0x11223344 is stored as 44 33
// 22 11.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts from the highest byte, so each shift makes room for the next lower one.
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Rows must stay in code order without gaps, since relay_refusal indexes by code - 1. The two
// numbers are the station's and the host's wait in milliseconds.
constexpr RelayRefusal kRefusals[] = {
    {1, "no room with this code is open there (is the host hosting yet?)", 2000, 2000},
    {2, "a host already holds this room", 5000, 10000},
    {3, "the room is full", 5000, 5000},
    {4, "the relay is at one of its limits", 5000, 5000},
    {5, "the host did not answer through the relay in time", 2000, 2000},
    {6, "it refused the request", 5000, 5000},
    {7, "the room reached the relay's age or byte limit", 5000, 5000},
};

}  // namespace

void relay_hello_encode(const RelayHello& hello, uint8_t (&out)[kRelayHelloSize]) {
  // Zeroing first settles byte 7, and the visitor and ticket fields of kinds that do not fill
  // them.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, kRecordMagic, 4);
  out[4] = hello.kind;
  out[5] = kRelayVersion;
  out[6] = hello.udp && hello.kind != kHelloOpenRoom ? kRelayUdpAsk : 0;
  std::memcpy(out + 8, hello.room_id, 16);
  if (hello.kind == kHelloHostLink) {
    put32(out + 24, hello.visitor);
    put32(out + 28, hello.ticket);
  }
}

bool relay_hello_decode(const uint8_t* bytes, size_t size, RelayHello& out) {
  // A longer buffer is accepted and its tail ignored.
  if (bytes == nullptr || size < kRelayHelloSize) return false;
  if (std::memcmp(bytes, kRecordMagic, 4) != 0) return false;
  if (bytes[4] < kHelloOpenRoom || bytes[4] > kHelloHostLink) return false;
  if (bytes[5] != kRelayVersion) return false;
  // Byte 6 asks for relay UDP only when it is 197; a relay reads nothing else
  // into it, and byte 7 is not looked at.
  RelayHello h;
  h.kind = bytes[4];
  h.udp = bytes[6] == kRelayUdpAsk;
  std::memcpy(h.room_id, bytes + 8, 16);
  h.visitor = get32(bytes + 24);
  h.ticket = get32(bytes + 28);
  out = h;
  return true;
}

void relay_record_encode(const RelayRecord& rec, uint8_t (&out)[kRelayRecordSize]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, kRecordMagic, 4);
  out[4] = rec.type;
  out[5] = rec.code;
  put64(out + 8, rec.payload);
}

bool relay_record_decode(const uint8_t* bytes, size_t size, RelayRecord& out) {
  if (bytes == nullptr || size < kRelayRecordSize) return false;
  if (std::memcmp(bytes, kRecordMagic, 4) != 0) return false;
  // Type and code are handed on unchecked; the caller has to cope with values it does not know.
  out.type = bytes[4];
  out.code = bytes[5];
  out.payload = get64(bytes + 8);
  return true;
}

size_t relay_datagram_encode(uint8_t type, uint8_t flags, uint64_t token, const uint8_t* body,
                             size_t body_size, uint8_t* out, size_t cap) {
  if (type == kRduForward) {
    if (body == nullptr || body_size < kRelayForwardMinBody) return 0;
  } else {
    // Only a FORWARD carries a body; one passed with another type is dropped, not refused.
    body_size = 0;
  }
  const size_t total = kRelayDatagramHeader + body_size;
  if (out == nullptr || cap < total) return 0;
  std::memcpy(out, kDatagramMagic, 4);
  out[4] = type;
  out[5] = type == kRduRegistered ? static_cast<uint8_t>(flags & 1) : 0;
  out[6] = out[7] = 0;
  put64(out + 8, token);
  if (body_size) std::memcpy(out + kRelayDatagramHeader, body, body_size);
  return total;
}

bool relay_datagram_decode(const uint8_t* bytes, size_t size, size_t max_size, RelayDatagram& out) {
  if (bytes == nullptr || size < kRelayDatagramHeader || size > max_size) return false;
  if (std::memcmp(bytes, kDatagramMagic, 4) != 0) return false;
  const uint8_t type = bytes[4];
  if (type == kRduRegister || type == kRduRegistered) {
    if (size != kRelayDatagramHeader) return false;
  } else if (type == kRduForward) {
    if (size < kRelayDatagramHeader + kRelayForwardMinBody) return false;
  } else {
    return false;
  }
  out.type = type;
  out.flags = bytes[5];
  out.token = get64(bytes + 8);
  // Points into `bytes`, so it is valid only as long as the caller's buffer is.
  out.body = size > kRelayDatagramHeader ? bytes + kRelayDatagramHeader : nullptr;
  out.body_size = size - kRelayDatagramHeader;
  return true;
}

const RelayRefusal& relay_refusal(uint8_t code) {
  if (code >= 1 && code <= 7) return kRefusals[code - 1];
  // Index 5 is code 6, the general refusal, which also stands in for 0 and anything above 7.
  return kRefusals[5];
}

}  // namespace coopproto
