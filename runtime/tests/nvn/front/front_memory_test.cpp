// Memory pools, buffers, virtual mappings and texture and sampler pools
// through their thunks, as the game calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "front_game_calls.h"
#include "nvn/front/api_memory.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::front {
namespace {

using gpu::MemoryPool;
using test_calls::Block;
using test_calls::Game;
using test_calls::gauge;

// Exercises the objects that manage NVN memory by comparing three views of them: what the entry
// points answer, what the host object behind the game's block holds, and what the gauges and the
// log report. Memory pools come first, as buffers, virtual mappings, texture pools and sampler
// pools are all made over one. gpu::live finds the host object bound to a block, and tests that
// finalize a pool share a reference first so they can still inspect it. Gauges are compared with
// exact numbers, so a test expects them to start at zero.
constexpr uint64_t kStorage = 0x7100000000ull;  // never touched by these tests

TEST(NvnMemoryPools, SizesStorageAndGpuAddresses) {
  test::LogCapture log;
  Game g;
  // One attempt to make a pool. The gpu address is not checked for a refused row, so it stays 0
  // there.
  struct Case {
    const char* name;
    uint64_t storage;
    uint64_t size;
    uint32_t flags;
    bool made;
    uint64_t gpu;
  };
  // The order of the rows matters, because virtual pools take their addresses from one running
  // range. The 100 byte pool uses up a whole 64 KiB step, so the next starts at 0x200000010000,
  // and the 64 KiB one after it moves the third to 0x200000020000. Flag 0x200 makes a pool
  // virtual.
  const Case cases[] = {
      {"1 TiB is the largest size", kStorage, 1ull << 40, 0, true, kStorage},
      {"one byte more is refused", kStorage, (1ull << 40) + 1, 0, false, 0},
      {"an empty pool is refused", kStorage, 0, 0, false, 0},
      {"a pool needs storage unless virtual", 0, 0x1000, 0, false, 0},
      {"virtual, 100 bytes", 0, 100, 0x200, true, 0x200000000000ull},
      {"virtual, 64 KiB, after a 64 KiB step", 0, 0x10000, 0x200, true, 0x200000010000ull},
      {"virtual, the next range", 0, 1, 0x200, true, 0x200000020000ull},
      {"unaligned storage keeps its address", 0x7100010800ull, 0x2000, 0x41, true, 0x7100010800ull},
      {"a second unaligned pool", 0x7100020800ull, 0x2000, 0, true, 0x7100020800ull},
  };
  int64_t pools = 0, bytes = 0;
  // Sized in one go, so no block moves while a pool is bound to its address; the pools stay alive
  // through the whole loop.
  std::vector<Block<64>> blocks(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    void* b = blocks[i].p();
    EXPECT_EQ(g.pool(b, c.storage, c.size, c.flags), c.made);
    if (!c.made) {
      EXPECT_EQ(gpu::live<MemoryPool>(b), nullptr);
      for (uint8_t byte : blocks[i].bytes) ASSERT_EQ(byte, 0);  // no header written
      continue;
    }
    ++pools;
    // Sizes add up as requested, without rounding: the virtual pool of 100 bytes counts as 100,
    // not as the 64 KiB of address range it occupies.
    bytes += static_cast<int64_t>(c.size);
    EXPECT_EQ(g("nvnMemoryPoolGetBufferAddress", {b}), c.gpu);
    EXPECT_EQ(g("nvnMemoryPoolGetSize", {b}), c.size);
    EXPECT_EQ(static_cast<uint32_t>(g("nvnMemoryPoolGetFlags", {b})), c.flags);
    // A virtual pool has no storage of its own, so there is nothing to map for the CPU and the
    // answer is null.
    EXPECT_EQ(g("nvnMemoryPoolMap", {b}), c.flags & 0x200 ? 0 : c.storage);
    // Bit 0x40 is what sets no_mirror; the row with flags 0x41 is the one that has it.
    EXPECT_EQ(gpu::live<MemoryPool>(b)->no_mirror, (c.flags & 0x40) ? 1 : 0);
  }
  EXPECT_EQ(gauge("nvn.memory_pools"), pools);
  EXPECT_EQ(gauge("nvn.memory_pools.bytes"), bytes);
  EXPECT_EQ(log.count("nvnMemoryPoolInitialize: size 1099511627777 is not usable, pool not created"), 1u);
  EXPECT_EQ(log.count("nvnMemoryPoolInitialize: size 0 is not usable, pool not created"), 1u);
  EXPECT_EQ(log.count("nvnMemoryPoolInitialize: a non-virtual pool has no storage, pool not created"), 1u);
  // Two rows have storage ending in 0x800, which is not a multiple of 4096, yet the log holds one
  // line: the warning is given once and the pools are made all the same.
  EXPECT_EQ(log.count("storage or size is not 4096 aligned; accepted"), 1u);

  // Finalize: the gauges fall, the block is cleared, the object answers no more.
  g("nvnMemoryPoolFinalize", {blocks[0].p()});
  EXPECT_EQ(gauge("nvn.memory_pools"), pools - 1);
  EXPECT_EQ(gauge("nvn.memory_pools.bytes"), bytes - static_cast<int64_t>(1ull << 40));
  // The block no longer leads to a live object, so the getter falls back to 0.
  EXPECT_EQ(g("nvnMemoryPoolGetSize", {blocks[0].p()}), 0u);
}

TEST(NvnMemoryPools, FinalizingAPoolDropsTheHandlesRecordedFromItsMemory) {
  Game g;
  Block<64> pool, again;
  ASSERT_TRUE(g.pool(pool.p(), kStorage, 0x10000));
  gpu::Ref<gpu::CmdList> list = gpu::make_ref<gpu::CmdList>();
  // This range lies inside the pool, which covers offsets 0 to 0x10000. The other list starts at
  // 0x20000, outside this pool but inside the one made further down.
  list->range_begin = kStorage + 0x100;
  list->range_end = kStorage + 0x200;
  const uint64_t inside = gpu::handle_register(list);
  gpu::Ref<gpu::CmdList> other = gpu::make_ref<gpu::CmdList>();
  other->range_begin = kStorage + 0x20000;
  other->range_end = kStorage + 0x20100;
  const uint64_t outside = gpu::handle_register(other);
  MemoryPool* p = gpu::live<MemoryPool>(pool.p());
  // Keeps the host object alive past the finalize, so that its finalized flag can still be read.
  gpu::Ref<MemoryPool> held = gpu::Ref<MemoryPool>::share(p);

  g("nvnMemoryPoolFinalize", {pool.p()});
  EXPECT_FALSE(gpu::handle_lookup(inside));
  EXPECT_TRUE(gpu::handle_lookup(outside));
  EXPECT_EQ(held->finalized.load(), 1);
  // Finalizing also takes the pool out of the registry, so an address in its old range finds no
  // pool.
  EXPECT_EQ(gpu::pool_lookup(kStorage + 0x10).pool, nullptr);

  // Initialising a live pool's block again retires the old pool the same way.
  ASSERT_TRUE(g.pool(again.p(), kStorage + 0x20000, 0x10000));
  gpu::Ref<MemoryPool> first = gpu::Ref<MemoryPool>::share(gpu::live<MemoryPool>(again.p()));
  // The block is used again without a finalize in between. The pool it held covered the second
  // list's range, so that handle goes now.
  ASSERT_TRUE(g.pool(again.p(), kStorage + 0x40000, 0x10000));
  EXPECT_FALSE(gpu::handle_lookup(outside));
  EXPECT_EQ(first->finalized.load(), 1);
  EXPECT_EQ(first->refcount.load(), 1);  // only ours: the block dropped it
  // The pool at 0x40000 is the one left; the finalized one and the replaced one have both been
  // subtracted.
  EXPECT_EQ(gauge("nvn.memory_pools"), 1);
}

TEST(NvnBuffers, RecordPlacementMappingAndClipping) {
  test::LogCapture log;
  Game g;
  std::vector<uint8_t> memory(0x2000);
  Block<64> pool, vpool;
  ASSERT_TRUE(g.pool(pool.p(), reinterpret_cast<uint64_t>(memory.data()), 0x1000));
  ASSERT_TRUE(g.pool(vpool.p(), 0, 0x1000, 0x200));
  const uint64_t base = reinterpret_cast<uint64_t>(memory.data());

  Block<48> buf, empty, in_virtual;
  // A known pattern, so that a refused initialize that still wrote to the block would show.
  std::memset(buf.bytes, 0xAB, sizeof buf.bytes);
  // The offset alone reaches the end of the 4096 byte pool, so 256 more bytes do not fit.
  EXPECT_FALSE(g.buffer(buf.p(), pool.p(), 0x1000, 0x100));
  EXPECT_EQ(log.count("nvnBufferInitialize: 4096+256 bytes do not fit in a pool of 4096, buffer not created"), 1u);
  EXPECT_EQ(buf.bytes[0], 0xAB);  // left as it was
  EXPECT_FALSE(g.buffer(buf.p(), pool.p(), -1, 0x10));
  // An empty buffer right at the end is accepted, since 0x1000 + 0 does not go past 0x1000.
  EXPECT_TRUE(g.buffer(empty.p(), pool.p(), 0x1000, 0));

  ASSERT_TRUE(g.buffer(buf.p(), pool.p(), 0x200, 0x100));
  // These eight bytes at offset 24 mark the block as an initialized buffer. Finalize looks for
  // them, which is why a second finalize of the same block changes nothing.
  const uint8_t tag[8] = {0x46, 0x55, 0x42, 0x58, 0x4E, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf.bytes + 24, tag, 8), 0);
  EXPECT_EQ(g("nvnBufferGetAddress", {buf.p()}), base + 0x200);
  EXPECT_EQ(g("nvnBufferGetDebugID", {buf.p()}), base + 0x200);
  EXPECT_EQ(g("nvnBufferGetSize", {buf.p()}), 0x100u);
  EXPECT_EQ(g("nvnBufferGetMemoryPool", {buf.p()}), reinterpret_cast<uint64_t>(pool.p()));
  EXPECT_EQ(g("nvnBufferGetMemoryOffset", {buf.p()}), 0x200u);
  EXPECT_EQ(g("nvnBufferMap", {buf.p()}), base + 0x200);
  // The empty buffer and this one; the two refused attempts were not counted.
  EXPECT_EQ(gauge("nvn.buffers"), 2);
  ASSERT_TRUE(g.buffer(buf.p(), pool.p(), 0x300, 0x80));  // again: counted once
  EXPECT_EQ(gauge("nvn.buffers"), 2);

