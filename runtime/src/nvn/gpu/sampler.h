// The game's NVNsamplerBuilder and NVNsampler: a sampler is only the 48
// state bytes its builder holds at offset 8, copied at Initialize. Their
// host form, SamplerInfo, keys the texture pipeline's sampler cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct NVNsamplerBuilder {
  uint8_t bytes[56];
};
struct NVNsampler {
  uint8_t bytes[48];
};

namespace zolt::nvn::gpu {

// Byte offsets of the state inside a sampler; a builder holds it 8 later.
namespace sampler_state {
constexpr size_t kInBuilder = 8, kSize = 48;
constexpr size_t kMinFilter = 0, kMagFilter = 1, kWrapS = 2, kWrapT = 3, kWrapR = 4, kCompareMode = 5,
                 kCompareFunc = 6, kReduction = 7, kMinLod = 8, kMaxLod = 12, kLodBias = 16, kMaxAniso = 20,
                 kBorder = 24, kBorderKind = 40, kLodSnap = 44;
}  // namespace sampler_state

struct SamplerInfo {
  uint32_t min_filter;
  uint32_t mag_filter;
  uint32_t wrap_s;
  uint32_t wrap_t;
  uint32_t wrap_r;
  float min_lod;
  float max_lod;
  float lod_bias;
  float lod_snap;
  uint32_t compare_mode;
  uint32_t compare_func;
  uint8_t border[16];
  uint32_t border_kind;  // 0 float, 1 signed, 2 unsigned integer
  float max_anisotropy;
  uint32_t reduction;

  // Word by word as integers: 0.0 and -0.0 differ, identical NaNs match.
  bool operator==(const SamplerInfo& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(SamplerInfo) == 72);

}  // namespace zolt::nvn::gpu
