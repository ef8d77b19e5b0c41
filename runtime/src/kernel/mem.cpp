/*
 * Manages the guest's address space on top of Win32 virtual memory calls: fixed reservations, a
 * kernel region handed out upwards, one heap at kHeapBase, and a table of guest VM blocks.
 * Requests are rounded outward to kPage and passed to the host. The outcome is kept in the heap's
 * page_state for the heap calls or in the pages table for memory outside it, and is_mapped
 * combines those records with VirtualQuery. All state sits in one State object with a mutex per
 * group. init must have succeeded before kernel or heap allocation, so alloc_kernel and
 * heap_create call it themselves. The vm table is pure bookkeeping: vm_set and vm_query touch no
 * host memory.
 */
#include "kernel/mem.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/game.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/keys.h"
#include "kernel/ww.h"
#include "win/error.h"
#include "win/object.h"
#include "win/vm.h"

namespace zolt::mem {
namespace {

constexpr const char* kMemTag = "mem";
constexpr uint64_t k64K = 0x10000;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

using ull = unsigned long long;

// The alignment must be a power of two, because the mask is built from a - 1: down(0x12345,
// 0x1000) is 0x12000.
uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
// up(0x12001, 0x1000) is 0x13000. The sum wraps near the top of 64 bits, which is why alloc_kernel
// compares its result with the old bump value.
uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
void* ptr(uint64_t v) { return reinterpret_cast<void*>(v); }

// A value outside the four listed becomes PAGE_NOACCESS, and accessible() must agree, since the
// page records are filled from it while the host gets this value.
DWORD win_prot(Prot p) {
  switch (p) {
    case Prot::read:
      return PAGE_READONLY;
    case Prot::read_write:
      return PAGE_READWRITE;
    case Prot::read_execute:
      return PAGE_EXECUTE_READ;
    case Prot::read_write_execute:
      return PAGE_EXECUTE_READWRITE;
    default:
      return PAGE_NOACCESS;
  }
}

bool accessible(Prot p) {
  return p == Prot::read || p == Prot::read_write || p == Prot::read_execute || p == Prot::read_write_execute;
}

// A range that stays inside the user address space.
bool in_user_space(uint64_t addr, uint64_t size) { return size <= kUserEnd && addr <= kUserEnd - size; }

struct Fixed {
  uint64_t size;
  std::string name;
};

// Guarded by heap_mu. reserved == 0 means that no heap exists; section stays null when the heap is
// private memory.
struct Heap {
  uint64_t reserved = 0;
  uint64_t committed = 0;
  HANDLE section = nullptr;
  // What the guest has committed, as opposed to page_state, which follows the host pages. After
  // heap_decommit a page's bit is clear while its state is 1.
  std::vector<uint64_t> commit_bits;  // one bit per 4 KiB page
  // 0 never committed, 1 committed but inaccessible, 2 committed and accessible.
  std::vector<uint8_t> page_state;
  int fast_query = -1;  // read once; -1 until then

  // Page 70 is bit 6 of word 1.
  bool bit(uint64_t page) const { return (commit_bits[page / 64] >> (page % 64)) & 1; }
  void set_bit(uint64_t page) { commit_bits[page / 64] |= 1ull << (page % 64); }
  void clear_bit(uint64_t page) { commit_bits[page / 64] &= ~(1ull << (page % 64)); }
};

struct GuestSpan {
  uint64_t end;
  bool accessible;
};

// Every piece of state behind its own lock; built on first use so that
// callers from other units' static initialisers find it ready.
struct State {
  std::mutex init_mu;
  bool initialised = false;
  uint64_t default_heap = 0;

  std::mutex fixed_mu;
  std::map<uint64_t, Fixed> fixed;

  std::mutex kernel_mu;
  // Next free kernel address, guarded by kernel_mu. alloc_kernel only moves it up; single kernel
  // allocations are not given back.
  uint64_t bump = kKernelBase;

  std::mutex vm_mu;
  // Keyed by base address. vm_set keeps the blocks from overlapping, and vm_query relies on that
  // when it looks at a single predecessor.
  std::map<uint64_t, VmInfo> vm;

  std::mutex heap_mu;
  Heap heap;

  std::once_flag hold_once;
  uint64_t held_back = 0;

