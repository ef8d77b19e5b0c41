// The native co-op protocol's bytes between game processes: the TCP frame
// (5-byte head, payload, 16-byte tag once keyed), the payloads the transport
// must check, the 24-byte build identity, the BCU1 and BCU3 datagrams and
// the DNS-SD TXT record. Integers are little-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/node/cauth.h"

namespace zolt::coop {

enum CFrameType : uint8_t {
  kFrameHello = 1,
  kFrameWelcome = 2,
  kFrameScan = 3,
  kFrameScanResp = 4,
  kFrameJoin = 5,
  kFrameAccept = 6,
  kFrameRefuse = 7,
  kFrameSync = 8,
  kFrameLeave = 9,
  kFrameKick = 10,
  kFrameData = 11,
  kFramePing = 12,
  kFramePong = 13,
  kFrameChallenge = 32,
  kFrameStationProof = 33,
  kFrameHostProof = 34,
  kFrameProofRefused = 35,
  kFrameRelayUdp = 197,
};

inline constexpr size_t kFrameHead = 5;
inline constexpr uint32_t kFrameMaxLength = 16384;  // L: type, payload and tag
inline constexpr size_t kLinkInputMax = 24581;
inline constexpr size_t kLinkOutputMax = 4194304;
inline constexpr size_t kNetworkInfoSize = 1152;
inline constexpr size_t kIdentSize = 24;
inline constexpr size_t kDgramHeader = 12;
inline constexpr size_t kDgramPayloadMax = 4096;
inline constexpr size_t kJoinSize = 114;
inline constexpr uint16_t kProtoLan = 2;
inline constexpr uint16_t kProtoRoom = 3;

struct CFrame {
  uint8_t type;
  const uint8_t* payload;  // points into the parsed buffer
  size_t size;             // without the tag
};

enum CFrameParse { kParseMore = 0, kParseFrame = 1, kParseBadLength = -1, kParseBadTag = -2 };

// The next frame at the start of `buf`: kParseMore until a whole frame is
// there. On a keyed link (`auth` keyed) the tag is checked against the
// receive sequence, which moves on only when it verifies.
int cwire_frame_next(const uint8_t* buf, size_t length, CLinkAuth* auth, CFrame* out, size_t* consumed);

// Writes one frame, tagged and counted on a keyed link; the bytes written,
// or 0 when L would pass 16384 (nothing is sent) or `cap` is too small.
size_t cwire_frame_build(uint8_t* out, size_t cap, uint8_t type, const uint8_t* payload, size_t size,
                         CLinkAuth* auth);

// The smallest payload a type may carry. HELLO: 39 with a room code;
// WELCOME: 6 when the versions differ; SCAN_RESP: 1177 with a network.
size_t cwire_min_payload(uint8_t type, bool room_code, bool alt);
// Magic and size checks of a received payload: the malformed-input text, or
// null when it may be read. The HELLO version is compared by the caller
// before its length (a version mismatch is not malformed).
const char* cwire_check_payload(uint8_t type, const uint8_t* payload, size_t size, bool room_code);
bool cwire_has_magic(const uint8_t* payload, size_t size);
uint16_t cwire_version(const uint8_t* payload, size_t size);  // bytes 4..5, 0 when short

uint32_t cwire_refuse_code(const uint8_t* payload, size_t size);
uint8_t cwire_kick_reason(const uint8_t* payload, size_t size);

void cwire_ident_write(uint8_t out[kIdentSize], const char* build, uint64_t mods);
bool cwire_ident_ok(const uint8_t ident[kIdentSize]);

struct CDgramHeader {
  uint32_t src;
  uint32_t dst;
  uint16_t src_port;
  uint16_t dst_port;
};
void cwire_dgram_write(uint8_t out[kDgramHeader], const CDgramHeader& h);
CDgramHeader cwire_dgram_read(const uint8_t in[kDgramHeader]);

// BCU1 (protocol 2) and BCU3 (protocol 3) datagrams.
enum CUdpType : uint8_t { kUdpHello = 1, kUdpAck = 2, kUdpData = 3 };
inline constexpr size_t kUdpRecvMax = 4211;  // a receive of more is ignored
inline constexpr size_t kUdpHeaderLan = 16;
inline constexpr size_t kUdpHeaderRoom = 24;
struct CUdp {
  uint8_t type;
  uint64_t token;
  uint64_t counter;  // BCU3 only
  const uint8_t* body;
  size_t body_size;
};
// The bytes written, or 0 when `cap` is short. BCU3 needs the send key.
size_t cwire_udp_build(uint8_t* out, size_t cap, uint16_t proto, uint8_t type, uint64_t token, uint64_t counter,
                       const uint8_t* body, size_t body_size, const CHmacKey* key);
// False when the datagram is not one of ours (magic, type, size).
bool cwire_udp_parse(const uint8_t* bytes, size_t size, uint16_t proto, CUdp* out);
bool cwire_udp_verify(const CHmacKey* key, const uint8_t* bytes, size_t size);

// The DNS-SD TXT record of a LAN host.
struct CTxt {
  uint16_t proto;
  char build[17];  // 16 lower-case hex digits, or empty when unknown
  uint64_t mods;
  uint32_t addr;     // the preferred LAN address, 0 when absent
  uint32_t more[3];  // further LAN addresses
  int more_count;
};
inline constexpr size_t kTxtWriteMax = 200;
inline constexpr size_t kTxtReadMax = 1300;
size_t cdisc_txt_write(const CTxt& txt, uint8_t* out, size_t cap);
bool cdisc_txt_read(const uint8_t* bytes, size_t size, CTxt* out);

// A dotted IPv4 address (no host names), host order; -1 when not one.
int parse_dotted(const char* start, const char* end, uint32_t* out);

}  // namespace zolt::coop
