// The program object the game binds for drawing and dispatch, in its least
// form: what the replay reads of it.
#pragma once

#include <string>

#include "nvn/front/nvn_objects.h"

namespace zolt::nvn::be {

struct ShaderInfo;

// The program object (kind 6): the shader record of each NVN stage
// (vertex, fragment, geometry, tessellation control, tessellation
// evaluation, compute), its tag and the compute blocks the cache lacks.
class Program : public Obj {
 public:
  static constexpr Kind kKind = Kind::program;
  Program() : Obj(kKind) {}
  const ShaderInfo* stages[6] = {};
  uint32_t tag = 0;
  std::string missing_compute_blocks;
};

}  // namespace zolt::nvn::be
