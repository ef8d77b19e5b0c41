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
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

template <class T>
std::optional<T> finished(const In& in, T&& value) {
  if (!in.done()) return std::nullopt;
  return std::move(value);
}

bool datagram_fits(const Datagram& d) { return d.payload.size() <= kMaxPayload; }

}  // namespace

size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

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
void Out::str(std::string_view text, size_t limit) {
  const size_t n = utf8_cut(text, std::min(limit, kMaxShortString));
  u8(static_cast<uint8_t>(n));
  raw(reinterpret_cast<const uint8_t*>(text.data()), n);
}
std::vector<uint8_t>& Out::finish() {
  const uint32_t length = static_cast<uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(length >> (8 * i));
  return bytes_;
}

bool In::take(size_t n) {
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  pos_ += n;
  return true;
}
uint8_t In::u8() { return take(1) ? data_[pos_ - 1] : 0; }
uint16_t In::u16() { return take(2) ? static_cast<uint16_t>(get_le(data_ + pos_ - 2, 2)) : 0; }
uint32_t In::u32() { return take(4) ? static_cast<uint32_t>(get_le(data_ + pos_ - 4, 4)) : 0; }
uint64_t In::u64() { return take(8) ? get_le(data_ + pos_ - 8, 8) : 0; }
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

void write_room(Out& out, const Room& room) {
  out.u32(room.room_id);
  out.u64(room.comm_id);
  out.u16(room.scene_id);
  out.u16(room.game_version);
  out.u8(room.max_nodes);
  out.u8(room.security_mode);
  out.u8(static_cast<uint8_t>(room.nodes.size()));
  for (const RoomNode& n : room.nodes) {
    out.u8(n.node);
    out.u32(n.ip);
    out.raw(n.mac);
    out.str(n.name);
  }
  out.blob(room.advertise);
}

Room read_room(In& in) {
  Room room;
  room.room_id = in.u32();
  room.comm_id = in.u64();
  room.scene_id = in.u16();
  room.game_version = in.u16();
  room.max_nodes = in.u8();
  room.security_mode = in.u8();
  const uint8_t count = in.u8();
  for (uint8_t i = 0; i < count && in.ok(); ++i) {
    RoomNode n;
    n.node = in.u8();
    n.ip = in.u32();
    n.mac = in.raw<6>();
    n.name = in.str();
    if (!in.ok()) break;
    room.nodes.push_back(std::move(n));
  }
  room.advertise = in.blob();
  return room;
}

// Client to relay.

std::vector<uint8_t> encode(const Hello& m) {
  Out o(Hello::kType);
  o.u16(m.version);
  o.str(m.build);
  o.str(m.nickname, kMaxNickname);
  o.str(m.password);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Scan& m) {
  Out o(Scan::kType);
  o.u64(m.comm_id);
  o.u16(m.scene_id);
  o.raw(m.room_key);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Create& m) {
  Out o(Create::kType);
  o.u64(m.comm_id);
  o.u16(m.scene_id);
  o.u16(m.game_version);
  o.u8(m.max_nodes);
  o.u8(m.security_mode);
  o.raw(m.passphrase);
  o.raw(m.room_key);
  o.blob(m.advertise);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Join& m) {
  Out o(Join::kType);
  o.u32(m.room_id);
  o.u16(m.game_version);
  o.raw(m.passphrase);
  o.raw(m.room_key);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Leave&) { return std::move(Out(Leave::kType).finish()); }
std::vector<uint8_t> encode(const SetAdvertise& m) {
  Out o(SetAdvertise::kType);
  o.blob(m.advertise);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Reject& m) {
  Out o(Reject::kType);
  o.u32(m.ip);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const SendDatagram& m) {
  Out o(SendDatagram::kType);
  o.u16(m.datagram.src_port);
  o.u32(m.datagram.dst_ip);
  o.u16(m.datagram.dst_port);
  o.blob(m.datagram.payload);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Ping& m) {
  Out o(Ping::kType);
  o.u32(m.counter);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const UdpMode& m) {
  Out o(UdpMode::kType);
  o.u8(m.on);
  return std::move(o.finish());
}

// Relay to client.

