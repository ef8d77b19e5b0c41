// Sparse textures through the sparse-device seam: images made with their
// always-resident parts bound, tiles bound and uploaded as the game writes
// them, and the binds before a copy. The image behind the seam is an
// ordinary lavapipe image, so uploaded texels are read back and compared
// with the source image the guest tiles were made from.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "astc_blocks.h"
#include "bc7_reference.h"
#include "core/config.h"
#include "guest/kit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/texture/tex_sparse.h"
#include "nvn/texture/tex_upload.h"
#include "sparse_fake.h"
#include "tex_fixture.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;
using gpu::Ref;
using gpu::Texture;
using sparsetest::FakeSparse;

// Every offset in these tests counts in units of this 64 KiB tile. A 2 MiB pool is therefore 32
// tiles, and 9 * kTile is the first byte of tile 9.
constexpr uint64_t kTile = 65536;
constexpr uint64_t kMiB = 1ull << 20;
constexpr int kAstc8x8 = 128;

// The same seed gives the same bytes on each run, so a test that needs old and new content to
// differ passes two seeds. Setting the low bit makes every byte odd, which also keeps the values
// apart from the zeros that unmapped and skipped tiles read as.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng() | 1);  // never a zero tile
  return v;
}

// A virtual pool over host memory of its own; a tile can be mapped
// anywhere in it, or left unmapped.
struct Guest {
  // Two pools are made: one owns an address range inside `memory`, the other is virtual and has
  // only a size until map() gives it mappings. `memory` is declared before the two references, so
  // it is destroyed after they are released.
  explicit Guest(uint64_t size) : memory(size) {
    physical = Ref<gpu::MemoryPool>::adopt(new gpu::MemoryPool);
    physical->storage = reinterpret_cast<uint64_t>(memory.data());
    physical->size = size;
    pool = Ref<gpu::MemoryPool>::adopt(new gpu::MemoryPool);
    pool->is_virtual = 1;
    pool->flags = gpu::kPoolFlagVirtual;
    pool->size = size;
  }
  // Appends without checking for overlaps and tells no texture about the change. A test that
  // changes mappings after an upload must clear the old ones and call virtual_textures_remapped
  // itself. The tests add mappings in rising pool offset.
  void map(uint64_t offset, uint64_t size, uint64_t physical_offset) {
    std::lock_guard hold(pool->mapping_lock);
    pool->mappings.push_back({offset, size, Ref<gpu::MemoryPool>::share(physical.get()), physical_offset});
  }
  // Takes an offset in the backing memory, not in the virtual pool. The two agree only where a
  // tile is mapped to its own offset; the shared page in the filler tests sits at 2 MiB here,
  // though the pool shows it at tile 20 and others.
  uint8_t* at(uint64_t physical_offset) { return memory.data() + physical_offset; }

  textest::Memory memory;
  Ref<gpu::MemoryPool> physical, pool;
};

zolt::nvn::gpu::TextureBuilderInfo rgba(int width, int height) { return textest::info2d(width, height); }

class SparseTest : public textest::TexTest {
 protected:
  // The two sparse feature flags are forced on, whatever the machine has, because the fake stands
  // in for the device. Bringing the renderer up is left to start(), so a test can first set the
  // fake's failure switches or its mip tail.
  void SetUp() override {
    TexTest::SetUp();
    zolt::config_clear();
    texture::detail::reset_upload_for_tests();
    texture::detail::reset_sparse_for_tests();
    saved_binding_ = dev().sparse_binding;
    saved_2d_ = dev().sparse_image2d;
    dev().sparse_binding = dev().sparse_image2d = true;
    fake_ = std::make_unique<FakeSparse>(dev());
    texture::detail::set_sparse_device(fake_.get());
  }
  // The base teardown runs while the fake is still installed and guest memory still exists. The
  // seam is then cleared before the fake is destroyed, so it never holds a dangling pointer, and
  // the device gets back the flags it had before the test.
  void TearDown() override {
    TexTest::TearDown();
    texture::detail::set_sparse_device(nullptr);
    fake_.reset();
    dev().sparse_binding = saved_binding_;
    dev().sparse_image2d = saved_2d_;
    guests_.clear();
    zolt::config_clear();
    texture::detail::reset_sparse_for_tests();
  }
  // The limit of 1 MB puts the 2 MiB textures used here over the threshold, so they need a sparse
  // image. The pairs are applied afterwards and can override it, and all of them are set before
  // the bring-up.
  void start(std::initializer_list<std::pair<const char*, const char*>> kv = {}) {
    zolt::config_set("nvn", "sparse_image_max_mb", "1");
    for (const auto& [k, v] : kv) zolt::config_set("nvn", k, v);
    bring_up();
  }
  // Each Guest is held by pointer, so the returned reference, and the host addresses taken from
  // it, stay valid when the vector grows.
  Guest& guest(uint64_t size) { return *guests_.emplace_back(std::make_unique<Guest>(size)); }
  // A texture over the whole of `g`'s pool whose storage holds `linear`
  // tiled, where `g` maps it.
  Texture* texture(Guest& g, const zolt::nvn::gpu::TextureBuilderInfo& info, const std::vector<uint8_t>& linear) {
    // The tiled bytes go to physical offset 0 onwards, whatever the pool maps. A tile mapped to
    // its own offset therefore shows its part of `linear`, a tile mapped elsewhere shows what the
    // test puts there, and an unmapped tile's bytes are in memory but out of the texture's reach.
    const texture::TexLayout l = texture::compute_texture_layout(info);
    EXPECT_TRUE(l.valid);
    std::vector<uint8_t> tiled(l.storage_size);
    EXPECT_TRUE(tegra::tile(l.desc, l.layout, linear.data(), tiled.data()));
    EXPECT_LE(l.storage_size, g.memory.size());
    std::memcpy(g.at(0), tiled.data(), tiled.size());
    return keep(textest::make_texture(info, nullptr, g.pool.get(), 0));
  }
  // One call is one upload round in a frame of its own. Tests count on this when they set a budget
  // per frame or make exactly one bind submission fail.
  void use(Texture* t) {
    on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
  }
  // `bytes` must cover the whole level over all its layers, in the format of the image and not of
  // the guest: 1024x512 RGBA8 is 2 MiB, and so is 2048x1024 BC7 (512 * 256 blocks of 16 bytes).
  // The result is a copy, so it outlives the readback buffer.
  std::vector<uint8_t> read_level(Texture* t, uint32_t level, uint64_t bytes) {
    textest::Readback rb(dev(), bytes);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      rb.record(f.cmd, texture::tex_image(t), texture::tex_aspect(t), level, texture::tex_image_extent(t, level),
                texture::tex_layers(t));
    });
    const uint8_t* p = rb.bytes();
    return {p, p + bytes};
  }
  // The reference is to the live state, so each call sees the counters as they are now. With no
  // sparse state the check fails but the test goes on with an empty state instead of a null
  // pointer.
  const texture::SparseState& state(Texture* t) {
    const texture::SparseState* s = t->gpu ? texture::detail::sparse_state(*t->gpu) : nullptr;
    EXPECT_NE(s, nullptr);
    static const texture::SparseState none;
    return s ? *s : none;
  }
  // What fresh device memory might hold, in every byte of a BC7 image.
  void fill_junk(Texture* t, uint32_t width, uint32_t height) {
    // For 2048x1024 this is 512 * 256 blocks of 16 bytes, 2 MiB. The fill value is 0xff so that a
    // part of a bound block that no upload reached cannot pass for zeros.
    const uint64_t bytes = uint64_t{width / 4} * (height / 4) * 16;
    zolt::gfx::Buffer junk{};
    ASSERT_EQ(dev().create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, zolt::gfx::MemoryUse::Upload, &junk,
                                  "test junk"),
              VK_SUCCESS);
    std::memset(junk.mapped, 0xff, bytes);
    dev().flush_buffer(junk);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkBufferImageCopy r{};
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      r.imageExtent = {width, height, 1};
      vkCmdCopyBufferToImage(f.cmd, junk.buffer, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    });
    dev().destroy_buffer(junk);
  }
  // pipe_list is flat, with two entries to a range, hence the halving. The lock is needed because
  // the list is shared with the code that records CPU writes.
  size_t pending_ranges(Texture* t) {
    std::lock_guard hold(t->pipe_mutex);
    return t->pipe_list.size() / 2;
  }

  std::unique_ptr<FakeSparse> fake_;
  std::vector<std::unique_ptr<Guest>> guests_;
  bool saved_binding_ = false, saved_2d_ = false;
};

