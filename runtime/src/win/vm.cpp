#include "win/vm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "win/error.h"
#include "win/host.h"
#include "win/vm_host.h"

namespace zwin {

SectionObj::~SectionObj() {
  if (fd >= 0) ::close(fd);
}

}  // namespace zwin

namespace {

using zwin::SectionObj;

constexpr uint64_t kGranularity = 0x10000;
constexpr uint64_t kUserEnd = 0x800000000000ull;
constexpr uint64_t k4K = 0x1000;
constexpr int kProtAll = PROT_READ | PROT_WRITE | PROT_EXEC;
constexpr int kAnon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

uint64_t host_page() {
  static const uint64_t p = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

std::atomic<uint64_t> g_page{0};

uint64_t page() {
  const uint64_t p = g_page.load(std::memory_order_relaxed);
  return p ? p : host_page();
}

uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
void* ptr(uint64_t v) { return reinterpret_cast<void*>(v); }
uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

int to_host(DWORD protect) {
  switch (protect & 0xFF) {
    case PAGE_NOACCESS:
      return PROT_NONE;
    case PAGE_READONLY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
      return PROT_READ;
    default:
      return PROT_READ | PROT_WRITE;
  }
}

DWORD to_win(int prot) {
  if (prot & PROT_EXEC) {
    return (prot & PROT_WRITE) ? PAGE_EXECUTE_READWRITE : (prot & PROT_READ) ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  }
  return (prot & PROT_WRITE) ? PAGE_READWRITE : (prot & PROT_READ) ? PAGE_READONLY : PAGE_NOACCESS;
}

// ---- What the layer mapped: a mirror of its own host mappings ------------
//
// Disjoint spans with uniform attributes; neighbours with equal attributes
// are merged, as the host merges its mappings. Every host call that maps,
// unmaps or protects memory of the layer runs under pages_mu (exclusive)
// together with the mirror's update, so queries (shared) see both agree.

struct Span {
  uint64_t end;
  int prot;
  int max_prot;
  const void* object;  // the section of a shared view, null for private memory
};

// The mirror's nodes. The write-watch fault path changes protections from a
// signal handler, where malloc may not be called (the faulting thread may be
// inside it), so the mirror takes its nodes from here: mmap'd memory, never
// returned, recycled through a free list. Only ever used with pages_mu held
// exclusively, so it needs no lock of its own.
class NodePool {
 public:
  static constexpr size_t kNodeBytes = 64;

  void* take() {
    if (free_) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (next_ == end_) grow();
    void* p = next_;
    next_ += kNodeBytes;
    return p;
  }
  void give(void* p) {
    *static_cast<void**>(p) = free_;
    free_ = p;
  }

 private:
  static constexpr size_t kChunkBytes = 1u << 20;
  void grow() {
    void* mem = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    next_ = static_cast<char*>(mem);
    end_ = next_ + kChunkBytes;
  }
  void* free_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

NodePool& node_pool() {
  static NodePool* const pool = new NodePool;
  return *pool;
}

template <class T>
struct MirrorAllocator {
  using value_type = T;
  MirrorAllocator() = default;
  template <class U>
  MirrorAllocator(const MirrorAllocator<U>&) {}
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= NodePool::kNodeBytes && alignof(T) <= 16);
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(node_pool().take());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    node_pool().give(p);
  }
  template <class U>
  bool operator==(const MirrorAllocator<U>&) const {
    return true;
  }
};

struct Region {
  uint64_t size;
  SectionObj* section;  // holds a reference; null for private memory
  uint64_t section_offset;
  int view_prot;
};

// The layer's state, made on first use (the window is held from a static
// initialiser of the library) and never destroyed (exit handlers may still
// free memory).
struct State {
  std::mutex m;  // reservations, views and held ranges; taken before pages_mu
  std::map<uint64_t, Region> regions;
  // Held ranges, merged where they touch. It grows as needed: a range that
  // went unrecorded would be unmapped on release and open the window to
  // host allocations.
  std::map<uint64_t, uint64_t> holds;
  std::shared_mutex pages_mu;
  std::map<uint64_t, Span, std::less<uint64_t>, MirrorAllocator<std::pair<const uint64_t, Span>>> pages;
};

State& state() {
  static State* const s = new State;
  return *s;
}

bool same_attrs(const Span& a, const Span& b) {
  return a.prot == b.prot && a.max_prot == b.max_prot && a.object == b.object;
}

void split_at(uint64_t at) {
  auto it = state().pages.upper_bound(at);
  if (it == state().pages.begin()) return;
  --it;
  if (it->first < at && at < it->second.end) {
    Span tail = it->second;
    it->second.end = at;
    state().pages.emplace(at, tail);
  }
}

void merge_around(uint64_t lo, uint64_t hi) {
  auto it = state().pages.lower_bound(lo);
  if (it != state().pages.begin()) --it;
  while (it != state().pages.end() && it->first <= hi) {
    auto next = std::next(it);
    if (next != state().pages.end() && next->first == it->second.end && same_attrs(it->second, next->second)) {
      it->second.end = next->second.end;
      state().pages.erase(next);
      continue;
    }
    it = next;
  }
}

void track_erase(uint64_t lo, uint64_t hi) {
  split_at(lo);
  split_at(hi);
  state().pages.erase(state().pages.lower_bound(lo), state().pages.lower_bound(hi));
}

void track_map(uint64_t lo, uint64_t hi, int prot, int max_prot, const void* object) {
  track_erase(lo, hi);
  state().pages.emplace(lo, Span{hi, prot, max_prot, object});
  merge_around(lo, hi);
}

void track_protect(uint64_t lo, uint64_t hi, int prot) {
  split_at(lo);
  split_at(hi);
  for (auto it = state().pages.lower_bound(lo); it != state().pages.end() && it->first < hi; ++it) it->second.prot = prot;
  merge_around(lo, hi);
}

const std::pair<const uint64_t, Span>* find_span(uint64_t at) {
  auto it = state().pages.upper_bound(at);
  if (it == state().pages.begin()) return nullptr;
  --it;
  return at < it->second.end ? &*it : nullptr;
}

// ---- Host mappings the layer did not make --------------------------------

using zwin::HostRegion;

// The first host mapping that ends above `at`.
bool maps_region_from(uint64_t at, HostRegion* out) {
  for (const HostRegion& r : zwin::host_regions()) {
    if (r.end > at) {
      *out = r;
      return true;
    }
  }
  return false;
}

// ---- Reservations, views and held ranges (under state().m) ---------------

void hold_add(uint64_t lo, uint64_t hi) {
  auto it = state().holds.upper_bound(lo);
  if (it != state().holds.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= lo) {
      lo = prev->first;
      hi = std::max(hi, prev->second);
      it = state().holds.erase(prev);
    }
  }
  while (it != state().holds.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    it = state().holds.erase(it);
  }
  state().holds.emplace(lo, hi);
}

