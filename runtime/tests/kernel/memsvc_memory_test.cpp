// The memory calls: heap size, permissions and attributes, MapMemory and
// QueryMemory. Every case runs in its own process: the heap and the records
// are process-wide.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "guest/trace_file.h"
#include "kernel/kernel_util.h"
#include "kernel/memsvc_util.h"
#include "kernel/result.h"
#include "kernel/svc_memory.h"

namespace {

using namespace memsvc_test;
namespace k = zolt::kernel;
using zolt::MemoryInfo;

constexpr uint64_t kHeap = mem::kHeapBase;
// One MiB into the stack region, the only region these cases use as a valid MapMemory destination.
constexpr uint64_t kStack = mem::kStackBase + 0x100000;
// A code-data block of a pretend module, clear of everything else.
constexpr uint64_t kCodeData = 0x7110000000ull;

// Guest addresses are usable as host pointers here: query() hands the handler the address of a
// host member as its output record.
struct MemorySvc : ::testing::Test {
  Ctx ctx = zolt::test::make_ctx();
  zolt::test::LogCapture log;
  MemoryInfo info{};

  void SetUp() override {
    // The console is chosen before the memory is set up. Cases that need the older one switch it
    // themselves.
    use_console(true);
    mem::init(mem::Config{0, true});
  }
  uint32_t heap(uint64_t size) { return call(ctx, zolt::svc_set_heap_size, {0, size}); }
  // Returns a copy, so a result kept from one query survives the next, although both are written
  // to the same member.
  MemoryInfo query(uint64_t addr) {
    EXPECT_EQ(call(ctx, zolt::svc_query_memory, {reinterpret_cast<uint64_t>(&info), 0, addr}), 0u);
    return info;
  }
};

TEST_F(MemorySvc, HeapGrowsShrinksAndRegrowsWithZeroedTail) {
  ASSERT_EQ(heap(4 * kMiB), 0u);
  EXPECT_EQ(ctx.x[1], kHeap);
  std::memset(at(kHeap), 0xA5, 4 * kMiB);
  EXPECT_EQ(zolt::svc_current_heap_size(), 4 * kMiB);
  EXPECT_EQ(query(kHeap + 3 * kMiB).state, mem::kStateHeap);

  // Shrinking unmaps the tail at once, and the free block reported for it begins exactly at the
  // new end of the heap.
  ASSERT_EQ(heap(2 * kMiB), 0u);
  EXPECT_TRUE(mem::is_mapped(kHeap, 2 * kMiB));
  EXPECT_FALSE(mem::is_mapped(kHeap + 2 * kMiB, mem::kPage));
  const MemoryInfo tail = query(kHeap + 3 * kMiB);
  EXPECT_EQ(tail.state, mem::kStateFree);
  EXPECT_EQ(tail.base, kHeap + 2 * kMiB);

  // Growing back must not bring old bytes with it. The first 2 MiB keep their 0xA5, while offsets
  // 2 MiB and 3 MiB, which held 0xA5 before the shrink, read 0, as does the last byte of the 6
  // MiB, which was never in use.
  ASSERT_EQ(heap(6 * kMiB), 0u);
  EXPECT_EQ(at(kHeap)[0], 0xA5);
  EXPECT_EQ(at(kHeap + 2 * kMiB - 1)[0], 0xA5);
  for (uint64_t off : {2 * kMiB, 3 * kMiB, 6 * kMiB - 1}) EXPECT_EQ(at(kHeap + off)[0], 0) << off;
  EXPECT_EQ(query(kHeap + 5 * kMiB).state, mem::kStateHeap);
  EXPECT_EQ(ktest::gauge("mem.heap_bytes"), int64_t(6 * kMiB));
}

TEST_F(MemorySvc, HeapSizesOutsideTheLimitsAreRefused) {
  // A null app_memory_mb leaves the setting out. In the row with "100", 64 MiB is below the total
  // and still refused, so the heap is not the only thing counted: with the 64 MiB that the info
  // tests find in use before any heap exists, the sum is already 128 MiB.
  struct Case {
    const char* name;
    bool newer;
    const char* app_memory_mb;
    uint64_t size;
    uint32_t result;
  } const cases[] = {
      {"not a multiple of 2 MiB", true, nullptr, 0x100000, k::kResultInvalidSize},
      {"above 4 GiB on the older console", false, nullptr, 6 * kGiB, k::kResultOutOfMemory},
      {"above 12 GiB", true, nullptr, 14 * kGiB, k::kResultOutOfMemory},
      {"more than the total memory", true, "100", 64 * kMiB, k::kResultOutOfMemory},
      {"6 GiB on the newer console", true, nullptr, 6 * kGiB, 0},
  };
  for (const Case& c : cases) {
    use_console(c.newer);
    // Drops the previous row's setting; otherwise the 100 MiB total would carry over and make the
    // final 6 GiB row fail.
    zolt::config_clear();
    if (c.app_memory_mb) zolt::config_set("memory", "app_memory_mb", c.app_memory_mb);
    EXPECT_EQ(heap(c.size), c.result) << c.name;
  }
  // The three out-of-memory rows; the misaligned size fails with another code.
  EXPECT_EQ(log.count("SetHeapSize returned 0xD001"), 3u);
  // Only the last row succeeds, so the size left behind is that row's.
  EXPECT_EQ(zolt::svc_current_heap_size(), 6 * kGiB);
}

// The total is worked out anew at each call, so a change of console or setting shows at once. The
// values are 3285 MiB for the older console and 10752 MiB for the newer one, and the setting takes
// precedence over both.
TEST_F(MemorySvc, TotalMemoryFollowsTheConsoleAndTheSetting) {
  use_console(false);
  EXPECT_EQ(zolt::svc_total_memory(), 0xCD500000ull);
  use_console(true);
  EXPECT_EQ(zolt::svc_total_memory(), 0x2A0000000ull);
  zolt::config_set("memory", "app_memory_mb", "512");
  EXPECT_EQ(zolt::svc_total_memory(), 512 * kMiB);
}

TEST_F(MemorySvc, PermissionChangesShowInQueryMemory) {
  ASSERT_EQ(heap(2 * kMiB), 0u);
  // Changing 0x4000 bytes inside the heap splits them off as a block with its own base and size,
  // still in the heap state, while the memory before it keeps permission 3.
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_permission, {kHeap + 0x10000, 0x4000, 1}), 0u);
  const MemoryInfo ro = query(kHeap + 0x10000);
  EXPECT_EQ(ro.perm, 1u);
  EXPECT_EQ(ro.base, kHeap + 0x10000);
  EXPECT_EQ(ro.size, 0x4000u);
  EXPECT_EQ(ro.state, mem::kStateHeap);
  EXPECT_EQ(query(kHeap).perm, 3u);

  // Permission 0 takes the range out of use altogether. The last refused row below depends on this
  // step.
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_permission, {kHeap + 0x10000, 0x4000, 0}), 0u);
  EXPECT_FALSE(mem::is_mapped(kHeap + 0x10000, 0x4000));

  struct Case {
    uint64_t addr, size, perm;
    uint32_t result;
  } const refused[] = {
      {kHeap + 0x20000, 0x1000, 2, k::kResultInvalidNewPermission},
      {kHeap + 0x20000, 0x1000, 4, k::kResultInvalidNewPermission},
      {kHeap + 0x20010, 0x1000, 1, k::kResultInvalidAddress},
      {kHeap + 0x20000, 0, 1, k::kResultInvalidSize},
      {kHeap + 2 * kMiB, 0x1000, 1, k::kResultInvalidMemoryState},  // past the heap's size
      {kHeap + 0x10000, 0x1000, 1, k::kResultInvalidMemoryState},   // not mapped any more
  };
  // Each row breaks one rule: a permission value that is not allowed, an address 0x10 off a page
  // boundary, an empty range, or memory that is not there to change.
  for (const Case& c : refused)
    EXPECT_EQ(call(ctx, zolt::svc_set_memory_permission, {c.addr, c.size, c.perm}), c.result) << std::hex << c.addr;
}