// The 1024x512 RGBA8 texture most tests use: 32 tiles of 128x128 texels,
// eight to a row; tile i starts at byte i * 64 KiB.
constexpr int kW = 1024, kH = 512;
constexpr uint32_t kTiles = 32;

// Texel position of a tile's top left corner in level 0. Tile 13 is column 5 of row 1, so it
// starts at x 640, y 128, the place that binds_at is asked about.
struct TileXY {
  uint32_t x, y;
};
TileXY tile_xy(uint32_t i) { return {i % 8 * 128, i / 8 * 128}; }
// The key takes the row before the column, the opposite order to tile_xy: tile 13 gives row 1,
// column 5. The two zeros select the first level and layer.
uint64_t tile_key(uint32_t i) { return texture::sparse_tile_key(0, 0, i / 8, i % 8); }

// Whether the 128x128 rectangle of tile i in an RGBA8 image of width kW
// equals the reference's.
bool tile_equals(const std::vector<uint8_t>& image, const std::vector<uint8_t>& ref, uint32_t i) {
  const TileXY p = tile_xy(i);
  // A tile's row is 128 texels of 4 bytes, 512 bytes, and image rows are 4096 bytes apart. Tile 9
  // starts at byte (128 * 1024 + 128) * 4 = 524800. Both buffers must hold the full 2 MiB level.
  for (uint32_t y = p.y; y < p.y + 128; ++y)
    if (std::memcmp(image.data() + (uint64_t{y} * kW + p.x) * 4, ref.data() + (uint64_t{y} * kW + p.x) * 4, 512))
      return false;
  return true;
}

// --- the guest's tiles -------------------------------------------------------

texture::TexLayout one_level(uint32_t bytes, uint32_t blocks_x, uint32_t blocks_y, uint32_t gob_height,
                        uint64_t tiled_offset, uint64_t layer_stride, uint32_t gob_depth = 1) {
  // The layout is filled in by hand and marked valid, because the cases need strides, offsets and
  // widths chosen freely. Sizes are not rounded up to whole GOBs: 128x128 at 4 bytes gives exactly
  // 65536, while 130 wide gives 66560.
  texture::TexLayout l;
  l.desc.bytes_per_block = bytes;
  l.desc.block_width = l.desc.block_height = 1;
  tegra::LevelLayout v;
  v.blocks_x = blocks_x;
  v.blocks_y = blocks_y;
  v.width = blocks_x;
  v.height = blocks_y;
  v.gob_height = gob_height;
  v.gob_depth = gob_depth;
  v.tiled_offset = tiled_offset;
  v.tiled_size = uint64_t{blocks_x} * bytes * blocks_y * gob_depth;
  l.layout.levels.push_back(v);
  l.layout.layer_stride = layer_stride;
  l.layout.valid = true;
  return l;
}

