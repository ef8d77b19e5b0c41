/*
 * Computes where each level and layer of an image lies in block-linear and linear memory, and
 * copies bytes between the two. compute_layout checks the description and fills the level table;
 * the conversions trust that table and check little themselves, so it has to come from the same
 * description. untile and tile walk levels and layers and hand each one to convert_level, a single
 * template for both directions. Inside a GOB, bytes move in pieces of up to 16, placed by a table
 * built at compile time for each of the two piece orders.
 */
#include "nvn/texture/tegra.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tegra {
namespace {

constexpr uint64_t kGobBytes = 512;

// Zero needs its own test: 0 & (0 - 1) is 0, so the bit trick alone would accept it.
bool pow2_upto_32(uint32_t v) { return v >= 1 && v <= 32 && (v & (v - 1)) == 0; }

// Rounds up, so 65 bytes need two 64-byte columns. The divisor must not be zero, which
// compute_layout ensures by refusing zero block sizes and a zero row_align.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Exact only for powers of two (8 gives 3), which the GOB checks in compute_layout guarantee; the
// shifts and masks built on it depend on that.
uint32_t log2_of(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Offsets inside a GOB of the four 16-byte pieces of each of its 8 rows.
struct PieceTable {
  uint32_t at[8][4];
};

constexpr PieceTable make_pieces(bool nvn2) {
  PieceTable t{};
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t p = 0; p < 4; ++p) {
      const uint32_t x = p * 16;
      // For row 5 and piece 3, x is 48: the nvn2 order gives 256 + 128 + 64 + 16 = 464, the
      // standard order 256 + 128 + 32 + 16 = 432.
      t.at[y][p] = nvn2 ? (x / 32) * 256 + (y / 4) * 128 + ((x % 32) / 16) * 64 + (y % 4) * 16
                        : (x / 32) * 256 + (y / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16;
    }
  }
  return t;
}

constexpr PieceTable kStandard = make_pieces(false);
constexpr PieceTable kNvn2 = make_pieces(true);

// The same tables as template constants, so full_gob gets its offsets at compile time; the two
// named tables above serve the paths that choose the order at run time.
template <bool kNvn2>
inline constexpr PieceTable kPieces = make_pieces(kNvn2);

template <bool kToLinear>
inline void move16(uint8_t* gob, uint8_t* lin) {
  if constexpr (kToLinear) {
    std::memcpy(lin, gob, 16);
  } else {
    std::memcpy(gob, lin, 16);
  }
}

// One whole GOB (8 rows of 64 bytes) as 32 piece moves with their GOB
// offsets fixed at build time.
template <bool kToLinear, bool kNvn2, size_t... I>
inline void full_gob(uint8_t* gob, uint8_t* lin, uint64_t pitch, std::index_sequence<I...>) {
  (move16<kToLinear>(gob + kPieces<kNvn2>.at[I / 4][I % 4], lin + (I / 4) * pitch + 16 * (I % 4)), ...);
}

template <bool kToLinear, bool kNvn2>
inline void full_gob(uint8_t* gob, uint8_t* lin, uint64_t pitch) {
  full_gob<kToLinear, kNvn2>(gob, lin, pitch, std::make_index_sequence<32>{});
}

// Both directions share the addressing; only the copy's sense differs.
template <bool kToLinear>
void convert_level(const TextureDesc& desc, const LevelLayout& level, uint8_t* tiled, uint8_t* linear) {
  const PieceTable& pieces = desc.nvn2_sectors ? kNvn2 : kStandard;
  const uint64_t row_bytes = uint64_t{level.blocks_x} * desc.bytes_per_block;
  const uint64_t columns = ceil_div(row_bytes, 64);
  const uint32_t gh = level.gob_height, gd = level.gob_depth;
  const uint64_t block_rows = ceil_div(level.blocks_y, uint64_t{gh} * 8);
  const uint32_t lgd = log2_of(gd);
  const uint64_t gob_rows = ceil_div(level.blocks_y, 8);
  // A default LevelLayout has depth 0; the test avoids dividing by it, and the slice loop then
  // does nothing.
  const uint64_t slice_bytes = level.depth ? level.linear_size / level.depth : 0;
  const uint64_t block_bytes = kGobBytes * gh * gd;

  const uint32_t lgh = log2_of(gh);
  // Walks one GOB row (8 linear rows) at a time across its GOB columns, so
  // the linear side is written row after row: walking a block's GOBs down
  // first would touch rows a whole pitch apart, which share cache sets.
  for (uint32_t z = 0; z < level.depth; ++z) {
    uint8_t* lin_slice = linear + z * slice_bytes;
    const uint64_t slice_block = (uint64_t{z} >> lgd) * block_rows;
    // The mask picks the slice within its block and works only because gd is a power of two.
    // Slices of a block follow each other, each gh GOBs long.
    const uint64_t gob_in_block = uint64_t{gh} * (z & (gd - 1));
    for (uint64_t j = 0; j < gob_rows; ++j) {
      // With 3 columns, gh 2 and gd 1, GOB row 3 of slice 0 is in block row 1: block_base is 3 and
      // gob_at 512. Column 2 then starts at (3 + 2) * 1024 + 512 = 5632.
      const uint64_t block_base = columns * (slice_block + (j >> lgh));
      const uint64_t gob_at = (gob_in_block + (j & (gh - 1))) * kGobBytes;
      // The last GOB row may be partly filled: 20 block rows leave 4 for j = 2.
      const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(8, level.blocks_y - 8 * j));
      uint8_t* lin_row = lin_slice + 8 * j * level.pitch;
      for (uint64_t k = 0; k < columns; ++k) {
        uint8_t* gob = tiled + (block_base + k) * block_bytes + gob_at;
        uint8_t* lin = lin_row + 64 * k;
        const uint64_t bytes = std::min<uint64_t>(64, row_bytes - 64 * k);
        if (bytes == 64 && rows == 8) {
          if (desc.nvn2_sectors) {
            full_gob<kToLinear, true>(gob, lin, level.pitch);
          } else {
            full_gob<kToLinear, false>(gob, lin, level.pitch);
          }
          continue;
        }
        // Edge GOBs copy just the bytes that hold data: a row of 100 bytes leaves 36 for its
        // second column, moved as 16, 16 and 4. Copying whole pieces could run past the linear
        // row.
        for (uint32_t r = 0; r < rows; ++r, lin += level.pitch) {
          for (uint32_t p = 0; p < 4 && 16 * p < bytes; ++p) {
            const uint64_t n = std::min<uint64_t>(16, bytes - 16 * p);
            if constexpr (kToLinear) {
              std::memcpy(lin + 16 * p, gob + pieces.at[r][p], n);
            } else {
              std::memcpy(gob + pieces.at[r][p], lin + 16 * p, n);
            }
          }
        }
      }
    }
  }
}

}  // namespace

