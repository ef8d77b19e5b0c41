/*
 * Turns relay messages, UDP packets and LAN discovery packets into little-endian bytes and back.
 * On the stream a frame is a four-byte length, a type byte and the fields: encode builds the whole
 * frame, FrameReader::next takes the head off again, and decode gets just the bytes after the
 * type. One fields list per message serves both directions, so the two cannot drift apart. Reads
 * do not report failure one by one; In remembers the first short read, and decode_fields judges
 * the message once at the end. UDP and LAN packets carry no frame length, as the datagram's own
 * size bounds them, and are laid out by hand.
 */
#include "net/wire.h"

#include <algorithm>
#include <cstring>

namespace zolt::vnet::wire {

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Starts at the highest byte and shifts down to p[0], so the bytes 34 12 give 0x1234. The caller
// must have checked that n bytes are there; n is at most 8.
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool datagram_fits(const Datagram& d) { return d.payload.size() <= kMaxPayload; }

}  // namespace

// Gives a count of bytes, not characters. text[cut] is the first byte to be dropped; while it is a
// continuation byte (10xxxxxx) the cut would split a character, so it moves back. With "a" plus a
// two-byte character and a limit of 2, the cut goes from 2 to 1 and just "a" stays.
size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The four zero bytes hold the place of the length until finish() knows it. The type follows at
// index 4, so the first field begins at index 5.
Out::Out(uint8_t type) {
  bytes_.reserve(64);
  bytes_.assign(4, 0);
  bytes_.push_back(type);
}
void Out::u16(uint16_t v) { put16(bytes_, v); }
void Out::u32(uint32_t v) { put32(bytes_, v); }
void Out::u64(uint64_t v) { put64(bytes_, v); }
void Out::blob(const uint8_t* data, size_t size) {
  u16(static_cast<uint16_t>(size));
  raw(data, size);
}
// Text over the limit is shortened, not refused, and never in the middle of a character. The
// length byte counts what was kept.
void Out::str(std::string_view text, size_t limit) {
  const size_t n = utf8_cut(text, std::min(limit, kMaxShortString));
  u8(static_cast<uint8_t>(n));
  raw(reinterpret_cast<const uint8_t*>(text.data()), n);
}
// The length covers the type and the fields but not its own four bytes: a message with a single
// u32 takes 9 bytes and has length 5. The result refers to this object's own buffer, so it must be
// moved or copied out before the Out goes away.
std::vector<uint8_t>& Out::finish() {
  const uint32_t length = static_cast<uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(length >> (8 * i));
  return bytes_;
}

// Comparing with the remaining size, rather than adding n to pos_, cannot overflow. A failure
// sticks: after one short read even a take(0) fails, so later fields come out as zero or empty
// instead of being read from the wrong place.
bool In::take(size_t n) {
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  pos_ += n;
  return true;
}
// take() has already moved pos_ past the value, hence the look back by its size here and in the
// readers below.
uint8_t In::u8() { return take(1) ? data_[pos_ - 1] : 0; }
uint16_t In::u16() { return take(2) ? static_cast<uint16_t>(get_le(data_ + pos_ - 2, 2)) : 0; }
uint32_t In::u32() { return take(4) ? static_cast<uint32_t>(get_le(data_ + pos_ - 4, 4)) : 0; }
uint64_t In::u64() { return take(8) ? get_le(data_ + pos_ - 8, 8) : 0; }
// If the length itself cannot be read, n is 0 and take(0) still fails, so the result is empty and
// the error stays recorded.
std::vector<uint8_t> In::blob() {
  const uint16_t n = u16();
  if (!take(n)) return {};
  return {data_ + pos_ - n, data_ + pos_};
}
std::string In::str() {
  const uint8_t n = u8();
  if (!take(n)) return {};
  return {reinterpret_cast<const char*>(data_ + pos_ - n), n};
}

