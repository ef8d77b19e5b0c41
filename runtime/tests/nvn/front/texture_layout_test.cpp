// The storage sizes and alignments the game allocates by, through the
// builder's entry points, and the block-linear arrangement against GOB
// addressing worked out byte by byte here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "front_game_calls.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/texture/tegra.h"

namespace zolt::nvn::front {
namespace {

using test_calls::Block;
using test_calls::fill;
using test_calls::Game;
using test_calls::Shape;

// Checks texture storage arithmetic at two levels. The first two tests describe a texture through
// the game's builder calls and compare the returned size, alignment, storage class or sparse tile
// with numbers worked out by hand. The last two call tegra::compute_layout, tile and untile
// directly, with gob_byte as a second, independent statement of the addressing. The tests share no
// state, and a builder block is filled again before each shape is queried.
constexpr int kRGBA8 = 37, kBC1 = 65;

// H' in the case names is the height times 1.5, rounded down: 10 rows give 15, 43 give 64. It
// picks the block height: below 16 one GOB, below 32 two, below 64 four, below 128 eight, else
// sixteen, and the cases sit on both sides of each threshold. With 11 rows the block is 2 GOBs, or
// 16 rows, so one block row is enough: 512 x 2 bytes, aligned to that same block.
TEST(NvnTextureLayout, StorageSizeAndAlignmentFollowTheLayoutRules) {
  Game g;
  // The mip chain case asks for 20 levels and gets 7, from 64x64 down to 1x1. Level 0 is 4 GOB
  // columns by 8 GOBs, 16384 bytes; level 1 is 2 by 4, 4096; level 2 is 1 by 2, 1024; the last
  // four take one GOB each. The block height shrinks with the rows, but the alignment stays that
  // of level 0.
  struct Case {
    const char* name;
    Shape shape;
    // A refused shape answers 0 for both, so a zero in the table means an error and not an empty
    // texture.
    uint64_t size, alignment;
  };
  // Block-linear 2D sizes are 512 x GOB height x GOB columns (64 bytes of
  // a row each) x block rows (8 x GOB height rows each).
  const Case cases[] = {
      {"buffer: width x bytes per block", {.target = 10, .width = 100, .height = 0}, 400, 32},
      {"pitch-linear, row rounded to 32", {.width = 3, .height = 5, .flags = 0x10}, 5 * 32, 4096},
      {"pitch-linear, the caller's stride", {.width = 3, .height = 5, .flags = 0x10, .stride = 64}, 5 * 64, 4096},
      {"pitch-linear stride below the row", {.width = 3, .height = 5, .flags = 0x10, .stride = 8}, 0, 0},
      {"pitch-linear negative stride", {.width = 3, .height = 5, .flags = 0x10, .stride = -64}, 0, 0},
      {"pitch-linear BC1, rows of blocks", {.width = 10, .height = 10, .format = kBC1, .flags = 0x10}, 3 * 32, 4096},
      {"pitch-linear, a layer per depth", {.target = 4, .width = 3, .height = 5, .depth = 3, .flags = 0x10},
       3 * 5 * 32, 4096},
      {"H'=15: block height 1", {.height = 10}, 512 * 1 * 2, 512},
      {"H'=16: block height 2", {.height = 11}, 512 * 2 * 1, 1024},
      {"H'=31: block height 2", {.height = 21}, 512 * 2 * 2, 1024},
      {"H'=33: block height 4", {.height = 22}, 512 * 4 * 1, 2048},
      {"H'=63: block height 4", {.height = 42}, 512 * 4 * 2, 2048},
      {"H'=64: block height 8", {.height = 43}, 512 * 8 * 1, 4096},
      {"H'=127: block height 8", {.height = 85}, 512 * 8 * 2, 4096},
      {"H'=129: block height 16", {.height = 86}, 512 * 16 * 1, 8192},
      {"256x256: two blocks of 16 GOB columns", {.width = 256, .height = 256}, 262144, 8192},
      {"a row of 100 bytes takes two GOB columns", {.width = 25, .height = 8}, 512 * 2, 512},
      {"64x64 mip chain: 7 levels", {.width = 64, .height = 64, .levels = 20}, 16384 + 4096 + 1024 + 4 * 512, 4096},
      {"a packaged block height, reduced to the rows", {.height = 8, .packaged = 4}, 512, 512},
      {"a packaged block height past 16 is ignored", {.height = 86, .packaged = 5}, 8192, 8192},
      {"1D: one row, the height unused", {.target = 0, .width = 100, .height = 5}, 512 * 7, 512},
      {"2D array: layers at a rounded stride", {.target = 4, .depth = 3}, 3 * 1024, 1024},
      {"cube: six layers", {.target = 8}, 6 * 1024, 1024},
      {"cube array: depth 12", {.target = 9, .depth = 12}, 12 * 1024, 1024},
      {"multisample: one level, samples times", {.target = 5, .levels = 3, .samples = 4}, 4 * 1024, 1024},
      {"3D: 16-slice blocks", {.target = 2, .depth = 4}, 512 * 16 * 2, 512},
      {"sparse 2D array: 64 KiB strides but the last", {.target = 4, .depth = 3, .flags = 0x20},
       2 * 65536 + 1024, 65536},
      {"sparse 3D: the 32x32x16 tile's block", {.target = 2, .depth = 4, .flags = 0x20}, 65536, 65536},
      {"sparse single 2D keeps its size", {.flags = 0x20}, 1024, 65536},
      {"refused: format 0", {.format = 0}, 0, 0},
      {"refused: a format past the table", {.format = 157}, 0, 0},
      {"refused: width 0", {.width = 0}, 0, 0},
      {"refused: height 0", {.height = 0}, 0, 0},
      {"refused: buffer width 0", {.target = 10, .width = 0}, 0, 0},
      {"refused: target 11", {.target = 11}, 0, 0},
      {"refused: 3D depth 0", {.target = 2, .depth = 0}, 0, 0},
      {"refused: 1D array depth 0", {.target = 3, .depth = 0}, 0, 0},
      {"refused: 2D array depth 0", {.target = 4, .depth = 0}, 0, 0},
      {"refused: multisample array depth 0", {.target = 6, .depth = 0}, 0, 0},
      {"refused: cube array depth 0", {.target = 9, .depth = 0}, 0, 0},
      {"refused: cube array depth 8", {.target = 9, .depth = 8}, 0, 0},
      {"refused: a 3-byte format block-linear", {.format = 25}, 0, 0},
  };
  // One block serves the whole table, so fill has to overwrite whatever the case before it left
  // there.
  Block<128> b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill(g, b.p(), c.shape);
    EXPECT_EQ(g("nvnTextureBuilderGetStorageSize", {b.p()}), c.size);
    EXPECT_EQ(g("nvnTextureBuilderGetStorageAlignment", {b.p()}), c.alignment);
  }
}

TEST(NvnTextureLayout, RawStorageClassAndSparseTiles) {
  Game g;
  struct Case {
    int format;
    uint32_t flags;
    int32_t expected;
  };
  // Flags win over the format: 52 gives 2 by itself but 1 with 0x10, the pitch-linear flag of the
  // size table, and kRGBA8 goes from 2 to 1 with 0x40.
  const Case cases[] = {{52, 0x10, 1}, {kRGBA8, 0x40, 1}, {0, 0, 0},  {49, 0, 3},     {50, 0, 3},
                        {51, 0, 4},    {53, 0, 4},        {54, 0, 5}, {52, 0, 2},     {kRGBA8, 0, 2}};
  Block<128> b;
  for (const Case& c : cases) {
    fill(g, b.p(), {.format = c.format, .flags = c.flags});
    EXPECT_EQ(static_cast<int32_t>(g("nvnTextureBuilderGetRawStorageClass", {b.p()})), c.expected) << c.format;
  }

  // Sparse tiles: RGBA8 2D 128x128, BC1 tiles count 4x4 texel blocks.
  int32_t out[4];
  // 128 x 128 texels of 4 bytes make one 64 KiB tile. Level 2 is 128x64, lower than a tile, so the
  // count stops at 2 although 10 levels were asked for.
  fill(g, b.p(), {.width = 512, .height = 256, .levels = 10});
  g("nvnTextureBuilderGetSparseTileLayout", {b.p(), out});
  EXPECT_EQ(out[0], 2);  // 512x256 and 256x128 hold a whole tile
  EXPECT_EQ(out[1], 128);
  EXPECT_EQ(out[2], 128);
  EXPECT_EQ(out[3], 1);
  // BC1 keeps 4x4 texels in 8 bytes, so 64 KiB is 128 x 64 blocks, or 512x256 texels. Level 1,
  // 512x512, still holds a tile; level 2, 256x256, is too narrow.
  fill(g, b.p(), {.width = 1024, .height = 1024, .levels = 4, .format = kBC1});
  g("nvnTextureBuilderGetSparseTileLayout", {b.p(), out});
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 512);
  EXPECT_EQ(out[2], 256);
  fill(g, b.p(), {.target = 2, .width = 64, .height = 64, .depth = 16, .levels = 4});
  g("nvnTextureBuilderGetSparseTileLayout", {b.p(), out});
  EXPECT_EQ(out[0], 1);  // level 1's 8 slices fall below the tile's 16
  EXPECT_EQ(out[3], 16);
  fill(g, b.p(), {.format = 52});
  // Set to ones first, so the zeros checked below must come from the call and not from old
  // contents.
  std::memset(out, 0xFF, sizeof out);
  g("nvnTextureBuilderGetSparseTileLayout", {b.p(), out});
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);  // depth formats have no standard tile
}