  ASSERT_TRUE(g.buffer(in_virtual.p(), vpool.p(), 0x100, 0x100));
  EXPECT_EQ(g("nvnBufferMap", {in_virtual.p()}), 0u);
  EXPECT_EQ(g("nvnBufferGetAddress", {in_virtual.p()}), 0x200000000000ull + 0x100);

  // Flushes reach the texture pipeline clipped to the buffer or the pool.
  texture::detail::tex_calls_record(true);
  // The buffer now sits at 0x300 with 0x80 bytes. From offset 0x10 there are 0x70 left, so the
  // flush arrives as base + 0x310 with length 0x70.
  g("nvnBufferFlushMappedRange", {buf.p(), 0x10, 0x1000});
  g("nvnBufferFlushMappedRange", {buf.p(), 0x80, 0x10});   // offset at the end: nothing
  g("nvnBufferFlushMappedRange", {buf.p(), -1, 0x10});     // negative: nothing
  g("nvnBufferFlushMappedRange", {in_virtual.p(), 0, 0x10});  // no storage: nothing
  // Clipped to the pool in the same way: 0x1000 - 0xF00 leaves 0x100 bytes.
  g("nvnMemoryPoolFlushMappedRange", {pool.p(), 0xF00, 0x1000});
  g("nvnMemoryPoolFlushMappedRange", {pool.p(), 0, 0});
  // Six flushes were made and two got through; the others had an offset out of range, no storage
  // or no length.
  const auto calls = texture::detail::tex_calls_take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a, base + 0x310);
  EXPECT_EQ(calls[0].b, 0x70u);
  EXPECT_EQ(calls[1].a, base + 0xF00);
  EXPECT_EQ(calls[1].b, 0x100u);

  g("nvnBufferFinalize", {buf.p()});
  for (int i = 0; i < 48; ++i) ASSERT_EQ(buf.bytes[i], 0) << i;
  // Three buffers were counted before this finalize: the empty one, this one and the one in the
  // virtual pool.
  EXPECT_EQ(gauge("nvn.buffers"), 2);
  g("nvnBufferFinalize", {buf.p()});  // no tag: nothing
  EXPECT_EQ(gauge("nvn.buffers"), 2);
}

