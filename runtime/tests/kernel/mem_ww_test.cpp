// The write watch: armed blocks, written pages, guards, host-access scopes
// and the host's limit on mappings. Every case runs in its own process
// (ctest) with a fresh heap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/gauge.h"
#include "core/hitch.h"
#include "fixtures/bytes.h"
#include "kernel/mem.h"
#include "kernel/ww.h"
#include "mem_util.h"
#include "win/vm.h"

namespace {

namespace mem = zolt::mem;
namespace ww = zolt::mem::ww;
constexpr uint64_t kHeap = mem::kHeapBase;
constexpr uint64_t kBlock = ww::kBlock;

using memtest::Log;

volatile uint8_t* at(uint64_t a) { return reinterpret_cast<volatile uint8_t*>(a); }

DWORD prot_at(uint64_t a) {
  MEMORY_BASIC_INFORMATION info;
  EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(a), &info, sizeof info), sizeof info);
  return info.Protect;
}

int64_t gauge(const char* name) {
  for (const auto& [n, v] : zolt::gauge_read_all())
    if (n == name) return v;
  return -1;
}

std::vector<uint64_t> taken(ww::Region* r) {
  std::vector<uint64_t> out;
  ww::take_written(r, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> pages(uint64_t first, uint64_t count) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

class WriteWatch : public ::testing::Test {
 protected:
  static constexpr uint64_t kHeapSize = 1ull << 30;
  void SetUp() override {
    ASSERT_TRUE(mem::heap_create(kHeapSize + (64ull << 20)));
    ASSERT_TRUE(mem::heap_commit(0, kHeapSize + (64ull << 20)));
  }
  Log log{"ww.log"};
};

TEST_F(WriteWatch, OneByteRegionArmsItsWholeBlock) {
  ww::Region* r = ww::region_create(kHeap + 0x2000, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ww::region_base(r), kHeap + 0x2000);
  EXPECT_FALSE(ww::arm(r, 1, 1));  // the region has one page
  ASSERT_TRUE(ww::arm(r, 0, 1));
  EXPECT_EQ(prot_at(kHeap), PAGE_READONLY);
  EXPECT_EQ(prot_at(kHeap + 0x3000), PAGE_READONLY);
  EXPECT_EQ(prot_at(kHeap + kBlock), PAGE_READWRITE);
  EXPECT_TRUE(ww::all_armed(r, 0, 1));
  // A write in the block but before the region's page reports that page.
  at(kHeap)[0] = 1;
  EXPECT_EQ(taken(r), pages(0, 1));
  ww::region_destroy(r);
}

TEST_F(WriteWatch, WriteFromAnotherThreadIsReportedOnceAndFaultsOnce) {
  ww::Region* r = ww::region_create(kHeap + 0x100000, 4 * kBlock);
  ASSERT_NE(r, nullptr);
  // The hitch monitor's slow-frame line reads the time of the arming and of
  // the fault in their phases, and the fault count as write_faults.
  const uint64_t arming = zolt::detail::hitch_phase_total(zolt::kHitchWriteWatchArm);
  ASSERT_TRUE(ww::arm(r, 0, 16));
  EXPECT_GT(zolt::detail::hitch_phase_total(zolt::kHitchWriteWatchArm), arming);
  const uint64_t handling = zolt::detail::hitch_phase_total(zolt::kHitchWriteFault);
  const uint64_t before = ww::faults();
  int64_t tracked_before = -1;
  ASSERT_TRUE(zolt::detail::hitch_tracked_value("write_faults", &tracked_before));
  std::thread([] {
    at(kHeap + 0x100000 + 2 * kBlock + 100)[0] = 1;
    at(kHeap + 0x100000 + 2 * kBlock + 200)[0] = 2;
  }).join();
  EXPECT_EQ(ww::faults(), before + 1);
  int64_t tracked = -1;
  ASSERT_TRUE(zolt::detail::hitch_tracked_value("write_faults", &tracked));
  EXPECT_EQ(tracked, tracked_before + 1);
  EXPECT_GT(zolt::detail::hitch_phase_total(zolt::kHitchWriteFault), handling);
  EXPECT_EQ(at(kHeap + 0x100000 + 2 * kBlock + 200)[0], 2);
  EXPECT_FALSE(ww::page_valid(r, 8));
  EXPECT_TRUE(ww::page_valid(r, 7));
  EXPECT_FALSE(ww::all_valid(r, 0, 16));
  EXPECT_EQ(taken(r), pages(8, 4));
  const ww::TakeStats s0 = ww::take_stats();
  EXPECT_TRUE(taken(r).empty());
  const ww::TakeStats s1 = ww::take_stats();
  EXPECT_EQ(s1.takes, s0.takes + 1);
  EXPECT_EQ(s1.empty_takes, s0.empty_takes + 1);
  ww::region_destroy(r);
  EXPECT_EQ(prot_at(kHeap + 0x100000), PAGE_READWRITE);
}

TEST_F(WriteWatch, ManyThreadsWritingDisjointBlocksEachFaultOnce) {
  constexpr uint64_t kBlocks = 256;
  ww::Region* r = ww::region_create(kHeap, kBlocks * kBlock);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm(r, 0, kBlocks * 4));
  const uint64_t before = ww::faults();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (uint64_t b = uint64_t(t); b < kBlocks; b += 8)
        for (int k = 0; k < 3; ++k) at(kHeap + b * kBlock + 64 * uint64_t(k))[0] = uint8_t(b);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ww::faults(), before + kBlocks / 2);
  std::vector<uint64_t> want;
  for (uint64_t b = 0; b < kBlocks; ++b)
    if (b % 8 < 4)
      for (uint64_t p = 0; p < 4; ++p) want.push_back(b * 4 + p);
  EXPECT_EQ(taken(r), want);
}

