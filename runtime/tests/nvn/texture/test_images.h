// Deterministic RGBA8 pictures for judging texture encoders: photograph-like
// ones built from fractal noise (a natural picture's falling spectrum, soft
// shading, grain) and synthetic ones (flat interface art, hard edges, thin
// lines, alpha sprites). Only integer hashing and float arithmetic, so every
// machine makes the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace teximg {

// Each input is multiplied by its own odd constant and the mix is then stirred by shifts and
// multiplies. Unsigned overflow wraps by definition, so the result is the same everywhere.
// All-zero input gives 0.
inline uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

// Keeps the top 24 bits, which a float holds exactly. The largest value is 16777215 / 16777216, so
// the result never rounds up to 1.
inline float unit(uint32_t x, uint32_t y, uint32_t seed) { return static_cast<float>(hash(x, y, seed) >> 8) / 16777216.0f; }

// Smoothly interpolated lattice noise in [0, 1).
inline float value_noise(float x, float y, uint32_t seed) {
  const float fx = std::floor(x), fy = std::floor(y);
  // Goes through int32_t because converting a negative float straight to unsigned is undefined.
  // The wrapped value still works as a lattice index: for cell -1, ix + 1 wraps to 0, the
  // neighbour it should have.
  const auto ix = static_cast<uint32_t>(static_cast<int32_t>(fx)), iy = static_cast<uint32_t>(static_cast<int32_t>(fy));
  float tx = x - fx, ty = y - fy;
  // Smoothstep: 0.25 becomes 0.0625 * 2.5 = 0.15625. The slope is zero at both ends, so
  // neighbouring cells meet without a visible crease.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const float a = unit(ix, iy, seed), b = unit(ix + 1, iy, seed), c = unit(ix, iy + 1, seed),
              d = unit(ix + 1, iy + 1, seed);
  // Blends along x on the upper and lower edge of the cell, then between the two results along y.
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Octaves of halving amplitude: about the 1/f spectrum of photographs.
inline float fbm(float x, float y, int octaves, uint32_t seed) {
  // norm adds up the amplitudes so the final division restores the range of one octave: three
  // octaves give 0.5 + 0.25 + 0.125 = 0.875. octaves must be at least 1, or this divides zero by
  // zero.
  float sum = 0, amp = 0.5f, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * value_noise(x, y, seed + static_cast<uint32_t>(o) * 7919u);
    norm += amp;
    // A factor slightly off 2 keeps the lattice points of successive octaves from falling on top
    // of each other across the picture.
    x *= 2.03f;
    y *= 2.03f;
    amp *= 0.5f;
  }
  return sum / norm;
}

