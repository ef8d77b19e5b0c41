// Back-end objects and their guest headers, the command-handle table and
// the pool registry on one thread.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <memory>
#include <vector>

#include "core/gauge.h"
#include "core/hitch.h"
#include "core/split.h"
#include "guest/kit.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/gpu/nvn_objects.h"
#include "nvn/gpu/pool_registry.h"

namespace zolt::nvn::gpu {
namespace {

// Exercises reference-counted objects bound into guest memory, the table that maps command handles
// to recorded lists, and the registry that finds the pool holding an address. The table, registry,
// gauges and counters are shared by the whole process, and many checks state absolute values, such
// as a first handle of 0x1000 or a gauge of 0. The tests therefore count on starting with empty
// state rather than on what another test left. Lifetimes are observed through objects that count
// their own destruction.
int g_deaths = 0;

// The smallest object that can be bound. It borrows an existing kind, the value the header test
// then looks for at byte 12.
class Probe final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::sync;
  Probe() : Obj(kKind) {}
  ~Probe() override { ++g_deaths; }
};

// Returns -1 for a name that is not listed, so a misspelt or unregistered gauge cannot pass for
// one that stands at 0.
int64_t gauge(const char* name) {
  for (const auto& [n, v] : gauge_read_all()) {
    if (n == name) return v;
  }
  return -1;
}

TEST(NvnObjects, HeaderBindsReplacesAndClears) {
  alignas(8) uint8_t block[32];
  std::memset(block, 0xEE, sizeof block);  // garbage without the tag
  // No Ref is kept here: the header takes over the new object's reference, and rebinding or
  // unbinding gives it up.
  auto* first = new Probe;
  bind_guest(block, first);
  EXPECT_EQ(live<Probe>(block), first);
  EXPECT_EQ(block[8], 0x33);
  EXPECT_EQ(block[11], 0x4E);
  EXPECT_EQ(block[12], static_cast<uint8_t>(gpu::Kind::sync));
  EXPECT_EQ(block[16], 0xEE);  // the rest of the game's block is left alone

  // A second Initialize releases the first object; a list holding it keeps it.
  Ref<Probe> kept = Ref<Probe>::share(first);
  bind_guest(block, new Probe);
  EXPECT_EQ(g_deaths, 0);
  kept.reset();
  EXPECT_EQ(g_deaths, 1);
  EXPECT_NE(live<Probe>(block), nullptr);
  // The header is live but of another kind, so asking for a texture gives null instead of a
  // wrongly typed object.
  EXPECT_EQ(live_obj(block, gpu::Kind::texture), nullptr);

  unbind_guest(block);
  // Nothing else holds the second Probe, so unbinding destroys it at once.
  EXPECT_EQ(g_deaths, 2);
  // The header is the first 16 bytes, and all of them are zeroed so that the block no longer reads
  // as a live object.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_EQ(live<Probe>(block), nullptr);
  EXPECT_EQ(live<Probe>(nullptr), nullptr);
}

TEST(NvnObjects, OpcodeNames) {
  EXPECT_STREQ(op_name(gpu::Op::Nop), "Nop");
  EXPECT_STREQ(op_name(gpu::Op::BindProgram), "BindProgram");
  EXPECT_STREQ(op_name(gpu::Op::BindBuffers), "BindBuffers");
  EXPECT_STREQ(op_name(gpu::Op::PopDebugGroup), "PopDebugGroup");
  // Values outside the known opcodes, on either side, get a placeholder rather than a read past
  // the names.
  EXPECT_STREQ(op_name(static_cast<Op>(70)), "?");
  EXPECT_STREQ(op_name(static_cast<Op>(-1)), "?");
}

// The region runs from begin up to but not including end; equal values make an empty one.
Ref<CmdList> list_over(uint64_t begin, uint64_t end) {
  Ref<CmdList> l = make_ref<CmdList>();
  l->range_begin = begin;
  l->range_end = end;
  return l;
}

TEST(NvnHandles, StartAt0x1000AndStepBy8) {
  // Empty regions cannot overlap, so these registrations do not disturb each other.
  EXPECT_EQ(handle_register(list_over(0, 0)), 0x1000u);
  EXPECT_EQ(handle_register(list_over(0, 0)), 0x1008u);
  EXPECT_EQ(handle_register(list_over(0, 0)), 0x1010u);
}

// Against a model: a handle is alive exactly while no later registration's
// region overlapped its own.
TEST(NvnHandles, LaterOverlappingRegionsDropOlderHandles) {
  // A fixed seed gives the same regions on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  struct Reg {
    uint64_t handle, begin, end;
    CmdList* list;
  };
  std::vector<Reg> regs;
  for (int i = 0; i < 600; ++i) {
    // Starts fall on 256 slots 0x100 apart and lengths run from 0x80 to 0x300, so 600 regions
    // collide often, yet some merely touch or miss.
    const uint64_t begin = 0x10000 + (rng() % 256) * 0x100;
    const uint64_t length = (rng() % 8 == 0) ? 0 : (rng() % 6 + 1) * 0x80;  // some empty regions
    Ref<CmdList> l = list_over(begin, begin + length);
    // Taken before the reference moves into the table. Once the list is dropped this pointer
    // dangles, so further down it is only compared, and only for handles still found.
    CmdList* raw = l.get();
    regs.push_back({handle_register(std::move(l)), begin, begin + length, raw});
    EXPECT_EQ(raw->handle, regs.back().handle);
  }
  const uint64_t missing_before = handles_missing();
  uint64_t dead = 0;
  for (size_t i = 0; i < regs.size(); ++i) {
    bool alive = true;
    for (size_t j = i + 1; j < regs.size() && alive; ++j) {
      // Both regions must be non-empty, so an empty one neither drops a handle nor is dropped.
      // Regions that only touch do not overlap.
      const bool overlap = regs[i].begin < regs[i].end && regs[j].begin < regs[j].end && regs[i].begin < regs[j].end &&
                           regs[j].begin < regs[i].end;
      alive = !overlap;
    }
    const Ref<CmdList> found = handle_lookup(regs[i].handle);
    EXPECT_EQ(static_cast<bool>(found), alive) << "handle " << i;
    if (found) {
      EXPECT_EQ(found.get(), regs[i].list);
      // Every handle is looked up once here, and a successful lookup counts as one use.
      EXPECT_EQ(found->uses.load(), 1u);
    }
    dead += !alive;
  }
  // Guards the test itself: without any dropped handle the comparison would show little.
  EXPECT_GT(dead, 0u);
  // Each failed lookup adds one to the missing count; the successful ones add nothing.
  EXPECT_EQ(handles_missing() - missing_before, dead);
  EXPECT_EQ(gauge("nvn.handles"), static_cast<int64_t>(regs.size() - dead));
}

