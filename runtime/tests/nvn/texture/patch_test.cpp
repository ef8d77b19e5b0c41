// The BC7 patch interface over real guest textures: the levels a rectangle
// reaches, the replaced blocks and putting them back, short input, the
// matching search, level reads, handles of destroyed objects and game
// writes to the same level while patches run. Storage is read back through
// the tiler, blocks decoded by the tests' own BC7 decoder.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <thread>

#include "nvn/texture/tex_patch.h"
#include "nvn/texture/bc7_reference.h"
#include "nvn/texture/guest_bc7.h"

namespace {

namespace gfx = zolt::gfx;
namespace test = zolt::test;
using Bytes = std::vector<uint8_t>;

// Untiled blocks of every level, each byte telling its level and place.
std::vector<Bytes> marked_levels(uint32_t w, uint32_t h, uint32_t levels, uint8_t seed) {
  std::vector<Bytes> out;
  for (uint32_t l = 0; l < levels; ++l) {
    const uint32_t lw = std::max(1u, w >> l), lh = std::max(1u, h >> l);
    // Block counts round up, so a 6x6 level holds 2 x 2 blocks, 64 bytes. The byte pattern shifts
    // by 71 from level to level, which tells the levels apart: with seed 3 level 0 starts at 3 and
    // level 1 at 74.
    Bytes b(size_t((lw + 3) / 4) * ((lh + 3) / 4) * 16);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + l * 71);
    out.push_back(std::move(b));
  }
  return out;
}

Bytes solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
  Bytes p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) std::copy(c.begin(), c.end(), &p[i]);
  return p;
}

// The blocks of a rectangle (texels) of an untiled level, row by row.
Bytes rect_blocks(const Bytes& level, uint32_t level_w, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  Bytes out;
  // Expects a rectangle on block borders. For (8, 8) 8x8 in a level 64 wide a row has 16 blocks;
  // block rows 2 and 3 are taken, the first from byte (2 * 16 + 2) * 16 = 544 up to 576, which
  // makes 64 bytes in all.
  const uint32_t row = (level_w + 3) / 4;
  for (uint32_t j = y / 4; j < (y + h) / 4; ++j)
    out.insert(out.end(), level.begin() + (size_t(j) * row + x / 4) * 16,
               level.begin() + (size_t(j) * row + (x + w) / 4) * 16);
  return out;
}

// The level with the rectangle's blocks cleared, to compare what is left.
Bytes outside(Bytes level, uint32_t level_w, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // The level comes in by value, so clearing the blocks leaves the caller's copy as it was.
  const uint32_t row = (level_w + 3) / 4;
  for (uint32_t j = y / 4; j < (y + h) / 4; ++j)
    std::fill(level.begin() + (size_t(j) * row + x / 4) * 16, level.begin() + (size_t(j) * row + (x + w) / 4) * 16, 0);
  return level;
}

Bytes storage(const void* object) {
  // Copies the raw block-linear bytes, padding included, so comparing two snapshots also catches
  // stray writes that an untiled level would not show.
  const auto* t = test::guest_bc7_texture(object);
  return Bytes(t->storage, t->storage + t->storage_size);
}

class Patch : public ::testing::Test {
 protected:
  void TearDown() override {
    // The failure switch is not part of the fixture and would reach into the next case if a test
    // stopped before resetting it; 0 turns it off.
    gfx::detail::texture_fail_patches_at_level(0);
    // Objects a case has retired itself are still in the list, so guest_bc7_retire meets them here
    // a second time.
    for (auto& o : objects_) test::guest_bc7_retire(o.data());
  }
  void* object() {
    // The address of the 16 bytes is the handle under which the texture is known. A deque keeps
    // the addresses of its elements when it grows at the end; a vector would move them and leave
    // the earlier handles dangling.
    objects_.emplace_back();
    return objects_.back().data();
  }
  std::deque<std::array<uint8_t, 16>> objects_;
};

