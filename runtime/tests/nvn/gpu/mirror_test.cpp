// Device-local mirrors: the budget the device allows, how CPU rewrites
// make a page hot, and on lavapipe a page copied into the mirror, bound
// from it while valid and from the pool again once the write watch sees
// the CPU write it.
#include "nvn/gpu/pool_mirror.h"
#include "pools_kit.h"

namespace gpu = zolt::nvn::gpu;

namespace poolstest {
namespace {

namespace d = gpu::detail;

TEST(MirrorBudget, FromTheSettingOrTheDevice) {
  struct Case {
    bool set;
    int64_t mb;
    uint32_t type;
    uint64_t heap;
    uint64_t cap_mb;
    const char* reason;
  };
  constexpr uint32_t kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const Case cases[] = {
      {false, 0, kDiscrete, 6ull << 30, 1536, "a quarter of the video memory"},
      {false, 0, kDiscrete, 16ull << 30, 2048, "2048 MiB"},
      {false, 0, kDiscrete, 4ull << 30, 0, "under 4 GiB of video memory"},
      {false, 0, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 16ull << 30, 0, "integrated GPU (shares system memory)"},
      {false, 0, VK_PHYSICAL_DEVICE_TYPE_CPU, 16ull << 30, 0, "integrated GPU (shares system memory)"},
      {true, 100, VK_PHYSICAL_DEVICE_TYPE_CPU, 0, 100, "[nvn] pool_mirror_mb"},
      {true, -5, kDiscrete, 16ull << 30, 0, "[nvn] pool_mirror_mb"},
  };
  for (const Case& c : cases) {
    const gpu::MirrorBudget b = d::decide_mirror_budget(c.set, c.mb, true, c.type, c.heap);
    EXPECT_EQ(b.cap, c.cap_mb * kMiB) << c.reason << " " << c.heap;
    EXPECT_EQ(b.reason, c.reason);
    EXPECT_EQ(b.suffix.empty(), c.cap_mb != 0);
  }
}

TEST(MirrorHeat, RewritesMakeAPageHotForLongerEachTime) {
  // Copied at present 100 and bound from the mirror.
  const d::PageHeat copied{.copy_stamp = 100, .bound = true};
  d::PageHeat p = copied;
  EXPECT_FALSE(d::note_cpu_write(p, 102, true));
  EXPECT_EQ(p.rewrites, 1);
  EXPECT_TRUE(d::note_cpu_write(p, 103, true));
  EXPECT_EQ(p.hot_until, 703u);
  EXPECT_EQ(p.hot_level, 1);
  EXPECT_EQ(p.rewrites, 0);
  // Seen at 105 instead, the second write finds it bound and settled.
  d::PageHeat q = copied;
  d::note_cpu_write(q, 102, true);
  EXPECT_FALSE(d::note_cpu_write(q, 105, true));
  EXPECT_EQ(q.rewrites, 0);
  EXPECT_EQ(q.hot_level, 0);
  // Later hot periods double up to 9600 presents.
  d::PageHeat r{.copy_stamp = 1, .bound = false};
  uint32_t now = 1000;
  for (uint32_t period : {600u, 1200u, 2400u, 4800u, 9600u, 9600u}) {
    d::note_cpu_write(r, now, true);
    d::note_cpu_write(r, now, true);
    EXPECT_EQ(r.hot_until - now, period);
    now += 20000;
  }
  // Without mirror_hot_used a bound page always settles.
  d::PageHeat s = copied;
  d::note_cpu_write(s, 101, false);
  EXPECT_EQ(s.rewrites, 0);
}

// A range's word of page bits, for a caller that asks again and again,
// answers as any() does; a range across two words or past the end gets none.
TEST(MirrorPageBits, TheWordOfARangeAnswersAsAny) {
  gpu::PageBits bits;
  bits.resize(130);
  for (uint64_t p : {5, 63, 64, 129}) bits.set(p);
  struct Case {
    const char* name;
    uint64_t first, last;
    bool one_word, any;
  };
  const Case cases[] = {
      {"before the first set", 0, 4, true, false},
      {"ending on it", 0, 5, true, true},
      {"starting on it", 5, 9, true, true},
      {"between two set", 6, 62, true, false},
      {"the first word's last page", 63, 63, true, true},
      {"across two words", 62, 65, false, true},
      {"inside the second word", 65, 127, true, false},
      {"the last page", 129, 129, true, true},
      {"past the end", 128, 130, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits.any(c.first, c.last), c.any);
    uint64_t mask = 0;
    const std::atomic<uint64_t>* word = bits.word(c.first, c.last, &mask);
    ASSERT_EQ(word != nullptr, c.one_word);
    if (word) {
      EXPECT_EQ((word->load() & mask) != 0, c.any);
    }
  }
}

class PoolMirror : public PoolTest {};

TEST_F(PoolMirror, ValidPagesBindTheMirrorUntilTheCpuWritesThem) {
  start({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}});
  pool(kHeap, kMiB);
  std::memset(at(kHeap), 0x42, 64 * 1024);
  const uint64_t copied_kb = hitch("pool_mirror_copied_kb"), chunks_mb = hitch("pool_mirror_chunks_mb");
  const VkBuffer pool_buffer = gpu::resolve_buffer(kHeap, 4096).buffer;
  auto submit_start = [&] { job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); }); };
  submit_start();
  // Not copied yet: the pool serves, and the page is queued.
  EXPECT_EQ(gpu::resolve_read(kHeap, 4096, 0).buffer, pool_buffer);
  EXPECT_FALSE(gpu::mirror_span(kHeap, 4096).servable);
  submit_start();
  const gpu::BufRef m = gpu::resolve_read(kHeap, 4096, 0);
  ASSERT_NE(m.buffer, pool_buffer);
  EXPECT_TRUE(m.covered);
  EXPECT_TRUE(gpu::mirror_span(kHeap, 4096).servable);
  EXPECT_EQ(read_back(m.buffer, m.offset, 4096), std::vector<uint8_t>(4096, 0x42));
  EXPECT_GE(hitch("pool_mirror_copied_kb") - copied_kb, 4u);
  EXPECT_EQ(hitch("pool_mirror_chunks_mb") - chunks_mb, 1u);  // the 1 MiB pool's one chunk
  // The CPU write is caught by the write watch.
  const uint64_t faults = hitch("write_faults");
  at(kHeap)[100] = 0x99;
  EXPECT_GT(hitch("write_faults"), faults);
  submit_start();
  EXPECT_EQ(gpu::resolve_read(kHeap, 4096, 0).buffer, pool_buffer);
  submit_start();
  const gpu::BufRef again = gpu::resolve_read(kHeap, 4096, 0);
  ASSERT_EQ(again.buffer, m.buffer);
  EXPECT_EQ(read_back(again.buffer, again.offset + 100, 1), std::vector<uint8_t>(1, 0x99));
  // A GPU write through the pool invalidates the mirror's pages.
  EXPECT_TRUE(gpu::note_gpu_write(kHeap, 4096, 4));
  EXPECT_EQ(gpu::resolve_read(kHeap, 4096, 0).buffer, pool_buffer);
  const gpu::MirrorStats s = gpu::mirror_stats();
  EXPECT_EQ(s.mirrors, 1u);
  EXPECT_GE(s.dev_binds, 2);
  EXPECT_EQ(hitch("mirror_arms_deferred"), s.arms_deferred);
}