bool is_held(uint64_t lo, uint64_t hi) {
  auto it = state().holds.upper_bound(lo);
  if (it == state().holds.begin()) return false;
  --it;
  return it->first <= lo && lo < it->second && hi <= it->second;
}

// The entry with the greatest base not above `at`.
std::map<uint64_t, Region>::iterator region_at(uint64_t at) {
  auto it = state().regions.upper_bound(at);
  if (it == state().regions.begin()) return state().regions.end();
  return std::prev(it);
}

bool overlaps_region(uint64_t lo, uint64_t hi) {
  auto it = state().regions.lower_bound(hi);
  if (it == state().regions.begin()) return false;
  --it;
  return it->first + it->second.size > lo;
}

// mmap at exactly `at`, failing with EEXIST when anything is there.
bool map_exact(uint64_t at, uint64_t size, int prot, int flags, int fd, uint64_t offset) {
  void* r = zwin::map_no_replace(ptr(at), size, prot, flags, fd, static_cast<off_t>(offset));
  if (r == MAP_FAILED) return false;
  if (addr(r) != at) {  // placed elsewhere: something is there
    ::munmap(r, size);
    errno = EEXIST;
    return false;
  }
  return true;
}

bool map_over(uint64_t at, uint64_t size, int prot, int flags, int fd, uint64_t offset) {
  return ::mmap(ptr(at), size, prot, flags | MAP_FIXED, fd, static_cast<off_t>(offset)) != MAP_FAILED;
}

