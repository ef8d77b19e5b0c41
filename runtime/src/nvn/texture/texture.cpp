#include "nvn/texture/texture.h"

namespace zolt::nvn::be::gpu {

void tex_shutdown() {}
void tex_destroy(TexGpu*) {}
void buffer_views_forget(VkBuffer) {}
void forget_buffer_views(VkBuffer) {}

}  // namespace zolt::nvn::be::gpu
