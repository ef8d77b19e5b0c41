// The native co-op protocol as a host, a station and a relay read it: TCP
// frames plain and tagged, the payload checks of every frame type, the BCU1
// and BCU3 datagrams, and the relay's BVR1 hello and records and BRU1
// datagrams. Nothing reads outside the bytes, and on a tagged link no frame
// or datagram with a changed byte is ever taken.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coopproto/relay.h"
#include "fuzz_runtime.h"
#include "net/node/cauth.h"
#include "net/node/cwire.h"

namespace {

using namespace zolt::coop;

// What went into one frame, with its own copy of the payload, so tagged_stream can compare it with
// the frame the receiver hands out at the same position.
struct Sent {
  uint8_t type;
  std::vector<uint8_t> payload;
};

// Both ends derive their keys from the same key and nonces, and only the last argument tells the
// host from the station. The values are fixed, so an input replays the same way each time.
void keyed_pair(CLinkAuth& station, CLinkAuth& host) {
  uint8_t key[32], sn[16], hn[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) sn[i] = static_cast<uint8_t>(i), hn[i] = static_cast<uint8_t>(0xF0 - i);
  std::memset(&station, 0, sizeof station);
  std::memset(&host, 0, sizeof host);
  cauth_link_keys(&station, key, sn, hn, false);
  cauth_link_keys(&host, key, sn, hn, true);
}

// Passing a null link reads the frames untagged. The walk ends at the first result that is not a
// whole frame, be it a refusal or too few bytes.
void plain_stream(const uint8_t* data, size_t size, bool room) {
  size_t at = 0;
  while (at < size) {
    CFrame f{};
    size_t used = 0;
    const int r = cwire_frame_next(data + at, size - at, nullptr, &f, &used);
    if (r != kParseFrame) return;
    // The payload must be a view into the input directly behind the head, and the frame must end
    // within the bytes that were offered.
    if (used < kFrameHead || used > size - at || f.payload != data + at + kFrameHead || f.size != used - kFrameHead)
      fuzz::finding();
    // A null return means the payload was accepted, so it must reach its type's minimum size; the
    // welcome and scan response types are exempt.
    if (cwire_check_payload(f.type, f.payload, f.size, room) == nullptr &&
        f.size < cwire_min_payload(f.type, room, false) && f.type != kFrameWelcome && f.type != kFrameScanResp)
      fuzz::finding();
    (void)cwire_version(f.payload, f.size);
    (void)cwire_refuse_code(f.payload, f.size);
    (void)cwire_kick_reason(f.payload, f.size);
    // The datagram reader is given no size, so the length has to be checked first.
    if (f.type == kFrameData && f.size >= kDgramHeader) (void)cwire_dgram_read(f.payload);
    at += used;
  }
}

// Frames the sender tags; one byte of the stream changed, when asked; the
// receiver must take exactly the frames before the change.
void tagged_stream(fuzz::Cursor& in) {
  CLinkAuth station, host;
  keyed_pair(station, host);
  std::vector<Sent> sent;
  std::vector<uint8_t> stream;
  std::vector<size_t> ends;
  // Place and mask are read before the frames, which use up the rest of the input. A zero mask or
  // a place past the stream's end leaves the stream intact.
  const size_t tamper_at = in.u16();
  const uint8_t tamper = in.u8();
  while (!in.empty() && sent.size() < 64) {
    Sent s;
    s.type = in.u8();
    size_t n = 0;
    const uint8_t* p = in.take(in.u16() % 600, &n);
    s.payload.assign(p, p + n);
    uint8_t frame[4 + kFrameMaxLength];
    const size_t len = cwire_frame_build(frame, sizeof frame, s.type, s.payload.data(), n, &station);
    if (len == 0) fuzz::finding();
    stream.insert(stream.end(), frame, frame + len);
    // Each entry is the offset just past its frame. With frames of 20 and 30 bytes the ends are 20
    // and 50: a change at 25 lets the first be taken, but taking the second is a finding.
    ends.push_back(stream.size());
    sent.push_back(std::move(s));
  }
  const bool changed = tamper != 0 && tamper_at < stream.size();
  if (changed) stream[tamper_at] ^= tamper;
  size_t at = 0, taken = 0;
  for (;;) {
    CFrame f{};
    size_t used = 0;
    const int r = cwire_frame_next(stream.data() + at, stream.size() - at, &host, &f, &used);
    if (r != kParseFrame) break;
    // The count is compared first, since it guards the indexing of both sent and ends.
    if (taken >= sent.size() || f.type != sent[taken].type || f.size != sent[taken].payload.size() ||
        (f.size && std::memcmp(f.payload, sent[taken].payload.data(), f.size) != 0))
      fuzz::finding();
    if (changed && tamper_at < ends[taken]) fuzz::finding();  // a changed frame was taken
    ++taken;
    at += used;
  }
  if (!changed && taken != sent.size()) fuzz::finding();
}

void datagrams(const uint8_t* data, size_t size) {
  CLinkAuth station, host;
  keyed_pair(station, host);
  for (uint16_t proto : {kProtoLan, kProtoRoom}) {
    CUdp u{};
    if (cwire_udp_parse(data, size, proto, &u)) {
      if (u.body < data || u.body + u.body_size > data + size) fuzz::finding();
      if (proto == kProtoRoom) (void)cwire_udp_verify(&host.udp_recv, data, size);
    }
  }
  // A datagram built with the send key verifies, and with any byte changed it does not.
  if (size < 3) return;
  // Two bytes give the place of the change and one its mask; what follows is the body, capped at
  // the largest payload. Three bytes exactly make an empty body.
  const size_t body = size - 3 < kDgramPayloadMax ? size - 3 : kDgramPayloadMax;
  uint8_t out[kUdpRecvMax + 64];
  const size_t n = cwire_udp_build(out, sizeof out, kProtoRoom, kUdpData, 7, 1, data + 3, body, &station.udp_send);
  if (n == 0) return;
  CUdp u{};
  if (!cwire_udp_parse(out, n, kProtoRoom, &u) || u.body_size != body || !cwire_udp_verify(&host.udp_recv, out, n))
    fuzz::finding();
  // High byte first, wrapped to the datagram: bytes 1 and 44 give 300, which in a 120-byte
  // datagram is offset 60.
  const size_t at = (size_t(data[0]) << 8 | data[1]) % n;
  // A zero mask would change nothing, and the datagram would rightly still verify.
  if (data[2] != 0) {
    out[at] ^= data[2];
    if (cwire_udp_verify(&host.udp_recv, out, n)) fuzz::finding();
  }
}

void relay_bytes(const uint8_t* data, size_t size) {
  coopproto::RelayHello h;
  if (coopproto::relay_hello_decode(data, size, h)) {
    uint8_t again[coopproto::kRelayHelloSize];
    coopproto::relay_hello_encode(h, again);
    coopproto::RelayHello back;
    if (!coopproto::relay_hello_decode(again, sizeof again, back) || back.kind != h.kind ||
        std::memcmp(back.room_id, h.room_id, 16) != 0)
      fuzz::finding();
  }
  // Only whole records are decoded; a shorter tail is left alone.
  for (size_t at = 0; at + coopproto::kRelayRecordSize <= size; at += coopproto::kRelayRecordSize) {
    coopproto::RelayRecord r;
    if (!coopproto::relay_record_decode(data + at, coopproto::kRelayRecordSize, r)) break;
    (void)coopproto::relay_refusal(r.code);
  }
  for (size_t max : {coopproto::kRelayDatagramMaxToClient, coopproto::kRelayDatagramMaxToRelay}) {
    coopproto::RelayDatagram d;
    if (!coopproto::relay_datagram_decode(data, size, max, d)) continue;
    // The body pointer is checked only when there is a body.
    if (size > max || (d.body_size && (d.body < data || d.body + d.body_size > data + size))) fuzz::finding();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low two bits pick the reader, and bit 2 sets the room flag for plain frames only: 4 reads
  // plain frames as a room, 5 runs the tagged stream.
  const uint8_t mode = data[0];
  switch (mode % 4) {
    case 0:
      plain_stream(data + 1, size - 1, (mode & 4) != 0);
      break;
    case 1: {
      fuzz::Cursor in(data + 1, size - 1);
      tagged_stream(in);
      break;
    }
    case 2:
      datagrams(data + 1, size - 1);
      break;
    default:
      relay_bytes(data + 1, size - 1);
      break;
  }
  return 0;
}
