// The relay protocol's bytes, checked against vectors written out by hand
// from the message tables, and every reader against malformed payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "room_code_cases.h"
#include "coopproto/room_code.h"
#include "net/vnet.h"
#include "net/wire.h"

namespace {

using namespace zolt::vnet;
using namespace zolt::vnet::wire;
using Bytes = std::vector<uint8_t>;

// Turns spaced hex text into bytes, two digits at a time. Any character outside 0-9 and a-f is
// skipped, so spaces may group fields freely, but an uppercase digit would vanish silently and
// shift what follows.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, with -1 meaning none is waiting; 0 cannot mark that because
  // it is a valid digit. For "3412", 3 waits, 4 completes 0x34, and the slot empties again.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  // A single digit still waiting here is dropped, so vectors need an even number of digits.
  return out;
}

// Repeats hex text, not raw bytes: rep("aa", 16) gives 32 characters, which hex() later turns into
// 16 bytes.
std::string rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

Key16 fill16(uint8_t b) {
  Key16 k;
  k.fill(b);
  return k;
}

// Has to agree field by field with kRoomHex below. Changing a value here means editing that text
// and, if the size changes, the frame lengths of the scan_result and room_state vectors.
Room sample_room() {
  Room r;
  r.room_id = 3;
  r.comm_id = 0x10;
  r.scene_id = 1;
  r.game_version = 2;
  r.max_nodes = 8;
  r.security_mode = 0;
  r.nodes.push_back({0, member_ip(3, 1), member_mac(3, 1), "A"});
  r.advertise = {0x7f};
  return r;
}
// These are 35 bytes: fixed fields, a node count of 01, the one node, then the advertise data
// behind its 16-bit length. Integers run low byte first, so the IP reads 01 03 fe a9, while the
// MAC keeps its array order 02 00 a9 fe 03 01.
const std::string kRoomHex = "03000000 1000000000000000 0100 0200 08 00 01 00 0103fea9 0200a9fe0301 01 41 0100 7f";

// Takes a payload without its header but returns a whole frame, so callers compare the result with
// the full expected bytes. An empty result means the reader refused the payload.
template <class T>
std::optional<Bytes> reencode(const Bytes& payload) {
  auto m = decode<T>(payload);
  if (!m) return std::nullopt;
  return encode(*m);
}

struct Golden {
  const char* name;
  Bytes encoded;
  std::string expect;
  // Hides the message type behind one signature, so a single loop can run the readers of different
  // messages.
  std::function<std::optional<Bytes>(const Bytes&)> reread;
};