TEST_F(WriteWatch, BothCollectionScansFindTheSameBlocks) {
  for (bool summary : {true, false}) {
    SCOPED_TRACE(summary);
    ww::set_summary_scan(summary);
    ww::Region* r = ww::region_create(kHeap, 300 * 64 * kBlock);  // more than one summary word
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(ww::arm(r, 0, 300 * 64 * 4));
    const uint64_t blocks[] = {0, 63, 64, 4095, 4096, 300 * 64 - 1};
    for (uint64_t b : blocks) at(kHeap + b * kBlock)[1] = 1;
    const ww::TakeStats s0 = ww::take_stats();
    std::vector<uint64_t> want;
    for (uint64_t b : blocks)
      for (uint64_t p = 0; p < 4; ++p) want.push_back(b * 4 + p);
    EXPECT_EQ(taken(r), want);
    const ww::TakeStats s1 = ww::take_stats();
    EXPECT_EQ(s1.blocks - s0.blocks, 6u);
    // The summary visits the written words only; the full scan all 300.
    EXPECT_EQ(s1.words_scanned - s0.words_scanned, summary ? 5u : 300u);
    ww::region_destroy(r);
  }
}

TEST_F(WriteWatch, ArmWaitsForHostAccessesToEnd) {
  ww::Region* r = ww::region_create(kHeap, 8 * kBlock);
  ASSERT_NE(r, nullptr);
  {
    ww::OsWriteScope scope(reinterpret_cast<void*>(kHeap + 5 * kBlock + 10), 10);
    EXPECT_FALSE(ww::arm(r, 0, 32));
    EXPECT_TRUE(ww::arm(r, 0, 20));  // blocks 0..4 do not touch the scope
  }
  EXPECT_TRUE(ww::arm(r, 0, 32));
  {
    ww::OsReadScope scope(reinterpret_cast<void*>(kHeap), 1);
    EXPECT_FALSE(ww::guard(r, 0, 4));
  }
}

// A host system call cannot fault its way through an armed page; inside an
// OsWriteScope the blocks are reopened first and end up written.
TEST_F(WriteWatch, HostReadsIntoArmedMemoryNeedTheScope) {
  const std::string path = fixtures::temp_path("data.bin");
  const fixtures::Bytes data = fixtures::pattern(3 * kBlock, 9);
  ASSERT_TRUE(fixtures::write_file(path, data));
  ww::Region* r = ww::region_create(kHeap, 8 * kBlock);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm(r, 0, 32));
  void* dst = reinterpret_cast<void*>(kHeap + kBlock);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(read(fd, dst, data.size()), -1);
  EXPECT_EQ(errno, EFAULT);
  const uint64_t before = ww::faults();
  {
    ww::OsWriteScope scope(dst, data.size());
    ASSERT_EQ(pread(fd, dst, data.size(), 0), ssize_t(data.size()));
  }
  close(fd);
  EXPECT_EQ(ww::faults(), before);
  EXPECT_EQ(0, std::memcmp(dst, data.data(), data.size()));
  EXPECT_FALSE(ww::all_valid(r, 4, 12));
  EXPECT_TRUE(ww::all_valid(r, 0, 4));
  EXPECT_EQ(taken(r), pages(4, 12));
}

