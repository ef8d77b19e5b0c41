// ASTC blocks the tests build bit by bit: constant (void-extent) blocks and
// one-partition blocks with 8-bit endpoints and a 4x4 grid of 2-bit weights.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace astcref {

using Block = std::array<uint8_t, 16>;

inline void put(Block& b, int pos, uint32_t value, int bits) {
  for (int i = 0; i < bits; ++i)
    if ((value >> i) & 1) b[(pos + i) >> 3] |= static_cast<uint8_t>(1u << ((pos + i) & 7));
}

// Every texel the 16-bit colour given, in the LDR form.
inline Block constant(uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
  Block k{};
  put(k, 0, 0x1fc, 9);
  put(k, 9, 0, 1);  // LDR
  put(k, 10, 3, 2);
  for (int i = 0; i < 4; ++i) put(k, 12 + 13 * i, 0x1fff, 13);
  put(k, 64, r, 16);
  put(k, 80, g, 16);
  put(k, 96, b, 16);
  put(k, 112, a, 16);
  return k;
}

// Endpoint mode 8 (RGB direct) or 12 (RGBA direct): values v0..v5 (v7)
// stored as plain 8 bits; weights index 0..3 over a 4x4 grid.
inline Block direct(int mode, const std::array<uint8_t, 8>& v, const std::array<uint8_t, 16>& weights) {
  Block k{};
  // 4x4 weights of four levels: range bits 1:0 = 10 with bit 4 clear, A (6:5) = 2.
  put(k, 0, 0x42, 11);
  put(k, 11, 0, 2);  // one partition
  put(k, 13, static_cast<uint32_t>(mode), 4);
  const int count = mode == 12 ? 8 : 6;
  for (int i = 0; i < count; ++i) put(k, 17 + 8 * i, v[static_cast<size_t>(i)], 8);
  // Weights run from the top bit down.
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 2; ++j)
      if ((weights[static_cast<size_t>(i)] >> j) & 1) put(k, 127 - (2 * i + j), 1, 1);
  return k;
}

// What `direct` decodes to, from the format's rules: endpoints in order
// unless the second sums lower (then swapped and blue-contracted), widened
// to 16 bits, weights {0, 21, 43, 64}.
inline std::array<uint8_t, 64> direct_expected(int mode, const std::array<uint8_t, 8>& v,
                                               const std::array<uint8_t, 16>& weights, bool srgb) {
  int e0[4], e1[4];
  const int a0 = mode == 12 ? v[6] : 255, a1 = mode == 12 ? v[7] : 255;
  if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
    const int x0[4] = {v[0], v[2], v[4], a0}, x1[4] = {v[1], v[3], v[5], a1};
    for (int c = 0; c < 4; ++c) {
      e0[c] = x0[c];
      e1[c] = x1[c];
    }
  } else {
    const int x0[4] = {(v[1] + v[5]) >> 1, (v[3] + v[5]) >> 1, v[5], a1};
    const int x1[4] = {(v[0] + v[4]) >> 1, (v[2] + v[4]) >> 1, v[4], a0};
    for (int c = 0; c < 4; ++c) {
      e0[c] = x0[c];
      e1[c] = x1[c];
    }
  }
  static const int kW[4] = {0, 21, 43, 64};
  std::array<uint8_t, 64> out{};
  for (int t = 0; t < 16; ++t) {
    const int w = kW[weights[static_cast<size_t>(t)]];
    for (int c = 0; c < 4; ++c) {
      const int lo = srgb ? (e0[c] << 8 | 0x80) : e0[c] * 257, hi = srgb ? (e1[c] << 8 | 0x80) : e1[c] * 257;
      out[static_cast<size_t>(t * 4 + c)] = static_cast<uint8_t>(((lo * (64 - w) + hi * w + 32) >> 6) >> 8);
    }
  }
  return out;
}

// A 4x4-footprint image of `bx` x `by` blocks, constant and direct blocks mixed.
inline std::vector<uint8_t> mixed_image(uint32_t bx, uint32_t by, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(bx) * by * 16);
  for (uint32_t i = 0; i < bx * by; ++i) {
    Block k;
    if (rng() % 4 == 0) {
      k = constant(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()),
                   static_cast<uint16_t>(rng() % 2 ? 0xffff : rng()));
    } else {
      std::array<uint8_t, 8> v{};
      std::array<uint8_t, 16> w{};
      for (auto& x : v) x = static_cast<uint8_t>(rng());
      for (auto& x : w) x = static_cast<uint8_t>(rng() % 4);
      k = direct(rng() % 2 ? 12 : 8, v, w);
    }
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}

}  // namespace astcref
