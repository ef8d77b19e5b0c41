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

// Sparse binding before a copy is the texture pipeline's.
#include "nvn/texture/tex_sparse.h"
// The dummy buffer is the GPU core's.
#include "nvn/gpu/pools.h"

namespace zolt::nvn::replay {

using gpu::dummy_buffer;
using gpu::dummy_buffer_destroy;
using gpu::dummy_buffer_made;

}  // namespace zolt::nvn::replay
