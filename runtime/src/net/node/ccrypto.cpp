/*
 * Computes SHA-256 and builds HMAC, HKDF expansion, constant-time comparison and wiping on or
 * beside it. Whole 64-byte blocks go through one function pointer, set to the CPU's SHA
 * instructions where present and to portable code otherwise; the implementations give the same
 * result. A hash runs init, update as often as needed, then final, which wipes the state. HMAC
 * keys are stored as two half-finished hashes that are copied for each message.
 */
#include "net/node/ccrypto.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "win/platform.h"

namespace zolt::coop {

namespace {

// Shared by every block function; the vector ones load four entries at a time from kK + 4 * g, so
// the order matters to all.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `n` must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void block_portable(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are big-endian in the message, whatever the host's order.
    w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
           static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    const uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

void blocks_portable(uint32_t h[8], const uint8_t* p, size_t count) {
  for (; count; --count, p += 64) block_portable(h, p);
}

#if defined(__x86_64__)
// The SHA extensions do two rounds per instruction, several times faster
// than the portable rounds; tags of every datagram ride on this.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha_ext(uint32_t h[8], const uint8_t* p, size_t count) {
  // Reverses the bytes within each 32-bit lane, turning big-endian message words into native ones.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The SHA instructions want the state as ABEF and CDGH instead of the a..h order of `h`, so it
  // is rearranged once here and put back after the last block.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  s1 = _mm_shuffle_epi32(s1, 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH
  for (; count; --count, p += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i w[4];
    // Each pass does four rounds. `w` is a ring of the last four message vectors, and from pass 4
    // on the new vector replaces the oldest, w[g & 3].
    for (int g = 0; g < 16; ++g) {
      __m128i cur;
      if (g < 4) {
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        const __m128i part = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        // The unaligned pick yields the words seven places back: four words that straddle the two
        // newest vectors.
        const __m128i mid = _mm_add_epi32(part, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(mid, w[(g + 3) & 3]);
      }
      w[g & 3] = cur;
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
      // Each instruction does two rounds with the low two words of `msg`, and the halves swap
      // roles. The shuffle brings down the upper two words, and after the second call s0 is ABEF
      // again.
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), s1);
}

bool have_sha_ext() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Both queries fail on a CPU without that leaf, which then counts as having no SHA support.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse = (c & (1u << 9)) && (c & (1u << 19));  // SSSE3, SSE4.1
  if (!sse || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;
}
#endif

#if defined(__aarch64__)
// The ARMv8 SHA-256 instructions do four rounds per pair.
[[gnu::target("+crypto")]] void blocks_sha_arm(uint32_t h[8], const uint8_t* p, size_t count) {
  uint32x4_t abcd = vld1q_u32(h);
  uint32x4_t efgh = vld1q_u32(h + 4);
  for (; count; --count, p += 64) {
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
    const uint32x4_t save0 = abcd, save1 = efgh;
    for (int g = 0; g < 16; ++g) {
      const uint32x4_t wk = vaddq_u32(w[g & 3], vld1q_u32(kK + 4 * g));
      // The second instruction needs `abcd` from before the rounds, which the first one
      // overwrites.
      const uint32x4_t before = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, before, wk);
      // Replaces the vector just used with the one needed four passes later. Passes 12 to 15 skip
      // it because the schedule ends at 64 words.
      if (g < 12) w[g & 3] = vsha256su1q_u32(vsha256su0q_u32(w[g & 3], w[(g + 1) & 3]), w[(g + 2) & 3], w[(g + 3) & 3]);
    }
    abcd = vaddq_u32(abcd, save0);
    efgh = vaddq_u32(efgh, save1);
  }
  vst1q_u32(h, abcd);
  vst1q_u32(h + 4, efgh);
}
#endif

using BlocksFn = void (*)(uint32_t*, const uint8_t*, size_t);

BlocksFn best_blocks() {
#if defined(__x86_64__)
  if (have_sha_ext()) return blocks_sha_ext;
#elif defined(__aarch64__)
  if (zwin::cpu_has_arm_sha256()) return blocks_sha_arm;
#endif
  return blocks_portable;
}

// Picked during start-up, so the CPU is not queried for every block.
std::atomic<BlocksFn> g_blocks{best_blocks()};

// Relaxed order is enough, since the pointer guards no other data.
void blocks(uint32_t h[8], const uint8_t* p, size_t count) { g_blocks.load(std::memory_order_relaxed)(h, p, count); }

}  // namespace

void sha_block(uint32_t h[8], const uint8_t* block) { blocks(h, block, 1); }

// Acts on the whole process. Switching between updates is harmless to a running hash, as all
// versions keep `h` in the same layout.
void csha_test_portable(bool on) { g_blocks.store(on ? blocks_portable : best_blocks()); }

void csha_init(CSha* s) {
  std::memcpy(s->h, kInit, sizeof kInit);
  s->total = 0;
  s->used = 0;
}

