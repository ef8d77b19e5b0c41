// The native co-op wire codec: frames split and joined as TCP delivers them,
// tags against changed, repeated, dropped and reordered frames, payload
// minimums, datagrams and the DNS-SD TXT record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/node/cauth.h"
#include "net/node/cwire.h"

namespace {

using namespace zolt::coop;
using Bytes = std::vector<uint8_t>;

// Reads frames out of whatever has arrived so far, as a link's input does.
struct Reader {
  explicit Reader(CLinkAuth* a) : auth(a) {}
  // Null means a plain link. When set, reading a frame moves the receive sequence on inside it, so
  // a test that reads the same stream again gives each reader its own copy.
  CLinkAuth* auth;
  // Bytes not yet turned into frames; a partial frame waits here between calls to feed.
  Bytes input;
  std::vector<std::pair<uint8_t, Bytes>> frames;
  int error = 0;
  // Appends the new bytes, then takes out whole frames until the parser wants more or refuses. On
  // a refusal the bad bytes stay at the front, so a later feed meets the same failure again
  // instead of skipping past it. That is why feeding f1 and then f0 gives no frames at all.
  void feed(const uint8_t* p, size_t n) {
    input.insert(input.end(), p, p + n);
    for (;;) {
      CFrame f{};
      size_t used = 0;
      const int rc = cwire_frame_next(input.data(), input.size(), auth, &f, &used);
      if (rc == kParseMore) return;
      if (rc < 0) {
        error = rc;
        return;
      }
      // The payload is copied out before the erase below shifts the buffer it was parsed from.
      frames.emplace_back(f.type, Bytes(f.payload, f.payload + f.size));
      input.erase(input.begin(), input.begin() + static_cast<long>(used));
    }
  }
};

// Builds one frame in a buffer with room for the length, the type, the payload and a tag, then
// trims it to the size the builder reports. A frame the builder drops comes back empty. With auth
// set, each frame built takes the next send sequence number, so the order of calls matters.
Bytes frame(uint8_t type, const Bytes& payload, CLinkAuth* auth = nullptr) {
  Bytes out(4 + 1 + payload.size() + kTagSize);
  const size_t n = cwire_frame_build(out.data(), out.size(), type, payload.data(), payload.size(), auth);
  out.resize(n);
  return out;
}

// Gives both ends the same fixed secret and nonces. The last argument selects the role, so what
// one end sends with matches what the other receives with. Both structs are reset first, which
// starts every sequence at 0.
void keyed_pair(CLinkAuth* host, CLinkAuth* station) {
  uint8_t auth[32], sn[16], hn[16];
  for (int i = 0; i < 32; ++i) auth[i] = static_cast<uint8_t>(i * 3);
  for (int i = 0; i < 16; ++i) sn[i] = static_cast<uint8_t>(i), hn[i] = static_cast<uint8_t>(100 + i);
  *host = CLinkAuth{};
  *station = CLinkAuth{};
  cauth_link_keys(host, auth, sn, hn, true);
  cauth_link_keys(station, auth, sn, hn, false);
}

// A little-endian length, then that many bytes with a PING type in front and zeros behind. From
// 20000 up it makes just the four length bytes, so 0xFFFFFFFF can be tested without allocating 4
// GB.
Bytes raw_length(uint32_t l) {
  Bytes b(4 + (l < 20000 ? l : 0), 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(l >> (8 * i));
  if (b.size() > 4) b[4] = kFramePing;
  return b;
}

// The length counts the type byte and, on a keyed link, the 16-byte tag, but not its own four
// bytes. Plain links therefore take 1 to 16384, while a keyed link refuses 16 because a type and a
// tag need 17.
TEST(CoopFrames, LengthBoundsOnPlainAndKeyedLinks) {
  struct Case {
    const char* name;
    uint32_t l;
    bool keyed;
    int want;
  } cases[] = {
      {"zero", 0, false, kParseBadLength},       {"one", 1, false, kParseFrame},
      {"max", 16384, false, kParseFrame},        {"over_max", 16385, false, kParseBadLength},
      {"huge", 0xFFFFFFFF, false, kParseBadLength}, {"keyed_16", 16, true, kParseBadLength},
      {"keyed_1", 1, true, kParseBadLength},     {"keyed_over_max", 16385, true, kParseBadLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLinkAuth host, station;
    keyed_pair(&host, &station);
    const Bytes b = raw_length(c.l);
    CFrame f{};
    size_t used = 0;
    // The keyed cases carry no valid tag, so getting kParseBadLength shows that the length is
    // judged before the tag.
    EXPECT_EQ(cwire_frame_next(b.data(), b.size(), c.keyed ? &station : nullptr, &f, &used), c.want);
    if (c.want == kParseFrame) {
      // For the largest frame, l = 16384 uses 16388 bytes of input and leaves a payload of 16383
      // once the type byte is taken off.
      EXPECT_EQ(used, 4u + c.l);
      EXPECT_EQ(f.size, c.l - 1);
    }
  }
  // The keyed minimum is a type byte and a tag.
  CLinkAuth host, station;
  keyed_pair(&host, &station);
  Reader r{&station};
  const Bytes ping = frame(kFramePing, {}, &host);
  // Four length bytes, one type byte and a 16-byte tag make 21 bytes for an empty keyed frame.
  ASSERT_EQ(ping.size(), 4u + 17u);
  r.feed(ping.data(), ping.size());
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.error, 0);
}

TEST(CoopFrames, SenderDropsFramesPastTheLimit) {
  Bytes payload(16383, 7);
  // Larger than the 16389 bytes the oversized frames would need, so a result of 0 comes from the
  // frame limit and not from a full buffer.
  Bytes out(16400);
  EXPECT_EQ(cwire_frame_build(out.data(), out.size(), kFrameData, payload.data(), payload.size(), nullptr), 16388u);
  payload.push_back(7);
  EXPECT_EQ(cwire_frame_build(out.data(), out.size(), kFrameData, payload.data(), payload.size(), nullptr), 0u);
  CLinkAuth host, station;
  keyed_pair(&host, &station);
  // On a keyed link the tag eats into the same limit: 16367 + 1 + 16 = 16384 is the last size that
  // fits.
  payload.resize(16383 - 16);
  EXPECT_NE(cwire_frame_build(out.data(), out.size(), kFrameData, payload.data(), payload.size(), &host), 0u);
  payload.push_back(1);
  EXPECT_EQ(cwire_frame_build(out.data(), out.size(), kFrameData, payload.data(), payload.size(), &host), 0u);
  // Two keyed builds were tried and one was sent. If the dropped one had used up a number, the
  // receiver would expect a different sequence and fail the next good frame.
  EXPECT_EQ(host.tcp_send_seq, 1u) << "a dropped frame takes no sequence number";
}

// TCP may deliver a stream in any cut: the frames must come out the same.
TEST(CoopFrames, ParseTheSameHoweverTheStreamIsCut) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    CLinkAuth host, station;
    keyed_pair(&host, &station);
    Bytes stream;
    std::vector<std::pair<uint8_t, Bytes>> sent = {
        {kFramePing, {}}, {kFrameData, Bytes(40, 0xAB)}, {kFrameRefuse, {0xCB, 0x40, 0, 0}}};
    for (const auto& [t, p] : sent) {
      const Bytes f = frame(t, p, keyed ? &host : nullptr);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // Tries every split point, both ends included, so one half may be empty. The plain stream is 5
    // + 45 + 9 = 59 bytes and the keyed one 107, which cuts through lengths, types, payloads and
    // tags alike.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      // A fresh copy for each cut, because reading the stream moves the receive sequence on and a
      // second pass with the same state would fail.
      CLinkAuth rx = station;
      Reader r{keyed ? &rx : nullptr};
      r.feed(stream.data(), cut);
      r.feed(stream.data() + cut, stream.size() - cut);
      ASSERT_EQ(r.error, 0) << cut;
      ASSERT_EQ(r.frames, sent) << cut;
    }
    // And one byte at a time.
    CLinkAuth rx = station;
    Reader r{keyed ? &rx : nullptr};
    for (uint8_t b : stream) r.feed(&b, 1);
    EXPECT_EQ(r.frames, sent);
  }
}