TEST_F(Patch, ARectangleReachesTheLevelsItsAlignmentAllowsAndHandsBackWhatItReplaced) {
  struct Case {
    uint32_t x, y;
    uint32_t levels_written;
  };
  // A level is reached while the rectangle, halved each time, still lies on whole blocks. (8, 8)
  // becomes (4, 4) on level 1 and (2, 2) on level 2, so two levels are written; (4, 4) stops after
  // level 0; (16, 32) gets as far as (4, 8) on level 2. The sizes used would each allow one level
  // more, so it is the position that sets the limit.
  for (const Case c : {Case{8, 8, 2}, Case{4, 4, 1}, Case{16, 32, 3}}) {
    void* o = object();
    const auto levels = marked_levels(64, 64, 4, 3);
    test::guest_bc7(o, 64, 64, 4, true, levels);
    // Starts with other content, so the comparison below fails if the old blocks are appended
    // instead of replacing it.
    Bytes old = {1, 2, 3};
    const Bytes pixels = solid(8 << (c.levels_written - 1), 8 << (c.levels_written - 1), {200, 10, 10, 255});
    const uint32_t size = 8u << (c.levels_written - 1);
    ASSERT_TRUE(gfx::texture_patch_bc7(o, c.x, c.y, size, size, pixels.data(), &old)) << c.x;
    Bytes expected_old;
    for (uint32_t l = 0; l < 4; ++l) {
      const uint32_t lw = 64 >> l;
      const Bytes now = test::guest_bc7_level(o, l);
      if (l < c.levels_written) {
        const Bytes before = rect_blocks(levels[l], lw, c.x >> l, c.y >> l, size >> l, size >> l);
        expected_old.insert(expected_old.end(), before.begin(), before.end());
        EXPECT_NE(rect_blocks(now, lw, c.x >> l, c.y >> l, size >> l, size >> l), before) << c.x << " level " << l;
        EXPECT_EQ(outside(now, lw, c.x >> l, c.y >> l, size >> l, size >> l),
                  outside(levels[l], lw, c.x >> l, c.y >> l, size >> l, size >> l))
            << "only the rectangle changes, level " << l;
      } else {
        EXPECT_EQ(now, levels[l]) << c.x << " level " << l << " is not reached";
      }
    }
    EXPECT_EQ(old, expected_old) << "level 0's blocks row by row, then level 1's";
    // For the 16x16 rectangle at (8, 8) this comes to 16 blocks on level 0 and 4 on level 1, 20
    // blocks or 320 bytes.
    size_t blocks = 0;
    for (uint32_t l = 0; l < c.levels_written; ++l) blocks += size_t{(size >> l) / 4} * ((size >> l) / 4);
    EXPECT_EQ(old.size(), 16 * blocks);
    EXPECT_EQ(test::guest_bc7_texture(o)->cpu_written.load(), 1) << "reported as a CPU write";
  }
}

TEST_F(Patch, PuttingTheReplacedBlocksBackRestoresTheStorageByteForByte) {
  void* o = object();
  test::guest_bc7(o, 64, 64, 4, false, marked_levels(64, 64, 4, 9));
  const Bytes before = storage(o);
  Bytes old;
  ASSERT_TRUE(gfx::texture_patch_bc7(o, 16, 16, 16, 16, solid(16, 16, {1, 2, 3, 255}).data(), &old));
  ASSERT_NE(storage(o), before);
  // The old blocks go back with the same rectangle, since the call divides the bytes among the
  // levels by it: 16 blocks for level 0, 4 for level 1 and 1 for level 2, 336 bytes.
  ASSERT_TRUE(gfx::texture_put_bc7_blocks(o, 16, 16, 16, 16, old.data(), old.size()));
  EXPECT_EQ(storage(o), before);
}