// A frame is a 32-bit length, a type byte and the payload. The length counts the type and payload
// but not itself: hello has 1 type byte, 2 for the version, and strings of 1+2, 1+3 and 1+0 bytes,
// which makes 11, or 0b.
std::vector<Golden> golden_messages() {
  // The source IP is left unset because a sent datagram does not carry it on the wire; only the
  // forwarded form does. The two bytes of each port differ, so a swapped byte order would show.
  Datagram up;
  up.src_port = 0x1234;
  up.dst_ip = member_ip(3, 255);
  up.dst_port = 0x5678;
  up.payload = {'h', 'i'};
  Datagram down{member_ip(3, 1), 0x0102, member_ip(3, 2), 0x0304, {0xff}};
  return {
      {"hello", encode(Hello{3, "ab", "Zed", ""}), "0b000000 01 0300 02 6162 03 5a6564 00", reencode<Hello>},
      {"scan", encode(Scan{0x1122334455667788ull, 0xFFFF, fill16(0xaa)}),
       "1b000000 02 8877665544332211 ffff" + rep("aa", 16), reencode<Scan>},
      {"create", encode(Create{1, 2, 3, 4, 5, fill16(0x11), fill16(0x22), {0xde, 0xad}}),
       "33000000 03 0100000000000000 0200 0300 04 05" + rep("11", 16) + rep("22", 16) + "0200 dead",
       reencode<Create>},
      {"join", encode(Join{7, 0x0102, fill16(0x33), fill16(0x44)}),
       "27000000 04 07000000 0201" + rep("33", 16) + rep("44", 16), reencode<Join>},
      {"leave", encode(Leave{}), "01000000 05", reencode<Leave>},
      {"set_advertise", encode(SetAdvertise{{1, 2, 3}}), "06000000 06 0300 010203", reencode<SetAdvertise>},
      {"reject", encode(Reject{member_ip(3, 2)}), "05000000 07 0203fea9", reencode<Reject>},
      {"datagram", encode(SendDatagram{up}), "0d000000 08 3412 ff03fea9 7856 0200 6869", reencode<SendDatagram>},
      {"ping", encode(Ping{1}), "05000000 09 01000000", reencode<Ping>},
      {"udp_mode", encode(UdpMode{1}), "02000000 0a 01", reencode<UdpMode>},
      {"welcome", encode(Welcome{5, "v1"}), "08000000 81 05000000 02 7631", reencode<Welcome>},
      {"error", encode(Error{3, "no"}), "06000000 82 0300 02 6e6f", reencode<Error>},
      {"scan_result", encode(ScanResult{{sample_room()}}), "25000000 83 01" + kRoomHex, reencode<ScanResult>},
      {"joined", encode(Joined{3, member_ip(3, 2), 1}), "0a000000 84 03000000 0203fea9 01", reencode<Joined>},
      {"room_state", encode(RoomState{sample_room()}), "24000000 85" + kRoomHex, reencode<RoomState>},
      {"forward", encode(ForwardDatagram{down}), "10000000 86 0103fea9 0201 0203fea9 0403 0100 ff",
       reencode<ForwardDatagram>},
      {"left", encode(Left{2}), "03000000 87 0200", reencode<Left>},
      {"pong", encode(Pong{7}), "05000000 88 07000000", reencode<Pong>},
      {"udp_grant", encode(UdpGrant{0x0102030405060708ull, 39660}), "0b000000 89 0807060504030201 ec9a",
       reencode<UdpGrant>},
  };
}

TEST(RelayWire, EveryMessageEncodesToItsHandWrittenBytesAndReadsBack) {
  for (const Golden& g : golden_messages()) {
    SCOPED_TRACE(g.name);
    const Bytes want = hex(g.expect);
    EXPECT_EQ(g.encoded, want);
    // Skips the four length bytes and the type byte. The payload comes from the hand-written bytes
    // and not from g.encoded, so the reader is checked independently of the encoder.
    const Bytes payload(want.begin() + 5, want.end());
    const auto again = g.reread(payload);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, want);
  }
}

TEST(RelayWire, EveryReaderRefusesAShortOrLongPayload) {
  for (const Golden& g : golden_messages()) {
    SCOPED_TRACE(g.name);
    const Bytes want = hex(g.expect);
    Bytes payload(want.begin() + 5, want.end());
    Bytes longer = payload;
    // The extra zero lies after a complete message, so a reader must check that it used up its
    // input and not just that its fields were present.
    longer.push_back(0);
    EXPECT_FALSE(g.reread(longer).has_value()) << "one byte left over";
    // Leave has no payload, so it has no shorter form to try, and pop_back on an empty vector
    // would be undefined.
    if (!payload.empty()) {
      payload.pop_back();
      EXPECT_FALSE(g.reread(payload).has_value()) << "one byte short";
    }
  }
}