// The guard handler runs in the fault handler: it records without allocating.
std::atomic<uint64_t> g_guard_page_list[64];
std::atomic<size_t> g_guard_page_count{0};
void on_guard(uint64_t page) {
  const size_t i = g_guard_page_count.fetch_add(1);
  if (i < 64) g_guard_page_list[i] = page;
}
std::vector<uint64_t> guard_pages() {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min<size_t>(g_guard_page_count.load(), 64); ++i) out.push_back(g_guard_page_list[i]);
  return out;
}

TEST_F(WriteWatch, GuardedBlocksCallBackOnReadThenWatchWrites) {
  ww::set_guard_handler(on_guard);
  ww::Region* r = ww::region_create(kHeap, 4 * kBlock);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(ww::guard(r, 4, 4));  // not armed yet
  ASSERT_TRUE(ww::arm(r, 0, 16));
  ASSERT_TRUE(ww::guard(r, 4, 4));
  EXPECT_EQ(prot_at(kHeap + kBlock), 0u);  // no access
  const uint64_t guards = ww::guard_faults(), writes = ww::faults();
  at(kHeap)[0] = 5;  // block 0 is armed but not guarded
  EXPECT_EQ(at(kHeap + kBlock + 0x2345)[0], 0);
  EXPECT_EQ(ww::guard_faults(), guards + 1);
  EXPECT_EQ(guard_pages(), (std::vector<uint64_t>{kHeap + kBlock, kHeap + kBlock + 0x1000, kHeap + kBlock + 0x2000,
                                                  kHeap + kBlock + 0x3000}));
  EXPECT_EQ(prot_at(kHeap + kBlock), PAGE_READONLY);
  at(kHeap + kBlock + 8)[0] = 1;
  EXPECT_EQ(ww::faults(), writes + 2);
  EXPECT_EQ(taken(r), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // unguard only touches guarded blocks.
  ASSERT_TRUE(ww::arm(r, 8, 8));
  ASSERT_TRUE(ww::guard(r, 8, 8));
  ww::unguard(r, 0, 1000);
  EXPECT_EQ(prot_at(kHeap + 2 * kBlock), PAGE_READONLY);
  EXPECT_EQ(guard_pages().size(), 4u);
}

// A range's word of valid bits, for a caller that asks again and again,
// answers as all_valid does; a range whose blocks span two words gets none.
TEST_F(WriteWatch, TheWordOfARangesValidBitsAnswersAsAllValid) {
  constexpr uint64_t kPagesPerBlock = kBlock / ww::kPage;
  ww::Region* r = ww::region_create(kHeap, 130 * kBlock);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm(r, 0, 130 * kPagesPerBlock));
  at(kHeap + 5 * kBlock)[0] = 1;
  at(kHeap + 63 * kBlock)[0] = 1;
  struct Case {
    const char* name;
    uint64_t first_page, pages;
    bool one_word, valid;
  };
  const Case cases[] = {
      {"the first block", 0, kPagesPerBlock, true, true},
      {"blocks 0 to 4", 0, 5 * kPagesPerBlock, true, true},
      {"blocks 0 to 5, the last written", 0, 6 * kPagesPerBlock, true, false},
      {"a page in the written block", 5 * kPagesPerBlock + 2, 1, true, false},
      {"two pages of block 6", 6 * kPagesPerBlock + 1, 2, true, true},
      {"blocks 6 to 62, between the written", 6 * kPagesPerBlock, 57 * kPagesPerBlock, true, true},
      {"up to the written end of the first word", 60 * kPagesPerBlock, 4 * kPagesPerBlock, true, false},
      {"across two words", 62 * kPagesPerBlock, 4 * kPagesPerBlock, false, false},
      {"the whole second word", 64 * kPagesPerBlock, 64 * kPagesPerBlock, true, true},
      {"the last block", 129 * kPagesPerBlock, kPagesPerBlock, true, true},
      {"past the region", 129 * kPagesPerBlock, 2 * kPagesPerBlock, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ww::all_valid(r, c.first_page, c.pages), c.valid);
    uint64_t mask = 0;
    const std::atomic<uint64_t>* word = ww::valid_word(r, c.first_page, c.pages, &mask);
    ASSERT_EQ(word != nullptr, c.one_word);
    if (word) {
      EXPECT_EQ((word->load() & mask) == mask, c.valid);
    }
  }
  ww::region_destroy(r);
}