TEST(SparseLayout, LevelsFollowTheGuestsTilesOnlyWhenTheirTilesAreWholeAndAligned) {
  struct Case {
    const char* what;
    texture::TexLayout layout;
    // Level 0 is the one asked about, so 1 puts the mip tail just after it and 0 puts the level
    // inside the tail.
    uint32_t first_tail;
    bool mapped;
  };
  // A GOB is 64 bytes by 8 rows. At height 16 a tile is 8 columns by 128 rows (512 * 128 = 65536
  // bytes); at height 32 it is 4 columns by 256 rows, the same size. Four columns at height 16
  // fill only 32 KiB; 130 texels are 520 bytes, no whole number of columns; 120 rows are 15 GOBs,
  // not 16. The last case repeats the first layout and differs only in first_tail.
  const Case cases[] = {
      {"GOB height 16, 8 GOB columns", one_level(4, 128, 128, 16, 0, 65536), 1, true},
      {"GOB height 16, 16 GOB columns, two block rows", one_level(4, 256, 256, 16, 0, 262144), 1, true},
      {"GOB height 32 at an offset off 64 KiB", one_level(4, 64, 256, 32, 0x8000, 0x18000), 1, false},
      {"GOB height 32 aligned", one_level(4, 64, 256, 32, 0, 65536), 1, true},
      {"GOB height 16, 4 GOB columns", one_level(4, 64, 128, 16, 0, 32768 * 2), 1, false},
      {"a row off whole GOB columns", one_level(4, 130, 128, 16, 0, 65536 * 3), 1, false},
      {"block rows off whole GOB blocks", one_level(4, 128, 120, 16, 0, 65536), 1, false},
      {"GOB depth 2", one_level(4, 128, 64, 16, 0, 65536, 2), 1, false},
      {"layer stride off 64 KiB", one_level(4, 128, 128, 16, 0, 65536 + 512), 1, false},
      {"in the mip tail", one_level(4, 128, 128, 16, 0, 65536), 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(texture::sparse_level_tile_mapped(c.layout, 0, c.first_tail), c.mapped) << c.what;

  // RGBA8 1024 wide, GOB height 16: a row of blocks is 64 GOB columns, 8
  // tiles of 128x128 texels; tile 9 is the second of the second row.
  const texture::TexLayout wide = one_level(4, 1024, 512, 16, 0, 2 * kMiB);
  texture::TileRect r = texture::sparse_tile_rect(wide, 0, 9 * kTile, 1024, 512);
  EXPECT_TRUE(r.inside);
  EXPECT_EQ(r.x, 128u);
  EXPECT_EQ(r.y, 128u);
  EXPECT_EQ(r.width, 128u);
  EXPECT_EQ(r.full_height, 128u);
  // Clipped to a level narrower than its tiles, and left out beyond it.
  r = texture::sparse_tile_rect(wide, 0, 7 * kTile, 1000, 512);
  // Tile 7 starts at 7 * 128 = 896, so a level 1000 texels wide leaves 1000 - 896 = 104 of it.
  // full_width keeps the unclipped 128.
  EXPECT_EQ(r.x, 896u);
  EXPECT_EQ(r.width, 104u);
  EXPECT_EQ(r.full_width, 128u);
  // Tile 31 is in row 3 and starts at y 384, below the last row of a level 300 high, so nothing of
  // it is left to clip.
  EXPECT_FALSE(texture::sparse_tile_rect(wide, 0, 31 * kTile, 1024, 300).inside);
}

// --- making the image ----------------------------------------------------------

struct CreationCase {
  // Mip level at which the fake says the tail starts. 5 lies past the last of the five levels, so
  // no level is in the tail and levels 3 and 4 must be bound one by one: two levels in two layers,
  // four image binds. With -1 those levels are the tail, and it takes one opaque bind for each of
  // the two layers.
  int tail_first;
  const char* letters;
  size_t image_binds, opaque_binds;
};
class SparseCreation : public SparseTest, public ::testing::WithParamInterface<CreationCase> {};

// Two layers of 1024x512 with five levels: levels 0 to 2 follow the
// guest's tiles; 3 (128x64) and 4 (64x32) are either the mip tail (one
// opaque bind per layer) or bound whole (one block per layer each).
INSTANTIATE_TEST_SUITE_P(Tails, SparseCreation,
                         ::testing::Values(CreationCase{-1, "TTT", 0, 2}, CreationCase{5, "TTTww", 4, 0}));

TEST_P(SparseCreation, AnImageIsMadeWithItsWholeLevelsAndMipTailBoundAtCreation) {
  const CreationCase& c = GetParam();
  {
    fake_->tail_first = c.tail_first;
    start();
    zolt::test::LogCapture log;
    auto info = rgba(kW, kH);
    info.target = 4;  // 2D array
    info.depth = 2;
    info.levels = 5;
    info.flags = 0x20;
    const texture::TexLayout l = texture::compute_texture_layout(info);
    Guest& g = guest(l.storage_size);
    g.map(0, l.storage_size, 0);
    std::vector<uint8_t> linear(l.layout.linear_size, 7);
    Texture* t = texture(g, info, linear);
    // No use() comes before this, so the bind counts below hold only what was bound when the image
    // was made. The levels that follow the guest's tiles add nothing to them, although their
    // content is not zero.
    ASSERT_NE(texture::tex_gpu(t), nullptr);

    ASSERT_EQ(fake_->created.size(), 1u);
    const VkImageCreateInfo& ci = fake_->created[0];
    EXPECT_EQ(ci.flags & (VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT |
                          VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT),
              static_cast<VkImageCreateFlags>(VK_IMAGE_CREATE_SPARSE_BINDING_BIT |
                                              VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT |
                                              VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT));
    // The usage is compared whole, unlike the flags above, which are masked: one more usage bit
    // fails the test, while another creation flag would not.
    EXPECT_EQ(ci.usage, static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));
    EXPECT_EQ(ci.arrayLayers, 2u);
    EXPECT_EQ(ci.mipLevels, 5u);
    EXPECT_EQ(fake_->bound.size(), c.image_binds);
    EXPECT_EQ(fake_->bound_opaque.size(), c.opaque_binds);
    // The first allowed device-local type, one chunk of 64 MiB.
    EXPECT_EQ(fake_->allocated_type, 2u);
    ASSERT_EQ(fake_->allocated.size(), 1u);
    EXPECT_EQ(fake_->allocated[0], 64 * kMiB);
    // The colon after the letters matters: without it the expected "TTT" would also match a line
    // that says "TTTww".
    EXPECT_EQ(log.count(std::string("levels ") + c.letters + ": T by guest tile, w whole"), 1u) << log.path();
    EXPECT_EQ(log.count("MB bound at creation (FAILED)"), 0u);
    // A level in the tail or bound whole needs nothing before a copy.
    on_render([&](gpu::Frame&) { texture::tex_sparse_before_copy(t, 1, 3); });
    EXPECT_EQ(fake_->bound.size(), c.image_binds);
  }
}

struct ThresholdCase {
  const char* max_mb;
  const char* residency;
  bool ordinary;  // else no image at all
};
class SparseThreshold : public SparseTest, public ::testing::WithParamInterface<ThresholdCase> {};

// 2 MiB of storage: not above 2; 0 turns the size rule off; off refuses.
INSTANTIATE_TEST_SUITE_P(Settings, SparseThreshold,
                         ::testing::Values(ThresholdCase{"2", "true", true}, ThresholdCase{"0", "true", true},
                                           ThresholdCase{"1", "false", false}));

TEST_P(SparseThreshold, ATextureAtTheThresholdOrWithSparseResidencyOffGetsNoSparseImage) {
  const ThresholdCase& c = GetParam();
  {
    start();
    // Set after start(), which has already put the limit at 1. This still takes effect because the
    // texture and its image are made later.
    zolt::config_set("nvn", "sparse_image_max_mb", c.max_mb);
    zolt::config_set("nvn", "sparse_residency", c.residency);
    Guest& g = guest(2 * kMiB);
    g.map(0, 2 * kMiB, 0);
    Texture* t = texture(g, rgba(kW, kH), std::vector<uint8_t>(2 * kMiB, 3));
    EXPECT_EQ(texture::tex_gpu(t) != nullptr, c.ordinary);
    // Holds for both outcomes: whether the texture gets an ordinary image or none, the sparse
    // device is never asked to create one.
    EXPECT_TRUE(fake_->created.empty());
  }
}

struct RefusalCase {
  const char* reason;
  // Lambdas without captures convert to this plain function pointer, so each case carries its own
  // way of breaking the fake.
  void (*set)(FakeSparse&);
  // True for the two cases in which binding fails. The image exists by then and still counts as
  // live although the texture has no usable one; in the other cases no image is left.
  bool image_kept;  // until the texture goes
};
class SparseRefusal : public SparseTest, public ::testing::WithParamInterface<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(
    Reasons, SparseRefusal,
    ::testing::Values(
        RefusalCase{"vkCreateImage -2", [](FakeSparse& f) { f.create_result = VK_ERROR_OUT_OF_DEVICE_MEMORY; }, false},
        RefusalCase{"no colour sparse requirements", [](FakeSparse& f) { f.no_colour = true; }, false},
        RefusalCase{"no device-local memory type", [](FakeSparse& f) { f.no_device_local = true; }, false},
        RefusalCase{"non-standard sparse block size", [](FakeSparse& f) { f.nonstandard = true; }, false},
        RefusalCase{"binding the always-resident levels failed", [](FakeSparse& f) { f.allocations_left = 0; },
                    true},
        RefusalCase{"binding the always-resident levels failed", [](FakeSparse& f) { f.fail_binds = 1; }, true}));

TEST_P(SparseRefusal, AnImageThatCannotBeMadeSparseLeavesTheTextureUnusableAndSaysWhy) {
  const RefusalCase& c = GetParam();
  // The fault has to be in place before the image is made, which happens at the first tex_gpu call
  // below.
  c.set(*fake_);
  fake_->tail_first = 1;  // level 0 of 1024x500 is then bound whole at creation
  start();
  zolt::test::LogCapture log;
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  // 500 rows are not a whole number of 128-row tiles (3 * 128 = 384, 4 * 128 = 512), so level 0
  // cannot follow the guest's tiles. With a height of 512 nothing would be bound at creation, and
  // the two cases where binding fails would never get that far.
  Texture* t = texture(g, rgba(kW, 500), std::vector<uint8_t>(2 * kMiB, 3));
  EXPECT_EQ(texture::tex_gpu(t), nullptr);
  EXPECT_EQ(log.count(std::string("no image (sparse residency image: ") + c.reason + ")"), 1u) << log.path();
  EXPECT_EQ(fake_->live_images(), c.image_kept ? 1u : 0u);
  EXPECT_TRUE(fake_->bound.empty());
}

TEST_F(SparseTest, OverTheRealDeviceOfThisMachineALargeTextureTakesTheRoadWithoutSparseImages) {
  // Undoes what SetUp forced, flags and fake alike, so that the answer comes from the machine's
  // own device. The test goes on only where sparse residency is missing.
  dev().sparse_binding = saved_binding_;
  dev().sparse_image2d = saved_2d_;
  texture::detail::set_sparse_device(nullptr);
  start();
  zolt::test::LogCapture log;
  EXPECT_EQ(texture::vulkan_sparse_device().available(), saved_binding_ && saved_2d_);
  if (saved_binding_ && saved_2d_) GTEST_SKIP() << "this device has sparse residency";
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  Texture* t = texture(g, rgba(kW, kH), std::vector<uint8_t>(2 * kMiB, 3));
  EXPECT_EQ(texture::tex_gpu(t), nullptr);
  EXPECT_EQ(log.count("is over [nvn] sparse_image_max_mb; needs sparse residency"), 1u);
  EXPECT_TRUE(fake_->created.empty());
}

// --- uploads -------------------------------------------------------------------

TEST_F(SparseTest, APartialRangeUploadsTheWholeTile) {
  start();
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  const std::vector<uint8_t> first = random_bytes(2 * kMiB, 1);
  Texture* t = texture(g, rgba(kW, kH), first);
  use(t);
  EXPECT_EQ(fake_->bound.size(), kTiles);
  ASSERT_EQ(read_level(t, 0, 2 * kMiB), first);

  // The game rewrites every byte but flushes 16 bytes inside tile 9.
  const std::vector<uint8_t> second = random_bytes(2 * kMiB, 2);
  const texture::TexLayout l = texture::compute_texture_layout(rgba(kW, kH));
  ASSERT_TRUE(tegra::tile(l.desc, l.layout, second.data(), g.at(0)));
  // Bytes 1000 to 1015 of tile 9 are reported by their host address. All 32 tiles have new bytes
  // in memory by now, so an upload of more than tile 9 would show in the comparison, and so would
  // one of only the 16 bytes.
  texture::textures_cpu_wrote(g.at(9 * kTile + 1000), 16);
  use(t);
  const std::vector<uint8_t> image = read_level(t, 0, 2 * kMiB);
  for (uint32_t i = 0; i < kTiles; ++i) EXPECT_TRUE(tile_equals(image, i == 9 ? second : first, i)) << "tile " << i;
  EXPECT_EQ(fake_->bound.size(), kTiles);  // bound once, never again
  // The counter runs on over uses: 32 tiles in the first, one in the second.
  EXPECT_EQ(state(t).tiles_uploaded, kTiles + 1);
}

TEST_F(SparseTest, ASparseImageIsNeverRemadeAtARenderScale) {
  start();
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  const std::vector<uint8_t> linear = random_bytes(2 * kMiB, 3);
  Texture* t = texture(g, rgba(kW, kH), linear);
  use(t);
  const VkImage before = texture::tex_image(t);
  // Starts as true so that a render callback that never ran would fail the check too.
  bool remade = true;
  on_render([&](gpu::Frame& f) { remade = texture::tex_rescale(t, f, 0.5f, "test"); });
  EXPECT_FALSE(remade);
  EXPECT_EQ(texture::tex_image(t), before);
  EXPECT_EQ(fake_->bound.size(), kTiles);
  EXPECT_EQ(read_level(t, 0, 2 * kMiB), linear);
}

TEST_F(SparseTest, AZeroTileStaysUnboundUntilTheGameWritesIt) {
  start();
  zolt::test::LogCapture log;
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  std::vector<uint8_t> linear = random_bytes(2 * kMiB, 3);
  // Clears 512 bytes, 128 texels, in each of the tile's 128 rows of the linear source. After
  // tiling they make one 64 KiB tile of nothing but zeros.
  for (uint32_t y = 0; y < 128; ++y) std::memset(linear.data() + (uint64_t{128 + y} * kW + 640) * 4, 0, 512);  // tile 13
  Texture* t = texture(g, rgba(kW, kH), linear);
  use(t);
  EXPECT_EQ(fake_->bound.size(), kTiles - 1);
  EXPECT_EQ(fake_->binds_at(0, 0, 640, 128), 0);
  EXPECT_FALSE(state(t).bound.count(tile_key(13)));
  EXPECT_EQ(log.count("31 tiles (31 total), 0 whole levels, 0 unmapped, 1 zero and 0 filler skipped"), 1u);

  // Only 256 bytes change and the rest of the tile stays zero. One byte that is not zero is enough
  // to get the tile bound.
  std::memset(g.at(13 * kTile + 4096), 0x5a, 256);
  texture::textures_cpu_wrote(g.at(13 * kTile + 4096), 256);
  use(t);
  EXPECT_EQ(fake_->binds_at(0, 0, 640, 128), 1);
  // The write went into tiled memory, where a run of 256 bytes is not a straight run of texels.
  // The expected image is therefore made by untiling guest memory instead of patching `linear`.
  const texture::TexLayout l = texture::compute_texture_layout(rgba(kW, kH));
  std::vector<uint8_t> now(2 * kMiB);
  ASSERT_TRUE(tegra::untile(l.desc, l.layout, g.at(0), now.data()));
  EXPECT_TRUE(tile_equals(read_level(t, 0, 2 * kMiB), now, 13));
}

struct FillerCase {
  // Null leaves the setting at its default.
  const char* filler_min;
  bool skipped;
};
class SparseFiller : public SparseTest, public ::testing::WithParamInterface<FillerCase> {};

// Tiles 20 to 23 all show one guest page: filler by default, not at 5.
INSTANTIATE_TEST_SUITE_P(Settings, SparseFiller,
                         ::testing::Values(FillerCase{nullptr, true}, FillerCase{"5", false}));

TEST_P(SparseFiller, APageMappedAtManyTilesIsFillerAndCostsNoMemory) {
  const FillerCase& c = GetParam();
  {
    if (c.filler_min) {
      start({{"sparse_filler_min", c.filler_min}});
    } else {
      start();
    }
    zolt::test::LogCapture log;
    // The extra tile lies past the texture's 2 MiB of storage, so the copy in texture() does not
    // touch the shared page.
    Guest& g = guest(2 * kMiB + kTile);
    g.map(0, 20 * kTile, 0);
    for (uint64_t i = 20; i < 24; ++i) g.map(i * kTile, kTile, 2 * kMiB);
    g.map(24 * kTile, 8 * kTile, 24 * kTile);
    Texture* t = texture(g, rgba(kW, kH), random_bytes(2 * kMiB, 4));
    // The page must not be zeros, or its tiles would be counted as zero tiles and not as filler.
    std::memset(g.at(2 * kMiB), 0x33, kTile);
    use(t);
    // Skipped filler has no key in `bound`, just like a zero tile. With the minimum at 5, four
    // tiles on one page are too few, and all 32 tiles get memory.
    for (uint32_t i = 20; i < 24; ++i) EXPECT_EQ(state(t).bound.count(tile_key(i)), c.skipped ? 0u : 1u) << i;
    EXPECT_EQ(fake_->bound.size(), c.skipped ? kTiles - 4 : kTiles);
    EXPECT_EQ(log.count(c.skipped ? "0 zero and 4 filler skipped" : "0 zero and 0 filler skipped"), 1u);
  }
}

TEST_F(SparseTest, OneTilePerUseKeepsTheRestPendingAndTheTextureDirty) {
  start({{"sparse_tiles_per_frame", "1"}});
  // Ten tiles mapped (0 to 9), the rest of the pool unmapped.
  Guest& g = guest(2 * kMiB);
  g.map(0, 10 * kTile, 0);
  const std::vector<uint8_t> linear = random_bytes(2 * kMiB, 5);
  Texture* t = texture(g, rgba(kW, kH), linear);
  use(t);
  EXPECT_EQ(state(t).tiles_uploaded, 1u);
  // Ten tiles are mapped and one was uploaded, which leaves nine, each as a range of its own. The
  // 22 unmapped tiles neither stay pending nor use up the budget.
  EXPECT_EQ(pending_ranges(t), 9u);
  // The texture has to stay marked as written, or the next use would not come back for the
  // remaining tiles.
  EXPECT_EQ(t->cpu_written.load(), 1);
  for (int i = 0; i < 9; ++i) use(t);
  EXPECT_EQ(state(t).tiles_uploaded, 10u);
  EXPECT_EQ(pending_ranges(t), 0u);
  EXPECT_EQ(t->cpu_written.load(), 0);
  const std::vector<uint8_t> image = read_level(t, 0, 2 * kMiB);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(tile_equals(image, linear, i)) << i;
  EXPECT_EQ(fake_->bound.size(), 10u);
}

TEST_F(SparseTest, AnImageTheGpuWroteDropsTheCpuRanges) {
  start();
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  const std::vector<uint8_t> linear = random_bytes(2 * kMiB, 6);
  Texture* t = texture(g, rgba(kW, kH), linear);
  use(t);
  // From here on the image holds the newer content. The CPU write that follows is dropped, not
  // postponed: no range is left, the written mark is cleared, and tile 0 still shows its first
  // texels and not 0x11.
  texture::tex_mark_gpu_written(t, 0);
  std::memset(g.at(0), 0x11, 2 * kTile);
  texture::textures_cpu_wrote(g.at(0), 2 * kTile);
  use(t);
  EXPECT_EQ(pending_ranges(t), 0u);
  EXPECT_EQ(t->cpu_written.load(), 0);
  EXPECT_EQ(state(t).tiles_uploaded, kTiles);
  EXPECT_TRUE(tile_equals(read_level(t, 0, 2 * kMiB), linear, 0));
}

TEST_F(SparseTest, AFailedBindKeepsEveryRangeAndBindsItsTilesNextTime) {
  start();
  zolt::test::LogCapture log;
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  const std::vector<uint8_t> linear = random_bytes(2 * kMiB, 7);
  Texture* t = texture(g, rgba(kW, kH), linear);
  // Makes one submission fail; the one after it succeeds. This is the texture's first upload, so
  // all 32 tiles are in the dropped submission.
  fake_->fail_binds = 1;
  use(t);
  EXPECT_EQ(log.count("vkQueueBindSparse failed (-2)"), 1u);
  EXPECT_TRUE(fake_->bound.empty());
  EXPECT_TRUE(state(t).bound.empty());
  EXPECT_EQ(t->cpu_written.load(), 1);
  {
    std::lock_guard hold(t->pipe_mutex);
    // The first upload is still owed as a whole, so the next use binds and uploads all 32 tiles
    // again without any new write from the game.
    EXPECT_EQ(t->pipe_fresh, 1);
  }
  use(t);
  EXPECT_EQ(fake_->bound.size(), kTiles);
  EXPECT_EQ(t->cpu_written.load(), 0);
  EXPECT_EQ(read_level(t, 0, 2 * kMiB), linear);
}

TEST_F(SparseTest, TheMemoryOfADroppedBindGoesBackForTheNextBind) {
  start();
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  // Every level of this image follows the guest's tiles: nothing is bound
  // at its making, so the first bind submission is the tiles'.
  Texture* t = texture(g, rgba(kW, kH), random_bytes(2 * kMiB, 12));
  fake_->fail_binds = 1;
  use(t);
  ASSERT_TRUE(fake_->bound.empty());
  EXPECT_EQ(state(t).bytes_bound, 0u) << "the dropped binds hold no memory";
  EXPECT_EQ(state(t).returned.size(), kTiles);
  // Taken after the failed bind, so the check at the end shows that the retry needed no further
  // chunk of device memory.
  const size_t chunks = fake_->allocated.size();
  use(t);
  ASSERT_EQ(fake_->bound.size(), kTiles);
  EXPECT_EQ(state(t).bytes_bound, kTiles * state(t).block_size);
  // Had the retry taken fresh memory in place of the 32 returned blocks, this would stand at 64
  // blocks.
  EXPECT_EQ(state(t).last_used, kTiles * state(t).block_size) << "the same blocks, taken once";
  EXPECT_TRUE(state(t).returned.empty());
  EXPECT_EQ(fake_->allocated.size(), chunks);
}

TEST_F(SparseTest, AFailedBindOfNewTilesPutsTheirRangesBackAndForgetsTheirKeys) {
  start();
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kMiB, 0);
  std::vector<uint8_t> linear = random_bytes(2 * kMiB, 8);
  for (uint32_t y = 0; y < 128; ++y) std::memset(linear.data() + (uint64_t{y} * kW + 256) * 4, 0, 512);  // tile 2
  Texture* t = texture(g, rgba(kW, kH), linear);
  use(t);
  ASSERT_FALSE(state(t).bound.count(tile_key(2)));

  // The first use bound the other 31 tiles, so the failing submission below carries only tile 2.
  std::memset(g.at(2 * kTile), 0x44, kTile);
  texture::textures_cpu_wrote(g.at(2 * kTile), kTile);
  fake_->fail_binds = 1;
  use(t);
  // The key must go when the bind fails. If it stayed, the retry would take the tile for bound and
  // upload into a place without memory.
  EXPECT_FALSE(state(t).bound.count(tile_key(2)));
  EXPECT_EQ(pending_ranges(t), 1u);
  EXPECT_EQ(t->cpu_written.load(), 1);
  use(t);
  EXPECT_TRUE(state(t).bound.count(tile_key(2)));
  EXPECT_EQ(fake_->binds_at(0, 0, 256, 0), 1);
  const std::vector<uint8_t> image = read_level(t, 0, 2 * kMiB);
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 256; x < 384; ++x) ASSERT_EQ(image[(uint64_t{y} * kW + x) * 4], 0x44) << x << "," << y;
}