TEST_F(MemorySvc, APermissionLockRefusesPermissionChangesAndShowsInQueryMemory) {
  make_block(kCodeData, 0x10000, mem::kStateCodeData);
  // Splits the first page off the 64 KiB block, leaving 0x1000 to 0xFFFF as a second one. The lock
  // at 0x8000 falls in that second block, so a query at 0x2000 shows it and a query at 0 does not.
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_permission, {kCodeData, 0x1000, 1}), 0u);
  // Mask and value both carry bit 0x10, which sets the permission lock.
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_attribute, {kCodeData + 0x8000, 0x1000, 0x10, 0x10}), 0u);
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_permission, {kCodeData + 0x8000, 0x1000, 3}), k::kResultInvalidMemoryState);
  EXPECT_EQ(log.count("SetMemoryPermission returned 0xD401"), 1u);
  EXPECT_EQ(query(kCodeData + 0x2000).attribute, 0x10u);  // the whole block that overlaps it
  EXPECT_EQ(query(kCodeData).attribute, 0u);              // split off by the permission change
  // Locking what is already locked, or memory that is not code data.
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_attribute, {kCodeData + 0x8000, 0x2000, 0x10, 0x10}),
            k::kResultInvalidMemoryState);
  // The stack address is not code data, so the lock is refused by the kind of memory and not by
  // its arguments.
  EXPECT_EQ(call(ctx, zolt::svc_set_memory_attribute, {kStack, 0x1000, 0x10, 0x10}), k::kResultInvalidMemoryState);
}