TEST(CoopFrames, TaggedFramesChangedRepeatedDroppedOrReorderedFail) {
  CLinkAuth host, station;
  keyed_pair(&host, &station);
  // The three frames are built in this order from one sender, so they carry sequence numbers 0, 1
  // and 2. The number is not on the wire as a field the test can edit; it shows up through the tag
  // alone.
  const Bytes f0 = frame(kFrameData, Bytes(20, 1), &host);
  const Bytes f1 = frame(kFrameData, Bytes(20, 2), &host);
  const Bytes f2 = frame(kFrameData, Bytes(20, 3), &host);
  struct Case {
    const char* name;
    std::vector<Bytes> order;
    size_t good;  // frames read before the failure
  } cases[] = {
      {"in_order", {f0, f1, f2}, 3},
      {"repeated", {f0, f0}, 1},
      {"dropped", {f0, f2}, 1},
      {"reordered", {f1, f0}, 0},
  };
  // Every case starts from a receiver expecting number 0. In "dropped", f0 is read, then f2 is
  // checked against number 1 and fails; in "reordered", f1 already fails in first place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLinkAuth rx = station;
    Reader r{&rx};
    for (const auto& f : c.order) r.feed(f.data(), f.size());
    EXPECT_EQ(r.frames.size(), c.good);
    EXPECT_EQ(r.error, c.good == c.order.size() ? 0 : kParseBadTag);
  }
  // One bit is flipped in the length, the type, the payload and the tag. For position 0 the length
  // falls from 37 to 36, so the parser still sees a complete frame and refuses it rather than
  // waiting for more bytes.
  for (size_t at : {size_t{0}, size_t{4}, size_t{10}, f0.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = f0;
    bad[at] ^= 0x01;
    CLinkAuth rx = station;
    Reader r{&rx};
    r.feed(bad.data(), bad.size());
    EXPECT_TRUE(r.frames.empty());
    EXPECT_NE(r.error, 0);
    EXPECT_EQ(rx.tcp_recv_seq, 0u) << "a failed tag does not move the sequence on";
  }
  // The other direction uses the other key.
  const Bytes back = frame(kFramePong, {}, &station);
  // The station's own frame is fed back to the station, which checks it with the key for the
  // host's frames.
  CLinkAuth rx = station;
  Reader wrong{&rx};
  wrong.feed(back.data(), back.size());
  EXPECT_EQ(wrong.error, kParseBadTag);
  // The host has only sent so far, so its receive sequence is still 0 and fits the station's first
  // frame.
  Reader right{&host};
  right.feed(back.data(), back.size());
  EXPECT_EQ(right.frames.size(), 1u);
}

