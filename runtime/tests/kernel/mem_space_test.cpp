// The guest address space: the VM attribute map, fixed reservations, the
// kernel region's allocator and the guest heap. Every case runs in its own
// process (ctest): the address space is laid out once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/gauge.h"
#include "kernel/mem.h"
#include "mem_util.h"
#include "win/vm.h"

namespace {

namespace mem = zolt::mem;
constexpr uint64_t kGiB = 1ull << 30;

using memtest::Log;

// Returns -1 for a name that is not registered, so a missing gauge cannot pass for one that stands
// at zero.
int64_t gauge(const std::string& name) {
  for (const auto& [n, v] : zolt::gauge_read_all())
    if (n == name) return v;
  return -1;
}

uint8_t* at(uint64_t a) { return reinterpret_cast<uint8_t*>(a); }

// ---- VM attribute map ------------------------------------------------------

TEST(VmMap, QueriesAnswerBlocksAndTheFreeGapsAroundThem) {
  // With nothing set, the map answers with a single free block from 0 to kWindowEnd, whatever
  // address inside it is asked for.
  EXPECT_EQ(mem::vm_query(0x1234).base, 0u);
  EXPECT_EQ(mem::vm_query(0x1234).size, mem::kWindowEnd);
  // The two blocks end at 0x7100010000 and 0x7100030000. Blocks are half-open, so a query at
  // either end address must answer with the gap that starts there, not with the block before it.
  mem::vm_set(0x7100000000, 0x10000, mem::kStateCode, 5);
  mem::vm_set(0x7100020000, 0x10000, mem::kStateCodeData, 3);
  struct Case {
    uint64_t addr, base, size;
    uint32_t state, perm;
  };
  const Case cases[] = {
      {0x1000, 0, 0x7100000000, 0, 0},                               // below the first block
      {0x7100008000, 0x7100000000, 0x10000, 3, 5},                    // inside one
      {0x7100010000, 0x7100010000, 0x10000, 0, 0},                    // the gap between
      {0x7100030000, 0x7100030000, mem::kWindowEnd - 0x7100030000, 0, 0},  // after the last
  };
  // The address goes into the failure message in hex, since the four cases share the same checks.
  for (const Case& c : cases) {
    const mem::VmInfo v = mem::vm_query(c.addr);
    EXPECT_EQ(v.base, c.base) << std::hex << c.addr;
    EXPECT_EQ(v.size, c.size) << std::hex << c.addr;
    EXPECT_EQ(v.state, c.state) << std::hex << c.addr;
    EXPECT_EQ(v.perm, c.perm) << std::hex << c.addr;
  }
}

TEST(VmMap, SettingTheMiddleOfABlockSplitsItAndStateZeroFrees) {
  mem::vm_set(0x7800000000, 0x30000, mem::kStateHeap, 3);
  // State alone does not make one block: the same heap state with another permission splits the
  // range into three blocks of 0x10000, with permissions 3, 1 and 3.
  mem::vm_set(0x7800010000, 0x10000, mem::kStateHeap, 1);
  EXPECT_EQ(mem::vm_query(0x7800000000).size, 0x10000u);
  EXPECT_EQ(mem::vm_query(0x7800000000).perm, 3u);
  EXPECT_EQ(mem::vm_query(0x7800010000).perm, 1u);
  EXPECT_EQ(mem::vm_query(0x7800020000).base, 0x7800020000u);
  EXPECT_EQ(mem::vm_query(0x7800020000).perm, 3u);
  // The freed range, 0x7800008000 to 0x7800018000, straddles a boundary. It takes the upper half
  // of the first block and the lower half of the second, and both halves must come back as a
  // single gap of 0x10000.
  mem::vm_set(0x7800008000, 0x10000, 0, 0);
  const mem::VmInfo gap = mem::vm_query(0x7800009000);
  EXPECT_EQ(gap.base, 0x7800008000u);
  EXPECT_EQ(gap.size, 0x10000u);
  EXPECT_EQ(gap.state, 0u);
  EXPECT_EQ(mem::vm_query(0x7800018000).base, 0x7800018000u);
  // A range that wraps is ignored.
  mem::vm_set(~0ull - 0xFFF, 0x2000, mem::kStateHeap, 3);
  // The start 0xfffffffffffff000 plus 0x2000 overflows to 0x1000, so an end computed without a
  // check would lie below the start.
  EXPECT_EQ(mem::vm_query(~0ull - 0xFFF).state, 0u);
}

// ---- Layout and reservations ---------------------------------------------

TEST(AddressSpace, InitHoldsTheWindowAndReservesTheRegions) {
  // The log has to exist before init, because the lines checked below are written while init runs.
  Log log{"mem.log"};
  ASSERT_TRUE(mem::init({0, true}));
  EXPECT_TRUE(log.has("guest window 7100000000..8000000000 held"));
  EXPECT_TRUE(log.has("init: stack 7c00000000 (+100000000), kernel 7e00000000 (+100000000), default heap 6144 MiB, "
                      "regions reserved"));
  EXPECT_EQ(mem::vm_query(0x08000000).state, mem::kStateInaccessible);
  // This pair pins the end of the inaccessible range: 0x7400ffffff is its last byte and
  // 0x7401000000 is already free.
  EXPECT_EQ(mem::vm_query(0x7400ffffff).state, mem::kStateInaccessible);
  EXPECT_EQ(mem::vm_query(0x7401000000).state, mem::kStateFree);
  EXPECT_TRUE(mem::init({0, true}));  // once
  // The stack and kernel regions are 0x100000000 bytes (4 GiB) each, hence two regions and 8 GiB.
  // The gauges are read after the second init, so a repeated layout would show up here as a higher
  // count.
  EXPECT_EQ(gauge("mem.fixed_regions"), 2);
  EXPECT_EQ(gauge("mem.fixed_bytes"), int64_t(8 * kGiB));
  // The stack region is taken now.
  EXPECT_FALSE(mem::reserve_fixed(mem::kStackBase, 0x10000, "again"));
  // Error 487 is ERROR_INVALID_ADDRESS, which VirtualAlloc gives when the requested base is
  // already reserved.
  EXPECT_TRUE(log.has("reserve 7c00000000 (+10000) again: VirtualAlloc failed, error 487"));
}

TEST(AddressSpace, ReservationsMustBeAlignedAndReleaseOnlyWhatTheyMade) {
  Log log{"mem.log"};
  // An offset of 0x1000 is page aligned but not 64 KiB aligned, and reservations need the latter.
  EXPECT_FALSE(mem::reserve_fixed(mem::kStackBase + 0x1000, 0x10000, "stack"));
  EXPECT_TRUE(log.has("reserve 7c00001000 (+10000) stack: address must be 64 KiB aligned and inside the user address space"));
  // The base is aligned, but base plus size is 0x800000010000, past the end of the 47-bit user
  // address space. The end has to be checked as well as the start.
  EXPECT_FALSE(mem::reserve_fixed(0x7FFFFFFF0000ull, 0x20000, "edge"));
  EXPECT_FALSE(mem::reserve_fixed(0x7300000000ull, 0, nullptr));
  // The size is not a whole number of pages. 0x1800 bytes need two, and the write to byte 0x17FF,
  // the last one asked for, would fault if the size were rounded down.
  ASSERT_TRUE(mem::reserve_fixed(0x7300000000ull, 0x1800, "mod"));
  ASSERT_TRUE(mem::commit(0x7300000000ull, 0x1800, mem::Prot::read_write));
  at(0x7300000000ull)[0x17FF] = 1;
  EXPECT_TRUE(mem::is_mapped(0x7300000000ull, 0x1800));
  // The address lies inside the reservation, but release matches only the exact base. The
  // reservation must survive the refused call, as the release below shows.
  EXPECT_FALSE(mem::release_fixed(0x7300001000ull));
  EXPECT_TRUE(log.has("release 7300001000: no reservation of this module starts there"));
  EXPECT_TRUE(mem::release_fixed(0x7300000000ull));
  EXPECT_FALSE(mem::is_mapped(0x7300000000ull, 0x1000));
  // Released memory stays held: it can be reserved again.
  EXPECT_TRUE(mem::reserve_fixed(0x7300000000ull, 0x10000, "mod"));
}

// ---- Kernel region ---------------------------------------------------------

TEST(KernelRegion, BumpAllocationsAreCommittedAlignedAndBounded) {
  Log log{"mem.log"};
  // Size 0 and alignment 0 still yield one 0x1000 page, and the first allocation lands on the
  // region's base. The test makes no init call before it.
  const uint64_t page = mem::alloc_kernel(0, 0);
  ASSERT_EQ(page, mem::kKernelBase);
  EXPECT_TRUE(mem::is_mapped(page, 0x1000));
  // The host commits whole pages of its own (16 KiB on the target); the
  // guest has only the page it was given.
  EXPECT_FALSE(mem::is_mapped(page, 0x1001));
  // The bump pointer stands at +0x1000 and is rounded up to +0x10000 for the alignment. The 100
  // bytes then use up a full page, which leaves it at +0x11000, the "11000 used" in the log line
  // below.
  const uint64_t aligned = mem::alloc_kernel(100, 0x10000);
  EXPECT_EQ(aligned, mem::kKernelBase + 0x10000);
  at(aligned)[99] = 7;
  EXPECT_EQ(mem::alloc_kernel(16, 3), 0u);
  EXPECT_TRUE(log.has("alloc_kernel: alignment 3 is not a power of two"));
  EXPECT_EQ(mem::alloc_kernel(mem::kKernelSize + 1, 0), 0u);
  // The whole region is an acceptable size by itself and fails only because 0x11000 bytes are
  // already used. The call before it asks for more than the region could ever hold.
  EXPECT_EQ(mem::alloc_kernel(mem::kKernelSize, 0), 0u);
  EXPECT_TRUE(log.has("alloc_kernel: kernel region exhausted (11000 used of 100000000)"));
  // A failure leaves the bump pointer where it was.
  EXPECT_EQ(mem::alloc_kernel(0x1000, 0), mem::kKernelBase + 0x11000);
}

// ---- Guest pages inside larger host pages ----------------------------------

// On the target's 16 KiB host pages a guest page that shares a host page
// with a mapped one is committed and accessible on the host, yet the game
// never mapped it: it reads as unmapped.
TEST(GuestPages, AnswerPageByPageInsideLargerHostPages) {
  // Set before the first reservation, so that everything below runs with four 4 KiB guest pages to
  // a host page.
  ASSERT_TRUE(zwin::vm_set_page_size(0x4000));
  const uint64_t mod = 0x7300000000ull;
  ASSERT_TRUE(mem::reserve_fixed(mod, 0x10000, "mod"));
  // Guest page 1 shares its host page with guest pages 0, 2 and 3, which the host therefore makes
  // accessible too. The table below checks that they still answer as unmapped.
  ASSERT_TRUE(mem::commit(mod + 0x1000, 0x1000, mem::Prot::read_write));
  at(mod + 0x1000)[0] = 1;
  struct Case {
    const char* name;
    uint64_t addr, size;
    bool want;
  };
  const Case committed[] = {
      {"the committed page", mod + 0x1000, 0x1000, true},
      {"its neighbour below in the host page", mod, 0x1000, false},
      {"its neighbour above in the host page", mod + 0x2000, 0x1000, false},
      {"a range running past it", mod + 0x1000, 0x1001, false},
      {"a page of another host page", mod + 0x4000, 0x1000, false},
  };
  for (const Case& c : committed) EXPECT_EQ(mem::is_mapped(c.addr, c.size), c.want) << c.name;

  // Protection and decommit of one guest page, which the host page keeps.
  ASSERT_TRUE(mem::commit(mod + 0x2000, 0x2000, mem::Prot::read_write));
  // Pages 1 to 3 come from two separate commits, yet a range across them answers as one.
  EXPECT_TRUE(mem::is_mapped(mod + 0x1000, 0x3000));
  // Pages 1 and 3 in the same host page must stay usable, so the answer for page 2 has to come
  // from the state kept for each guest page.
  ASSERT_TRUE(mem::protect(mod + 0x2000, 0x1000, mem::Prot::none));
  EXPECT_FALSE(mem::is_mapped(mod + 0x2000, 0x1000)) << "made inaccessible";
  EXPECT_TRUE(mem::is_mapped(mod + 0x3000, 0x1000));
  // Read access is enough for a page to count as mapped; it need not be writable.
  ASSERT_TRUE(mem::protect(mod + 0x2000, 0x1000, mem::Prot::read));
  EXPECT_TRUE(mem::is_mapped(mod + 0x1000, 0x3000)) << "readable again";
  ASSERT_TRUE(mem::decommit(mod + 0x3000, 0x1000));
  EXPECT_FALSE(mem::is_mapped(mod + 0x3000, 0x1000)) << "decommitted";
  EXPECT_TRUE(mem::is_mapped(mod + 0x1000, 0x2000));

  // The kernel region hands out guest pages, not host pages.
  const uint64_t k = mem::alloc_kernel(0x1000, 0);
  ASSERT_NE(k, 0u);
  EXPECT_TRUE(mem::is_mapped(k, 0x1000));
  EXPECT_FALSE(mem::is_mapped(k + 0x1000, 0x1000));
  EXPECT_TRUE(mem::is_mapped(mem::alloc_kernel(0x1000, 0), 0x1000));
  EXPECT_TRUE(mem::is_mapped(k, 0x2000)) << "the next allocation joins it";

  ASSERT_TRUE(mem::release_fixed(mod));
  EXPECT_FALSE(mem::is_mapped(mod + 0x1000, 0x1000));
  ASSERT_TRUE(mem::reserve_fixed(mod, 0x10000, "mod"));
  // A different page of the same host page is committed this time. If release had kept the old
  // page states, page 1 would now read as mapped again.
  ASSERT_TRUE(mem::commit(mod + 0x2000, 0x1000, mem::Prot::read_write));
  EXPECT_FALSE(mem::is_mapped(mod + 0x1000, 0x1000)) << "nothing of the old reservation is left";
  zwin::vm_set_page_size(0);
}

// ---- Heap configuration ----------------------------------------------------

struct HeapConfig {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* heap_gb;  // null: unset
  uint64_t reserved;    // after heap_create(0); 0: heap_create fails
  // Text that must occur somewhere in the log, not a whole line.
  const char* log;
};

// GoogleTest finds this by argument type; without it, a failure would print the struct as raw
// bytes.
void PrintTo(const HeapConfig& c, std::ostream* os) { *os << c.name; }

// There are two kinds of bad value. 0 and 2000 are outside the setting's range and fall back to 6,
// while 20 is accepted as a setting and fails only in heap_create. The region limit of 12884901888
// bytes is exactly 12 GiB, so "12" also shows that the limit itself is allowed.
const HeapConfig kHeapConfigs[] = {
    {"default_for_this_console", nullptr, 6 * kGiB, "default heap 6144 MiB"},
    {"within_the_region", "12", 12 * kGiB, "heap: section of 12288 MiB, primary view at 7800000000"},
    {"beyond_the_region", "20", 0, "heap_create: 21474836480 bytes exceed the heap region limit of 12884901888 bytes"},
    {"zero", "0", 6 * kGiB, "[memory] heap_gb=0 is out of range: using 6"},
    {"too_big", "2000", 6 * kGiB, "[memory] heap_gb=2000 is out of range: using 6"},
};

class HeapSize : public ::testing::TestWithParam<HeapConfig> {};

TEST_P(HeapSize, ComesFromTheSettingWithinItsRange) {
  const HeapConfig& c = GetParam();
  // The variable is set before the log and the address space start up, so neither can read the
  // setting too early.
  if (c.heap_gb) setenv("ZOLT_MEMORY_HEAP_GB", c.heap_gb, 1);
  Log log{"mem.log"};
  ASSERT_TRUE(mem::init({0, true}));
  // A size of 0 asks for the configured one. When creation fails, heap_reserved must still be 0,
  // which is why one field serves both checks.
  EXPECT_EQ(mem::heap_create(0), c.reserved != 0);
  EXPECT_EQ(mem::heap_reserved(), c.reserved);
  EXPECT_TRUE(log.has(c.log));
}

INSTANTIATE_TEST_SUITE_P(Settings, HeapSize, ::testing::ValuesIn(kHeapConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Heap pages, for a shared section and for private memory --------------

class Heap : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Setting the variable to "0" selects private memory and has to happen before heap_create,
    // which picks the backing.
    if (!GetParam()) setenv("ZOLT_MEMORY_HEAP_SECTION", "0", 1);
    ASSERT_TRUE(mem::heap_create(64ull << 20));
    // Makes sure the case runs on the backing it is named after, not on the other one under the
    // wrong name.
    ASSERT_EQ(mem::heap_has_section(), GetParam());
  }
  // As a member it is built before SetUp runs, so the log also holds what heap_create writes.
  Log log{"mem.log"};
};

TEST_P(Heap, CommitAndDecommitTrackPagesOnce) {
  EXPECT_EQ(gauge("mem.heap_reserved"), int64_t(mem::heap_reserved()));
  // Counters are compared with these starting values, so calls made during set-up do not matter.
  const int64_t commits = gauge("mem.commits"), decommits = gauge("mem.decommits");
  EXPECT_FALSE(mem::is_mapped(mem::kHeapBase, 0x1000));
  ASSERT_TRUE(mem::heap_commit(0, 0x10000));
  ASSERT_TRUE(mem::heap_commit(0x8000, 0x10000));  // overlaps: counted once
  // The ranges 0 to 0x10000 and 0x8000 to 0x18000 cover 0x18000 bytes together; adding up the
  // sizes would give 0x20000.
  EXPECT_EQ(gauge("mem.heap_committed"), 0x18000);
  EXPECT_TRUE(mem::is_mapped(mem::kHeapBase, 0x18000));
  EXPECT_EQ(mem::vm_query(mem::kHeapBase).state, 0u);  // the memory calls record heap states themselves
  // Cuts four pages out of the middle: 0x18000 - 0x4000 leaves 0x14000, and the pages below the
  // hole stay mapped.
  ASSERT_TRUE(mem::heap_decommit(0x4000, 0x4000));
  EXPECT_FALSE(mem::is_mapped(mem::kHeapBase + 0x4000, 0x1000));
  EXPECT_TRUE(mem::is_mapped(mem::kHeapBase, 0x4000));
  EXPECT_EQ(gauge("mem.heap_committed"), 0x14000);
  ASSERT_TRUE(mem::heap_commit(0x4000, 0x4000));
  EXPECT_TRUE(mem::is_mapped(mem::kHeapBase + 0x4000, 0x1000));
  EXPECT_EQ(gauge("mem.heap_committed"), 0x18000);
  // The range starts inside the 64 MiB heap (0x4000000 bytes) but ends at 0x4010000, and it is
  // refused as a whole.
  EXPECT_FALSE(mem::heap_commit(0x3FF0000, 0x20000));
  EXPECT_TRUE(log.has("heap_commit: [3ff0000, +20000) is outside the 64 MiB section"));
  // Every call is counted, the refused one too.
  EXPECT_EQ(gauge("mem.commits"), commits + 4);
  EXPECT_EQ(gauge("mem.decommits"), decommits + 1);
}

// A decommit promises that the pages are gone: shrinking the heap and
// growing it again must not hand the guest its old bytes.
TEST_P(Heap, PagesDecommittedAndCommittedAgainReadZero) {
  ASSERT_TRUE(mem::heap_commit(0, 0x20000));
  std::memset(at(mem::kHeapBase), 0xAB, 0x20000);
  ASSERT_TRUE(mem::heap_decommit(0x8000, 0x10000));
  // Covers pages that were never decommitted as well. Those must keep their 0xAB bytes, so a
  // commit may not clear what is already committed.
  ASSERT_TRUE(mem::heap_commit(0, 0x20000));
  // A step of 0x800 samples two bytes in every 4 KiB page.
  for (uint64_t off = 0; off < 0x20000; off += 0x800) {
    const uint8_t want = (off >= 0x8000 && off < 0x18000) ? 0 : 0xAB;
    ASSERT_EQ(at(mem::kHeapBase)[off], want) << std::hex << off;
  }
}

TEST_P(Heap, ProtectionUsesThePageStatesAndRefusesUncommittedPages) {
  ASSERT_TRUE(mem::heap_commit(0, 0x10000));
  const int64_t protects = gauge("mem.protects");
  // Taking access away does not decommit: the page stops counting as mapped, yet the next protect
  // call can open it again.
  ASSERT_TRUE(mem::protect(mem::kHeapBase, 0x4000, mem::Prot::none));
  EXPECT_FALSE(mem::is_mapped(mem::kHeapBase, 0x1000));
  ASSERT_TRUE(mem::protect(mem::kHeapBase, 0x4000, mem::Prot::read));
  EXPECT_TRUE(mem::is_mapped(mem::kHeapBase, 0x4000));
  // Offset 0x20000 is inside the heap but past the 0x10000 bytes committed.
  EXPECT_FALSE(mem::protect(mem::kHeapBase + 0x20000, 0x1000, mem::Prot::read_write));
  EXPECT_TRUE(log.has("protect 7800020000: page is not committed"));
  // The refused call is counted too, which makes three.
  EXPECT_EQ(gauge("mem.protects"), protects + 3);
}

TEST_P(Heap, PrivateViewsShowTheSectionOnly) {
  ASSERT_TRUE(mem::heap_commit(0x10000, 0x10000));
  // The view is a second mapping of the section's bytes, so private memory has nothing to map and
  // gives null.
  void* view = mem::heap_private_view(0x10000, 0x10000);
  if (!GetParam()) {
    EXPECT_EQ(view, nullptr);
    return;
  }
  ASSERT_NE(view, nullptr);
  at(mem::kHeapBase + 0x10010)[0] = 0x5A;
  // The view starts at heap offset 0x10000, so the byte written at heap offset 0x10010 appears at
  // 0x10 in it.
  EXPECT_EQ(static_cast<uint8_t*>(view)[0x10], 0x5A);
  EXPECT_EQ(mem::heap_private_view(0x1000, 0x1000), nullptr);  // not 64 KiB aligned
  EXPECT_TRUE(mem::heap_private_view_unmap(view));
  EXPECT_FALSE(mem::heap_private_view_unmap(nullptr));
}

// Bool() supplies false and true, so each Heap case runs once on private memory and once on a
// section.
INSTANTIATE_TEST_SUITE_P(Backing, Heap, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "section" : "private"); });

}  // namespace