TEST_F(MemorySvc, AttributeMasksAndValuesAreChecked) {
  make_block(kCodeData, 0x10000, mem::kStateCodeData);
  // Value 0x18 under mask 0x08 fails because bit 0x10 lies outside the mask. In the last row,
  // 0xFFFFFFFFFFFFF000 + 0x2000 wraps to 0x1000, so comparing only the computed end with an upper
  // limit would let it through.
  struct Case {
    const char* name;
    uint64_t addr, size, mask, value;
    uint32_t result;
  } const cases[] = {
      {"the lock cannot be cleared", kCodeData, 0x1000, 0x10, 0, k::kResultInvalidCombination},
      {"uncached is accepted and not recorded", kCodeData, 0x1000, 0x08, 0x08, 0},
      {"a value outside the mask", kCodeData, 0x1000, 0x08, 0x18, k::kResultInvalidCombination},
      {"an unknown bit", kCodeData, 0x1000, 0x04, 0x04, k::kResultInvalidCombination},
      {"an unaligned address", kCodeData + 8, 0x1000, 0x08, 0, k::kResultInvalidAddress},
      {"size 0", kCodeData, 0, 0x08, 0, k::kResultInvalidSize},
      {"a range that wraps", 0xFFFFFFFFFFFFF000ull, 0x2000, 0x08, 0, k::kResultInvalidMemoryState},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(ctx, zolt::svc_set_memory_attribute, {c.addr, c.size, c.mask, c.value}), c.result) << c.name;
  // Covers the accepted uncached row as well: it returns success but leaves no trace in the
  // attributes.
  EXPECT_EQ(query(kCodeData).attribute, 0u);
}

