// Pool copy: shadows filled from guest memory as binds touch them, GPU
// writes landing back in guest memory without reverting the CPU's bytes,
// the cap's least-recently-used eviction, and guest pages that cannot be
// read.

#include "guest/host_page.h"
#include "pools_kit.h"

namespace gpu = zolt::nvn::gpu;

namespace poolstest {
namespace {

class PoolCopy : public PoolTest {
 protected:
  void start_copy(const char* cap_mb = "1536") {
    start({{"pool_copy", "on"}, {"pool_copy_cell_mb", "1"}, {"pool_copy_mb", cap_mb}});
  }
};

TEST_F(PoolCopy, SettingsAndTheirClamps) {
  struct Case {
    const char* copy;
    const char* cell;
    bool on;
    uint64_t cell_bytes;
  };
  const Case cases[] = {
      {"on", "0", true, kMiB},     {"1", "1", true, kMiB},       {"true", "5000", true, 1024 * kMiB},
      {"off", "16", false, 16 * kMiB}, {"On", "16", false, 16 * kMiB}, {"0", "3", false, 3 * kMiB},
  };
  for (const Case& c : cases) {
    zolt::config_set("nvn", "pool_copy", c.copy);
    zolt::config_set("nvn", "pool_copy_cell_mb", c.cell);
    gpu::detail::reset_pool_settings();
    EXPECT_EQ(gpu::pool_copy_on(), c.on) << c.copy;
    EXPECT_EQ(gpu::pool_copy_cell(), c.cell_bytes) << c.cell;
  }
}

TEST_F(PoolCopy, BindsCopyGuestBytesOncePerJobAndAgainInTheNext) {
  start_copy();
  pool(kHeap, 4 * kMiB);
  std::memset(at(kHeap), 0x11, 8192);
  const uint64_t before = gpu::pool_copy_stats().copied;
  const uint64_t before_kb = hitch("pool_copy_copied_kb");
  gpu::BufRef r;
  job([&](gpu::Frame&) {
    r = gpu::resolve_buffer(kHeap, 8192);
    gpu::resolve_buffer(kHeap + 4096, 4096);
  });
  EXPECT_EQ(gpu::pool_copy_stats().copied - before, 8192u);
  EXPECT_EQ(hitch("pool_copy_copied_kb") - before_kb, 8u);
  EXPECT_EQ(read_back(r.buffer, r.offset, 8192), std::vector<uint8_t>(8192, 0x11));
  std::memset(at(kHeap), 0x22, 4096);
  job([&](gpu::Frame&) { gpu::resolve_buffer(kHeap, 4096); });
  EXPECT_EQ(read_back(r.buffer, r.offset, 4), std::vector<uint8_t>(4, 0x22));
}

TEST_F(PoolCopy, RangesAcrossCellsGetOneSpanRoundedToWholeCells) {
  start_copy();
  MemoryPool* p = pool(kHeap, 4 * kMiB);
  job([&](gpu::Frame&) {
    gpu::resolve_buffer(kHeap + kMiB / 2, 4096);
    gpu::resolve_buffer(kHeap + kMiB - 16, 64);
    gpu::resolve_buffer(kHeap + kMiB - 8, 32);
  });
  const gpu::PoolGpu* g = p->gpu;
  ASSERT_EQ(g->spans.size(), 1u);
  EXPECT_EQ(g->spans[0].offset, 0u);
  EXPECT_EQ(g->spans[0].length, 2 * kMiB);
  EXPECT_EQ(gpu::pool_copy_stats().spans, 1u);
}

TEST_F(PoolCopy, LandingKeepsCpuWritesToBytesTheGpuDidNotChange) {
  start_copy();
  pool(kHeap, 4 * kMiB);
  std::memset(at(kHeap), 0, 256);
  const uint64_t landed = gpu::pool_copy_stats().landed;
  job([&](gpu::Frame& f) {
    const gpu::BufRef r = gpu::resolve_buffer(kHeap, 256);
    vkCmdFillBuffer(f.cmd, r.buffer, r.offset, 16, 0xabababab);
    to_host(f.cmd);
    // The replay knows only the bound range was written.
    gpu::note_gpu_write(kHeap, 256, 0, r.buffer);
    // The game writes another byte of the range meanwhile.
    at(kHeap)[100] = 0x77;
  });
  ASSERT_TRUE(eventually([&] { return gpu::pool_copy_stats().landed - landed == 16; }));
  EXPECT_EQ(at(kHeap)[0], 0xab);
  EXPECT_EQ(at(kHeap)[15], 0xab);
  EXPECT_EQ(at(kHeap)[16], 0);
  EXPECT_EQ(at(kHeap)[100], 0x77);
  EXPECT_EQ(gpu::pool_copy_stats().waiting, 0u);
  EXPECT_EQ(hitch("pool_copy_landed_kb"), gpu::pool_copy_stats().landed / 1024);
}

TEST_F(PoolCopy, AGpuWriteIsInGuestMemoryOnceItsSerialReadsDone) {
  start_copy();
  pool(kHeap, 4 * kMiB);
  // Another thread polls the timeline all along: whichever thread sees a
  // serial first lands its writes before anyone can see it done.
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop.load()) {
      gpu::serial_done(gpu::last_serial(), gpu::PollKind::poll);
      std::this_thread::yield();
    }
  });
  for (uint32_t i = 1; i <= 32; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    job([&](gpu::Frame& f) {
      const gpu::BufRef r = gpu::resolve_buffer(kHeap + 4096, 64);
      vkCmdFillBuffer(f.cmd, r.buffer, r.offset, 64, v * 0x01010101u);
      to_host(f.cmd);
      gpu::note_gpu_write(kHeap + 4096, 64, 4, r.buffer);
    });
    EXPECT_EQ(at(kHeap + 4096)[0], v) << "job " << i;
    EXPECT_EQ(at(kHeap + 4096 + 63)[0], v) << "job " << i;
  }
  stop = true;
  poller.join();
  EXPECT_EQ(gpu::pool_copy_stats().waiting, 0u);
}

