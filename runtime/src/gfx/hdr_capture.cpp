#include "gfx/hdr_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zolt::extras {

float srgb_oetf(float linear) {
  const float x = linear > 0 ? linear : 0;
  return x <= 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

float srgb_eotf(float encoded) {
  const float x = encoded > 0 ? encoded : 0;
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float pq_eotf(float encoded) {
  constexpr float m1 = 2610.0f / 16384.0f;
  constexpr float m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f;
  constexpr float c2 = 2413.0f / 4096.0f * 32.0f;
  constexpr float c3 = 2392.0f / 4096.0f * 32.0f;
  const float e = std::clamp(encoded, 0.0f, 1.0f);
  const float p = std::pow(e, 1.0f / m2);
  const float num = std::max(p - c1, 0.0f);
  return std::pow(num / (c2 - c3 * p), 1.0f / m1) * 10000.0f;
}

void bt2020_to_bt709(const float in[3], float out[3]) {
  const float r = in[0], g = in[1], b = in[2];
  out[0] = 1.660491f * r - 0.587641f * g - 0.07285f * b;
  out[1] = -0.12455f * r + 1.1329f * g - 0.008349f * b;
  out[2] = -0.018151f * r - 0.100579f * g + 1.11873f * b;
}

namespace detail {

uint8_t preview_byte(float linear) {
  const float v = srgb_oetf(std::clamp(linear, 0.0f, 1.0f)) * 255.0f + 0.5f;
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

void heat_colour(float u, uint8_t out[3]) {
  float r, g, b;
  if (u <= 0.25f) {
    r = g = b = u * 4 * 64;
  } else if (u <= 1) {
    r = g = b = 64 + (u - 0.25f) / 0.75f * 191;
  } else if (u <= 2) {
    r = 255, g = 255 - 95 * (u - 1), b = 0;
  } else if (u <= 4) {
    r = 255, g = 160 - 160 * (u - 2) / 2, b = 0;
  } else {
    r = 255, g = 0, b = 255;
  }
  const auto byte = [](float v) { return static_cast<uint8_t>(std::floor(std::clamp(v, 0.0f, 255.0f) + 0.5f)); };
  out[0] = byte(r), out[1] = byte(g), out[2] = byte(b);
}

}  // namespace detail

namespace {

// The preview byte without a pow per channel: buckets of 1,024 per octave
// of the float's bits between 2^-16 and 1, each holding at most one step of
// the output byte (the threshold found against the direct function, so
// the table answers exactly what it answers).
struct PreviewTable {
  static constexpr int kLowExp = -16;
  static constexpr int kOctaves = 16;
  static constexpr int kPerOctave = 1024;
  struct Bucket {
    float step;  // the first value of the bucket with the higher byte; +inf: none
    uint8_t low;
    uint8_t direct;  // more than one step: compute directly
  };
  Bucket buckets[kOctaves * kPerOctave];

  static uint32_t bits_of_bucket(int i) {
    const uint32_t exp_bits = static_cast<uint32_t>(127 + kLowExp + i / kPerOctave) << 23;
    return exp_bits | (static_cast<uint32_t>(i % kPerOctave) << 13);
  }

  PreviewTable() {
    for (int i = 0; i < kOctaves * kPerOctave; ++i) {
      const uint32_t first = bits_of_bucket(i);
      const uint32_t last = first + (1u << 13) - 1;
      const uint8_t lo = detail::preview_byte(std::bit_cast<float>(first));
      const uint8_t hi = detail::preview_byte(std::bit_cast<float>(last));
      Bucket& b = buckets[i];
      b.low = lo;
      b.direct = hi > lo + 1;
      b.step = INFINITY;
      if (hi != lo && !b.direct) {
        uint32_t a = first, z = last;  // preview(a) == lo, preview(z) == hi
        while (z - a > 1) {
          const uint32_t m = a + (z - a) / 2;
          (detail::preview_byte(std::bit_cast<float>(m)) == lo ? a : z) = m;
        }
        b.step = std::bit_cast<float>(z);
      }
    }
  }

  uint8_t operator()(float x) const {
    if (!(x >= 0x1p-16f)) return detail::preview_byte(x);  // also NaN: the direct answer
    if (x >= 1.0f) return 255;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const int i = static_cast<int>((bits >> 13) - (bits_of_bucket(0) >> 13));
    const Bucket& b = buckets[i];
    if (b.direct) return detail::preview_byte(x);
    return static_cast<uint8_t>(b.low + (x >= b.step));
  }
};

const PreviewTable& preview_table() {
  static const PreviewTable* table = new PreviewTable;
  return *table;
}

}  // namespace

uint8_t detail::preview_byte_lut(float linear) { return preview_table()(linear); }

namespace {

float half_to_float(uint16_t h) {
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t mant = h & 0x3FF;
  if (exp == 0) return sign * std::ldexp(static_cast<float>(mant), -24);
  if (exp == 31) return mant == 0 ? sign * 65504.0f : 0.0f;
  return sign * std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
}

}  // namespace

bool decode_hdr_capture(CaptureFormat format, const void* pixels, uint32_t width, uint32_t height, float paper_nits,
                        std::vector<float>* linear, std::vector<uint8_t>* preview, std::vector<uint8_t>* heat,
                        HdrCaptureStats* stats) {
  if (!(paper_nits > 0) || !pixels || width == 0 || height == 0) return false;
  const uint64_t count = uint64_t{width} * height;
  if (linear) linear->resize(count * 3);
  if (preview) preview->resize(count * 4);
  if (heat) heat->resize(count * 4);
  const PreviewTable* pt = preview ? &preview_table() : nullptr;

  // One table entry per code: exact, and no pow per channel.
  float code[1024];
  const int codes = format == CaptureFormat::srgb8 ? 256 : 1024;
  if (format == CaptureFormat::pq_red_low || format == CaptureFormat::pq_red_high) {
    for (int c = 0; c < codes; ++c) code[c] = pq_eotf(static_cast<float>(c) / 1023.0f) / paper_nits;
  } else if (format == CaptureFormat::srgb8) {
    for (int c = 0; c < codes; ++c) code[c] = srgb_eotf(static_cast<float>(c) / 255.0f);
  }
  const float half_scale = 80.0f / paper_nits;

  uint64_t above1 = 0, above2 = 0, above4 = 0;
  double sum = 0;
  float max_u = 0;
  const auto* bytes = static_cast<const uint8_t*>(pixels);
  for (uint64_t i = 0; i < count; ++i) {
    float rgb[3];
    if (format == CaptureFormat::half_float) {
      uint16_t h[4];
      std::memcpy(h, bytes + i * 8, 8);
      for (int c = 0; c < 3; ++c) rgb[c] = half_to_float(h[c]) * half_scale;
    } else {
      uint32_t w;
      std::memcpy(&w, bytes + i * 4, 4);
      if (format == CaptureFormat::srgb8) {
        for (int c = 0; c < 3; ++c) rgb[c] = code[(w >> (8 * c)) & 0xFF];
      } else {
        const bool low = format == CaptureFormat::pq_red_low;
        const float in[3] = {code[(w >> (low ? 0 : 20)) & 0x3FF], code[(w >> 10) & 0x3FF],
                             code[(w >> (low ? 20 : 0)) & 0x3FF]};
        bt2020_to_bt709(in, rgb);
      }
    }
    float u = std::max(std::max(rgb[0], rgb[1]), rgb[2]);
    if (!(u > 0)) u = 0;
    if (linear) std::memcpy(linear->data() + i * 3, rgb, sizeof(rgb));
    if (pt) {
      uint8_t* p = preview->data() + i * 4;
      p[0] = (*pt)(rgb[0]), p[1] = (*pt)(rgb[1]), p[2] = (*pt)(rgb[2]), p[3] = 255;
    }
    if (heat) {
      uint8_t* p = heat->data() + i * 4;
      detail::heat_colour(u, p);
      p[3] = 255;
    }
    above1 += u > 1;
    above2 += u > 2;
    above4 += u > 4;
    sum += u;
    max_u = std::max(max_u, u);
  }
  if (stats) {
    const double n = static_cast<double>(count);
    stats->max_nits = double{max_u} * paper_nits;
    stats->mean_nits = sum / n * paper_nits;
    stats->above_paper = static_cast<double>(above1) / n;
    stats->above_2x = static_cast<double>(above2) / n;
    stats->above_4x = static_cast<double>(above4) / n;
    stats->width = width;
    stats->height = height;
  }
  return true;
}

bool write_pfm(const std::string& path, const std::vector<float>& rgb, uint32_t width, uint32_t height, float scale) {
  if (width == 0 || height == 0 || rgb.size() != uint64_t{width} * height * 3) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fprintf(f, "PF\n%u %u\n-1.0\n", width, height) > 0;
  std::vector<float> row(uint64_t{width} * 3);
  for (uint32_t y = height; ok && y-- > 0;) {
    const float* src = rgb.data() + uint64_t{y} * width * 3;
    for (size_t i = 0; i < row.size(); ++i) row[i] = src[i] * scale;
    static_assert(std::endian::native == std::endian::little, "PFM floats are written little-endian");
    ok = std::fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
  }
  const bool closed = std::fclose(f) == 0;
  return ok && closed;
}

std::string capture_stats_line(const HdrCaptureStats& s) {
  char line[192];
  std::snprintf(line, sizeof(line), "max_nits=%.1f mean_nits=%.1f above_paper=%.2f%% above_2x=%.2f%% above_4x=%.2f%%",
                s.max_nits, s.mean_nits, s.above_paper * 100, s.above_2x * 100, s.above_4x * 100);
  return line;
}

}  // namespace zolt::extras