// A zeroed payload with the magic in bytes 0 to 3 and a little-endian version in bytes 4 and 5.
// Sizes too small for either part leave it cut or out.
Bytes with_magic(size_t size, uint16_t version = 2) {
  Bytes b(size, 0);
  const char m[] = "BCP1";
  for (size_t i = 0; i < 4 && i < size; ++i) b[i] = static_cast<uint8_t>(m[i]);
  if (size >= 6) b[4] = static_cast<uint8_t>(version), b[5] = static_cast<uint8_t>(version >> 8);
  return b;
}

TEST(CoopFrames, PayloadsOneByteShortAreMalformedWithTheirText) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes payload;
    bool room;
    const char* text;
  } cases[] = {
      {"hello_lan", kFrameHello, with_magic(22), false, "a short HELLO"},
      {"hello_room", kFrameHello, with_magic(38, 3), true, "a short HELLO"},
      {"hello_no_magic", kFrameHello, Bytes(23, 'x'), false, "no coop HELLO"},
      {"welcome", kFrameWelcome, with_magic(31), false, "a short or bad WELCOME"},
      {"welcome_no_magic", kFrameWelcome, Bytes(32, 0), false, "no coop WELCOME"},
      {"scan_resp", kFrameScanResp, Bytes(24, 0), false, "a short SCAN_RESP"},
      {"scan_resp_network", kFrameScanResp, [] { Bytes b(1176, 0); b[0] = 1; return b; }(), false,
       "a short SCAN_RESP"},
      {"join", kFrameJoin, Bytes(113, 0), false, "a short JOIN"},
      {"accept", kFrameAccept, Bytes(1160, 0), false, "a short ACCEPT"},
      {"refuse", kFrameRefuse, Bytes(3, 0), false, "a short REFUSE"},
      {"sync", kFrameSync, Bytes(1151, 0), false, "a short SYNC"},
      {"data", kFrameData, Bytes(11, 0), false, "a bad frame length"},
      {"challenge", kFrameChallenge, with_magic(21, 3), true, "a bad room-code challenge"},
      {"station_proof", kFrameStationProof, Bytes(31, 0), true, "no room-code proof"},
      {"host_proof", kFrameHostProof, Bytes(31, 0), true, "no answer to the room-code proof"},
  };
  // Most payloads are one byte below the minimum for their type; the "no_magic" ones have the full
  // length, so that the magic is what fails. The room flag changes the minimum: HELLO needs 23
  // bytes without it and 39 with it. A first byte of 1 in SCAN_RESP raises its minimum from 25 to
  // 1177.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = cwire_check_payload(c.type, c.payload.data(), c.payload.size(), c.room);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.text);
    // One byte more (with its magic intact) is readable.
    Bytes ok = c.payload;
    ok.push_back(0);
    // An extra byte cannot mend a missing magic, so the two "no_magic" cases stop here.
    if (c.type == kFrameHello && ok.size() >= 4 && ok[0] != 'B') continue;
    if (c.type == kFrameWelcome && ok[0] != 'B') continue;
    EXPECT_EQ(cwire_check_payload(c.type, ok.data(), ok.size(), c.room), nullptr);
  }
  // These types have no minimum, so a null payload of size 0 must be accepted.
  for (uint8_t t : {kFrameScan, kFrameLeave, kFrameKick, kFramePing, kFramePong, kFrameProofRefused,
                    kFrameRelayUdp}) {
    EXPECT_EQ(cwire_check_payload(t, nullptr, 0, false), nullptr) << int(t);
  }
  // Build identities the receiver must refuse.
  Bytes join(114, 0);
  // The build ID of a JOIN sits at offset 90. The payload has the full 114 bytes, so the
  // upper-case digits are the one thing left to refuse.
  std::memcpy(join.data() + 90, "0123456789ABCDEF", 16);
  EXPECT_STREQ(cwire_check_payload(kFrameJoin, join.data(), join.size(), false), "a JOIN with a bad build ID");
  Bytes resp(25, 0);
  resp[5] = 'g';
  EXPECT_STREQ(cwire_check_payload(kFrameScanResp, resp.data(), resp.size(), false),
               "a SCAN_RESP with a bad build ID");
  // Long enough at 22 bytes, but with version 2; the same size with version 3 was accepted in the
  // loop above.
  Bytes challenge = with_magic(22, 2);
  EXPECT_STREQ(cwire_check_payload(kFrameChallenge, challenge.data(), challenge.size(), true),
               "a bad room-code challenge");
  // Six bytes are just enough for the magic and the version as with_magic lays them out.
  EXPECT_EQ(cwire_min_payload(kFrameWelcome, false, true), 6u);
  EXPECT_EQ(cwire_min_payload(kFrameScanResp, false, true), 1177u);
}