namespace {

// Each message's fields are listed once, in wire order, by a `fields`
// overload; a Writer runs the list to encode and a Reader to decode.
struct Writer {
  Out& out;
  void u8(uint8_t v) { out.u8(v); }
  void u16(uint16_t v) { out.u16(v); }
  void u32(uint32_t v) { out.u32(v); }
  void u64(uint64_t v) { out.u64(v); }
  template <size_t N>
  void raw(const std::array<uint8_t, N>& a) {
    out.raw(a);
  }
  void blob(const std::vector<uint8_t>& v) { out.blob(v); }
  void str(const std::string& text, size_t limit = kMaxShortString) { out.str(text, limit); }
  template <class T>
  void list(const std::vector<T>& items);
};

// Lengths and limits are checked after the whole list is read (`valid`).
struct Reader {
  In& in;
  void u8(uint8_t& v) { v = in.u8(); }
  void u16(uint16_t& v) { v = in.u16(); }
  void u32(uint32_t& v) { v = in.u32(); }
  void u64(uint64_t& v) { v = in.u64(); }
  template <size_t N>
  void raw(std::array<uint8_t, N>& a) {
    a = in.template raw<N>();
  }
  void blob(std::vector<uint8_t>& v) { v = in.blob(); }
  // The limit is accepted so that the same fields list compiles for both directions, but it is
  // ignored. An overlong nickname is read whole and then refused by valid().
  void str(std::string& text, size_t = 0) { text = in.str(); }
  template <class T>
  void list(std::vector<T>& items);
};

// The order of the calls in these overloads is the wire format. Moving, adding or removing one
// changes encoding and decoding together, and breaks exchange with a peer built from the old list.
template <class F>
void fields(F& f, RoomNode& n) {
  f.u8(n.node);
  f.u32(n.ip);
  f.raw(n.mac);
  f.str(n.name);
}
template <class F>
void fields(F& f, Room& r) {
  f.u32(r.room_id);
  f.u64(r.comm_id);
  f.u16(r.scene_id);
  f.u16(r.game_version);
  f.u8(r.max_nodes);
  f.u8(r.security_mode);
  f.list(r.nodes);
  f.blob(r.advertise);
}
// Without with_source_ip the address is neither written nor read, and a decoded datagram's src_ip
// stays as it was constructed. That is the client's form; the relay's form carries it.
template <class F>
void fields(F& f, Datagram& d, bool with_source_ip) {
  if (with_source_ip) f.u32(d.src_ip);
  f.u16(d.src_port);
  f.u32(d.dst_ip);
  f.u16(d.dst_port);
  f.blob(d.payload);
}

// Client to relay.
template <class F>
void fields(F& f, Hello& m) {
  f.u16(m.version);
  f.str(m.build);
  f.str(m.nickname, kMaxNickname);
  f.str(m.password);
}
template <class F>
void fields(F& f, Scan& m) {
  f.u64(m.comm_id);
  f.u16(m.scene_id);
  f.raw(m.room_key);
}
template <class F>
void fields(F& f, Create& m) {
  f.u64(m.comm_id);
  f.u16(m.scene_id);
  f.u16(m.game_version);
  f.u8(m.max_nodes);
  f.u8(m.security_mode);
  f.raw(m.passphrase);
  f.raw(m.room_key);
  f.blob(m.advertise);
}
template <class F>
void fields(F& f, Join& m) {
  f.u32(m.room_id);
  f.u16(m.game_version);
  f.raw(m.passphrase);
  f.raw(m.room_key);
}
template <class F>
void fields(F&, Leave&) {}
template <class F>
void fields(F& f, SetAdvertise& m) {
  f.blob(m.advertise);
}
template <class F>
void fields(F& f, Reject& m) {
  f.u32(m.ip);
}
template <class F>
void fields(F& f, SendDatagram& m) {
  fields(f, m.datagram, false);
}
template <class F>
void fields(F& f, Ping& m) {
  f.u32(m.counter);
}
template <class F>
void fields(F& f, UdpMode& m) {
  f.u8(m.on);
}

// Relay to client.
template <class F>
void fields(F& f, Welcome& m) {
  f.u32(m.client_id);
  f.str(m.version);
}
template <class F>
void fields(F& f, Error& m) {
  f.u16(m.code);
  f.str(m.sentence);
}
template <class F>
void fields(F& f, ScanResult& m) {
  f.list(m.rooms);
}
template <class F>
void fields(F& f, Joined& m) {
  f.u32(m.room_id);
  f.u32(m.ip);
  f.u8(m.node);
}
template <class F>
void fields(F& f, RoomState& m) {
  fields(f, m.room);
}
template <class F>
void fields(F& f, ForwardDatagram& m) {
  fields(f, m.datagram, true);
}
template <class F>
void fields(F& f, Left& m) {
  f.u16(m.reason);
}
template <class F>
void fields(F& f, Pong& m) {
  f.u32(m.counter);
}
template <class F>
void fields(F& f, UdpGrant& m) {
  f.u64(m.token);
  f.u16(m.port);
}

template <class T>
void Writer::list(const std::vector<T>& items) {
  u8(static_cast<uint8_t>(items.size()));
  // The writer only reads what the list names.
  for (const T& item : items) fields(*this, const_cast<T&>(item));
}
// Items are appended as they are read, with no space set aside for the announced count. If the
// count says 200 but the bytes hold two items, the third read fails, the loop ends and the
// half-read item is not added. The failure stays in the In, so decode_fields drops the whole
// message.
template <class T>
void Reader::list(std::vector<T>& items) {
  const uint8_t count = in.u8();
  for (uint8_t i = 0; i < count && in.ok(); ++i) {
    T item;
    fields(*this, item);
    if (!in.ok()) break;
    items.push_back(std::move(item));
  }
}

// The limits a decoded message must keep beyond its fields' own lengths.
template <class M>
bool valid(const M&) {
  // Overload resolution prefers the plain functions below to this template, so a message without
  // its own check passes here.
  return true;
}
bool valid(const Hello& m) { return m.nickname.size() <= kMaxNickname; }
// A room for zero nodes is refused as well as one for too many.
bool valid(const Create& m) {
  return m.max_nodes >= 1 && m.max_nodes <= kMaxNodes && m.advertise.size() <= kMaxAdvertise;
}
bool valid(const SetAdvertise& m) { return m.advertise.size() <= kMaxAdvertise; }
bool valid(const SendDatagram& m) { return datagram_fits(m.datagram); }
bool valid(const ForwardDatagram& m) { return datagram_fits(m.datagram); }

// fields takes its message by mutable reference because Reader assigns through it. The cast is
// sound as Writer's members take values or const references and change nothing.
template <class M>
std::vector<uint8_t> encode_fields(const M& m) {
  Out o(M::kType);
  Writer w{o};
  fields(w, const_cast<M&>(m));
  // finish() returns a reference to a member, so without the move the whole buffer would be
  // copied.
  return std::move(o.finish());
}

// p starts after the type byte. Fields are read without checks in between, so m may hold zeros
// until the test below; it must come before any use of m.
template <class M>
std::optional<M> decode_fields(const uint8_t* p, size_t n) {
  In in(p, n);
  M m;
  Reader r{in};
  fields(r, m);
  if (!in.done() || !valid(m)) return std::nullopt;
  return m;
}

}  // namespace

