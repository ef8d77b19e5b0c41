// Shared, transfer and physical memory. Every case runs in its own process:
// windows, granules and the handle table are process-wide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "guest/guest_thread.h"
#include "kernel/kernel_util.h"
#include "kernel/memsvc_util.h"
#include "kernel/result.h"
#include "kernel/shmem.h"
#include "kernel/svc_memory.h"

namespace {

using namespace memsvc_test;
namespace k = zolt::kernel;

// The two bases lie almost 1 GiB apart, and the tests add at most about 1 MiB to either, so shared
// windows and physical granules meet only where a test puts a window at kGranule on purpose.
constexpr uint64_t kWindow = mem::kAliasBase + 0x100000;
constexpr uint64_t kGranule = mem::kAliasBase + 0x40000000;

// The handlers are driven directly through call(): arguments go into x0 upward, the result code
// comes back in x0 and a new handle in x1. All helpers share one ctx, so x1 must be read before
// the next call overwrites it.
struct SharedMemory : ::testing::Test {
  Ctx ctx = zolt::test::make_ctx();
  zolt::test::LogCapture log;

  void SetUp() override {
    use_console(true);
    mem::init(mem::Config{0, true});
  }
  // x0 is only a placeholder for the result; the size goes in x1. EXPECT is used because a fatal
  // ASSERT cannot stand in a function that returns a value, so after a failed creation the test
  // goes on with whatever x1 holds.
  uint32_t create(uint64_t size) {
    EXPECT_EQ(call(ctx, zolt::svc_create_shared_memory, {0, size, 3, 3}), 0u);
    return static_cast<uint32_t>(ctx.x[1]);
  }
  // The returned pointer shares ownership, so the object lives at least as long as the test holds
  // it. Tests that dereference it more than once check it for null first.
  std::shared_ptr<k::KSharedMemory> object(uint32_t handle) {
    return k::handle_get_as<k::KSharedMemory>(handle, k::kKindSharedMemory);
  }
  // The last argument is fixed at 1, which is the permission vm_query must later report for the
  // window.
  uint32_t map(uint32_t h, uint64_t addr, uint64_t size) {
    return call(ctx, zolt::svc_map_shared_memory, {h, addr, size, 1});
  }
  uint32_t unmap(uint32_t h, uint64_t addr, uint64_t size) {
    return call(ctx, zolt::svc_unmap_shared_memory, {h, addr, size});
  }
};

TEST_F(SharedMemory, SizesRoundUpAndMapsCannotExceedThem) {
  const uint32_t h = create(0x1001);
  const auto obj = object(h);
  ASSERT_TRUE(obj);
  // Sizes go up to whole 0x1000 pages: 0x1001 needs two, so the object holds 0x2000 bytes.
  EXPECT_EQ(obj->size, 0x2000u);
  EXPECT_GE(obj->address.load(), mem::kKernelBase);
  // The limit is the rounded size, not the requested one: 0x3000 is too much, while 0x2000 fits
  // although only 0x1001 bytes were asked for.
  EXPECT_EQ(map(h, kWindow, 0x3000), k::kResultInvalidSize);
  EXPECT_EQ(map(h, kWindow, 0x2000), 0u);

  // Only x0 and x1 are set here; x2 and x3 keep what the map call left in them. The size alone
  // must decide both results: zero is invalid, while 5 GiB is a valid size that cannot be
  // provided.
  EXPECT_EQ(call(ctx, zolt::svc_create_shared_memory, {0, 0}), k::kResultInvalidSize);
  EXPECT_EQ(call(ctx, zolt::svc_create_shared_memory, {0, 5 * kGiB}), k::kResultOutOfMemory);
  // Each of these two calls has a single thing wrong with it, at an address no window uses: first
  // the handle, then an address 0x10 past a page boundary.
  EXPECT_EQ(map(0x1234, kWindow + 0x100000, 0x1000), k::kResultInvalidHandle);
  EXPECT_EQ(map(h, kWindow + 0x100010, 0x1000), k::kResultInvalidAddress);
}

TEST_F(SharedMemory, ServiceWritesFollowTheContentsIntoTheWindowAndBack) {
  const uint32_t h = create(0x4000);
  const auto obj = object(h);
  // The home address is kept because unmapping must bring the contents back to exactly this place,
  // not just to some kernel memory.
  const uint64_t home = obj->address.load();
  // Seven bytes are six letters and the terminating zero, which the string comparisons on the raw
  // memory below rely on.
  ASSERT_TRUE(obj->write(0x10, "before", 7));
  ASSERT_EQ(map(h, kWindow, 0x4000), 0u);
  EXPECT_EQ(obj->address.load(), kWindow);
  EXPECT_STREQ(reinterpret_cast<const char*>(kWindow + 0x10), "before");
  EXPECT_EQ(mem::vm_query(kWindow).state, mem::kStateShared);
  EXPECT_EQ(mem::vm_query(kWindow).perm, 1u);

  ASSERT_TRUE(obj->write(0x100, "mapped", 7));
  EXPECT_STREQ(reinterpret_cast<const char*>(kWindow + 0x100), "mapped");
  // This write bypasses the object and goes straight to the window, as a guest's would. It must
  // still be there after the unmap, so the contents have to be copied back and not restored from
  // an older copy.
  std::memcpy(at(kWindow + 0x200), "guest", 6);

  ASSERT_EQ(unmap(h, kWindow, 0x4000), 0u);
  EXPECT_EQ(obj->address.load(), home);
  EXPECT_STREQ(reinterpret_cast<const char*>(home + 0x100), "mapped");
  EXPECT_STREQ(reinterpret_cast<const char*>(home + 0x200), "guest");
  EXPECT_FALSE(mem::is_mapped(kWindow, 0x1000));
  EXPECT_EQ(mem::vm_query(kWindow).state, mem::kStateFree);
  // All three gauges must be back at zero: a window that is unmapped but still counted, or whose
  // address range stays reserved, would show here.
  EXPECT_EQ(ktest::gauge("mem.windows"), 0);
  EXPECT_EQ(ktest::gauge("mem.window_bytes"), 0);
  EXPECT_EQ(ktest::gauge("mem.alias_reservations"), 0);
  // Offset 0x3FFF is the last byte of the 0x4000, so two bytes would end at 0x4001 and the write
  // is refused.
  EXPECT_FALSE(obj->write(0x3FFF, "xy", 2));  // past the end
}

TEST_F(SharedMemory, WindowsMustBeFreeInsideTheGuestWindowAndClearOfTheThunks) {
  const uint32_t h = create(0x2000);
  // The third address lies inside the window range, but its second page would reach 0x1000 past
  // the end, so the whole range has to be checked and not only its start.
  const uint64_t cases[] = {0x74000F0000ull, mem::kWindowBase - 0x10000, mem::kWindowEnd - 0x1000,
                            mem::kHeapBase};  // the heap is already in use
  // The heap has to exist before the loop, since kHeapBase is refused for being occupied.
  ASSERT_TRUE(mem::heap_create(64 * kMiB));
  for (uint64_t addr : cases) EXPECT_EQ(map(h, addr, 0x2000), k::kResultInvalidMemoryState) << std::hex << addr;
  EXPECT_EQ(log.count("MapSharedMemory (address) returned 0xD401"), 4u);
  // Four refusals must leave the object as it was: the same handle still maps at a free address.
  ASSERT_EQ(map(h, kWindow, 0x2000), 0u);
  const uint32_t other = create(0x1000);
  EXPECT_EQ(map(other, kWindow + 0x1000, 0x1000), k::kResultInvalidMemoryState);  // over the first window
}

TEST_F(SharedMemory, OnlyTheWindowHoldingTheContentsUnmapsWithItsExactSize) {
  const uint32_t h = create(0x2000);
  ASSERT_EQ(map(h, kWindow, 0x2000), 0u);
  // Half of the window's size is refused, and the window stays whole; the next map starts from it.
  EXPECT_EQ(unmap(h, kWindow, 0x1000), k::kResultInvalidMemoryState);
  EXPECT_EQ(log.count("UnmapSharedMemory (not mapped here) returned 0xD401"), 1u);
  // Mapping again without unmapping stacks the windows: the contents go from home to kWindow and
  // from there to kWindow + 0x100000.
  ASSERT_EQ(map(h, kWindow + 0x100000, 0x2000), 0u);  // moves again
  // The size is right and the window was mapped once, but the contents have left it. Windows
  // therefore unmap in the reverse order of mapping.
  EXPECT_EQ(unmap(h, kWindow, 0x2000), k::kResultInvalidMemoryState);
  ASSERT_EQ(unmap(h, kWindow + 0x100000, 0x2000), 0u);
  EXPECT_EQ(object(h)->address.load(), kWindow);  // back to the previous window
  ASSERT_EQ(unmap(h, kWindow, 0x2000), 0u);
  // No window is left at this point, yet the answer is the invalid size: zero is rejected before
  // the mapping is looked up.
  EXPECT_EQ(call(ctx, zolt::svc_unmap_shared_memory, {h, kWindow, 0}), k::kResultInvalidSize);
}

// A service thread writes through the object while the guest maps and
// unmaps it over and over: no write may land in a window that is gone or
// already copied back, and none may be lost.
TEST_F(SharedMemory, WritesDuringMapAndUnmapAreNeverLost) {
  const uint32_t h = create(0x1000);
  const auto obj = object(h);
  std::atomic<bool> stop{false};
  // Counts the increments on the side, to be compared with the counter kept inside the shared
  // memory.
  std::atomic<uint64_t> writes{0};
  std::thread service([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // The Writer lives for one pass of the loop and must be taken anew each time, because the
      // contents may have moved since. The increment needs no atomic: this thread alone changes
      // the counter, and a move must wait while the Writer is held.
      const k::KSharedMemory::Writer w = obj->writer();
      auto* counter = reinterpret_cast<uint64_t*>(w.data());
      *counter += 1;
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int cycles = 0;
  // Runs for at least 300 ms and at least 50 cycles, so a slow machine still gets enough moves to
  // race with the writes.
  while (std::chrono::steady_clock::now() < end || cycles < 50) {
    // Four windows, 0x10000 apart, take turns: cycles 0 to 3 use each once and cycle 4 is back at
    // the first. A late write through an old address would thus miss the current window.
    const uint64_t window = kWindow + uint64_t(cycles % 4) * 0x10000;
    ASSERT_EQ(map(h, window, 0x1000), 0u);
    ASSERT_EQ(unmap(h, window, 0x1000), 0u);
    ++cycles;
  }
  stop = true;
  service.join();
  uint64_t counter = 0;
  // Read after the join and the last unmap, so the contents are at home and nobody writes.
  // Equality also needs new shared memory to start out as zeros.
  ASSERT_TRUE(obj->read(0, &counter, sizeof counter));
  EXPECT_EQ(counter, writes.load());
  // Without this a service thread that never got to write would pass with 0 equal to 0.
  EXPECT_GT(writes.load(), 0u);
}

TEST_F(SharedMemory, AServiceAndAGuestThreadSeeTheSameContentsAtOnce) {
  const uint32_t h = create(0x1000);
  const auto obj = object(h);
  ASSERT_EQ(map(h, kWindow, 0x1000), 0u);
  std::atomic<uint32_t> seen{0};
  zolt::test::GuestThread guest([&](Ctx&) {
    // volatile makes every poll read the memory again instead of reusing an earlier value.
    auto* word = reinterpret_cast<volatile uint32_t*>(kWindow);
    ktest::eventually([&] { return *word >= 100; }, 5000);
    seen = *word;
    *reinterpret_cast<volatile uint32_t*>(kWindow + 4) = 0xFEED;  // the guest answers in place
  });
  // The last value written is 100 and nothing follows it, so the guest must see exactly 100
  // however late it is scheduled. If its wait times out, the check of seen fails.
  for (uint32_t v = 1; v <= 100; ++v) ASSERT_TRUE(obj->write(0, &v, sizeof v));
  // The guest answers just before it ends, so the answer may only be read after the join.
  ASSERT_TRUE(guest.join());
  EXPECT_EQ(seen.load(), 100u);
  uint32_t answer = 0;
  ASSERT_TRUE(obj->read(4, &answer, sizeof answer));
  EXPECT_EQ(answer, 0xFEEDu);
}

struct TransferMemory : SharedMemory {
  // 1 MiB into the 4 MiB heap that SetUp creates, so the lent 0x4000 bytes lie wholly inside it.
  uint64_t lent = mem::kHeapBase + 0x100000;
  uint32_t handle = 0;

  void SetUp() override {
    SharedMemory::SetUp();
    // The heap must exist before the fill below touches it. The fill of 0x11 lets the tests tell
    // the lent contents from the 0x22 written later.
    ASSERT_EQ(call(ctx, zolt::svc_set_heap_size, {0, 4 * kMiB}), 0u);
    std::memset(at(lent), 0x11, 0x4000);
    ASSERT_EQ(call(ctx, zolt::svc_create_transfer_memory, {0, lent, 0x4000, 0}), 0u);
    handle = static_cast<uint32_t>(ctx.x[1]);
  }
};

TEST_F(TransferMemory, IsLentToAWindowAndReturnedWithItsChanges) {
  const auto obj = k::handle_get_as<k::KTransferMemory>(handle, k::kKindTransferMemory);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->address, lent);
  ASSERT_EQ(call(ctx, zolt::svc_map_transfer_memory, {handle, kWindow, 0x4000, 3}), 0u);
  // The last byte of the range shows that all 0x4000 bytes came along, not just the first page.
  EXPECT_EQ(at(kWindow)[0x3FFF], 0x11);
  EXPECT_EQ(mem::vm_query(kWindow).state, mem::kStateTransfer);
  std::memset(at(kWindow), 0x22, 0x4000);
  // Both refusals come while the window is mapped and must not disturb it: 0x5000 is more than was
  // lent, and 0x2000 is only half of the window.
  EXPECT_EQ(call(ctx, zolt::svc_map_transfer_memory, {handle, kWindow + 0x100000, 0x5000, 3}), k::kResultInvalidSize);
  EXPECT_EQ(call(ctx, zolt::svc_unmap_transfer_memory, {handle, kWindow, 0x2000}), k::kResultInvalidMemoryState);
  ASSERT_EQ(call(ctx, zolt::svc_unmap_transfer_memory, {handle, kWindow, 0x4000}), 0u);
  EXPECT_EQ(at(lent)[0], 0x22);
  EXPECT_EQ(at(lent)[0x3FFF], 0x22);
  EXPECT_FALSE(mem::is_mapped(kWindow, 0x1000));
}

TEST_F(TransferMemory, ReturnToAnOwnerWhoseMemoryIsGoneIsRefusedAndKeepsTheWindow) {
  ASSERT_EQ(call(ctx, zolt::svc_map_transfer_memory, {handle, kWindow, 0x4000, 3}), 0u);
  // Shrinking the heap to nothing takes the lent range away while the window holds the contents,
  // so the unmap has nowhere to copy them back to.
  ASSERT_EQ(call(ctx, zolt::svc_set_heap_size, {0, 0}), 0u);
  EXPECT_EQ(call(ctx, zolt::svc_unmap_transfer_memory, {handle, kWindow, 0x4000}), k::kResultInvalidMemoryState);
  EXPECT_EQ(log.count("UnmapTransferMemory (owner gone) returned 0xD401"), 1u);
  // The refusal must come before anything is torn down: the mapping and both gauges still show one
  // window of 0x4000 bytes.
  EXPECT_TRUE(mem::is_mapped(kWindow, 0x4000));
  EXPECT_EQ(ktest::gauge("mem.windows"), 1);
  EXPECT_EQ(ktest::gauge("mem.window_bytes"), 0x4000);
  // Nor can a gone owner lend again.
  EXPECT_EQ(call(ctx, zolt::svc_map_transfer_memory, {handle, kWindow + 0x100000, 0x4000, 3}),
            k::kResultInvalidMemoryState);
}

struct PhysicalMemory : SharedMemory {
  uint32_t map_phys(uint64_t addr, uint64_t size) { return call(ctx, zolt::svc_map_physical_memory, {addr, size}); }
  uint32_t unmap_phys(uint64_t addr, uint64_t size) {
    return call(ctx, zolt::svc_unmap_physical_memory, {addr, size});
  }
};

TEST_F(PhysicalMemory, PagesAreMappedAndReleasedGranuleByGranule) {
  ASSERT_EQ(map_phys(kGranule + 0x2000, 0x1000), 0u);
  // The mask has one bit for each 0x1000 page of a 0x10000 granule: the page at offset 0x2000 is
  // bit 2, hence 0b100.
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule), 0b100);
  EXPECT_TRUE(mem::is_mapped(kGranule + 0x2000, 0x1000));
  // A neighbour in the same host page is the host's, not the game's.
  EXPECT_FALSE(mem::is_mapped(kGranule, 0x1000));
  EXPECT_EQ(mem::vm_query(kGranule + 0x2000).state, mem::kStatePhysical);

