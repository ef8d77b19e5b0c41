/*
 * Decodes 16-byte ASTC blocks to RGBA8 in software. decode_rows walks the block grid and clips to
 * the image; decode_block handles one block and paints it magenta when decode_valid refuses it.
 * decode_valid reads the configuration from the low end of the block, colour values above it and
 * weights downwards from the top bit. Both sequences pass through read_ise and then their own
 * unquantize step, before each texel blends two endpoints. Texels are written only after the last
 * check has passed, and nothing is kept between calls.
 */
#include "nvn/texture/astc_decode.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zolt::nvn::be::astc {
namespace {

// 128 bits read least significant bit first.
struct Bits {
  uint64_t lo = 0, hi = 0;
  uint32_t get(int start, int count) const {
    if (count <= 0) return 0;
    uint64_t v;
    if (start >= 64) {
      v = hi >> (start - 64);
    } else {
      v = lo >> start;
      // A field across the middle takes its upper part from hi: get(60, 8) has 4 bits from lo and
      // shifts hi left by 4. With start 0 the shift would be 64, which is undefined, hence the
      // first test.
      if (start > 0 && start + count > 64) v |= hi << (64 - start);
    }
    return static_cast<uint32_t>(v & ((count >= 32) ? 0xffffffffull : ((1ull << count) - 1)));
  }
};

// Bit 0 of the block is bit 0 of byte 0, which these copies give on a little-endian host.
Bits load(const uint8_t b[16]) {
  Bits r;
  std::memcpy(&r.lo, b, 8);
  std::memcpy(&r.hi, b + 8, 8);
  return r;
}

// Bit i moves to bit 127 - i. Weights are stored from the top of the block downwards, so after
// this read_ise can read them upwards from 0.
Bits reversed(const Bits& b) {
  auto rev64 = [](uint64_t x) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((x >> i) & 1ull) << (63 - i);
    return r;
  };
  Bits r;
  r.lo = rev64(b.hi);
  r.hi = rev64(b.lo);
  return r;
}

// A quantisation range: `levels` values stored as `bits` plain bits plus a
// trit (levels = 3 << bits) or a quint (5 << bits) or neither.
struct Range {
  int levels, bits, trits, quints;
};

// Must stay sorted by levels: decode_valid searches from the end for the finest range that fits
// and compares indices to enforce the minimum of 6 levels.
constexpr Range kRanges[] = {
    {2, 1, 0, 0},   {3, 0, 1, 0},   {4, 2, 0, 0},   {5, 0, 0, 1},    {6, 1, 1, 0},    {8, 3, 0, 0},    {10, 1, 0, 1},
    {12, 2, 1, 0},  {16, 4, 0, 0},  {20, 2, 0, 1},  {24, 3, 1, 0},   {32, 5, 0, 0},   {40, 3, 0, 1},   {48, 4, 1, 0},
    {64, 6, 0, 0},  {80, 4, 0, 1},  {96, 5, 1, 0},  {128, 7, 0, 0},  {160, 5, 0, 1},  {192, 6, 1, 0},  {256, 8, 0, 0},
};

int range_index(int levels) {
  for (int i = 0; i < static_cast<int>(std::size(kRanges)); ++i)
    if (kRanges[i].levels == levels) return i;
  return -1;
}

// Five trits share 8 bits and three quints share 7, with a short last group rounded up. Seven
// values of 6 levels take 7 plain bits plus (56 + 4) / 5 = 12, so 19.
int ise_bits(int count, const Range& r) {
  int bits = count * r.bits;
  if (r.trits) bits += (8 * count + 4) / 5;
  if (r.quints) bits += (7 * count + 2) / 3;
  return bits;
}

