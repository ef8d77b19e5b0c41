// Block-linear tiling against a reference that places every byte by the
// GOB formula itself, over random descriptions and both arrangements of
// the 16-byte pieces; buffers of exactly the layout's sizes between
// inaccessible pages, and rows with bytes past their data.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "nvn/texture/tegra.h"

namespace {

// Maps byte x (0 to 63) of row y (0 to 7) to its place in the 512 bytes of one GOB. Both forms
// keep runs of 16 bytes whole and differ only in the order of those runs. For x = 35, y = 3 the
// first arrangement gives 256 + 64 + 0 + 16 + 3 = 339 and the nvn2 one 256 + 0 + 0 + 48 + 3 = 307.
uint64_t gob_offset(uint32_t x, uint32_t y, bool nvn2) {
  if (nvn2) return (x / 32) * 256 + (y / 4) * 128 + ((x % 32) / 16) * 64 + (y % 4) * 16 + x % 16;
  return (x / 32) * 256 + (y / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16 + x % 16;
}

// Rounds up to the next power of two: 1 gives 0, 8 gives 3, 9 would give 4. The shifts in
// each_byte agree with its divisions and remainders only when v is itself a power of two.
uint32_t log2u(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Calls fn(tiled offset, linear offset) for every byte that holds data.
template <class F>
void each_byte(const tegra::TextureDesc& d, const tegra::Layout& l, F&& fn) {
  for (const tegra::LevelLayout& lv : l.levels) {
    // The bytes of data in a row, not the pitch, so padding at the end of a linear row is never
    // passed to fn.
    const uint64_t row = uint64_t{lv.blocks_x} * d.bytes_per_block;
    // A block is one GOB, 64 bytes, wide, so a 100-byte row needs two columns.
    const uint64_t cols = (row + 63) / 64;
    // One block covers gob_height * 8 rows and a partly used block counts whole: 10 rows with a
    // GOB height of 2 give (10 + 15) / 16 = 1.
    const uint64_t block_rows = (lv.blocks_y + lv.gob_height * 8 - 1) / (lv.gob_height * 8);
    const uint32_t lgh = log2u(lv.gob_height), lgd = log2u(lv.gob_depth);
    for (uint32_t layer = 0; layer < d.layers; ++layer) {
      for (uint32_t z = 0; z < lv.depth; ++z) {
        for (uint32_t y = 0; y < lv.blocks_y; ++y) {
          const uint32_t j = y / 8;
          for (uint64_t x = 0; x < row; ++x) {
            const uint64_t k = x / 64;
            // Blocks run along the row first, then down the level, then on to the next group of
            // gob_depth slices.
            const uint64_t block = k + cols * ((uint64_t{z} >> lgd) * block_rows + (j >> lgh));
            // Inside a block the GOBs of one slice are stacked downwards, and the next slice
            // follows after gob_height GOBs.
            const uint64_t gob = block * 512 * lv.gob_height * lv.gob_depth +
                                 ((j % lv.gob_height) + lv.gob_height * (z % lv.gob_depth)) * 512;
            const uint64_t tiled = layer * l.layer_stride + lv.tiled_offset + gob +
                                   gob_offset(static_cast<uint32_t>(x % 64), y % 8, d.nvn2_sectors);
            // The two sides order layers differently. In the linear buffer all layers of a level
            // lie together, while in the tiled one layer_stride steps over a whole layer with its
            // levels.
            const uint64_t linear = lv.linear_offset + layer * lv.linear_size + z * (lv.linear_size / lv.depth) +
                                    y * lv.pitch + x;
            fn(tiled, linear);
          }
        }
      }
    }
  }
}

// `size` bytes whose last byte touches an inaccessible page, with another
// inaccessible page below.
class Guarded {
 public:
  // With 4096-byte pages, 5000 bytes get a body of 8192 and start 3192 bytes into it, so that byte
  // 5000 is already in the upper guard page. An access below the data faults only once it passes
  // the unused start of the body.
  explicit Guarded(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    total_ = body + 2 * page;
    // The whole range starts out inaccessible and only the middle is opened afterwards, which
    // leaves one closed page at each end.
    base_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + page, body, PROT_READ | PROT_WRITE), 0);
    data_ = base_ + page + body - size;
  }
  ~Guarded() { munmap(base_, total_); }
  uint8_t* data() { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t total_ = 0;
};

// Draws depend on one another through the generator, so adding or reordering a draw changes all
// later cases of the fixed seed.
tegra::TextureDesc random_desc(std::mt19937& rng) {
  static const uint32_t kBpb[] = {1, 2, 4, 8, 16};
  tegra::TextureDesc d;
  d.bytes_per_block = kBpb[rng() % 5];
  d.width = 1 + rng() % 300;
  d.height = 1 + rng() % 200;
  d.gob_height = 1u << (rng() % 6);
  // Rows must be packed without padding here, because the round trip compares whole linear buffers
  // and untile does not write padding.
  d.row_align = 1;
  d.nvn2_sectors = rng() % 2;
  d.levels = 1 + rng() % 4;
  // About a third are volumes. They leave layers at its default, since compute_layout rejects a
  // description with both depth and layers above 1, and they draw a smaller width and height to
  // keep the byte-by-byte reference quick.
  if (rng() % 3 == 0) {
    d.depth = 1 + rng() % 20;
    d.gob_depth = 1u << (rng() % 6);
    d.width = 1 + rng() % 80;
    d.height = 1 + rng() % 60;
  } else {
    d.layers = 1 + rng() % 4;
  }
  return d;
}

TEST(TexTiling, RandomDescriptionsMatchTheGobFormulaAndRoundTrip) {
  std::mt19937 rng(11);
  for (int n = 0; n < 120; ++n) {
    const tegra::TextureDesc d = random_desc(rng);
    SCOPED_TRACE(testing::Message() << "case " << n << ": " << d.width << "x" << d.height << "x" << d.depth
                                    << " bpb " << d.bytes_per_block << " gob " << d.gob_height << "x" << d.gob_depth
                                    << " levels " << d.levels << " layers " << d.layers << " nvn2 " << d.nvn2_sectors);
    const tegra::Layout l = tegra::compute_layout(d);
    ASSERT_TRUE(l.valid);
    // Each buffer has exactly the size the layout states, so a read or write one byte past the end
    // faults at once.
    Guarded linear(l.linear_size), tiled(l.tiled_size), back(l.linear_size);
    for (uint64_t i = 0; i < l.linear_size; ++i) linear.data()[i] = static_cast<uint8_t>(rng());
    ASSERT_TRUE(tegra::tile(d, l, linear.data(), tiled.data()));
    bool placed = true;
    // The result is gathered in one flag, which gives a single failure per case instead of one for
    // every misplaced byte.
    each_byte(d, l, [&](uint64_t t, uint64_t s) { placed = placed && tiled.data()[t] == linear.data()[s]; });
    EXPECT_TRUE(placed);
    // Clearing first means that a byte untile skips shows up as a difference unless the random
    // source byte was zero.
    std::memset(back.data(), 0, l.linear_size);
    ASSERT_TRUE(tegra::untile(d, l, tiled.data(), back.data()));
    EXPECT_EQ(std::memcmp(back.data(), linear.data(), l.linear_size), 0);
  }
}

TEST(TexTiling, BytesPastARowAndInvalidCallsAreLeftAlone) {
  // 25 RGBA8 texels are 100 bytes: one full GOB column and 36 bytes of the
  // next (16 + 16 + 4); the linear rows are 128 apart.
  tegra::TextureDesc d;
  d.width = 25;
  d.height = 10;
  d.bytes_per_block = 4;
  d.gob_height = 2;
  d.row_align = 128;
  const tegra::Layout l = tegra::compute_layout(d);
  ASSERT_TRUE(l.valid);
  ASSERT_EQ(l.levels[0].pitch, 128u);
  std::vector<uint8_t> tiled(l.tiled_size), linear(l.linear_size, 0xAB);
  // The i / 251 term breaks the 256-byte period of i * 7. Bytes 0, 256 and 512 become 1, 2 and 3,
  // so reading from the wrong GOB is noticed.
  for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
  ASSERT_TRUE(tegra::untile(d, l, tiled.data(), linear.data()));
  // A block is 2 GOBs or 1024 bytes, so column 1 starts at 1024. Rows 8 and 9 fall in its second
  // GOB, 512 bytes further on.
  for (uint32_t y = 0; y < 10; ++y) {
    for (uint32_t x = 100; x < 128; ++x) ASSERT_EQ(linear[y * 128 + x], 0xAB) << x << "," << y;
    // Byte 99 is byte 35 of GOB column 1 (the second block).
    EXPECT_EQ(linear[y * 128 + 99], tiled[1024 + (y / 8) * 512 + gob_offset(35, y % 8, false)]);
  }

  // An invalid layout or a null pointer writes nothing.
  std::vector<uint8_t> out(64, 0x5A);
  EXPECT_FALSE(tegra::untile(d, tegra::Layout{}, tiled.data(), out.data()));
  EXPECT_FALSE(tegra::tile(d, l, nullptr, out.data()));
  EXPECT_FALSE(tegra::untile(d, l, tiled.data(), nullptr));
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
  // Each bad description starts again from the valid one, so the field changed is the only ground
  // for the rejection.
  tegra::TextureDesc bad = d;
  bad.bytes_per_block = 3;
  EXPECT_FALSE(tegra::compute_layout(bad).valid);
  bad = d;
  bad.depth = 2;
  bad.layers = 2;  // a volume of layers
  EXPECT_FALSE(tegra::compute_layout(bad).valid);
}

TEST(TexTiling, TheTwoArrangementsMoveOppositePieces) {
  tegra::TextureDesc d;
  d.width = 16;
  d.height = 8;
  d.bytes_per_block = 4;
  d.row_align = 1;
  // 16 texels of 4 bytes by 8 rows fill exactly one GOB of 512 bytes. The same layout serves both
  // calls below, as the flag moves bytes only inside the GOB.
  const tegra::Layout l = tegra::compute_layout(d);
  std::vector<uint8_t> linear(512);
  // Pieces are numbered from 1 to 32, which keeps every expected value different from the zero the
  // tiled buffers start with.
  for (size_t i = 0; i < linear.size(); ++i) linear[i] = static_cast<uint8_t>(i / 16 + 1);  // a piece number
  std::vector<uint8_t> standard(512), newer(512);
  tegra::tile(d, l, linear.data(), standard.data());
  d.nvn2_sectors = true;
  tegra::tile(d, l, linear.data(), newer.data());
  for (uint32_t y = 0; y < 8; ++y) {
    // In rows 0 and 1 of each four, pieces 0 and 2 have the same offset in both arrangements; in
    // rows 2 and 3 it is pieces 1 and 3. At y = 0 piece 1 moves from 32 to 64, while at y = 2 it
    // is at 96 in both.
    const bool first_and_third_stay = y % 4 < 2;
    for (uint32_t p = 0; p < 4; ++p) {
      const uint64_t a = gob_offset(16 * p, y, false), b = gob_offset(16 * p, y, true);
      EXPECT_EQ(standard[a], y * 4 + p + 1);
      EXPECT_EQ(newer[b], y * 4 + p + 1);
      EXPECT_EQ(a == b, (p % 2 == 0) == first_and_third_stay) << y << " " << p;
    }
  }
}

}  // namespace
