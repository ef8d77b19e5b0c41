// How pools reach the GPU: the import each pool gets and the chunk, cell or
// span that serves a range; GPU writes through a resolved range land in the
// guest's bytes; the dummy buffer and its warnings; pools that cannot be
// imported; prefetch and the idle drop.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "guest/host_page.h"
#include "guest/kit.h"
#include "nvn/gpu/gpu_state.h"
#include "pools_kit.h"

namespace gpu = zolt::nvn::gpu;

namespace poolstest {
namespace {

class PoolImport : public PoolTest {};

struct Piece {
  uint64_t offset, length;
};

Piece piece(const gpu::PoolChunk& c) { return {c.offset, c.length}; }

TEST_F(PoolImport, ChunkedPoolsCutAt64MiBWithAQuarterOverlap) {
  start();
  MemoryPool* p = pool(kHeap, 200 * kMiB);
  ASSERT_NE(p, nullptr);
  struct Case {
    uint64_t at, size;
    int chunk;  // -1: a span
    Piece served;
  };
  const Case cases[] = {
      {60 * kMiB, 16 * kMiB, 0, {0, 80 * kMiB}},
      {70 * kMiB, 32 * kMiB, 1, {64 * kMiB, 80 * kMiB}},
      {60 * kMiB, 30 * kMiB, -1, {0, 128 * kMiB}},
      {130 * kMiB, kMiB, 2, {128 * kMiB, 72 * kMiB}},
      {195 * kMiB, kMiB, 3, {192 * kMiB, 8 * kMiB}},
  };
  for (const Case& c : cases) {
    gpu::PoolGpu* g = nullptr;
    uint64_t rel = 0;
    const gpu::BufRef r = gpu::resolve_in_pool(kHeap + c.at, c.size, nullptr, &g, &rel);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(rel, c.at);
    const gpu::PoolChunk& served = c.chunk < 0 ? g->spans.back() : g->chunks[static_cast<size_t>(c.chunk)];
    EXPECT_EQ(r.buffer, served.buffer) << c.at / kMiB;
    EXPECT_EQ(piece(served).offset, c.served.offset) << c.at / kMiB;
    EXPECT_EQ(piece(served).length, c.served.length) << c.at / kMiB;
    EXPECT_EQ(r.offset, c.at - c.served.offset);
    EXPECT_TRUE(r.covered);
  }
  const gpu::PoolGpu* g = p->gpu;
  EXPECT_TRUE(g->private_views);
  EXPECT_EQ(g->chunks.size(), 4u);
  EXPECT_EQ(g->spans.size(), 1u);
}

TEST_F(PoolImport, LazyCellsImportOnFirstTouchAndSpanAcrossCells) {
  start({{"pool_lazy", "on"}});
  MemoryPool* p = pool(kHeap, 64 * kMiB);
  const uint64_t imports = hitch("pools_imported"), lazy_mb = hitch("pool_lazy_imported_mb");
  gpu::resolve_buffer(kHeap + 20 * kMiB, 4096);
  const gpu::PoolGpu* g = p->gpu;
  ASSERT_TRUE(g->lazy);
  EXPECT_EQ(g->cell_index, (std::vector<int32_t>{-1, 0, -1, -1}));
  ASSERT_EQ(g->cells.size(), 1u);
  EXPECT_EQ(g->cells[0].offset, 16 * kMiB);
  EXPECT_EQ(g->cells[0].length, 16 * kMiB);
  const gpu::BufRef r = gpu::resolve_buffer(kHeap + 30 * kMiB, 8 * kMiB);
  ASSERT_EQ(g->spans.size(), 1u);
  EXPECT_EQ(g->spans[0].offset, 16 * kMiB);
  EXPECT_EQ(g->spans[0].length, 32 * kMiB);
  EXPECT_EQ(r.buffer, g->spans[0].buffer);
  EXPECT_EQ(r.offset, 14 * kMiB);
  const gpu::PoolLazyStats s = gpu::pool_lazy_stats();
  EXPECT_TRUE(s.lazy_on);
  EXPECT_GE(s.live_bytes, static_cast<int64_t>(48 * kMiB));
  // A cell and a span: two imports, 16 + 32 MiB.
  EXPECT_EQ(hitch("pools_imported") - imports, 2u);
  EXPECT_EQ(hitch("pool_lazy_imported_mb") - lazy_mb, 48u);
  // The slow-submission line tells how much is imported lazily. Lines are
  // at most one a second, and another test's may have just gone out.
  const std::string want = "lazy live " + std::to_string(s.live_bytes / static_cast<int64_t>(kMiB)) + " MiB";
  {
    zolt::test::LogCapture log;
    for (int i = 0; i < 3 && log.count("slow submission") == 0; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      gpu::note_slow_submit(1000.0, 3, false);
    }
    EXPECT_EQ(log.count(want), 1u) << want;
  }
  // The texture pipeline asks before untiling: resident ranges are not
  // worth a CPU upload, untouched ones are.
  EXPECT_FALSE(gpu::pool_lazy_wants_cpu(kHeap + 20 * kMiB, 4096));
  EXPECT_TRUE(gpu::pool_lazy_wants_cpu(kHeap + 50 * kMiB, 4096));
}

TEST_F(PoolImport, MisalignedStorageAndEmptyRanges) {
  start();
  pool(kHeap + 0x100, 64 * 1024);
  gpu::PoolGpu* g = nullptr;
  const gpu::BufRef first = gpu::resolve_in_pool(kHeap + 0x100, 16, nullptr, &g, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->base, kHeap);
  EXPECT_EQ(first.offset, 0x100u);
  const gpu::BufRef empty = gpu::resolve_buffer(kHeap + 0x200, 0);
  EXPECT_TRUE(empty.covered);
  EXPECT_EQ(empty.buffer, first.buffer);
  // Past the pool's end: in no pool, the dummy buffer.
  EXPECT_EQ(gpu::resolve_buffer(kHeap + 0x100 + 64 * 1024 + 0x2000, 16).buffer, gpu::dummy_buffer());
}

// Drivers that import host memory by mapping it (Metal's no-copy buffers)
// take whole host pages only: a pool that starts or ends inside a larger
// host page is imported from that page's start to its page's end.
TEST_F(PoolImport, ImportsAreWholeHostPages) {
  start();
  const uint64_t page = zolt::test::host_page();
  struct Case {
    uint64_t storage, size;
  };
  const Case cases[] = {
      {kHeap + 0x100, 64 * 1024},        // inside the first guest page
      {kHeap + kMiB + 0x5100, 0x3000},   // the second guest page of a host page, ending in the next
      {kHeap + 2 * kMiB + 0x3000, 0x1000},  // the last guest page of a host page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage - kHeap);
    pool(c.storage, c.size);
    for (uint64_t i = 0; i < 16; ++i) at(c.storage)[i] = static_cast<uint8_t>(0xA0 + i);
    gpu::PoolGpu* g = nullptr;
    const gpu::BufRef r = gpu::resolve_in_pool(c.storage, 16, nullptr, &g, nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_FALSE(g->dead);
    EXPECT_EQ(g->base % page, 0u);
    EXPECT_EQ(g->size % page, 0u);
    EXPECT_LE(g->base, c.storage);
    EXPECT_GT(g->base + page, c.storage);
    EXPECT_GE(g->base + g->size, c.storage + c.size);
    EXPECT_LT(g->base + g->size - page, c.storage + c.size);
    // The pool's first bytes are the guest's, at the misalignment's offset.
    ASSERT_TRUE(r.covered);
    EXPECT_EQ(r.offset, c.storage - g->base);
    const std::vector<uint8_t> got = read_back(r.buffer, r.offset, 16);
    EXPECT_EQ(got, std::vector<uint8_t>(at(c.storage), at(c.storage) + 16));
  }
}

TEST_F(PoolImport, GpuFillsReachTheGuestBytesForEveryKindOfPool) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> settings;
    uint64_t size;
    uint64_t at;
  };
  const Case cases[] = {
      {"whole", {}, 4 * kMiB, kMiB + 8},
      {"chunked", {}, 200 * kMiB, 100 * kMiB},
      {"lazy", {{"pool_lazy", "on"}}, 64 * kMiB, 33 * kMiB},
      {"pool copy", {{"pool_copy", "on"}}, 64 * kMiB, 17 * kMiB + 4},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      for (auto& b : blocks_) g_("nvnMemoryPoolFinalize", {b.p()});
      blocks_.clear();
      gpu::pool_shutdown();
      gpu::tear_down();
    }
    first = false;
    start(c.settings);
    std::memset(at(kHeap), 0, c.size);
    pool(kHeap, c.size);
    job([&](gpu::Frame& f) {
      const gpu::BufRef r = gpu::resolve_buffer(kHeap + c.at, 4096);
      ASSERT_TRUE(r.covered);
      vkCmdFillBuffer(f.cmd, r.buffer, r.offset, 4096, 0x5a5a5a5a);
      to_host(f.cmd);
      gpu::note_gpu_write(kHeap + c.at, 4096, 4, r.buffer);
    });
    // Pool copy lands the shadow's bytes after the serial completes.
    EXPECT_TRUE(eventually([&] { return at(kHeap + c.at)[4095] == 0x5a; }));
    EXPECT_EQ(at(kHeap + c.at)[0], 0x5a);
    EXPECT_EQ(at(kHeap + c.at)[4096], 0);
    EXPECT_EQ(at(kHeap + c.at)[-1], 0);
  }
}