// The mappings of a virtual pool flattened to one entry per 256 bytes.
struct Unit {
  // -1 stands for an unmapped unit; otherwise it is an index into the test's array of physical
  // pools.
  int physical = -1;
  uint64_t offset = 0;
  bool operator==(const Unit&) const = default;
};
constexpr uint64_t kUnit = 0x100;
// 128 units of virtual space against 64 units in each physical pool.
constexpr uint64_t kVirtualSize = 0x8000;
constexpr uint64_t kPhysicalSize = 0x4000;

// The view an entry holds when the game gave none: every flag clear, every
// number 0, the swizzle red, green, blue, alpha (codes 2 to 5).
void expect_identity_view(const TextureViewInfo& v) {
  EXPECT_FALSE(v.levels_set);
  EXPECT_FALSE(v.layers_set);
  EXPECT_FALSE(v.format_set);
  EXPECT_FALSE(v.swizzle_set);
  EXPECT_FALSE(v.depth_stencil_mode_set);
  EXPECT_FALSE(v.target_set);
  EXPECT_EQ(v.base_level, 0);
  EXPECT_EQ(v.level_count, 0);
  EXPECT_EQ(v.first_layer, 0);
  EXPECT_EQ(v.layer_count, 0);
  EXPECT_EQ(v.format, 0u);
  EXPECT_EQ(v.swizzle[0], 2u);
  EXPECT_EQ(v.swizzle[1], 3u);
  EXPECT_EQ(v.swizzle[2], 4u);
  EXPECT_EQ(v.swizzle[3], 5u);
  EXPECT_EQ(v.depth_stencil_mode, 0u);
  EXPECT_EQ(v.target, 0u);
}