TEST(CoopFrames, RefusalCodesAndKickReasonsAsAStationReadsThem) {
  struct Refuse {
    uint32_t sent, read;
  } refuses[] = {{0x1234, 0x86CB}, {0x40CB, 0x40CB}, {0x82CB, 0x82CB}, {0x86CB, 0x86CB},
                 {0xE2CB, 0xE2CB}, {0xE4CB, 0xE4CB}, {0x120CB, 0x120CB}, {0, 0x86CB}};
  // Codes travel as four little-endian bytes, so 0x120CB arrives as CB 20 01 00. A code the
  // station does not know, 0 included, reads as 0x86CB.
  for (const auto& r : refuses) {
    uint8_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(r.sent >> (8 * i));
    EXPECT_EQ(cwire_refuse_code(p, 4), r.read) << std::hex << r.sent;
  }
  // An empty KICK has its own default of 3, while a reason byte outside 1 to 6 reads as 6. So 0
  // and 7 both become 6.
  EXPECT_EQ(cwire_kick_reason(nullptr, 0), 3);
  for (uint8_t reason = 0; reason < 12; ++reason) {
    const uint8_t want = reason >= 1 && reason <= 6 ? reason : 6;
    EXPECT_EQ(cwire_kick_reason(&reason, 1), want) << int(reason);
  }
}