TEST(RelayWire, ReadersRefuseBrokenLimits) {
  auto payload_of = [](const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end()); };
  // Built by hand: the encoders never write these.
  Bytes long_nick = hex("0300 00 21") ;
  // The prefix is version 3, an empty build string and a nickname length of 0x21, which is 33.
  // With 33 letters and the empty last string added, the message is otherwise well formed, so only
  // the limit can cause the refusal.
  long_nick.insert(long_nick.end(), 33, 'n');
  long_nick.push_back(0);
  Bytes long_advert = hex("8101");  // 385
  long_advert.insert(long_advert.end(), 385, 0);
  Bytes long_datagram = hex("0100 0203fea9 0100 0110");  // 4097
  long_datagram.insert(long_datagram.end(), 4097, 0);
  // The length field 0110 is 0x1001, or 4097, and that many bytes really follow. A refusal
  // therefore comes from the limit and not from missing data.
  Bytes long_forward = hex("0103fea9 0100 0203fea9 0100 0110");
  long_forward.insert(long_forward.end(), 4097, 0);
  // Starts from a valid payload and spoils one byte. Offset 12 is max_nodes, after the 8-byte and
  // two 2-byte fields before it.
  Bytes create_zero = payload_of(encode(Create{1, 2, 3, 1, 0, {}, {}, {}}));
  create_zero[12] = 0;
  Bytes create_nine = create_zero;
  create_nine[12] = 9;
  Bytes scan_two = payload_of(encode(ScanResult{{sample_room()}}));
  // Byte 0 is the room count. The payload still holds one room, so reading the second runs out of
  // input.
  scan_two[0] = 2;  // a count past the end
  struct Case {
    const char* name;
    bool read;
  } cases[] = {
      {"nickname of 33 bytes", decode<Hello>(long_nick).has_value()},
      {"advertise of 385 bytes", decode<SetAdvertise>(long_advert).has_value()},
      {"datagram of 4097 bytes", decode<SendDatagram>(long_datagram).has_value()},
      {"forward of 4097 bytes", decode<ForwardDatagram>(long_forward).has_value()},
      {"create with max_nodes 0", decode<Create>(create_zero).has_value()},
      {"create with max_nodes 9", decode<Create>(create_nine).has_value()},
      {"room count past the end", decode<ScanResult>(scan_two).has_value()},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.read) << c.name;
  // Index 3 is the nickname's length byte, after two version bytes and the empty build string's
  // length. The count and the letters must shrink together; otherwise the leftover letter would be
  // read as the length of the last string.
  long_nick[3] = 32;
  long_nick.erase(long_nick.begin() + 4);
  EXPECT_TRUE(decode<Hello>(long_nick).has_value()) << "32 bytes is the limit";
}

TEST(RelayWire, InGoesEmptyAndStaysEmptyPastTheEnd) {
  const Bytes p = hex("0102 0304");
  In in(p);
  EXPECT_EQ(in.u16(), 0x0201);
  // Four bytes are wanted and two remain. The failed read gives 0, not the partial value 0x0403.
  EXPECT_EQ(in.u32(), 0u);
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.u8(), 0);  // the two bytes left are not read any more
  EXPECT_EQ(in.str(), "");
  EXPECT_FALSE(in.done());
}

TEST(RelayWire, NicknameCutNeverSplitsACharacter) {
  // 31 ASCII bytes, then "é" (C3 A9): byte 33 continues the character.
  const std::string nick = std::string(31, 'a') + "\xC3\xA9" + "zz";
  const Bytes frame = encode(Hello{3, build_stamp(), nick, ""});
  // The shortening has already happened in the encoder, since a nickname over the limit would make
  // the reader refuse the whole message.
  const auto hello = decode<Hello>(Bytes(frame.begin() + 5, frame.end()));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->nickname, std::string(31, 'a'));
  // A character that ends on the limit stays.
  const std::string fits = std::string(30, 'a') + "\xC3\xA9" + "zz";
  const Bytes frame2 = encode(Hello{3, "", fits, ""});
  EXPECT_EQ(decode<Hello>(Bytes(frame2.begin() + 5, frame2.end()))->nickname, std::string(30, 'a') + "\xC3\xA9");
  // Each character here takes three bytes. A limit of 4 falls inside the second one, so the cut
  // moves back to 3.
  EXPECT_EQ(utf8_cut("\xE2\x82\xAC\xE2\x82\xAC", 4), 3u);
  // A limit beyond the end gives the text's own length.
  EXPECT_EQ(utf8_cut("abc", 5), 3u);
}