// Between calls `used` stays below 64. Adding 100 bytes to an empty state hashes one block and
// keeps 36; 30 more fill it with 28, hash it and keep 2.
void csha_update(CSha* s, const void* data, size_t length) {
  // Lets callers pass null with length 0, which must not reach memcpy.
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  s->total += length;
  if (s->used) {
    const size_t take = length < 64 - s->used ? length : 64 - s->used;
    std::memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    length -= take;
    if (s->used < 64) return;
    sha_block(s->h, s->block);
    s->used = 0;
  }
  if (length >= 64) {
    const size_t whole = length / 64;
    // Full blocks are hashed straight from the input in one call, without a copy through s->block.
    blocks(s->h, p, whole);
    p += whole * 64;
    length -= whole * 64;
  }
  if (length) {
    std::memcpy(s->block, p, length);
    s->used = length;
  }
}

void csha_final(CSha* s, uint8_t out[32]) {
  const uint64_t bits = s->total * 8;
  s->block[s->used++] = 0x80;
  // The last 8 bytes of the final block hold the bit count. With 55 bytes pending the marker makes
  // 56 and all fits; with 56 it makes 57, so an extra block is needed.
  if (s->used > 56) {
    std::memset(s->block + s->used, 0, 64 - s->used);
    sha_block(s->h, s->block);
    s->used = 0;
  }
  std::memset(s->block + s->used, 0, 56 - s->used);
  for (int i = 0; i < 8; ++i) s->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha_block(s->h, s->block);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(s->h[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(s->h[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(s->h[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(s->h[i]);
  }
  // The state is all zero afterwards and needs csha_init() before it can be used again.
  cwipe(s, sizeof *s);
}

void csha256(const void* data, size_t length, uint8_t out[32]) {
  CSha s;
  csha_init(&s);
  csha_update(&s, data, length);
  csha_final(&s, out);
}

// Keys over 64 bytes are replaced by their hash, shorter ones padded with zeros. Each pad is
// hashed here, which saves two blocks for every later message under this key.
void chmac_key(CHmacKey* key, const void* k, size_t length) {
  uint8_t block[64] = {};
  if (length > 64) {
    csha256(k, length, block);
  } else if (length) {
    std::memcpy(block, k, length);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  csha_init(&key->inner);
  csha_update(&key->inner, pad, 64);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
  csha_init(&key->outer);
  csha_update(&key->outer, pad, 64);
  cwipe(pad, sizeof pad);
  cwipe(block, sizeof block);
}

// Copies the state, so the key stays unchanged and can serve many messages.
void chmac_begin(const CHmacKey* key, CSha* work) { *work = key->inner; }

// The inner digest is taken before `work` is reloaded with the outer state. Both finals wipe
// `work`, so callers need not.
void chmac_end(const CHmacKey* key, CSha* work, uint8_t out[32]) {
  uint8_t inner[32];
  csha_final(work, inner);
  *work = key->outer;
  csha_update(work, inner, sizeof inner);
  csha_final(work, out);
  cwipe(inner, sizeof inner);
}

void chmac(const void* k, size_t k_length, const void* msg, size_t msg_length, uint8_t out[32]) {
  CHmacKey key;
  chmac_key(&key, k, k_length);
  CSha work;
  chmac_begin(&key, &work);
  csha_update(&work, msg, msg_length);
  chmac_end(&key, &work, out);
  cwipe(&key, sizeof key);
}

int chkdf_expand(const uint8_t prk[32], const void* info, size_t info_length, uint8_t* out, size_t length) {
  // The block counter is one byte, so 255 blocks of 32 are the limit; `out` is untouched on
  // failure.
  if (length > 255 * 32) return -1;
  CHmacKey key;
  chmac_key(&key, prk, 32);
  uint8_t t[32];
  size_t done = 0;
  // For 48 bytes, block 1 gives 32 and block 2 its first 16. Each block after the first also
  // hashes the one before it.
  for (uint8_t i = 1; done < length; ++i) {
    CSha work;
    chmac_begin(&key, &work);
    if (i > 1) csha_update(&work, t, sizeof t);
    csha_update(&work, info, info_length);
    csha_update(&work, &i, 1);
    chmac_end(&key, &work, t);
    const size_t take = length - done < 32 ? length - done : 32;
    std::memcpy(out + done, t, take);
    done += take;
  }
  cwipe(t, sizeof t);
  cwipe(&key, sizeof key);
  return 0;
}

// Collects all differences instead of stopping at the first, so the time does not tell where they
// lie. Length 0 compares equal.
bool cct_eq(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

void cwipe(void* buffer, size_t length) {
  // Volatile keeps the writes; a plain memset on a buffer about to go out of scope may be
  // optimized away.
  auto* p = static_cast<volatile uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

}  // namespace zolt::coop
