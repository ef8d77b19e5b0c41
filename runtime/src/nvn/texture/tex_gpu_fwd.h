// The texture pipeline's name for the Vulkan side of a texture, for the
// headers that need only the name. The GPU core declares the struct and
// holds a pointer to it; tex_gpu.h defines it.
#pragma once

namespace zolt::nvn::gpu {
struct TextureGpu;
}

namespace zolt::nvn::texture {
using TexGpu = gpu::TextureGpu;
}
