// Pass-through tessellation control shaders for programs that bring an
// evaluation shader but no control shader: each hands the vertex shader's
// outputs through and takes its levels from 32 push-constant bytes (four
// outer levels, two inner, eight bytes unused).
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::nvn::shader_cache {
struct ShaderInfo;
}
namespace zolt::nvn::replay {

namespace tessgen {

// One location of a stage interface; `kind` 0 float, 1 signed, 2 unsigned.
struct Io {
  uint32_t location = 0;
  uint32_t component = 0;
  uint32_t components = 4;
  uint8_t kind = 0;
};

// A per-vertex location the control shader writes, from the vertex
// shader's output of the same location and component when it has one.
struct Copy {
  Io dst;
  bool from_vs = false;
  Io src;
};

// SPIR-V 1.3 of the control shader: `vertices` output vertices (1 to 32).
std::vector<uint32_t> passthrough_tcs(const std::vector<Copy>& copies, const std::vector<Io>& patch_outputs,
                                      uint32_t vertices, uint32_t clip_count, uint32_t cull_count, bool clip,
                                      bool cull);

}  // namespace tessgen
}  // namespace zolt::nvn::replay

namespace zolt::nvn::replay {

// The control shader between `vertex` and `evaluation` at the bound patch
// size, made once and kept for the process; null when none can be made.
const shader_cache::ShaderInfo* passthrough_tcs_for(const shader_cache::ShaderInfo* vertex, const shader_cache::ShaderInfo* evaluation);

namespace detail {
// Forgets every control shader made (tests whose records move).
void passthrough_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