// mmap anywhere at a 64 KiB-aligned address; 0 on failure.
uint64_t map_aligned(uint64_t size, int prot, int flags, int fd, uint64_t offset) {
  const uint64_t span = size + kGranularity;
  void* raw = ::mmap(nullptr, span, PROT_NONE, kAnon, -1, 0);
  if (raw == MAP_FAILED) return 0;
  const uint64_t lo = addr(raw);
  const uint64_t base = up(lo, kGranularity);
  if (!map_over(base, size, prot, flags, fd, offset)) {
    const int e = errno;
    ::munmap(raw, span);
    errno = e;
    return 0;
  }
  if (base > lo) ::munmap(raw, base - lo);
  if (lo + span > base + size) ::munmap(ptr(base + size), lo + span - (base + size));
  return base;
}

void put_placeholder(uint64_t lo, uint64_t hi) {
  if (map_over(lo, hi - lo, PROT_NONE, kAnon, -1, 0)) {
    track_map(lo, hi, PROT_NONE, kProtAll, nullptr);
  } else {
    zwin::log_line('E', "mem", "placeholder over %llx..%llx failed (errno %d)", static_cast<unsigned long long>(lo),
                   static_cast<unsigned long long>(hi), errno);
  }
}

void unmap(uint64_t lo, uint64_t hi) {
  ::munmap(ptr(lo), hi - lo);
  track_erase(lo, hi);
}

// Gives memory back: held parts become placeholders again (they stay
// reserved), the rest is unmapped. Both locks held.
void release_range(uint64_t base, uint64_t size) {
  const uint64_t end = base + size;
  uint64_t at = base;
  auto it = state().holds.upper_bound(base);
  if (it != state().holds.begin()) --it;
  for (; it != state().holds.end() && it->first < end; ++it) {
    const uint64_t lo = std::max(it->first, at);
    const uint64_t hi = std::min(it->second, end);
    if (lo >= hi) continue;
    if (at < lo) unmap(at, lo);
    put_placeholder(lo, hi);
    at = hi;
  }
  if (at < end) unmap(at, end);
}

// Fills `info` for `at` from the mirror, else from the host's list.
void query_locked(uint64_t b, MEMORY_BASIC_INFORMATION* info) {
  std::memset(info, 0, sizeof *info);
  info->BaseAddress = ptr(b);
  if (const auto* s = find_span(b)) {
    info->AllocationBase = ptr(s->first);
    info->AllocationProtect = to_win(s->second.max_prot);
    info->RegionSize = s->second.end - b;
    info->State = s->second.prot == PROT_NONE ? MEM_RESERVE : MEM_COMMIT;
    info->Protect = s->second.prot == PROT_NONE ? 0 : to_win(s->second.prot);
    info->Type = s->second.object ? MEM_MAPPED : MEM_PRIVATE;
    return;
  }
  HostRegion r{};
  const bool found = maps_region_from(b, &r);
  if (found && r.start <= b) {
    info->AllocationBase = ptr(r.start);
    info->AllocationProtect = to_win(r.prot);
    info->RegionSize = r.end - b;
    info->State = r.prot == PROT_NONE ? MEM_RESERVE : MEM_COMMIT;
    info->Protect = r.prot == PROT_NONE ? 0 : to_win(r.prot);
    info->Type = r.shared ? MEM_MAPPED : MEM_PRIVATE;
    return;
  }
  const uint64_t next = found ? std::min(r.start, kUserEnd) : kUserEnd;
  info->RegionSize = next - b;
  info->State = MEM_FREE;
  info->Protect = PAGE_NOACCESS;
}

bool writable_at(uint64_t at) {
  MEMORY_BASIC_INFORMATION info;
  query_locked(down(at, page()), &info);
  return info.Protect == PAGE_READWRITE || info.Protect == PAGE_EXECUTE_READWRITE;
}

// Zeroes what is writable of [lo, hi), page by page: a range may cross into
// a page with other access.
void zero_writable(uint64_t lo, uint64_t hi) {
  const uint64_t p = page();
  while (lo < hi) {
    const uint64_t stop = std::min(down(lo, p) + p, hi);
    if (writable_at(lo)) std::memset(ptr(lo), 0, stop - lo);
    lo = stop;
  }
}

