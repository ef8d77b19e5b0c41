// A small BC7 decoder of the tests' own, written from the block format's
// mode table and partition tables, and synthetic RGBA images to encode.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace bc7ref {

// Each row drives the whole of decode: a width of 0 marks an absent field, which take(0) reads as
// 0 without moving on. endpoint_p and shared_p are flags, not widths, and no row sets both. The
// widths must add up to 128 bits: row 6 gives 7 mode bits, 42 colour, 14 alpha, 2 p-bits and 16 *
// 4 - 1 = 63 index bits.
struct ModeRow {
  int subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits, endpoint_p, shared_p, index_bits,
      index2_bits;
};

inline constexpr ModeRow kModes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Two-subset layouts written as rows of subset digits, texel 0 first.
inline constexpr const char* kLayouts[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111", "0000000100010011",
    "0011011101111111", "0001001101111111", "0000000100110111", "0000000000010011", "0011011111111111",
    "0000000101111111", "0000000000010111", "0001011111111111", "0000000011111111", "0000111111111111",
    "0000000000001111", "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001", "0011000100010000",
    "0000100010001100", "0110011001100110", "0011011001101100", "0001011111101000", "0000111111110000",
    "0111000110001110", "0011100110011100", "0101010101010101", "0000111100001111", "0101101001011010",
    "0011001111001100", "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100", "0110100110010110",
    "0011110011000011", "0110011010011001", "0000011001100000", "0100111001000000", "0010011100100000",
    "0000001001110010", "0000010011100100", "0110110010010011", "0011011011001001", "0110001110011100",
    "0011100111000110", "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};

// Three-subset layouts, the same way.
inline constexpr const char* kLayouts3[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111", "0000000011221122",
    "0011001100220022", "0022002211111111", "0011001122112211", "0000000011112222", "0000111111112222",
    "0000111122222222", "0012001200120012", "0112011201120112", "0122012201220122", "0011011211221222",
    "0011200122002220", "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210", "0122012200110000",
    "0012001211222222", "0110122112210110", "0000011012211221", "0022110211020022", "0110011020022222",
    "0011012201220011", "0000200022112221", "0000000211221222", "0222002200120011", "0011001200220222",
    "0120012001200120", "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122", "0022001100220011",
    "0220122102201221", "0101222222220101", "0000212121212121", "0101010101012222", "0222011102220111",
    "0002111200021112", "0000211221122112", "0222011101110222", "0002111211120002", "0110011001102222",
    "0000000021122112", "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};

// Serves two-subset modes only; decode reads kLayouts3 itself. Neither argument is range-checked:
// partition must be below 64 and texel below 16. Partition 13, texel 8 gives '1' - '0' = 1.
inline int subset_of(int partition, int texel) { return kLayouts[partition][texel] - '0'; }

// The second subset's fixed index: its first texel for most layouts.
inline constexpr int kSecondAnchor[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,  8, 15, 2, 8,  2,  2,  8,  8, 2, 2,
    15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,  6,  2,  6, 8,  15, 15, 2, 2,  15, 15, 15, 15, 15, 2, 2, 15,
};

// The fixed indices of the second and third subsets of three-subset layouts.
inline constexpr int kThreeAnchor[2][64] = {
    {3,  3, 15, 15, 8, 3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,  3,  3,  8,  15, 3,  3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
     8,  15, 3, 5,  6, 10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15, 3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3},
    {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
     15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8},
};

// A forward-only bit cursor, low bit of each byte first. It knows no length, and fields have to be
// taken in exactly the order they are stored.
struct Reader {
  const uint8_t* b;
  int pos = 0;
  // The first bit read becomes bit 0 of the result, and a field may straddle bytes: from pos 7,
  // take(7) reads the top bit of byte 0, then the low six bits of byte 1.
  int take(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++pos) v |= ((b[pos >> 3] >> (pos & 7)) & 1) << i;
    return v;
  }
};

// The second endpoint's share in 64ths. The tables run from 0 to 64, so the lowest and highest
// index reproduce the endpoints exactly. Any width other than 2 or 3 falls to the 4-bit table.
inline int weight(int bits, int index) {
  static const int w2[] = {0, 21, 43, 64}, w3[] = {0, 9, 18, 27, 37, 46, 55, 64},
                   w4[] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
  return bits == 2 ? w2[index] : bits == 3 ? w3[index] : w4[index];
}

// Stretches a value to 8 bits by repeating its top bits below it, so that the maximum reaches 255.
// 5-bit 17 becomes 136 | 4 = 140, and 31 becomes 248 | 7 = 255. An 8-bit value passes unchanged.
inline int widen(int v, int bits) {
  v <<= 8 - bits;
  return v | (v >> bits);
}

// 16 texels of RGBA8 into `out`; false for a reserved block.
inline bool decode(const uint8_t block[16], uint8_t out[64]) {
  // The mode is the count of zero bits below the lowest set bit: 0x40 is mode 6. A zero byte
  // leaves 8, which is rejected before kModes is indexed and before `out` is touched.
  int mode = 0;
  while (mode < 8 && !((block[0] >> mode) & 1)) ++mode;
  if (mode == 8) return false;
  const ModeRow& m = kModes[mode];
  Reader r{block, mode + 1};
  const int partition = r.take(m.partition_bits);
  const int rotation = r.take(m.rotation_bits);
  const int selector = r.take(m.selector_bits);
  int ends[3][2][4];  // subset, endpoint, channel
  // Channel is the outer loop because the block stores one channel for every endpoint of every
  // subset before the next channel begins.
  for (int c = 0; c < 3; ++c)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) ends[s][e][c] = r.take(m.colour_bits);
  for (int s = 0; s < m.subsets; ++s)
    for (int e = 0; e < 2; ++e) ends[s][e][3] = m.alpha_bits ? r.take(m.alpha_bits) : 255;
  int pbit[3][2] = {};
  for (int s = 0; s < m.subsets; ++s)
    for (int e = 0; e < 2; ++e)
      if (m.endpoint_p) pbit[s][e] = r.take(1);
  // One bit serves both endpoints of a subset; the chained assignment calls take just once.
  for (int s = 0; s < m.subsets; ++s)
    if (m.shared_p) pbit[s][0] = pbit[s][1] = r.take(1);
  const bool has_p = m.endpoint_p || m.shared_p;
  for (int s = 0; s < m.subsets; ++s)
    for (int e = 0; e < 2; ++e)
      for (int c = 0; c < 4; ++c) {
        const int bits = c < 3 ? m.colour_bits : m.alpha_bits;
        // The 255 set above is already full width. Without this skip, mode 2 would reach
        // widen(255, 0) and get 65280.
        if (c == 3 && !m.alpha_bits) continue;
        int v = ends[s][e][c], n = bits;
        if (has_p) {
          // The p-bit becomes the lowest bit before widening: 7-bit 100 with p-bit 1 is the 8-bit
          // value 201.
          v = (v << 1) | pbit[s][e];
          ++n;
        }
        ends[s][e][c] = widen(v, n);
      }
  auto subset = [&](int t) {
    return m.subsets == 2 ? subset_of(partition, t) : m.subsets == 3 ? kLayouts3[partition][t] - '0' : 0;
  };
  // Texels whose index is stored one bit short, its top bit being implied 0. There is one per
  // subset, so a wrong answer here would shift every index read after it.
  auto anchor = [&](int t) {
    if (t == 0) return true;
    if (m.subsets == 2) return t == kSecondAnchor[partition];
    return m.subsets == 3 && (t == kThreeAnchor[0][partition] || t == kThreeAnchor[1][partition]);
  };
  int idx[16], idx2[16] = {};
  for (int t = 0; t < 16; ++t) idx[t] = r.take(anchor(t) ? m.index_bits - 1 : m.index_bits);
  // The second index set follows the whole first set. Only single-subset modes have one, so texel
  // 0 is its sole short index.
  if (m.index2_bits)
    for (int t = 0; t < 16; ++t) idx2[t] = r.take(t == 0 ? m.index2_bits - 1 : m.index2_bits);
  for (int t = 0; t < 16; ++t) {
    const int s = subset(t);
    // Colour and alpha share the first index set unless a second exists. Then alpha takes the
    // second, or colour does if the selector is set: in mode 4 that gives colour 3-bit indices and
    // leaves alpha the 2-bit ones.
    int cbits = m.index_bits, abits = m.index_bits, ci = idx[t], ai = idx[t];
    if (m.index2_bits) {
      if (selector) {
        cbits = m.index2_bits;
        ci = idx2[t];
      } else {
        abits = m.index2_bits;
        ai = idx2[t];
      }
    }
    int px[4];
    for (int c = 0; c < 4; ++c) {
      const int w = c < 3 ? weight(cbits, ci) : weight(abits, ai);
      // Adding 32 rounds to nearest before the division by 64: ends 0 and 255 at weight 21 give
      // (5355 + 32) >> 6 = 84.
      px[c] = ((64 - w) * ends[s][0][c] + w * ends[s][1][c] + 32) >> 6;
    }
    // Rotation 1, 2 or 3 exchanges alpha with channel 0, 1 or 2. It must follow interpolation,
    // since the two may have used different indices.
    if (rotation) std::swap(px[3], px[rotation - 1]);
    for (int c = 0; c < 4; ++c) out[t * 4 + c] = static_cast<uint8_t>(px[c]);
  }
  return true;
}