TEST_F(PoolMirror, ARangeBoundAgainFollowsItsPoolWhenThePoolIsReplaced) {
  start({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}});
  pool(kHeap, kMiB);
  auto submit_start = [&] { job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); }); };
  submit_start();
  gpu::resolve_read(kHeap, 4096, 2);
  submit_start();
  const gpu::BufRef mirrored = gpu::resolve_read(kHeap, 4096, 2);
  ASSERT_NE(mirrored.buffer, gpu::resolve_buffer(kHeap, 4096).buffer) << "served from the mirror";
  ASSERT_EQ(gpu::resolve_read(kHeap, 4096, 2).buffer, mirrored.buffer) << "and again";
  // The game ends the pool and makes another over the same memory.
  g_("nvnMemoryPoolFinalize", {blocks_.back().p()});
  blocks_.pop_back();
  pool(kHeap, kMiB);
  const VkBuffer fresh = gpu::resolve_buffer(kHeap, 4096).buffer;
  ASSERT_NE(fresh, VK_NULL_HANDLE);
  EXPECT_EQ(gpu::resolve_read(kHeap, 4096, 2).buffer, fresh) << "the new pool, its pages not copied yet";
  submit_start();
  const gpu::BufRef again = gpu::resolve_read(kHeap, 4096, 2);
  EXPECT_NE(again.buffer, fresh) << "the new pool's own mirror";
  EXPECT_EQ(gpu::mirror_stats().mirrors, 1u);
}

