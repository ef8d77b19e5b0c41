/*
 * Supplies one process-wide mutex and a switch that stays on.
 */
#include "nvn/gpu/pool_seams.h"

namespace zolt::nvn::be::gpu {

std::mutex& pool_tex_arm_import_mutex() {
  static std::mutex mu;
  return mu;
}

bool pool_setup_coalesce_on() { return true; }

}  // namespace zolt::nvn::be::gpu