// Unpacks 8 bits into five values of 0 to 2. For t = 0x1c, bits 2 to 4 are all set, so the last
// two trits are 2, c is 0 and the result is 0, 0, 0, 2, 2.
void decode_trits(uint32_t t, int out[5]) {
  auto bit = [&](int i) { return (t >> i) & 1; };
  uint32_t c;
  if (((t >> 2) & 7) == 7) {
    c = (((t >> 5) & 7) << 2) | (t & 3);
    out[4] = 2;
    out[3] = 2;
  } else {
    c = t & 0x1f;
    if (((t >> 5) & 3) == 3) {
      out[4] = 2;
      out[3] = static_cast<int>(bit(7));
    } else {
      out[4] = static_cast<int>(bit(7));
      out[3] = static_cast<int>((t >> 5) & 3);
    }
  }
  auto cb = [&](int i) { return (c >> i) & 1; };
  if ((c & 3) == 3) {
    out[2] = 2;
    out[1] = static_cast<int>(cb(4));
    // The low bit is masked off while the high bit is set, so 3 cannot come out, even for the
    // codes beyond the 243 that five trits need.
    out[0] = static_cast<int>((cb(3) << 1) | (cb(2) & ~cb(3) & 1));
  } else if (((c >> 2) & 3) == 3) {
    out[2] = 2;
    out[1] = 2;
    out[0] = static_cast<int>(c & 3);
  } else {
    out[2] = static_cast<int>(cb(4));
    out[1] = static_cast<int>((c >> 2) & 3);
    out[0] = static_cast<int>((cb(1) << 1) | (cb(0) & ~cb(1) & 1));
  }
}

void decode_quints(uint32_t q, int out[3]) {
  auto bit = [&](int i) { return (q >> i) & 1; };
  if (((q >> 1) & 3) == 3 && ((q >> 5) & 3) == 0) {
    out[2] = static_cast<int>((bit(0) << 2) | ((bit(4) & ~bit(0) & 1) << 1) | (bit(3) & ~bit(0) & 1));
    out[1] = 4;
    out[0] = 4;
    return;
  }
  uint32_t c;
  if (((q >> 1) & 3) == 3) {
    out[2] = 4;
    c = (((q >> 3) & 3) << 3) | ((~(q >> 5) & 3) << 1) | bit(0);
  } else {
    out[2] = static_cast<int>((q >> 5) & 3);
    c = q & 0x1f;
  }
  if ((c & 7) == 5) {
    out[1] = 4;
    out[0] = static_cast<int>((c >> 3) & 3);
  } else {
    out[1] = static_cast<int>((c >> 3) & 3);
    // c & 7 is at most 4 here: 5 was taken above, and 6 or 7 would need a pair of set bits that
    // the earlier tests rule out.
    out[0] = static_cast<int>(c & 7);
  }
}

// Reads `count` integer-sequence values starting at `start`. `out` gets
// the trit/quint part in the high position already combined with the bits.
void read_ise(const Bits& src, int start, int count, const Range& r, int* values, int* trit_part, int* bit_part) {
  int pos = start;
  // Bits past the sequence read as zeros, so a short last group cannot
  // pick up the neighbouring field.
  const int end = start + ise_bits(count, r);
  struct Bounded {
    const Bits& b;
    int end;
    uint32_t get(int at, int n) const {
      if (at >= end || n <= 0) return 0;
      n = std::min(n, end - at);
      return b.get(at, n);
    }
  } b{src, end};
  if (r.trits) {
    for (int i = 0; i < count; i += 5) {
      // Each value's plain bits are followed by a slice of the group's 8 trit bits, so t is
      // complete only after the fifth value and no trit can be decoded earlier.
      static constexpr int kTbits[5] = {2, 2, 1, 2, 1};
      int m[5] = {}, tv[5];
      uint32_t t = 0;
      int tpos = 0;
      for (int j = 0; j < 5; ++j) {
        m[j] = static_cast<int>(b.get(pos, r.bits));
        pos += r.bits;
        t |= b.get(pos, kTbits[j]) << tpos;
        pos += kTbits[j];
        tpos += kTbits[j];
      }
      decode_trits(t, tv);
      // A last group is decoded whole, but its padding values are dropped, since the output arrays
      // are sized for `count` entries.
      for (int j = 0; j < 5 && i + j < count; ++j) {
        trit_part[i + j] = tv[j];
        bit_part[i + j] = m[j];
        values[i + j] = (tv[j] << r.bits) | m[j];
      }
    }
  } else if (r.quints) {
    for (int i = 0; i < count; i += 3) {
      static constexpr int kQbits[3] = {3, 2, 2};
      int m[3] = {}, qv[3];
      uint32_t q = 0;
      int qpos = 0;
      for (int j = 0; j < 3; ++j) {
        m[j] = static_cast<int>(b.get(pos, r.bits));
        pos += r.bits;
        q |= b.get(pos, kQbits[j]) << qpos;
        pos += kQbits[j];
        qpos += kQbits[j];
      }
      decode_quints(q, qv);
      for (int j = 0; j < 3 && i + j < count; ++j) {
        trit_part[i + j] = qv[j];
        bit_part[i + j] = m[j];
        values[i + j] = (qv[j] << r.bits) | m[j];
      }
    }
  } else {
    for (int i = 0; i < count; ++i) {
      values[i] = static_cast<int>(b.get(pos, r.bits));
      bit_part[i] = values[i];
      trit_part[i] = 0;
      pos += r.bits;
    }
  }
}