TEST(NvnHandles, ReleaseByHandleByBackingAndByPool) {
  const uint64_t empty = handle_register(list_over(0, 0));
  const uint64_t substitute = handle_register(list_over(kSubstituteBase, kSubstituteBase + 16));
  const uint64_t backed = handle_register(list_over(0x7100010000ull, 0x7100010010ull));
  const uint64_t other = handle_register(list_over(0x7100020000ull, 0x7100020010ull));
  const uint64_t outside = handle_register(list_over(0x7100030000ull, 0x7100030010ull));
  // The empty region and the substitute one count as unbacked. The region gauge is 4 because the
  // empty list has no region to record.
  EXPECT_EQ(gauge("nvn.handles_unbacked"), 2);
  EXPECT_EQ(gauge("nvn.handle_regions"), 4);

  // For a handle with real backing this call does nothing, so `backed` is still found afterwards.
  for (const uint64_t h : {empty, substitute, backed}) handle_release_unbacked(h);
  EXPECT_FALSE(handle_lookup(empty));
  EXPECT_FALSE(handle_lookup(substitute));
  EXPECT_TRUE(handle_lookup(backed));
  EXPECT_EQ(gauge("nvn.handles_unbacked"), 0);

  MemoryPool pool;
  pool.storage = 0x7100010000ull;
  pool.gpu_address = 0x7100010000ull;
  // The pool ends at 0x7100030000, exactly where `outside` starts, and the end is exclusive, so
  // that handle survives.
  pool.size = 0x20000;  // holds the starts of `backed` and `other`
  handles_release_pool(&pool);
  EXPECT_FALSE(handle_lookup(backed));
  EXPECT_FALSE(handle_lookup(other));
  EXPECT_TRUE(handle_lookup(outside));

  // Its addresses do cover `outside`, so only the lack of storage keeps the handle alive.
  MemoryPool virtual_pool;  // no storage: nothing recorded from it
  virtual_pool.gpu_address = 0x7100030000ull;
  virtual_pool.size = 0x10000;
  handles_release_pool(&virtual_pool);
  EXPECT_TRUE(handle_lookup(outside));

  handle_release(outside);
  EXPECT_FALSE(handle_lookup(outside));
  // Only the explicit release counts as finalized, not the handles dropped as unbacked or with
  // their pool.
  EXPECT_EQ(gauge("nvn.handles_finalized"), 1);
  EXPECT_EQ(gauge("nvn.handles"), 0);
  EXPECT_EQ(gauge("nvn.handle_regions"), 0);
}

