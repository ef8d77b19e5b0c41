// Texture builders, views and textures through their thunks: encodings,
// initialise and its refusals, comparison, view offsets, and CPU texel
// copies checked against GOB addressing worked out here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "front_game_calls.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/texture.h"
#include "nvn/texture/texture_registry.h"

// Regions are written as positional braces, so the field order matters: {5, 3, 0, 20, 10, 1} is a
// 20x10 area at x 5, y 3. The fields are signed, which lets a test pass an origin of -4. Units are
// texels, for compressed formats too.
struct NVNcopyRegion {
  int32_t x, y, z, width, height, depth;
};

namespace zolt::nvn::front {
namespace {

using test_calls::Block;
using test_calls::fill;
using test_calls::Game;
using test_calls::gauge;
using test_calls::Shape;

// Stored as 4x4 texel blocks of 8 bytes, so a row of 32 texels is 8 blocks, or 64 bytes.
constexpr int kBC1 = 65;
// The refusal test expects this size, 0x100000, inside a log line, and derives an offset from it;
// a change here has to be carried into those strings.
constexpr uint64_t kPoolSize = 1 << 20;

// Compares whole names, so "texture_registry_remove" does not also count
// "texture_registry_remove_virtual".
size_t count_calls(const std::vector<texture::detail::TexCall>& calls, const std::string& what) {
  size_t n = 0;
  for (const auto& c : calls) n += c.what == what;
  return n;
}

// The block-linear byte of (x in bytes, y in block rows) of a 2D level.
uint64_t gob_byte(uint64_t xb, uint64_t y, uint64_t columns, uint64_t gob_height) {
  // A GOB is 64 bytes by 8 rows, 512 bytes in all, and a block is a stack of gob_height of them.
  // With 4 columns and 4 GOBs a block, row 40 is in GOB row 5, hence in the second row of blocks,
  // whose first block has index 4.
  const uint64_t block = xb / 64 + columns * (y / 8 / gob_height);
  const uint64_t x = xb % 64, r = y % 8;
  // Whole blocks come first, then the GOB within the block, then the interleaved 16-byte runs
  // within the GOB. For xb 20 and y 3 in block 0: 64 for the row pair, 32 for the second 16 bytes,
  // 16 for the odd row and 4 for the rest give byte 116.
  return block * 512 * gob_height + ((y / 8) % gob_height) * 512 + (x / 32) * 256 + (r / 2) * 64 +
         ((x % 32) / 16) * 32 + (r % 2) * 16 + x % 16;
}

struct TextureTest : ::testing::Test {
  Game g;
  // aligned_alloc wants a size that is a multiple of the alignment: 1 MiB is 16 times 65536. Its
  // memory has to go back through free, hence the deleter.
  std::unique_ptr<uint8_t, decltype(&std::free)> memory{static_cast<uint8_t*>(std::aligned_alloc(65536, kPoolSize)),
                                                         &std::free};
  Block<64> pool;
  Block<128> builder;

