/*
 * Lays the parts end to end from byte 16, each start being the previous one plus count times entry
 * size; counts 2, 1, 3 and 1 give 16, 48, 64, 88 and 96.
 */
#include "nvn/shader_cache/compute_table.h"

#include "nvn/shader_cache/control.h"

namespace zolt::nvn::shader_cache {

std::array<uint32_t, 5> nvn2_compute_table(const ShaderControl& control) {
  std::array<uint32_t, 5> t{};
  t[kComputePart1] = 16;
  t[kComputePart2] = t[kComputePart1] + 16u * control.bank_ranges_a;
  t[kComputePart3] = t[kComputePart2] + 16u * control.bank_ranges_b;
  t[kComputePart4] = t[kComputePart3] + 8u * control.bank_textures;
  t[kComputeEnd] = t[kComputePart4] + 8u * control.bank_images;
  return t;
}

}  // namespace zolt::nvn::shader_cache
