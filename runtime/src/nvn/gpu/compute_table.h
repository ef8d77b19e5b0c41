// Layout of the driver constant bank of a layout-201 compute shader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolt::nvn::be {

struct ShaderControl;

// Byte offsets of the bank's four parts and its end: range entries of 16
// bytes (two tables), then texture and image handles of 8 bytes.
enum : size_t { kComputePart1 = 0, kComputePart2 = 1, kComputePart3 = 2, kComputePart4 = 3, kComputeEnd = 4 };
std::array<uint32_t, 5> nvn2_compute_table(const ShaderControl& control);

}  // namespace zolt::nvn::be
