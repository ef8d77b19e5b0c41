// SHA-256, HMAC and HKDF against their published vectors and against OpenSSL
// as an oracle; room keys, link proofs, tags and the replay window.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coopproto/room_code.h"
#include "net/node/cauth.h"
#include "net/node/ccrypto.h"
#include "room_code_cases.h"

namespace {

using namespace zolt::coop;
using Bytes = std::vector<uint8_t>;

// Gives lowercase hex, high nibble first, so 0xba becomes "ba". Comparing digests as strings lets
// a failed check print both values, but expected literals must then be lowercase too.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
// Takes two digits at a time. An odd last digit is dropped, so "0a1" gives the single byte 0x0a,
// and an empty string gives no bytes. std::stoi throws if a pair does not start with a hex digit.
Bytes from_hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// mt19937 gives the same sequence for the same seed on every platform, so a failing length fails
// again with the same bytes. For n = 0 the vector is empty and its data() may be null.
Bytes pseudo(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(CoopCrypto, Sha256OfAbc) {
  uint8_t out[32];
  csha256("abc", 3, out);
  EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The keys lie on both sides of the 64-byte SHA-256 block: 4 and 20 bytes are padded with zeros,
// 131 bytes are first hashed down to 32.
TEST(CoopCrypto, HmacMatchesRfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes msg;
    const char* mac;
  } cases[] = {
      {"case1", fill(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case3", fill(20, 0xaa), fill(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case6_long_key", fill(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7_long_key_and_data", fill(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
            "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[32];
    chmac(c.key.data(), c.key.size(), c.msg.data(), c.msg.size(), out);
    EXPECT_EQ(to_hex(out, 32), c.mac);
  }
}

// An output of 42 bytes is one full 32-byte block plus 10 bytes of the second, so the chaining
// from block to block and the cut-off tail are both checked.
TEST(CoopCrypto, HkdfExpandMatchesRfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"case1", fill(22, 0x0b), from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case3_empty_salt_and_info", fill(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t prk[32];
    // HKDF's extract step is a single HMAC with the salt as key and the input keying material as
    // message; swapping the two gives another prk. The empty salt works because HMAC pads short
    // keys with zeros, which equals a salt of 32 zero bytes.
    chmac(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), prk);
    EXPECT_EQ(to_hex(prk, 32), c.prk);
    Bytes okm(c.length);
    ASSERT_EQ(chkdf_expand(prk, c.info.data(), c.info.size(), okm.data(), okm.size()), 0);
    EXPECT_EQ(to_hex(okm.data(), okm.size()), c.okm);
  }
}

// Padding and length encoding go wrong around the block edges the vectors
// above do not touch; feeding in pieces checks the buffering.
TEST(CoopCrypto, AgreesWithOpenSslAtBlockEdges) {
 // The whole comparison runs once for each setting of the switch, so both must agree with OpenSSL
 // on the same inputs.
 for (bool portable : {false, true}) {
  SCOPED_TRACE(portable ? "portable rounds" : "fastest rounds");
  csha_test_portable(portable);
  // Padding adds one 0x80 byte and an 8-byte length. 55 bytes is the longest message that still
  // fits one block (55 + 1 + 8 = 64), and 56 needs a second. 119 and 120 are the same edge one
  // block later.
  const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000};
  // HMAC uses keys of up to 64 bytes as they are and hashes longer ones first, so 64 and 65 take
  // different paths.
  const size_t key_lengths[] = {0, 1, 32, 63, 64, 65, 100, 200};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes msg = pseudo(n, static_cast<uint32_t>(n));
    uint8_t want[32], got[32];
    SHA256(msg.data(), msg.size(), want);
    csha256(msg.data(), msg.size(), got);
    EXPECT_EQ(to_hex(got, 32), to_hex(want, 32));
    // Pieces of 1 fill the buffer byte by byte, and pieces of 64 are whole blocks. Pieces of 7
    // straddle a block edge: the tenth covers bytes 63 to 69. For n = 0 no update runs at all, so
    // init followed by final must give the digest of the empty message.
    for (size_t piece : {1u, 7u, 64u}) {
      CSha s;
      csha_init(&s);
      for (size_t at = 0; at < n; at += piece) csha_update(&s, msg.data() + at, std::min(piece, n - at));
      csha_final(&s, got);
      EXPECT_EQ(to_hex(got, 32), to_hex(want, 32)) << "pieces of " << piece;
    }
    for (size_t kn : key_lengths) {
      // Message seeds go up to 1000 and non-empty keys start at 1001, so a key never comes from
      // the same seed as the message. Otherwise a 64-byte key would equal the 64-byte message.
      const Bytes key = pseudo(kn, static_cast<uint32_t>(1000 + kn));
      unsigned int len = 32;
      // OpenSSL reads a null key as "no key given"; an empty key must be a real pointer.
      static const uint8_t none = 0;
      HMAC(EVP_sha256(), kn ? key.data() : &none, static_cast<int>(kn), msg.data(), msg.size(), want, &len);
      // Unlike the OpenSSL call, this one passes the empty vector's own pointer, which may be
      // null, with size 0.
      chmac(key.data(), key.size(), msg.data(), msg.size(), got);
      EXPECT_EQ(to_hex(got, 32), to_hex(want, 32)) << "key of " << kn;
    }
  }
 }
  // The last pass left the portable setting on, and the switch outlives this test. The loops use
  // EXPECT and not ASSERT, so a mismatch does not return early and skip this reset.
  csha_test_portable(false);
}

// The block counter is one byte and starts at 1, so 255 blocks of 32 bytes, 8160 in all, is the
// most that can be produced. Byte 8161 would need a block 256.
TEST(CoopCrypto, HkdfExpandStopsAt255Blocks) {
  uint8_t prk[32];
  for (int i = 0; i < 32; ++i) prk[i] = static_cast<uint8_t>(i);
  const uint8_t info[] = {'x', 'y'};
  Bytes out(8161, 0xEE);
  EXPECT_EQ(chkdf_expand(prk, info, sizeof info, out.data(), 8161), -1);
  EXPECT_EQ(out[0], 0xEE) << "a refused expansion writes nothing";
  ASSERT_EQ(chkdf_expand(prk, info, sizeof info, out.data(), 8160), 0);
  // T(i) = HMAC(PRK, T(i-1) | info | i), computed with OpenSSL.
  Bytes want;
  // Empty for the first round, so T(1) covers only info and the byte 1. After that it holds the
  // previous block, which makes each block depend on the one before.
  Bytes t;
  for (int i = 1; i <= 255; ++i) {
    Bytes m = t;
    m.insert(m.end(), info, info + sizeof info);
    m.push_back(static_cast<uint8_t>(i));
    uint8_t mac[32];
    unsigned int len = 32;
    HMAC(EVP_sha256(), prk, 32, m.data(), m.size(), mac, &len);
    t.assign(mac, mac + 32);
    want.insert(want.end(), mac, mac + 32);
  }
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8160), want);
}

