// What the replay calls of the texture pipeline (samplers, views,
// texel-buffer views, converted copies, readback, sparse binding before a
// copy), and the dummy buffer it binds where no memory backs a range.
#pragma once

#include <volk.h>

#include <cstdint>

// Samplers, dummy views, texel-buffer views and converted copies are the
// texture pipeline's own.
#include "nvn/texture/texture.h"
// Whether a texture was read back comes from the texture pipeline.
#include "nvn/texture/tex_readback.h"

namespace zolt::nvn::front {
class Texture;
}
namespace zolt::nvn::gpu {
struct Frame;
}

namespace zolt::nvn::replay {

// Binds every mapped tile of a sparse texture's level before a copy into it.
}  // namespace zolt::nvn::replay
namespace zolt::nvn::texture {
void tex_sparse_before_copy(front::Texture* texture, uint32_t layer, uint32_t level);
}  // namespace zolt::nvn::texture
namespace zolt::nvn::replay {

}  // namespace zolt::nvn::replay

namespace zolt::nvn::replay {

// The 64 KiB "nvn dummy buffer": zero but for the (0, 0, 0, 1.0) floats
// at 0xffe0 and the (0, 0, 0, 1) integers at 0xfff0; made once, null
// without a device.
VkBuffer dummy_buffer();
void dummy_buffer_destroy();

}  // namespace zolt::nvn::replay