TEST_F(MemorySvc, MapMemoryMovesContentAndProtectsTheSource) {
  ASSERT_EQ(heap(2 * kMiB), 0u);
  const uint64_t src = kHeap + 0x40000;
  // Multiplying by 7 gives every byte value once in each 256 bytes, so a copy displaced by a few
  // bytes does not match. The check reads every 97th byte to sample different positions in the
  // pattern.
  for (int i = 0; i < 0x4000; ++i) at(src)[i] = uint8_t(i * 7);
  ASSERT_EQ(call(ctx, zolt::svc_map_memory, {kStack, src, 0x4000}), 0u);
  for (int i = 0; i < 0x4000; i += 97) ASSERT_EQ(at(kStack)[i], uint8_t(i * 7)) << i;
  // While the mapping lasts the source cannot be accessed, yet it is still reported as heap, with
  // permission 0, and not as free.
  EXPECT_FALSE(mem::is_mapped(src, 0x1000));
  const MemoryInfo dst_info = query(kStack);
  EXPECT_EQ(dst_info.state, mem::kStateStack);
  EXPECT_EQ(dst_info.perm, 3u);
  const MemoryInfo src_info = query(src);
  EXPECT_EQ(src_info.state, mem::kStateHeap);
  EXPECT_EQ(src_info.perm, 0u);
  EXPECT_EQ(ktest::gauge("mem.maps"), 1);
  EXPECT_EQ(ktest::gauge("mem.map_bytes"), 0x4000);

  // Three refusals follow: a destination already mapped, a destination in the heap instead of the
  // stack region, and a source beyond the 2 MiB heap. The first two are told apart by their log
  // text, since the result code is the same.
  EXPECT_EQ(call(ctx, zolt::svc_map_memory, {kStack, kHeap + 0x80000, 0x1000}), k::kResultInvalidMemoryState);
  EXPECT_EQ(log.count("MapMemory (destination in use) returned 0xD401"), 1u);
  EXPECT_EQ(call(ctx, zolt::svc_map_memory, {kHeap + 0x100000, kHeap + 0x80000, 0x1000}), k::kResultInvalidMemoryState);
  EXPECT_EQ(log.count("MapMemory (range) returned 0xD401"), 1u);
  EXPECT_EQ(call(ctx, zolt::svc_map_memory, {kStack + 0x10000, kHeap + 4 * kMiB, 0x1000}), k::kResultInvalidMemoryState);
}
// With the frame trace on, MapMemory writes one event per phase, each from
// the end of the one before; a refused call stops at the phase it failed in.
TEST_F(MemorySvc, MapMemoryPhasesAreTraceEvents) {
  ASSERT_EQ(heap(2 * kMiB), 0u);
  // The process id keeps cases running in parallel processes from sharing a trace file.
  const std::string path = "/tmp/mm_trace_" + std::to_string(getpid()) + ".txt";
  // The path has to be set before start_from_config, which reads it.
  zolt::config_set("prof", "trace", path.c_str());
  zolt::ft::start_from_config();
  ASSERT_TRUE(zolt::ft::on());
  ASSERT_EQ(call(ctx, zolt::svc_map_memory, {kStack, kHeap + 0x40000, 0x4000}), 0u);
  // The destination is taken by the call above, so this one gets the lock and then fails in the
  // checks, adding a second mm.lock event and nothing else.
  EXPECT_EQ(call(ctx, zolt::svc_map_memory, {kStack, kHeap + 0x80000, 0x1000}), k::kResultInvalidMemoryState);
  const char* const phases[] = {"mm.lock", "mm.checks", "mm.commit", "mm.memcpy", "mm.protect", "mm.vmset"};
  std::map<std::string, std::vector<zolt::test::TraceEvent>> events;
  // The events may reach the file after the calls return, so it is read again until both locks and
  // the final phase are there. A timeout is not checked here; the expectations below then fail
  // with the phase's name.
  ktest::eventually([&] {
    events = zolt::test::by_zone(zolt::test::read_trace(path));
    return events.count("mm.vmset") != 0 && events["mm.lock"].size() == 2;
  });
  // Removed before the first assertion that can end the case, so a failure leaves no file behind.
  std::remove(path.c_str());
  EXPECT_EQ(events["mm.lock"].size(), 2u) << "both calls waited for the lock";
  for (size_t i = 1; i < std::size(phases); ++i) {
    ASSERT_EQ(events[phases[i]].size(), 1u) << phases[i] << ": only the call that went on";
    // The first mm.lock event is taken as the successful call's, which relies on events of a zone
    // staying in call order. Each start must equal the previous start plus duration exactly, so
    // the phases leave no gap or overlap.
    const auto& before = events[phases[i - 1]].front();
    EXPECT_EQ(events[phases[i]].front().start, before.start + before.dur) << phases[i];
  }
}