int replicate(int v, int from, int to) {
  // Zero bits would make `take` 0 below and the loop endless.
  if (from == 0) return 0;
  int out = 0, have = 0;
  while (have < to) {
    const int take = std::min(from, to - have);
    // Repeats the value from the top down and cuts the last copy short: 5 from 3 bits to 8 gives
    // 101 101 10, which is 182. All ones therefore reach the full 255.
    out = (out << take) | (v >> (from - take));
    have += take;
  }
  return out;
}

int colour_unquantize(int value, int d, int m, const Range& r) {
  if (!r.trits && !r.quints) return replicate(value, r.bits, 8);
  const int a = (m & 1) ? 0x1ff : 0;
  const int b = (m >> 1) & 1, c = (m >> 2) & 1, dd = (m >> 3) & 1, e = (m >> 4) & 1, f = (m >> 5) & 1;
  int bp = 0, cc = 0;
  if (r.trits) {
    switch (r.bits) {
      case 1: cc = 204; break;
      case 2: cc = 93; bp = (b << 8) | (b << 4) | (b << 2) | (b << 1); break;
      case 3: cc = 44; bp = (c << 8) | (b << 7) | (c << 3) | (b << 2) | (c << 1) | b; break;
      case 4: cc = 22; bp = (dd << 8) | (c << 7) | (b << 6) | (dd << 2) | (c << 1) | b; break;
      case 5: cc = 11; bp = (e << 8) | (dd << 7) | (c << 6) | (b << 5) | (e << 1) | dd; break;
      case 6: cc = 5; bp = (f << 8) | (e << 7) | (dd << 6) | (c << 5) | (b << 4) | f; break;
      default: return 0;
    }
  } else {
    switch (r.bits) {
      case 1: cc = 113; break;
      case 2: cc = 54; bp = (b << 8) | (b << 3) | (b << 2); break;
      case 3: cc = 26; bp = (c << 8) | (b << 7) | (c << 2) | (b << 1) | c; break;
      case 4: cc = 13; bp = (dd << 8) | (c << 7) | (b << 6) | (dd << 1) | c; break;
      case 5: cc = 6; bp = (e << 8) | (dd << 7) | (c << 6) | (b << 5) | e; break;
      default: return 0;
    }
  }
  // The lowest bit mirrors the scale: even values climb from 0 and odd ones descend from 255. With
  // 6 levels, d = 2 and m = 0 give 408 >> 2 = 102, while m = 1 gives 408 ^ 511 = 103, then 128 |
  // 25 = 153.
  const int t = (d * cc + bp) ^ a;
  return (a & 0x80) | (t >> 2);
}