// Checks the two separate limits on a room list, the frame size and the one-byte count. The
// encoder leaves out rooms that do not fit instead of failing.
TEST(RelayWire, ScanResultStaysWithinTheFrameLimit) {
  ScanResult many;
  for (uint32_t i = 1; i <= 255; ++i) {
    Room r = sample_room();
    r.room_id = i;
    // The full-size advertise data makes the frame limit bite long before 255 rooms. The fill byte
    // and room_id change with i, so the comparison below also catches rooms that were skipped or
    // reordered.
    r.advertise.assign(kMaxAdvertise, static_cast<uint8_t>(i));
    many.rooms.push_back(r);
  }
  const Bytes frame = encode(many);
  const uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24;
  EXPECT_EQ(length, frame.size() - 4);
  EXPECT_LE(length, kMaxFrameLength);
  const auto read = decode<ScanResult>(Bytes(frame.begin() + 5, frame.end()));
  ASSERT_TRUE(read.has_value());
  ASSERT_GT(read->rooms.size(), 0u);
  // Byte 5 is the room count, right after the five header bytes, and it must give the number of
  // rooms written, not the number offered.
  EXPECT_EQ(read->rooms.size(), frame[5]);
  // Six bytes come before the rooms: four of length, the type and the count. The rooms are all the
  // same size, so the division is exact.
  const size_t one_room = (frame.size() - 6) / read->rooms.size();
  EXPECT_GT(length + one_room, kMaxFrameLength) << "one more room would not have fitted";
  for (size_t i = 0; i < read->rooms.size(); ++i) EXPECT_EQ(read->rooms[i], many.rooms[i]);

  ScanResult small;
  // An empty room takes 21 bytes, so 255 of them need 5355 and stay under the frame limit. Here
  // the count is what stops the list; 300 would wrap to 44 in one byte.
  for (uint32_t i = 0; i < 300; ++i) small.rooms.push_back(Room{});
  EXPECT_EQ(encode(small)[5], 255) << "at most 255 rooms";
}

TEST(RelayWire, FrameReaderCutsAStreamAndBreaksOnBadLengths) {
  const Bytes a = encode(Ping{1}), b = encode(Pong{2});
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  FrameReader r;
  uint8_t type = 0;
  Bytes payload;
  // Byte by byte, to cross every boundary.
  std::vector<uint8_t> types;
  // next() is called after each byte, so the reader has to report "not yet" for a partial length
  // or body without losing what it holds. Draining in a loop matters whenever one feed completes
  // several frames.
  for (uint8_t byte : stream) {
    r.feed(&byte, 1);
    while (r.next(type, payload) == FrameReader::Next::frame) types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{kPing, kPong}));

  struct Case {
    const char* name;
    uint32_t length;
    bool broken;
  } cases[] = {{"zero", 0, true}, {"8193", 8193, true}, {"one", 1, false}, {"8192", 8192, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader fr;
    // Two length bytes are enough because the largest case, 8193, fits in 16 bits.
    Bytes f = {static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8), 0, 0};
    // The announced number of bytes is really supplied, so a length of 8193 is refused for its
    // value and not because data is still awaited.
    f.resize(4 + c.length, 0);
    fr.feed(f.data(), f.size());
    const auto next = fr.next(type, payload);
    EXPECT_EQ(next == FrameReader::Next::broken, c.broken);
    if (!c.broken) {
      // The length includes the type byte, which is returned separately. A length of 1 is thus a
      // valid frame with an empty payload, while 0 has no room even for the type.
      EXPECT_EQ(payload.size(), c.length - 1);
    }
    const Bytes more = encode(Ping{1});
    // A valid frame must be consumed exactly, or this ping would not parse. After a bad length the
    // start of the next frame is unknown, so more input must not revive the reader.
    fr.feed(more.data(), more.size());
    EXPECT_EQ(fr.next(type, payload) == FrameReader::Next::broken, c.broken) << "broken stays broken";
  }
}