// Compares coverage rather than the shape of the list: two adjacent mappings and one merged
// mapping flatten to the same units. It also checks that every mapping belongs to a known pool, is
// aligned to a unit and does not overlap another, which shows as a slot already taken. The pool's
// mapping lock is held for the whole walk.
std::vector<Unit> flatten(MemoryPool* pool, MemoryPool* const* physicals, int count) {
  std::vector<Unit> out(kVirtualSize / kUnit);
  std::lock_guard hold(pool->mapping_lock);
  for (const auto& m : pool->mappings) {
    int index = -1;
    for (int i = 0; i < count; ++i) {
      if (m.physical.get() == physicals[i]) index = i;
    }
    EXPECT_GE(index, 0);
    EXPECT_EQ(m.virtual_offset % kUnit, 0u);
    EXPECT_EQ(m.size % kUnit, 0u);
    for (uint64_t u = 0; u < m.size / kUnit; ++u) {
      Unit& slot = out[m.virtual_offset / kUnit + u];
      EXPECT_EQ(slot.physical, -1) << "mappings overlap at 0x" << std::hex << m.virtual_offset + u * kUnit;
      slot = {index, m.physical_offset + u * kUnit};
    }
  }
  return out;
}

// A null physical pool turns the request into an unmap of the virtual range; the physical offset
// then plays no part.
NVNmappingRequest request(void* physical, int64_t physical_offset, int64_t virtual_offset, uint64_t size) {
  return {reinterpret_cast<uint64_t>(physical), physical_offset, virtual_offset, size, 0, 0};
}