std::vector<uint8_t> encode(const Welcome& m) {
  Out o(Welcome::kType);
  o.u32(m.client_id);
  o.str(m.version);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Error& m) {
  Out o(Error::kType);
  o.u16(m.code);
  o.str(m.sentence);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const ScanResult& m) {
  Out o(ScanResult::kType);
  o.u8(0);  // the count, set below
  uint8_t count = 0;
  for (const Room& room : m.rooms) {
    if (count == 255) break;
    Out one(0);
    write_room(one, room);
    const std::vector<uint8_t>& record = one.finish();
    const size_t record_size = record.size() - 5;
    if (o.size() - 4 + record_size > kMaxFrameLength) break;
    o.raw(record.data() + 5, record_size);
    ++count;
  }
  std::vector<uint8_t>& bytes = o.finish();
  bytes[5] = count;
  return std::move(bytes);
}
std::vector<uint8_t> encode(const Joined& m) {
  Out o(Joined::kType);
  o.u32(m.room_id);
  o.u32(m.ip);
  o.u8(m.node);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const RoomState& m) {
  Out o(RoomState::kType);
  write_room(o, m.room);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const ForwardDatagram& m) {
  Out o(ForwardDatagram::kType);
  o.u32(m.datagram.src_ip);
  o.u16(m.datagram.src_port);
  o.u32(m.datagram.dst_ip);
  o.u16(m.datagram.dst_port);
  o.blob(m.datagram.payload);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Left& m) {
  Out o(Left::kType);
  o.u16(m.reason);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const Pong& m) {
  Out o(Pong::kType);
  o.u32(m.counter);
  return std::move(o.finish());
}
std::vector<uint8_t> encode(const UdpGrant& m) {
  Out o(UdpGrant::kType);
  o.u64(m.token);
  o.u16(m.port);
  return std::move(o.finish());
}

// Readers.

template <>
std::optional<Hello> decode<Hello>(const uint8_t* p, size_t n) {
  In in(p, n);
  Hello m;
  m.version = in.u16();
  m.build = in.str();
  m.nickname = in.str();
  m.password = in.str();
  if (m.nickname.size() > kMaxNickname) return std::nullopt;
  return finished(in, std::move(m));
}
template <>
std::optional<Scan> decode<Scan>(const uint8_t* p, size_t n) {
  In in(p, n);
  Scan m;
  m.comm_id = in.u64();
  m.scene_id = in.u16();
  m.room_key = in.raw<16>();
  return finished(in, std::move(m));
}
template <>
std::optional<Create> decode<Create>(const uint8_t* p, size_t n) {
  In in(p, n);
  Create m;
  m.comm_id = in.u64();
  m.scene_id = in.u16();
  m.game_version = in.u16();
  m.max_nodes = in.u8();
  m.security_mode = in.u8();
  m.passphrase = in.raw<16>();
  m.room_key = in.raw<16>();
  m.advertise = in.blob();
  if (m.max_nodes < 1 || m.max_nodes > kMaxNodes || m.advertise.size() > kMaxAdvertise) return std::nullopt;
  return finished(in, std::move(m));
}
template <>
std::optional<Join> decode<Join>(const uint8_t* p, size_t n) {
  In in(p, n);
  Join m;
  m.room_id = in.u32();
  m.game_version = in.u16();
  m.passphrase = in.raw<16>();
  m.room_key = in.raw<16>();
  return finished(in, std::move(m));
}
template <>
std::optional<Leave> decode<Leave>(const uint8_t* p, size_t n) {
  In in(p, n);
  return finished(in, Leave{});
}
template <>
std::optional<SetAdvertise> decode<SetAdvertise>(const uint8_t* p, size_t n) {
  In in(p, n);
  SetAdvertise m;
  m.advertise = in.blob();
  if (m.advertise.size() > kMaxAdvertise) return std::nullopt;
  return finished(in, std::move(m));
}
template <>
std::optional<Reject> decode<Reject>(const uint8_t* p, size_t n) {
  In in(p, n);
  Reject m;
  m.ip = in.u32();
  return finished(in, std::move(m));
}
template <>
std::optional<SendDatagram> decode<SendDatagram>(const uint8_t* p, size_t n) {
  In in(p, n);
  SendDatagram m;
  m.datagram.src_port = in.u16();
  m.datagram.dst_ip = in.u32();
  m.datagram.dst_port = in.u16();
  m.datagram.payload = in.blob();
  if (!datagram_fits(m.datagram)) return std::nullopt;
  return finished(in, std::move(m));
}
template <>
std::optional<Ping> decode<Ping>(const uint8_t* p, size_t n) {
  In in(p, n);
  Ping m;
  m.counter = in.u32();
  return finished(in, std::move(m));
}
template <>
std::optional<UdpMode> decode<UdpMode>(const uint8_t* p, size_t n) {
  In in(p, n);
  UdpMode m;
  m.on = in.u8();
  return finished(in, std::move(m));
}
template <>
std::optional<Welcome> decode<Welcome>(const uint8_t* p, size_t n) {
  In in(p, n);
  Welcome m;
  m.client_id = in.u32();
  m.version = in.str();
  return finished(in, std::move(m));
}
template <>
std::optional<Error> decode<Error>(const uint8_t* p, size_t n) {
  In in(p, n);
  Error m;
  m.code = in.u16();
  m.sentence = in.str();
  return finished(in, std::move(m));
}
template <>
std::optional<ScanResult> decode<ScanResult>(const uint8_t* p, size_t n) {
  In in(p, n);
  ScanResult m;
  const uint8_t count = in.u8();
  for (uint8_t i = 0; i < count && in.ok(); ++i) m.rooms.push_back(read_room(in));
  return finished(in, std::move(m));
}
template <>
std::optional<Joined> decode<Joined>(const uint8_t* p, size_t n) {
  In in(p, n);
  Joined m;
  m.room_id = in.u32();
  m.ip = in.u32();
  m.node = in.u8();
  return finished(in, std::move(m));
}
template <>
std::optional<RoomState> decode<RoomState>(const uint8_t* p, size_t n) {
  In in(p, n);
  RoomState m;
  m.room = read_room(in);
  return finished(in, std::move(m));
}
template <>
std::optional<ForwardDatagram> decode<ForwardDatagram>(const uint8_t* p, size_t n) {
  In in(p, n);
  ForwardDatagram m;
  m.datagram.src_ip = in.u32();
  m.datagram.src_port = in.u16();
  m.datagram.dst_ip = in.u32();
  m.datagram.dst_port = in.u16();
  m.datagram.payload = in.blob();
  if (!datagram_fits(m.datagram)) return std::nullopt;
  return finished(in, std::move(m));
}
template <>
std::optional<Left> decode<Left>(const uint8_t* p, size_t n) {
  In in(p, n);
  Left m;
  m.reason = in.u16();
  return finished(in, std::move(m));
}
template <>
std::optional<Pong> decode<Pong>(const uint8_t* p, size_t n) {
  In in(p, n);
  Pong m;
  m.counter = in.u32();
  return finished(in, std::move(m));
}
template <>
std::optional<UdpGrant> decode<UdpGrant>(const uint8_t* p, size_t n) {
  In in(p, n);
  UdpGrant m;
  m.token = in.u64();
  m.port = in.u16();
  return finished(in, std::move(m));
}