// OR of the current protections in [lo, hi); false when nothing is known.
bool prot_union(uint64_t lo, uint64_t hi, int* out) {
  int u = 0;
  bool known = false;
  uint64_t at = lo;
  while (at < hi) {
    if (const auto* s = find_span(at)) {
      u |= s->second.prot;
      known = true;
      at = std::min(s->second.end, hi);
      continue;
    }
    HostRegion r{};
    if (!maps_region_from(at, &r) || r.start >= hi) break;
    if (r.start <= at) {
      u |= r.prot;
      known = true;
      at = std::min(r.end, hi);
    } else {
      at = r.start;
    }
  }
  *out = u;
  return known;
}

// mprotect plus the mirror. A view refuses access beyond the one it was
// mapped with, as a host with maximum protections does.
bool protect_range(uint64_t lo, uint64_t hi, int prot) {
  const auto* first = find_span(lo);
  if (first && (prot & ~first->second.max_prot)) {
    errno = EACCES;
    return false;
  }
  for (auto it = state().pages.lower_bound(lo); it != state().pages.end() && it->first < hi; ++it) {
    if (prot & ~it->second.max_prot) {
      errno = EACCES;
      return false;
    }
  }
  if (::mprotect(ptr(lo), hi - lo, prot) != 0) return false;
  track_protect(lo, hi, prot);
  return true;
}

bool bit(const SectionObj* s, uint64_t i) { return (s->committed[i / 64] >> (i % 64)) & 1; }

// Makes the committed section range [s_lo, s_hi) usable in every view of it.
bool protect_views(SectionObj* sec, uint64_t s_lo, uint64_t s_hi, int prot) {
  for (const auto& [base, r] : state().regions) {
    if (r.section != sec) continue;
    const uint64_t lo = std::max(s_lo, r.section_offset);
    const uint64_t hi = std::min(s_hi, r.section_offset + r.size);
    if (lo >= hi) continue;
    const uint64_t v = base - r.section_offset;
    if (::mprotect(ptr(v + lo), hi - lo, prot & r.view_prot) != 0) return false;
    track_protect(v + lo, v + hi, prot & r.view_prot);
  }
  return true;
}

void* reserve(void* address, SIZE_T size, bool commit, DWORD protect) {
  const int prot = commit ? to_host(protect) : PROT_NONE;
  const uint64_t p = page();
  if (!address) {
    if (size > kUserEnd) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    const uint64_t len = up(size, p);
    std::unique_lock pages(state().pages_mu);
    const uint64_t base = map_aligned(len, prot, kAnon, -1, 0);
    if (!base) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    track_map(base, base + len, prot, kProtAll, nullptr);
    state().regions[base] = Region{len, nullptr, 0, kProtAll};
    return ptr(base);
  }
  const uint64_t a = addr(address);
  if (size > kUserEnd || a > kUserEnd - size) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  const uint64_t base = down(a, kGranularity);
  const uint64_t end = up(a + size, p);
  std::unique_lock pages(state().pages_mu);
  bool ok;
  if (is_held(base, end)) {
    ok = !overlaps_region(base, end) && map_over(base, end - base, prot, kAnon, -1, 0);
  } else {
    ok = map_exact(base, end - base, prot, kAnon, -1, 0);
  }
  if (!ok) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  track_map(base, end, prot, kProtAll, nullptr);
  state().regions[base] = Region{end - base, nullptr, 0, kProtAll};
  return address;
}

void* commit(void* address, SIZE_T size, DWORD protect) {
  const uint64_t a = addr(address);
  auto it = region_at(a);
  if (it == state().regions.end() || a >= it->first + it->second.size || size > it->first + it->second.size - a) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  const uint64_t p = page();
  const uint64_t lo = down(a, p);
  const uint64_t hi = up(a + size, p);
  const int prot = to_host(protect);
  std::unique_lock pages(state().pages_mu);
  SectionObj* sec = it->second.section;
  if (sec && sec->reserve) {
    const uint64_t s_lo = lo - it->first + it->second.section_offset;
    const uint64_t s_hi = std::min(hi - it->first + it->second.section_offset, sec->size);
    for (uint64_t i = s_lo / sec->page; i < up(s_hi, sec->page) / sec->page; ++i) {
      sec->committed[i / 64] |= 1ull << (i % 64);
    }
    if (!protect_views(sec, s_lo, s_hi, prot)) {
      zwin::set_errno_error();
      return nullptr;
    }
  } else if (!protect_range(lo, hi, prot)) {
    zwin::set_errno_error();
    return nullptr;
  }
  return ptr(down(a, k4K));
}

