// HDR screenshots read back: linear light relative to paper white, a
// viewable sRGB preview, a false-colour heat map of the levels, statistics
// and a portable float map file; and the colour functions behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::gfx {

// The pixel layout of a captured image; pixels are 4 bytes each (8 for
// half floats), rows without padding.
enum class CaptureFormat : uint8_t {
  pq_red_low = 0,   // 10:10:10:2, red in bits 0..9, PQ-encoded BT.2020
  pq_red_high = 1,  // 10:10:10:2, red in bits 20..29, blue in the low bits
  half_float = 2,   // four binary16, linear scRGB (1.0 = 80 nits)
  srgb8 = 3,        // R, G, B, ignored byte, sRGB-encoded
};

struct HdrCaptureStats {
  double max_nits = 0;
  double mean_nits = 0;
  double above_paper = 0;  // fraction of pixels
  double above_2x = 0;
  double above_4x = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// False, touching nothing, unless `paper_nits` is above 0, `pixels` is set
// and the size is not 0. Each output given replaces its vector's contents:
// `linear` width x height x 3 floats, `preview` and `heat` RGBA8.
bool decode_hdr_capture(CaptureFormat format, const void* pixels, uint32_t width, uint32_t height, float paper_nits,
                        std::vector<float>* linear, std::vector<uint8_t>* preview, std::vector<uint8_t>* heat,
                        HdrCaptureStats* stats);

// "PF", little-endian floats, rows from the bottom up, each value times
// `scale`. False when the size does not match the values or the file
// cannot be written whole.
bool write_pfm(const std::string& path, const std::vector<float>& rgb, uint32_t width, uint32_t height, float scale);

std::string capture_stats_line(const HdrCaptureStats& s);

float srgb_oetf(float linear);
float srgb_eotf(float encoded);
// SMPTE ST 2084, the result in nits.
float pq_eotf(float encoded);
void bt2020_to_bt709(const float in[3], float out[3]);

namespace detail {
// The heat-map colour of level `u` (a multiple of paper white), RGB.
void heat_colour(float u, uint8_t out[3]);
// The preview byte of one linear channel, computed directly, and by the
// table the decoder uses.
uint8_t preview_byte(float linear);
uint8_t preview_byte_lut(float linear);
}  // namespace detail

}  // namespace zolt::gfx