TEST_F(PoolImport, AddressesInNoPoolGetTheDummyBufferWithOneWarningAPage) {
  start();
  zolt::test::LogCapture log;
  const uint64_t nowhere = 0x7000000000ull;
  const gpu::BufRef a = gpu::resolve_buffer(nowhere + 0x10, 64);
  const gpu::BufRef b = gpu::resolve_buffer(nowhere + 0x800, 64);
  gpu::resolve_buffer(nowhere + 0x1000, 64);
  ASSERT_NE(a.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(a.buffer, b.buffer);
  EXPECT_EQ(a.range, 65536u);
  EXPECT_FALSE(a.covered);
  EXPECT_EQ(log.count("GPU address 0x70000"), 2u);
  EXPECT_EQ(log.count("GPU address 0x7000001000 (+0x40) is not in an importable memory pool: the dummy buffer is bound"), 1u);
  const std::vector<uint8_t> tail = read_back(a.buffer, 65504, 32);
  float f[4];
  uint32_t u[4];
  std::memcpy(f, tail.data(), 16);
  std::memcpy(u, tail.data() + 16, 16);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[3], 1.0f);
  EXPECT_EQ(u[2], 0u);
  EXPECT_EQ(u[3], 1u);
  EXPECT_EQ(read_back(a.buffer, 0, 16), std::vector<uint8_t>(16, 0));
}