BOOL decommit(std::map<uint64_t, Region>::iterator it, uint64_t a, SIZE_T size) {
  const uint64_t entry_end = it->first + it->second.size;
  // A range beyond the reservation would replace memory that is not its own.
  if (size > entry_end - a) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  const uint64_t p = page();
  const uint64_t end = size ? a + size : entry_end;
  const uint64_t lo = up(a, p);
  const uint64_t hi = down(end, p);
  uint64_t head = down(a, k4K);
  std::unique_lock pages(state().pages_mu);
  if (lo < hi) {
    if (!map_over(lo, hi - lo, PROT_NONE, kAnon, -1, 0)) {
      zwin::set_errno_error();
      return FALSE;
    }
    track_map(lo, hi, PROT_NONE, kProtAll, nullptr);
    // Zeroing stands in for decommitting part of a host page, so a later
    // commit reads zeros as it would on 4 KiB pages.
    zero_writable(head, lo);
    head = hi;
  }
  zero_writable(head, up(end, k4K));
  return TRUE;
}

uint64_t processor_mask() {
  const DWORD n = GetActiveProcessorCount(0);
  return n >= 64 ? ~0ull : (1ull << n) - 1;
}

}  // namespace

namespace zwin {

uint64_t vm_page_size() { return page(); }

bool vm_set_page_size(uint64_t size) {
  if (size == 0) {
    g_page.store(0, std::memory_order_relaxed);
    return true;
  }
  if ((size & (size - 1)) != 0 || size % host_page() != 0 || size > kGranularity) return false;
  g_page.store(size, std::memory_order_relaxed);
  return true;
}

uint64_t vm_hold(uint64_t address, uint64_t size) {
  const uint64_t hp = host_page();
  const uint64_t end = up(address + size, hp);
  uint64_t a = down(address, hp);
  uint64_t not_held = 0;
  std::lock_guard lock(state().m);
  std::unique_lock pages(state().pages_mu);
  const std::vector<HostRegion> regions = host_regions();
  auto next = regions.begin();
  while (a < end) {
    while (next != regions.end() && next->end <= a) ++next;
    if (next != regions.end() && next->start <= a) {
      const uint64_t stop = std::min(next->end, end);
      not_held += stop - a;
      a = stop;
      continue;
    }
    const uint64_t stop = next == regions.end() ? end : std::min(next->start, end);
    if (map_exact(a, stop - a, PROT_NONE, kAnon, -1, 0)) {
      hold_add(a, stop);
      track_map(a, stop, PROT_NONE, kProtAll, nullptr);
    } else {
      not_held += stop - a;
    }
    a = stop;
  }
  return not_held;
}

}  // namespace zwin