  void SetUp() override {
    // aligned_alloc leaves the content undefined, while the tests count nonzero bytes and expect
    // untouched storage to read as zero.
    std::memset(memory.get(), 0, kPoolSize);
    ASSERT_TRUE(g.pool(pool.p(), reinterpret_cast<uint64_t>(memory.get()), kPoolSize));
  }
  // Refills the fixture's one builder and initialises the texture from it, so two calls must not
  // overlap. Without a pool in the last argument the texture goes into the fixture's pool. Success
  // is judged by the low 32 bits of the result.
  bool make(void* texture, const Shape& s, int64_t offset = 0, void* in = nullptr) {
    fill(g, builder.p(), s, in ? in : pool.p(), offset);
    return static_cast<uint32_t>(g("nvnTextureInitialize", {texture, builder.p()})) != 0;
  }
  // The region is taken by value so that a test can pass a braced list; the call gets the address
  // of this copy, which lives until the call returns.
  void write(void* t, void* view, NVNcopyRegion r, const void* data) {
    g("nvnTextureWriteTexels", {t, view, &r, data});
  }
  void read(void* t, void* view, NVNcopyRegion r, void* data) { g("nvnTextureReadTexels", {t, view, &r, data}); }
};

TEST_F(TextureTest, BuilderAndViewEncodings) {
  Block<128> b;
  // Starts from garbage, so a field that the defaults fail to set shows up in the getters below.
  std::memset(b.bytes, 0xEE, sizeof b.bytes);
  g("nvnTextureBuilderSetDefaults", {b.p()});
  EXPECT_EQ(g("nvnTextureBuilderGetTarget", {b.p()}), 1u);
  EXPECT_EQ(g("nvnTextureBuilderGetLevels", {b.p()}), 1u);
  EXPECT_EQ(g("nvnTextureBuilderGetDepth", {b.p()}), 0u);
  int32_t sw[4] = {};
  g("nvnTextureBuilderGetSwizzle", {b.p(), &sw[0], &sw[1], &sw[2], &sw[3]});
  // Folds the four components into one decimal number: 2, 3, 4, 5 becomes 2345.
  EXPECT_EQ(sw[0] * 1000 + sw[1] * 100 + sw[2] * 10 + sw[3], 2345);
  g("nvnTextureBuilderSetSize2D", {b.p(), 64, 32});
  EXPECT_EQ(g("nvnTextureBuilderGetDepth", {b.p()}), 1u);
  // The height of 32 set just before must be replaced by 1, not left over from the 2D size.
  g("nvnTextureBuilderSetSize1D", {b.p(), 16});
  EXPECT_EQ(g("nvnTextureBuilderGetHeight", {b.p()}), 1u);
  EXPECT_EQ(g("nvnTextureBuilderGetDepth", {b.p()}), 1u);
  // A value the getter cannot return here by chance: reading 0 afterwards proves that it writes
  // the output even when it returns 0.
  uint32_t layout = 99;
  g("nvnTextureBuilderSetPackagedTextureLayout", {b.p(), nullptr});
  EXPECT_EQ(g("nvnTextureBuilderGetPackagedTextureLayout", {b.p(), &layout}), 0u);
  EXPECT_EQ(layout, 0u);
  // The first two bytes read as little-endian give 0xF234, of which the low 12 bits, 0x234, are
  // kept. The nines must have no influence.
  const uint8_t packed[8] = {0x34, 0xF2, 9, 9, 9, 9, 9, 9};
  g("nvnTextureBuilderSetPackagedTextureLayout", {b.p(), packed});
  EXPECT_EQ(g("nvnTextureBuilderGetPackagedTextureLayout", {b.p(), &layout}), 1u);
  EXPECT_EQ(layout, 0x234u);
  g("nvnTextureBuilderSetStorage", {b.p(), pool.p(), 0x400});
  EXPECT_EQ(g("nvnTextureBuilderGetMemoryPool", {b.p()}), reinterpret_cast<uint64_t>(pool.p()));
  EXPECT_EQ(g("nvnTextureBuilderGetMemoryOffset", {b.p()}), 0x400u);
  EXPECT_EQ(g("nvnTextureBuilderGetViewOffset", {b.p(), nullptr}), 0u);

  Block<16> v, w;
  std::memset(v.bytes, 0xFF, 16);
  g("nvnTextureViewSetDefaults", {v.p()});
  for (uint8_t byte : v.bytes) EXPECT_EQ(byte, 0);
  g("nvnTextureViewSetFormat", {v.p(), 37});
  int32_t value = -1;
  EXPECT_EQ(g("nvnTextureViewGetFormat", {v.p(), &value}), 1u);
  EXPECT_EQ(value, 37);
  // The target was not set on this view: the getter returns 0 and still overwrites the 37 left in
  // value by the call before.
  EXPECT_EQ(g("nvnTextureViewGetTarget", {v.p(), &value}), 0u);
  EXPECT_EQ(value, 0);
  g("nvnTextureViewSetLevels", {v.p(), 1, -2});
  int32_t base = 0, count = 0;
  EXPECT_EQ(g("nvnTextureViewGetLevels", {v.p(), &base, &count}), 1u);
  EXPECT_EQ(count, -2);  // sign-extended
  g("nvnTextureViewSetDefaults", {w.p()});
  w.bytes[11] = 0xF0;  // bits 12-15 of the swizzle word, and byte 15
  w.bytes[15] = 0xAA;
  g("nvnTextureViewSetLevels", {w.p(), 1, -2});
  g("nvnTextureViewSetFormat", {w.p(), 37});
  // The stray bits planted above must be gone once levels and format are set, as the comparison
  // with v expects equal views.
  EXPECT_EQ(w.bytes[11], 0);
  EXPECT_EQ(w.bytes[15], 0);
  EXPECT_EQ(g("nvnTextureViewCompare", {v.p(), w.p()}), 1u);  // same calls, other order
  // 13 is 1101 in binary and its low three bits are 5. With a swizzle set on w alone, the two
  // views no longer compare equal.
  g("nvnTextureViewSetSwizzle", {w.p(), 13, 3, 4, 5});
  EXPECT_EQ(g("nvnTextureViewGetSwizzle", {w.p(), &sw[0], &sw[1], &sw[2], &sw[3]}), 1u);
  EXPECT_EQ(sw[0], 5);  // low 3 bits
  EXPECT_EQ(g("nvnTextureViewCompare", {v.p(), w.p()}), 0u);
}

TEST_F(TextureTest, InitialiseRefusalsReplacementAndFinalise) {
  test::LogCapture log;
  texture::detail::tex_calls_record(true);
  Block<64> t, other;
  // The gauges are read before the first texture and later checked as differences, so textures
  // counted earlier do not matter.
  const int64_t live = gauge("nvn.textures"), created = gauge("nvn.textures_created");
  // Asks for 20 levels, but 16x16 has 5: 16, 8, 4, 2 and 1. The request is clamped, not refused.
  ASSERT_TRUE(make(t.p(), {.width = 16, .height = 16, .levels = 20}, 0x1000));
  EXPECT_EQ(g("nvnTextureGetLevels", {t.p()}), 5u);
  // Level 0 is 16 rows of 64 bytes, two GOBs or 1024 bytes; the four smaller levels take one
  // 512-byte GOB each, 3072 bytes in total.
  EXPECT_EQ(g("nvnTextureGetStorageSize", {t.p()}), 1024u + 4 * 512);
  EXPECT_EQ(g("nvnTextureGetTextureAddress", {t.p()}), reinterpret_cast<uint64_t>(memory.get()) + 0x1000);
  EXPECT_EQ(g("nvnTextureGetMemoryOffset", {t.p()}), 0x1000u);
  gpu::Texture* first = gpu::live<gpu::Texture>(t.p());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->storage, memory.get() + 0x1000);
  EXPECT_EQ(first->block_height, 2u);
  // A reference of the test's own keeps the first texture alive after it is replaced, so its
  // finalized flag and refcount can still be read below.
  gpu::Ref<gpu::Texture> held = gpu::Ref<gpu::Texture>::share(first);