TEST_F(PoolImport, WithoutHostImportPoolsFallBackToTheDummyBuffer) {
  const gpu::PoolDeviceFacts no_import{.host_import = false};
  gpu::detail::set_device_facts(&no_import);
  start({{"pool_copy", "off"}});
  zolt::test::LogCapture log;
  MemoryPool* p = pool(kHeap, kMiB);
  const gpu::BufRef r = gpu::resolve_buffer(kHeap, 256);
  EXPECT_EQ(r.buffer, gpu::dummy_buffer());
  EXPECT_FALSE(r.covered);
  ASSERT_NE(p->gpu, nullptr);
  EXPECT_TRUE(p->gpu->dead);
  EXPECT_EQ(log.count("cannot be imported (VK_EXT_external_memory_host is missing)"), 1u);
  EXPECT_EQ(log.count("is not in an importable memory pool"), 1u);
}

TEST_F(PoolImport, AutoPoolCopyDecision) {
  struct Case {
    bool host_import;
    uint32_t type;
    uint64_t heap;
    bool on;
  };
  constexpr uint32_t kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  constexpr uint32_t kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const Case cases[] = {
      {true, kIntegrated, 8ull << 30, true},      {true, kIntegrated, (8ull << 30) + 1, false},
      {true, kIntegrated, 0, false},              {true, kDiscrete, 16ull << 30, false},
      {true, VK_PHYSICAL_DEVICE_TYPE_CPU, 1, false}, {false, kDiscrete, 16ull << 30, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu::detail::decide_pool_copy_auto(c.host_import, c.type, c.heap), c.on) << c.type << " " << c.heap;
  // A device without host import: auto turns pool copy on, and pools are
  // served by shadows rather than the dummy buffer.
  const gpu::PoolDeviceFacts no_import{.host_import = false};
  gpu::detail::set_device_facts(&no_import);
  start();
  EXPECT_TRUE(gpu::pool_copy_on());
  pool(kHeap, 4 * kMiB);
  EXPECT_NE(gpu::resolve_buffer(kHeap, 256).buffer, gpu::dummy_buffer());
}

TEST_F(PoolImport, PrefetchImportsInTheBackgroundUnlessThePoolWasFinalized) {
  start();
  MemoryPool* p = pool(kHeap, 2 * kMiB);
  tc::Block<64> buffer;
  ASSERT_TRUE(g_.buffer(buffer.p(), blocks_.back().p(), 0, 4096));
  ASSERT_TRUE(eventually([&] { return p->prefetch_state.load() == 2; }));
  gpu::PoolGpu* made = p->prefetched.load();
  ASSERT_NE(made, nullptr);
  gpu::resolve_buffer(kHeap, 16);
  EXPECT_EQ(p->gpu, made);
  EXPECT_EQ(p->prefetched.load(), nullptr);

  MemoryPool* q = pool(kHeap + 16 * kMiB, 2 * kMiB);
  q->finalized.store(1);
  gpu::prefetch_pool(q);
  ASSERT_TRUE(eventually([&] { return q->prefetch_state.load() == 2; }));
  EXPECT_EQ(q->prefetched.load(), nullptr);
  q->finalized.store(0);
  EXPECT_TRUE(gpu::resolve_buffer(kHeap + 16 * kMiB, 16).covered);
  EXPECT_NE(q->gpu, nullptr);
}

TEST_F(PoolImport, IdleLazyCellsDropAfterTheirLastUseCompletes) {
  start({{"pool_lazy", "on"}});
  gpu::Counters* k = gpu::counters();
  k->presents.store(1000);
  gpu::lazy_drop_idle();  // starts the pass clock
  MemoryPool* p = pool(kHeap, 64 * kMiB);
  gpu::resolve_buffer(kHeap, 4096);
  const gpu::PoolGpu* g = p->gpu;
  ASSERT_EQ(g->cell_index[0], 0);
  job([](gpu::Frame&) {});
  struct Step {
    uint64_t presents;
    bool dropped;
  };
  // Used at present 1000; idle limit 1800; passes every 64 presents.
  for (const Step s : {Step{2800, false}, Step{2863, false}, Step{2864, true}}) {
    k->presents.store(s.presents);
    gpu::lazy_drop_idle();
    EXPECT_EQ(g->cell_index[0] == -1, s.dropped) << s.presents;
  }
  EXPECT_EQ(gpu::pool_lazy_stats().drops, 1u);
  // The next touch imports it again into the freed slot.
  EXPECT_TRUE(gpu::resolve_buffer(kHeap, 4096).covered);
  EXPECT_EQ(g->cell_index[0], 0);
  EXPECT_EQ(g->cells.size(), 1u);
}

}  // namespace
}  // namespace poolstest
