// The host's texture override: one callback that may replace the content
// of small single-level BC7 sRGB textures with pixels of its own whenever
// texture preparation builds them (the on-screen prompts swap the game's
// controller icons this way).
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::gfx {

struct TexOverrideReq {
  uint32_t width = 0, height = 0;  // the texture's single level, in texels
  const void* data = nullptr;      // its guest storage as the game wrote it
  uint64_t size = 0;               // the storage's bytes
};

// `rgba` is width x height x 4 bytes, zero-filled; true replaces the
// texture with those pixels. May run on several threads at once.
using TexOverrideFn = bool (*)(const TexOverrideReq& request, uint8_t* rgba, void* user);

// Installs (null: removes) the callback and has every candidate texture
// prepared again. Returns once the calls already inside the callback it
// replaces have left it, so the old user data may then go. Not to be
// called from inside the callback.
void set_texture_override(TexOverrideFn callback, void* user);
// The installed callback now answers differently: prepare the candidates
// again.
void texture_override_changed();

}  // namespace zolt::gfx

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::texture {

// Whether a callback is installed; no lock.
bool texture_override_active();
// Offers the texture to the callback; when it answers with pixels, `bc7`
// (already the level's BC7 size) receives their encoding.
bool texture_override_apply(const gpu::Texture& texture, uint32_t width, uint32_t height, std::vector<uint8_t>& bc7);

}  // namespace zolt::nvn::texture