  // Guest pages committed outside the heap, from start to {end,
  // accessible}. A host page larger than the guest's commits, protects and
  // answers queries whole, so inside the host pages these spans touch it is
  // this table that knows which guest pages the game has.
  std::mutex pages_mu;
  // Spans never overlap. Neighbours with the same flag may still be separate entries after a
  // protection change, so readers have to walk across them.
  std::map<uint64_t, GuestSpan> pages;
};

State& st() {
  static State* s = new State;  // never destroyed: other threads may still call in at exit
  return *s;
}

GaugeCounter& commits() {
  static GaugeCounter c("mem.commits");
  return c;
}
GaugeCounter& decommits() {
  static GaugeCounter c("mem.decommits");
  return c;
}
GaugeCounter& protects() {
  static GaugeCounter c("mem.protects");
  return c;
}

struct MemGauges {
  MemGauges() {
    commits();
    decommits();
    protects();
    // The callbacks take the lock when the gauge is read, so a thread that already holds heap_mu,
    // fixed_mu or vm_mu must not read these gauges: std::mutex is not recursive.
    gauge_register("mem.heap_reserved", [] {
      std::lock_guard l(st().heap_mu);
      return int64_t(st().heap.reserved);
    });
    gauge_register("mem.heap_committed", [] {
      std::lock_guard l(st().heap_mu);
      return int64_t(st().heap.committed);
    });
    gauge_register("mem.fixed_regions", [] {
      std::lock_guard l(st().fixed_mu);
      return int64_t(st().fixed.size());
    });
    gauge_register("mem.fixed_bytes", [] {
      std::lock_guard l(st().fixed_mu);
      uint64_t n = 0;
      for (const auto& [base, f] : st().fixed) n += f.size;
      return int64_t(n);
    });
    gauge_register("mem.vm_blocks", [] {
      std::lock_guard l(st().vm_mu);
      return int64_t(st().vm.size());
    });
    gauge_register("mem.aliases", [] { return int64_t(0); });
    gauge_register("mem.alias_used", [] { return int64_t(0); });
  }
};
const MemGauges g_gauges;

// True only when the whole range lies in the heap; a range that straddles its end is not a heap
// range. It takes heap_mu, so callers must not hold it.
bool in_heap_area(uint64_t lo, uint64_t hi) {
  std::lock_guard l(st().heap_mu);
  return lo >= kHeapBase && hi <= kHeapBase + st().heap.reserved;
}

// The setting is cached in the heap on first use, so the caller must hold heap_mu.
bool fast_query_on(Heap& h) {
  if (h.fast_query < 0) h.fast_query = setting(keys::kMemoryFastQuery) ? 1 : 0;
  return h.fast_query == 1;
}

// Makes `at` a span boundary.
void split_at(std::map<uint64_t, GuestSpan>& m, uint64_t at) {
  // With a span [0x1000, 0x5000), splitting at 0x3000 leaves [0x1000, 0x3000) and [0x3000, 0x5000)
  // with the same flag. An address in a gap or on an existing boundary changes nothing.
  auto it = m.upper_bound(at);
  if (it == m.begin()) return;
  --it;
  if (it->first < at && at < it->second.end) {
    // The upper half copies the old end, so it has to be inserted before the lower half is cut.
    m[at] = GuestSpan{it->second.end, it->second.accessible};
    it->second.end = at;
  }
}

// Guest pages [lo, hi) become one span (mapped) or leave the table.
void set_guest_pages(uint64_t lo, uint64_t hi, bool mapped, bool usable) {
  State& s = st();
  std::lock_guard l(s.pages_mu);
  auto& m = s.pages;
  // Splitting at both ends first means the erase removes whole spans and leaves the parts outside
  // [lo, hi) alone.
  split_at(m, lo);
  split_at(m, hi);
  m.erase(m.lower_bound(lo), m.lower_bound(hi));
  if (!mapped) return;
  // The new span joins neighbours with the same flag. If [0x1000, 0x2000) and [0x3000, 0x4000) are
  // accessible, mapping [0x2000, 0x3000) as accessible takes the end from the right one, then
  // stretches the left one to 0x4000.
  uint64_t start = lo, end = hi;
  auto next = m.lower_bound(hi);
  if (next != m.end() && next->first == hi && next->second.accessible == usable) {
    end = next->second.end;
    m.erase(next);
  }
  // Looked up again because the erase above may have invalidated the earlier iterator.
  auto it = m.lower_bound(lo);
  if (it != m.begin()) {
    auto prev = std::prev(it);
    if (prev->second.end == lo && prev->second.accessible == usable) {
      prev->second.end = end;
      return;
    }
  }
  m[start] = GuestSpan{end, usable};
}

// A protection change reaches only the guest pages the table has.
void protect_guest_pages(uint64_t lo, uint64_t hi, bool usable) {
  State& s = st();
  std::lock_guard l(s.pages_mu);
  auto& m = s.pages;
  split_at(m, lo);
  split_at(m, hi);
  // Gaps stay gaps: no span is created for a page that was never recorded.
  for (auto it = m.lower_bound(lo); it != m.end() && it->first < hi; ++it) it->second.accessible = usable;
}

// Whether the guest pages of [lo, hi) that share a host page with a span of
// the table are all in it and accessible; other host pages answer for
// themselves.
bool guest_pages_ok(uint64_t lo, uint64_t hi) {
  const uint64_t hp = zwin::vm_page_size();
  // With host pages no larger than guest pages, VirtualQuery already answers for each guest page
  // exactly.
  if (hp <= kPage) return true;
  const uint64_t hlo = down(lo, hp), hhi = up(hi, hp);
  State& s = st();
  std::lock_guard l(s.pages_mu);
  const auto& m = s.pages;
  // Walks adjoining spans from a to b and fails at the first gap or inaccessible span.
  auto covered = [&m](uint64_t a, uint64_t b) {
    auto it = m.upper_bound(a);
    if (it == m.begin()) return false;
    --it;
    while (a < b) {
      if (it == m.end() || it->first > a || a >= it->second.end || !it->second.accessible) return false;
      a = it->second.end;
      ++it;
    }
    return true;
  };
  // Start with the span that reaches into the first host page, even if it begins before it.
  auto it = m.upper_bound(hlo);
  if (it != m.begin() && std::prev(it)->second.end > hlo) --it;
  for (; it != m.end() && it->first < hhi; ++it) {
    // The span widened to whole host pages, then clipped to the query. With 16 KiB host pages, a
    // lone span [0x4000, 0x5000) and a query of [0x4000, 0x6000) give the window [0x4000, 0x6000);
    // coverage stops at 0x5000, so the answer is false.
    const uint64_t a = std::max(down(it->first, hp), lo), b = std::min(up(it->second.end, hp), hi);
    if (a < b && !covered(a, b)) return false;
  }
  return true;
}

// The heap pages of [lo, hi) when the fast path may answer for them.
bool fast_range(Heap& h, uint64_t lo, uint64_t hi, uint64_t& first, uint64_t& last) {
  // On success first and last are page indexes into page_state, last being exclusive. The caller
  // holds heap_mu for as long as it uses them.
  if (!fast_query_on(h) || h.reserved == 0 || lo < kHeapBase || hi <= lo || hi > kHeapBase + h.reserved) return false;
  first = (lo - kHeapBase) / kPage;
  last = (hi - kHeapBase) / kPage;
  return true;
}

}  // namespace

namespace detail {

uint64_t hold_window() {
  State& s = st();
  // Runs once per process, whichever of reserve_fixed and mac_log_guest_window comes first; later
  // calls return the stored byte count.
  std::call_once(s.hold_once, [&s] { s.held_back = zwin::vm_hold(kWindowBase, kWindowEnd - kWindowBase); });
  return s.held_back;
}

}  // namespace detail

void mac_log_guest_window() {
  const uint64_t held_back = detail::hold_window();
  if (held_back) {
    logf(LogLevel::warning, kMemTag,
         "guest window %llx..%llx: %llu MiB were already in use by the process (is brv linked with "
         "-platform_version macos 12.0 12.0?)",
         ull(kWindowBase), ull(kWindowEnd), ull(held_back / kMiB));
  } else {
    logf(LogLevel::info, kMemTag, "guest window %llx..%llx held", ull(kWindowBase), ull(kWindowEnd));
  }
  // Recorded as inaccessible so that vm_query does not report these ranges as free.
  vm_set(kLowInaccessible, kWindowBase - kLowInaccessible, kStateInaccessible, 0);
  vm_set(kThunkBase, kThunkSize, kStateInaccessible, 0);
}

bool init(const Config& config) {
  State& s = st();
  std::lock_guard l(s.init_mu);
  // The first successful call decides the configuration; later ones return true without looking at
  // theirs. After a failure the flag is still false, so the next call tries again.
  if (s.initialised) return true;
  uint64_t heap = config.heap_bytes;
  if (!heap) {
    int64_t gb = setting(keys::kMemoryHeapGb, game::info().newer_console ? 12 : 6);
    if (gb < 1 || gb > 1024) {
      logf(LogLevel::warning, kMemTag, "[memory] heap_gb=%lld is out of range: using 6", (long long)gb);
      gb = 6;
    }
    heap = uint64_t(gb) * kGiB;
  }
  s.default_heap = up(heap, k64K);
  mac_log_guest_window();
  if (config.reserve_regions) {
    if (!reserve_fixed(kStackBase, kStackSize, "stack")) {
      logf(LogLevel::error, kMemTag, "init failed: the stack region could not be reserved");
      return false;
    }
    if (!reserve_fixed(kKernelBase, kKernelSize, "kernel")) {
      logf(LogLevel::error, kMemTag, "init failed: the kernel region could not be reserved");
      // Undo the stack reservation, or a later attempt at init would find that range taken.
      release_fixed(kStackBase);
      return false;
    }
  }
  {
    std::lock_guard k(s.kernel_mu);
    s.bump = kKernelBase;
  }
  s.initialised = true;
  logf(LogLevel::info, kMemTag, "init: stack %llx (+%llx), kernel %llx (+%llx), default heap %llu MiB, regions %s",
       ull(kStackBase), ull(kStackSize), ull(kKernelBase), ull(kKernelSize), ull(s.default_heap / kMiB),
       config.reserve_regions ? "reserved" : "skipped");
  return true;
}

bool reserve_fixed(uint64_t addr, uint64_t size, const char* name) {
  if (!name) name = "";
  if (size == 0 || addr % k64K != 0 || !in_user_space(addr, size)) {
    logf(LogLevel::error, kMemTag, "reserve %llx (+%llx) %s: address must be 64 KiB aligned and inside the user address space",
         ull(addr), ull(size), name);
    return false;
  }
  // The window is held before any fixed reservation, even when the caller has not gone through
  // init.
  detail::hold_window();
  size = up(size, kPage);
  State& s = st();
  std::lock_guard l(s.fixed_mu);
  void* got = VirtualAlloc(ptr(addr), size, MEM_RESERVE, PAGE_NOACCESS);
  if (!got) {
    logf(LogLevel::error, kMemTag, "reserve %llx (+%llx) %s: VirtualAlloc failed, error %lu", ull(addr), ull(size), name,
         (unsigned long)GetLastError());
    return false;
  }
  // Guest addresses are fixed, so memory anywhere else is of no use and is given back.
  if (got != ptr(addr)) {
    VirtualFree(got, 0, MEM_RELEASE);
    logf(LogLevel::error, kMemTag, "reserve %llx %s: got %p instead", ull(addr), name, got);
    return false;
  }
  s.fixed[addr] = Fixed{size, name};
  logf(LogLevel::debug, kMemTag, "reserved %llx (+%llx) %s", ull(addr), ull(size), name);
  return true;
}

bool release_fixed(uint64_t addr) {
  State& s = st();
  std::lock_guard l(s.fixed_mu);
  auto it = s.fixed.find(addr);
  if (it == s.fixed.end()) {
    logf(LogLevel::warning, kMemTag, "release %llx: no reservation of this module starts there", ull(addr));
    return false;
  }
  // MEM_RELEASE takes a size of 0 and frees the whole reservation, which is why only its exact
  // start address is accepted. On failure the record is kept.
  if (!VirtualFree(ptr(addr), 0, MEM_RELEASE)) {
    logf(LogLevel::error, kMemTag, "release %llx: VirtualFree failed, error %lu", ull(addr), (unsigned long)GetLastError());
    return false;
  }
  // Releasing also drops the commits inside the reservation, so their spans must leave the table
  // before the record holding the size is erased.
  set_guest_pages(addr, addr + it->second.size, false, false);
  s.fixed.erase(it);
  return true;
}

bool commit(uint64_t addr, uint64_t size, Prot prot) {
  if (!in_user_space(addr, size)) return false;
  // Rounds outward: addr 0x1ff0 with size 0x20 gives [0x1000, 0x3000), two pages. An aligned
  // address with size 0 gives an empty range and succeeds without a host call.
  const uint64_t lo = down(addr, kPage), hi = up(addr + size, kPage);
  if (lo == hi) return true;
  if (in_heap_area(lo, hi)) commits().add();
  ww::OsWriteScope scope(ptr(lo), hi - lo);
  if (!VirtualAlloc(ptr(lo), hi - lo, MEM_COMMIT, win_prot(prot))) {
    logf(LogLevel::error, kMemTag, "commit %llx (+%llx): VirtualAlloc failed, error %lu", ull(lo), ull(hi - lo),
         (unsigned long)GetLastError());
    return false;
  }
  if (!in_heap_area(lo, hi)) set_guest_pages(lo, hi, true, accessible(prot));
  return true;
}

bool decommit(uint64_t addr, uint64_t size) {
  if (!in_user_space(addr, size)) return false;
  const uint64_t lo = down(addr, kPage), hi = up(addr + size, kPage);
  if (lo == hi) return true;
  if (in_heap_area(lo, hi)) decommits().add();
  ww::OsWriteScope scope(ptr(lo), hi - lo);
  if (!VirtualFree(ptr(lo), hi - lo, MEM_DECOMMIT)) {
    logf(LogLevel::error, kMemTag, "decommit %llx (+%llx): VirtualFree failed, error %lu", ull(lo), ull(hi - lo),
         (unsigned long)GetLastError());
    return false;
  }
  // Once they are out of the table, is_mapped refuses these pages even if they share a larger,
  // still accessible host page with a recorded span.
  set_guest_pages(lo, hi, false, false);
  return true;
}

bool protect(uint64_t addr, uint64_t size, Prot prot) {
  if (!in_user_space(addr, size)) return false;
  const uint64_t lo = down(addr, kPage), hi = up(addr + size, kPage);
  if (lo == hi) return true;
  if (in_heap_area(lo, hi)) protects().add();
  ww::OsWriteScope scope(ptr(lo), hi - lo);
  State& s = st();
  {
    std::lock_guard l(s.heap_mu);
    Heap& h = s.heap;
    uint64_t first, last;
    // Heap fast path: when every page has been committed before, one host call does the work.
    // heap_mu is held across it so that page_state and the host protection change together.
    // Otherwise the loops below handle the range region by region.
    if (fast_range(h, lo, hi, first, last) &&
        std::all_of(h.page_state.begin() + first, h.page_state.begin() + last, [](uint8_t b) { return b != 0; })) {
      DWORD old;
      if (VirtualProtect(ptr(lo), hi - lo, win_prot(prot), &old)) {
        std::fill(h.page_state.begin() + first, h.page_state.begin() + last, accessible(prot) ? 2 : 1);
        return true;
      }
    }
  }
  MEMORY_BASIC_INFORMATION info;
  // This first pass only checks, so an uncommitted page is found before any protection has been
  // changed.
  for (uint64_t at = lo; at < hi;) {
    if (VirtualQuery(ptr(at), &info, sizeof info) == 0 || info.RegionSize == 0) {
      logf(LogLevel::error, kMemTag, "protect %llx: VirtualQuery failed, error %lu", ull(at), (unsigned long)GetLastError());
      return false;
    }
    if (info.State != MEM_COMMIT) {
      logf(LogLevel::error, kMemTag, "protect %llx: page is not committed", ull(at));
      return false;
    }
    at = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  }
  for (uint64_t at = lo; at < hi;) {
    if (VirtualQuery(ptr(at), &info, sizeof info) == 0 || info.RegionSize == 0) {
      logf(LogLevel::error, kMemTag, "protect %llx: VirtualQuery failed, error %lu", ull(at), (unsigned long)GetLastError());
      return false;
    }
    // A host region can extend past the request, so its end is clipped to hi. Each region gets its
    // own call; if one fails, the regions before it keep their new protection.
    const uint64_t end = std::min(reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize, hi);
    DWORD old;
    if (!VirtualProtect(ptr(at), end - at, win_prot(prot), &old)) {
      logf(LogLevel::error, kMemTag, "protect %llx (+%llx): VirtualProtect failed, error %lu", ull(at), ull(end - at),
           (unsigned long)GetLastError());
      return false;
    }
    at = end;
  }
  protect_guest_pages(lo, hi, accessible(prot));
  return true;
}

uint64_t alloc_kernel(uint64_t size, uint64_t align) {
  if (!init(Config{0, true})) return 0;
  if (align == 0) align = kPage;
  // up() masks with align - 1, which is only right for a power of two.
  if ((align & (align - 1)) != 0) {
    logf(LogLevel::error, kMemTag, "alloc_kernel: alignment %llx is not a power of two", ull(align));
    return 0;
  }
  if (size > kKernelSize) return 0;
  State& s = st();
  std::lock_guard l(s.kernel_mu);
  // Alignments below a page are raised to a page, and a size of 0 still takes one page.
  const uint64_t a = std::max(align, kPage);
  const uint64_t length = size == 0 ? kPage : up(size, kPage);
  const uint64_t result = up(s.bump, a);
  // The first test catches a wrap in up(). The second keeps the subtraction in the third from
  // underflowing.
  if (result < s.bump || result > kKernelEnd || length > kKernelEnd - result) {
    logf(LogLevel::error, kMemTag, "alloc_kernel: kernel region exhausted (%llx used of %llx)", ull(s.bump - kKernelBase),
         ull(kKernelSize));
    return 0;
  }
  if (!commit(result, length, Prot::read_write)) return 0;
  // Advanced only after the commit succeeded, so a failed call uses up no space. From a bump at
  // kKernelBase, size 0x1800 moves it by 0x2000; a following request aligned to 0x10000 then
  // starts at kKernelBase + 0x10000.
  s.bump = result + length;
  return result;
}

bool is_mapped(uint64_t addr, uint64_t size) {
  if (!in_user_space(addr, size)) return false;
  const uint64_t lo = down(addr, kPage), hi = up(addr + size, kPage);
  State& s = st();
  {
    // When the fast path applies, page_state alone decides: each page must be 2, so pages set to
    // no access count as unmapped.
    std::lock_guard l(s.heap_mu);
    Heap& h = s.heap;
    uint64_t first, last;
    if (fast_range(h, lo, hi, first, last))
      return std::all_of(h.page_state.begin() + first, h.page_state.begin() + last, [](uint8_t b) { return b == 2; });
  }
  MEMORY_BASIC_INFORMATION info;
  for (uint64_t at = lo; at < hi;) {
    if (VirtualQuery(ptr(at), &info, sizeof info) != sizeof info || info.RegionSize == 0) return false;
    // Reserved, inaccessible and guard pages all count as unmapped.
    if (info.State != MEM_COMMIT || info.Protect == 0 || info.Protect == PAGE_NOACCESS || (info.Protect & PAGE_GUARD))
      return false;
    at = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  }
  return guest_pages_ok(lo, hi);
}

// Updates the table without touching host memory; pages noted as mapped are also marked
// accessible.
void detail::note_guest_pages(uint64_t addr, uint64_t size, bool mapped) {
  if (!in_user_space(addr, size)) return;
  const uint64_t lo = down(addr, kPage), hi = up(addr + size, kPage);
  if (lo < hi) set_guest_pages(lo, hi, mapped, mapped);
}

bool heap_create(uint64_t size) {
  if (!init(Config{0, true})) return false;
  State& s = st();
  std::lock_guard l(s.heap_mu);
  Heap& h = s.heap;
  // There is one heap per process: a second call succeeds whatever size it asks for and leaves the
  // existing heap as it is.
  if (h.reserved) return true;
  if (size == 0) size = s.default_heap;
  if (size == 0) {
    logf(LogLevel::error, kMemTag, "heap_create: no size given and no configured default");
    return false;
  }
  size = up(size, k64K);
  if (size > kHeapMax) {
    logf(LogLevel::error, kMemTag, "heap_create: %llu bytes exceed the heap region limit of %llu bytes", ull(size),
         ull(kHeapMax));
    return false;
  }
  const bool private_memory = setting(keys::kMemoryHeapSection) == "0";
  if (private_memory) {
    void* got = VirtualAlloc(ptr(kHeapBase), size, MEM_RESERVE, PAGE_NOACCESS);
    if (got != ptr(kHeapBase)) {
      // Read before VirtualFree, which could overwrite the error code.
      const DWORD e = GetLastError();
      if (got) VirtualFree(got, 0, MEM_RELEASE);
      logf(LogLevel::error, kMemTag, "heap_create: VirtualAlloc(MEM_RESERVE %llu MiB) at %llx failed, error %lu",
           ull(size / kMiB), ull(kHeapBase), (unsigned long)e);
      return false;
    }
  } else {
    // SEC_RESERVE reserves the pages without committing them; heap_commit does that later. The
    // size is passed as two halves: 6 GiB is 0x180000000, so high 1 and low 0x80000000.
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                        DWORD(size >> 32), DWORD(size), nullptr);
    if (!section) {
      logf(LogLevel::error, kMemTag, "heap_create: CreateFileMapping(%llu MiB) failed, error %lu", ull(size / kMiB),
           (unsigned long)GetLastError());
      return false;
    }
    void* view = MapViewOfFileEx(section, FILE_MAP_WRITE, 0, 0, size, ptr(kHeapBase));
    if (!view) {
      logf(LogLevel::error, kMemTag, "heap_create: MapViewOfFileEx at %llx failed, error %lu", ull(kHeapBase),
           (unsigned long)GetLastError());
      CloseHandle(section);
      return false;
    }
    if (view != ptr(kHeapBase)) {
      UnmapViewOfFile(view);
      CloseHandle(section);
      logf(LogLevel::error, kMemTag, "heap_create: primary view landed at %p, not %llx", view, ull(kHeapBase));
      return false;
    }
    h.section = section;
  }
  // Set only once the memory is in place, because a nonzero value is what tells the other
  // functions that the heap exists.
  h.reserved = size;
  h.commit_bits.assign((size / kPage + 63) / 64, 0);
  h.page_state.assign(size / kPage, 0);
  h.committed = 0;
  if (private_memory) {
    logf(LogLevel::info, kMemTag,
         "heap: private memory of %llu MiB at %llx, no section (%s): no alias views, pools import at their own address",
         ull(size / kMiB), ull(kHeapBase), "[memory] heap_section = 0");
  } else {
    logf(LogLevel::info, kMemTag, "heap: section of %llu MiB, primary view at %llx", ull(size / kMiB), ull(kHeapBase));
  }
  return true;
}