int weight_unquantize(int value, int d, int m, const Range& r) {
  int w;
  if (!r.trits && !r.quints) {
    w = replicate(value, r.bits, 6);
  } else if (r.bits == 0) {
    // A lone trit or quint lands exactly on 0 to 64 in even steps, so it returns before the
    // adjustment at the end.
    return r.trits ? d * 32 : d * 16;
  } else {
    const int a = (m & 1) ? 0x7f : 0;
    const int b = (m >> 1) & 1, c = (m >> 2) & 1;
    int bp = 0, cc = 0;
    if (r.trits) {
      switch (r.bits) {
        case 1: cc = 50; break;
        case 2: cc = 23; bp = (b << 6) | (b << 2) | b; break;
        case 3: cc = 11; bp = (c << 6) | (b << 5) | (c << 1) | b; break;
        default: return 0;
      }
    } else {
      switch (r.bits) {
        case 1: cc = 28; break;
        case 2: cc = 13; bp = (b << 6) | (b << 1) | b; break;
        default: return 0;
      }
    }
    int t = d * cc + bp;
    t ^= a;
    w = (a & 0x20) | (t >> 2);
  }
  // Stretches 0..63 to 0..64, so that the top weight selects the second endpoint entirely. Two-bit
  // weights become 0, 21, 43 and 64.
  if (w > 32) ++w;
  return w;
}

// Relies on unsigned wrap-around. Encoders choose partitions by the same hash, so changing any
// step or its order assigns texels to the wrong endpoints.
uint32_t hash52(uint32_t p) {
  p ^= p >> 15;
  p -= p << 17;
  p += p << 7;
  p += p << 4;
  p ^= p >> 5;
  p += p << 16;
  p ^= p >> 7;
  p ^= p >> 3;
  p ^= p << 6;
  p ^= p >> 17;
  return p;
}

int select_partition(int seed, int x, int y, int z, int count, bool small) {
  if (small) {
    x <<= 1;
    y <<= 1;
    z <<= 1;
  }
  // Gives each partition count its own patterns for the same 10-bit seed. The low bits tested
  // below stay as they were, since only multiples of 1024 are added.
  seed += (count - 1) * 1024;
  const uint32_t rnum = hash52(static_cast<uint32_t>(seed));
  int s[12];
  for (int i = 0; i < 8; ++i) s[i] = static_cast<int>((rnum >> (4 * i)) & 0xf);
  s[8] = static_cast<int>((rnum >> 18) & 0xf);
  s[9] = static_cast<int>((rnum >> 22) & 0xf);
  s[10] = static_cast<int>((rnum >> 26) & 0xf);
  s[11] = static_cast<int>(((rnum >> 30) | (rnum << 2)) & 0xf);
  for (int& v : s) v *= v;
  int sh1, sh2;
  if (seed & 1) {
    sh1 = (seed & 2) ? 4 : 5;
    sh2 = (count == 3) ? 6 : 5;
  } else {
    sh1 = (count == 3) ? 6 : 5;
    sh2 = (seed & 2) ? 4 : 5;
  }
  const int sh3 = (seed & 0x10) ? sh1 : sh2;
  for (int i = 0; i < 8; ++i) s[i] >>= (i & 1) ? sh2 : sh1;
  for (int i = 8; i < 12; ++i) s[i] >>= sh3;
  int a = s[0] * x + s[1] * y + s[10] * z + static_cast<int>(rnum >> 14);
  int b = s[2] * x + s[3] * y + s[11] * z + static_cast<int>(rnum >> 10);
  int c = s[4] * x + s[5] * y + s[8] * z + static_cast<int>(rnum >> 6);
  int d = s[6] * x + s[7] * y + s[9] * z + static_cast<int>(rnum >> 2);
  a &= 0x3f;
  b &= 0x3f;
  c &= 0x3f;
  d &= 0x3f;
  // Unused subsets are zeroed and ties go to the lower number, so the result stays below `count`:
  // if b beats a, b is above 0 and wins over the zeros.
  if (count < 4) d = 0;
  if (count < 3) c = 0;
  if (a >= b && a >= c && a >= d) return 0;
  if (b >= c && b >= d) return 1;
  if (c >= d) return 2;
  return 3;
}