TEST_F(SparseTest, ABoundTileTheGameZeroesUnmapsOrPointsAtFillerShowsThatAfterTheNextUpload) {
  start();
  Guest& g = guest(2 * kMiB + kTile);
  g.map(0, 2 * kMiB, 0);
  const std::vector<uint8_t> linear = random_bytes(2 * kMiB, 9);
  Texture* t = texture(g, rgba(kW, kH), linear);
  use(t);
  ASSERT_TRUE(state(t).bound.count(tile_key(7)));

  // Tile 7 zeroed; tiles 16 to 19 remapped to one filler page; tile 25
  // unmapped.
  std::memset(g.at(7 * kTile), 0, kTile);
  // Reported on its own, because memory changed under a mapping that stays the same. The tiles
  // from 16 on are reported further down as a remap.
  texture::textures_cpu_wrote(g.at(7 * kTile), kTile);
  std::memset(g.at(2 * kMiB), 0x66, kTile);
  {
    std::lock_guard hold(g.pool->mapping_lock);
    // The lock is released at the end of this scope, before the calls to g.map, which take it
    // themselves.
    g.pool->mappings.clear();
  }
  g.map(0, 16 * kTile, 0);
  for (uint64_t i = 16; i < 20; ++i) g.map(i * kTile, kTile, 2 * kMiB);
  g.map(20 * kTile, 5 * kTile, 20 * kTile);
  g.map(26 * kTile, 6 * kTile, 26 * kTile);
  // Covers tiles 16 to 25: the four on the filler page, five whose mapping is the same as before,
  // and the unmapped tile 25. Tiles 26 to 31 are mapped back to where they were and stay out of
  // the range.
  texture::virtual_textures_remapped(g.pool.get(), 16 * kTile, 10 * kTile);
  const size_t binds = fake_->bound.size();
  use(t);
  // An unbound zero or filler tile is skipped, but these already have memory that shows old
  // texels, so their new content has to be written into the blocks they hold.
  EXPECT_EQ(fake_->bound.size(), binds);  // nothing new bound
  const std::vector<uint8_t> image = read_level(t, 0, 2 * kMiB);
  const TileXY p = tile_xy(7);
  for (uint32_t y = p.y; y < p.y + 128; ++y)
    for (uint32_t x = p.x; x < p.x + 128; ++x) ASSERT_EQ(image[(uint64_t{y} * kW + x) * 4], 0) << x << "," << y;
  for (uint32_t i = 16; i < 20; ++i) {
    const TileXY q = tile_xy(i);
    // One texel is enough, because the page has the same byte throughout.
    EXPECT_EQ(image[(uint64_t{q.y + 5} * kW + q.x + 5) * 4], 0x66) << i;
  }
  const TileXY u = tile_xy(25);
  EXPECT_EQ(image[(uint64_t{u.y + 9} * kW + u.x + 9) * 4], 0);
  EXPECT_TRUE(tile_equals(image, linear, 6));
  EXPECT_TRUE(tile_equals(image, linear, 24));
  EXPECT_TRUE(tile_equals(image, linear, 26));
}