TEST_F(Patch, InputShortOfLevelZeroWritesNothingAndAnswersFalse) {
  void* o = object();
  test::guest_bc7(o, 64, 64, 4, false, marked_levels(64, 64, 4, 5));
  const Bytes before = storage(o);
  // Exactly what (8, 8) 8x8 takes in full: 4 blocks on level 0 and 1 on level 1.
  const Bytes blocks(16 * 5, 0xEE);
  // Cleared after the setup so that the 1 checked below can only come from the refused call.
  test::guest_bc7_texture(o)->cpu_written.store(0);
  EXPECT_FALSE(gfx::texture_put_bc7_blocks(o, 8, 8, 8, 8, blocks.data(), 48)) << "4 blocks asked, 3 given";
  EXPECT_EQ(storage(o), before);
  EXPECT_EQ(test::guest_bc7_texture(o)->cpu_written.load(), 1) << "the CPU-write report stays";

  // Level 0 whole and level 1 short: level 0 is written, and that is a success.
  EXPECT_TRUE(gfx::texture_put_bc7_blocks(o, 8, 8, 8, 8, blocks.data(), 64 + 8));
  EXPECT_EQ(rect_blocks(test::guest_bc7_level(o, 0), 64, 8, 8, 8, 8), Bytes(64, 0xEE));
  EXPECT_EQ(test::guest_bc7_level(o, 1), marked_levels(64, 64, 4, 5)[1]);
  EXPECT_FALSE(gfx::texture_put_bc7_blocks(o, 2, 8, 8, 8, blocks.data(), blocks.size())) << "not whole blocks";
  EXPECT_FALSE(gfx::texture_put_bc7_blocks(o, 8, 8, 8, 8, nullptr, 64));
}

TEST_F(Patch, MisalignedOutsideOrMissingInputIsRefusedAndChangesNothing) {
  void* o = object();
  test::guest_bc7(o, 32, 32, 2, false, marked_levels(32, 32, 2, 7));
  const Bytes before = storage(o);
  const Bytes pixels = solid(8, 8, {9, 9, 9, 255});
  // A marker: these refusals come before anything is written, so the vector must not even be
  // emptied.
  Bytes old = {42};
  EXPECT_FALSE(gfx::texture_patch_bc7(o, 2, 0, 8, 8, pixels.data(), &old)) << "x = 2";
  EXPECT_FALSE(gfx::texture_patch_bc7(o, 0, 0, 6, 8, pixels.data(), &old)) << "w = 6";
  EXPECT_FALSE(gfx::texture_patch_bc7(o, 0, 0, 8, 8, nullptr, &old));
  EXPECT_FALSE(gfx::texture_patch_bc7(nullptr, 0, 0, 8, 8, pixels.data(), &old));
  EXPECT_EQ(old, Bytes{42}) << "untouched";
  EXPECT_EQ(storage(o), before);
  // Past the right edge: the layout check refuses level 0.
  EXPECT_FALSE(gfx::texture_patch_bc7(o, 28, 0, 8, 8, pixels.data(), &old));
  EXPECT_EQ(storage(o), before);
}

TEST_F(Patch, AnEncodingFailureHalfWayStillHandsBackTheLevelsItWrote) {
  void* o = object();
  test::guest_bc7(o, 64, 64, 3, false, marked_levels(64, 64, 3, 11));
  const Bytes before = storage(o);
  // Makes the encoding fail on level 1, when level 0 has already been written.
  gfx::detail::texture_fail_patches_at_level(1);
  Bytes old;
  EXPECT_FALSE(gfx::texture_patch_bc7(o, 16, 16, 16, 16, solid(16, 16, {50, 60, 70, 255}).data(), &old));
  // A false answer does not mean that nothing changed. The caller has to keep the blocks it got
  // back, because they are the only way to undo level 0.
  EXPECT_EQ(old.size(), 16u * 16) << "level 0's 16 blocks";
  ASSERT_NE(storage(o), before);
  gfx::detail::texture_fail_patches_at_level(0);
  // 256 bytes cover level 0 and nothing further, which is enough here: level 1 was never changed,
  // and input that ends after a whole level 0 counts as a success.
  ASSERT_TRUE(gfx::texture_put_bc7_blocks(o, 16, 16, 16, 16, old.data(), old.size()));
  EXPECT_EQ(storage(o), before);
}