// Mirrors off, a range read again and again answers what resolve_buffer
// does, also after its pool is replaced and once a test buffer stands in.
TEST_F(PoolMirror, WithMirrorsOffARangeReadAgainFollowsItsPool) {
  start();
  pool(kHeap, kMiB);
  job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); });
  constexpr uint64_t kAt = kHeap + 8192, kBytes = 256;
  auto expect_as_resolved = [&](const char* when) {
    for (int i = 0; i < 2; ++i) {
      const gpu::BufRef want = gpu::resolve_buffer(kAt, kBytes);
      const gpu::BufRef got = gpu::resolve_read(kAt, kBytes, 2);
      ASSERT_NE(want.buffer, VK_NULL_HANDLE) << when;
      EXPECT_EQ(got.buffer, want.buffer) << when << ", read " << i;
      EXPECT_EQ(got.offset, want.offset) << when << ", read " << i;
      EXPECT_EQ(got.range, want.range) << when << ", read " << i;
      EXPECT_EQ(got.covered, want.covered) << when << ", read " << i;
    }
  };
  expect_as_resolved("the first pool");
  const VkBuffer first = gpu::resolve_buffer(kAt, kBytes).buffer;
  g_("nvnMemoryPoolFinalize", {blocks_.back().p()});
  blocks_.pop_back();
  gpu::MemoryPool* again = pool(kHeap, kMiB);
  ASSERT_NE(gpu::resolve_buffer(kAt, kBytes).buffer, first);
  expect_as_resolved("the pool made again");
  const VkBuffer stand_in = reinterpret_cast<VkBuffer>(uintptr_t{0x5e7b0f});
  gpu::detail::set_pool_buffer(again, stand_in);
  EXPECT_EQ(gpu::resolve_read(kAt, kBytes, 2).buffer, stand_in) << "a test's buffer in the pool's place";
  gpu::detail::set_pool_buffer(again, VK_NULL_HANDLE);
  expect_as_resolved("the pool's own buffer again");
  EXPECT_EQ(gpu::mirror_stats().mirrors, 0u);
}

TEST_F(PoolMirror, IneligibleRangesBindThePool) {
  start({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}, {"pool_lazy", "on"}});
  pool(kHeap, 64 * kMiB);  // lazy: never mirrored
  job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); });
  const gpu::BufRef r = gpu::resolve_read(kHeap, 4096, 1);
  EXPECT_EQ(r.buffer, gpu::resolve_buffer(kHeap, 4096).buffer);
  EXPECT_EQ(gpu::mirror_span(kHeap, 4096).buffer, VK_NULL_HANDLE);
  EXPECT_EQ(gpu::mirror_stats().mirrors, 0u);
}

TEST_F(PoolMirror, RangesThatCannotUseAMirrorAreCountedByReason) {
  start({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}});
  pool(kHeap, 128 * kMiB);
  job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); });
  struct Case {
    const char* name;
    uint64_t address, size;
    int kind;
    int reason;  // -1: eligible
  };
  const Case cases[] = {
      {"no pool there", kHeap + 512 * kMiB, 4096, 0, 0},
      {"empty", kHeap, 0, 1, 0},
      {"over 64 MiB", kHeap, 65 * kMiB, 2, 1},
      {"16 KiB across the first chunk's end", kHeap + 64 * kMiB - 8192, 16384, 0, 3},
      {"eligible, not copied yet", kHeap + 4096, 4096, 4, -1},  // kind 4 counts as index
      // The first chunk took the whole budget.
      {"second chunk over the budget", kHeap + 64 * kMiB + 4096, 4096, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gpu::MirrorStats before = gpu::mirror_stats();
    const gpu::BufRef r = gpu::resolve_read(c.address, c.size, c.kind);
    EXPECT_EQ(r.buffer, gpu::resolve_buffer(c.address, c.size).buffer) << "bound from the pool";
    const gpu::MirrorStats after = gpu::mirror_stats();
    const int kind = c.kind % 3;
    EXPECT_EQ(after.binds[kind][2] - before.binds[kind][2], c.reason < 0 ? 0 : 1);
    EXPECT_EQ(after.binds[kind][1] - before.binds[kind][1], c.reason < 0 ? 1 : 0);
    for (int why = 0; why < 5; ++why)
      EXPECT_EQ(after.not_eligible[why] - before.not_eligible[why], why == c.reason ? 1 : 0) << why;
  }
}

}  // namespace
}  // namespace poolstest
