// The registry finds the textures a CPU write touches by address, the
// virtual textures through their mappings, and the alias an image can be
// shared with.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/texture/tex_gpu_fwd.h"
#include "registry_kit.h"

namespace {

namespace front = zolt::nvn::front;
using gpu::Ref;
using gpu::Texture;

constexpr uint64_t kBase = 0x100000000ull;
constexpr uint64_t kMiB = 1ull << 20;

// Files textures for one test and takes them out again.
class Filed {
 public:
  Texture* add(Ref<Texture> t) {
    zolt::nvn::texture::texture_registry_add(t.get());
    zolt::nvn::texture::texture_registry_add_virtual(t.get());
    held_.push_back(t);
    return t.get();
  }
  ~Filed() {
    for (auto& t : held_) {
      t->gpu = nullptr;
      zolt::nvn::texture::texture_registry_remove(t.get());
      zolt::nvn::texture::texture_registry_remove_virtual(t.get());
    }
  }
  void clear_marks() {
    for (auto& t : held_) t->cpu_written.store(0);
  }

 private:
  std::vector<Ref<Texture>> held_;
};

bool hit(const Texture* t) { return t->cpu_written.load() == 1; }

TEST(TexRegistry, CpuWritesHitTheTexturesTheyOverlap) {
  Filed f;
  Texture* a = f.add(regkit::texture(kBase + 0x10000, 0x1000));
  Texture* zero = f.add(regkit::texture(kBase + 0x20000, 0));
  Texture* twin1 = f.add(regkit::texture(kBase + 0x30000, 0x1000));
  Texture* twin2 = f.add(regkit::texture(kBase + 0x30000, 0x1000));
  Texture* wide = f.add(regkit::texture(kBase + 0x30000, 0x1000, 128));
  struct Case {
    const char* name;
    uint64_t at, size;
    std::vector<const Texture*> hits;
  };
  const Case cases[] = {
      {"ending at a start", kBase + 0xF000, 0x1000, {}},
      {"one byte further", kBase + 0xF000, 0x1001, {a}},
      {"starting at the end", kBase + 0x11000, 0x10, {}},
      {"the last byte", kBase + 0x10FFF, 1, {a}},
      {"size 0 counts as one byte", kBase + 0x20000, 1, {zero}},
      {"every texture at one address", kBase + 0x30800, 4, {twin1, twin2, wide}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.clear_marks();
    zolt::nvn::texture::textures_cpu_wrote(reinterpret_cast<const void*>(c.at), c.size);
    for (const Texture* t : {a, zero, twin1, twin2, wide}) {
      const bool want = std::find(c.hits.begin(), c.hits.end(), t) != c.hits.end();
      EXPECT_EQ(hit(t), want) << "texture " << t->id;
    }
  }

  // The alias of the second twin is the first, once that has GPU state;
  // a texture of another width is no alias.
  EXPECT_FALSE(zolt::nvn::texture::texture_registry_find_alias(twin2));
  zolt::nvn::texture::TexGpu* state = reinterpret_cast<zolt::nvn::texture::TexGpu*>(0x1);  // never read
  twin1->gpu = state;
  EXPECT_EQ(zolt::nvn::texture::texture_registry_find_alias(twin2).get(), twin1);
  EXPECT_EQ(zolt::nvn::texture::texture_registry_find_alias(twin1).get(), nullptr);  // twin2 has none
  EXPECT_FALSE(zolt::nvn::texture::texture_registry_find_alias(wide));
  twin1->finalized.store(1);
  EXPECT_FALSE(zolt::nvn::texture::texture_registry_find_alias(twin2));
  twin1->finalized.store(0);
  twin1->gpu = nullptr;
}

TEST(TexRegistry, AWriteHighInALargeTextureFindsItPastSmallerOnes) {
  Filed f;
  Texture* big = f.add(regkit::texture(kBase, 256 * kMiB));
  Texture* small = f.add(regkit::texture(kBase + 100 * kMiB, 0x1000));
  f.clear_marks();
  zolt::nvn::texture::textures_cpu_wrote(reinterpret_cast<const void*>(kBase + 200 * kMiB), 16);
  EXPECT_TRUE(hit(big));
  EXPECT_FALSE(hit(small));
  EXPECT_GE(zolt::nvn::texture::detail::registry_largest(), 256 * kMiB);
}

TEST(TexRegistry, VirtualTexturesReadThroughTheirMappings) {
  std::vector<uint8_t> backing_bytes(0x20000);
  for (size_t i = 0; i < backing_bytes.size(); ++i) backing_bytes[i] = static_cast<uint8_t>(i % 251 + 1);
  Ref<gpu::MemoryPool> backing = gpu::make_ref<gpu::MemoryPool>();
  backing->storage = reinterpret_cast<uint64_t>(backing_bytes.data());
  backing->size = backing_bytes.size();
  Ref<gpu::MemoryPool> vpool = gpu::make_ref<gpu::MemoryPool>();
  vpool->is_virtual = 1;
  vpool->size = 0x40000;
  // Virtual [0, 0x10000) on backing 0x8000; [0x10000, 0x20000) unbacked.
  vpool->mappings.push_back({0, 0x10000, backing, 0x8000});
  vpool->mappings.push_back({0x10000, 0x10000, Ref<gpu::MemoryPool>{}, 0});
  Filed f;
  Texture* t = f.add(regkit::virtual_texture(vpool.get(), 0, 0x20000));
  f.clear_marks();

  std::vector<uint8_t> all;
  ASSERT_TRUE(zolt::nvn::texture::texture_gather_virtual(t, all));
  ASSERT_EQ(all.size(), 0x20000u);
  EXPECT_EQ(std::memcmp(all.data(), backing_bytes.data() + 0x8000, 0x10000), 0);
  EXPECT_EQ(std::count(all.begin() + 0x10000, all.end(), 0), 0x10000);
  uint8_t part[32];
  EXPECT_TRUE(zolt::nvn::texture::texture_read_virtual(t, 0x100, 32, part));
  EXPECT_EQ(part[0], backing_bytes[0x8100]);
  EXPECT_FALSE(zolt::nvn::texture::texture_read_virtual(t, 0xFFF0, 32, part));  // runs into the unbacked part
  EXPECT_TRUE(zolt::nvn::texture::texture_read_virtual(t, 0x30, 0, part));
  Ref<gpu::MemoryPool> held;
  EXPECT_EQ(zolt::nvn::texture::texture_virtual_direct(t, held), nullptr);
  EXPECT_FALSE(held);
  std::vector<uint8_t*> tiles;
  ASSERT_TRUE(zolt::nvn::texture::texture_virtual_tile_ptrs(t, tiles));
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0], backing_bytes.data() + 0x8000);
  EXPECT_EQ(tiles[1], nullptr);
  uint64_t h1 = 0, h2 = 0;
  ASSERT_TRUE(zolt::nvn::texture::texture_hash_virtual(t, &h1));
  backing_bytes[0x8000] ^= 1;
  ASSERT_TRUE(zolt::nvn::texture::texture_hash_virtual(t, &h2));
  EXPECT_NE(h1, h2);