TEST(CoopIdentity, WrittenAndCheckedAsTheReceiverExpects) {
  uint8_t id[kIdentSize];
  cwire_ident_write(id, "0123456789abcdef", 0x1122334455667788ull);
  EXPECT_EQ(std::memcmp(id, "0123456789abcdef", 16), 0);
  // The 64-bit value follows the 16 build characters, lowest byte first.
  EXPECT_EQ(id[16], 0x88);
  EXPECT_EQ(id[23], 0x11);
  EXPECT_TRUE(cwire_ident_ok(id));
  cwire_ident_write(id, "", 0);
  EXPECT_TRUE(cwire_ident_ok(id)) << "an unknown build is 16 zero bytes";
  // The writer copies the text as given and leaves judging it to cwire_ident_ok.
  cwire_ident_write(id, "0123456789ABCDEF", 0);
  EXPECT_FALSE(cwire_ident_ok(id)) << "upper case is refused on the wire";
  cwire_ident_write(id, "0123456789abcdef", 0);
  // Fifteen digits and a zero are neither a full ID nor an unknown one.
  id[15] = 0;
  EXPECT_FALSE(cwire_ident_ok(id));
}

TEST(CoopDatagrams, HeaderIsLittleEndian) {
  uint8_t h[kDgramHeader];
  cwire_dgram_write(h, {0xA9FE0302, 0xA9FE03FF, 1000, 2000});
  // Both addresses come first, then both ports. For example, port 1000 is 0x03E8 and is written E8
  // 03.
  const uint8_t want[] = {0x02, 0x03, 0xFE, 0xA9, 0xFF, 0x03, 0xFE, 0xA9, 0xE8, 0x03, 0xD0, 0x07};
  EXPECT_EQ(std::memcmp(h, want, sizeof want), 0);
  const CDgramHeader back = cwire_dgram_read(h);
  EXPECT_EQ(back.src, 0xA9FE0302u);
  EXPECT_EQ(back.dst_port, 2000);
}