extern "C" void* VirtualAlloc(void* address, SIZE_T size, DWORD type, DWORD protect) {
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(state().m);
  if (!address || (type & MEM_RESERVE)) return reserve(address, size, (type & MEM_COMMIT) != 0, protect);
  if (type & MEM_COMMIT) return commit(address, size, protect);
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

extern "C" BOOL VirtualFree(void* address, SIZE_T size, DWORD type) {
  const uint64_t a = addr(address);
  std::lock_guard lock(state().m);
  auto it = region_at(a);
  if (it == state().regions.end() || a >= it->first + it->second.size || it->second.section) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  if (type == MEM_RELEASE) {
    if (size != 0 || down(a, kGranularity) != it->first) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::unique_lock pages(state().pages_mu);
    release_range(it->first, it->second.size);
    state().regions.erase(it);
    return TRUE;
  }
  if (type == MEM_DECOMMIT) return decommit(it, a, size);
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

extern "C" BOOL VirtualProtect(void* address, SIZE_T size, DWORD protect, DWORD* old) {
  const uint64_t p = page();
  const uint64_t a = addr(address);
  std::unique_lock pages(state().pages_mu);
  if (old) {
    const uint64_t pg = down(a, p);
    if (const auto* s = find_span(pg)) {
      *old = to_win(s->second.prot);
    } else {
      HostRegion r{};
      *old = maps_region_from(pg, &r) && r.start <= a ? to_win(r.prot) : PAGE_NOACCESS;
    }
  }
  const int n = to_host(protect);
  const uint64_t e = a + std::max<SIZE_T>(size, 1);
  bool ok = true;
  if (a % p == 0 && e % p == 0) {
    ok = protect_range(a, e, n);
  } else {
    // Only whole pages take the new protection as it is; a partial page
    // takes the union, so its other 4 KiB parts keep every access they had.
    const uint64_t first = down(a, p);
    const uint64_t last = down(e - 1, p);
    const uint64_t whole_lo = up(a, p);
    const uint64_t whole_hi = down(e, p);
    if (whole_lo < whole_hi) ok = protect_range(whole_lo, whole_hi, n);
    auto partial = [&](uint64_t pg) {
      int cur = 0;
      return protect_range(pg, pg + p, prot_union(pg, pg + p, &cur) ? (n | cur) : n);
    };
    const bool first_partial = a != first || first + p > e;
    if (ok && first_partial) ok = partial(first);
    if (ok && last != first && e != last + p) ok = partial(last);
  }
  if (!ok) {
    if (errno == ENOMEM) {
      SetLastError(ERROR_INVALID_ADDRESS);
    } else {
      zwin::set_errno_error();
    }
    return FALSE;
  }
  return TRUE;
}

extern "C" SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length) {
  if (length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const uint64_t b = down(addr(address), page());
  // Nothing of the process lies beyond the user address space.
  if (b >= kUserEnd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_lock pages(state().pages_mu);
  query_locked(b, info);
  return sizeof(MEMORY_BASIC_INFORMATION);
}

extern "C" HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                                     DWORD size_high, DWORD size_low, const char* name) {
  if (file != INVALID_HANDLE_VALUE || name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const uint64_t p = page();
  const uint64_t asked = (static_cast<uint64_t>(size_high) << 32) + size_low;
  if (asked == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (asked > kUserEnd) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const uint64_t size = up(asked, p);
  const int fd = zwin::anonymous_memory_file();
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* sec = new SectionObj;
  sec->fd = fd;
  sec->size = size;
  sec->page = p;
  sec->reserve = (protect & SEC_RESERVE) != 0;
  sec->executable = (protect & 0xF0) != 0;
  if (sec->reserve) sec->committed.assign((size / p + 63) / 64, 0);
  return zwin::handle_of(sec);
}

extern "C" HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                                     DWORD size_high, DWORD size_low, const wchar_t* name) {
  const std::string narrow = zwin::narrow(name);
  return CreateFileMappingA(file, attributes, protect, size_high, size_low, name ? narrow.c_str() : nullptr);
}

extern "C" void* MapViewOfFileEx(HANDLE section, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size,
                                 void* address) {
  auto* sec = zwin::resolve_as<SectionObj>(section);
  if (!sec) return nullptr;
  const uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) + offset_low;
  if ((offset_low & 0xFFFF) != 0 || offset >= sec->size || size > sec->size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uint64_t view = up(size ? size : sec->size - offset, page());
  if (offset + view > sec->size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int prot = PROT_READ | ((access & (FILE_MAP_COPY | FILE_MAP_WRITE)) ? PROT_WRITE : 0) |
                   ((access & FILE_MAP_EXECUTE) ? PROT_EXEC : 0);
  std::lock_guard lock(state().m);
  // The memory object caps what a view may do, as on a host with maximum
  // protections.
  if ((prot & PROT_EXEC) && !sec->executable) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const int initial = sec->reserve ? PROT_NONE : prot;
  std::unique_lock pages(state().pages_mu);
  uint64_t at = 0;
  bool ok;
  if (address) {
    at = addr(address);
    if (at > kUserEnd - view) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    if (is_held(at, at + view)) {
      if (overlaps_region(at, at + view)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
      }
      ok = map_over(at, view, initial, MAP_SHARED, sec->fd, offset);
    } else {
      ok = map_exact(at, view, initial, MAP_SHARED, sec->fd, offset);
    }
  } else {
    at = map_aligned(view, initial, MAP_SHARED, sec->fd, offset);
    ok = at != 0;
  }
  if (!ok) {
    SetLastError(errno == ENOMEM || errno == EEXIST ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  zwin::keep_from_children(ptr(at), view);
  sec->add_ref();
  state().regions[at] = Region{view, sec, offset, prot};
  track_map(at, at + view, initial, prot, sec);
  if (sec->reserve) {
    const uint64_t sp = sec->page;
    uint64_t i = offset / sp;
    const uint64_t stop = (offset + view) / sp;
    while (i < stop) {
      if (!bit(sec, i)) {
        ++i;
        continue;
      }
      uint64_t j = i;
      while (j < stop && bit(sec, j)) ++j;
      const uint64_t lo = at + i * sp - offset;
      const uint64_t hi = at + j * sp - offset;
      if (::mprotect(ptr(lo), hi - lo, prot) == 0) track_protect(lo, hi, prot);
      i = j;
    }
  }
  return ptr(at);
}

extern "C" void* MapViewOfFile(HANDLE section, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size) {
  return MapViewOfFileEx(section, access, offset_high, offset_low, size, nullptr);
}

extern "C" BOOL UnmapViewOfFile(const void* view) {
  SectionObj* sec = nullptr;
  {
    std::lock_guard lock(state().m);
    auto it = state().regions.find(addr(view));
    if (it == state().regions.end() || !it->second.section) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    std::unique_lock pages(state().pages_mu);
    release_range(it->first, it->second.size);
    sec = it->second.section;
    state().regions.erase(it);
  }
  sec->release();
  return TRUE;
}

extern "C" BOOL ReadProcessMemory(HANDLE process, const void* source, void* destination, SIZE_T length,
                                  SIZE_T* done) {
  if (length == 0) {
    if (done) *done = 0;
    return TRUE;
  }
  if (!zwin::copy_no_fault(destination, source, length)) {
    if (done) *done = 0;
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  if (done) *done = length;
  return TRUE;
}

extern "C" BOOL IsBadReadPtr(const void* address, ULONG_PTR length) {
  if (length == 0) return FALSE;
  if (!address) return TRUE;
  const uint64_t p = page();
  const uint64_t a = addr(address);
  const uint64_t last = length - 1 > UINT64_MAX - a ? UINT64_MAX : a + length - 1;
  char byte;
  if (!zwin::copy_no_fault(&byte, address, 1)) return TRUE;
  for (uint64_t pg = down(a, p) + p; pg > a && pg <= last; pg += p) {
    if (!zwin::copy_no_fault(&byte, ptr(pg), 1)) return TRUE;
  }
  return zwin::copy_no_fault(&byte, ptr(last), 1) ? FALSE : TRUE;
}

extern "C" void GetSystemInfo(SYSTEM_INFO* info) {
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = 12;  // ARM64, the guest's own
  info->dwPageSize = static_cast<DWORD>(page());
  info->lpMinimumApplicationAddress = ptr(0x100000000ull);
  info->lpMaximumApplicationAddress = ptr(0x7FFFFFFFFFFFull);
  info->dwActiveProcessorMask = processor_mask();
  info->dwNumberOfProcessors = GetActiveProcessorCount(0);
  info->dwAllocationGranularity = static_cast<DWORD>(kGranularity);
}

extern "C" BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
  // A shorter record would be written past its end.
  if (!counters || size < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  uint64_t resident = 0, peak = 0, footprint = 0;
  if (!zwin::memory_figures(&resident, &peak, &footprint)) return FALSE;
  std::memset(counters, 0, std::min<size_t>(size, sizeof(PROCESS_MEMORY_COUNTERS_EX)));
  counters->cb = size;
  counters->WorkingSetSize = resident;
  counters->PeakWorkingSetSize = std::max(peak, resident);
  counters->PagefileUsage = footprint;
  counters->PeakPagefileUsage = footprint;  // the footprint's peak is not tracked; nothing reads it
  if (size >= sizeof(PROCESS_MEMORY_COUNTERS_EX)) {
    static_cast<PROCESS_MEMORY_COUNTERS_EX*>(counters)->PrivateUsage = footprint;
  }
  return TRUE;
}
