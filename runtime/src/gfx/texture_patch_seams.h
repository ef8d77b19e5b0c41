// Guest BC7 textures the runtime can rewrite from the CPU: a registry of
// live guest texture objects with their untiled blocks per level, and the
// patch, restore, read-back and digest-matching calls over it. Until the
// texture pipeline keeps CPU copies of its BC7 textures itself, this small
// registry stands in; its calls keep the names and meanings that pipeline
// will answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt::gfx {

// The header every NVN object in guest memory starts with.
inline constexpr uint32_t kNvnObjectTag = 0x4E585433;
inline constexpr uint32_t kNvnKindTexture = 5;

struct GuestTexInfo {
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t levels = 0;
  uint32_t reserved = 0;
  bool patchable = false;  // a live single-image BC7 texture the runtime can write
  bool srgb = false;
};

// Fills the record for a live guest texture object; false for anything else.
bool guest_texture_info(const void* object, GuestTexInfo* info);

// Encodes the w x h RGBA8 pixels into that rectangle of level 0 and of each
// further level while the rectangle stays 4-aligned there, each level made
// by an alpha-weighted 2x2 reduction of the one before. `saved` receives the
// overwritten blocks of every level written, block row by block row.
bool texture_patch_bc7(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba,
                       std::vector<uint8_t>* saved);
// Writes blocks handed back by texture_patch_bc7 into the same rectangle of
// the same levels; stops when the data runs out.
bool texture_put_bc7_blocks(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* blocks,
                            size_t size);
// The level's blocks, row by row of 4x4 blocks, with the level's size.
bool texture_read_bc7_level(const void* texture, uint32_t level, std::vector<uint8_t>* blocks, uint32_t* width,
                            uint32_t* height);
// The number of live registered textures.
uint64_t texture_registry_count();

struct Bc7Match {
  uint32_t texture_width = 0;
  uint32_t texture_height = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t digest = 0;
};

// FNV-1a 64 over the rectangle's untiled level-0 blocks, block row by row.
uint64_t bc7_rect_digest(const uint8_t* level_blocks, uint32_t level_width, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h);

// Examines every live BC7 texture of the match's size whose id is not in
// `seen` (adding it), and patches those whose rectangle digest matches.
// Answers the number patched.
size_t texture_patch_bc7_matching(const Bc7Match& match, const uint8_t* rgba, std::vector<uint32_t>* seen);

// Registration of guest texture objects; the object's header must already
// carry the NVN tag and the texture kind. `blocks` (one vector per level)
// may be empty: the levels start zeroed. Answers the new texture's id.
uint32_t texture_register_bc7(const void* object, uint32_t width, uint32_t height, uint32_t levels, bool srgb,
                              std::vector<std::vector<uint8_t>> blocks = {});
void texture_unregister(const void* object);
// A fault for tests: the next patches fail when they reach this level (0 off).
void texture_fail_patches_at_level(uint32_t level);

}  // namespace zolt::gfx