TEST_F(MemorySvc, UnmappingBothHalvesRestoresTheSourceAndAMiddlePageCannotGo) {
  ASSERT_EQ(heap(2 * kMiB), 0u);
  const uint64_t src = kHeap + 0x40000;
  std::memset(at(src), 1, 0x4000);
  ASSERT_EQ(call(ctx, zolt::svc_map_memory, {kStack, src, 0x4000}), 0u);
  std::memset(at(kStack), 2, 0x4000);  // the guest changes its alias

  // Taking 0x1000 to 0x1FFF out of a 0x4000 mapping would leave a piece on either side, so it is
  // refused and the mapping stays whole for the steps below.
  EXPECT_EQ(call(ctx, zolt::svc_unmap_memory, {kStack + 0x1000, src + 0x1000, 0x1000}), k::kResultInvalidMemoryState);
  EXPECT_EQ(log.count("UnmapMemory (no such mapping) returned 0xD401"), 1u);

  // A part at the start of the mapping may go by itself: its source comes back while the other
  // half stays inaccessible.
  ASSERT_EQ(call(ctx, zolt::svc_unmap_memory, {kStack, src, 0x2000}), 0u);
  EXPECT_TRUE(mem::is_mapped(src, 0x2000));
  EXPECT_FALSE(mem::is_mapped(src + 0x2000, 0x2000));
  // Half a host page cannot go: it reads zeros instead.
  if (ktest::large_host_pages()) {
    for (uint64_t off = 0; off < 0x2000; off += 0x800) EXPECT_EQ(at(kStack)[off], 0) << off;
  } else {
    EXPECT_FALSE(mem::is_mapped(kStack, 0x2000));
  }
  ASSERT_EQ(call(ctx, zolt::svc_unmap_memory, {kStack + 0x2000, src + 0x2000, 0x2000}), 0u);
  // The source reads 2, not the 1 it held when mapped, so unmapping copies the guest's changes
  // back.
  for (uint64_t off = 0; off < 0x4000; off += 0x800) EXPECT_EQ(at(src)[off], 2) << off;
  EXPECT_EQ(query(src).perm, 3u);
  EXPECT_EQ(query(kStack).state, mem::kStateFree);
  // Unmapping in two halves must still end with no mapping counted.
  EXPECT_EQ(ktest::gauge("mem.maps"), 0);
}

TEST_F(MemorySvc, QueryMemoryAnswersFreeGapsAndNeverWritesThroughABadPointer) {
  const MemoryInfo top = query(0x7F80000000ull);
  EXPECT_EQ(top.state, mem::kStateFree);
  // The free gap is reported up to the exact end of the address window, so a guest walking block
  // by block finishes there.
  EXPECT_EQ(top.base + top.size, mem::kWindowEnd);
  EXPECT_EQ(ctx.x[1], 0u);

  EXPECT_EQ(call(ctx, zolt::svc_query_memory, {0, 0, 0x7F80000000ull}), k::kResultInvalidAddress);
  EXPECT_EQ(call(ctx, zolt::svc_query_memory, {ktest::kUnmapped, 0, 0x7F80000000ull}), k::kResultInvalidAddress);
  // A record that would straddle into an unmapped page is refused too.
  make_block(kCodeData, 0x10000, mem::kStateCodeData);
  // Only 16 bytes remain in the block, and the base and size fields alone fill them, so the rest
  // of the record would land on the unmapped page after it.
  EXPECT_EQ(call(ctx, zolt::svc_query_memory, {kCodeData + 0x10000 - 16, 0, 0}), k::kResultInvalidAddress);
  // The null pointer logs the first message; the unmapped and the straddling pointers log the
  // second.
  EXPECT_EQ(log.count("QueryMemory returned 0xCC01"), 1u);
  EXPECT_EQ(log.count("QueryMemory (output not mapped) returned 0xCC01"), 2u);
}

TEST_F(MemorySvc, CacheAndGpuAttributeCallsSucceedAndChangeNothing) {
  // No heap size has been set in this case, so the calls must succeed without depending on the
  // range they are given.
  EXPECT_EQ(call(ctx, zolt::svc_flush_entire_data_cache, {}), 0u);
  EXPECT_EQ(call(ctx, zolt::svc_flush_data_cache, {kHeap, 0x1000}), 0u);
  EXPECT_EQ(call(ctx, zolt::svc_set_gpu_memory_attribute, {kHeap, 0x1000, 1, 1}), 0u);
  // The address and size are logged in hexadecimal without a prefix.
  EXPECT_EQ(log.count("FlushDataCache(7800000000, 1000): no-op"), 1u);
}

}  // namespace