TEST(NvnVirtualMappings, TheDocumentedSplit) {
  Game g;
  Block<64> vpool, ppool;
  ASSERT_TRUE(g.pool(vpool.p(), 0, 0x10000, 0x200));
  ASSERT_TRUE(g.pool(ppool.p(), kStorage, 0x10000));
  const NVNmappingRequest map[] = {request(ppool.p(), 0, 0x1000, 0x2000)};
  // Cuts 0x1800 to 0x2000 out of a mapping that covers 0x1000 to 0x3000. The front piece keeps
  // 0x800 bytes at physical offset 0. The back piece starts at 0x2000, so its physical offset
  // moves on by the same 0x1000 as its virtual one.
  const NVNmappingRequest unmap[] = {request(nullptr, 0, 0x1800, 0x800)};
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), 1, map}), 1u);
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), 1, unmap}), 1u);
  MemoryPool* v = gpu::live<MemoryPool>(vpool.p());
  ASSERT_EQ(v->mappings.size(), 2u);
  EXPECT_EQ(v->mappings[0].virtual_offset, 0x1000u);
  EXPECT_EQ(v->mappings[0].size, 0x800u);
  EXPECT_EQ(v->mappings[0].physical_offset, 0u);
  EXPECT_EQ(v->mappings[1].virtual_offset, 0x2000u);
  EXPECT_EQ(v->mappings[1].size, 0x1000u);
  EXPECT_EQ(v->mappings[1].physical_offset, 0x1000u);

  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), -1, map}), 0u);
  // No requests is a success even with a null array. A negative count, a null array with a count
  // of one, and a block that holds no pool are all refused.
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), 0, nullptr}), 1u);
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), 1, nullptr}), 0u);
  Block<64> none;
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {none.p(), 1, map}), 0u);
}