  // A write into the backing bytes the texture sees marks it with the range;
  // one into the part of the mapping it does not cover adds no range.
  zolt::nvn::texture::textures_cpu_wrote(backing_bytes.data() + 0x8010, 0x20);
  EXPECT_TRUE(hit(t));
  ASSERT_EQ(t->pipe_list.size(), 2u);
  EXPECT_EQ(t->pipe_list[0], 0x10u);
  EXPECT_EQ(t->pipe_list[1], 0x30u);
  zolt::nvn::texture::textures_cpu_wrote(backing_bytes.data(), 0x10);  // below the mapping
  EXPECT_EQ(t->pipe_list.size(), 2u);
  zolt::nvn::texture::virtual_textures_remapped(vpool.get(), 0x1F000, 0x4000);
  ASSERT_EQ(t->pipe_list.size(), 4u);
  EXPECT_EQ(t->pipe_list[2], 0x1F000u);
  EXPECT_EQ(t->pipe_list[3], 0x20000u);

  // Without a virtual pool there is nothing to read.
  Texture* plain = f.add(regkit::texture(kBase, 0x1000));
  EXPECT_FALSE(zolt::nvn::texture::texture_gather_virtual(plain, all));
}

TEST(TexRegistry, TheXxh64OfKnownInputs) {
  EXPECT_EQ(zolt::nvn::texture::hash_bytes("", 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(zolt::nvn::texture::hash_bytes("a", 1), 0xD24EC4F1A98C6E5Bull);
  const char* text = "Nobody inspects the spammish repetition";
  EXPECT_EQ(zolt::nvn::texture::hash_bytes(text, std::strlen(text)), 0xFBCEA83C8A378BF1ull);
}

}  // namespace