struct Rgba {
  int v[4];
};

// Moves the top bit of a into b and leaves a as a signed offset of -32 to 31. From a = 224 and b =
// 64 come b = 32 | 128 = 160 and a = 48 - 64 = -16. Callers pass the offset first and the base
// second.
void bit_transfer_signed(int& a, int& b) {
  b >>= 1;
  b |= a & 0x80;
  a >>= 1;
  a &= 0x3f;
  if (a & 0x20) a -= 0x40;
}

int clamp8(int v) { return std::clamp(v, 0, 255); }

Rgba blue_contract(int r, int g, int b, int a) { return {{(r + b) >> 1, (g + b) >> 1, b, a}}; }

// False for the HDR modes, which an LDR decode shows as the error colour.
bool endpoints(int mode, const int* v, Rgba& e0, Rgba& e1) {
  switch (mode) {
    case 0:
      e0 = {{v[0], v[0], v[0], 255}};
      e1 = {{v[1], v[1], v[1], 255}};
      return true;
    case 1: {
      const int l0 = (v[0] >> 2) | (v[1] & 0xc0);
      const int l1 = std::min(l0 + (v[1] & 0x3f), 255);
      e0 = {{l0, l0, l0, 255}};
      e1 = {{l1, l1, l1, 255}};
      return true;
    }
    case 4:
      e0 = {{v[0], v[0], v[0], v[2]}};
      e1 = {{v[1], v[1], v[1], v[3]}};
      return true;
    case 5: {
      int a0 = v[0], b0 = v[1], a2 = v[2], b2 = v[3];
      bit_transfer_signed(b0, a0);
      bit_transfer_signed(b2, a2);
      e0 = {{a0, a0, a0, a2}};
      const int l = clamp8(a0 + b0), a = clamp8(a2 + b2);
      e1 = {{l, l, l, a}};
      return true;
    }
    case 6:
      e0 = {{(v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255}};
      e1 = {{v[0], v[1], v[2], 255}};
      return true;
    case 8:
    case 12: {
      const int a0 = mode == 12 ? v[6] : 255, a1 = mode == 12 ? v[7] : 255;
      // The order of the endpoints is itself a flag: when the second set sums to less than the
      // first, the two are swapped and blue contraction applies, alpha swapping along with them.
      if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
        e0 = {{v[0], v[2], v[4], a0}};
        e1 = {{v[1], v[3], v[5], a1}};
      } else {
        e0 = blue_contract(v[1], v[3], v[5], a1);
        e1 = blue_contract(v[0], v[2], v[4], a0);
      }
      return true;
    }
    case 9:
    case 13: {
      int w[8];
      std::copy(v, v + (mode == 13 ? 8 : 6), w);
      if (mode == 9) {
        w[6] = 255;
        w[7] = 0;
      }
      bit_transfer_signed(w[1], w[0]);
      bit_transfer_signed(w[3], w[2]);
      bit_transfer_signed(w[5], w[4]);
      if (mode == 13) bit_transfer_signed(w[7], w[6]);
      // Here the sign of the summed offsets plays the part of that flag.
      if (w[1] + w[3] + w[5] >= 0) {
        e0 = {{w[0], w[2], w[4], w[6]}};
        e1 = {{clamp8(w[0] + w[1]), clamp8(w[2] + w[3]), clamp8(w[4] + w[5]), clamp8(w[6] + w[7])}};
      } else {
        e0 = blue_contract(w[0] + w[1], w[2] + w[3], w[4] + w[5], w[6] + w[7]);
        e1 = blue_contract(w[0], w[2], w[4], w[6]);
        // The contraction averages the raw sums, which may lie outside 0..255. Clamping before it
        // would change the averages.
        for (int c = 0; c < 4; ++c) {
          e0.v[c] = clamp8(e0.v[c]);
          e1.v[c] = clamp8(e1.v[c]);
        }
      }
      return true;
    }
    case 10:
      e0 = {{(v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]}};
      e1 = {{v[0], v[1], v[2], v[5]}};
      return true;
    default:
      return false;
  }
}