  ASSERT_EQ(map_phys(kGranule, 0x1000), 0u);
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule), 0b101);
  ASSERT_EQ(map_phys(kGranule, 0x3000), 0u);  // mapped pages stay as they are
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule), 0b111);
  // Each page counts once: the three calls asked for 0x5000 bytes in all, but only three different
  // pages are mapped.
  EXPECT_EQ(ktest::gauge("mem.physical_bytes"), 0x3000);

  // A mark in page 2, to show that releasing pages 0 and 1 leaves their neighbour's contents
  // alone.
  at(kGranule + 0x2000)[5] = 7;
  ASSERT_EQ(unmap_phys(kGranule, 0x2000), 0u);
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule), 0b100);
  EXPECT_FALSE(mem::is_mapped(kGranule, 0x1000));
  EXPECT_EQ(at(kGranule + 0x2000)[5], 7);
  ASSERT_EQ(unmap_phys(kGranule + 0x2000, 0x1000), 0u);
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule), 0);
  EXPECT_EQ(mem::vm_query(kGranule).state, mem::kStateFree);
  // The reservation is gone: the granule can be reserved again.
  ASSERT_EQ(map_phys(kGranule + 0xF000, 0x2000), 0u);  // crosses into the next granule
  // The two pages land in different granules: offset 0xF000 is page 15, bit 0x8000 of the first,
  // and the next page is bit 0 of the second.
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule), 0x8000);
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule + 0x10000), 1);
  EXPECT_EQ(unmap_phys(kGranule + 0x100000, 0x1000), 0u);  // never mapped: nothing changes
}