bool heap_exists() {
  std::lock_guard l(st().heap_mu);
  return st().heap.reserved != 0;
}

// False for a private-memory heap as well as for no heap; heap_private_view needs the section.
bool heap_has_section() {
  std::lock_guard l(st().heap_mu);
  return st().heap.section != nullptr;
}

uint64_t heap_reserved() {
  std::lock_guard l(st().heap_mu);
  return st().heap.reserved;
}

bool heap_commit(uint64_t offset, uint64_t size) {
  State& s = st();
  std::lock_guard l(s.heap_mu);
  Heap& h = s.heap;
  if (!h.reserved) {
    logf(LogLevel::warning, kMemTag, "heap_commit: no heap");
    return false;
  }
  if (size == 0) return true;
  commits().add();
  // Written as a subtraction so that a huge size cannot wrap offset + size back into range.
  if (offset > h.reserved || size > h.reserved - offset) {
    logf(LogLevel::error, kMemTag, "heap_commit: [%llx, +%llx) is outside the %llu MiB section", ull(offset), ull(size),
         ull(h.reserved / kMiB));
    return false;
  }
  const uint64_t lo = down(offset, kPage), hi = up(offset + size, kPage);
  ww::OsWriteScope scope(ptr(kHeapBase + lo), hi - lo);
  // Must come before the memset below, since heap_decommit leaves pages as PAGE_NOACCESS. It
  // covers the whole range, including pages that are already committed.
  if (!VirtualAlloc(ptr(kHeapBase + lo), hi - lo, MEM_COMMIT, PAGE_READWRITE)) {
    logf(LogLevel::error, kMemTag, "heap_commit [0x%llx, +0x%llx) (%.2f GiB): VirtualAlloc failed, error %lu", ull(lo),
         ull(hi - lo), double(hi - lo) / double(kGiB), (unsigned long)GetLastError());
    return false;
  }
  for (uint64_t p = lo / kPage; p < hi / kPage;) {
    // Pages the guest already has are skipped, so committing them again keeps their contents and
    // does not count them twice.
    if (h.bit(p)) {
      ++p;
      continue;
    }
    // A decommit keeps the host pages and their bytes; the pages it took
    // away come back zero-filled, as freshly committed memory does.
    uint64_t end = p;
    while (end < hi / kPage && !h.bit(end)) {
      h.set_bit(end);
      h.committed += kPage;
      ++end;
    }
    for (uint64_t q = p; q < end;) {
      // Pages in state 0 were never committed and arrive zeroed from the host, so only the others
      // are cleared. If page 0 is committed, page 1 was decommitted and 2 and 3 are new,
      // committing 0 to 3 adds three pages to the count and clears page 1 alone.
      if (h.page_state[q] == 0) {
        ++q;
        continue;
      }
      uint64_t stop = q;
      while (stop < end && h.page_state[stop] != 0) ++stop;
      std::memset(ptr(kHeapBase + q * kPage), 0, (stop - q) * kPage);
      q = stop;
    }
    p = end;
  }
  std::fill(h.page_state.begin() + lo / kPage, h.page_state.begin() + hi / kPage, 2);
  return true;
}