Layout compute_layout(const TextureDesc& d) {
  Layout out;
  if (d.width == 0 || d.height == 0 || d.depth == 0 || d.levels == 0 || d.layers == 0 || d.block_width == 0 ||
      d.block_height == 0) {
    return out;
  }
  const uint32_t bpb = d.bytes_per_block;
  if (bpb != 1 && bpb != 2 && bpb != 4 && bpb != 8 && bpb != 16) return out;
  if (!pow2_upto_32(d.gob_height) || !pow2_upto_32(d.gob_depth) || d.row_align == 0) return out;
  const bool volume = d.depth > 1 || d.gob_depth > 1;
  if (volume && d.layers > 1) return out;
  // Keeps the shifts by i below 32, as shifting a 32-bit value by its full width is undefined.
  if (d.levels > 32) return out;

  // Carried from level to level, so the block shape shrinks and never grows back. With gh 16 and
  // 20 block rows, half the height still covers them at 8 and at 4 GOBs, but 2 GOBs cover only 16
  // rows, so gh ends at 4.
  uint32_t gh = d.gob_height, gd = d.gob_depth;
  uint64_t linear_at = 0, tiled_at = 0, untrimmed = 0;
  out.levels.reserve(d.levels);
  for (uint32_t i = 0; i < d.levels; ++i) {
    LevelLayout l;
    l.width = std::max(d.width >> i, 1u);
    l.height = std::max(d.height >> i, 1u);
    l.depth = std::max(d.depth >> i, 1u);
    l.blocks_x = static_cast<uint32_t>(ceil_div(l.width, d.block_width));
    l.blocks_y = static_cast<uint32_t>(ceil_div(l.height, d.block_height));
    while (gh != 1 && uint64_t{gh / 2} * 8 >= l.blocks_y) gh /= 2;
    if (i > 0 && gd > 1 && l.depth <= gd / 2) gd /= 2;
    l.gob_height = gh;
    l.gob_depth = gd;

    const uint64_t row = uint64_t{l.blocks_x} * bpb;
    l.pitch = ceil_div(row, d.row_align) * d.row_align;
    l.linear_size = l.pitch * l.blocks_y * l.depth;
    l.linear_offset = linear_at;
    // The linear image keeps all layers of a level together, while the tiled one keeps all levels
    // of a layer together; untile and tile step through both accordingly.
    linear_at += l.linear_size * d.layers;

    const uint64_t columns = ceil_div(row, 64);
    const uint64_t block_rows = ceil_div(l.blocks_y, uint64_t{gh} * 8);
    const uint64_t slices = ceil_div(l.depth, gd);
    // Counts whole blocks first. One column and one block row with gh 1, gd 4 and depth 6 take two
    // blocks, 4096 bytes; if this is the last level, the trim below drops the two empty slices,
    // leaving 3072.
    uint64_t size = kGobBytes * gh * gd * columns * block_rows * slices;
    untrimmed += size;
    // The last block of a volume's last level stores only the slices that
    // hold data.
    if (i + 1 == d.levels && volume && l.depth % gd != 0) size -= kGobBytes * gh * (gd - l.depth % gd);
    l.tiled_size = size;
    l.tiled_offset = tiled_at;
    tiled_at += size;
    out.levels.push_back(l);
  }

  out.linear_size = linear_at;
  if (d.layers == 1) {
    out.layer_stride = untrimmed;
    out.tiled_size = tiled_at;
  } else {
    uint32_t reduced = d.gob_depth;
    while (reduced != 1 && d.depth <= reduced / 2) reduced /= 2;
    const uint64_t align = kGobBytes * out.levels[0].gob_height * reduced;
    // Each layer starts on a block boundary of level 0: with gob_height 4 the alignment is 2048,
    // so 5120 bytes of levels give a stride of 6144.
    out.layer_stride = ceil_div(tiled_at, align) * align;
    out.tiled_size = out.layer_stride * d.layers;
  }
  // Set last, so each early return above hands back a layout that is invalid and has no levels.
  out.valid = true;
  return out;
}