// Writes the bare fields with no frame of their own, so that a room can be nested in a larger
// message.
void write_room(Out& out, const Room& room) {
  Writer w{out};
  fields(w, const_cast<Room&>(room));
}

// Short input still returns a Room, partly filled; the caller has to ask the In whether the reads
// succeeded.
Room read_room(In& in) {
  Room room;
  Reader r{in};
  fields(r, room);
  return room;
}

std::vector<uint8_t> encode(const Hello& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Scan& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Create& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Join& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Leave& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const SetAdvertise& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Reject& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const SendDatagram& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Ping& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const UdpMode& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Welcome& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Error& m) { return encode_fields(m); }
// Rooms are listed while they fit one frame, 255 at the most.
std::vector<uint8_t> encode(const ScanResult& m) {
  // Built by hand because the plain fields list would write the rooms without regard to the frame
  // limit.
  Out o(ScanResult::kType);
  o.u8(0);  // the count, set below
  uint8_t count = 0;
  for (const Room& room : m.rooms) {
    if (count == 255) break;
    // A scratch buffer to learn the record's size before committing to it. Its five head bytes,
    // length and type, are skipped, so the type 0 is never sent.
    Out one(0);
    write_room(one, room);
    const std::vector<uint8_t>& record = one.finish();
    const size_t record_size = record.size() - 5;
    // The 4 taken off is the length prefix, which the frame limit does not count. The first room
    // that does not fit ends the list, even if a smaller one follows.
    if (o.size() - 4 + record_size > kMaxFrameLength) break;
    o.raw(record.data() + 5, record_size);
    ++count;
  }
  std::vector<uint8_t>& bytes = o.finish();
  // Index 5 is the count byte written first, after four length bytes and the type. Overwriting it
  // leaves the frame length right.
  bytes[5] = count;
  return std::move(bytes);
}
std::vector<uint8_t> encode(const Joined& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const RoomState& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const ForwardDatagram& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Left& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const Pong& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const UdpGrant& m) { return encode_fields(m); }

