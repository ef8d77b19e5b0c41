#include "nvn/texture/texture.h"

namespace zolt::nvn::be::gpu {

// No texel-buffer views are made yet, so none is cached over any buffer.
void buffer_views_forget(VkBuffer) {}
void forget_buffer_views(VkBuffer) {}

}  // namespace zolt::nvn::be::gpu