// The block-linear byte of (x in bytes, y in rows) of a 2D level, one GOB
// byte at a time.
uint64_t gob_byte(uint64_t xb, uint64_t y, uint64_t columns, uint64_t gob_height, bool nvn2) {
  // Blocks run left to right, then down. Byte 70 of row 43, with 2 columns and GOB height 4, is in
  // column 1 and GOB row 5, hence block 1 + 2 x 1 = 3, GOB 1, x 6, r 3. The standard pieces give
  // 64 + 16 + 6 = 86 within the GOB, so the result is 3 x 2048 + 512 + 86 = 6742.
  const uint64_t block = xb / 64 + columns * (y / 8 / gob_height);
  const uint64_t gob = (y / 8) % gob_height;
  const uint64_t x = xb % 64, r = y % 8;
  // Both forms keep runs of 16 bytes together and put the right 32 bytes of a GOB at 256. They
  // differ in the piece: 4 rows of 16 bytes here, 2 rows in the other. The byte traced above would
  // land at 3 x 16 + 6 = 54 instead of 86.
  const uint64_t in_gob = nvn2 ? (x / 32) * 256 + (r / 4) * 128 + ((x % 32) / 16) * 64 + (r % 4) * 16 + x % 16
                               : (x / 32) * 256 + (r / 2) * 64 + ((x % 32) / 16) * 32 + (r % 2) * 16 + x % 16;
  return block * 512 * gob_height + gob * 512 + in_gob;
}