template <class T>
std::optional<T> decode(const uint8_t* payload, size_t size) {
  return decode_fields<T>(payload, size);
}
// The template's body is in this source file, so other files can link only to the types
// instantiated here. A new message needs its own line.
template std::optional<Hello> decode<Hello>(const uint8_t*, size_t);
template std::optional<Scan> decode<Scan>(const uint8_t*, size_t);
template std::optional<Create> decode<Create>(const uint8_t*, size_t);
template std::optional<Join> decode<Join>(const uint8_t*, size_t);
template std::optional<Leave> decode<Leave>(const uint8_t*, size_t);
template std::optional<SetAdvertise> decode<SetAdvertise>(const uint8_t*, size_t);
template std::optional<Reject> decode<Reject>(const uint8_t*, size_t);
template std::optional<SendDatagram> decode<SendDatagram>(const uint8_t*, size_t);
template std::optional<Ping> decode<Ping>(const uint8_t*, size_t);
template std::optional<UdpMode> decode<UdpMode>(const uint8_t*, size_t);
template std::optional<Welcome> decode<Welcome>(const uint8_t*, size_t);
template std::optional<Error> decode<Error>(const uint8_t*, size_t);
template std::optional<ScanResult> decode<ScanResult>(const uint8_t*, size_t);
template std::optional<Joined> decode<Joined>(const uint8_t*, size_t);
template std::optional<RoomState> decode<RoomState>(const uint8_t*, size_t);
template std::optional<ForwardDatagram> decode<ForwardDatagram>(const uint8_t*, size_t);
template std::optional<Left> decode<Left>(const uint8_t*, size_t);
template std::optional<Pong> decode<Pong>(const uint8_t*, size_t);
template std::optional<UdpGrant> decode<UdpGrant>(const uint8_t*, size_t);

