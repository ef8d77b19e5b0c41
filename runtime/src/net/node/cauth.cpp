/*
 * Turns a room code into keys and uses them to authenticate a link. croom_keys() derives the
 * shared auth key, both ends exchange nonces and check each other's proof, and cauth_link_keys()
 * then mixes the auth key with both nonces into one key per direction and transport. The tag
 * functions use those keys, and the replay window judges datagram counters. Intermediate keys are
 * wiped before each function returns.
 */
#include "net/node/cauth.h"

#include <cstring>
#include <string>

#include "coopproto/labels.h"
#include "coopproto/room_code.h"
#include "net/node/cplat.h"

namespace zolt::coop {

namespace {

void expand_label(const uint8_t prk[32], std::string_view label, uint8_t* out, size_t length) {
  chkdf_expand(prk, label.data(), label.size(), out, length);
}

// Leaves only the prepared HMAC state in `key`; the raw 32-byte key is wiped from the stack.
void prepare(CHmacKey* key, const uint8_t prk[32], std::string_view label) {
  uint8_t k[32];
  expand_label(prk, label, k, sizeof k);
  chmac_key(key, k, sizeof k);
  cwipe(k, sizeof k);
}

}  // namespace

void coop_room_new(char out[17]) {
  uint8_t bytes[coopproto::kRoomCodeLength];
  cplat_random(bytes, sizeof bytes);
  const std::string code = coopproto::room_code_from_bytes(bytes);
  cwipe(bytes, sizeof bytes);
  std::memcpy(out, code.data(), 16);
  out[16] = '\0';
}

// `out` is written only on success, so a caller's buffer keeps its content when the text is
// refused.
bool coop_room_normalize(const char* text, char out[17]) {
  if (text == nullptr) return false;
  std::string code;
  if (!coopproto::room_code_normalize(text, code)) return false;
  std::memcpy(out, code.data(), 16);
  out[16] = '\0';
  return true;
}

void coop_room_format(const char* code, char out[20]) {
  // Reads at most 16 characters, so `code` needs no terminator; null is formatted as an empty
  // text.
  const std::string text = coopproto::room_code_format(code ? std::string_view(code, strnlen(code, 16)) : "");
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

// Reads exactly 16 characters, so the code must already be normalized: another spelling of it
// would give other keys. The two labels keep the outputs apart, so the relay room id does not
// reveal the auth key.
int croom_keys(const char code[16], uint8_t auth_key[32], uint8_t relay_room_id[16]) {
  uint8_t prk[32];
  chmac(coopproto::kRoomKeyDomain.data(), coopproto::kRoomKeyDomain.size(), code, 16, prk);
  int rc = chkdf_expand(prk, coopproto::kAuthKeyLabel.data(), coopproto::kAuthKeyLabel.size(), auth_key, 32);
  if (rc == 0) {
    rc = chkdf_expand(prk, coopproto::kRelayRoomIdLabel.data(), coopproto::kRelayRoomIdLabel.size(),
                      relay_room_id, 16);
  }
  cwipe(prk, sizeof prk);
  return rc;
}

void cauth_proof(const uint8_t auth_key[32], int role, const uint8_t station_nonce[16],
                 const uint8_t host_nonce[16], const uint8_t* extra, size_t extra_length, uint8_t out[32]) {
  const std::string_view label = role == kProofHost ? coopproto::kHostProofLabel : coopproto::kStationProofLabel;
  CHmacKey key;
  chmac_key(&key, auth_key, 32);
  CSha work;
  chmac_begin(&key, &work);
  csha_update(&work, label.data(), label.size());
  csha_update(&work, station_nonce, kNonceSize);
  csha_update(&work, host_nonce, kNonceSize);
  // Only the station's proof covers `extra`; for the host role it is ignored.
  if (role == kProofStation && extra_length) csha_update(&work, extra, extra_length);
  chmac_end(&key, &work, out);
  cwipe(&key, sizeof key);
}

bool cauth_proof_ok(const uint8_t auth_key[32], int role, const uint8_t station_nonce[16],
                    const uint8_t host_nonce[16], const uint8_t* extra, size_t extra_length,
                    const uint8_t proof[32]) {
  uint8_t expected[32];
  cauth_proof(auth_key, role, station_nonce, host_nonce, extra, extra_length, expected);
  const bool ok = cct_eq(expected, proof, sizeof expected);
  cwipe(expected, sizeof expected);
  return ok;
}

void cauth_link_keys(CLinkAuth* link, const uint8_t auth_key[32], const uint8_t station_nonce[16],
                     const uint8_t host_nonce[16], bool is_host) {
  // Station nonce first at both ends, whichever side is running, or the two would derive different
  // keys.
  uint8_t salt[2 * kNonceSize];
  std::memcpy(salt, station_nonce, kNonceSize);
  std::memcpy(salt + kNonceSize, host_nonce, kNonceSize);
  uint8_t prk[32];
  chmac(salt, sizeof salt, auth_key, 32, prk);
  using namespace coopproto;
  // Labels name the direction, so the host's send key equals the station's receive key. Swapping
  // one pair at one end only would make its tags fail.
  prepare(&link->tcp_send, prk, is_host ? kTcpHostToStationLabel : kTcpStationToHostLabel);
  prepare(&link->tcp_recv, prk, is_host ? kTcpStationToHostLabel : kTcpHostToStationLabel);
  prepare(&link->udp_send, prk, is_host ? kUdpHostToStationLabel : kUdpStationToHostLabel);
  prepare(&link->udp_recv, prk, is_host ? kUdpStationToHostLabel : kUdpHostToStationLabel);
  link->tcp_send_seq = link->tcp_recv_seq = 0;
  link->udp_send_counter = 0;
  link->replay_high = link->replay_bits = 0;
  link->keyed = true;
  cwipe(prk, sizeof prk);
  cwipe(salt, sizeof salt);
}

void cauth_frame_tag(const CHmacKey* key, uint64_t sequence, const uint8_t head[5], const uint8_t* payload,
                     size_t length, uint8_t out[kTagSize]) {
  // The sequence goes in as 8 little-endian bytes ahead of the 5 head bytes, so the same frame
  // under another sequence number gets another tag.
  uint8_t first[13];
  for (int i = 0; i < 8; ++i) first[i] = static_cast<uint8_t>(sequence >> (8 * i));
  std::memcpy(first + 8, head, 5);
  CSha work;
  chmac_begin(key, &work);
  csha_update(&work, first, sizeof first);
  csha_update(&work, payload, length);
  uint8_t mac[32];
  chmac_end(key, &work, mac);
  std::memcpy(out, mac, kTagSize);
  cwipe(mac, sizeof mac);
}

// Covers just the bytes passed in, with no sequence added as for frames.
void cauth_udp_tag(const CHmacKey* key, const uint8_t* bytes, size_t length, uint8_t out[kTagSize]) {
  CSha work;
  chmac_begin(key, &work);
  csha_update(&work, bytes, length);
  uint8_t mac[32];
  chmac_end(key, &work, mac);
  std::memcpy(out, mac, kTagSize);
  cwipe(mac, sizeof mac);
}

// Bit n of the bitmap stands for counter highest - n. Accepting a counter changes the window, so
// running this before the tag is checked would let an unverified datagram move it.
bool cauth_replay_ok(uint64_t* highest, uint64_t* bitmap, uint64_t counter) {
  if (counter == 0) return false;
  if (counter > *highest) {
    // From highest 10, counter 12 shifts the bitmap by 2 and sets bit 0. Counter 11 then finds bit
    // 1 clear and passes once. A jump of 64 or more starts the bitmap afresh, as such a shift is
    // undefined.
    const uint64_t diff = counter - *highest;
    *bitmap = diff < 64 ? (*bitmap << diff) | 1 : 1;
    *highest = counter;
    return true;
  }
  const uint64_t back = *highest - counter;
  if (back >= 64) return false;
  const uint64_t bit = uint64_t{1} << back;
  if (*bitmap & bit) return false;
  *bitmap |= bit;
  return true;
}

// Chained calls hash like one joined text: "ab" then "c" gives the same as "abc". Null adds
// nothing.
uint64_t coop_mods_add(uint64_t hash, const char* text) {
  if (hash == 0) hash = 0xcbf29ce484222325ull;
  if (text == nullptr) return hash;
  for (const char* p = text; *p; ++p) {
    // Without the cast, bytes above 0x7F would sign-extend where char is signed and change the
    // hash between platforms.
    hash ^= static_cast<uint8_t>(*p);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace zolt::coop
