#include "nvn/texture/tex_readback.h"

#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::be::gpu {

bool download_texture(Texture* t, uint32_t first_level, uint32_t level_count, uint32_t first_layer,
                      uint32_t layer_count) {
  detail::tex_call_note("download_texture", t, 0, 0, (int64_t{first_level} << 32) | level_count,
                        (int64_t{first_layer} << 32) | layer_count);
  return false;
}

bool tex_was_read_back(Texture*) { return false; }

}  // namespace zolt::nvn::be::gpu
