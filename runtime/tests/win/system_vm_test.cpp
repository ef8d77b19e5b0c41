// Virtual memory: exact-address reservations in held ranges, commit and
// decommit, protections and queries, with the host's 4 KiB pages and with
// emulated 16 KiB pages; sections and their views; fault-safe probes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "win/error.h"
#include "win/host.h"
#include "win/vm.h"

namespace {

// Reservations start on multiples of this size, and SystemAndProcessFigures checks that the guest
// is told the same figure. The tests round with the mask ~(k64K - 1), so it has to stay a power of
// two.
constexpr uint64_t k64K = 0x10000;
// A multiple of 1 GiB, so each slice starts on a 64 KiB boundary and on a page boundary for either
// page size. For example, slice(1) is 0x7140000000.
constexpr uint64_t kWindow = 0x7100000000ull;

// Each test holds its own 1 GiB slice of the guest window, so the tests
// never meet even when they share a process.
uint64_t slice(int n) { return kWindow + static_cast<uint64_t>(n) * 0x40000000ull; }

void* at(uint64_t a) { return reinterpret_cast<void*>(a); }

// A failed query records a test failure but does not stop the caller. The record starts zeroed, so
// its State then matches none of the MEM_ states the tests compare with.
MEMORY_BASIC_INFORMATION query(uint64_t a) {
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(VirtualQuery(at(a), &info, sizeof info), sizeof info);
  return info;
}

// Reads one byte through ReadProcessMemory instead of dereferencing, so an unreadable address
// gives false and does not fault the test process.
bool readable(uint64_t a) {
  char c;
  return ReadProcessMemory(GetCurrentProcess(), at(a), &c, 1, nullptr) == TRUE;
}

// The parameter is the guest page size, and each test runs once for 4 KiB and once for 16 KiB. The
// size set in SetUp holds beyond the test object, so TearDown has to pass 0 or the plain SystemVm
// tests that follow would run with it.
class SystemVmPages : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    // A guest page must be a whole number of host pages. On a 16 KiB host, 0x1000 % 0x4000 is not
    // 0 and the 4 KiB case is skipped, while a 4 KiB host runs both. The check comes before the
    // size is changed, and googletest still runs TearDown after the skip.
    if (GetParam() % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) != 0) GTEST_SKIP() << "host page too large";
    ASSERT_TRUE(zwin::vm_set_page_size(GetParam()));
  }
  void TearDown() override { zwin::vm_set_page_size(0); }

  uint64_t page() const { return GetParam(); }
  // False on a host whose own pages are 16 KiB, even for the 16 KiB case; large() is the one to
  // ask when only the size matters.
  bool emulated() const { return GetParam() > static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }
  // Pages larger than the guest's 4 KiB, emulated or the host's own: a
  // 4 KiB change inside one cannot take the whole page.
  bool large() const { return GetParam() > 0x1000; }

  // Holds a fresh slice of its own for each page size and returns it.
  uint64_t held(int n, uint64_t size = 0x1000000) {
    // The tests never give a held range back, so the second page size needs another slice. With n
    // = 3 the host's own size gets slice(6) and the emulated one slice(7). The numbers 1 to 7 used
    // here reach slice(15), clear of the slices from 40 up that tests name directly.
    const uint64_t base = slice(2 * n + (emulated() ? 1 : 0));
    // Zero means that no part of the range was mapped before, so this also catches two tests that
    // share a slice.
    EXPECT_EQ(zwin::vm_hold(base, size), 0u);
    return base;
  }
};

TEST_P(SystemVmPages, HeldRangeReadsAsReservedAndFreeSpaceAsFree) {
  const uint64_t base = held(1);
  const MEMORY_BASIC_INFORMATION in = query(base + 0x5000);
  EXPECT_EQ(in.State, MEM_RESERVE);
  EXPECT_EQ(in.Protect, 0u);
  EXPECT_EQ(in.Type, MEM_PRIVATE);
  // The answer starts at the page that holds the address. With 4 KiB pages that is base + 0x5000;
  // with 16 KiB pages 0x5000 % 0x4000 is 0x1000, which gives base + 0x4000.
  EXPECT_EQ(reinterpret_cast<uint64_t>(in.BaseAddress), base + 0x5000 - (0x5000 % page()));

  // No test holds or allocates in slice(40), so it is free for both page sizes.
  const MEMORY_BASIC_INFORMATION out = query(slice(40) + 0x3000);
  EXPECT_EQ(out.State, MEM_FREE);
  EXPECT_EQ(out.Protect, PAGE_NOACCESS);
  EXPECT_GT(out.RegionSize, 0u);

  // Holding again adds nothing: the whole range is already mapped.
  EXPECT_EQ(zwin::vm_hold(base, 0x1000000), 0x1000000u);
}