void untile_level(const TextureDesc& desc, const LevelLayout& level, const uint8_t* tiled, uint8_t* linear) {
  // The const is dropped only to fit the shared signature; in this direction convert_level just
  // reads the tiled side.
  convert_level<true>(desc, level, const_cast<uint8_t*>(tiled), linear);
}

void tile_level(const TextureDesc& desc, const LevelLayout& level, const uint8_t* linear, uint8_t* tiled) {
  convert_level<false>(desc, level, tiled, const_cast<uint8_t*>(linear));
}

uint64_t piece_offset(const TextureDesc& desc, const LevelLayout& level, uint32_t piece, uint32_t row) {
  const PieceTable& pieces = desc.nvn2_sectors ? kNvn2 : kStandard;
  const uint64_t columns = ceil_div(uint64_t{level.blocks_x} * desc.bytes_per_block, 64);
  const uint32_t gh = level.gob_height;
  const uint64_t block_bytes = kGobBytes * gh * level.gob_depth;
  const uint64_t j = row / 8;
  const uint64_t block_base = columns * (j >> log2_of(gh));
  // With 4 columns, gh 2 and gd 1, piece 5 of row 9 lies in block 1, GOB 1: 1024 + 512 + 48 = 1584
  // in the standard order.
  return (block_base + piece / 4) * block_bytes + (j & (gh - 1)) * kGobBytes + pieces.at[row % 8][piece % 4];
}

bool untile(const TextureDesc& desc, const Layout& layout, const uint8_t* tiled, uint8_t* linear) {
  if (!layout.valid || !tiled || !linear) return false;
  for (const LevelLayout& l : layout.levels) {
    for (uint32_t i = 0; i < desc.layers; ++i) {
      untile_level(desc, l, tiled + i * layout.layer_stride + l.tiled_offset,
                   linear + l.linear_offset + i * l.linear_size);
    }
  }
  return true;
}

bool tile(const TextureDesc& desc, const Layout& layout, const uint8_t* linear, uint8_t* tiled) {
  if (!layout.valid || !tiled || !linear) return false;
  // tile_level skips bytes that hold no texel, so without this the padding would keep whatever the
  // buffer held before.
  std::memset(tiled, 0, layout.tiled_size);
  for (const LevelLayout& l : layout.levels) {
    for (uint32_t i = 0; i < desc.layers; ++i) {
      tile_level(desc, l, linear + l.linear_offset + i * l.linear_size,
                 tiled + i * layout.layer_stride + l.tiled_offset);
    }
  }
  return true;
}

}  // namespace tegra
