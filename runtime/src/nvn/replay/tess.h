// Pass-through tessellation control shaders for programs that bring an
// evaluation shader but no control shader: each hands the vertex shader's
// outputs through and takes its levels from push constants.
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::nvn::be {
struct ShaderInfo;
struct ShaderReflection;
}  // namespace zolt::nvn::be

namespace zolt::nvn::be::gpu {

// The control shader between `vertex` and `evaluation`, made once per pair
// and kept for the process; null when none can be made.
const ShaderInfo* passthrough_tcs_for(const ShaderInfo* vertex, const ShaderInfo* evaluation);

namespace tessgen {
// SPIR-V 1.3 of a control shader with `patch_size` output vertices that
// copies every location the evaluation shader reads from the vertex
// shader's output of the same location; empty when it cannot.
std::vector<uint32_t> passthrough_tcs(const ShaderReflection& vertex, const ShaderReflection& evaluation,
                                      uint32_t patch_size);
}  // namespace tessgen

}  // namespace zolt::nvn::be::gpu