TEST(NvnTextureLayout, TilingMatchesGobAddressingAndLeavesPaddingAlone) {
  for (const bool nvn2 : {false, true}) {
    SCOPED_TRACE(nvn2 ? "newer console pieces" : "standard pieces");
    tegra::TextureDesc d;
    d.width = 25;  // 100 bytes: one whole GOB column and one of 36 bytes
    d.height = 45;
    d.bytes_per_block = 4;
    d.gob_height = 4;
    d.row_align = 1;
    d.nvn2_sectors = nvn2;
    const tegra::Layout l = tegra::compute_layout(d);
    ASSERT_TRUE(l.valid);
    const tegra::LevelLayout& L = l.levels[0];
    EXPECT_EQ(L.pitch, 100u);
    // 45 rows need a second block of 32, so the size is two columns by two block rows.
    EXPECT_EQ(l.tiled_size, 512u * 4 * 2 * 2);
    // The fill values are markers: 0xEE shows tiled bytes that tile() left untouched, and the 16
    // extra bytes of 0xCC catch untile() running past the end.
    std::vector<uint8_t> linear(l.linear_size), tiled(l.tiled_size, 0xEE), back(l.linear_size + 16, 0xCC);
    std::mt19937 rng(7);
    for (auto& v : linear) v = static_cast<uint8_t>(rng());
    ASSERT_TRUE(tegra::tile(d, l, linear.data(), tiled.data()));
    std::vector<bool> used(tiled.size());
    for (uint64_t y = 0; y < 45; ++y) {
      for (uint64_t x = 0; x < 100; ++x) {
        const uint64_t at = gob_byte(x, y, 2, 4, nvn2);
        ASSERT_LT(at, tiled.size());
        ASSERT_EQ(tiled[at], linear[y * 100 + x]) << x << "," << y;
        used[at] = true;
      }
    }
    // The image covers 4500 of the 8192 bytes; the other 3692 must have gone from 0xEE to zero.
    for (size_t i = 0; i < tiled.size(); ++i) {
      if (!used[i]) {
        ASSERT_EQ(tiled[i], 0) << i;  // zero-filled padding
      }
    }
    ASSERT_TRUE(tegra::untile(d, l, tiled.data(), back.data()));
    EXPECT_EQ(std::memcmp(back.data(), linear.data(), linear.size()), 0);
    EXPECT_EQ(back[linear.size()], 0xCC);  // nothing written past the image
  }
  tegra::TextureDesc bad;
  bad.gob_height = 3;
  EXPECT_FALSE(tegra::compute_layout(bad).valid);
  // The null pointers make this a check of order: the invalid layout has to be refused before any
  // byte is read or written.
  EXPECT_FALSE(tegra::untile(bad, tegra::compute_layout(bad), nullptr, nullptr));
}