TEST_F(WriteWatch, ForgetReopensAndBansBlocks) {
  ww::Region* r = ww::region_create(kHeap, 4 * kBlock);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(ww::page_banned(nullptr, 0));
  EXPECT_TRUE(ww::page_banned(r, 16));
  ASSERT_TRUE(ww::arm(r, 0, 16));
  ww::forget(kHeap + kBlock, 1, /*ban=*/true);
  EXPECT_EQ(prot_at(kHeap + kBlock), PAGE_READWRITE);
  EXPECT_TRUE(ww::page_banned(r, 4));
  EXPECT_FALSE(ww::page_banned(r, 8));
  EXPECT_FALSE(ww::arm(r, 4, 1));
  EXPECT_TRUE(ww::arm(r, 8, 1));
  EXPECT_EQ(taken(r), pages(4, 4));
  ww::invalidate(r, 0, 4);
  EXPECT_FALSE(ww::page_valid(r, 0));
  EXPECT_TRUE(ww::all_armed(r, 0, 4));
}

TEST_F(WriteWatch, RegionsLiveOnlyInTheHeapAndTheTableIsBounded) {
  EXPECT_EQ(ww::region_create(kHeap - 0x1000, 0x2000), nullptr);
  EXPECT_EQ(ww::region_create(kHeap, 0), nullptr);
  EXPECT_EQ(ww::region_create(kHeap + mem::heap_reserved() - 0x1000, 0x2000), nullptr);
  std::vector<ww::Region*> live;
  for (int i = 0; i < ww::kMaxRegions; ++i) {
    live.push_back(ww::region_create(kHeap + uint64_t(i) * kBlock, kBlock));
    ASSERT_NE(live.back(), nullptr) << i;
  }
  EXPECT_EQ(ww::region_create(kHeap + 0x4000000, kBlock), nullptr);
  EXPECT_TRUE(log.has("region table full (512): no write tracking for 7804000000"));
  EXPECT_EQ(gauge("mem.ww.regions"), ww::kMaxRegions);
  ww::region_destroy(live[7]);
  EXPECT_EQ(gauge("mem.ww.regions"), ww::kMaxRegions - 1);
  EXPECT_NE(ww::region_create(kHeap + 0x4000000, kBlock), nullptr);
}

TEST(WriteWatchNoHeap, RegionsNeedAHeap) { EXPECT_EQ(ww::region_create(kHeap, kBlock), nullptr); }

// A 1 GiB region armed in one piece; writes from several threads land in
// scattered blocks and exactly those are collected.
TEST_F(WriteWatch, OneGibRegionArmsAndCollectsScatteredWrites) {
  ww::Region* r = ww::region_create(kHeap, kHeapSize);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm(r, 0, kHeapSize / 0x1000));
  std::set<uint64_t> blocks;
  for (uint64_t i = 0; i < 2000; ++i) blocks.insert((i * 2654435761ull) % (kHeapSize / kBlock));
  const std::vector<uint64_t> list(blocks.begin(), blocks.end());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      for (size_t i = t; i < list.size(); i += 4) at(kHeap + list[i] * kBlock + 7)[0] = 1;
    });
  for (auto& th : threads) th.join();
  std::vector<uint64_t> want;
  for (uint64_t b : list)
    for (uint64_t p = 0; p < 4; ++p) want.push_back(b * 4 + p);
  EXPECT_EQ(taken(r), want);
  ww::region_destroy(r);
  EXPECT_EQ(prot_at(kHeap + 0x1000), PAGE_READWRITE);
}

