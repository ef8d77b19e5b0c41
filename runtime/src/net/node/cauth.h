// Room codes, the keys derived from them, the link proofs, frame and
// datagram tags and the datagram replay window. Nothing of a room code goes
// on the wire: both ends prove they hold the key derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/node/ccrypto.h"

namespace zolt::coop {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kHelloProofBytes = 17;  // flavour and station id

// What one link holds for the room-code handshake and its tags.
struct CLinkAuth {
  uint8_t station_nonce[kNonceSize];
  uint8_t host_nonce[kNonceSize];
  uint8_t hello_bytes[kHelloProofBytes];
  CHmacKey tcp_send;
  CHmacKey tcp_recv;
  CHmacKey udp_send;
  CHmacKey udp_recv;
  uint64_t tcp_send_seq;
  uint64_t tcp_recv_seq;
  uint64_t udp_send_counter;  // the last one used; the first datagram carries 1
  uint64_t replay_high;
  uint64_t replay_bits;
  bool keyed;
};

// Room codes of 16 symbols and a terminator; the grouped form fits 20 bytes.
void coop_room_new(char out[17]);
bool coop_room_normalize(const char* text, char out[17]);
void coop_room_format(const char* code, char out[20]);

int croom_keys(const char code[16], uint8_t auth_key[32], uint8_t relay_room_id[16]);

enum CProofRole { kProofStation = 0, kProofHost = 1 };
void cauth_proof(const uint8_t auth_key[32], int role, const uint8_t station_nonce[16],
                 const uint8_t host_nonce[16], const uint8_t* extra, size_t extra_length, uint8_t out[32]);
// Computes the expected proof and compares in constant time.
bool cauth_proof_ok(const uint8_t auth_key[32], int role, const uint8_t station_nonce[16],
                    const uint8_t host_nonce[16], const uint8_t* extra, size_t extra_length,
                    const uint8_t proof[32]);

void cauth_link_keys(CLinkAuth* link, const uint8_t auth_key[32], const uint8_t station_nonce[16],
                     const uint8_t host_nonce[16], bool is_host);

void cauth_frame_tag(const CHmacKey* key, uint64_t sequence, const uint8_t head[5], const uint8_t* payload,
                     size_t length, uint8_t out[kTagSize]);
void cauth_udp_tag(const CHmacKey* key, const uint8_t* bytes, size_t length, uint8_t out[kTagSize]);
bool cauth_replay_ok(uint64_t* highest, uint64_t* bitmap, uint64_t counter);

// FNV-1a 64 over a text, continuing `hash`; 0 starts from the offset basis.
uint64_t coop_mods_add(uint64_t hash, const char* text);

}  // namespace zolt::coop
