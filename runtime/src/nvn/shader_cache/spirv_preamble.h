// A quick look at a module's declarations (everything before the first
// function) so a pass that cannot apply says so without reading the
// thousands of instructions of a long body.
#pragma once

#include <cstdint>

#include "nvn/shader_cache/spirv_passes.h"

namespace zolt::nvn::shader_cache::spv {

// Calls `visit(opcode, words, count)` for each instruction before the first
// OpFunction; false when the module is too short or an instruction is
// malformed before that point (the full read then says the same).
template <typename Visit>
bool scan_preamble(const SpirvWords& w, Visit&& visit) {
  if (w.size() < 5) return false;
  for (size_t at = 5; at < w.size();) {
    const uint32_t count = w[at] >> 16, opcode = w[at] & 0xffffu;
    if (count == 0 || count > w.size() - at) return false;
    if (opcode == 54) return true;  // OpFunction
    visit(opcode, &w[at], count);
    at += count;
  }
  return true;
}

}  // namespace zolt::nvn::shader_cache::spv