void fill_error(int bw, int bh, uint8_t* out) {
  for (int i = 0; i < bw * bh; ++i) {
    out[i * 4 + 0] = 255;
    out[i * 4 + 1] = 0;
    out[i * 4 + 2] = 255;
    out[i * 4 + 3] = 255;
  }
}

bool void_extent(const Bits& b, int bw, int bh, uint8_t* out) {
  // HDR constant blocks have no LDR meaning.
  if (b.get(9, 1)) return false;
  if (b.get(10, 2) != 3) return false;
  uint8_t c[4];
  // Constant colours are 16 bits per channel from bit 64 up; the high byte is kept, so 0x80ff
  // becomes 128.
  for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(b.get(64 + 16 * i, 16) >> 8);
  for (int i = 0; i < bw * bh; ++i) std::memcpy(out + i * 4, c, 4);
  return true;
}

struct BlockMode {
  int wx = 0, wy = 0;
  bool dual = false;
  int weight_levels = 0;
};

// Unpacks the 11 mode bits into weight grid, plane count and weight levels, refusing reserved
// patterns. For m = 0x53, r is 7, a is 2 and b is 0: a 4x4 grid of 8 levels in one plane.
bool block_mode(uint32_t m, BlockMode& bm) {
  int r, h = static_cast<int>((m >> 9) & 1), d = static_cast<int>((m >> 10) & 1);
  const int a = static_cast<int>((m >> 5) & 3);
  if (m & 3) {
    r = static_cast<int>(((m >> 4) & 1) | ((m & 3) << 1));
    const int b = static_cast<int>((m >> 7) & 3);
    switch ((m >> 2) & 3) {
      case 0: bm.wx = b + 4; bm.wy = a + 2; break;
      case 1: bm.wx = b + 8; bm.wy = a + 2; break;
      case 2: bm.wx = a + 2; bm.wy = b + 8; break;
      default:
        if ((m >> 8) & 1) {
          bm.wx = static_cast<int>((m >> 7) & 1) + 2;
          bm.wy = a + 2;
        } else {
          bm.wx = a + 2;
          bm.wy = static_cast<int>((m >> 7) & 1) + 6;
        }
        break;
    }
  } else {
    r = static_cast<int>(((m >> 4) & 1) | (((m >> 2) & 3) << 1));
    if ((m & 0xf) == 0) return false;
    const int b = static_cast<int>((m >> 9) & 3);
    switch ((m >> 7) & 3) {
      case 0: bm.wx = 12; bm.wy = a + 2; break;
      case 1: bm.wx = a + 2; bm.wy = 12; break;
      case 2:
        bm.wx = a + 6;
        bm.wy = b + 6;
        // In this layout bits 9 and 10 hold the grid height, so they must not also be read as the
        // high-precision and dual-plane flags.
        h = 0;
        d = 0;
        break;
      default:
        if (((m >> 5) & 3) == 0) {
          bm.wx = 6;
          bm.wy = 10;
        } else if (((m >> 5) & 3) == 1) {
          bm.wx = 10;
          bm.wy = 6;
        } else {
          return false;
        }
        break;
    }
  }
  if (r < 2) return false;
  static constexpr int kLow[8] = {0, 0, 2, 3, 4, 5, 6, 8};
  static constexpr int kHigh[8] = {0, 0, 10, 12, 16, 20, 24, 32};
  bm.weight_levels = h ? kHigh[r] : kLow[r];
  bm.dual = d != 0;
  return true;
}

