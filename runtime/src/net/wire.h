// The relay protocol's bytes: TCP frames and their messages, the UDP path's
// packets and the LAN probe. Everything little-endian; an IPv4 address is a
// host-order u32 (169.254.3.2 is 0xA9FE0302) and travels as its LE bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::vnet {

// Every peer and relay assumes this port, so it stays though it lies in
// Linux's range of automatically assigned ports: another program may hold
// it, and a game that would host its relay then says so and uses the holder.
inline constexpr uint16_t kDefaultPort = 39660;
inline constexpr uint32_t kMaxFrameLength = 8192;  // type byte plus payload
inline constexpr size_t kMaxPayload = 4096;         // of one virtual datagram
inline constexpr size_t kMaxAdvertise = 384;
inline constexpr size_t kMaxNickname = 32;
inline constexpr size_t kMaxShortString = 255;
inline constexpr uint8_t kMaxNodes = 8;

using Key16 = std::array<uint8_t, 16>;
using Mac = std::array<uint8_t, 6>;

struct Datagram {
  uint32_t src_ip = 0;
  uint16_t src_port = 0;
  uint32_t dst_ip = 0;
  uint16_t dst_port = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Datagram&) const = default;
};

struct RoomNode {
  uint8_t node = 0;  // member number - 1
  uint32_t ip = 0;
  Mac mac{};
  std::string name;
  bool operator==(const RoomNode&) const = default;
};

struct Room {
  uint32_t room_id = 0;
  uint64_t comm_id = 0;
  uint16_t scene_id = 0;
  uint16_t game_version = 0;
  uint8_t max_nodes = 0;
  uint8_t security_mode = 0;
  std::vector<RoomNode> nodes;
  std::vector<uint8_t> advertise;
  bool operator==(const Room&) const = default;
};

enum class LeftReason : uint16_t {
  left = 0,
  host_left = 1,
  rejected = 2,
  server_stopped = 3,
  connection_lost = 256,  // the client's own; never on the wire
};

// Member N (1..8) of room R.
constexpr uint32_t member_ip(uint32_t room, uint32_t member) { return 0xA9FE0000u | (room & 0xFF) << 8 | (member & 0xFF); }
inline Mac member_mac(uint8_t room, uint8_t member) { return {0x02, 0x00, 0xA9, 0xFE, room, member}; }
constexpr bool is_virtual(uint32_t ip) { return (ip & 0xFFFF0000u) == 0xA9FE0000u; }
constexpr bool is_broadcast(uint32_t ip) { return (ip & 0xFF) == 0xFF; }

// Whether a datagram the relay got from `src` (169.254.R.N) for `dst` goes to
// the member at `member`: the room's broadcast reaches every other member,
// 169.254.R.M only member M, anything else nobody.
constexpr bool datagram_reaches(uint32_t src, uint32_t dst, uint32_t member) {
  const uint32_t room = src & 0xFFFFFF00u;
  if (!is_virtual(src) || (dst & 0xFFFFFF00u) != room || (member & 0xFFFFFF00u) != room || member == src)
    return false;
  return is_broadcast(dst) || dst == member;
}

namespace wire {

enum Type : uint8_t {
  kHello = 1,
  kScan = 2,
  kCreate = 3,
  kJoin = 4,
  kLeave = 5,
  kSetAdvertise = 6,
  kReject = 7,
  kDatagram = 8,
  kPing = 9,
  kUdpMode = 10,
  kWelcome = 129,
  kError = 130,
  kScanResult = 131,
  kJoined = 132,
  kRoomState = 133,
  kForward = 134,
  kLeft = 135,
  kPong = 136,
  kUdpGrant = 137,
};

constexpr bool frame_length_ok(uint32_t length) { return length >= 1 && length <= kMaxFrameLength; }

// Bytes of `text` kept when it must fit `limit`: never ends inside a character.
size_t utf8_cut(std::string_view text, size_t limit);

// One TCP frame: a length placeholder and the type, then the fields.
class Out {
 public:
  explicit Out(uint8_t type);
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  template <size_t N>
  void raw(const std::array<uint8_t, N>& a) {
    raw(a.data(), N);
  }
  // The caller keeps the count within the field's limit.
  void blob(const uint8_t* data, size_t size);
  void blob(const std::vector<uint8_t>& v) { blob(v.data(), v.size()); }
  // Cut to `limit` bytes at a character boundary.
  void str(std::string_view text, size_t limit = kMaxShortString);
  size_t size() const { return bytes_.size(); }
  // Sets the length field; the frame is ready to send.
  std::vector<uint8_t>& finish();

