/*
 * Runs the whole front-end registration under one flag, so concurrent callers wait for the first
 * to finish and later calls do nothing.
 */
#include <mutex>

#include "nvn/front/families.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/front/shader_cache_seam.h"

namespace zolt::nvn::front {

void register_all_impls() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes first, so that the families' implementations take over from the logging stubs.
    install();
    register_api_builders();
    register_api_sampler();
    register_api_texture_builder();
    register_api_blend_color();
    register_api_vertex();
    register_api_depth_poly_ms();
    register_api_cmdbuf();
    register_api_cmd_state();
    register_api_cmd_work();
    register_api_device();
    register_api_memory();
    register_api_texture();
    register_api_program();
    open_shader_cache();
  });
}

}  // namespace zolt::nvn::front
