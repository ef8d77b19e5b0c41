/*
 * Converts captured pixels of any layout into linear light as multiples of paper white, and
 * derives the preview, heat map and statistics from that one form. decode_hdr_capture checks its
 * input, sizes the vectors, fills a table of decoded codes for the integer layouts and runs one
 * instantiation of decode_pixels, whose totals it then turns into statistics. Preview bytes come
 * from a lookup table built on first use and shared by later calls. write_pfm and
 * capture_stats_line turn the results into a file and a line of text.
 */
#include "gfx/hdr_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zolt::gfx {

float srgb_oetf(float linear) {
  // Negative and NaN input both fail this comparison and become 0, so pow never gets a negative
  // base.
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
  // The ends check the constants: code 0 gives p = 0, a numerator of 0 and so 0 nits; code 1 gives
  // p = 1, where 1 - c1 and c2 - c3 are both 0.1640625, the ratio is 1 and the result 10000 nits.
  const float e = std::clamp(encoded, 0.0f, 1.0f);
  const float p = std::pow(e, 1.0f / m2);
  // For the darkest codes p is below c1; the floor makes them black instead of handing pow a
  // negative base.
  const float num = std::max(p - c1, 0.0f);
  return std::pow(num / (c2 - c3 * p), 1.0f / m1) * 10000.0f;
}

namespace {
// Each row sums to 1 within rounding, so greys stay grey. The input is copied to locals first,
// which lets both arguments be the same array. Saturated BT.2020 colours come out with negative
// channels, which are kept.
inline void to_bt709(const float in[3], float out[3]) {
  const float r = in[0], g = in[1], b = in[2];
  out[0] = 1.660491f * r - 0.587641f * g - 0.07285f * b;
  out[1] = -0.12455f * r + 1.1329f * g - 0.008349f * b;
  out[2] = -0.018151f * r - 0.100579f * g + 1.11873f * b;
}
}  // namespace

void bt2020_to_bt709(const float in[3], float out[3]) { to_bt709(in, out); }

namespace detail {

// Adding 0.5 before truncation rounds to nearest: linear 0.5 encodes to about 0.7354, times 255 is
// 187.5, and the byte is 188. PreviewTable is fitted to this function, so a change here moves its
// thresholds too.
uint8_t preview_byte(float linear) {
  const float v = srgb_oetf(std::clamp(linear, 0.0f, 1.0f)) * 255.0f + 0.5f;
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Selects rather than branches, so a block of pixels runs as vector code.
inline void heat_channels(float u, float& r, float& g, float& b) {
  // Levels up to paper white are grey in two slopes that meet at 64: 0 to 0.25 covers 0 to 64, and
  // 0.25 to 1 covers 64 to 255, giving shadows more of the range.
  const float grey = u <= 0.25f ? u * 4 * 64 : 64 + (u - 0.25f) / 0.75f * 191;
  // Green falls from 255 at level 1 to 160 at 2 and to 0 at 4, so the colour runs from yellow
  // through orange to red. Level 3 gives 160 - 80 = 80, that is (255, 80, 0). Above 4 blue jumps
  // to 255 and the pixel turns magenta.
  const float warm = u <= 2 ? 255 - 95 * (u - 1) : u <= 4 ? 160 - 160 * (u - 2) / 2 : 0;
  r = u <= 1 ? grey : 255;
  g = u <= 1 ? grey : warm;
  b = u <= 1 ? grey : u <= 4 ? 0 : 255;
}

// Non-negative after the clamp: truncating v + 0.5 rounds half away from zero.
inline uint8_t heat_byte(float v) {
  const float c = v < 0 ? 0.0f : v > 255 ? 255.0f : v;
  return static_cast<uint8_t>(static_cast<int32_t>(c + 0.5f));
}

void heat_colour(float u, uint8_t out[3]) {
  float r, g, b;
  heat_channels(u, r, g, b);
  out[0] = heat_byte(r), out[1] = heat_byte(g), out[2] = heat_byte(b);
}

}  // namespace detail

namespace {

// The preview byte without a pow per channel: buckets of 1,024 per octave
// of the float's bits between 2^-16 and 1, each holding at most one step of
// the output byte (the threshold found against the direct function, so
// the table answers exactly what it answers).
struct PreviewTable {
  // Starting at 2^-16 loses nothing: that value times 12.92 times 255 is about 0.05, far below the
  // 0.5 needed for byte 1.
  static constexpr int kLowExp = -16;
  static constexpr int kOctaves = 16;
  static constexpr int kPerOctave = 1024;
  struct Bucket {
    float step;  // the first value of the bucket with the higher byte; +inf: none
    uint8_t low;
    uint8_t direct;  // more than one step: compute directly
  };
  Bucket buckets[kOctaves * kPerOctave];