// Packets start with a kind byte and an 8-byte token, low byte first. Unlike the stream frames
// they carry no payload length; the packet's size gives it.
TEST(RelayWire, UdpPacketsHaveTheirFixedLayouts) {
  const uint64_t token = 0x0102030405060708ull;
  Datagram up;
  up.src_port = 0x1234;
  up.dst_ip = member_ip(3, 255);
  up.dst_port = 0x5678;
  up.payload = {'h', 'i'};
  Datagram down{member_ip(3, 1), 0x0102, member_ip(3, 2), 0x0304, {0xff}};
  EXPECT_EQ(udp_probe(token), hex("01 0807060504030201"));
  EXPECT_EQ(udp_probe_answer(token), hex("81 0807060504030201"));
  EXPECT_EQ(udp_send(token, up), hex("08 0807060504030201 3412 ff03fea9 7856 6869"));
  EXPECT_EQ(udp_forward(token, down), hex("86 0807060504030201 0103fea9 0201 0203fea9 0403 ff"));

  const Bytes fwd = udp_forward(token, down);
  const auto p = udp_read(fwd.data(), fwd.size());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->kind, kUdpForward);
  EXPECT_EQ(p->token, token);
  EXPECT_EQ(p->datagram, down);
  const Bytes snd = udp_send(token, up);
  // Equality covers the source IP as well, so reading a sent packet has to leave that field as it
  // was in the unset original.
  EXPECT_EQ(udp_read(snd.data(), snd.size())->datagram, up);

  Datagram biggest = up;
  biggest.payload.assign(kMaxPayload, 1);
  const Bytes big = udp_forward(token, biggest);
  EXPECT_EQ(big.size(), kUdpMaxSize);
  // A probe is exactly 9 bytes, a send header 17 and a forward header 21. The short cases end one
  // byte before those sizes, and the empty payload case shows that a bare send header is accepted.
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"eight bytes", hex("01 08070605040302"), false},
      {"probe with a tail", hex("01 0807060504030201 00"), false},
      {"unknown kind", hex("02 0807060504030201"), false},
      {"send header short", hex("08 0807060504030201 3412 ff03fea9 78"), false},
      {"forward header short", hex("86 0807060504030201 0103fea9 0201 0203fea9 04"), false},
      {"empty send payload", hex("08 0807060504030201 3412 ff03fea9 7856"), true},
      {"largest forward", big, true},
      {"one past the largest", [&] { Bytes b = big; b.push_back(0); return b; }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(udp_read(c.bytes.data(), c.bytes.size()).has_value(), c.ok) << c.name;
}