TEST_F(SparseTest, AZeroTileBesideOneThatBindsTheirSharedBlockIsUploadedToo) {
  start();
  // BC7 2048x1024: a guest tile is 128x512 texels, a sparse block 256x256,
  // so tiles 0 and 1 share the blocks of column 0. Tile 0 is zeros and
  // comes first; tile 1 binds the blocks.
  auto info = rgba(2048, 1024);
  info.format = textest::kBC7;
  const texture::TexLayout l = texture::compute_texture_layout(info);
  ASSERT_EQ(l.storage_size, 2 * kMiB);
  const uint64_t row_bytes = 512 * 16;  // one row of blocks
  std::vector<uint8_t> blocks = random_bytes(l.layout.linear_size, 11);
  // Tile 0 is 32 blocks wide and 128 block rows high, so 32 * 16 = 512 bytes are cleared in each
  // of those rows.
  for (uint32_t by = 0; by < 128; ++by) std::memset(blocks.data() + by * row_bytes, 0, 32 * 16);
  Guest& g = guest(2 * kMiB);
  g.map(0, 2 * kTile, 0);
  Texture* t = texture(g, info, blocks);
  ASSERT_NE(texture::tex_gpu(t), nullptr);
  fill_junk(t, 2048, 1024);
  const uint64_t image_bytes = uint64_t{512} * 256 * 16;

  use(t);
  // Tiles 0 and 1 together cover 256x512 texels, which is two sparse blocks, one above the other.
  // Each is bound once although both tiles lie in it.
  EXPECT_EQ(fake_->binds_at(0, 0, 0, 0), 1);
  EXPECT_EQ(fake_->binds_at(0, 0, 0, 256), 1);
  const std::vector<uint8_t> image = read_level(t, 0, image_bytes);
  for (uint32_t by = 0; by < 128; ++by) {
    // Compares 64 blocks to a row, the width of both tiles. If the zero tile had been skipped, its
    // half would still show the 0xff junk.
    ASSERT_EQ(std::memcmp(image.data() + by * row_bytes, blocks.data() + by * row_bytes, 64 * 16), 0) << by;
  }
}