// Applies 400 random map and unmap requests to a virtual pool and to a plain array of units, and
// compares the two after each step. Reference counts are checked along with them, so a mapping
// that is split, shrunk or replaced must give back and take exactly the references it should.
TEST(NvnVirtualMappings, RandomSequencesAgainstAnIntervalModel) {
  test::LogCapture log;
  Game g;
  Block<64> vpool;
  ASSERT_TRUE(g.pool(vpool.p(), 0, kVirtualSize, 0x200));
  MemoryPool* v = gpu::live<MemoryPool>(vpool.p());
  constexpr int kPhysicals = 3;
  Block<64> pblocks[kPhysicals];
  MemoryPool* physicals[kPhysicals];
  gpu::Ref<MemoryPool> held[kPhysicals];
  for (int i = 0; i < kPhysicals; ++i) {
    ASSERT_TRUE(g.pool(pblocks[i].p(), kStorage + 0x100000ull * i, kPhysicalSize));
    physicals[i] = gpu::live<MemoryPool>(pblocks[i].p());
    held[i] = gpu::Ref<MemoryPool>::share(physicals[i]);
    // The game lets the physical pools go: from here only mappings (and
    // this test) hold them.
    g("nvnMemoryPoolFinalize", {pblocks[i].p()});
  }
  // The blocks are gone; the requests still name them, so keep the headers
  // pointing at the objects for the live test, as a pool the game keeps would.
  for (int i = 0; i < kPhysicals; ++i) {
    // bind_guest takes over the reference added here and adds none of its own. With the test's own
    // reference that makes the base count 2, and unbind_guest gives this one back at the end.
    physicals[i]->retain();
    gpu::bind_guest(pblocks[i].p(), physicals[i]);
  }

  std::vector<Unit> model(kVirtualSize / kUnit);
  // A fixed seed, and plain remainders instead of library distributions, so the sequence is the
  // same on every run and the step number in a failure can be reproduced.
  std::mt19937 rng(20261215);
  size_t refused = 0;
  for (int step = 0; step < 400; ++step) {
    const int what = static_cast<int>(rng() % 8);
    // The ranges overshoot on purpose. A start can be as high as unit 135 of a 128 unit space and
    // a size as large as 24 units, so some requests run past the end. Physical offsets overshoot
    // their 64 units likewise, up to unit 67.
    const int64_t voff = static_cast<int64_t>(rng() % (kVirtualSize / kUnit + 8)) * kUnit;
    const uint64_t size = (rng() % 24 + 1) * kUnit;
    const int which = static_cast<int>(rng() % kPhysicals);
    int64_t poff = static_cast<int64_t>(rng() % (kPhysicalSize / kUnit + 4)) * kUnit;
    // One request in eight gets a negative physical offset, which has to be refused wherever it
    // would land. Two in eight are unmaps, for which the physical offset is not checked.
    if (what == 7) poff = -static_cast<int64_t>(kUnit);
    const bool unmap = what == 0 || what == 1;
    const NVNmappingRequest r = request(unmap ? nullptr : pblocks[which].p(), poff, voff, size);
    // The expected answer: the virtual range must end within the pool, and for a map the physical
    // range must lie within its pool as well. Ending exactly at the limit still fits.
    const bool fits = voff + size <= kVirtualSize &&
                      (unmap || (poff >= 0 && static_cast<uint64_t>(poff) + size <= kPhysicalSize));
    const uint64_t answer = g("nvnMemoryPoolMapVirtual", {vpool.p(), 1, &r});
    ASSERT_EQ(answer, fits ? 1u : 0u) << "step " << step;
    if (!fits) {
      ++refused;
    } else {
      for (uint64_t u = 0; u < size / kUnit; ++u) {
        // A new request overrides whatever the units held before, so the model simply overwrites
        // them.
        model[voff / kUnit + u] = unmap ? Unit{} : Unit{which, static_cast<uint64_t>(poff) + u * kUnit};
      }
    }
    // Runs after refused steps as well, so a refusal must leave the mappings as they were.
    ASSERT_EQ(flatten(v, physicals, kPhysicals), model) << "step " << step;
    for (int i = 0; i < kPhysicals; ++i) {
      size_t holding = 0;
      {
        std::lock_guard hold(v->mapping_lock);
        for (const auto& m : v->mappings) holding += m.physical.get() == physicals[i];
      }
      // Ours, the block's, one per mapping: released exactly when none holds it.
      ASSERT_EQ(static_cast<size_t>(physicals[i]->refcount.load()), 2 + holding) << "step " << step;
    }
  }
  // Guards the test itself: if the random ranges hardly produced a refusal, the refusal path would
  // go untested.
  EXPECT_GT(refused, 20u);
  EXPECT_EQ(log.count("lies outside a pool"), 1u);  // warned once

  // Two requests in one call, the first refused: the second still maps.
  const NVNmappingRequest pair[] = {request(pblocks[0].p(), 0, kVirtualSize - kUnit, 2 * kUnit),
                                    request(pblocks[1].p(), 0, 0, kUnit)};
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), 2, pair}), 0u);
  EXPECT_EQ(flatten(v, physicals, kPhysicals)[0], (Unit{1, 0}));

  // Unmapping everything leaves only our references and the blocks'.
  const NVNmappingRequest all = request(nullptr, 0, 0, kVirtualSize);
  EXPECT_EQ(g("nvnMemoryPoolMapVirtual", {vpool.p(), 1, &all}), 1u);
  for (int i = 0; i < kPhysicals; ++i) {
    gpu::unbind_guest(pblocks[i].p());
    // With the mappings and the block's binding gone, what remains is the reference the test
    // holds.
    EXPECT_EQ(physicals[i]->refcount.load(), 1);
  }
}

