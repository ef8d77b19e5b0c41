// The three stage numberings that meet in the back end, and the one place
// that converts between them:
//   NVN stage      0 vertex, 1 fragment, 2 geometry, 3 tess_control,
//                  4 tess_eval, 5 compute (control sections, driver banks)
//   ShaderStage    1 vertex, 2 fragment, 3 compute, 4 geometry,
//                  5 tess_control, 6 tess_eval (translated shaders)
//   program slot   0-5 in NVN stage order (a program's stage table)
#pragma once

#include <cstdint>

#include "nvn/shader_cache/control.h"

namespace zolt::nvn::gpu {

constexpr int kNvnStageCount = 6;
constexpr int kNvnStageComputeIndex = 5;

// -1 for unknown and any other value.
constexpr int nvn_stage_of(shader_cache::ShaderStage stage) {
  constexpr int8_t kByStage[7] = {-1, 0, 1, 5, 2, 3, 4};
  const unsigned v = static_cast<unsigned>(stage);
  return v < 7 ? kByStage[v] : -1;
}

// ShaderStage::unknown outside 0-5.
constexpr shader_cache::ShaderStage shader_stage_of_nvn(int nvn_stage) {
  constexpr shader_cache::ShaderStage kByNvn[kNvnStageCount] = {shader_cache::ShaderStage::vertex,       shader_cache::ShaderStage::fragment,
                                                  shader_cache::ShaderStage::geometry,     shader_cache::ShaderStage::tess_control,
                                                  shader_cache::ShaderStage::tess_eval,    shader_cache::ShaderStage::compute};
  return nvn_stage >= 0 && nvn_stage < kNvnStageCount ? kByNvn[nvn_stage] : shader_cache::ShaderStage::unknown;
}

// A program's slot for a stage: the NVN stage number; -1 for a stage the
// back end does not run.
constexpr int program_slot(shader_cache::ShaderStage stage) { return nvn_stage_of(stage); }

// The block of the graphics driver bank that holds a graphics stage's
// storage ranges (NVN stage 0-4); -1 for other stages.
constexpr int graphics_bank_block(int nvn_stage) {
  constexpr int8_t kBlock[5] = {0, 4, 3, 1, 2};
  return nvn_stage >= 0 && nvn_stage < 5 ? kBlock[nvn_stage] : -1;
}

}  // namespace zolt::nvn::gpu