TEST_F(SparseTest, AnUnmappedTileBesideOneBoundLaterReadsZerosInTheirSharedBlock) {
  start();
  // As above, but only tile 1 is mapped, and it is zeros at first: nothing
  // is bound until the game writes it.
  auto info = rgba(2048, 1024);
  info.format = textest::kBC7;
  Guest& g = guest(2 * kMiB);
  g.map(kTile, kTile, kTile);
  Texture* t = texture(g, info, std::vector<uint8_t>(2 * kMiB, 0));
  ASSERT_NE(texture::tex_gpu(t), nullptr);
  fill_junk(t, 2048, 1024);
  use(t);
  ASSERT_TRUE(fake_->bound.empty());

  std::memset(g.at(kTile), 0x5c, kTile);
  texture::textures_cpu_wrote(g.at(kTile), kTile);
  use(t);
  // The two blocks that tile 1 touches. Half of each belongs to tile 0, which has no guest memory
  // behind it and so must be cleared by the upload.
  EXPECT_EQ(fake_->bound.size(), 2u);
  const uint64_t row_bytes = 512 * 16;
  const std::vector<uint8_t> image = read_level(t, 0, uint64_t{512} * 256 * 16);
  for (uint32_t by = 0; by < 128; ++by) {
    for (uint32_t bx = 0; bx < 64; ++bx) {
      // Block columns 0 to 31 are the unmapped tile 0 and columns 32 to 63 are tile 1. The first
      // byte of each 16-byte block is checked.
      const uint8_t want = bx < 32 ? 0 : 0x5c;
      ASSERT_EQ(image[by * row_bytes + bx * 16], want) << bx << "," << by;
    }
  }
}