TEST(NvnTexturePools, RegistrationCountsViewsAndRetirement) {
  test::LogCapture log;
  Game g;
  Block<64> pool;
  ASSERT_TRUE(g.pool(pool.p(), kStorage, 0x10000));
  Block<32> tp, bad;
  // A null memory pool and a negative count are refused alike, and the two attempts share a single
  // log line.
  EXPECT_EQ(g("nvnTexturePoolInitialize", {bad.p(), nullptr, 0, 4}), 0u);
  EXPECT_EQ(g("nvnTexturePoolInitialize", {bad.p(), pool.p(), 0, -1}), 0u);
  EXPECT_EQ(log.count("nvnTexturePoolInitialize: the memory pool is not a live pool or the count is negative; pool "
                      "not created"),
            1u);
  ASSERT_EQ(g("nvnTexturePoolInitialize", {tp.p(), pool.p(), 0x100, 8}), 1u);
  EXPECT_EQ(g("nvnTexturePoolGetMemoryPool", {tp.p()}), reinterpret_cast<uint64_t>(pool.p()));
  EXPECT_EQ(g("nvnTexturePoolGetMemoryOffset", {tp.p()}), 0x100u);
  EXPECT_EQ(g("nvnTexturePoolGetSize", {tp.p()}), 8u);
  EXPECT_EQ(gauge("nvn.texture_pools"), 1);

  gpu::TexturePool* host = gpu::live<gpu::TexturePool>(tp.p());
  {
    SCOPED_TRACE("a new entry");
    expect_identity_view(host->entries[3].view);
  }

  // These counters are global, so the test keeps their start values and checks the difference.
  const uint64_t scan = gpu::g_tex_scan_epoch.load(), bind = gpu::g_bind_gen.load();
  Block<16> view;
  g("nvnTextureViewSetDefaults", {view.p()});
  // The reverse of the identity swizzle 2, 3, 4, 5, so a view left behind in the entry cannot be
  // mistaken for the default one.
  g("nvnTextureViewSetSwizzle", {view.p(), 5, 4, 3, 2});
  g("nvnTexturePoolRegisterTexture", {tp.p(), 3, nullptr, view.p()});
  EXPECT_EQ(host->entries[3].has_view, 1);
  EXPECT_EQ(host->entries[3].view.swizzle[0], 5u);
  // Registering the same slot again without a view must put the identity view back; otherwise the
  // reversed swizzle from the call before would survive.
  g("nvnTexturePoolRegisterImage", {tp.p(), 3, nullptr, nullptr});
  EXPECT_EQ(host->entries[3].has_view, 0);
  {
    SCOPED_TRACE("registered without a view");
    expect_identity_view(host->entries[3].view);
  }
  EXPECT_EQ(host->entries[3].registered, 1);
  // Counts slots in use, not registrations: slot 3 was registered twice and counts once.
  EXPECT_EQ(gauge("nvn.texture_handles"), 1);
  g("nvnTexturePoolRegisterTexture", {tp.p(), 5, nullptr, nullptr});
  EXPECT_EQ(gauge("nvn.texture_handles"), 2);
  // Both generations move with each of the three registrations, including the one that reused slot
  // 3.
  EXPECT_EQ(gpu::g_tex_scan_epoch.load(), scan + 3);
  EXPECT_EQ(gpu::g_bind_gen.load(), bind + 3);

  // With eight entries the valid ids are 0 to 7. Both bad ids leave the gauge alone and share one
  // warning.
  g("nvnTexturePoolRegisterTexture", {tp.p(), 8, nullptr, nullptr});
  g("nvnTexturePoolRegisterTexture", {tp.p(), -1, nullptr, nullptr});
  EXPECT_EQ(log.count("nvnTexturePoolRegister: a texture id outside the pool is ignored"), 1u);
  EXPECT_EQ(gauge("nvn.texture_handles"), 2);

  // The texture pool holds its memory pool; finalizing gives both back.
  MemoryPool* mp = gpu::live<MemoryPool>(pool.p());
  // One reference belongs to the game's block and one to the texture pool.
  EXPECT_EQ(mp->refcount.load(), 2);
  g("nvnTexturePoolFinalize", {tp.p()});
  EXPECT_EQ(gauge("nvn.texture_handles"), 0);
  EXPECT_EQ(gauge("nvn.texture_pools"), 0);
  EXPECT_EQ(mp->refcount.load(), 1);
  EXPECT_EQ(g("nvnTexturePoolGetSize", {tp.p()}), 0u);
}