TEST(RelayWire, LanProbeAndAnswerWithTheirChecks) {
  const Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes probe = lan_probe(nonce);
  // The probe is 64 bytes: 8 of text, 8 of nonce and 48 zeros. The largest answer is smaller, 20
  // bytes plus a name of at most 32.
  EXPECT_EQ(probe, hex("4252564449534331 0102030405060708" + rep("00", 48)));
  // The answer repeats the nonce, then has the port at bytes 16 and 17, the room count at 18, the
  // name length at 19 and the name from 20. The port is low byte first: 39660 is 0x9aec, sent as
  // ec 9a.
  const Bytes answer = lan_answer(nonce, 39660, 3, "Box");
  EXPECT_EQ(answer, hex("42525648 4f535431 0102030405060708 ec9a 03 03 426f78"));

  // Sources are IPv4 addresses with the first octet in the top byte. Private, link-local and
  // loopback ranges pass. Two pairs sit around range edges: 172.31 is inside and 172.32 outside,
  // 192.168 is inside and 192.169 outside.
  struct Source {
    uint32_t ip;
    bool ok;
  } sources[] = {{0x0A000001, true},  {0xAC1F0001, true},  {0xAC200001, false}, {0xA9FE0101, true},
                 {0xC0A80101, true},  {0x7F000001, true},  {0x08080808, false}, {0xC0A90101, false}};
  for (const Source& s : sources)
    EXPECT_EQ(lan_probe_read(probe.data(), probe.size(), s.ip).has_value(), s.ok) << std::hex << s.ip;
  EXPECT_EQ(*lan_probe_read(probe.data(), probe.size(), 0x7F000001), nonce);
  Bytes short_probe(probe.begin(), probe.end() - 1);
  EXPECT_FALSE(lan_probe_read(short_probe.data(), short_probe.size(), 0x7F000001));
  Bytes wrong_text = probe;
  wrong_text[7] = '2';
  EXPECT_FALSE(lan_probe_read(wrong_text.data(), wrong_text.size(), 0x7F000001));

  const auto a = lan_answer_read(answer.data(), answer.size(), nonce);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->port, 39660);
  EXPECT_EQ(a->open_rooms, 3);
  EXPECT_EQ(a->name, "Box");
  const Nonce other = {9, 9, 9, 9, 9, 9, 9, 9};
  Bytes zero_port = answer;
  zero_port[16] = zero_port[17] = 0;
  Bytes bad_count = answer;
  // The name length claims 4 bytes where 3 remain.
  bad_count[19] = 4;
  Bytes padded = answer;
  // The name must end exactly where the packet does, so bytes after it are refused too.
  padded.push_back(0);
  EXPECT_FALSE(lan_answer_read(answer.data(), answer.size(), other)) << "another nonce";
  EXPECT_FALSE(lan_answer_read(zero_port.data(), zero_port.size(), nonce)) << "port 0";
  EXPECT_FALSE(lan_answer_read(bad_count.data(), bad_count.size(), nonce)) << "name count";
  EXPECT_FALSE(lan_answer_read(padded.data(), padded.size(), nonce)) << "trailing byte";
  EXPECT_FALSE(lan_answer_read(answer.data(), 19, nonce)) << "19 bytes";

  // The relay's name is cut to 32 bytes at a character boundary, rooms to 255.
  const std::string name = std::string(31, 'r') + "\xC3\xA9";
  // The name is 33 bytes and the limit of 32 falls inside its last character, so 31 are kept. The
  // count of 999 is held at 255 instead of wrapping to 231 in its single byte.
  const Bytes cut = lan_answer(nonce, 1, 999, name);
  EXPECT_EQ(cut.size(), 20u + 31u);
  EXPECT_EQ(cut[18], 255);
  EXPECT_TRUE(lan_answer_read(cut.data(), cut.size(), nonce));
}

TEST(RelayWire, AddressesTravelMostSignificantByteLast) {
  // The type value 0 is arbitrary here, since finish() returns a whole frame and the check skips
  // the five header bytes.
  Out o(0);
  o.u32(member_ip(3, 2));
  const Bytes f = o.finish();
  EXPECT_EQ(Bytes(f.begin() + 5, f.end()), hex("02 03 fe a9"));
  EXPECT_EQ(member_ip(3, 2), 0xA9FE0302u);
  // The MAC is 02 00 followed by the IP's four bytes, highest first, which is the reverse of how
  // the IP itself travels.
  EXPECT_EQ(member_mac(3, 2), (Mac{0x02, 0x00, 0xA9, 0xFE, 3, 2}));
  EXPECT_TRUE(is_virtual(0xA9FE0302u));
  // Differs from the address above only in the second octet, 255 instead of 254, so the whole
  // 16-bit prefix has to be compared.
  EXPECT_FALSE(is_virtual(0xA9FF0302u));
}