bool decode_valid(const Bits& b, int bw, int bh, bool srgb, uint8_t* out) {
  const uint32_t mode = b.get(0, 11);
  // Must come before block_mode, which refuses this bit pattern as reserved.
  if ((mode & 0x1ff) == 0x1fc) return void_extent(b, bw, bh, out);
  BlockMode bm;
  if (!block_mode(mode, bm)) return false;
  if (bm.wx > bw || bm.wy > bh) return false;
  const int partitions = static_cast<int>(b.get(11, 2)) + 1;
  const int planes = bm.dual ? 2 : 1;
  const int weight_count = bm.wx * bm.wy * planes;
  // Also what keeps the 64-entry weight arrays below in bounds.
  if (weight_count > 64) return false;
  if (bm.dual && partitions == 4) return false;
  const Range& wr = kRanges[range_index(bm.weight_levels)];
  const int weight_bits = ise_bits(weight_count, wr);
  if (weight_bits < 24 || weight_bits > 96) return false;

  int cem[4] = {};
  int config_end, extra_bits = 0;
  int seed = 0;
  if (partitions == 1) {
    cem[0] = static_cast<int>(b.get(13, 4));
    config_end = 17;
  } else {
    seed = static_cast<int>(b.get(13, 10));
    const uint32_t six = b.get(23, 6);
    config_end = 29;
    if ((six & 3) == 0) {
      for (int i = 0; i < partitions; ++i) cem[i] = static_cast<int>(six >> 2);
    } else {
      extra_bits = 3 * partitions - 4;
      const uint32_t extra = b.get(128 - weight_bits - extra_bits, extra_bits);
      // One class bit per partition comes first, then two mode bits each. Four of these bits fit
      // in `six`, the rest lie just below the weights. With two partitions, six = 10 and extra =
      // 1, combined is 18 and base 1, so the modes are 4 and 9.
      const uint32_t combined = (six >> 2) | (extra << 4);
      const int base = static_cast<int>(six & 3) - 1;
      for (int i = 0; i < partitions; ++i) {
        const int c = static_cast<int>((combined >> i) & 1);
        const int m = static_cast<int>((combined >> (partitions + 2 * i)) & 3);
        cem[i] = ((base + c) << 2) | m;
      }
    }
  }
  const int plane_bits = bm.dual ? 2 : 0;
  // The selector lies below the weights and any extra mode bits. Without a second plane it is -1,
  // which matches no channel, so w[1] is never read unset.
  const int ccs = bm.dual ? static_cast<int>(b.get(128 - weight_bits - extra_bits - 2, 2)) : -1;
  int value_count = 0;
  for (int i = 0; i < partitions; ++i) value_count += ((cem[i] >> 2) + 1) * 2;
  if (value_count > 18) return false;
  const int colour_bits = 128 - weight_bits - extra_bits - plane_bits - config_end;
  int ci = -1;
  // The colour range is not stored but follows from the space left, so the finest one that fits is
  // the right one. With 63 bits for 8 values, 256 levels need 64 and 192 levels need 48 + 13 = 61,
  // so 192 is taken. If nothing fits, ci stays -1 and the next test refuses the block.
  for (int i = static_cast<int>(std::size(kRanges)) - 1; i >= 0; --i) {
    if (ise_bits(value_count, kRanges[i]) <= colour_bits) {
      ci = i;
      break;
    }
  }
  if (ci < range_index(6)) return false;
  const Range& cr = kRanges[ci];
  int raw[18], tq[18], bits[18], colours[18];
  read_ise(b, config_end, value_count, cr, raw, tq, bits);
  for (int i = 0; i < value_count; ++i) colours[i] = colour_unquantize(raw[i], tq[i], bits[i], cr);

  Rgba e0[4], e1[4];
  for (int p = 0, at = 0; p < partitions; ++p) {
    if (!endpoints(cem[p], colours + at, e0[p], e1[p])) return false;
    at += ((cem[p] >> 2) + 1) * 2;
  }

  int wraw[64], wtq[64], wbits[64], grid[64];
  read_ise(reversed(b), 0, weight_count, wr, wraw, wtq, wbits);
  for (int i = 0; i < weight_count; ++i) grid[i] = weight_unquantize(wraw[i], wtq[i], wbits[i], wr);

  // Needs a footprint of at least 2 each way, or this divides by zero.
  const int ds = (1024 + bw / 2) / (bw - 1);
  const int dt = (1024 + bh / 2) / (bh - 1);
  const bool small = bw * bh < 31;
  for (int t = 0; t < bh; ++t) {
    for (int s = 0; s < bw; ++s) {
      // Grid position in sixteenths. For the last texel of a 4-wide block on a 4-wide grid, (342 *
      // 3 * 3 + 32) >> 6 = 48: column 3, fraction 0.
      const int gs = (ds * s * (bm.wx - 1) + 32) >> 6;
      const int gt = (dt * t * (bm.wy - 1) + 32) >> 6;
      const int js = gs >> 4, fs = gs & 15, jt = gt >> 4, ft = gt & 15;
      const int w11 = (fs * ft + 8) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
      int w[2];
      for (int pl = 0; pl < planes; ++pl) {
        auto at = [&](int x, int y) {
          // The right and lower neighbours are read even where their factor is 0, so at the grid's
          // edge the index has to be held inside.
          x = std::min(x, bm.wx - 1);
          y = std::min(y, bm.wy - 1);
          return grid[(y * bm.wx + x) * planes + pl];
        };
        w[pl] = (at(js, jt) * w00 + at(js + 1, jt) * w01 + at(js, jt + 1) * w10 + at(js + 1, jt + 1) * w11 + 8) >> 4;
      }
      const int part = partitions > 1 ? select_partition(seed, s, t, 0, partitions, small) : 0;
      uint8_t* px = out + (t * bw + s) * 4;
      for (int c = 0; c < 4; ++c) {
        const int wc = (c == ccs) ? w[1] : w[0];
        // Endpoints widen to 16 bits before blending, and the texel keeps the high byte. Linear
        // values repeat their byte, so 255 becomes 65535; sRGB values get 0x80 below instead.
        const int lo = srgb ? ((e0[part].v[c] << 8) | 0x80) : ((e0[part].v[c] << 8) | e0[part].v[c]);
        const int hi = srgb ? ((e1[part].v[c] << 8) | 0x80) : ((e1[part].v[c] << 8) | e1[part].v[c]);
        const int v = (lo * (64 - wc) + hi * wc + 32) >> 6;
        px[c] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  return true;
}

}  // namespace

bool decode_block(const uint8_t block[16], int bw, int bh, bool srgb, uint8_t* out) {
  if (decode_valid(load(block), bw, bh, srgb, out)) return true;
  fill_error(bw, bh, out);
  return false;
}

void decode_rows(const uint8_t* blocks, uint32_t blocks_x, uint32_t rows, int bw, int bh, bool srgb, uint32_t width,
                 uint32_t height, uint32_t y0, uint8_t* image) {
  uint8_t texels[12 * 12 * 4];
  for (uint32_t by = 0; by < rows; ++by) {
    for (uint32_t bx = 0; bx < blocks_x; ++bx) {
      decode_block(blocks + (by * blocks_x + bx) * 16, bw, bh, srgb, texels);
      for (int ty = 0; ty < bh; ++ty) {
        const uint32_t y = y0 + by * static_cast<uint32_t>(bh) + static_cast<uint32_t>(ty);
        if (y >= height) break;
        const uint32_t x0 = bx * static_cast<uint32_t>(bw);
        // Trims the last column: at width 10 with 4-wide blocks, the third starts at 8 and copies
        // 2 texels. The subtraction is unsigned, so `blocks_x` must not let a block start beyond
        // `width`.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(bw), width - x0);
        std::memcpy(image + (static_cast<size_t>(y) * width + x0) * 4, texels + ty * bw * 4, n * 4);
      }
    }
  }
}

}  // namespace zolt::nvn::be::astc
