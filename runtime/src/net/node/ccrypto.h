// The module's own SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and
// HKDF-Expand (RFC 5869): every frame and datagram of a room-coded link is
// tagged with them, so keys stay prepared and intermediate secrets are wiped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::coop {

struct CSha {
  uint32_t h[8];
  uint64_t total;  // bytes absorbed
  uint8_t block[64];
  size_t used;
};

void csha_init(CSha* s);
void csha_update(CSha* s, const void* data, size_t length);
void sha_block(uint32_t h[8], const uint8_t* block);
void csha_final(CSha* s, uint8_t out[32]);
void csha256(const void* data, size_t length, uint8_t out[32]);
// Tests run both the processor's SHA instructions (when present) and the
// portable rounds against the same oracle.
void csha_test_portable(bool on);

// A prepared HMAC key: the SHA-256 states after the inner and outer pads.
struct CHmacKey {
  CSha inner;
  CSha outer;
};

void chmac_key(CHmacKey* key, const void* k, size_t length);
// One MAC in pieces: start from the prepared key, absorb, finish.
void chmac_begin(const CHmacKey* key, CSha* work);
void chmac_end(const CHmacKey* key, CSha* work, uint8_t out[32]);
void chmac(const void* k, size_t k_length, const void* msg, size_t msg_length, uint8_t out[32]);

// -1 when more than 255 blocks (8160 bytes) are asked for.
int chkdf_expand(const uint8_t prk[32], const void* info, size_t info_length, uint8_t* out, size_t length);

bool cct_eq(const void* a, const void* b, size_t length);
void cwipe(void* buffer, size_t length);

}  // namespace zolt::coop