TEST_F(SparseTest, AstcTilesAreTranscodedIntoTheBc7Image) {
  if (dev().astc_ldr) GTEST_SKIP() << "the device samples ASTC itself";
  start();
  // 4096x2048 ASTC 8x8: 512x256 blocks; a tile is 32x128 blocks (256x1024
  // texels). Tiles 0 and 17 are mapped.
  auto info = rgba(4096, 2048);
  info.format = kAstc8x8;
  const texture::TexLayout l = texture::compute_texture_layout(info);
  ASSERT_EQ(l.storage_size, 2 * kMiB);
  std::vector<uint8_t> blocks(l.layout.linear_size);
  std::vector<uint8_t> colour(512 * 256 * 4);
  std::mt19937 rng(10);
  for (uint32_t i = 0; i < 512 * 256; ++i) {
    uint8_t c[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 255};
    // Multiplying by 257 widens 8 bits to 16 by repeating the byte, so 0xAB becomes 0xABAB and 255
    // becomes 65535. Each block is a single colour, which makes the expected texels known without
    // an ASTC decoder.
    const astcref::Block b = astcref::constant(c[0] * 257, c[1] * 257, c[2] * 257, 0xffff);
    std::memcpy(blocks.data() + i * 16, b.data(), 16);
    std::memcpy(colour.data() + i * 4, c, 4);
  }
  Guest& g = guest(2 * kMiB);
  g.map(0, kTile, 0);
  g.map(17 * kTile, kTile, 17 * kTile);
  Texture* t = texture(g, info, blocks);
  use(t);
  ASSERT_TRUE(t->gpu && t->gpu->astc_as_bc7);
  EXPECT_EQ(t->gpu->format, VK_FORMAT_BC7_UNORM_BLOCK);
  EXPECT_EQ(state(t).tiles_uploaded, 2u);

  // The image is 8 MiB, four times the guest's storage, because one 8x8 ASTC block covers four 4x4
  // BC7 blocks of the same 16 bytes.
  const std::vector<uint8_t> bc7 = read_level(t, 0, uint64_t{1024} * 512 * 16);
  for (uint32_t tile : {0u, 17u}) {
    // Tile 17: block row 1 (texels 1024 on), column 1 (texels 256 on).
    const uint32_t x0 = tile % 16 * 256, y0 = tile / 16 * 1024;
    std::vector<uint8_t> got, want;
    // Decodes one row of BC7 blocks at a time, 256x4 texels. For tile 17 these are block rows 256
    // to 511, starting at block column 64. `want` is filled in the same row order, as the
    // comparison goes by position.
    for (uint32_t by = y0 / 4; by < (y0 + 1024) / 4; ++by) {
      std::vector<uint8_t> row;
      ASSERT_TRUE(bc7ref::decode_image(bc7.data() + (uint64_t{by} * 1024 + x0 / 4) * 16, 256, 4, row));
      got.insert(got.end(), row.begin(), row.end());
      for (uint32_t yy = 0; yy < 4; ++yy)
        for (uint32_t x = x0; x < x0 + 256; ++x) {
          // Goes from a texel back to the ASTC block it came from: row 1024, column 256 is block
          // row 128, block column 32.
          const uint8_t* c = colour.data() + ((uint64_t{(by * 4 + yy) / 8}) * 512 + x / 8) * 4;
          want.insert(want.end(), c, c + 4);
        }
    }
    // Transcoding to BC7 loses precision, so the texels are compared by signal-to-noise ratio and
    // not for equality.
    EXPECT_GT(bc7ref::psnr(got, want), 35.0) << "tile " << tile;
  }
}