TEST(NvnSamplerPools, RegistrationDecodesAndCountsOnce) {
  test::LogCapture log;
  Game g;
  Block<64> pool;
  ASSERT_TRUE(g.pool(pool.p(), kStorage, 0x10000));
  Block<32> sp;
  ASSERT_EQ(g("nvnSamplerPoolInitialize", {sp.p(), pool.p(), 0x40, 4}), 1u);
  EXPECT_EQ(g("nvnSamplerPoolGetMemoryPool", {sp.p()}), reinterpret_cast<uint64_t>(pool.p()));
  EXPECT_EQ(g("nvnSamplerPoolGetMemoryOffset", {sp.p()}), 0x40u);
  EXPECT_EQ(g("nvnSamplerPoolGetSize", {sp.p()}), 4u);

  Block<56> builder;
  g("nvnSamplerBuilderSetDefaults", {builder.p()});
  // Three different values, so that reading wrap_t back as 2 shows the second argument landed in
  // the right field.
  g("nvnSamplerBuilderSetWrapMode", {builder.p(), 1, 2, 3});
  Block<48> sampler;
  ASSERT_EQ(g("nvnSamplerInitialize", {sampler.p(), builder.p()}), 1u);
  g("nvnSamplerPoolRegisterSampler", {sp.p(), 1, sampler.p()});
  // Fills the same slot from the builder directly. Sampler and builder decode to the same settings
  // here, and the slot is still counted once.
  g("nvnSamplerPoolRegisterSamplerBuilder", {sp.p(), 1, builder.p()});
  g("nvnSamplerPoolRegisterSampler", {sp.p(), 2, nullptr});
  gpu::SamplerPool* host = gpu::live<gpu::SamplerPool>(sp.p());
  EXPECT_EQ(host->entries[1].wrap_t, 2u);
  EXPECT_EQ(host->entries[1].max_lod, 1000.0f);
  // A null sampler leaves a default SamplerInfo in the entry, but the slot counts as registered,
  // which makes the gauge 2 with slot 1.
  EXPECT_EQ(host->entries[2], SamplerInfo{});
  EXPECT_EQ(gauge("nvn.sampler_handles"), 2);
  // Four entries make 3 the last valid id, so 4 is just past the end. Neither this id nor the
  // negative one is stored, and the two are warned about once.
  g("nvnSamplerPoolRegisterSampler", {sp.p(), 4, sampler.p()});
  g("nvnSamplerPoolRegisterSampler", {sp.p(), -3, sampler.p()});
  EXPECT_EQ(log.count("nvnSamplerPoolRegister: a sampler id outside the pool is ignored"), 1u);
  g("nvnSamplerPoolFinalize", {sp.p()});
  // Finalizing the pool takes back both registered handles together with the pool itself.
  EXPECT_EQ(gauge("nvn.sampler_handles"), 0);
  EXPECT_EQ(gauge("nvn.sampler_pools"), 0);
}

}  // namespace
}  // namespace zolt::nvn::front
