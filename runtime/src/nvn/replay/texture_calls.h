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

namespace zolt::nvn::be {
class Texture;
}

namespace zolt::nvn::be::gpu {

struct Frame;

// Binds every mapped tile of a sparse texture's level before a copy into it.
void tex_sparse_before_copy(Texture* texture, uint32_t layer, uint32_t level);

}  // namespace zolt::nvn::be::gpu

namespace zolt::nvn::be::gpu {

// The 64 KiB "nvn dummy buffer": zero but for the (0, 0, 0, 1.0) floats
// at 0xffe0 and the (0, 0, 0, 1) integers at 0xfff0; made once, null
// without a device.
VkBuffer dummy_buffer();
void dummy_buffer_destroy();

}  // namespace zolt::nvn::be::gpu