// Yields at most one frame per call, so the caller repeats until it gets none. Then the partial
// frame stays buffered for the next feed; type and payload are written only when a frame is
// returned.
FrameReader::Next FrameReader::next(uint8_t& type, std::vector<uint8_t>& payload) {
  if (broken_) return Next::broken;
  const size_t have = buffer_.size() - pos_;
  if (have < 4) return Next::none;
  const uint32_t length = static_cast<uint32_t>(get_le(buffer_.data() + pos_, 4));
  // Checked before waiting for the body, so a bad length is refused from its four bytes alone.
  // There is no way to find the next frame's start after that, so the reader stays broken.
  if (!frame_length_ok(length)) {
    broken_ = true;
    buffer_.clear();
    pos_ = 0;
    return Next::broken;
  }
  if (have - 4 < length) return Next::none;
  const uint8_t* frame = buffer_.data() + pos_ + 4;
  type = frame[0];
  // The length includes the type byte: length 5 means one type byte and four of payload. The copy
  // must come before the clean-up below, which invalidates frame.
  payload.assign(frame + 1, frame + length);
  pos_ += 4 + length;
  // Drop consumed bytes once they outweigh what is left, so feeding stays linear.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > buffer_.size() / 2) {
    // With 100 bytes buffered and 60 consumed, 40 are moved to drop 60; with 40 consumed nothing
    // moves yet. A move therefore costs less than the bytes it frees.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return Next::frame;
}

// UDP path.

namespace {

// extra only sizes the reservation; the callers append those bytes themselves.
std::vector<uint8_t> udp_head(uint8_t kind, uint64_t token, size_t extra) {
  std::vector<uint8_t> b;
  b.reserve(kUdpMinSize + extra);
  b.push_back(kind);
  put64(b, token);
  return b;
}

}  // namespace

std::vector<uint8_t> udp_probe(uint64_t token) { return udp_head(kUdpProbe, token, 0); }
std::vector<uint8_t> udp_probe_answer(uint64_t token) { return udp_head(kUdpProbeAnswer, token, 0); }

// The 8 is source port, destination address and destination port (2 + 4 + 2). The payload has no
// length, being all that remains of the packet.
std::vector<uint8_t> udp_send(uint64_t token, const Datagram& d) {
  std::vector<uint8_t> b = udp_head(kUdpSend, token, 8 + d.payload.size());
  put16(b, d.src_port);
  put32(b, d.dst_ip);
  put16(b, d.dst_port);
  b.insert(b.end(), d.payload.begin(), d.payload.end());
  return b;
}

// Four bytes more than udp_send, for the source address in front.
std::vector<uint8_t> udp_forward(uint64_t token, const Datagram& d) {
  std::vector<uint8_t> b = udp_head(kUdpForward, token, 12 + d.payload.size());
  put32(b, d.src_ip);
  put16(b, d.src_port);
  put32(b, d.dst_ip);
  put16(b, d.dst_port);
  b.insert(b.end(), d.payload.begin(), d.payload.end());
  return b;
}

// The token is handed back as read, not compared with anything; matching it to a session is up to
// the caller.
std::optional<UdpPacket> udp_read(const uint8_t* data, size_t size) {
  if (size < kUdpMinSize || size > kUdpMaxSize) return std::nullopt;
  UdpPacket p;
  p.kind = data[0];
  p.token = get_le(data + 1, 8);
  const uint8_t* rest = data + kUdpMinSize;
  size_t left = size - kUdpMinSize;
  switch (p.kind) {
    case kUdpProbe:
    case kUdpProbeAnswer:
      // Probes carry nothing after the token, so extra bytes make them invalid.
      if (left != 0) return std::nullopt;
      return p;
    case kUdpSend:
      // Exactly 8 bytes left is valid and gives an empty payload.
      if (left < 8) return std::nullopt;
      p.datagram.src_port = static_cast<uint16_t>(get_le(rest, 2));
      p.datagram.dst_ip = static_cast<uint32_t>(get_le(rest + 2, 4));
      p.datagram.dst_port = static_cast<uint16_t>(get_le(rest + 6, 2));
      rest += 8;
      left -= 8;
      break;
    case kUdpForward:
      if (left < 12) return std::nullopt;
      p.datagram.src_ip = static_cast<uint32_t>(get_le(rest, 4));
      p.datagram.src_port = static_cast<uint16_t>(get_le(rest + 4, 2));
      p.datagram.dst_ip = static_cast<uint32_t>(get_le(rest + 6, 4));
      p.datagram.dst_port = static_cast<uint16_t>(get_le(rest + 10, 2));
      rest += 12;
      left -= 12;
      break;
    default:
      return std::nullopt;
  }
  if (left > kMaxPayload) return std::nullopt;
  p.datagram.payload.assign(rest, rest + left);
  return p;
}