 private:
  std::vector<uint8_t> bytes_;
};

// Reads one payload. A read past the end clears ok for good; from then on
// every read yields zero or empty and moves nothing.
class In {
 public:
  In(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit In(const std::vector<uint8_t>& v) : In(v.data(), v.size()) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  template <size_t N>
  std::array<uint8_t, N> raw() {
    std::array<uint8_t, N> a{};
    if (take(N)) std::copy(data_ + pos_ - N, data_ + pos_, a.begin());
    return a;
  }
  std::vector<uint8_t> blob();
  std::string str();
  bool ok() const { return ok_; }
  // Every field read and nothing left over.
  bool done() const { return ok_ && pos_ == size_; }

 private:
  bool take(size_t n);
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void write_room(Out& out, const Room& room);
Room read_room(In& in);

// Messages. Each encodes to a whole frame; decode<T> takes the payload after
// the type byte and gives nothing when a field is missing, a byte is left
// over or a limit is broken.
struct Hello {
  static constexpr uint8_t kType = kHello;
  uint16_t version = 3;
  std::string build;
  std::string nickname;
  std::string password;
};
struct Scan {
  static constexpr uint8_t kType = kScan;
  uint64_t comm_id = 0;
  uint16_t scene_id = 0xFFFF;
  Key16 room_key{};
};
struct Create {
  static constexpr uint8_t kType = kCreate;
  uint64_t comm_id = 0;
  uint16_t scene_id = 0;
  uint16_t game_version = 0;
  uint8_t max_nodes = 0;
  uint8_t security_mode = 0;
  Key16 passphrase{};
  Key16 room_key{};
  std::vector<uint8_t> advertise;
};
struct Join {
  static constexpr uint8_t kType = kJoin;
  uint32_t room_id = 0;
  uint16_t game_version = 0;
  Key16 passphrase{};
  Key16 room_key{};
};
struct Leave {
  static constexpr uint8_t kType = kLeave;
};
struct SetAdvertise {
  static constexpr uint8_t kType = kSetAdvertise;
  std::vector<uint8_t> advertise;
};
struct Reject {
  static constexpr uint8_t kType = kReject;
  uint32_t ip = 0;
};
// A member's datagram to the relay; the relay fills in the source address.
struct SendDatagram {
  static constexpr uint8_t kType = kDatagram;
  Datagram datagram;
};
struct Ping {
  static constexpr uint8_t kType = kPing;
  uint32_t counter = 0;
};
struct UdpMode {
  static constexpr uint8_t kType = kUdpMode;
  uint8_t on = 0;
};
struct Welcome {
  static constexpr uint8_t kType = kWelcome;
  uint32_t client_id = 0;
  std::string version;
};
struct Error {
  static constexpr uint8_t kType = kError;
  uint16_t code = 0;
  std::string sentence;
};
struct ScanResult {
  static constexpr uint8_t kType = kScanResult;
  std::vector<Room> rooms;
};
struct Joined {
  static constexpr uint8_t kType = kJoined;
  uint32_t room_id = 0;
  uint32_t ip = 0;
  uint8_t node = 0;
};
struct RoomState {
  static constexpr uint8_t kType = kRoomState;
  Room room;
};
// The relay's datagram to a member, source address included.
struct ForwardDatagram {
  static constexpr uint8_t kType = kForward;
  Datagram datagram;
};
struct Left {
  static constexpr uint8_t kType = kLeft;
  uint16_t reason = 0;
};
struct Pong {
  static constexpr uint8_t kType = kPong;
  uint32_t counter = 0;
};
struct UdpGrant {
  static constexpr uint8_t kType = kUdpGrant;
  uint64_t token = 0;
  uint16_t port = 0;
};

std::vector<uint8_t> encode(const Hello& m);
std::vector<uint8_t> encode(const Scan& m);
std::vector<uint8_t> encode(const Create& m);
std::vector<uint8_t> encode(const Join& m);
std::vector<uint8_t> encode(const Leave& m);
std::vector<uint8_t> encode(const SetAdvertise& m);
std::vector<uint8_t> encode(const Reject& m);
std::vector<uint8_t> encode(const SendDatagram& m);
std::vector<uint8_t> encode(const Ping& m);
std::vector<uint8_t> encode(const UdpMode& m);
std::vector<uint8_t> encode(const Welcome& m);
std::vector<uint8_t> encode(const Error& m);
// Lists at most 255 rooms and only as many as keep the frame within 8192.
std::vector<uint8_t> encode(const ScanResult& m);
std::vector<uint8_t> encode(const Joined& m);
std::vector<uint8_t> encode(const RoomState& m);
std::vector<uint8_t> encode(const ForwardDatagram& m);
std::vector<uint8_t> encode(const Left& m);
std::vector<uint8_t> encode(const Pong& m);
std::vector<uint8_t> encode(const UdpGrant& m);

template <class T>
std::optional<T> decode(const uint8_t* payload, size_t size);
template <class T>
std::optional<T> decode(const std::vector<uint8_t>& payload) {
  return decode<T>(payload.data(), payload.size());
}

// Cuts a TCP byte stream into frames.
class FrameReader {
 public:
  enum class Next { none, frame, broken };
  void feed(const uint8_t* data, size_t size) { buffer_.insert(buffer_.end(), data, data + size); }
  // A frame gives its type and payload; a bad length breaks the stream for good.
  Next next(uint8_t& type, std::vector<uint8_t>& payload);

 private:
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  bool broken_ = false;
};

// The UDP path. Every packet is 9 to 4117 bytes; the receiver compares the
// token with its own.
enum UdpKind : uint8_t { kUdpProbe = 1, kUdpSend = 8, kUdpProbeAnswer = 129, kUdpForward = 134 };
inline constexpr size_t kUdpMinSize = 9;
inline constexpr size_t kUdpMaxSize = 4117;

struct UdpPacket {
  uint8_t kind = 0;
  uint64_t token = 0;
  Datagram datagram;  // kUdpSend leaves the source IPv4 0
};

std::vector<uint8_t> udp_probe(uint64_t token);
std::vector<uint8_t> udp_probe_answer(uint64_t token);
std::vector<uint8_t> udp_send(uint64_t token, const Datagram& d);
std::vector<uint8_t> udp_forward(uint64_t token, const Datagram& d);
std::optional<UdpPacket> udp_read(const uint8_t* data, size_t size);

// LAN discovery on the relay's UDP port.
using Nonce = std::array<uint8_t, 8>;
inline constexpr size_t kLanProbeSize = 64;
inline constexpr size_t kLanMaxName = 32;

struct LanAnswer {
  uint16_t port = 0;
  uint8_t open_rooms = 0;
  std::string name;
};

std::vector<uint8_t> lan_probe(const Nonce& nonce);
// Private, link-local and loopback sources only.
bool lan_source_allowed(uint32_t ip);
// The probe's nonce when a relay should answer it.
std::optional<Nonce> lan_probe_read(const uint8_t* data, size_t size, uint32_t source_ip);
std::vector<uint8_t> lan_answer(const Nonce& nonce, uint16_t tcp_port, size_t open_rooms, std::string_view name);
std::optional<LanAnswer> lan_answer_read(const uint8_t* data, size_t size, const Nonce& nonce);

}  // namespace wire
}  // namespace zolt::vnet