TEST_F(Patch, LowerLevelsAreAlphaWeightedAndClearSquaresGoBlack) {
  void* o = object();
  test::guest_bc7(o, 16, 16, 2, false);
  // 8 x 8: the left half clear red, the right half opaque green, and one
  // square of the right half half clear blue.
  Bytes pixels(8 * 8 * 4);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      // The clear texels carry full red on purpose. If colour were averaged without regard to
      // alpha, that red would show up on level 1.
      const std::array<uint8_t, 4> c =
          x < 4 ? std::array<uint8_t, 4>{255, 0, 0, 0} : std::array<uint8_t, 4>{0, 255, 0, 255};
      std::copy(c.begin(), c.end(), &pixels[(y * 8 + x) * 4]);
    }
  // Source texels (4, 0) and (5, 0) are the upper half of the 2x2 square that becomes texel (2, 0)
  // of level 1.
  for (uint32_t x : {4u, 5u}) {
    const std::array<uint8_t, 4> blue{0, 0, 255, 0};
    std::copy(blue.begin(), blue.end(), &pixels[(0 * 8 + x) * 4]);
  }
  // The old blocks are not wanted here, and null is accepted for them.
  ASSERT_TRUE(gfx::texture_patch_bc7(o, 0, 0, 8, 8, pixels.data(), nullptr));
  uint8_t texels[64];
  // The 8x8 patch is 4x4 on level 1, one block, and as it starts at (0, 0) that is the first block
  // of the level.
  ASSERT_TRUE(bc7ref::decode(test::guest_bc7_level(o, 1).data(), texels));
  for (int t : {0, 1, 4, 5}) {  // the clear half
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(texels[t * 4 + c], 0, 4) << t << " " << c;
  }
  // The half clear square: green only (the blue weighs nothing), alpha half.
  EXPECT_NEAR(texels[2 * 4 + 1], 255, 6);
  EXPECT_NEAR(texels[2 * 4 + 2], 0, 6);
  EXPECT_NEAR(texels[2 * 4 + 3], 128, 6);
  EXPECT_NEAR(texels[3 * 4 + 1], 255, 6);
  EXPECT_NEAR(texels[3 * 4 + 3], 255, 6);
}

TEST_F(Patch, OneMatchingCallPatchesEveryTextureOfThatContentOnce) {
  const auto atlas = marked_levels(64, 32, 1, 21);
  void* a = object();
  void* b = object();
  void* other = object();
  void* fresh = object();
  void* small = object();
  // The two share their content but differ in the sRGB flag, which must not keep either from
  // matching.
  const uint32_t ida = test::guest_bc7(a, 64, 32, 1, false, atlas);
  const uint32_t idb = test::guest_bc7(b, 64, 32, 1, true, atlas);
  test::guest_bc7(other, 64, 32, 1, false, marked_levels(64, 32, 1, 22));
  test::guest_bc7(fresh, 64, 32, 1, false, atlas, false);  // never uploaded
  test::guest_bc7(small, 32, 32, 1, false, marked_levels(32, 32, 1, 21));
  // The digest is taken over the untiled blocks of the rectangle at (16, 8), 16x8, in a level 64
  // wide. The size of the texture and this digest together decide a match.
  const gfx::Bc7Match match{64, 32, 16, 8, 16, 8, gfx::bc7_rect_digest(atlas[0].data(), 64, 16, 8, 16, 8)};
  const Bytes pixels = solid(16, 8, {255, 255, 0, 255});
  std::vector<uint32_t> seen;
  EXPECT_EQ(gfx::texture_patch_bc7_matching(match, pixels.data(), &seen), 2u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), ida), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), idb), seen.end());
  // The texture of other content is remembered too, so it is not examined again next time. The one
  // never uploaded and the one of another size are left off the list.
  EXPECT_EQ(seen.size(), 3u) << "the two and the other of that size, uploaded";
  EXPECT_NE(test::guest_bc7_level(a, 0), atlas[0]);
  EXPECT_EQ(test::guest_bc7_level(a, 0), test::guest_bc7_level(b, 0));
  EXPECT_EQ(test::guest_bc7_level(fresh, 0), atlas[0]);
  // All three ids are in the list by now, so the search skips them before looking at their
  // content.
  EXPECT_EQ(gfx::texture_patch_bc7_matching(match, pixels.data(), &seen), 0u) << "each texture once";

  // Without an id list the search looks at every texture again; a
  // rectangle of no size patches nothing.
  gfx::Bc7Match none = match;
  none.w = 0;
  EXPECT_EQ(gfx::texture_patch_bc7_matching(none, pixels.data(), nullptr), 0u);
}

