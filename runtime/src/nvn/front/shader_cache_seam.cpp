/*
 * Calls the cache's accessor for its effect alone and drops the result.
 */
#include "nvn/front/shader_cache_seam.h"

#include "nvn/shader_cache/shader_cache.h"

namespace zolt::nvn::front {

void open_shader_cache() { (void)shader_cache::shader_cache(); }

}  // namespace zolt::nvn::front