  // Storage past the pool's end: refused with two lines, the old texture kept.
  for (int i = 0; i < 20; ++i) {
    // 256x256 texels of 4 bytes need 0x40000 bytes, and only 0x100 are left at this offset. Twenty
    // attempts go past the log limit, so each message is counted 16 times.
    EXPECT_FALSE(make(t.p(), {.width = 256, .height = 256}, kPoolSize - 0x100));
  }
  EXPECT_EQ(gpu::live<gpu::Texture>(t.p()), first);
  EXPECT_EQ(log.count("nvnTextureInitialize: storage 0x40000 at offset 0xfff00, pool size 0x100000"), 16u);
  EXPECT_EQ(log.count("storage does not fit in the pool (target 1, format 37, 256x256x1, offset 1048320): texture "
                      "not created"),
            16u);
  // Format 0 and a block that was not set up as a pool are both refused, and the target block
  // still reads as having no levels.
  EXPECT_FALSE(make(other.p(), {.format = 0}));
  Block<64> not_a_pool;
  EXPECT_FALSE(make(other.p(), {}, 0, not_a_pool.p()));
  EXPECT_EQ(log.count("no layout for this target/format/size"), 0u);  // the shared limit is spent
  EXPECT_EQ(g("nvnTextureGetLevels", {other.p()}), 0u);