// A whole BC7 image to RGBA8 (width x height texels).
inline bool decode_image(const uint8_t* blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& rgba) {
  // Rounded up, so a width of 5 needs two blocks per row. `blocks` must hold bw * bh * 16 bytes.
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      uint8_t t[64];
      // On failure `rgba` is already resized and keeps the blocks decoded so far, the rest being
      // zero.
      if (!decode(blocks + (by * bw + bx) * 16, t)) return false;
      for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
          const uint32_t X = bx * 4 + x, Y = by * 4 + y;
          // Drops the texels of edge blocks that lie outside the image.
          if (X < width && Y < height) std::memcpy(&rgba[(static_cast<size_t>(Y) * width + X) * 4], t + (y * 4 + x) * 4, 4);
        }
    }
  return true;
}

// `b` must be at least as long as `a`, whose size sets the loop. Every byte off by one gives about
// 48.1 dB.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool with_alpha = true) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!with_alpha && i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
    ++n;
  }
  // Identical or empty inputs would otherwise divide by zero.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Opaque blocks each laid out as one of the three-subset partitions, each
// subset a ramp of its own colour along a direction of its own, which no
// two lines fit: what the three-subset modes are for.
inline std::vector<uint8_t> three_ramp_blocks(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(seed);
  // Only whole blocks are filled; if a side is not a multiple of 4, the remainder stays zero,
  // alpha included.
  for (uint32_t by = 0; by < h / 4; ++by)
    for (uint32_t bx = 0; bx < w / 4; ++bx) {
      const int partition = static_cast<int>(rng() % 64);
      int base[3][3], step[3][2];
      for (int s = 0; s < 3; ++s) {
        // Bases span 40 to 215 and steps -12 to 12.
        for (int& v : base[s]) v = 40 + static_cast<int>(rng() % 176);
        for (int& v : step[s]) v = static_cast<int>(rng() % 25) - 12;
      }
      for (int t = 0; t < 16; ++t) {
        const int s = kLayouts3[partition][t] - '0', x = t % 4, y = t / 4;
        uint8_t* p = &px[((static_cast<size_t>(by) * 4 + y) * w + bx * 4 + x) * 4];
        for (int c = 0; c < 3; ++c) {
          // The channel numbered like the subset follows x and the other two follow y, plus a tilt
          // that differs by channel and subset. The extreme 215 + 12 * 3 + 4 * 3 = 263 is why the
          // clamp is needed.
          const int v = base[s][c] + (c == s ? step[s][0] * x : step[s][1] * y) + (c + s) * (x - y);
          p[c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
        p[3] = 255;
      }
    }
  return px;
}

enum class Pattern { gradient, noise, edges, alpha_ramp };

// `seed` affects only the noise pattern; the others depend on position and size alone.
inline std::vector<uint8_t> image(Pattern p, uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* t = &px[(static_cast<size_t>(y) * w + x) * 4];
      switch (p) {
        case Pattern::gradient:
          // The max keeps a one-texel-wide image from dividing by zero.
          t[0] = static_cast<uint8_t>(x * 255 / std::max(1u, w - 1));
          t[1] = static_cast<uint8_t>(y * 255 / std::max(1u, h - 1));
          t[2] = static_cast<uint8_t>(((x + y) * 127) / std::max(1u, w + h - 2) + 64);
          t[3] = 255;
          break;
        case Pattern::noise:
          for (int c = 0; c < 3; ++c) t[c] = static_cast<uint8_t>(rng());
          t[3] = 255;
          break;
        case Pattern::edges: {
          // Cells are 5 texels wide and 3 high, so their borders drift against the 4x4 block grid
          // and cut through blocks: the first falls between x 4 and 5.
          const bool in = ((x / 5) + (y / 3)) % 2 == 0;
          t[0] = in ? 230 : 20;
          t[1] = in ? 40 : 200;
          // Wraps modulo 256 from x = 86 on, where 258 becomes 2, adding a sharp step in wide
          // images.
          t[2] = static_cast<uint8_t>(x * 3);
          t[3] = 255;
          break;
        }
        case Pattern::alpha_ramp:
          t[0] = static_cast<uint8_t>(200 - y);
          t[1] = static_cast<uint8_t>(x * 2);
          t[2] = 90;
          t[3] = static_cast<uint8_t>(x * 255 / std::max(1u, w - 1));
          break;
      }
    }
  return px;
}

}  // namespace bc7ref