// Each armed run that is not next to another splits a host mapping; past the
// budget, arm refuses with an error instead of running the host out of
// mappings, and what is armed keeps working.
TEST_F(WriteWatch, ArmingPastTheMappingBudgetIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own mappings change the host count the budget is measured against";
#endif
  ww::detail::set_mapping_budget(64);
  ww::Region* r = ww::region_create(kHeap, 256 * kBlock);
  ASSERT_NE(r, nullptr);
  int armed = 0;
  for (uint64_t b = 0; b < 256; b += 2) {
    if (!ww::arm(r, b * 4, 4)) break;
    ++armed;
  }
  EXPECT_EQ(armed, 32);
  EXPECT_TRUE(log.has("arm 7800100000 (+4000): the write watch would split 66 host mappings, over its budget of 64: "
                      "refused"));
  // Neighbouring runs merge: arming the block between two armed ones costs nothing.
  EXPECT_TRUE(ww::arm(r, 1 * 4, 4));
  EXPECT_EQ(ww::detail::mappings_in_use(), 62u);
  for (uint64_t b = 0; b < 64; ++b) at(kHeap + b * kBlock)[3] = 9;
  EXPECT_EQ(taken(r).size(), 33u * 4);
  EXPECT_EQ(ww::detail::mappings_in_use(), 0u);
}

// Writes that split one armed run into more mappings than the host allows:
// the fault path reopens whole runs instead of failing, so no write is lost
// and none crashes.
TEST_F(WriteWatch, WritesPastTheHostMappingLimitAreStillHandled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "it uses up the host's mappings, which the sanitizer's own allocator needs";
#endif
  ww::Region* r = ww::region_create(kHeap, kHeapSize);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm(r, 0, kHeapSize / 0x1000));
  const uint64_t blocks = kHeapSize / kBlock;
  for (uint64_t b = 0; b < blocks; b += 2) at(kHeap + b * kBlock)[0] = 1;
  std::vector<uint64_t> got;
  ww::take_written(r, got);
  std::set<uint64_t> seen(got.begin(), got.end());
  for (uint64_t b = 0; b < blocks; b += 2) ASSERT_TRUE(seen.count(b * 4)) << b;
  EXPECT_TRUE(log.has("host mapping limit reached"));
  ww::region_destroy(r);
  EXPECT_EQ(prot_at(kHeap + kBlock), PAGE_READWRITE);
}

// The fault path runs in a signal handler, so it may not allocate: the
// faulting thread may be inside the allocator (under ThreadSanitizer an
// allocation there is reported). One thread keeps faulting on armed blocks
// while another allocates and frees without pause; every write is seen.
TEST_F(WriteWatch, FaultsInALoopWhileAnotherThreadAllocatesHeavily) {
  constexpr uint64_t kBlocks = 64;
  ww::Region* r = ww::region_create(kHeap, kBlocks * kBlock);
  ASSERT_NE(r, nullptr);
  std::atomic<bool> stop{false};
  std::thread allocator([&] {
    std::vector<std::unique_ptr<char[]>> keep(256);
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      keep[i % keep.size()].reset(new char[16 + (i * 7919) % 8192]);
      keep[i % keep.size()][0] = char(i);
    }
  });
  const uint64_t faults_before = ww::faults();
  constexpr int kRounds = 100;
  bool all_seen = true;
  for (int round = 0; round < kRounds && all_seen; ++round) {
    ASSERT_TRUE(ww::arm(r, 0, kBlocks * kBlock / 0x1000));
    // Every other block first, so each fault splits a mapping.
    for (uint64_t b = 0; b < kBlocks; b += 2) at(kHeap + b * kBlock)[5] = uint8_t(round);
    for (uint64_t b = 1; b < kBlocks; b += 2) at(kHeap + b * kBlock)[5] = uint8_t(round);
    std::vector<uint64_t> got = taken(r);
    got.erase(std::unique(got.begin(), got.end()), got.end());
    all_seen = got.size() == kBlocks * kBlock / 0x1000;
  }
  stop = true;
  allocator.join();
  EXPECT_TRUE(all_seen);
  EXPECT_EQ(ww::faults() - faults_before, kRounds * kBlocks);
  ww::region_destroy(r);
}

}  // namespace
