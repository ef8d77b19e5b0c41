// Calls the replay makes of the texture pipeline that it has not built
// yet, in their least forms. Each goes away when the texture pipeline
// lands the real one under the same name.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::nvn::be {
class Texture;
}

namespace zolt::nvn::be::gpu {

struct Frame;

// No sparse images on this back end: nothing to bind.
void tex_sparse_before_copy(Texture* texture, uint32_t layer, uint32_t level);
// The converting buffer/image copy is not built: always refused.
bool tex_copy_buffer_converted(Texture* texture, Frame& frame, VkBuffer buffer, const VkBufferImageCopy& region,
                               bool to_image, const char** reason);

}  // namespace zolt::nvn::be::gpu