FrameReader::Next FrameReader::next(uint8_t& type, std::vector<uint8_t>& payload) {
  if (broken_) return Next::broken;
  const size_t have = buffer_.size() - pos_;
  if (have < 4) return Next::none;
  const uint32_t length = static_cast<uint32_t>(get_le(buffer_.data() + pos_, 4));
  if (!frame_length_ok(length)) {
    broken_ = true;
    buffer_.clear();
    pos_ = 0;
    return Next::broken;
  }
  if (have - 4 < length) return Next::none;
  const uint8_t* frame = buffer_.data() + pos_ + 4;
  type = frame[0];
  payload.assign(frame + 1, frame + length);
  pos_ += 4 + length;
  // Drop consumed bytes once they outweigh what is left, so feeding stays linear.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return Next::frame;
}

// UDP path.

namespace {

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

std::vector<uint8_t> udp_send(uint64_t token, const Datagram& d) {
  std::vector<uint8_t> b = udp_head(kUdpSend, token, 8 + d.payload.size());
  put16(b, d.src_port);
  put32(b, d.dst_ip);
  put16(b, d.dst_port);
  b.insert(b.end(), d.payload.begin(), d.payload.end());
  return b;
}

std::vector<uint8_t> udp_forward(uint64_t token, const Datagram& d) {
  std::vector<uint8_t> b = udp_head(kUdpForward, token, 12 + d.payload.size());
  put32(b, d.src_ip);
  put16(b, d.src_port);
  put32(b, d.dst_ip);
  put16(b, d.dst_port);
  b.insert(b.end(), d.payload.begin(), d.payload.end());
  return b;
}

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
      if (left != 0) return std::nullopt;
      return p;
    case kUdpSend:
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
constexpr size_t kAnswerHead = 20;

bool in_net(uint32_t ip, uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); }

}  // namespace

std::vector<uint8_t> lan_probe(const Nonce& nonce) {
  std::vector<uint8_t> b(kLanProbeSize, 0);
  std::memcpy(b.data(), kProbeText, 8);
  std::memcpy(b.data() + 8, nonce.data(), nonce.size());
  return b;
}

bool lan_source_allowed(uint32_t ip) {
  return in_net(ip, 0x0A000000u, 8) || in_net(ip, 0xAC100000u, 12) || in_net(ip, 0xA9FE0000u, 16) ||
         in_net(ip, 0xC0A80000u, 16) || in_net(ip, 0x7F000000u, 8);
}

std::optional<Nonce> lan_probe_read(const uint8_t* data, size_t size, uint32_t source_ip) {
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
  b.push_back(static_cast<uint8_t>(std::min<size_t>(open_rooms, 255)));
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(n));
  return b;
}

std::optional<LanAnswer> lan_answer_read(const uint8_t* data, size_t size, const Nonce& nonce) {
  if (size < kAnswerHead || size > kLanProbeSize) return std::nullopt;
  if (std::memcmp(data, kAnswerText, 8) != 0 || std::memcmp(data + 8, nonce.data(), nonce.size()) != 0)
    return std::nullopt;
  LanAnswer a;
  a.port = static_cast<uint16_t>(get_le(data + 16, 2));
  a.open_rooms = data[18];
  const uint8_t n = data[19];
  if (kAnswerHead + n != size || a.port == 0) return std::nullopt;
  a.name.assign(reinterpret_cast<const char*>(data + kAnswerHead), n);
  return a;
}

}  // namespace zolt::vnet::wire
