// The game's own BC7 textures rewritten from the CPU: the per-game module
// draws its icons into the game's atlases, puts the game's blocks back and
// reads levels for inspection. Everything works on the texture's guest
// bytes (block-linear, layer 0) and is reported as a CPU write, so the game
// and every later upload see it. Any game thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt::gfx {

// The header every NVN object in guest memory starts with: {u64 host
// object, u32 tag, u32 kind}.
inline constexpr uint32_t kNvnObjectTag = 0x4E585433;
inline constexpr uint32_t kNvnKindTexture = 5;

struct GuestTexInfo {
  uint32_t id = 0;
  uint32_t width = 0;  // level 0, in texels
  uint32_t height = 0;
  uint32_t levels = 0;
  uint32_t layers = 0;
  bool patchable = false;  // BC7, block-linear, with host storage, not finalized
  bool srgb = false;
};

// `texture` is the address of the game's texture object. False for
// anything that is not a live texture.
bool guest_texture_info(const void* texture, GuestTexInfo* info);

// Encodes the w x h RGBA8 pixels into that rectangle of level 0 and of each
// further level while the rectangle stays aligned there (each level an
// alpha-weighted 2x2 reduction of the one before). `old_blocks` receives
// the replaced blocks, level after level. True only when every level the
// rectangle reaches was written.
bool texture_patch_bc7(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba,
                       std::vector<uint8_t>* old_blocks);
// Writes ready-made blocks (those a patch returned) into the same
// rectangle, level after level while the input lasts; false when no level
// was written.
bool texture_put_bc7_blocks(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* blocks,
                            size_t size);
// The whole blocks of one level of layer 0, row by row; the size they
// cover (the level's rounded down to 4). False for a level under 4 texels.
bool texture_read_bc7_level(const void* texture, uint32_t level, std::vector<uint8_t>* blocks, uint32_t* width,
                            uint32_t* height);
// The number of registered textures.
uint64_t texture_registry_count();

// Content to find: a texture of this size whose level-0 rectangle (texels,
// multiples of 4) has these blocks.
struct Bc7Match {
  uint32_t tex_width = 0;
  uint32_t tex_height = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t hash = 0;
};

// FNV-1a 64 over a rectangle of untiled level blocks, block row by row.
uint64_t bc7_rect_digest(const uint8_t* level_blocks, uint32_t level_width, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h);

// Patches every uploaded BC7 texture of the match's size whose rectangle
// hashes to the match and whose id is not in `seen` (every id looked at
// is added). Answers the number patched.
size_t texture_patch_bc7_matching(const Bc7Match& match, const uint8_t* rgba, std::vector<uint32_t>* seen);

namespace detail {
// Tests: from now on patches fail to encode when they reach this level
// (0: never).
void texture_fail_patches_at_level(uint32_t level);
}  // namespace detail

}  // namespace zolt::gfx