bool heap_decommit(uint64_t offset, uint64_t size) {
  State& s = st();
  std::lock_guard l(s.heap_mu);
  Heap& h = s.heap;
  if (!h.reserved) return false;
  if (size == 0) return true;
  decommits().add();
  if (offset > h.reserved || size > h.reserved - offset) {
    logf(LogLevel::error, kMemTag, "heap_decommit: [%llx, +%llx) is outside the section", ull(offset), ull(size));
    return false;
  }
  const uint64_t lo = down(offset, kPage), hi = up(offset + size, kPage);
  ww::OsWriteScope scope(ptr(kHeapBase + lo), hi - lo);
  for (uint64_t p = lo / kPage; p < hi / kPage;) {
    if (!h.bit(p)) {
      ++p;
      continue;
    }
    uint64_t end = p;
    while (end < hi / kPage && h.bit(end)) ++end;
    DWORD old;
    // Pages of a mapped section view cannot be decommitted with VirtualFree, so they are made
    // inaccessible instead and stay committed on the host.
    if (!VirtualProtect(ptr(kHeapBase + p * kPage), (end - p) * kPage, PAGE_NOACCESS, &old)) {
      logf(LogLevel::error, kMemTag, "heap_decommit [%llx, +%llx): VirtualProtect failed, error %lu", ull(p * kPage),
           ull((end - p) * kPage), (unsigned long)GetLastError());
      return false;
    }
    for (uint64_t q = p; q < end; ++q) {
      h.clear_bit(q);
      // State 1 rather than 0, which is how the next heap_commit knows that old bytes must be
      // cleared.
      h.page_state[q] = 1;
    }
    // Counted run by run, so if a later run fails the total still matches the bits.
    h.committed -= (end - p) * kPage;
    p = end;
  }
  return true;
}