TEST(NvnHandles, ADroppedListDiesWithItsLastReference) {
  // Static because a class local to a function cannot use the function's automatic variables.
  static int deaths = 0;
  struct Counted final : Obj {
    Counted() : Obj(gpu::Kind::sync) {}
    ~Counted() override { ++deaths; }
  };
  Ref<CmdList> l = list_over(0x1000, 0x1100);
  // The list holds the only reference to this object, so its death shows when the list itself is
  // destroyed.
  l->refs.push_back(make_ref<Counted>());
  const uint64_t h = handle_register(std::move(l));
  Ref<CmdList> held = handle_lookup(h);
  // The new region starts 0x10 bytes before the old one ends, which is enough to drop the handle.
  // The list lives on through `held`.
  handle_register(list_over(0x10F0, 0x1200));  // overlaps: drops h
  EXPECT_FALSE(handle_lookup(h));
  EXPECT_EQ(deaths, 0);
  held.reset();
  EXPECT_EQ(deaths, 1);
}

// Registered pools are never freed by the registry; the test keeps them for
// the process.
MemoryPool* make_pool(uint64_t gpu, uint64_t size) {
  // Never deleted, so the pools outlast anything that runs at exit. Each sits behind its own
  // pointer, so the vector can grow without moving a pool the registry knows.
  static auto* made = new std::vector<std::unique_ptr<MemoryPool>>;
  auto* p = made->emplace_back(std::make_unique<MemoryPool>()).get();
  p->storage = gpu;
  p->gpu_address = gpu;
  p->size = size;
  return p;
}

TEST(NvnPools, LookupFindsTheHoldingPoolAndItsOffset) {
  MemoryPool* a = make_pool(0x7100100000ull, 0x10000);
  MemoryPool* b = make_pool(0x7100110000ull, 0x1000);  // starts where a ends
  pool_register(a);
  pool_register(b);
  // Probes both sides of each edge: the byte before a, the last byte of a, the first of b and the
  // first after b. The offset counts from the pool's start, as 0x710010FFFF - 0x7100100000 =
  // 0xFFFF.
  const struct {
    uint64_t address;
    MemoryPool* pool;
    uint64_t offset;
  } cases[] = {
      {0x71000FFFFFull, nullptr, 0},       {0x7100100000ull, a, 0},
      {0x710010FFFFull, a, 0xFFFF},        {0x7100110000ull, b, 0},
      {0x7100110FFFull, b, 0xFFF},         {0x7100111000ull, nullptr, 0},
      {0xFFFFFFFFFFFFFFFFull, nullptr, 0},
  };
  for (int round = 0; round < 2; ++round) {  // the second round meets the cache
    for (const auto& c : cases) {
      const PoolHit hit = pool_lookup(c.address);
      EXPECT_EQ(hit.pool, c.pool) << std::hex << c.address;
      EXPECT_EQ(hit.offset, c.offset) << std::hex << c.address;
    }
  }
  pool_unregister(a);
  // The rounds above have already looked this address up, so a cached answer must not survive the
  // removal.
  EXPECT_EQ(pool_lookup(0x7100100000ull).pool, nullptr);
  // Removing a pool that no longer owns its entry leaves the entry.
  MemoryPool* b2 = make_pool(0x7100110000ull, 0x2000);
  // b2 has the same start address as b and takes over its entry. The address checked next is
  // 0x1000 past that start, beyond b but within b2, so only b2 can answer.
  pool_register(b2);
  pool_unregister(b);
  EXPECT_EQ(pool_lookup(0x7100111000ull).pool, b2);
  EXPECT_EQ(gauge("nvn.pool_registry"), 1);
}

