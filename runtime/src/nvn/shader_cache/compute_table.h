// Layout of the driver constant bank of a layout-201 compute shader, from
// the four counts of its control record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolt::nvn::shader_cache {

struct ShaderControl;

// Byte offsets of the bank's four parts and its end: uniform ranges and
// storage ranges (16-byte entries), then the first and the second value
// lists (8-byte slots). The offsets follow the full counts, even where a
// fill writes fewer entries or the end lies past the bank's 2048 bytes.
enum : size_t { kComputePart1 = 0, kComputePart2 = 1, kComputePart3 = 2, kComputePart4 = 3, kComputeEnd = 4 };
std::array<uint32_t, 5> nvn2_compute_table(const ShaderControl& control);

}  // namespace zolt::nvn::shader_cache