  // The octave goes into the exponent field and the position within it into the top 10 mantissa
  // bits, so a bucket spans 8,192 consecutive floats. Bucket 0 starts at 2^-16 and bucket 1024 at
  // 2^-15.
  static uint32_t bits_of_bucket(int i) {
    const uint32_t exp_bits = static_cast<uint32_t>(127 + kLowExp + i / kPerOctave) << 23;
    return exp_bits | (static_cast<uint32_t>(i % kPerOctave) << 13);
  }

  PreviewTable() {
    // The first float of each byte value, found from the inverse and then
    // moved to the exact step of the direct function.
    float first_of[256];
    first_of[0] = 0;
    for (int k = 1; k < 256; ++k) {
      // The byte changes near the encoded value k - 0.5, so its inverse is a close first guess.
      // The two loops then step one float at a time, down and up, to absorb the rounding of pow.
      float t = srgb_eotf((static_cast<float>(k) - 0.5f) / 255.0f);
      while (t > 0 && detail::preview_byte(std::nextafter(t, 0.0f)) >= k) t = std::nextafter(t, 0.0f);
      while (detail::preview_byte(t) < k) t = std::nextafter(t, 2.0f);
      first_of[k] = t;
    }
    // Buckets and thresholds both ascend, so k only moves forward and one pass fills the table.
    int k = 0;  // the byte at the bucket's first value
    for (int i = 0; i < kOctaves * kPerOctave; ++i) {
      const float first = std::bit_cast<float>(bits_of_bucket(i));
      const float last = std::bit_cast<float>(bits_of_bucket(i) + (1u << 13) - 1);
      while (k < 255 && first_of[k + 1] <= first) ++k;
      Bucket& b = buckets[i];
      b.low = static_cast<uint8_t>(k);
      b.step = INFINITY;
      b.direct = 0;
      int steps = 0;
      // Counts the thresholds inside the bucket after its first value. With none, step stays
      // infinite and the lookup adds nothing; with one, step is that threshold; with more, a
      // single comparison cannot answer and the bucket is marked direct.
      for (int n = k + 1; n < 256 && first_of[n] <= last; ++n) ++steps;
      if (steps == 1) b.step = first_of[k + 1];
      if (steps > 1) b.direct = 1;
    }
  }