// --- copies into a level --------------------------------------------------------

TEST_F(SparseTest, BeforeACopyEveryMappedTileOfTheLevelIsBound) {
  start();
  Guest& g = guest(2 * kMiB);
  g.map(0, 4 * kTile, 0);  // tiles 0 to 3 mapped
  Texture* t = texture(g, rgba(kW, kH), std::vector<uint8_t>(2 * kMiB, 0));
  use(t);
  EXPECT_TRUE(fake_->bound.empty());  // zeros only
  // The copy will write texels into the level, so mapped tiles need memory even while the guest's
  // bytes are all zeros. The 28 unmapped tiles stay unbound.
  on_render([&](gpu::Frame&) { texture::tex_sparse_before_copy(t, 0, 0); });
  EXPECT_EQ(fake_->bound.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(state(t).bound.count(tile_key(i)));
  // A level that does not exist, or a second call, binds nothing more.
  on_render([&](gpu::Frame&) {
    texture::tex_sparse_before_copy(t, 0, 3);
    texture::tex_sparse_before_copy(t, 1, 0);
    texture::tex_sparse_before_copy(t, 0, 0);
  });
  EXPECT_EQ(fake_->bound.size(), 4u);
  // The four tiles went in one submission. Neither the upload that found only zeros nor the three
  // later calls made another.
  EXPECT_EQ(fake_->submissions, 1);
}

}  // namespace