TEST(CoopDatagrams, Bcu1AndBcu3BuildParseAndVerify) {
  CLinkAuth host, station;
  keyed_pair(&host, &station);
  Bytes body(30, 0x42);
  // The 64 spare bytes let the test below pass a size one over the limit without reading past the
  // array.
  uint8_t out[kUdpRecvMax + 64];

  // The LAN form has a 16-byte header and no tag, so it takes no key.
  size_t n = cwire_udp_build(out, sizeof out, kProtoLan, kUdpData, 0xABCDEF, 0, body.data(), body.size(), nullptr);
  ASSERT_EQ(n, 16u + 30u);
  EXPECT_EQ(std::memcmp(out, "BCU1\x03\0\0\0", 8), 0);
  CUdp u{};
  ASSERT_TRUE(cwire_udp_parse(out, n, kProtoLan, &u));
  EXPECT_EQ(u.token, 0xABCDEFu);
  EXPECT_EQ(u.body_size, 30u);
  EXPECT_FALSE(cwire_udp_parse(out, n, kProtoRoom, &u)) << "protocol 3 takes only BCU3";
  EXPECT_FALSE(cwire_udp_parse(out, 15, kProtoLan, &u));
  n = cwire_udp_build(out, sizeof out, kProtoLan, kUdpHello, 1, 0, nullptr, 0, nullptr);
  EXPECT_TRUE(cwire_udp_parse(out, n, kProtoLan, &u));
  out[4] = 4;
  EXPECT_FALSE(cwire_udp_parse(out, n, kProtoLan, &u));

  // The room form adds a counter to the header, 24 bytes in all, and a 16-byte tag at the end.
  // Here that makes 70 bytes.
  n = cwire_udp_build(out, sizeof out, kProtoRoom, kUdpData, 77, 5, body.data(), body.size(), &station.udp_send);
  ASSERT_EQ(n, 24u + 30u + 16u);
  // Parsing checks the shape and needs no key; a parsed datagram is not yet a verified one, which
  // is the separate step below.
  ASSERT_TRUE(cwire_udp_parse(out, n, kProtoRoom, &u));
  EXPECT_EQ(u.counter, 5u);
  EXPECT_EQ(u.body_size, 30u);
  EXPECT_TRUE(cwire_udp_verify(&host.udp_recv, out, n));
  EXPECT_FALSE(cwire_udp_verify(&host.udp_send, out, n)) << "each direction has its own key";
  // Positions 0, 9 and 17 lie in the header, 30 in the body and n - 1 in the tag, so the tag has
  // to cover all of it. Each flip is undone, which keeps the datagram one bit wrong at a time.
  for (size_t at : {size_t{0}, size_t{9}, size_t{17}, size_t{30}, n - 1}) {
    out[at] ^= 0x10;
    EXPECT_FALSE(cwire_udp_verify(&host.udp_recv, out, n)) << at;
    out[at] ^= 0x10;
  }
  n = cwire_udp_build(out, sizeof out, kProtoRoom, kUdpAck, 77, 6, nullptr, 0, &host.udp_send);
  EXPECT_EQ(n, 40u);
  EXPECT_TRUE(cwire_udp_parse(out, 40, kProtoRoom, &u));
  EXPECT_FALSE(cwire_udp_parse(out, 39, kProtoRoom, &u));

  // Whole datagrams above 4211 bytes are not ours.
  Bytes big(kUdpRecvMax - 40);
  n = cwire_udp_build(out, sizeof out, kProtoRoom, kUdpData, 1, 1, big.data(), big.size(), &host.udp_send);
  ASSERT_EQ(n, kUdpRecvMax);
  EXPECT_TRUE(cwire_udp_parse(out, n, kProtoRoom, &u));
  EXPECT_FALSE(cwire_udp_parse(out, n + 1, kProtoRoom, &u));
  // An empty room datagram needs 40 bytes; with space for 39 the builder reports 0.
  EXPECT_EQ(cwire_udp_build(out, 39, kProtoRoom, kUdpAck, 1, 1, nullptr, 0, &host.udp_send), 0u);
}