void* heap_private_view(uint64_t offset, uint64_t size) {
  std::lock_guard l(st().heap_mu);
  const Heap& h = st().heap;
  // File views must start on a 64 KiB boundary. The result is a second mapping of the same heap
  // bytes at an address the host picks; the caller ends it with heap_private_view_unmap.
  if (offset % k64K != 0 || size == 0 || !h.section || offset > h.reserved || size > h.reserved - offset) return nullptr;
  // The section is read-write only, so that is all a view can give.
  return MapViewOfFileEx(h.section, FILE_MAP_WRITE, DWORD(offset >> 32), DWORD(offset), size, nullptr);
}

bool heap_private_view_unmap(void* view) { return view && UnmapViewOfFile(view); }

void vm_set(uint64_t addr, uint64_t size, uint32_t state, uint32_t perm) {
  const uint64_t end = addr + size;
  if (size == 0 || end < addr || end == 0) return;
  State& s = st();
  std::lock_guard l(s.vm_mu);
  auto& vm = s.vm;
  auto it = vm.lower_bound(addr);
  // Blocks do not overlap, so only the one just before addr can reach into the range.
  if (it != vm.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.size > addr) it = prev;
  }
  // The parts that survive are set aside and inserted after the walk, so the loop never meets
  // them.
  std::vector<VmInfo> keep;
  while (it != vm.end() && it->first < end) {
    const VmInfo b = it->second;
    // Replacing [0x2000, 0x3000) inside a block [0x1000, 0x5000) keeps [0x1000, 0x2000) and
    // [0x3000, 0x5000) with the old state and permissions.
    if (b.base < addr) keep.push_back({b.base, addr - b.base, b.state, b.perm});
    if (b.base + b.size > end) keep.push_back({end, b.base + b.size - end, b.state, b.perm});
    it = vm.erase(it);
  }
  for (const VmInfo& k : keep) vm[k.base] = k;
  // State 0 just clears the range. Neighbouring blocks with equal state are not merged, so
  // vm_query reports them separately.
  if (state != 0) vm[addr] = VmInfo{addr, size, state, perm};
}

VmInfo vm_query(uint64_t addr) {
  State& s = st();
  std::lock_guard l(s.vm_mu);
  auto next = s.vm.upper_bound(addr);
  uint64_t start = 0;
  if (next != s.vm.begin()) {
    const VmInfo& b = std::prev(next)->second;
    if (addr - b.base < b.size) return b;
    start = b.base + b.size;
  }
  // An address in no block gets the whole gap around it: from the end of the previous block, or 0,
  // to the next block, or kWindowEnd. A gap starting at or past kWindowEnd has size 0.
  const uint64_t end = next == s.vm.end() ? kWindowEnd : next->first;
  return VmInfo{start, end > start ? end - start : 0, kStateFree, 0};
}

uint64_t host_page_size() {
  static const uint64_t page = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // Falls back to the guest page size if the host reports 0.
    return info.dwPageSize ? uint64_t(info.dwPageSize) : kPage;
  }();
  return page;
}

}  // namespace zolt::mem
