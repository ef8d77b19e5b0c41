// Guest texture layouts against figures worked out here by hand: sizes,
// GOB block heights per level, the volume trim, layer strides, pitch-linear
// rows, sparse padding and packaged layouts of old and newer titles.
#include <gtest/gtest.h>

#include <vector>

#include "core/game.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/texture_layout.h"

namespace {

namespace texture = zolt::nvn::texture;
using zolt::nvn::gpu::TextureBuilderInfo;

constexpr int kRGBA8 = 37;

TextureBuilderInfo info(int target, int w, int h, int d, int levels, uint32_t flags = 0) {
  TextureBuilderInfo i{};
  i.target = target;
  i.width = w;
  i.height = h;
  i.depth = d;
  i.levels = levels;
  i.format = kRGBA8;
  i.flags = flags;
  return i;
}

// A descriptor of the newer console while it lives.
class NewerTitle {
 public:
  NewerTitle() {
    d_ = zolt::game::info();
    d_.newer_console = 1;
    zolt::game::set_current(&d_);
  }
  ~NewerTitle() { zolt::game::set_current(nullptr); }

 private:
  zolt::game::GameDescriptor d_;
};

TEST(TexLayout, TargetsSizesAndAlignments) {
  struct Case {
    const char* name;
    TextureBuilderInfo in;
    bool valid;
    uint32_t levels, layers;
    uint64_t size, alignment;
  };
  TextureBuilderInfo pitch3 = info(1, 3, 5, 1, 1, 0x10);
  TextureBuilderInfo pitch3_stride8 = pitch3;
  pitch3_stride8.stride = 8;
  // 16x16x4 RGBA8 volume: GOB block 1 high, 16 deep; 2 block rows of one
  // block slice, 512 x 16 x 2 bytes untrimmed.
  const Case cases[] = {
      {"256x256: 2 block rows of 16 GOBs high, 16 columns", info(1, 256, 256, 1, 1), true, 1, 1, 262144, 8192},
      {"1x1 asking 9 levels has 1", info(1, 1, 1, 1, 9), true, 1, 1, 512, 512},
      {"3D depth 4 keeps the untrimmed size", info(2, 16, 16, 4, 1), true, 1, 1, 16384, 512},
      {"cube array of depth 8 is not a multiple of 6", info(9, 16, 16, 8, 1), false, 0, 0, 0, 0},
      {"cube array of depth 12 has 12 layers", info(9, 16, 16, 12, 1), true, 1, 12, 12 * 1024, 1024},
      {"pitch-linear width 3: rows of 32", pitch3, true, 1, 1, 5 * 32, 4096},
      {"pitch-linear stride 8 is below the row", pitch3_stride8, false, 0, 0, 0, 0},
      // 64x64: H' = 96, block 4 GOBs high; 4 columns x 2 block rows x 2048 =
      // 16384 a layer, the first two padded to 64 KiB.
      {"sparse 2D array of 3 layers", info(4, 64, 64, 3, 1, 0x20), true, 1, 3, 65536 * 2 + 16384, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const texture::TexLayout l = texture::compute_texture_layout(c.in);
    ASSERT_EQ(l.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(l.levels, c.levels);
    EXPECT_EQ(l.layers, c.layers);
    EXPECT_EQ(l.storage_size, c.size);
    EXPECT_EQ(l.storage_alignment, c.alignment);
  }
}

TEST(TexLayout, MipChainReducesTheBlockHeightOnTheLevelItFits) {
  // 256x256 RGBA8 with every level: the GOB block height a level uses and
  // its tiled size (512 x GOB height x columns x block rows).
  const texture::TexLayout l = texture::compute_texture_layout(info(1, 256, 256, 1, 20));
  ASSERT_TRUE(l.valid);
  ASSERT_EQ(l.layout.levels.size(), 9u);
  const uint32_t gob[9] = {16, 16, 8, 4, 2, 1, 1, 1, 1};
  const uint64_t size[9] = {262144, 65536, 16384, 4096, 1024, 512, 512, 512, 512};
  uint64_t offset = 0;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.layout.levels[i].gob_height, gob[i]);
    EXPECT_EQ(l.layout.levels[i].tiled_size, size[i]);
    EXPECT_EQ(l.layout.levels[i].tiled_offset, offset);
    offset += size[i];
  }
  EXPECT_EQ(l.storage_size, offset);

  // Eight block rows take a block of 16 GOBs down to 1.
  tegra::TextureDesc d;
  d.width = 16;
  d.height = 8;
  d.gob_height = 16;
  d.row_align = 1;
  const tegra::Layout eight = tegra::compute_layout(d);
  ASSERT_TRUE(eight.valid);
  EXPECT_EQ(eight.levels[0].gob_height, 1u);
  EXPECT_EQ(eight.tiled_size, 512u);
}

TEST(TexLayout, AVolumeTrimsItsLastBlockInTheSizeNotInTheStride) {
  const texture::TexLayout l = texture::compute_texture_layout(info(2, 16, 16, 4, 1));
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(l.desc.gob_depth, 16u);
  EXPECT_EQ(l.layout.levels[0].gob_depth, 16u);
  EXPECT_EQ(l.layout.layer_stride, 16384u);
  EXPECT_EQ(l.layout.tiled_size, 16384u - 512u * 12);
  EXPECT_EQ(l.storage_size, 16384u);
}

TEST(TexLayout, SparseArraysPadAllLayersButTheLast) {
  const texture::TexLayout l = texture::compute_texture_layout(info(4, 64, 64, 3, 1, 0x20));
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(l.layout.layer_stride, 65536u);
  EXPECT_EQ(l.layout.tiled_size, 65536u * 2 + 16384);
  // Not sparse: the plain stride.
  const texture::TexLayout plain = texture::compute_texture_layout(info(4, 64, 64, 3, 1));
  EXPECT_EQ(plain.layout.layer_stride, 16384u);
  EXPECT_EQ(plain.storage_size, 3u * 16384);
}

TEST(TexLayout, PackagedLayoutsOnOldAndNewerTitles) {
  TextureBuilderInfo i = info(1, 256, 256, 1, 1);
  i.packaged_layout_present = true;
  i.packaged_layout = 0x02;  // block height 2^2
  {
    const texture::TexLayout old = texture::compute_texture_layout(i);
    EXPECT_EQ(old.layout.levels[0].gob_height, 4u);
    EXPECT_FALSE(old.desc.nvn2_sectors);
    EXPECT_EQ(old.storage_size, 512u * 4 * 16 * 8);
  }
  i.packaged_layout = 0x05;  // 2^5: above what an old title takes
  EXPECT_EQ(texture::compute_texture_layout(i).layout.levels[0].gob_height, 16u);

  NewerTitle newer;
  i.packaged_layout = 0x01;
  const texture::TexLayout n = texture::compute_texture_layout(i);
  EXPECT_TRUE(n.desc.nvn2_sectors);
  EXPECT_EQ(n.layout.levels[0].gob_height, 2u);
  // A newer title's volume takes height and depth from the packaged byte.
  TextureBuilderInfo v = info(2, 16, 16, 4, 1);
  v.packaged_layout_present = true;
  v.packaged_layout = 0x21;  // height 2^1, depth 2^2
  const texture::TexLayout vol = texture::compute_texture_layout(v);
  EXPECT_EQ(vol.desc.gob_height, 2u);
  EXPECT_EQ(vol.desc.gob_depth, 4u);
  // 2 block rows of 16 rows? 16 rows in blocks of 16: one block row, one slice.
  EXPECT_EQ(vol.storage_size, 512u * 2 * 4);
}

}  // namespace
