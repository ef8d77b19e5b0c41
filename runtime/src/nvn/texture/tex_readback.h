// Reading GPU-written texels back into a texture's guest storage, in the
// console's block-linear arrangement, so that the game's CPU reads see
// what its draws wrote.
#pragma once

#include <cstdint>

namespace zolt::nvn::gpu {
class Texture;
}

namespace zolt::nvn::texture {

// Copies those levels and layers of the texture's image into its guest
// storage; counts past the end are clamped (0xFFFFFFFF: all). True when the
// storage now holds the image's data; false leaves guest memory as it was.
// Game threads; on the render thread (or with asynchronous readback off)
// the GPU is drained and every level and layer is copied.
bool download_texture(gpu::Texture* texture, uint32_t first_level, uint32_t level_count, uint32_t first_layer,
                      uint32_t layer_count);

// Whether the texture's image (or that of the texture sharing its storage)
// was ever read back whole.
bool tex_was_read_back(gpu::Texture* texture);

}  // namespace zolt::nvn::texture