TEST(RelayWire, DatagramsReachOtherMembersOfTheSenderRoomOnly) {
  // The sender is member 2 of room 5. In these addresses the third octet is the room and the last
  // is the member, with 255 as the room's broadcast.
  const uint32_t from2 = member_ip(5, 2);
  struct Case {
    const char* name;
    uint32_t dst, member;
    bool reaches;
  } cases[] = {
      {"broadcast to the host", member_ip(5, 255), member_ip(5, 1), true},
      {"broadcast to member 3", member_ip(5, 255), member_ip(5, 3), true},
      {"broadcast never to the sender", member_ip(5, 255), from2, false},
      {"unicast to its member", member_ip(5, 3), member_ip(5, 3), true},
      {"unicast not to another", member_ip(5, 3), member_ip(5, 4), false},
      {"unicast to the sender itself", from2, from2, false},
      {"another room's broadcast", member_ip(6, 255), member_ip(6, 1), false},
      {"another room's member", member_ip(6, 1), member_ip(6, 1), false},
      {"outside the network", 0x0A000001u, member_ip(5, 1), false},
  };
  // The function answers for one candidate member at a time. The sender is excluded even when it
  // is the destination, and a matching destination in room 6 still fails because the sender's room
  // decides first.
  for (const Case& c : cases) EXPECT_EQ(datagram_reaches(from2, c.dst, c.member), c.reaches) << c.name;
}

TEST(RelayDigests, Sha256AndTheKeysDerivedFromIt) {
  const auto abc = sha256("abc", 3);
  EXPECT_EQ(Bytes(abc.begin(), abc.end()),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The expected value is the first 16 bytes of the SHA-256 of the same text. The length argument
  // leaves out the string's terminating zero.
  const Key16 pass = passphrase_hash("secret", 6);
  EXPECT_EQ(Bytes(pass.begin(), pass.end()), hex("2bb80d537b1da3e38bd30361aa855686"));
  // Pinned: every build that must meet derives this key from this code.
  const Key16 key = room_key("0123456789ABCDEF");
  EXPECT_EQ(Bytes(key.begin(), key.end()), hex("a3c7e760636e0b54fe0e2b2ccdc31fd9"));
  // Only the last character differs, so this would catch a derivation that ignored the end of the
  // code.
  EXPECT_NE(room_key("0123456789ABCDEG"), key);
}

TEST(RelayRoomCodes, TheRuntimeWrapperReadsLikeTheLibrary) {
  for (const auto& c : coopproto_cases::kRoomCodeCases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with the same text, so the comparison also holds for refused input: the
    // two functions must leave their output in the same state on failure.
    std::string wrapped = "x", direct = "x";
    EXPECT_EQ(room_code_normalize(c.text, wrapped), c.ok);
    EXPECT_EQ(coopproto::room_code_normalize(c.text, direct), c.ok);
    EXPECT_EQ(wrapped, direct);
    if (!c.ok) continue;
    EXPECT_EQ(wrapped, c.code);
    std::string back;
    // Formatting has to be reversible: the displayed form, read again, must give the same
    // normalized code.
    ASSERT_TRUE(room_code_normalize(room_code_format(wrapped), back));
    EXPECT_EQ(back, c.code);
  }
  const std::string fresh = room_code_new();
  std::string back;
  // New codes are random, so only their being readable can be checked, not their value.
  EXPECT_TRUE(room_code_normalize(fresh, back));
}

TEST(RelayResults, EveryCodeHasItsText) {
  // Codes 12 and -1 stand for values without a text of their own, which fall back to "error". A
  // new code 12 would need its row here changed.
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "ok"},
               {1, "protocol version not supported by the server"},
               {2, "the server runs a different game build"},
               {3, "wrong password"},
               {4, "room or server full"},
               {5, "room not found"},
               {6, "game version differs from the room's"},
               {7, "not the room host"},
               {8, "rejected by the host"},
               {9, "rate limited by the server"},
               {10, "the server refused a frame"},
               {11, "wrong room code"},
               {100, "no answer from the server"},
               {101, "not connected to the server"},
               {102, "not allowed in this state"},
               {12, "error"},
               {-1, "error"}};
  for (const Case& c : cases) EXPECT_STREQ(lobby_err_str(c.code), c.text) << c.code;
  // Pinned because this text is compared by content, so any edit to the stamp has to be made here
  // as well.
  EXPECT_STREQ(build_stamp(), "zolt-ldn-relay-1");
}

}  // namespace
