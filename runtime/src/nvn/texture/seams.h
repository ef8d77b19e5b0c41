// What the image code asks of the texture pipeline's later stages
// (background preparation, the BC7 cache, sparse residency, bound-texture
// hints). Until those stages exist each answers "none".
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>

namespace zolt::nvn::be {

class Texture;
struct TexGpu;

namespace texprep {
// The format background preparation chose for the texture's data; false
// when it chose none.
bool peek_entry_format(Texture* texture, VkFormat* format);
}  // namespace texprep

// The format of the texture's BC7 cache entry; 0 when it has none.
uint32_t cache_entry_format(Texture* texture);
// The quality ASTC textures are transcoded at: 0 low, 1 medium, 2 high.
int astc_quality();
// An ASTC texture ended up stored uncompressed.
void note_uncompressed_image(Texture* texture);

namespace tex {
struct Shape;
}

namespace gpu {
// A texture pool binding named the texture; preparation may start on it.
void texture_bound(Texture* texture);
// Makes the image of a virtual-pool texture with sparse residency; false
// with `error` when it cannot.
bool create_sparse_texture(Texture* texture, TexGpu* gpu, const tex::Shape& shape, std::string* error);
}  // namespace gpu

}  // namespace zolt::nvn::be