// Joins entries in DNS-SD form, each behind one length byte, so an entry must stay within 255
// bytes.
Bytes txt(std::initializer_list<std::string> entries) {
  Bytes b;
  for (const auto& e : entries) {
    b.push_back(static_cast<uint8_t>(e.size()));
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

TEST(CoopTxt, RoundTripsWhatTheHostWrites) {
  CTxt t{};
  t.proto = 3;
  std::strcpy(t.build, "0123456789abcdef");
  t.mods = 0xFEDCBA9876543210ull;
  t.addr = 0xC0A80105;
  t.more[0] = 0x0A000001;
  t.more[1] = 0xA9FE0101;
  t.more[2] = 0xC0A80A0A;
  t.more_count = 3;
  uint8_t out[kTxtWriteMax];
  const size_t n = cdisc_txt_write(t, out, sizeof out);
  ASSERT_GT(n, 0u);
  ASSERT_LE(n, kTxtWriteMax);
  CTxt back{};
  ASSERT_TRUE(cdisc_txt_read(out, n, &back));
  EXPECT_EQ(back.proto, 3);
  EXPECT_STREQ(back.build, "0123456789abcdef");
  EXPECT_EQ(back.mods, t.mods);
  EXPECT_EQ(back.addr, t.addr);
  ASSERT_EQ(back.more_count, 3);
  EXPECT_EQ(back.more[1], 0xA9FE0101u);

  CTxt unknown{};
  unknown.proto = 2;
  const size_t m = cdisc_txt_write(unknown, out, sizeof out);
  // The struct still holds the first record. The empty build and zero addresses below therefore
  // also show that the reader clears what an earlier record left.
  ASSERT_TRUE(cdisc_txt_read(out, m, &back));
  EXPECT_STREQ(back.build, "");
  EXPECT_EQ(back.addr, 0u);
  EXPECT_EQ(back.more_count, 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(out), m).find("b=-"), std::string::npos);
}

TEST(CoopTxt, ReaderRefusesOrIgnoresAsItMust) {
  const std::string p = "p=2", b = "b=0123456789ABCDEF", m = "m=00000000000000ff";
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
  } cases[] = {
      {"minimal", txt({p, b, m}), true},
      {"unknown_build", txt({p, "b=-", m}), true},
      {"no_m", txt({p, b}), false},
      {"no_p", txt({b, m}), false},
      {"no_b", txt({p, m}), false},
      {"b_15", txt({p, "b=0123456789abcde", m}), false},
      {"b_not_hex", txt({p, "b=0123456789abcdeg", m}), false},
      {"m_short", txt({p, b, "m=ff"}), false},
      {"p_0", txt({"p=0", b, m}), false},
      {"p_65536", txt({"p=65536", b, m}), false},
      {"p_65535", txt({"p=65535", b, m}), true},
      {"p_six_digits", txt({"p=000002", b, m}), false},
      {"p_sign", txt({"p=+2", b, m}), false},
      {"bad_a", txt({p, b, m, "a=1.2.3"}), false},
      {"a_name", txt({p, b, m, "a=localhost"}), false},
      {"ignored_short_and_odd", txt({"", "x", "zz", "q=1", p, b, m}), true},
      {"entry_past_end", [&] { Bytes r = txt({p, b, m}); r.push_back(5); r.push_back('a'); return r; }(), false},
  };
  // The number after "p=" must lie in 1 to 65535 and have at most five digits, so "000002" fails
  // although its value is 2. "b" takes 16 hex digits or "-", and "m" takes 16 digits. Unknown or
  // too short entries are passed over, but a length byte that reaches past the record refuses it
  // whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTxt out{};
    EXPECT_EQ(cdisc_txt_read(c.record.data(), c.record.size(), &out), c.ok);
  }
  CTxt out{};
  ASSERT_TRUE(cdisc_txt_read(cases[0].record.data(), cases[0].record.size(), &out));
  EXPECT_STREQ(out.build, "0123456789abcdef") << "kept in lower case";

  // Past 1300 bytes the whole record is refused, even of harmless entries.
  Bytes big = txt({p, b, m});
  // The three real entries take 42 bytes and each filler 103, so the loop stops at 1381 bytes,
  // after 13 fillers.
  while (big.size() <= kTxtReadMax) {
    const Bytes filler = txt({"z=" + std::string(100, 'z')});
    big.insert(big.end(), filler.begin(), filler.end());
  }
  EXPECT_FALSE(cdisc_txt_read(big.data(), big.size(), &out));
  // Cutting back to 1300 leaves 22 bytes of the last filler, whose length byte still says 102.
  big.resize(kTxtReadMax);
  EXPECT_FALSE(cdisc_txt_read(big.data(), big.size(), &out)) << "cut entry runs past the end";

  // A bad "x" is ignored as a whole; the record still lists.
  for (const char* x : {"x=1.2.3.4,5.6.7", "x=1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4", "x=", "x=1.2.3.4,"}) {
    SCOPED_TRACE(x);
    const Bytes r = txt({p, b, m, x});
    CTxt t{};
    ASSERT_TRUE(cdisc_txt_read(r.data(), r.size(), &t));
    // The good addresses in front of a bad one are not kept either, and a list of four is refused
    // because three is the most a record holds.
    EXPECT_EQ(t.more_count, 0);
  }
  const Bytes r = txt({p, b, m, "x=1.2.3.4,5.6.7.8"});
  CTxt t{};
  ASSERT_TRUE(cdisc_txt_read(r.data(), r.size(), &t));
  ASSERT_EQ(t.more_count, 2);
  // The first number of an address ends up in the highest byte.
  EXPECT_EQ(t.more[1], 0x05060708u);
}

}  // namespace
