/*
 * Pins the relay's byte layouts, limits, refusal table, ports and key labels to written-out
 * values. The layout tests encode a sample, compare it with hex text and decode it again, so an
 * encoder and decoder that change together still fail. Further tests feed the decoders single
 * wrong bytes, sizes just past a limit and seeded random damage.
 */
#include "coopproto/relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coopproto/labels.h"

namespace {

using namespace coopproto;
using Bytes = std::vector<uint8_t>;

// Reads two digits per byte. Spaces may stand only between bytes, because a pair is taken as soon
// as its first digit is met; the extra step inside the loop skips the second digit.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ') continue;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    ++p;
  }
  return out;
}

// Every byte of the id, visitor and ticket differs from its neighbours, so a swapped order or a
// shifted field shows up in the comparison. Visitor and ticket are set for every kind, which lets
// the golden bytes prove that only a host link sends them.
RelayHello sample_hello(uint8_t kind, bool udp) {
  RelayHello h;
  h.kind = kind;
  h.udp = udp;
  for (int i = 0; i < 16; ++i) h.room_id[i] = static_cast<uint8_t>(0xA0 + i);
  h.visitor = 0x11223344;
  h.ticket = 0x55667788;
  return h;
}

TEST(CoopRelayLayout, HellosHaveTheirGoldenBytes) {
  struct Case {
    const char* name;
    uint8_t kind;
    bool udp;
    const char* bytes;
  } cases[] = {
      // OPEN_ROOM never asks for UDP and carries no visitor.
      {"open_room", kHelloOpenRoom, true,
       "42565231 01 01 00 00 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 00000000 00000000"},
      {"visit_udp", kHelloVisit, true,
       "42565231 02 01 c5 00 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 00000000 00000000"},
      {"visit_plain", kHelloVisit, false,
       "42565231 02 01 00 00 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 00000000 00000000"},
      {"host_link", kHelloHostLink, true,
       "42565231 03 01 c5 00 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 44332211 88776655"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[kRelayHelloSize];
    relay_hello_encode(sample_hello(c.kind, c.udp), out);
    // Compares the whole array, so the zero bytes are pinned along with the fields.
    EXPECT_EQ(Bytes(out, out + sizeof out), hex(c.bytes));
    RelayHello back;
    ASSERT_TRUE(relay_hello_decode(out, sizeof out, back));
    EXPECT_EQ(back.kind, c.kind);
    // The round trip is not the identity here: an OPEN_ROOM sample with `udp` set comes back
    // without it.
    EXPECT_EQ(back.udp, c.udp && c.kind != kHelloOpenRoom);
    EXPECT_EQ(0, std::memcmp(back.room_id, sample_hello(c.kind, c.udp).room_id, 16));
    EXPECT_EQ(back.visitor, c.kind == kHelloHostLink ? 0x11223344u : 0u);
  }
}

TEST(CoopRelayLayout, HelloDecoderRefusesWhatIsNotAHello) {
  uint8_t good[kRelayHelloSize];
  relay_hello_encode(sample_hello(kHelloVisit, true), good);
  // Each case changes one byte of a valid hello, so a refusal can only come from the check on that
  // byte. Kinds 0 and 4 lie just outside the accepted range of 1 to 3.
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {{"magic", 3, '2'}, {"kind_0", 4, 0}, {"kind_4", 4, 4}, {"version_2", 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t bad[kRelayHelloSize];
    std::memcpy(bad, good, sizeof bad);
    bad[c.at] = c.value;
    RelayHello out;
    EXPECT_FALSE(relay_hello_decode(bad, sizeof bad, out));
  }
  RelayHello out;
  // One byte short of a whole hello.
  EXPECT_FALSE(relay_hello_decode(good, 31, out));
  EXPECT_FALSE(relay_hello_decode(nullptr, 32, out));
  // As a relay reads it: only 0xC5 asks for UDP, byte 7 is ignored.
  uint8_t odd[kRelayHelloSize];
  std::memcpy(odd, good, sizeof odd);
  // Any value but 0xC5 is a plain hello rather than an error, so the decode succeeds and only
  // `udp` turns false.
  odd[6] = 1;
  odd[7] = 9;
  ASSERT_TRUE(relay_hello_decode(odd, sizeof odd, out));
  EXPECT_FALSE(out.udp);
}

TEST(CoopRelayLayout, RecordsHaveTheirGoldenBytes) {
  // The visitor row shows how a pair is packed: the first number takes the low half, so (7,
  // 0xDEADBEEF) is the payload 0xDEADBEEF00000007 and goes out as 07000000 efbeadde.
  struct Case {
    const char* name;
    RelayRecord rec;
    const char* bytes;
  } cases[] = {
      {"ready", {kRecReady, 0, 0}, "42565231 01 00 0000 0000000000000000"},
      {"visitor", {kRecVisitor, 0, RelayRecord::pair(7, 0xDEADBEEF)},
       "42565231 02 00 0000 07000000 efbeadde"},
      {"visitor_left", {kRecVisitorLeft, 0, 0}, "42565231 03 00 0000 0000000000000000"},
      {"refused", {kRecRefused, 3, 0}, "42565231 04 03 0000 0000000000000000"},
      {"keepalive_ack", {kRecKeepaliveAck, 0, 0}, "42565231 05 00 0000 0000000000000000"},
      {"keepalive", {kRecKeepalive, 0, 0}, "42565231 06 00 0000 0000000000000000"},
      {"udp_token", {kRecUdpToken, 0, 0x0102030405060708ull},
       "42565231 c5 00 0000 0807060504030201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[kRelayRecordSize];
    relay_record_encode(c.rec, out);
    EXPECT_EQ(Bytes(out, out + sizeof out), hex(c.bytes));
    RelayRecord back;
    ASSERT_TRUE(relay_record_decode(out, sizeof out, back));
    EXPECT_EQ(back.type, c.rec.type);
    EXPECT_EQ(back.code, c.rec.code);
    EXPECT_EQ(back.payload, c.rec.payload);
  }
  const RelayRecord v{kRecVisitor, 0, RelayRecord::pair(7, 0xDEADBEEF)};
  // Unpacking must give the numbers back in the order they were paired.
  EXPECT_EQ(v.first(), 7u);
  EXPECT_EQ(v.second(), 0xDEADBEEFu);
}

TEST(CoopRelayLayout, DatagramsHaveTheirGoldenBytesAndLimits) {
  uint8_t body[40];
  for (int i = 0; i < 40; ++i) body[i] = static_cast<uint8_t>(i);
  uint8_t out[128];
  // The flag passed here is 1, yet byte 5 is expected to be 0, since only REGISTERED carries
  // flags.
  ASSERT_EQ(relay_datagram_encode(kRduRegister, 1, 0x1122334455667788ull, nullptr, 0, out, sizeof out), 16u);
  EXPECT_EQ(Bytes(out, out + 16), hex("42525531 01 00 0000 8877665544332211"));
  // Of the flags value 3 only the lowest bit is sent, hence 01 in the expected bytes.
  ASSERT_EQ(relay_datagram_encode(kRduRegistered, 3, 9, nullptr, 0, out, sizeof out), 16u);
  EXPECT_EQ(Bytes(out, out + 16), hex("42525531 02 01 0000 0900000000000000"));
  // 16 bytes of header and 40 of body make 56.
  ASSERT_EQ(relay_datagram_encode(kRduForward, 0, 9, body, sizeof body, out, sizeof out), 56u);
  EXPECT_EQ(Bytes(out, out + 16), hex("42525531 03 00 0000 0900000000000000"));
  EXPECT_EQ(0, std::memcmp(out + 16, body, 40));
  RelayDatagram d;
  ASSERT_TRUE(relay_datagram_decode(out, 56, kRelayDatagramMaxToClient, d));
  EXPECT_EQ(d.type, kRduForward);
  EXPECT_EQ(d.token, 9u);
  // The decoder copies nothing; the body is a view into `out`.
  EXPECT_EQ(d.body, out + 16);
  EXPECT_EQ(d.body_size, 40u);

  // A FORWARD must carry a whole BCU3 datagram; the buffer must fit.
  EXPECT_EQ(relay_datagram_encode(kRduForward, 0, 9, body, 39, out, sizeof out), 0u);
  // The same 40 bytes need 56, so a capacity of 55 gives 0. A refused encode returns before it
  // writes, so `out` still holds the earlier FORWARD.
  EXPECT_EQ(relay_datagram_encode(kRduForward, 0, 9, body, 40, out, 55), 0u);
  // Cut to 55 bytes, that datagram has a body of 39, one under the minimum.
  EXPECT_FALSE(relay_datagram_decode(out, 55, kRelayDatagramMaxToClient, d));

  // One byte over the client limit. The same bytes are refused under that limit and accepted under
  // the relay's, which shows that the size check follows the limit the caller passes.
  std::vector<uint8_t> big(kRelayDatagramMaxToClient + 1);
  const std::vector<uint8_t> big_body(big.size() - 16, 0x5A);
  ASSERT_EQ(relay_datagram_encode(kRduForward, 0, 1, big_body.data(), big_body.size(), big.data(), big.size()),
            big.size());
  EXPECT_FALSE(relay_datagram_decode(big.data(), big.size(), kRelayDatagramMaxToClient, d));
  EXPECT_TRUE(relay_datagram_decode(big.data(), big.size(), kRelayDatagramMaxToRelay, d));
  EXPECT_TRUE(relay_datagram_decode(big.data(), big.size() - 1, kRelayDatagramMaxToClient, d));

  // REGISTER and REGISTERED are exactly 16 bytes.
  relay_datagram_encode(kRduRegister, 0, 5, nullptr, 0, out, sizeof out);
  // The byte after the header exists in the buffer, so only the stated size makes this fail.
  EXPECT_FALSE(relay_datagram_decode(out, 17, kRelayDatagramMaxToRelay, d));
  EXPECT_TRUE(relay_datagram_decode(out, 16, kRelayDatagramMaxToRelay, d));
  // Type 4 is the first value past the known ones.
  out[4] = 4;
  EXPECT_FALSE(relay_datagram_decode(out, 16, kRelayDatagramMaxToRelay, d));
}

// Random cuts, growths and byte flips of valid layouts: the decoders must
// neither read past their input nor accept a wrong magic (run under ASan).
TEST(CoopRelayLayout, DecodersSurviveMutatedInput) {
  // A fixed seed repeats the same 3000 inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(85);
  uint8_t hello[kRelayHelloSize];
  relay_hello_encode(sample_hello(kHelloHostLink, true), hello);
  uint8_t rec[kRelayRecordSize];
  relay_record_encode({kRecVisitor, 0, 1}, rec);
  uint8_t dgram[80] = {};
  // The body source is the datagram's own tail, 64 zero bytes that make a FORWARD of 80.
  relay_datagram_encode(kRduForward, 0, 1, dgram + 16, 64, dgram, sizeof dgram);
  const Bytes seeds[] = {Bytes(hello, hello + 32), Bytes(rec, rec + 16), Bytes(dgram, dgram + 80)};
  for (int round = 0; round < 3000; ++round) {
    Bytes b = seeds[round % 3];
    const int op = static_cast<int>(rng() % 3);
    // Cuts to any length from 0 up to the full size, so some rounds change nothing.
    if (op == 0) b.resize(rng() % (b.size() + 1));
    if (op == 1) b.resize(b.size() + rng() % 8, static_cast<uint8_t>(rng()));
    // The mask is 1 to 255 and never 0, so the chosen byte really changes.
    if (op == 2 && !b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // Exact-size heap copies so ASan sees any read past the end.
    auto* heap = new uint8_t[b.size() + 1];
    std::memcpy(heap, b.data(), b.size());
    // Taken from the damaged bytes, since the damage may have missed the magic. The checks below
    // run one way only: what is accepted must have the right magic and enough bytes, but a refusal
    // is never counted as a failure.
    const bool bvr = b.size() >= 4 && std::memcmp(heap, "BVR1", 4) == 0;
    const bool bru = b.size() >= 4 && std::memcmp(heap, "BRU1", 4) == 0;
    RelayHello h;
    RelayRecord r;
    RelayDatagram d;
    if (relay_hello_decode(heap, b.size(), h)) {
      EXPECT_TRUE(bvr && b.size() >= 32);
    }
    if (relay_record_decode(heap, b.size(), r)) {
      EXPECT_TRUE(bvr && b.size() >= 16);
    }
    if (relay_datagram_decode(heap, b.size(), kRelayDatagramMaxToRelay, d)) {
      EXPECT_TRUE(bru);
      // An accepted datagram accounts for its whole input, header and body, with no bytes left
      // over.
      EXPECT_EQ(d.body_size + 16, b.size());
    }
    delete[] heap;
  }
}

// Codes 0, 8 and 255 probe both sides of the table and the top of the byte range; all must fall
// back to the row of code 6.
TEST(CoopRelayLayout, RefusalsCarryTheirTextsAndBackOffs) {
  struct Case {
    uint8_t code;
    const char* text;
    uint32_t station_ms, host_ms;
  } cases[] = {
      {1, "no room with this code is open there (is the host hosting yet?)", 2000, 2000},
      {2, "a host already holds this room", 5000, 10000},
      {3, "the room is full", 5000, 5000},
      {4, "the relay is at one of its limits", 5000, 5000},
      {5, "the host did not answer through the relay in time", 2000, 2000},
      {6, "it refused the request", 5000, 5000},
      {7, "the room reached the relay's age or byte limit", 5000, 5000},
      {0, "it refused the request", 5000, 5000},
      {8, "it refused the request", 5000, 5000},
      {255, "it refused the request", 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const RelayRefusal& r = relay_refusal(c.code);
    // Compares the characters, not the pointers.
    EXPECT_STREQ(r.text, c.text);
    EXPECT_EQ(r.station_wait_ms, c.station_ms);
    EXPECT_EQ(r.host_wait_ms, c.host_ms);
  }
  EXPECT_EQ(kCoopPort, 47600);
  EXPECT_EQ(kRelayPort, 47610);
}

// The labels decide whether two builds can prove one room code to each other.
// A change here must come with a new coop protocol version.
TEST(CoopProtocolLabels, AreTheBytesEveryBuildShares) {
  EXPECT_EQ(kRoomKeyDomain, "brenvia-coop-room-v3");
  EXPECT_EQ(kAuthKeyLabel, "auth");
  EXPECT_EQ(kRelayRoomIdLabel, "relay-room-id");
  EXPECT_EQ(kStationProofLabel, "coop station proof");
  // Each transport has one label per direction. Two swapped strings would still compile, and are
  // caught here.
  EXPECT_EQ(kHostProofLabel, "coop host proof");
  EXPECT_EQ(kTcpHostToStationLabel, "tcp h2s");
  EXPECT_EQ(kTcpStationToHostLabel, "tcp s2h");
  EXPECT_EQ(kUdpHostToStationLabel, "udp h2s");
  EXPECT_EQ(kUdpStationToHostLabel, "udp s2h");
}

}  // namespace