  // A second initialise replaces the texture without counting it twice.
  texture::detail::tex_calls_take();
  ASSERT_TRUE(make(t.p(), {.width = 32, .height = 32}, 0x2000));
  EXPECT_EQ(gauge("nvn.textures"), live + 1);
  // Two textures were created and one replaced the other, so the live gauge is up by one and this
  // one by two. The refused attempts count in neither.
  EXPECT_EQ(gauge("nvn.textures_created"), created + 2);
  EXPECT_EQ(first->finalized.load(), 1);
  EXPECT_EQ(held->refcount.load(), 1);  // the header let it go
  const auto calls = texture::detail::tex_calls_take();
  EXPECT_EQ(count_calls(calls, "texture_registry_remove"), 1u);
  EXPECT_EQ(count_calls(calls, "release_texture_gpu"), 1u);
  EXPECT_EQ(count_calls(calls, "texture_registry_add"), 1u);
  EXPECT_GT(g("nvnTextureGetDebugID", {t.p()}), static_cast<uint64_t>(first->id));

  g("nvnTextureFinalize", {t.p()});
  EXPECT_EQ(gauge("nvn.textures"), live);
  // Finalise clears the start of the guest block, so the block no longer refers to a texture.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t.bytes[i], 0) << i;
  texture::detail::tex_calls_record(false);
}

TEST_F(TextureTest, AVirtualPoolHoldsNoHostStorage) {
  texture::detail::tex_calls_record(true);
  Block<64> vpool, t;
  ASSERT_TRUE(g.pool(vpool.p(), 0, 0x1000, 0x200));
  // The texture needs 0x40000 bytes from offset 0x800 of a 0x1000-byte pool. An ordinary pool
  // refuses that; with no host memory behind the pool the size is not enforced.
  ASSERT_TRUE(make(t.p(), {.width = 256, .height = 256}, 0x800, vpool.p()));  // past its size: fine
  gpu::Texture* tex = gpu::live<gpu::Texture>(t.p());
  EXPECT_EQ(tex->storage, nullptr);
  // With no storage pointer to go by, the texture keeps the pool itself and the offset.
  EXPECT_EQ(tex->held_pool.get(), gpu::live<gpu::MemoryPool>(vpool.p()));
  EXPECT_EQ(tex->held_offset, 0x800u);
  texture::detail::tex_calls_take();
  const uint32_t texel = 0x01020304;
  // There is no host memory to write to, so the texels are dropped and the texture must not be
  // marked dirty.
  write(t.p(), nullptr, {0, 0, 0, 1, 1, 1}, &texel);
  EXPECT_EQ(count_calls(texture::detail::tex_calls_take(), "mark_texture_cpu_dirty"), 0u);
  g("nvnTextureFinalize", {t.p()});
  EXPECT_EQ(count_calls(texture::detail::tex_calls_take(), "texture_registry_remove_virtual"), 1u);
  texture::detail::tex_calls_record(false);
}


// Flush tells the pipeline the CPU wrote the texture; invalidate asks for
// the GPU's content back: everything without a view, else the view's level
// with all its layers. Neither reads the region.
TEST_F(TextureTest, FlushMarksTheTextureWrittenAndInvalidateAsksForTheViewsLevel) {
  texture::detail::tex_calls_record(true);
  Block<64> t, vpool, vt;
  // Levels 0 and 1 and layers 0 to 2 exist, so level 2 and layer 3 in the table below are the
  // first ones out of range.
  ASSERT_TRUE(make(t.p(), {.target = 4, .width = 32, .height = 32, .depth = 3, .levels = 2}, 0x10000));
  ASSERT_TRUE(g.pool(vpool.p(), 0, 0x100000, 0x200));
  ASSERT_TRUE(make(vt.p(), {.width = 32, .height = 32}, 0, vpool.p()));
  gpu::Texture* tex = gpu::live<gpu::Texture>(t.p());
  Block<64> not_a_texture;
  texture::detail::tex_calls_take();

  // Cleared first, so that the 1 read afterwards can only come from the flush.
  tex->cpu_written.store(0);
  g("nvnTextureFlushTexels", {t.p(), nullptr, nullptr});
  EXPECT_EQ(tex->cpu_written.load(), 1);
  g("nvnTextureFlushTexels", {vt.p(), nullptr, nullptr});  // no host storage
  g("nvnTextureFlushTexels", {not_a_texture.p(), nullptr, nullptr});
  std::vector<texture::detail::TexCall> calls = texture::detail::tex_calls_take();
  ASSERT_EQ(count_calls(calls, "mark_texture_cpu_dirty"), 1u);
  for (const auto& c : calls) {
    if (c.what == "mark_texture_cpu_dirty") {
      EXPECT_EQ(c.object, tex);
    }
  }

  // A download's levels and layers: first << 32 | count, with -1 for "all".
  constexpr int64_t kAll = 0xFFFFFFFF;
  // A null view asks for all levels, but an empty view means level 0 alone, encoded as 0 << 32 | 1
  // = 1. Level 1 becomes 0x100000001. The layers stay at "all" even where the view names layer 2;
  // a level or layer out of range asks for nothing.
  struct Case {
    const char* name;
    int base_level, first_layer;  // -1: not set on the view
    bool view, downloads;
    int64_t levels, layers;
  } cases[] = {
      {"no view", -1, -1, false, true, kAll, kAll},
      {"an empty view", -1, -1, true, true, 1, kAll},
      {"level 1, layer 2", 1, 2, true, true, (int64_t{1} << 32) | 1, kAll},
      {"a level past the layout", 2, -1, true, false, 0, 0},
      {"a layer past the layout", -1, 3, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    Block<16> view;
    g("nvnTextureViewSetDefaults", {view.p()});
    if (c.base_level >= 0) g("nvnTextureViewSetLevels", {view.p(), c.base_level, 1});
    if (c.first_layer >= 0) g("nvnTextureViewSetLayers", {view.p(), c.first_layer, 1});
    // Far larger than the 32x32 texture, so a bounds check on the region would show up as a
    // missing download.
    const NVNcopyRegion region{0, 0, 0, 1000, 1000, 1};  // not read
    g("nvnTextureInvalidateTexels", {t.p(), c.view ? view.p() : nullptr, &region});
    calls = texture::detail::tex_calls_take();
    ASSERT_EQ(count_calls(calls, "download_texture"), c.downloads ? 1u : 0u) << c.name;
    for (const auto& call : calls) {
      if (call.what != "download_texture") continue;
      EXPECT_EQ(call.object, tex) << c.name;
      EXPECT_EQ(call.c, c.levels) << c.name;
      EXPECT_EQ(call.d, c.layers) << c.name;
    }
  }
  g("nvnTextureInvalidateTexels", {vt.p(), nullptr, nullptr});
  g("nvnTextureInvalidateTexels", {not_a_texture.p(), nullptr, nullptr});
  EXPECT_EQ(count_calls(texture::detail::tex_calls_take(), "download_texture"), 0u);
  texture::detail::tex_calls_record(false);
}
TEST_F(TextureTest, CompareAndViewOffsets) {
  Block<64> a, b, c;
  ASSERT_TRUE(make(a.p(), {.width = 32, .height = 32}, 0x4000));
  ASSERT_TRUE(make(b.p(), {.width = 32, .height = 32}, 0x4000));
  ASSERT_TRUE(make(c.p(), {.width = 32, .height = 32}, 0x8000));
  // Two distinct textures with the same shape and place compare equal, so identity is not what
  // counts; a different offset alone makes them differ.
  EXPECT_EQ(g("nvnTextureCompare", {a.p(), b.p()}), 1u);
  EXPECT_EQ(g("nvnTextureCompare", {a.p(), a.p()}), 1u);
  EXPECT_EQ(g("nvnTextureCompare", {a.p(), c.p()}), 0u);
  EXPECT_EQ(g("nvnTextureCompare", {nullptr, nullptr}), 1u);
  EXPECT_EQ(g("nvnTextureCompare", {a.p(), nullptr}), 0u);

  // A 16x16 2D array of 3 layers and 2 levels: level 1 (8 rows, one GOB)
  // follows level 0 (1024 bytes); layers 2048 apart.
  Block<64> arr;
  // One layer is 1024 + 512 = 1536 bytes, rounded up to whole 1024-byte blocks, which gives the
  // 2048 between layers.
  ASSERT_TRUE(make(arr.p(), {.target = 4, .depth = 3, .levels = 2}, 0x10000));
  Block<16> v;
  g("nvnTextureViewSetDefaults", {v.p()});
  g("nvnTextureViewSetLevels", {v.p(), 1, 1});
  g("nvnTextureViewSetLayers", {v.p(), 2, 1});
  EXPECT_EQ(g("nvnTextureGetViewOffset", {arr.p(), v.p()}), 1024u + 2 * 2048);
  // Levels count from 0, so level 2 of a two-level texture does not exist and the offset comes
  // back as 0.
  g("nvnTextureViewSetLevels", {v.p(), 2, 1});  // the level count itself
  EXPECT_EQ(g("nvnTextureGetViewOffset", {arr.p(), v.p()}), 0u);
  Block<64> linear;
  ASSERT_TRUE(make(linear.p(), {.target = 4, .width = 10, .height = 6, .depth = 2, .flags = 0x10}, 0x20000));
  g("nvnTextureViewSetDefaults", {v.p()});
  g("nvnTextureViewSetLayers", {v.p(), 1, 1});
  // A row is 10 texels of 4 bytes, padded from 40 to 64 bytes; six such rows make one layer, so
  // layer 1 starts at 384.
  EXPECT_EQ(g("nvnTextureGetViewOffset", {linear.p(), v.p()}), 6u * 64);
}

TEST_F(TextureTest, TexelsRoundTripThroughBlockLinearStorage) {
  texture::detail::tex_calls_record(true);
  Block<64> t;
  ASSERT_TRUE(make(t.p(), {.width = 64, .height = 40, .levels = 2}, 0x10000));
  uint8_t* storage = memory.get() + 0x10000;
  std::mt19937 rng(3);
  std::vector<uint8_t> src(20 * 10 * 4), back(src.size());
  // Values run from 1 to 255, never 0, so a nonzero byte in the zeroed storage is a written one.
  // The fixed seed repeats the same data on each run.
  for (auto& v : src) v = static_cast<uint8_t>(1 + rng() % 255);
  write(t.p(), nullptr, {5, 3, 0, 20, 10, 1}, src.data());
  // 40 rows: H' = 60, so 4 GOBs a block; 256 bytes a row are 4 GOB columns.
  size_t nonzero = 0;
  // 8192 bytes are the first row of blocks: 4 columns of 4 GOBs of 512. The region covers rows 3
  // to 12 and so lies within it. A count of 800 means that nothing beside the region was written
  // there.
  for (size_t i = 0; i < 8192; ++i) nonzero += storage[i] != 0;
  EXPECT_EQ(nonzero, src.size());
  for (uint64_t y = 0; y < 10; ++y) {
    for (uint64_t xb = 0; xb < 80; ++xb) {
      // The region spans bytes 20 to 99 of a row and rows 3 to 12, so it crosses a GOB boundary in
      // both directions.
      ASSERT_EQ(storage[gob_byte(5 * 4 + xb, 3 + y, 4, 4)], src[y * 80 + xb]) << xb << "," << y;
    }
  }
  read(t.p(), nullptr, {5, 3, 0, 20, 10, 1}, back.data());
  EXPECT_EQ(back, src);
  const auto calls = texture::detail::tex_calls_take();
  EXPECT_EQ(count_calls(calls, "mark_texture_cpu_dirty"), 1u);
  EXPECT_EQ(count_calls(calls, "download_texture"), 1u);

  // Level 1 through a view, with strided rows.
  Block<16> v;
  g("nvnTextureViewSetDefaults", {v.p()});
  g("nvnTextureViewSetLevels", {v.p(), 1, 1});
  // Level 1 is 32x20. A row of 25 texels uses 100 of the 200 bytes, and the rest is the gap
  // checked below.
  std::vector<uint8_t> rows(20 * 200), out(20 * 200);
  for (auto& x : rows) x = static_cast<uint8_t>(rng());
  NVNcopyRegion r{0, 0, 0, 25, 20, 1};
  g("nvnTextureWriteTexelsStrided", {t.p(), v.p(), &r, rows.data(), 200, 0});  // rows 200 bytes apart
  g("nvnTextureReadTexelsStrided", {t.p(), v.p(), &r, out.data(), 200, 0});
  for (int y = 0; y < 20; ++y) EXPECT_EQ(std::memcmp(out.data() + 200 * y, rows.data() + 200 * y, 100), 0) << y;
  // The buffer starts out zeroed, and byte 100 is the first one after the texels of row 0.
  EXPECT_EQ(out[100], 0);  // the gaps between rows are not written
  read(t.p(), nullptr, {5, 3, 0, 20, 10, 1}, back.data());
  EXPECT_EQ(back, src);  // level 0 untouched
  texture::detail::tex_calls_record(false);
}

TEST_F(TextureTest, CompressedTexelsKeepToTheBlockGridAndTheEdge) {
  Block<64> t;
  ASSERT_TRUE(make(t.p(), {.width = 32, .height = 32, .format = kBC1}, 0x10000));
  uint8_t* storage = memory.get() + 0x10000;
  uint8_t blocks[32];  // 2x2 BC1 blocks of 8 bytes
  for (int i = 0; i < 32; ++i) blocks[i] = static_cast<uint8_t>(i + 1);
  // The region is in texels: x 4, y 8 is block column 1, block row 2, and 8x8 texels are 2x2
  // blocks.
  write(t.p(), nullptr, {4, 8, 0, 8, 8, 1}, blocks);
  // 8 block rows of 64 bytes: one GOB.
  for (int by = 0; by < 2; ++by) {
    // Column 1 starts at byte 8, and a source row holds two blocks, 16 bytes.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(storage[gob_byte(8 + i, 2 + by, 1, 1)], blocks[by * 16 + i]);
  }
  uint8_t back[32] = {};
  read(t.p(), nullptr, {4, 8, 0, 8, 8, 1}, back);
  EXPECT_EQ(std::memcmp(back, blocks, 32), 0);

  // Taken after the valid write, so the comparison at the end shows that none of the five bad
  // calls changed the blocks already there.
  std::vector<uint8_t> before(storage, storage + 512);
  uint8_t other[64];
  std::memset(other, 0x99, sizeof other);
  write(t.p(), nullptr, {2, 0, 0, 4, 4, 1}, other);    // x off the block grid
  write(t.p(), nullptr, {28, 0, 0, 8, 4, 1}, other);   // one block past the edge
  write(t.p(), nullptr, {0, 0, 0, 33, 4, 1}, other);   // one texel past it
  write(t.p(), nullptr, {-4, 0, 0, 4, 4, 1}, other);
  write(t.p(), nullptr, {0, 0, 0, 4, 4, 1}, nullptr);
  EXPECT_EQ(std::memcmp(before.data(), storage, 512), 0);
}

TEST_F(TextureTest, OneDimensionalTexturesHaveOneRowWhateverTheBuilderHeight) {
  for (const uint32_t flags : {0u, 0x10u}) {
    SCOPED_TRACE(flags ? "pitch-linear" : "block-linear");
    // Both passes put their texture at offset 0, so the texels of the first must be cleared before
    // the second looks for zeros.
    std::memset(memory.get(), 0, 0x10000);
    Block<64> t;
    ASSERT_TRUE(make(t.p(), {.target = 0, .width = 16, .height = 5, .flags = flags}, 0));
    const uint64_t size = g("nvnTextureGetStorageSize", {t.p()});
    uint32_t row[16];
    for (int i = 0; i < 16; ++i) row[i] = 0xC0DE0000u + i;
    // Row 3 would fit the builder's height of 5, but a 1D texture has one row, so the write must
    // be dropped whole.
    write(t.p(), nullptr, {0, 3, 0, 16, 1, 1}, row);  // a row the storage does not have
    for (uint64_t i = 0; i < 0x10000; ++i) ASSERT_EQ(memory.get()[i], 0) << i;
    write(t.p(), nullptr, {0, 0, 0, 16, 1, 1}, row);
    uint32_t back[16] = {};
    read(t.p(), nullptr, {0, 0, 0, 16, 1, 1}, back);
    EXPECT_EQ(std::memcmp(back, row, sizeof row), 0);
    // The valid write must also stay within the storage size that the texture itself reports.
    for (uint64_t i = size; i < 0x10000; ++i) ASSERT_EQ(memory.get()[i], 0) << i;
  }
}

TEST_F(TextureTest, PitchLinearTexelsUseTheRowPitch) {
  Block<64> t;
  ASSERT_TRUE(make(t.p(), {.width = 10, .height = 6, .flags = 0x10}, 0x20000));
  uint8_t* storage = memory.get() + 0x20000;
  uint32_t texels[12];
  for (int i = 0; i < 12; ++i) texels[i] = 0xA0000000u + i;
  write(t.p(), nullptr, {2, 1, 0, 4, 3, 1}, texels);
  for (int y = 0; y < 3; ++y) {
    // x 2 is 8 bytes into the row and the region starts at row 1, so its first texel is at 64 + 8
    // = 72. Four texels are 16 bytes.
    EXPECT_EQ(std::memcmp(storage + (1 + y) * 64 + 8, texels + 4 * y, 16), 0) << y;  // pitch 40 rounded to 64
  }
}

// The strips are 32 texels wide, 128 bytes or two GOB columns, so the threads share the texture
// but no GOB. A lost strip means that one writer's copy disturbed another's.
TEST_F(TextureTest, EightWritersOfOneLevelAllSurvive) {
  Block<64> t;
  ASSERT_TRUE(make(t.p(), {.width = 256, .height = 256}, 0));
  constexpr int kThreads = 8, kRounds = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Game mine;  // each game thread has its own context
      std::vector<uint32_t> strip(32 * 256);
      for (int round = 0; round < kRounds; ++round) {
        // Holds writer and round in one value: writer 3 in its last round, 23, writes 0x317.
        std::fill(strip.begin(), strip.end(), static_cast<uint32_t>(i << 8 | round));
        NVNcopyRegion r{32 * i, 0, 0, 32, 256, 1};
        mine("nvnTextureWriteTexels", {t.p(), nullptr, &r, strip.data()});
      }
    });
  }
  // The read must wait for all the writers, since it expects the values of their last round.
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all(256 * 256);
  read(t.p(), nullptr, {0, 0, 0, 256, 256, 1}, all.data());
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // x / 32 gives the writer of a column: x 100 belongs to writer 3 and must read 0x317. An
      // older round or a foreign strip would show up here with its coordinates.
      ASSERT_EQ(all[y * 256 + x], static_cast<uint32_t>((x / 32) << 8 | (kRounds - 1))) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace zolt::nvn::front
