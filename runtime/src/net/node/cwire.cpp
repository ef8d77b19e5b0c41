/*
 * Builds and checks the bytes of the co-op protocol: framed TCP messages, UDP datagrams, and the
 * text record used for discovery. A received frame passes through cwire_frame_next, which delimits
 * it and checks its tag when the link is keyed, and its payload can then go to
 * cwire_check_payload. The functions keep no state of their own; the sequence numbers live in the
 * caller's CLinkAuth and advance with each keyed frame built or accepted, so both ends must handle
 * frames in the same order. Parsed frames and datagrams point into the caller's buffer, while the
 * record reader copies its values out.
 */
#include "net/node/cwire.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "net/node/cbytes.h"

namespace zolt::coop {

namespace {

// Opens the HELLO, WELCOME and challenge payloads; UDP datagrams carry their own four-byte marks.
constexpr uint8_t kCoopMagic[4] = {'B', 'C', 'P', '1'};

using bytes::get16;
using bytes::get32;
using bytes::get64;
using bytes::put16;
using bytes::put32;
using bytes::put64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes exactly 16 digits of either case and leaves *out alone on failure.
bool read_hex64(const char* p, size_t n, uint64_t* out) {
  if (n != 16) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = lower(p[i]);
    if (!is_hex(c)) return false;
    // Digits sort below letters, so one comparison picks the branch: '7' gives 7, 'b' gives 11.
    v = v << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  *out = v;
  return true;
}

// The smallest payload for a frame type and the reason reported when it is shorter. A row with min
// 0 may have a null text, because no size is below 0.
struct MinRow {
  uint8_t type;
  size_t min;
  const char* short_text;
};

constexpr MinRow kMinimum[] = {
    {kFrameHello, 23, "a short HELLO"},
    {kFrameWelcome, 32, "a short or bad WELCOME"},
    {kFrameScan, 0, nullptr},
    {kFrameScanResp, 25, "a short SCAN_RESP"},
    {kFrameJoin, kJoinSize, "a short JOIN"},
    {kFrameAccept, 1 + 8 + kNetworkInfoSize, "a short ACCEPT"},
    {kFrameRefuse, 4, "a short REFUSE"},
    {kFrameSync, kNetworkInfoSize, "a short SYNC"},
    {kFrameLeave, 0, nullptr},
    {kFrameKick, 0, nullptr},
    {kFrameData, kDgramHeader, "a bad frame length"},
    {kFramePing, 0, nullptr},
    {kFramePong, 0, nullptr},
    {kFrameChallenge, 22, "a bad room-code challenge"},
    {kFrameStationProof, 32, "no room-code proof"},
    {kFrameHostProof, 32, "no answer to the room-code proof"},
    {kFrameProofRefused, 0, nullptr},
    {kFrameRelayUdp, 0, nullptr},
};

const MinRow* min_row(uint8_t type) {
  for (const auto& r : kMinimum) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

}  // namespace

// Returns kParseMore until a whole frame is buffered. The outputs are set only on kParseFrame, and
// out->payload is valid only as long as buf is left in place.
int cwire_frame_next(const uint8_t* buf, size_t length, CLinkAuth* auth, CFrame* out, size_t* consumed) {
  if (length < 4) return kParseMore;
  const uint32_t l = get32(buf);
  const bool keyed = auth != nullptr && auth->keyed;
  // The length counts the type byte, payload and tag. A keyed frame must exceed kTagSize, or the
  // size subtraction below would wrap to a huge value. Testing this before waiting for the body
  // rejects an oversized length at once.
  if (l < 1 || l > kFrameMaxLength || (keyed && l <= kTagSize)) return kParseBadLength;
  if (length < 4 + static_cast<size_t>(l)) return kParseMore;
  const size_t tag = keyed ? kTagSize : 0;
  const uint8_t* payload = buf + kFrameHead;
  const size_t size = l - 1 - tag;
  if (keyed) {
    uint8_t expected[kTagSize];
    cauth_frame_tag(&auth->tcp_recv, auth->tcp_recv_seq, buf, payload, size, expected);
    const bool ok = cct_eq(expected, payload + size, kTagSize);
    cwipe(expected, sizeof expected);
    if (!ok) return kParseBadTag;
    // Advances only after a good tag, so a rejected frame leaves the receive sequence as it was.
    ++auth->tcp_recv_seq;
  }
  out->type = buf[4];
  out->payload = payload;
  out->size = size;
  *consumed = 4 + l;
  return kParseFrame;
}

// Returns the bytes written, or 0 if the frame is too long or does not fit; then neither out nor
// the send sequence has changed. A built keyed frame uses up a sequence number, so it has to be
// sent, and in build order.
size_t cwire_frame_build(uint8_t* out, size_t cap, uint8_t type, const uint8_t* payload, size_t size,
                         CLinkAuth* auth) {
  const bool keyed = auth != nullptr && auth->keyed;
  const size_t tag = keyed ? kTagSize : 0;
  const size_t l = 1 + size + tag;
  if (l > kFrameMaxLength || cap < 4 + l) return 0;
  put32(out, static_cast<uint32_t>(l));
  out[4] = type;
  // memmove lets the payload already lie in out, at or beyond the header; the header bytes are
  // written first and would overwrite anything placed there.
  if (size) std::memmove(out + kFrameHead, payload, size);
  if (keyed) {
    cauth_frame_tag(&auth->tcp_send, auth->tcp_send_seq, out, out + kFrameHead, size, out + kFrameHead + size);
    ++auth->tcp_send_seq;
  }
  return 4 + l;
}

// A room code raises the HELLO minimum. With alt, WELCOME needs only the magic and version (4 + 2
// bytes), and SCAN_RESP must also hold a NetworkInfo.
size_t cwire_min_payload(uint8_t type, bool room_code, bool alt) {
  switch (type) {
    case kFrameHello:
      return room_code ? 39 : 23;
    case kFrameWelcome:
      return alt ? 6 : 32;
    case kFrameScanResp:
      return alt ? 25 + kNetworkInfoSize : 25;
    default: {
      const MinRow* r = min_row(type);
      return r ? r->min : 0;
    }
  }
}

bool cwire_has_magic(const uint8_t* payload, size_t size) {
  return size >= 4 && std::memcmp(payload, kCoopMagic, 4) == 0;
}

// Does not look at the magic; 0 means the payload is too short to hold a version.
uint16_t cwire_version(const uint8_t* payload, size_t size) { return size >= 6 ? get16(payload + 4) : 0; }

// Returns null when the payload is acceptable, otherwise a fixed text giving the reason. Size
// tests come before the reads they protect, and types without a row in the table pass.
const char* cwire_check_payload(uint8_t type, const uint8_t* payload, size_t size, bool room_code) {
  switch (type) {
    case kFrameHello:
      if (!cwire_has_magic(payload, size)) return "no coop HELLO";
      if (size < cwire_min_payload(type, room_code, false)) return "a short HELLO";
      return nullptr;
    case kFrameWelcome:
      if (!cwire_has_magic(payload, size)) return "no coop WELCOME";
      if (size < 32 || !cwire_ident_ok(payload + 8)) return "a short or bad WELCOME";
      return nullptr;
    case kFrameScanResp:
      if (size < 25) return "a short SCAN_RESP";
      if (!cwire_ident_ok(payload + 1)) return "a SCAN_RESP with a bad build ID";
      // A nonzero first byte announces a NetworkInfo after the 25 bytes of flag and identity.
      if (payload[0] != 0 && size < 25 + kNetworkInfoSize) return "a short SCAN_RESP";
      return nullptr;
    case kFrameJoin:
      if (size < kJoinSize) return "a short JOIN";
      if (!cwire_ident_ok(payload + 90)) return "a JOIN with a bad build ID";
      return nullptr;
    case kFrameChallenge:
      if (size < 22 || !cwire_has_magic(payload, size) || get16(payload + 4) != kProtoRoom) {
        return "a bad room-code challenge";
      }
      return nullptr;
    default: {
      const MinRow* r = min_row(type);
      if (r != nullptr && size < r->min) return r->short_text;
      return nullptr;
    }
  }
}

// Passes on only the listed codes; a short payload or any other value becomes 0x86CB.
uint32_t cwire_refuse_code(const uint8_t* payload, size_t size) {
  if (size < 4) return 0x86CB;
  const uint32_t code = get32(payload);
  switch (code) {
    case 0x40CB:
    case 0x82CB:
    case 0x86CB:
    case 0xE2CB:
    case 0xE4CB:
    case 0x120CB:
      return code;
    default:
      return 0x86CB;
  }
}

// An empty payload means 3, and a value outside 1 to 6 becomes 6: 0 and 9 both give 6.
uint8_t cwire_kick_reason(const uint8_t* payload, size_t size) {
  if (size == 0) return 3;
  return payload[0] >= 1 && payload[0] <= 6 ? payload[0] : 6;
}

// Copies 16 characters without a terminator. A null or shorter build leaves 16 zero bytes, which
// cwire_ident_ok accepts.
void cwire_ident_write(uint8_t out[kIdentSize], const char* build, uint64_t mods) {
  std::memset(out, 0, 16);
  if (build != nullptr && std::strlen(build) >= 16) std::memcpy(out, build, 16);
  put64(out + 16, mods);
}

// The build part must be all zero or all lowercase hex, never a mixture; the eight mods bytes are
// not checked.
bool cwire_ident_ok(const uint8_t ident[kIdentSize]) {
  bool zero = true;
  bool hex = true;
  for (int i = 0; i < 16; ++i) {
    const uint8_t c = ident[i];
    zero = zero && c == 0;
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return zero || hex;
}

void cwire_dgram_write(uint8_t out[kDgramHeader], const CDgramHeader& h) {
  put32(out, h.src);
  put32(out + 4, h.dst);
  put16(out + 8, h.src_port);
  put16(out + 10, h.dst_port);
}

CDgramHeader cwire_dgram_read(const uint8_t in[kDgramHeader]) {
  return CDgramHeader{get32(in), get32(in + 4), get16(in + 8), get16(in + 10)};
}

// Returns 0 if the datagram does not fit or a room datagram has no key. The counter and tag exist
// only in the room form; otherwise both arguments are ignored.
size_t cwire_udp_build(uint8_t* out, size_t cap, uint16_t proto, uint8_t type, uint64_t token, uint64_t counter,
                       const uint8_t* body, size_t body_size, const CHmacKey* key) {
  const bool room = proto == kProtoRoom;
  const size_t head = room ? kUdpHeaderRoom : kUdpHeaderLan;
  const size_t total = head + body_size + (room ? kTagSize : 0);
  if (out == nullptr || cap < total || (room && key == nullptr)) return 0;
  std::memcpy(out, room ? "BCU3" : "BCU1", 4);
  out[4] = type;
  out[5] = out[6] = out[7] = 0;
  put64(out + 8, token);
  if (room) put64(out + 16, counter);
  if (body_size) std::memmove(out + head, body, body_size);
  // Comes last because the tag covers the finished header and body.
  if (room) cauth_udp_tag(key, out, head + body_size, out + head + body_size);
  return total;
}

// Checks only the layout. For a room datagram the tag is left out of body_size but not verified;
// that is the job of cwire_udp_verify.
bool cwire_udp_parse(const uint8_t* bytes, size_t size, uint16_t proto, CUdp* out) {
  const bool room = proto == kProtoRoom;
  const size_t head = room ? kUdpHeaderRoom : kUdpHeaderLan;
  const size_t least = head + (room ? kTagSize : 0);
  if (bytes == nullptr || size < least || size > kUdpRecvMax) return false;
  if (std::memcmp(bytes, room ? "BCU3" : "BCU1", 4) != 0) return false;
  if (bytes[4] < kUdpHello || bytes[4] > kUdpData) return false;
  out->type = bytes[4];
  out->token = get64(bytes + 8);
  out->counter = room ? get64(bytes + 16) : 0;
  out->body = bytes + head;
  out->body_size = size - least;
  return true;
}

bool cwire_udp_verify(const CHmacKey* key, const uint8_t* bytes, size_t size) {
  // Keeps size - kTagSize from wrapping.
  if (size < kUdpHeaderRoom + kTagSize) return false;
  uint8_t expected[kTagSize];
  cauth_udp_tag(key, bytes, size - kTagSize, expected);
  const bool ok = cct_eq(expected, bytes + size - kTagSize, kTagSize);
  cwipe(expected, sizeof expected);
  return ok;
}

int parse_dotted(const char* start, const char* end, uint32_t* out) {
  if (start == nullptr || end < start) return -1;
  uint32_t value = 0;
  const char* p = start;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return -1;
      ++p;
    }
    int digits = 0;
    uint32_t v = 0;
    // Reads at most four digits, so v cannot overflow and "1234" is seen as too long.
    while (p != end && *p >= '0' && *p <= '9' && digits < 4) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 3 || v > 255) return -1;
    value = value << 8 | v;
  }
  if (p != end) return -1;
  *out = value;
  return 0;
}