TEST_P(SystemVmPages, ReserveCommitProtectAndQueryAtExactAddresses) {
  const uint64_t base = held(3);
  const uint64_t want = base + 0x23456;  // rounded down to the 64 KiB granule
  void* r = VirtualAlloc(at(want), 0x100000, MEM_RESERVE, PAGE_NOACCESS);
  // The call answers the address as it was asked for, although the reservation itself begins
  // lower, at the granule base + 0x20000.
  ASSERT_EQ(r, at(want));
  const uint64_t granule = want & ~(k64K - 1);
  EXPECT_EQ(query(granule).State, MEM_RESERVE);

  // Committing 4 KiB makes the whole page that holds it usable and answers
  // the 4 KiB-aligned address.
  void* c = VirtualAlloc(at(granule + 0x1000), 0x1000, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_EQ(c, at(granule + 0x1000));
  // The first byte of the page that was really committed: granule + 0x1000 with 4 KiB pages, but
  // granule with 16 KiB pages, because the neighbouring 4 KiB come along.
  const uint64_t page_lo = (granule + 0x1000) & ~(page() - 1);
  MEMORY_BASIC_INFORMATION info = query(granule + 0x1000);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  // AllocationBase names the start of the committed page here, not the start of the reservation.
  // RegionSize ends where the state changes, so one committed page between reserved ones reports
  // exactly one page.
  EXPECT_EQ(reinterpret_cast<uint64_t>(info.AllocationBase), page_lo);
  EXPECT_EQ(info.RegionSize, page());
  // Writing the full page would fault if only the requested 4 KiB had been opened. The query after
  // it checks that the commit did not spill into the next page.
  std::memset(at(page_lo), 0x5A, page());
  EXPECT_EQ(query(page_lo + page()).State, MEM_RESERVE);

  DWORD old = 0;
  // The calls chain: each one reports in old what the call before it set, so the order of the two
  // changes matters to the expected values.
  ASSERT_TRUE(VirtualProtect(at(page_lo), page(), PAGE_READONLY, &old));
  EXPECT_EQ(old, PAGE_READWRITE);
  EXPECT_EQ(query(page_lo).Protect, PAGE_READONLY);
  ASSERT_TRUE(VirtualProtect(at(page_lo), page(), PAGE_EXECUTE_READWRITE, &old));
  EXPECT_EQ(old, PAGE_READONLY);
  EXPECT_EQ(query(page_lo).Protect, PAGE_READWRITE) << "execute is never given";

  // Outside a reservation nothing commits.
  EXPECT_EQ(VirtualAlloc(at(granule + 0x200000), 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  // The address is still inside the 16 MiB held by this test. Being held is not enough for a
  // commit; the guest must have reserved the range itself.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // The start is inside the reservation and the end is not. The reservation runs to want +
  // 0x100000, which is granule + 0x103456, and rounds up to granule + 0x104000 for both page
  // sizes. This request ends at granule + 0x105000, so it fails as a whole.
  EXPECT_EQ(VirtualAlloc(at(granule + 0x103000), 0x2000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_P(SystemVmPages, ReleaseInsideAHeldRangeKeepsItReserved) {
  const uint64_t base = held(4);
  ASSERT_EQ(VirtualAlloc(at(base + k64K), 0x40000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), at(base + k64K));
  // MEM_RELEASE takes a whole reservation and therefore demands size 0. The next call has size 0
  // but points 64 KiB into the reservation instead of at its start, and fails with the same code.
  // Both must leave the reservation alone, or the release after them would not succeed.
  EXPECT_FALSE(VirtualFree(at(base + k64K), 0x1000, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VirtualFree(at(base + 2 * k64K), 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(VirtualFree(at(base + k64K), 0, MEM_RELEASE));

  // Outside a held range a release makes the address MEM_FREE, as
  // AllocationsOutsideHeldRangesComeAndGo shows. In a held one it falls back to reserved and
  // unreadable.
  EXPECT_EQ(query(base + k64K).State, MEM_RESERVE);
  EXPECT_FALSE(readable(base + k64K));
  // Nothing else can land there, and a new reservation can.
  // (A kernel or emulator that takes the flag for a hint places it elsewhere.)
  void* foreign = ::mmap(at(base + k64K), 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Compares the address and not MAP_FAILED, because a kernel that takes the flag for a hint
  // succeeds at some other place. That stray mapping is then unmapped.
  EXPECT_NE(foreign, at(base + k64K));
  if (foreign != MAP_FAILED) ::munmap(foreign, 0x1000);
  EXPECT_EQ(VirtualAlloc(at(base + k64K), 0x40000, MEM_RESERVE, PAGE_NOACCESS), at(base + k64K));
  // Overlapping an existing reservation is refused.
  EXPECT_EQ(VirtualAlloc(at(base + 2 * k64K), k64K, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  // The reservation made again above covers base + 0x10000 up to base + 0x50000, and the refused
  // one would start at base + 0x20000, inside it.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_P(SystemVmPages, DecommitReadsZeroWhenCommittedAgain) {
  const uint64_t base = held(5);
  ASSERT_NE(VirtualAlloc(at(base), 4 * k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
  // A nonzero fill, so that a zero read later can only come from the decommit.
  std::memset(at(base), 0xAB, 4 * k64K);

  // A whole 64 KiB stretch goes back and comes back as zeros.
  ASSERT_TRUE(VirtualFree(at(base + k64K), k64K, MEM_DECOMMIT));
  EXPECT_EQ(query(base + k64K).State, MEM_RESERVE);
  EXPECT_FALSE(readable(base + k64K));
  ASSERT_NE(VirtualAlloc(at(base + k64K), k64K, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(at(base + k64K))[100], 0);
  // The stretch before the decommitted one keeps its bytes, so the zeroing stayed within the range
  // asked for.
  EXPECT_EQ(static_cast<unsigned char*>(at(base))[100], 0xAB);

  // 4 KiB in the middle of a page: on 4 KiB pages it goes; on larger pages
  // it is zeroed and the page stays usable.
  const uint64_t mid = base + 2 * k64K + 0x1000;
  ASSERT_TRUE(VirtualFree(at(mid), 0x1000, MEM_DECOMMIT));
  // With 16 KiB pages mid lies in the page from base + 0x20000 to base + 0x24000. The bytes just
  // before and just after the 4 KiB share that page, so they must keep 0xAB while the middle reads
  // zero. With 4 KiB pages the middle is a page of its own and can be dropped.
  if (large()) {
    EXPECT_EQ(query(mid).State, MEM_COMMIT);
    EXPECT_EQ(static_cast<unsigned char*>(at(mid))[0], 0);
    EXPECT_EQ(static_cast<unsigned char*>(at(mid))[0xFFF], 0);
    EXPECT_EQ(static_cast<unsigned char*>(at(mid - 1))[0], 0xAB);
    EXPECT_EQ(static_cast<unsigned char*>(at(mid + 0x1000))[0], 0xAB);
  } else {
    EXPECT_EQ(query(mid).State, MEM_RESERVE);
    EXPECT_TRUE(readable(mid - 1));
    EXPECT_TRUE(readable(mid + 0x1000));
  }
  // On larger pages this commits a page that never stopped being committed, which has to succeed
  // and must not bring the old bytes back.
  ASSERT_NE(VirtualAlloc(at(mid), 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(at(mid))[0x800], 0);

  // Past the reservation's end nothing is touched.
  EXPECT_FALSE(VirtualFree(at(base + 3 * k64K), 2 * k64K, MEM_DECOMMIT));
  // The reservation ends at base + 0x40000 and the range asked for ends at base + 0x50000. It is
  // refused although its first 64 KiB are committed.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_P(SystemVmPages, PartialDecommitSkipsPagesItCannotWrite) {
  const uint64_t base = held(6);
  ASSERT_NE(VirtualAlloc(at(base), k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::memset(at(base), 0xCD, k64K);
  // A null pointer for the old protection is accepted.
  ASSERT_TRUE(VirtualProtect(at(base + page()), page(), PAGE_READONLY, nullptr));
  // From 4 KiB before the read-only page to 4 KiB into it.
  const uint64_t from = base + page() - 0x1000;
  ASSERT_TRUE(VirtualFree(at(from), 0x2000, MEM_DECOMMIT));
  // With 16 KiB pages the range is base + 0x3000 to base + 0x5000 and covers only part of two
  // pages. The part in the writable page is zeroed; the part in the read-only page keeps 0xCD, and
  // the call still succeeds. With 4 KiB pages both pages are covered whole, so there is no partial
  // page to check.
  if (large()) {
    EXPECT_EQ(static_cast<unsigned char*>(at(from))[0], 0);
    EXPECT_EQ(static_cast<unsigned char*>(at(base + page()))[0], 0xCD);
  }
}

TEST_P(SystemVmPages, ProtectingPartOfAPageKeepsTheUnion) {
  const uint64_t base = held(7);
  ASSERT_NE(VirtualAlloc(at(base), k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(at(base), 0x1000, PAGE_READONLY, &old));
  EXPECT_EQ(old, PAGE_READWRITE);
  // Read-only for the first 4 KiB and read-write for the other 12 KiB of a 16 KiB page add up to
  // read-write. Narrowing the page would make the guest fault on bytes it never asked to protect.
  EXPECT_EQ(query(base).Protect, large() ? PAGE_READWRITE : PAGE_READONLY);

  // Whole pages inside an unaligned range take the protection as asked.
  ASSERT_TRUE(VirtualProtect(at(base + 0x800), 3 * page(), PAGE_NOACCESS, &old));
  // The range runs from base + 0x800 to 0x800 bytes into page 3. Pages 1 and 2 are covered whole
  // and lose all access, which a query reports as MEM_RESERVE even though they were committed.
  // Page 3 is covered in part and keeps read-write, with 4 KiB pages too.
  EXPECT_EQ(query(base + page()).State, MEM_RESERVE);
  EXPECT_EQ(query(base + 2 * page()).State, MEM_RESERVE);
  EXPECT_EQ(query(base + 3 * page()).Protect, PAGE_READWRITE);

  // Unmapped memory reports invalid address.
  EXPECT_FALSE(VirtualProtect(at(slice(41)), 0x1000, PAGE_READONLY, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

// The lambda names every value other than 0x1000 "16KiB". A third page size needs a name of its
// own, because googletest rejects duplicate names in a suite.
INSTANTIATE_TEST_SUITE_P(Pages, SystemVmPages, ::testing::Values(0x1000, 0x4000),
                         [](const auto& info) { return info.param == 0x1000 ? "4KiB" : "16KiB"; });

TEST(SystemVm, AllocationsOutsideHeldRangesComeAndGo) {
  // With no address given the runtime picks the place. The 100 bytes are rounded up to pages, and
  // the start must fall on a 64 KiB boundary.
  void* p = VirtualAlloc(nullptr, 100, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(p) % k64K, 0u);
  static_cast<char*>(p)[0] = 1;
  const MEMORY_BASIC_INFORMATION info = query(reinterpret_cast<uint64_t>(p));
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(query(reinterpret_cast<uint64_t>(p)).State, MEM_FREE);

  // At an exact free address, then over it again while it is taken.
  const uint64_t a = slice(47);
  // Slice(47) is never held, so a release here gives the address back completely and the last
  // query finds it free.
  ASSERT_EQ(VirtualAlloc(at(a), k64K, MEM_RESERVE, PAGE_NOACCESS), at(a));
  EXPECT_EQ(query(a).State, MEM_RESERVE);
  EXPECT_EQ(VirtualAlloc(at(a), k64K, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(VirtualFree(at(a), 0, MEM_RELEASE));
  EXPECT_EQ(query(a).State, MEM_FREE);
}

TEST(SystemVm, BadRequestsFailWithTheirCodes) {
  // The lambdas capture nothing and so convert to plain function pointers. Each call returns a
  // pointer, and null is the common sign of failure.
  struct Case {
    const char* name;
    void* (*call)();
    DWORD error;
  };
  const Case cases[] = {
      {"zero size", [] { return VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_NOACCESS); }, ERROR_INVALID_PARAMETER},
      {"no type with an address", [] { return VirtualAlloc(at(slice(42)), 0x1000, 0, PAGE_NOACCESS); },
       ERROR_INVALID_PARAMETER},
      {"named section",
       [] { return static_cast<void*>(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "x")); },
       ERROR_NOT_SUPPORTED},
      {"empty section",
       [] { return static_cast<void*>(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr)); },
       ERROR_INVALID_PARAMETER},
      {"view of a non-section", [] { return MapViewOfFile(GetCurrentProcess(), FILE_MAP_WRITE, 0, 0, 0); },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Clears the code left by the case before. Neighbouring cases expect the same code, so a call
    // that forgot to set it would otherwise pass.
    SetLastError(0);
    EXPECT_EQ(c.call(), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  MEMORY_BASIC_INFORMATION info;
  // 47 is one byte less than the 48-byte record of 64-bit Windows, the largest size that must
  // still be refused.
  EXPECT_EQ(VirtualQuery(&info, &info, 47), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The address lies above the highest application address that SystemAndProcessFigures expects,
  // so the query answers 0 bytes instead of describing a free region.
  EXPECT_EQ(VirtualQuery(at(0xFFFFFFFFFF600000ull), &info, sizeof info), 0u);
  EXPECT_FALSE(VirtualFree(at(slice(42)), 0, MEM_RELEASE));
  // No reservation at all gives invalid address, whereas an address inside a reservation but not
  // at its start gives invalid parameter.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(SystemVmSection, OneWriteShowsInBothViews) {
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, nullptr);
  ASSERT_NE(s, nullptr);
  auto* a = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  // Size 0 maps from the offset to the end of the section, here the last 0x10000 bytes. Byte
  // 0x10010 of the first view is therefore byte 0x10 of this one.
  auto* b = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0x10000, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(b) % k64K, 0u);
  a[0x10010] = 42;
  EXPECT_EQ(b[0x10], 42);
  EXPECT_EQ(query(reinterpret_cast<uint64_t>(a)).Type, MEM_MAPPED);

  // A view is unmapped by its start address only; an address one page in is refused and the view
  // stays mapped.
  EXPECT_FALSE(UnmapViewOfFile(a + 0x1000));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // The offset must be a multiple of 64 KiB, and 0x8000 is half of that. The next request has a
  // good offset, but 0x10000 + 0x20000 passes the section's end at 0x20000.
  EXPECT_EQ(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0x8000, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0x10000, 0x20000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The views keep the section alive after its handle closes.
  EXPECT_TRUE(CloseHandle(s));
  b[0] = 7;
  EXPECT_EQ(a[0x10000], 7);
  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_TRUE(UnmapViewOfFile(b));
}

TEST(SystemVmSection, CommitThroughOneViewOpensTheOther) {
  const uint64_t base = slice(43);
  ASSERT_EQ(zwin::vm_hold(base, 0x1000000), 0u);
  // SEC_RESERVE creates the section without committed pages, so a fresh view reads as reserved
  // until VirtualAlloc commits through it.
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, 0x100000, nullptr);
  ASSERT_NE(s, nullptr);
  auto* first = static_cast<char*>(MapViewOfFileEx(s, FILE_MAP_WRITE, 0, 0, 0, at(base)));
  ASSERT_EQ(first, at(base));
  EXPECT_EQ(query(base).State, MEM_RESERVE);
  EXPECT_EQ(MapViewOfFileEx(s, FILE_MAP_WRITE, 0, 0, 0, at(base + 0x10000)), nullptr) << "overlaps the first view";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  auto* second = static_cast<char*>(MapViewOfFileEx(s, FILE_MAP_WRITE, 0, 0, 0, at(base + 0x200000)));
  ASSERT_EQ(second, at(base + 0x200000));
  // Offset and size are multiples of 16 KiB, so the same bytes are opened with either page size.
  // The commit belongs to the section, which is why the second view can be written at once.
  ASSERT_EQ(VirtualAlloc(first + 0x4000, 0x4000, MEM_COMMIT, PAGE_READWRITE), first + 0x4000);
  first[0x4000] = 1;
  second[0x7FFF] = 2;
  EXPECT_EQ(second[0x4000], 1);
  EXPECT_EQ(first[0x7FFF], 2);
  // The first byte past the commit, which ended at 0x8000, stays closed in the other view.
  EXPECT_FALSE(readable(base + 0x200000 + 0x8000));

  // A view mapped later shows what was committed before.
  auto* third = static_cast<char*>(MapViewOfFileEx(s, FILE_MAP_READ, 0, 0, 0, at(base + 0x400000)));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third[0x4000], 1);
  // The pages were committed read-write, but this view was mapped with FILE_MAP_READ, and the
  // view's own access limits what it shows.
  EXPECT_EQ(query(base + 0x404000).Protect, PAGE_READONLY);

  EXPECT_FALSE(VirtualFree(first, 0, MEM_RELEASE)) << "views are unmapped, not freed";
  for (char* v : {first, second, third}) EXPECT_TRUE(UnmapViewOfFile(v));
  EXPECT_EQ(query(base).State, MEM_RESERVE) << "the held range stays reserved";
  CloseHandle(s);
}

// A release beyond the 256th held range must still keep the range held.
TEST(SystemVm, EveryHeldRangeStaysReservedAfterRelease) {
  const uint64_t base = slice(44);
  // The ranges are 128 KiB apart and 64 KiB long, so a free gap keeps each one separate from the
  // next. All 300 take less than 40 MiB of the slice.
  for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(zwin::vm_hold(base + i * 2 * k64K, k64K), 0u) << i;
  const uint64_t last = base + 299 * 2 * k64K;
  ASSERT_EQ(VirtualAlloc(at(last), k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), at(last));
  ASSERT_TRUE(VirtualFree(at(last), 0, MEM_RELEASE));
  EXPECT_EQ(query(last).State, MEM_RESERVE);
  // The gap behind the last range was never held, so it still reads as free. This shows that the
  // reserved answer above comes from the hold.
  EXPECT_EQ(query(last + k64K).State, MEM_FREE);
}

TEST(SystemVm, UnreadableMemoryIsReportedNotFaulted) {
  const uint64_t base = slice(45);
  ASSERT_EQ(zwin::vm_hold(base, 0x100000), 0u);
  char buf[16] = {};
  // Starts at a value the call cannot leave by chance: finding 0 afterwards proves that the count
  // is written on failure too.
  SIZE_T done = 99;
  EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), at(base), buf, sizeof buf, &done));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(done, 0u);
  // Slice(46) is not mapped at all, unlike the held range above, and the count pointer may be
  // null.
  EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), at(slice(46)), buf, sizeof buf, nullptr));

  const char text[] = "readable";
  // The size includes the terminating zero, so buf can be compared as a string.
  EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), text, buf, sizeof text, &done));
  EXPECT_EQ(done, sizeof text);
  EXPECT_STREQ(buf, "readable");

  ASSERT_NE(VirtualAlloc(at(base), 2 * k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
  ASSERT_TRUE(VirtualProtect(at(base + k64K), k64K, PAGE_NOACCESS, nullptr));
  // The first 64 KiB are readable and end exactly where the closed half starts. Shifted by 0x100,
  // the same length reaches 0x100 bytes into it and must fail.
  EXPECT_FALSE(IsBadReadPtr(at(base), k64K));
  EXPECT_TRUE(IsBadReadPtr(at(base + 0x100), k64K)) << "the last page is unreadable";
  EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
  // An empty range is never bad, not even at null.
  EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
}

TEST(SystemVm, SystemAndProcessFigures) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwPageSize, zwin::vm_page_size());
  EXPECT_EQ(si.dwAllocationGranularity, k64K);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  EXPECT_EQ(si.dwActiveProcessorMask & 1, 1u);
  // The guest's own architecture and address range; one mask bit per active processor.
  EXPECT_EQ(si.wProcessorArchitecture, 12);
  EXPECT_EQ(reinterpret_cast<uint64_t>(si.lpMinimumApplicationAddress), 0x100000000ull);
  EXPECT_EQ(reinterpret_cast<uint64_t>(si.lpMaximumApplicationAddress), 0x7FFFFFFFFFFFull);
  const DWORD processors = GetActiveProcessorCount(0);
  EXPECT_EQ(si.dwNumberOfProcessors, processors);
  // One bit for each processor, so 8 processors give 0xFF. A shift by 64 is undefined in C++,
  // hence the separate case for 64 and more.
  EXPECT_EQ(uint64_t(si.dwActiveProcessorMask), processors >= 64 ? ~0ull : (1ull << processors) - 1);

  PROCESS_MEMORY_COUNTERS_EX pmc{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc));
  EXPECT_EQ(pmc.cb, sizeof pmc);
  EXPECT_GT(pmc.WorkingSetSize, 0u);
  EXPECT_GE(pmc.PeakWorkingSetSize, pmc.WorkingSetSize);
  EXPECT_EQ(pmc.PrivateUsage, pmc.PagefileUsage);
  // 40 bytes cannot hold the record, so the call has to fail.
  EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, 40)) << "a short record is never written past";
}

}  // namespace