TEST(CoopCrypto, ConstantTimeCompareAndWipe) {
  uint8_t a[40], b[40];
  for (int i = 0; i < 40; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(cct_eq(a, b, 40));
  // First, middle and last byte, with only the top bit changed: a compare that stops a byte short
  // or loses bit 7 would be caught. The second XOR restores the byte, so each position is tested
  // alone.
  for (int at : {0, 20, 39}) {
    b[at] ^= 0x80;
    EXPECT_FALSE(cct_eq(a, b, 40)) << at;
    b[at] ^= 0x80;
  }
  // Before this only a[0] is zero, as i * 7 is no multiple of 256 for i from 1 to 39. The other 39
  // bytes therefore show whether the wipe really wrote.
  cwipe(a, sizeof a);
  for (uint8_t x : a) EXPECT_EQ(x, 0);
}

TEST(CoopRoomCodes, ModuleReadsTypedCodesAsTheSharedTableSays) {
  for (const auto& c : coopproto_cases::kRoomCodeCases) {
    SCOPED_TRACE(c.name);
    // A code is 16 characters and a terminator, so 17 is the exact size callers must provide.
    char out[17] = "untouched";
    const std::string typed(c.text);
    EXPECT_EQ(coop_room_normalize(typed.c_str(), out), c.ok && typed.size() == c.text.size());
    if (c.ok) {
      EXPECT_STREQ(out, c.code);
      char shown[20];
      coop_room_format(out, shown);
      // 16 characters in groups of four with three dashes make 19; with the terminator this fills
      // shown[20] exactly.
      EXPECT_EQ(std::strlen(shown), 19u);
      EXPECT_EQ(shown[4], '-');
      EXPECT_EQ(shown[9], '-');
      EXPECT_EQ(shown[14], '-');
    }
  }
  char out[17];
  EXPECT_FALSE(coop_room_normalize(nullptr, out));
  // The "x" makes it visible that formatting an empty code writes a terminator and no dashes,
  // instead of leaving the buffer alone.
  char shown[20] = "x";
  coop_room_format("", shown);
  EXPECT_STREQ(shown, "");
  std::set<std::string> seen;
  // Every generated code must already be readable by the normalizer. The set merges equal codes,
  // so a size of 4 means that no two were the same.
  for (int i = 0; i < 4; ++i) {
    char code[17];
    coop_room_new(code);
    char back[17];
    ASSERT_TRUE(coop_room_normalize(code, back)) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// The spellings differ in case, in dashes against spaces, and in look-alikes: the first ends in 0i
// and the second in O1. All must be evened out before the keys are derived, as one differing
// character, like the final 2 of the third code, changes key and id.
TEST(CoopRoomKeys, TwoSpellingsOfOneCodeGiveOneKeyAndRoomId) {
  char a[17], b[17], other[17];
  ASSERT_TRUE(coop_room_normalize("abcd-efgh-jkmn-pq0i", a));
  ASSERT_TRUE(coop_room_normalize("ABCDEFGH JKMN PQO1", b));
  ASSERT_TRUE(coop_room_normalize("ABCDEFGHJKMNPQ02", other));
  uint8_t ka[32], ra[16], kb[32], rb[16], ko[32], ro[16];
  ASSERT_EQ(croom_keys(a, ka, ra), 0);
  ASSERT_EQ(croom_keys(b, kb, rb), 0);
  ASSERT_EQ(croom_keys(other, ko, ro), 0);
  EXPECT_EQ(to_hex(ka, 32), to_hex(kb, 32));
  EXPECT_EQ(to_hex(ra, 16), to_hex(rb, 16));
  EXPECT_NE(to_hex(ka, 32), to_hex(ko, 32));
  EXPECT_NE(to_hex(ra, 16), to_hex(ro, 16));
  // Only the first 16 bytes of the key are compared, the length of the id. Against all 32 bytes
  // the strings would differ by length alone and prove nothing.
  EXPECT_NE(to_hex(ka, 16), to_hex(ra, 16)) << "the relay's id must not be the key";
}

// Fixed inputs, so that a proof or key changes only through what a test alters. The byte ranges do
// not overlap: sn is 0x00 to 0x0F, hn is 0xF0 to 0xFF and hello is 0x40 to 0x50. The room id is
// derived along with auth and dropped.
struct Handshake {
  uint8_t auth[32];
  uint8_t sn[16], hn[16];
  uint8_t hello[17];
  Handshake() {
    uint8_t room[16];
    char code[17] = "0123456789ABCDEF";
    croom_keys(code, auth, room);
    for (int i = 0; i < 16; ++i) {
      sn[i] = static_cast<uint8_t>(i);
      hn[i] = static_cast<uint8_t>(0xF0 ^ i);
    }
    for (int i = 0; i < 17; ++i) hello[i] = static_cast<uint8_t>(0x40 + i);
  }
};

TEST(CoopLinkProofs, MatchOnlyForTheSameNoncesHelloAndKey) {
  Handshake h;
  uint8_t proof[32];
  cauth_proof(h.auth, kProofStation, h.sn, h.hn, h.hello, 17, proof);
  EXPECT_TRUE(cauth_proof_ok(h.auth, kProofStation, h.sn, h.hn, h.hello, 17, proof));
  // Besides the role this also passes no hello, the form the host proof takes further down, so a
  // station's proof is tried exactly where a host's is expected.
  EXPECT_FALSE(cauth_proof_ok(h.auth, kProofHost, h.sn, h.hn, nullptr, 0, proof)) << "roles differ";

  // The pointers reach into h itself, so a flip changes the input of the next check directly. The
  // bytes sit at the first, a middle or the last position, and flipping one bit is enough. Each
  // flip is undone, or the next case would fail for the previous reason.
  struct Change {
    const char* name;
    uint8_t* byte;
  } changes[] = {{"station_nonce", &h.sn[15]}, {"host_nonce", &h.hn[0]}, {"hello_byte", &h.hello[8]},
                 {"auth_key", &h.auth[31]}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    *c.byte ^= 1;
    EXPECT_FALSE(cauth_proof_ok(h.auth, kProofStation, h.sn, h.hn, h.hello, 17, proof));
    *c.byte ^= 1;
  }

  uint8_t host_proof[32];
  cauth_proof(h.auth, kProofHost, h.sn, h.hn, nullptr, 0, host_proof);
  EXPECT_TRUE(cauth_proof_ok(h.auth, kProofHost, h.sn, h.hn, nullptr, 0, host_proof));
  EXPECT_NE(to_hex(proof, 32), to_hex(host_proof, 32));
  // Not flipped back, since nothing below uses h again.
  h.hn[3] ^= 4;
  EXPECT_FALSE(cauth_proof_ok(h.auth, kProofHost, h.sn, h.hn, nullptr, 0, host_proof));
}

TEST(CoopLinkKeys, HostAndStationKeysPairUpByDirection) {
  Handshake h;
  CLinkAuth host{}, station{};
  // A value other than 0, so the check below shows that deriving keys restarts the sequence number
  // and does not just leave a fresh struct at 0.
  host.tcp_send_seq = 9;
  // Both ends pass the same key and nonces in the same order. Only the last argument differs, and
  // it decides which derived key is used for sending and which for receiving.
  cauth_link_keys(&host, h.auth, h.sn, h.hn, true);
  cauth_link_keys(&station, h.auth, h.sn, h.hn, false);
  EXPECT_TRUE(host.keyed && station.keyed);
  EXPECT_EQ(host.tcp_send_seq, 0u);

  const uint8_t head[5] = {0x21, 0, 0, 0, 11};
  const uint8_t payload[16] = {1, 2, 3};
  uint8_t a[16], b[16];
  // Compares keys by their effect: both tag the same frame at sequence 0, and equal keys must give
  // equal tags. It overwrites the outer a and b on every call.
  auto same = [&](const CHmacKey* x, const CHmacKey* y) {
    cauth_frame_tag(x, 0, head, payload, sizeof payload, a);
    cauth_frame_tag(y, 0, head, payload, sizeof payload, b);
    return std::memcmp(a, b, 16) == 0;
  };
  EXPECT_TRUE(same(&host.tcp_send, &station.tcp_recv));
  EXPECT_TRUE(same(&station.tcp_send, &host.tcp_recv));
  EXPECT_TRUE(same(&host.udp_send, &station.udp_recv));
  EXPECT_TRUE(same(&station.udp_send, &host.udp_recv));
  // Direction and transport each have their own key. A frame sent back to its sender, or moved
  // from TCP to UDP at the same sequence number, therefore does not carry a matching tag.
  EXPECT_FALSE(same(&host.tcp_send, &host.tcp_recv));
  EXPECT_FALSE(same(&host.tcp_send, &host.udp_send));

  cauth_frame_tag(&host.tcp_send, 0, head, payload, sizeof payload, a);
  cauth_frame_tag(&host.tcp_send, 1, head, payload, sizeof payload, b);
  EXPECT_NE(std::memcmp(a, b, 16), 0) << "sequence numbers 0 and 1 must tag differently";

  // New nonces on another link give other keys.
  CLinkAuth again{};
  // One changed bit in the host nonce is enough. The station still holds the keys derived from the
  // old nonces, so the two ends no longer match.
  h.hn[0] ^= 1;
  cauth_link_keys(&again, h.auth, h.sn, h.hn, true);
  EXPECT_FALSE(same(&again.tcp_send, &station.tcp_recv));
}

// The steps share high and bits, so their order matters. Counter 2 arrives after 3 and is taken
// once. After 70, counter 7 is 63 behind and still fits the 64-wide window, while 6 is 64 behind
// and is refused. Counter 0 is refused from the start.
TEST(CoopReplayWindow, FollowsTheDocumentedSequence) {
  uint64_t high = 0, bits = 0;
  struct Step {
    uint64_t counter;
    bool ok;
  } steps[] = {{0, false}, {1, true}, {3, true}, {2, true}, {2, false}, {70, true},
               {6, false}, {7, true}, {7, false}, {70, false}, {71, true}};
  for (const auto& s : steps) EXPECT_EQ(cauth_replay_ok(&high, &bits, s.counter), s.ok) << s.counter;
}

// Against a model that keeps every accepted counter in a set: jumps of 63,
// 64 and more, and counters right at the window's edge.
TEST(CoopReplayWindow, AgreesWithASetModelOverRandomCounters) {
  std::mt19937_64 rng(86);
  uint64_t high = 0, bits = 0;
  uint64_t model_high = 0;
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    uint64_t c;
    // The cases are steps of 1 to 3, jumps of 63 to 65 around the window width, counters 62 to 65
    // behind, counters inside the window, jumps of 100 to 1099, and anything from 0 to one past
    // the highest.
    switch (rng() % 6) {
      case 0: c = model_high + 1 + rng() % 3; break;
      case 1: c = model_high + 63 + rng() % 3; break;
      // The guard keeps the unsigned subtraction from wrapping: at 71 the furthest step back is
      // 65, which gives 6. The next case is guarded in the same way.
      case 2: c = model_high > 70 ? model_high - 62 - rng() % 4 : rng() % 8; break;
      case 3: c = model_high > 64 ? model_high - rng() % 64 : model_high; break;
      case 4: c = model_high + 100 + rng() % 1000; break;
      default: c = rng() % (model_high + 2); break;
    }
    bool want;
    if (c == 0) {
      want = false;
    } else if (c > model_high) {
      want = true;
    } else {
      // The highest counter itself is 0 behind and so inside the window; it is refused because it
      // is in the set.
      want = model_high - c < 64 && !seen.count(c);
    }
    const bool got = cauth_replay_ok(&high, &bits, c);
    // ASSERT, because after one disagreement the two states differ and later mismatches would say
    // nothing new.
    ASSERT_EQ(got, want) << "step " << i << " counter " << c << " high " << model_high;
    // The model follows its own verdict and never the result under test, so it stays independent.
    if (want) {
      seen.insert(c);
      if (c > model_high) model_high = c;
    }
  }
}

// Passing 0 starts a new hash, which is why an empty text returns the FNV offset basis and not 0.
// Nothing is mixed in between texts: "foo" then "bar" equals "foobar", and so would "fo" then
// "obar".
TEST(CoopModsFingerprint, IsFnv1a64ContinuedOverTexts) {
  EXPECT_EQ(coop_mods_add(0, ""), 0xcbf29ce484222325ull);
  EXPECT_EQ(coop_mods_add(0, "a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(coop_mods_add(0, "foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(coop_mods_add(coop_mods_add(0, "foo"), "bar"), coop_mods_add(0, "foobar"));
}

}  // namespace
