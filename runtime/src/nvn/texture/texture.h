// The texture pipeline as the GPU core calls it. Until the pipeline is
// built no texture has GPU state, so there is nothing to destroy or forget.
#pragma once

#include <volk.h>

namespace zolt::nvn::be {
struct TexGpu;
}

namespace zolt::nvn::be::gpu {

void tex_shutdown();
// Drops one reference of a texture's GPU state; render thread only.
void tex_destroy(TexGpu* gpu);
// Destroys at once the cached buffer views over `buffer`.
void buffer_views_forget(VkBuffer buffer);
// Hands the cached buffer views over `buffer` to deferred destruction.
void forget_buffer_views(VkBuffer buffer);

}  // namespace zolt::nvn::be::gpu