TEST_F(PhysicalMemory, RangesHoldingOtherMemoryAreRefusedUntouched) {
  const uint32_t h = create(0x1000);
  // The window takes only page 1 of the granule, but that makes the whole granule unavailable to
  // physical memory.
  ASSERT_EQ(map(h, kGranule + 0x1000, 0x1000), 0u);
  EXPECT_EQ(map_phys(kGranule + 0x10000 - 0x1000, 0x2000), k::kResultInvalidMemoryState);  // granule held by the window
  // The second page would have fallen into this free granule. An empty mask shows that the whole
  // range is checked before any page is mapped.
  EXPECT_EQ(zolt::detail::physical_granule_mask(kGranule + 0x10000), 0);
  EXPECT_EQ(log.count("MapPhysicalMemory (range holds other memory) returned 0xD401"), 1u);
  EXPECT_EQ(unmap_phys(kGranule, 0x2000), k::kResultInvalidMemoryState);  // the window is not physical memory
  EXPECT_EQ(map_phys(0x74000F0000ull, 0x1000), k::kResultInvalidMemoryState);
  EXPECT_EQ(map_phys(kGranule + 8, 0x1000), k::kResultInvalidAddress);
  EXPECT_EQ(map_phys(kGranule, 0), k::kResultInvalidSize);
  EXPECT_TRUE(mem::is_mapped(kGranule + 0x1000, 0x1000));
}

}  // namespace