TEST(NvnTextureLayout, VolumeTrimAndMipReduction) {
  tegra::TextureDesc d;
  d.width = 16;
  d.height = 16;
  d.depth = 4;
  d.gob_depth = 16;
  d.bytes_per_block = 4;
  d.row_align = 1;
  const tegra::Layout l = tegra::compute_layout(d);
  ASSERT_TRUE(l.valid);
  // Four slices do not shrink the block, which stays 16 deep.
  EXPECT_EQ(l.levels[0].gob_depth, 16u);
  EXPECT_EQ(l.layer_stride, 512u * 16 * 2);
  // The stride counts whole blocks, but the total leaves out the 12 slices of the last block that
  // the 4-slice image does not reach: 16384 - 6144 = 10240.
  EXPECT_EQ(l.tiled_size, 512u * 16 * 2 - 512u * 12);

  // Starts from defaults again, or the depth settings above would carry over.
  d = tegra::TextureDesc{};
  d.width = 8;
  d.height = 64;
  d.gob_height = 16;
  d.levels = 2;
  d.row_align = 1;
  const tegra::Layout m = tegra::compute_layout(d);
  EXPECT_EQ(m.levels[0].gob_height, 8u);  // 8 x 8 rows cover 64
  EXPECT_EQ(m.levels[1].gob_height, 4u);
  // Level 1 follows level 0 without a gap.
  EXPECT_EQ(m.levels[1].tiled_offset, m.levels[0].tiled_size);
}

}  // namespace
}  // namespace zolt::nvn::front