TEST_F(Patch, ALevelIsReadAsItsWholeBlocks) {
  void* o = object();
  const auto levels = marked_levels(24, 24, 4, 31);  // 24, 12, 6, 3
  test::guest_bc7(o, 24, 24, 4, false, levels);
  // Filled beforehand to show that a read replaces the vector's content.
  Bytes blocks = {7};
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gfx::texture_read_bc7_level(o, 0, &blocks, &w, &h));
  EXPECT_EQ(blocks, levels[0]);
  EXPECT_EQ(w, 24u);
  // Level 2 is 6x6 and stored as 2 x 2 blocks, but only the first is covered in full, so the
  // reported size is 4x4 and the result 16 bytes.
  ASSERT_TRUE(gfx::texture_read_bc7_level(o, 2, &blocks, &w, &h));
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 4u);
  EXPECT_EQ(blocks, Bytes(levels[2].begin(), levels[2].begin() + 16)) << "6 x 6: one whole block";
  // A 3x3 level has no whole block to give, and below it level 4 does not exist.
  EXPECT_FALSE(gfx::texture_read_bc7_level(o, 3, &blocks, &w, &h)) << "3 x 3";
  EXPECT_FALSE(gfx::texture_read_bc7_level(o, 4, &blocks, &w, &h));
  EXPECT_FALSE(gfx::texture_read_bc7_level(o, 0, nullptr, &w, &h));

  void* tiny = object();
  test::guest_bc7(tiny, 16, 16, 4, false);
  EXPECT_FALSE(gfx::texture_read_bc7_level(tiny, 3, &blocks, &w, &h)) << "2 x 2";
}