  uint8_t operator()(float x) const {
    if (!(x >= 0x1p-16f)) return 0;  // below half a step of the byte, negative or NaN
    if (x >= 1.0f) return 255;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    // Dropping the low 13 bits leaves exponent and bucket position as one number. For 0.5, 15
    // octaves above the start, the index is 15 * 1024 = 15360; inputs below 1 stay at or under
    // 16383.
    const int i = static_cast<int>((bits >> 13) - (bits_of_bucket(0) >> 13));
    const Bucket& b = buckets[i];
    if (b.direct) return detail::preview_byte(x);
    return static_cast<uint8_t>(b.low + (x >= b.step));
  }
};

// The static initialiser runs once even with several threads calling. The table is never deleted,
// so it stays valid during process exit.
const PreviewTable& preview_table() {
  static const PreviewTable* table = new PreviewTable;
  return *table;
}

}  // namespace

uint8_t detail::preview_byte_lut(float linear) { return preview_table()(linear); }

namespace {

// Normal values are (1024 + mantissa) * 2^(exp - 25): 0x3C00 has exp 15 and mantissa 0, giving
// 1024 / 1024 = 1. Infinity becomes the largest finite half and NaN becomes 0, which keeps the
// sums and maximum finite.
float half_to_float(uint16_t h) {
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t mant = h & 0x3FF;
  if (exp == 0) return sign * std::ldexp(static_cast<float>(mant), -24);
  if (exp == 31) return mant == 0 ? sign * 65504.0f : 0.0f;
  return sign * std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
}

}  // namespace

namespace {

// A null pointer skips that output. The table must be set whenever preview is; the totals are
// written once, when the pixel loop ends.
struct Outputs {
  float* linear;
  uint8_t* preview;
  uint8_t* heat;
  const PreviewTable* table;
  uint64_t above1 = 0, above2 = 0, above4 = 0;
  double sum = 0;
  float max_u = 0;
};

// One loop per layout, in blocks of 16 pixels: the lookups first, then the
// arithmetic of the block in fixed-count loops the compiler vectorises.
template <CaptureFormat F>
void decode_pixels(const uint8_t* bytes, uint64_t count, const float* code, float half_scale, Outputs& o) {
  constexpr uint64_t kBlock = 16;
  double sum = 0;
  float max_u = 0;
  uint64_t a1 = 0, a2 = 0, a4 = 0;
  for (uint64_t base = 0; base < count; base += kBlock) {
    const uint64_t n = std::min(kBlock, count - base);
    alignas(64) float r[kBlock], g[kBlock], b[kBlock], u[kBlock];
    if (n < kBlock) {  // the last block's spare lanes
      for (uint64_t j = n; j < kBlock; ++j) r[j] = g[j] = b[j] = 0;
    }
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t i = base + j;
      if constexpr (F == CaptureFormat::half_float) {
        uint16_t h[4];
        std::memcpy(h, bytes + i * 8, 8);
        r[j] = half_to_float(h[0]) * half_scale;
        g[j] = half_to_float(h[1]) * half_scale;
        b[j] = half_to_float(h[2]) * half_scale;
      } else {
        uint32_t w;
        std::memcpy(&w, bytes + i * 4, 4);
        if constexpr (F == CaptureFormat::srgb8) {
          r[j] = code[w & 0xFF], g[j] = code[(w >> 8) & 0xFF], b[j] = code[(w >> 16) & 0xFF];
        } else {
          // The two PQ layouts differ only in which end holds red; green is in bits 10 to 19 in
          // both, and the top two bits are ignored.
          constexpr bool low = F == CaptureFormat::pq_red_low;
          r[j] = code[(w >> (low ? 0 : 20)) & 0x3FF];
          g[j] = code[(w >> 10) & 0x3FF];
          b[j] = code[(w >> (low ? 20 : 0)) & 0x3FF];
        }
      }
    }
    // The matrix is valid only on linear light, so it runs after the lookup, and only the PQ
    // layouts hold BT.2020 colour.
    if constexpr (F == CaptureFormat::pq_red_low || F == CaptureFormat::pq_red_high) {
      for (uint64_t j = 0; j < kBlock; ++j) {
        const float in[3] = {r[j], g[j], b[j]};
        float out[3];
        to_bt709(in, out);
        r[j] = out[0], g[j] = out[1], b[j] = out[2];
      }
    }
    float block_sum = 0;
    for (uint64_t j = 0; j < kBlock; ++j) {
      // A pixel's level is its largest channel, not its luminance, so a saturated highlight counts
      // in full.
      const float rg = r[j] > g[j] ? r[j] : g[j];
      const float m = rg > b[j] ? rg : b[j];
      u[j] = m > 0 ? m : 0;  // also NaN
    }
    if (n < kBlock) {  // past the end: counts nothing
      for (uint64_t j = n; j < kBlock; ++j) u[j] = 0;
    }
    // The thresholds are strict and nested: level 5 counts in all three, exactly 1 in none. Floats
    // are summed only within a block and then added to a double, so a large image does not swallow
    // small values.
    uint32_t c1 = 0, c2 = 0, c4 = 0;
    for (uint64_t j = 0; j < kBlock; ++j) {
      c1 += u[j] > 1;
      c2 += u[j] > 2;
      c4 += u[j] > 4;
      block_sum += u[j];
      max_u = max_u > u[j] ? max_u : u[j];
    }
    a1 += c1, a2 += c2, a4 += c4;
    sum += block_sum;
    if (o.linear) {
      float* dst = o.linear + base * 3;
      for (uint64_t j = 0; j < n; ++j) dst[j * 3] = r[j], dst[j * 3 + 1] = g[j], dst[j * 3 + 2] = b[j];
    }
    if (o.preview) {
      uint8_t* p = o.preview + base * 4;
      for (uint64_t j = 0; j < n; ++j)
        p[j * 4] = (*o.table)(r[j]), p[j * 4 + 1] = (*o.table)(g[j]), p[j * 4 + 2] = (*o.table)(b[j]), p[j * 4 + 3] = 255;
    }
    if (o.heat) {
      // All 16 lanes are coloured to keep the loop count fixed, but only the n real pixels are
      // copied, so the output is not overrun.
      alignas(64) uint32_t px[kBlock];
      for (uint64_t j = 0; j < kBlock; ++j) {
        float hr, hg, hb;
        detail::heat_channels(u[j], hr, hg, hb);
        px[j] = uint32_t(detail::heat_byte(hr)) | uint32_t(detail::heat_byte(hg)) << 8 |
                uint32_t(detail::heat_byte(hb)) << 16 | 0xFF000000u;
      }
      std::memcpy(o.heat + base * 4, px, n * 4);
    }
  }
  o.above1 = a1, o.above2 = a2, o.above4 = a4, o.sum = sum, o.max_u = max_u;
}

}  // namespace