TEST_F(PoolCopy, RepeatedWritesInOneJobMakeOneRecord) {
  start_copy();
  pool(kHeap, 4 * kMiB);
  const uint64_t writes = gpu::pool_copy_stats().writes;
  job([&](gpu::Frame&) {
    const gpu::BufRef r = gpu::resolve_buffer(kHeap, 4096);
    gpu::note_gpu_write(kHeap, 4096, 0, r.buffer);
    gpu::note_gpu_write(kHeap + 64, 64, 0, r.buffer);
    gpu::note_gpu_write(kHeap + 8192, 64, 0, r.buffer);
  });
  EXPECT_EQ(gpu::pool_copy_stats().writes - writes, 2u);
}

TEST_F(PoolCopy, TheCapEvictsTheLeastRecentlyUsedShadowButNotOneWithLandingsPending) {
  start_copy("2");
  MemoryPool* p = pool(kHeap, 8 * kMiB);
  gpu::Counters* k = gpu::counters();
  const gpu::PoolGpu* g = p->gpu;
  auto touch = [&](uint64_t cell, uint64_t presents) {
    k->presents.store(presents);
    job([&](gpu::Frame&) { gpu::resolve_buffer(kHeap + cell * kMiB, 4096); });
  };
  touch(0, 10);
  g = p->gpu;
  touch(1, 20);
  // A write into cell 0 that stays unlanded while cell 2 is made.
  nvngpu::Gate gate;
  const uint64_t s = gpu::queue_readback_post([&](gpu::Frame&) {
    gpu::note_gpu_write(kHeap + 64, 64, 0);
    gate.wait();
  });
  gpu::PoolChunk* cell0 = nullptr;
  ASSERT_TRUE(eventually([&] { return gpu::pool_copy_stats().waiting == 1; }));
  cell0 = const_cast<gpu::PoolChunk*>(&g->cells[static_cast<size_t>(g->cell_index[0])]);
  EXPECT_TRUE(gpu::pcopy_busy(cell0));
  k->presents.store(30);
  gpu::resolve_buffer(kHeap + 2 * kMiB, 4096);
  gate.open();
  ASSERT_TRUE(gpu::wait_serial(s, 5 * nvngpu::kSecond));
  gpu::finish();
  EXPECT_GE(g->cell_index[0], 0);
  EXPECT_EQ(g->cell_index[1], -1);
  EXPECT_GE(g->cell_index[2], 0);
  EXPECT_EQ(gpu::pool_copy_stats().cap_drops, 1u);
}

TEST_F(PoolCopy, UnreadableGuestPagesBecomeZerosAndAreCounted) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reads the storage in its own copy interceptor, so the
  // fault lands outside the guarded copy that recovers from it.
  GTEST_SKIP() << "under ThreadSanitizer: the fault lands in its interceptor";
#endif
  start_copy();
  pool(kHeap, 4 * kMiB);
  // One host page made unreadable: the least the host can take away. Its
  // 4 KiB guest pages are counted one by one.
  const uint64_t hp = zolt::test::host_page();
  std::memset(at(kHeap), 0x33, 3 * hp);
  ASSERT_TRUE(mem::protect(kHeap + hp, hp, mem::Prot::none));
  const uint64_t unreadable = gpu::pool_copy_stats().unreadable;
  gpu::BufRef r;
  job([&](gpu::Frame&) { r = gpu::resolve_buffer(kHeap, 3 * hp); });
  ASSERT_TRUE(mem::protect(kHeap + hp, hp, mem::Prot::read_write));
  EXPECT_EQ(gpu::pool_copy_stats().unreadable - unreadable, hp / 4096);
  const std::vector<uint8_t> got = read_back(r.buffer, r.offset, 3 * hp);
  std::vector<uint8_t> want(3 * hp, 0x33);
  std::fill(want.begin() + hp, want.begin() + 2 * hp, 0);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace poolstest

namespace poolstest {
namespace {

TEST_F(PoolCopy, ASpanMadeOverAnUnlandedWriteReadsTheGpuBytes) {
  start_copy();
  pool(kHeap, 4 * kMiB);
  std::memset(at(kHeap + kMiB - 4096), 0x01, 8192);
  // The write lands only after its job completes; the next job makes a
  // span over the written page at once.
  gpu::queue_record([&](gpu::Frame& f) {
    const gpu::BufRef r = gpu::resolve_buffer(kHeap + kMiB - 4096, 4096);
    vkCmdFillBuffer(f.cmd, r.buffer, r.offset, 4096, 0xcdcdcdcd);
    to_host(f.cmd);
    gpu::note_gpu_write(kHeap + kMiB - 4096, 4096, 0, r.buffer);
  });
  gpu::BufRef span;
  job([&](gpu::Frame&) { span = gpu::resolve_buffer(kHeap + kMiB - 4096, 8192); });
  const std::vector<uint8_t> got = read_back(span.buffer, span.offset, 8192);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4096), std::vector<uint8_t>(4096, 0xcd));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4096, got.end()), std::vector<uint8_t>(4096, 0x01));
}

}  // namespace
}  // namespace poolstest