// LAN discovery.

namespace {

constexpr char kProbeText[] = "BRVDISC1";
constexpr char kAnswerText[] = "BRVHOST1";
// Text 8, nonce 8, port 2, open rooms 1, name length 1.
constexpr size_t kAnswerHead = 20;

// Compares the top bits of two addresses held as numbers: for 12 bits, 0xAC140101 and 0xAC100000
// both shift to 0xAC1 and match, while 0xAC200001 gives 0xAC2. bits must be 1 to 31, as a shift by
// 32 is undefined.
bool in_net(uint32_t ip, uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); }

}  // namespace

// The rest of the packet stays zero; the padding is needed because lan_probe_read accepts this
// exact size only.
std::vector<uint8_t> lan_probe(const Nonce& nonce) {
  std::vector<uint8_t> b(kLanProbeSize, 0);
  std::memcpy(b.data(), kProbeText, 8);
  std::memcpy(b.data() + 8, nonce.data(), nonce.size());
  return b;
}

// Accepts the private, link-local and loopback IPv4 ranges and nothing else.
bool lan_source_allowed(uint32_t ip) {
  return in_net(ip, 0x0A000000u, 8) || in_net(ip, 0xAC100000u, 12) || in_net(ip, 0xA9FE0000u, 16) ||
         in_net(ip, 0xC0A80000u, 16) || in_net(ip, 0x7F000000u, 8);
}

std::optional<Nonce> lan_probe_read(const uint8_t* data, size_t size, uint32_t source_ip) {
  // The size test comes first so that the compare and the copy below stay inside the packet.
  if (size != kLanProbeSize || std::memcmp(data, kProbeText, 8) != 0 || !lan_source_allowed(source_ip))
    return std::nullopt;
  Nonce nonce;
  std::memcpy(nonce.data(), data + 8, nonce.size());
  return nonce;
}

std::vector<uint8_t> lan_answer(const Nonce& nonce, uint16_t tcp_port, size_t open_rooms, std::string_view name) {
  const size_t n = utf8_cut(name, kLanMaxName);
  std::vector<uint8_t> b(kAnswerText, kAnswerText + 8);
  b.insert(b.end(), nonce.begin(), nonce.end());
  put16(b, tcp_port);
  // Capped instead of wrapped: 300 open rooms are sent as 255, where a bare cast would give 44.
  b.push_back(static_cast<uint8_t>(std::min<size_t>(open_rooms, 255)));
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(n));
  return b;
}

std::optional<LanAnswer> lan_answer_read(const uint8_t* data, size_t size, const Nonce& nonce) {
  if (size < kAnswerHead || size > kLanProbeSize) return std::nullopt;
  // The nonce ties an answer to the probe that asked; one meant for another probe is dropped.
  if (std::memcmp(data, kAnswerText, 8) != 0 || std::memcmp(data + 8, nonce.data(), nonce.size()) != 0)
    return std::nullopt;
  LanAnswer a;
  a.port = static_cast<uint16_t>(get_le(data + 16, 2));
  a.open_rooms = data[18];
  const uint8_t n = data[19];
  // The name must fill the packet exactly: a 5-byte name needs 25 bytes, no more and no fewer.
  // Port 0 is refused since nobody can connect to it.
  if (kAnswerHead + n != size || a.port == 0) return std::nullopt;
  a.name.assign(reinterpret_cast<const char*>(data + kAnswerHead), n);
  return a;
}

}  // namespace zolt::vnet::wire
