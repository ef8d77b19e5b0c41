// The console GPU's block-linear arrangement of texture bytes (GOBs of 64
// bytes by 8 rows, stacked into blocks), the layout of every level and
// layer of an image in it, and the conversions to and from a tightly packed
// linear arrangement. Pure: any thread may call these at once.
#pragma once

#include <cstdint>
#include <vector>

namespace tegra {

struct TextureDesc {
  uint32_t width = 1, height = 1, depth = 1;  // level 0, in texels
  uint32_t levels = 1, layers = 1;
  uint32_t block_width = 1, block_height = 1;  // texels per format block
  uint32_t bytes_per_block = 4;                // 1, 2, 4, 8 or 16
  uint32_t gob_height = 1;                     // GOBs per block, a power of two up to 32
  uint32_t gob_depth = 1;
  uint32_t row_align = 4;     // of the linear row pitch
  bool nvn2_sectors = false;  // the newer console's piece order inside a GOB
};

struct LevelLayout {
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t blocks_x = 0, blocks_y = 0;
  uint32_t gob_height = 0, gob_depth = 0;  // the block shape this level uses
  uint64_t linear_offset = 0;
  uint64_t pitch = 0;
  uint64_t linear_size = 0;  // one layer of this level
  uint64_t tiled_offset = 0;  // inside one layer
  uint64_t tiled_size = 0;
};

struct Layout {
  std::vector<LevelLayout> levels;
  uint64_t linear_size = 0;
  uint64_t layer_stride = 0;
  uint64_t tiled_size = 0;
  bool valid = false;
};

// An invalid description gives a layout that is not valid and has no levels.
Layout compute_layout(const TextureDesc& desc);

// One layer of one level, every depth slice of it: `tiled` points at the
// level's first byte in the block-linear layer, `linear` at its first byte
// in the linear image. Bytes that hold no texel are never written.
void untile_level(const TextureDesc& desc, const LevelLayout& level, const uint8_t* tiled, uint8_t* linear);
void tile_level(const TextureDesc& desc, const LevelLayout& level, const uint8_t* linear, uint8_t* tiled);

// Where the 16-byte piece `piece` (bytes 16 * piece on) of block row `row`
// of the level's first slice lies, from the level's first tiled byte. A
// 16-byte block (BC7 and its kin) is one such piece.
uint64_t piece_offset(const TextureDesc& desc, const LevelLayout& level, uint32_t piece, uint32_t row);

// Whole images; false, with nothing written, for an invalid layout or a
// null pointer. `tile` zero-fills the block-linear image first.
bool untile(const TextureDesc& desc, const Layout& layout, const uint8_t* tiled, uint8_t* linear);
bool tile(const TextureDesc& desc, const Layout& layout, const uint8_t* linear, uint8_t* tiled);

}  // namespace tegra