TEST(NvnPools, TwoPoolsAlternatingHitTheCacheUntilARegistration) {
  hitch_set_render_thread();
  ft::g_split_on.store(1);
  MemoryPool* a = make_pool(0x7100200000ull, 0x1000);
  MemoryPool* b = make_pool(0x7100300000ull, 0x1000);
  pool_register(a);
  pool_register(b);
  uint64_t& hits = ft::g_split_cnt[14];
  uint64_t& misses = ft::g_split_cnt[15];
  for (int i = 0; i < 10; ++i) {
    pool_lookup(0x7100200010ull);
    pool_lookup(0x7100300010ull);
  }
  // Of 20 lookups only the first for each pool misses, so the cache holds both at once; with room
  // for one, alternating would miss every time.
  EXPECT_EQ(misses, 2u);
  EXPECT_EQ(hits, 18u);
  // Registering an unrelated pool empties the cache, so a is found again but by a third miss.
  pool_register(make_pool(0x7100400000ull, 0x1000));
  EXPECT_EQ(pool_lookup(0x7100200010ull).pool, a);
  EXPECT_EQ(misses, 3u);
  ft::g_split_on.store(0);
}

TEST(NvnPools, PlacementLogsEachNewFillThresholdOfALargePool) {
  test::LogCapture log;
  MemoryPool* pool = make_pool(0x7800000000ull, 128ull << 20);
  pool_register(pool);
  const uint64_t mib = 1ull << 20;
  pool_note_placement(pool, 0, 76.8 * mib, "buffer", 0, 0, 0);               // 60 %: the 50 % bit
  pool_note_placement(pool, 80 * mib, 9.6 * mib, "buffer", 0, 0, 0);         // 70 %: nothing new
  pool_note_placement(pool, 90 * mib, 12.4 * mib, "texture", 256, 128, 37);  // 80 %: the 75 % bit
  pool_note_placement(pool, 0, mib, "buffer", 0, 0, 0);                      // below the highest end
  // Only the first and third placements log, with ends at 76.8 and 102.4 of 128 MiB, that is 60%
  // and 80%.
  EXPECT_EQ(log.count("nvn.pool"), 2u);
  EXPECT_EQ(log.count("placed objects now reach 76.8 MiB, 60.0% of it (1 placed; this one: buffer, 78643 KiB at offset "
                      "0x0)"),
            1u);
  // Sizes are cut to whole KiB: 12.4 MiB is 12697.6 KiB and prints as 12697. The offset 0x5a00000
  // is 90 MiB.
  EXPECT_EQ(log.count("this one: texture 256x128 format 37, 12697 KiB at offset 0x5a00000"), 1u);
  // Placements that log nothing are still counted.
  EXPECT_EQ(pool->placements.load(), 4u);

  MemoryPool* small = make_pool(0x7900000000ull, 32 * mib);  // below 64 MiB: counted, never logged
  pool_register(small);
  pool_note_placement(small, 0, 31 * mib, "buffer", 0, 0, 0);
  EXPECT_EQ(log.count("nvn.pool"), 2u);
  // A null pool is accepted, and the report below shows no trace of it.
  pool_note_placement(nullptr, 0, 1, "buffer", 0, 0, 0);

  // The large pool stays at 102.4 MiB, since the last placement ended lower and the highest end
  // never falls. The small pool is listed too, though it logs nothing.
  EXPECT_EQ(pool_fill_report(),
            "graphics pools (highest end of a texture or buffer placed in it / its size):\n"
            "  pool 0x7800000000, 128 MiB (flags 0x0): 102.4 MiB, 80.0%, 4 placed\n"
            "  pool 0x7900000000, 32 MiB (flags 0x0): 31.0 MiB, 96.9%, 1 placed\n");
}

// With no pool registered the heading still prints, followed by a line saying none.
TEST(NvnPools, FillReportWithoutQualifyingPools) {
  EXPECT_EQ(pool_fill_report(),
            "graphics pools (highest end of a texture or buffer placed in it / its size):\n  (none)\n");
}

}  // namespace
}  // namespace zolt::nvn::gpu
