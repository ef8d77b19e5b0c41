// What the image code asks of the texture pipeline's later stages
// (background preparation, the BC7 cache, sparse residency, bound-texture
// hints). Until those stages exist each answers "none".
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>

#include "nvn/texture/texprep.h"

namespace zolt::nvn::be {

class Texture;
struct TexGpu;

namespace texprep {
// The format background preparation chose for the texture's data; false
// when it chose none.
bool peek_entry_format(Texture* texture, VkFormat* format);
// Frees the staging memory background preparation holds.
void release_staging();
}  // namespace texprep

// The format of an ASTC texture's cache entry when it decides the image's
// format (RGBA8 or BC5); 0 otherwise. Texture preparation answers it.
uint32_t cache_entry_format(Texture* texture);
// An ASTC texture ended up stored uncompressed ([gfx] astc_quality).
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
namespace detail {
// Tests: sees every texture_bound call while set.
void set_texture_bound_hook(void (*hook)(Texture* texture));
}  // namespace detail
}  // namespace gpu

}  // namespace zolt::nvn::be