bool decode_hdr_capture(CaptureFormat format, const void* pixels, uint32_t width, uint32_t height, float paper_nits,
                        std::vector<float>* linear, std::vector<uint8_t>* preview, std::vector<uint8_t>* heat,
                        HdrCaptureStats* stats) {
  // Written as a negation so that a NaN paper white is refused too.
  if (!(paper_nits > 0) || !pixels || width == 0 || height == 0) return false;
  const uint64_t count = uint64_t{width} * height;
  if (linear) linear->resize(count * 3);
  if (preview) preview->resize(count * 4);
  if (heat) heat->resize(count * 4);

  // One table entry per code: exact, and no pow per channel.
  float code[1024];
  // PQ codes are absolute nits, so the division makes them relative: with paper white at 200, code
  // 1023 becomes 10000 / 200 = 50. sRGB codes need no division, since their white is paper white.
  if (format == CaptureFormat::pq_red_low || format == CaptureFormat::pq_red_high) {
    for (int c = 0; c < 1024; ++c) code[c] = pq_eotf(static_cast<float>(c) / 1023.0f) / paper_nits;
  } else if (format == CaptureFormat::srgb8) {
    for (int c = 0; c < 256; ++c) code[c] = srgb_eotf(static_cast<float>(c) / 255.0f);
  }
  Outputs o{linear ? linear->data() : nullptr, preview ? preview->data() : nullptr, heat ? heat->data() : nullptr,
            preview ? &preview_table() : nullptr};
  const auto* bytes = static_cast<const uint8_t*>(pixels);
  // scRGB 1.0 is 80 nits, so with paper white at 200 it becomes 0.4.
  const float half_scale = 80.0f / paper_nits;
  switch (format) {
    case CaptureFormat::pq_red_low: decode_pixels<CaptureFormat::pq_red_low>(bytes, count, code, half_scale, o); break;
    case CaptureFormat::pq_red_high: decode_pixels<CaptureFormat::pq_red_high>(bytes, count, code, half_scale, o); break;
    case CaptureFormat::half_float: decode_pixels<CaptureFormat::half_float>(bytes, count, code, half_scale, o); break;
    default: decode_pixels<CaptureFormat::srgb8>(bytes, count, code, half_scale, o); break;
  }
  if (stats) {
    const double n = static_cast<double>(count);
    stats->max_nits = double{o.max_u} * paper_nits;
    stats->mean_nits = o.sum / n * paper_nits;
    stats->above_paper = static_cast<double>(o.above1) / n;
    stats->above_2x = static_cast<double>(o.above2) / n;
    stats->above_4x = static_cast<double>(o.above4) / n;
    stats->width = width;
    stats->height = height;
  }
  return true;
}

bool write_pfm(const std::string& path, const std::vector<float>& rgb, uint32_t width, uint32_t height, float scale) {
  // Checked before the file is opened, so a size mismatch leaves an existing file as it was.
  if (width == 0 || height == 0 || rgb.size() != uint64_t{width} * height * 3) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fprintf(f, "PF\n%u %u\n-1.0\n", width, height) > 0;
  std::vector<float> row(uint64_t{width} * 3);
  // Runs from the last row to row 0 and stops at the first failed write.
  for (uint32_t y = height; ok && y-- > 0;) {
    const float* src = rgb.data() + uint64_t{y} * width * 3;
    for (size_t i = 0; i < row.size(); ++i) row[i] = src[i] * scale;
    static_assert(std::endian::native == std::endian::little, "PFM floats are written little-endian");
    ok = std::fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
  }
  // Closing flushes buffered data, so a full disk may show up only here. The file is closed even
  // after a failed write.
  const bool closed = std::fclose(f) == 0;
  return ok && closed;
}

std::string capture_stats_line(const HdrCaptureStats& s) {
  char line[192];
  std::snprintf(line, sizeof(line), "max_nits=%.1f mean_nits=%.1f above_paper=%.2f%% above_2x=%.2f%% above_4x=%.2f%%",
                s.max_nits, s.mean_nits, s.above_paper * 100, s.above_2x * 100, s.above_4x * 100);
  return line;
}

}  // namespace zolt::gfx
