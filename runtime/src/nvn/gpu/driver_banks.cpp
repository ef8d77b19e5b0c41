/*
 * Fills the 2048-byte constant bank for one graphics stage or one compute shader. Both fillers
 * zero the whole bank first, so an entry they skip reads as address 0 and size 0, and then copy
 * values in at byte offsets. Graphics offsets are fixed constants, while compute offsets come from
 * nvn2_compute_table and move with the shader's counts. Each returns how many bytes of the bank
 * are in use.
 */
#include "nvn/gpu/driver_banks.h"

#include <algorithm>
#include <cstring>

#include "nvn/shader_cache/compute_table.h"
#include "nvn/gpu/shader_stages.h"
#include "nvn/shader_cache/control.h"

namespace zolt::nvn::gpu {

using shader_cache::kComputeEnd;
using shader_cache::kComputePart1;
using shader_cache::kComputePart2;
using shader_cache::kComputePart3;
using shader_cache::kComputePart4;

namespace {

// Writes 12 of the entry's 16 bytes; the last four rely on the caller's memset. Clamping matters
// because a plain cast would turn a size of 0x100000000 into 0.
void put_range(uint8_t* at, const DriverRange& r) {
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(r.size, 0xFFFFFFFFu));
  std::memcpy(at, &r.address, 8);
  std::memcpy(at + 8, &size, 4);
}

void put_u32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

}  // namespace

uint32_t fill_driver_bank_graphics(uint8_t* bank, int stage, const DriverRange* ranges, unsigned value) {
  std::memset(bank, 0, kDriverBankBytes);
  const int block = graphics_bank_block(stage);
  // A negative block skips only the ranges; the scale and value below are still written.
  if (block >= 0 && ranges) {
    // Block 2 starts at 272 + 2 * 256 = 784; block 4 ends at 1552, exactly where the scale sits.
    uint8_t* at = bank + kGraphicsBlocks + kGraphicsBlockBytes * static_cast<size_t>(block);
    for (size_t k = 0; k < kGraphicsRangesPerStage; ++k) put_range(at + kRangeEntryBytes * k, ranges[k]);
  }
  const float scale = 64.0f;
  std::memcpy(bank + kGraphicsScaleOffset, &scale, 4);
  put_u32(bank + kGraphicsValueOffset, value);
  return kGraphicsBankUsed;
}

uint32_t fill_driver_bank_nvn2_compute(uint8_t* bank, const shader_cache::ShaderControl& control, const DriverRange* uniform_ranges,
                                       const DriverRange* storage_ranges, const uint64_t* first_values,
                                       const uint64_t* second_values) {
  std::memset(bank, 0, kDriverBankBytes);
  const std::array<uint32_t, 5> t = nvn2_compute_table(control);
  // The largest layout (255 of everything) ends at 12256, so the offsets
  // never overflow; only the writes need the bank's end.
  const unsigned a = std::min<unsigned>(control.bank_ranges_a, 16);
  const unsigned s = std::min<unsigned>(control.bank_ranges_b, 16);
  const unsigned v = std::min<unsigned>(control.bank_textures, 64);
  const unsigned w = std::min<unsigned>(control.bank_images, 16);
  // Uniform ranges start at 16 and at most 16 of them are written: always inside.
  for (unsigned i = 0; uniform_ranges && i < a; ++i) put_range(bank + t[kComputePart1] + 16 * i, uniform_ranges[i]);
  for (unsigned i = 0; storage_ranges && i < s; ++i) {
    const size_t at = t[kComputePart2] + 16 * i;
    // The bound is 12, not 16, because put_range touches no more than that.
    if (at + 12 <= kDriverBankBytes) put_range(bank + at, storage_ranges[i]);
  }
  for (unsigned i = 0; first_values && i < v; ++i) {
    const size_t at = t[kComputePart3] + 8 * i;
    // Only the low 32 bits go in; the upper half of each 8-byte slot stays zero.
    if (at + 4 <= kDriverBankBytes) put_u32(bank + at, static_cast<uint32_t>(first_values[i]));
  }
  for (unsigned i = 0; second_values && i < w; ++i) {
    const size_t at = t[kComputePart4] + 8 * i;
    if (at + 4 <= kDriverBankBytes) put_u32(bank + at, static_cast<uint32_t>(second_values[i]));
  }
  return std::min<uint32_t>(t[kComputeEnd], kDriverBankBytes);
}

}  // namespace zolt::nvn::gpu