namespace {

// Writes a length byte and the text: "p=1" takes four bytes. An entry that does not fit is skipped
// whole and the offset stays put, so a later, shorter one may still go in.
size_t put_entry(uint8_t* out, size_t cap, size_t at, const char* text) {
  const size_t n = std::strlen(text);
  if (n > 255 || at + 1 + n > cap) return at;
  out[at] = static_cast<uint8_t>(n);
  std::memcpy(out + at + 1, text, n);
  return at + 1 + n;
}

void dotted(char* out, size_t cap, uint32_t a) {
  std::snprintf(out, cap, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

}  // namespace

size_t cdisc_txt_write(const CTxt& txt, uint8_t* out, size_t cap) {
  if (cap > kTxtWriteMax) cap = kTxtWriteMax;
  char entry[64];
  size_t at = 0;
  std::snprintf(entry, sizeof entry, "p=%u", txt.proto);
  at = put_entry(out, cap, at, entry);
  std::snprintf(entry, sizeof entry, "b=%s", txt.build[0] ? txt.build : "-");
  at = put_entry(out, cap, at, entry);
  // Padded to 16 digits because the reader accepts no other length.
  std::snprintf(entry, sizeof entry, "m=%016llx", static_cast<unsigned long long>(txt.mods));
  at = put_entry(out, cap, at, entry);
  if (txt.addr != 0) {
    char ip[16];
    dotted(ip, sizeof ip, txt.addr);
    std::snprintf(entry, sizeof entry, "a=%s", ip);
    at = put_entry(out, cap, at, entry);
  }
  if (txt.more_count > 0) {
    std::string_view sep = "";
    std::string text = "x=";
    for (int i = 0; i < txt.more_count && i < 3; ++i) {
      char ip[16];
      dotted(ip, sizeof ip, txt.more[i]);
      text += sep;
      text += ip;
      sep = ",";
    }
    at = put_entry(out, cap, at, text.c_str());
  }
  return at;
}

// Needs p, b and m; a and x are optional. Unknown keys are skipped, a repeated key takes the later
// valid value, and *out is written only if the whole record is accepted.
bool cdisc_txt_read(const uint8_t* bytes, size_t size, CTxt* out) {
  if (bytes == nullptr && size != 0) return false;
  if (size > kTxtReadMax) return false;
  CTxt t{};
  bool have_p = false, have_b = false, have_m = false;
  size_t at = 0;
  while (at < size) {
    const size_t n = bytes[at];
    // An entry running past the end rejects the record before its text is read.
    if (at + 1 + n > size) return false;
    const char* e = reinterpret_cast<const char*>(bytes + at + 1);
    at += 1 + n;
    if (n < 2 || e[1] != '=') continue;
    const char* v = e + 2;
    const size_t vn = n - 2;
    switch (e[0]) {
      case 'p': {
        if (vn < 1 || vn > 5) return false;
        uint32_t p = 0;
        for (size_t i = 0; i < vn; ++i) {
          if (v[i] < '0' || v[i] > '9') return false;
          p = p * 10 + static_cast<uint32_t>(v[i] - '0');
        }
        if (p < 1 || p > 65535) return false;
        t.proto = static_cast<uint16_t>(p);
        have_p = true;
        break;
      }
      case 'b':
        if (vn == 1 && v[0] == '-') {
          t.build[0] = '\0';
        } else {
          if (vn != 16) return false;
          for (size_t i = 0; i < 16; ++i) {
            if (!is_hex(v[i])) return false;
            t.build[i] = lower(v[i]);
          }
          t.build[16] = '\0';
        }
        have_b = true;
        break;
      case 'm':
        if (!read_hex64(v, vn, &t.mods)) return false;
        have_m = true;
        break;
      case 'a':
        if (parse_dotted(v, v + vn, &t.addr) != 0) return false;
        break;
      case 'x': {
        uint32_t found[3];
        int count = 0;
        bool ok = vn > 0;
        const char* p = v;
        const char* end = v + vn;
        while (ok && p <= end) {
          const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
          const char* stop = comma ? comma : end;
          uint32_t a = 0;
          if (count == 3 || parse_dotted(p, stop, &a) != 0) {
            ok = false;
            break;
          }
          found[count++] = a;
          if (!comma) break;
          p = comma + 1;
        }
        // A bad list, or one with more than three addresses, is dropped without failing the
        // record, unlike a bad a entry.
        if (ok) {
          std::memcpy(t.more, found, sizeof(uint32_t) * static_cast<size_t>(count));
          t.more_count = count;
        }
        break;
      }
      default:
        break;
    }
  }
  if (!have_p || !have_b || !have_m) return false;
  *out = t;
  return true;
}

}  // namespace zolt::coop