// Clamping comes before rounding, so the largest sum is 255.5, which truncates to 255 and cannot
// overflow the byte. 12.5 becomes 13.
inline uint8_t to8(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

enum class Picture { landscape, stone, foliage, interface, sprites };

inline const char* name_of(Picture p) {
  switch (p) {
    case Picture::landscape: return "landscape";
    case Picture::stone: return "stone";
    case Picture::foliage: return "foliage";
    case Picture::interface: return "interface";
    case Picture::sprites: return "sprites";
  }
  return "?";
}

inline constexpr Picture kAll[] = {Picture::landscape, Picture::stone, Picture::foliage, Picture::interface,
                                   Picture::sprites};

// Whether the picture's alpha varies (the others are opaque).
inline bool has_alpha(Picture p) { return p == Picture::foliage || p == Picture::sprites; }

// Returns rows from top to bottom, four bytes per texel in the order R, G, B, A. Each noise field
// adds its own offset to seed, which keeps the fields of a picture unrelated while one seed still
// fixes them all.
inline std::vector<uint8_t> make(Picture p, uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  // Both axes are scaled by the longer side, so features keep their shape in pictures that are not
  // square: at 256x128, u runs to 255/256 and v only to 127/256.
  const float s = 1.0f / static_cast<float>(std::max(w, h));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* t = &px[(static_cast<size_t>(y) * w + x) * 4];
      const float u = static_cast<float>(x) * s, v = static_cast<float>(y) * s;
      // Per-texel noise from -3 up to 3 levels.
      const float grain = (unit(x, y, seed + 99) - 0.5f) * 6.0f;
      float r = 0, g = 0, b = 0, a = 255;
      switch (p) {
        case Picture::landscape: {
          // Sky above a ridge line, terrain shaded by its slope below.
          const float ridge = 0.35f + 0.25f * fbm(u * 3, 0.5f, 6, seed);
          // ridge lies between 0.35 and 0.60, so the division by it below is never by zero, and k
          // runs from 0 at the top to 1 at the ridge.
          if (v < ridge) {
            const float cloud = fbm(u * 6, v * 12, 6, seed + 5);
            const float k = v / ridge;
            r = 90 + 60 * k + 90 * cloud * cloud;
            g = 140 + 50 * k + 80 * cloud * cloud;
            b = 230 - 20 * k + 20 * cloud;
          } else {
            const float hgt = fbm(u * 8, v * 8, 8, seed + 11);
            // Height difference over a small step in u, used as the slope. A rise of 0.005 gives a
            // light of 0.6 + 0.2 = 0.8.
            const float dx = fbm(u * 8 + 0.01f, v * 8, 8, seed + 11) - hgt;
            const float light = std::clamp(0.6f + dx * 40.0f, 0.1f, 1.2f);
            // Blends from vegetation to rock with height: 0 up to 0.5, 0.6 at a height of 0.6, and
            // 1 from about 0.667.
            const float rock = std::clamp((hgt - 0.5f) * 6.0f, 0.0f, 1.0f);
            const float detail = fbm(u * 64, v * 64, 4, seed + 17);
            r = light * ((1 - rock) * (60 + 60 * detail) + rock * (130 + 50 * detail));
            g = light * ((1 - rock) * (110 + 70 * detail) + rock * (120 + 45 * detail));
            b = light * ((1 - rock) * (40 + 30 * detail) + rock * (110 + 40 * detail));
          }
          r += grain;
          g += grain;
          b += grain;
          break;
        }
        case Picture::stone: {
          // Warped turbulence with veins: a close-up of a surface.
          const float wx = fbm(u * 4, v * 4, 5, seed + 21), wy = fbm(u * 4 + 3.1f, v * 4, 5, seed + 23);
          // The two warp fields shift the lookup by up to four lattice units, which bends the
          // noise into streaks.
          const float n = fbm(u * 10 + wx * 4, v * 10 + wy * 4, 7, seed + 29);
          // The base peaks at 1 where the sine crosses zero, and the eighth power thins that peak
          // to a line: 0.9 drops to 0.43 and 0.5 to 0.004.
          const float vein = std::pow(1.0f - std::fabs(std::sin((u * 12 + n * 9) * 3.14159f)), 8.0f);
          const float tint = fbm(u * 2, v * 2, 3, seed + 31);
          r = 120 + 110 * n - 70 * vein + 40 * tint + grain;
          g = 105 + 100 * n - 60 * vein + grain;
          b = 95 + 90 * n - 40 * vein - 30 * tint + grain;
          break;
        }
        case Picture::foliage: {
          // Leaves cut out by alpha with a soft rim, over nothing.
          const float leaf = fbm(u * 14, v * 14, 6, seed + 41);
          const float shade = fbm(u * 40, v * 40, 4, seed + 43);
          // Zero up to a leaf value of 0.47, 66 at 0.50 and full from about 0.586. Colour is still
          // written where alpha is 0, so clear texels carry noise too.
          a = std::clamp((leaf - 0.47f) * 2200.0f, 0.0f, 255.0f);
          r = 40 + 90 * shade + 50 * leaf + grain;
          g = 90 + 120 * shade + grain;
          b = 20 + 50 * shade + grain;
          break;
        }
        case Picture::interface: {
          // Panels of flat colour and gradients, rounded buttons, hairlines
          // and glyph-like strokes: what menus and fonts look like.
          const uint32_t cell = 128, cx = x / cell, cy = y / cell, lx = x % cell, ly = y % cell;
          const uint32_t kind = hash(cx, cy, seed + 51) % 4;
          const uint32_t hue = hash(cx, cy, seed + 53);
          const float base[3] = {static_cast<float>(hue & 255), static_cast<float>((hue >> 8) & 255),
                                 static_cast<float>((hue >> 16) & 255)};
          r = base[0];
          g = base[1];
          b = base[2];
          if (kind == 0) {
            const float k = static_cast<float>(lx) / cell;
            r = base[0] * (1 - k) + 255 * k;
            g = base[1] * (1 - k);
            b = base[2] * (1 - k) + 40 * k;
          } else if (kind == 1) {
            const float dx = static_cast<float>(lx) - 64, dy = static_cast<float>(ly) - 64;
            // One up to 39 texels from the centre, zero from 40, with a one-texel ramp between: a
            // distance of 39.25 gives 0.75.
            const float edge = std::clamp(40.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
            r = r * (1 - edge) + 250 * edge;
            g = g * (1 - edge) + 250 * edge;
            b = b * (1 - edge) + 240 * edge;
          } else if (kind == 2) {
            if ((lx / 3 + ly / 7) % 5 == 0 || lx % 16 == 0) r = g = b = 16;
          } else {
            const bool on = ((lx * 7 + ly * 3) / 11) % 3 == 0 && ly % 12 < 9 && lx % 9 < 6;
            if (on) r = g = b = 250;
          }
          // Comes after the four kinds so that the black line on the cell's left and top edges
          // covers whatever was drawn.
          if (lx == 0 || ly == 0) r = g = b = 0;
          break;
        }
        case Picture::sprites: {
          // Soft round sprites with glow and a hard-edged cut-out over a
          // clear background: particles and icons.
          const uint32_t cell = 64, cx = x / cell, cy = y / cell;
          const float dx = static_cast<float>(x % cell) - 32, dy = static_cast<float>(y % cell) - 32;
          const float d = std::sqrt(dx * dx + dy * dy);
          const uint32_t hue = hash(cx, cy, seed + 61);
          r = static_cast<float>(hue & 255);
          g = static_cast<float>((hue >> 8) & 255);
          b = static_cast<float>((hue >> 16) & 255);
          // Bit 24 is above the three bytes used for colour, so a sprite's shape does not depend
          // on its colour.
          if ((hue >> 24) & 1) {
            a = std::clamp(255.0f * (1.0f - d / 30.0f), 0.0f, 255.0f);
            // Squaring steepens the falloff: at d = 15 the linear 127.5 becomes 63.75. Alpha
            // reaches 0 at 30, short of the cell edge at 32, so glows do not run into each other.
            a = a * a / 255.0f;
          } else {
            a = (std::fabs(dx) < 20 && std::fabs(dy) < 12) || d < 10 ? 255.0f : 0.0f;
          }
          const float n = fbm(u * 30, v * 30, 3, seed + 67);
          r = r * (0.7f + 0.3f * n);
          g = g * (0.7f + 0.3f * n);
          break;
        }
      }
      // The sums above may leave the byte range, as the sky's green can near 270 before grain, and
      // are cut off only here.
      t[0] = to8(r);
      t[1] = to8(g);
      t[2] = to8(b);
      t[3] = to8(a);
    }
  }
  return px;
}

// PSNR over the colour channels and, apart, over alpha; 99 dB for equal.
struct Quality {
  double rgb, alpha;
};

inline double psnr_of(double squared_error, double count) {
  // Equal input would divide by zero below, so it gets a fixed, finite score.
  if (squared_error == 0) return 99.0;
  // count is the number of samples, not texels. An error of one level in each sample gives 10 *
  // log10(65025), about 48.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 * count / squared_error);
}

// Both pictures must have the same size: the loop runs over a and indexes b without a check.
inline Quality compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se_rgb = 0, se_a = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    (i % 4 == 3 ? se_a : se_rgb) += d * d;
  }
  const double texels = static_cast<double>(a.size() / 4);
  // Three colour samples per texel against one for alpha. Two opaque pictures always score 99 for
  // alpha, so that number says something only for pictures with varying alpha.
  return {psnr_of(se_rgb, texels * 3), psnr_of(se_a, texels)};
}

}  // namespace teximg