TEST_F(Patch, HandlesOfDestroyedOrForeignObjectsAreRejected) {
  void* o = object();
  const uint32_t id = test::guest_bc7(o, 32, 32, 1, true);
  gfx::GuestTexInfo info;
  ASSERT_TRUE(gfx::guest_texture_info(o, &info));
  EXPECT_EQ(info.id, id);
  EXPECT_EQ(info.width, 32u);
  EXPECT_EQ(info.layers, 1u);
  EXPECT_TRUE(info.patchable);
  EXPECT_TRUE(info.srgb);
  const uint64_t before = gfx::texture_registry_count();

  // Destroyed and freed; the game has not overwritten the object's header.
  test::guest_bc7_retire(o);
  EXPECT_EQ(gfx::texture_registry_count(), before - 1);
  const Bytes pixels = solid(8, 8, {1, 1, 1, 255});
  Bytes blocks;
  uint32_t w, h;
  // The 16 bytes are still readable and unchanged, so the header alone cannot show that the object
  // is gone. Each entry point has to find that out for itself.
  EXPECT_FALSE(gfx::guest_texture_info(o, &info));
  EXPECT_FALSE(gfx::texture_patch_bc7(o, 0, 0, 8, 8, pixels.data(), nullptr));
  EXPECT_FALSE(gfx::texture_put_bc7_blocks(o, 0, 0, 8, 8, pixels.data(), 64));
  EXPECT_FALSE(gfx::texture_read_bc7_level(o, 0, &blocks, &w, &h));

  // Another kind of object, or no host object.
  void* other = object();
  test::guest_bc7(other, 32, 32, 1, false);
  auto* header = static_cast<uint8_t*>(other);
  // Byte 12 tells the kind of object. Setting it back to 5 makes the handle good again, which
  // shows that this byte alone caused the refusal.
  header[12] = 4;
  EXPECT_FALSE(gfx::guest_texture_info(other, &info));
  header[12] = 5;
  EXPECT_TRUE(gfx::guest_texture_info(other, &info));
  // The first eight bytes lead to the host object; zero stands for none.
  std::memset(header, 0, 8);
  EXPECT_FALSE(gfx::guest_texture_info(other, &info));
  test::guest_bc7_retire(other);
}

TEST_F(Patch, GameWritesToAnotherRectangleOfTheLevelSurviveThePatches) {
  void* o = object();
  test::guest_bc7(o, 64, 64, 1, false);
  // Where rectangle (32, 32) 16 x 16 lies in the block-linear storage, by
  // the tiler: tile a level that marks it.
  auto* t = test::guest_bc7_texture(o);
  const auto l = zolt::nvn::texture::compute_texture_layout(t->info);
  Bytes marks(l.layout.levels[0].linear_size, 0);
  // In blocks the rectangle is columns 8 to 11 of rows 8 to 11, with 16 blocks to a row, so the
  // first marked byte is (8 * 16 + 8) * 16 = 2176.
  for (uint32_t j = 8; j < 12; ++j) std::fill(marks.begin() + (j * 16 + 8) * 16, marks.begin() + (j * 16 + 12) * 16, 1);
  Bytes tiled(t->storage_size, 0);
  tegra::tile_level(l.desc, l.layout.levels[0], marks.data(), tiled.data());
  std::vector<size_t> theirs;
  for (size_t i = 0; i < tiled.size(); ++i)
    if (tiled[i]) theirs.push_back(i);
  // 16 blocks of 16 bytes: tiling moves the marked bytes about but must neither lose nor repeat
  // any.
  ASSERT_EQ(theirs.size(), 16u * 16);

  std::atomic<bool> done{false};
  std::atomic<uint32_t> lost{0};
  std::thread game([&] {
    uint8_t v = 1;
    auto* bytes = reinterpret_cast<std::atomic<uint8_t>*>(t->storage);
    // Written once before the loop, so that the first check already compares against a value of
    // this thread's own.
    for (size_t i : theirs) bytes[i].store(v, std::memory_order_relaxed);
    while (!done.load()) {
      // No one else has reason to write these bytes, so another value means that a patch put back
      // stale data, as it would by reading the whole level and storing it again. The break counts
      // at most one loss a round.
      for (size_t i : theirs)
        if (bytes[i].load(std::memory_order_relaxed) != v) {
          lost.fetch_add(1);
          break;
        }
      ++v;
      for (size_t i : theirs) bytes[i].store(v, std::memory_order_relaxed);
    }
  });
  const Bytes pixels = solid(16, 16, {10, 200, 30, 255});
  // Patches blocks 0 and 1 of the first two block rows, well away from the other thread's
  // rectangle but in the same level. The many rounds give the two threads a chance to overlap.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(gfx::texture_patch_bc7(o, 0, 0, 8, 8, pixels.data(), nullptr));
  done.store(true);
  game.join();
  EXPECT_EQ(lost.load(), 0u) << "a patch stored bytes outside its rectangle";
}

}  // namespace
