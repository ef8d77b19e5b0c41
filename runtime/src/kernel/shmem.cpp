// Shared, transfer and physical memory calls. Windows, alias reservations
// and physical granules are records under the memory-SVC mutex; a shared
// object's contents move only under its own move lock as well, so a
// service writing through a Writer never writes into a window being copied
// back or released.
#include "kernel/shmem.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <utility>

#include "core/gauge.h"
#include "core/log.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/svc_memory.h"
#include "kernel/svc_thunk.h"
#include "win/error.h"
#include "win/vm.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

constexpr const char* kShmemTag = "svc";
// Windows places reservations on 64 KiB boundaries, while the guest maps 4 KiB pages. Most of the
// rounding and the page masks below come from that difference.
constexpr uint64_t k64K = 0x10000;
constexpr uint64_t kMaxSharedSize = 4ull << 30;
constexpr uint64_t kMaxMapSize = 0xF00000000ull;

// One mapped window, keyed in Records by its guest address. Shared and transfer windows share the
// map, and is_transfer keeps the unmap call of one kind from taking a window of the other.
struct Window {
  uint64_t size;
  bool is_transfer;
  // For shared memory this is the object's address just before the mapping, which may itself be an
  // earlier window; for transfer memory it is the owner's range.
  uint64_t home;  // where the contents go back on unmap
};

// Under the memory-SVC mutex; the atomics mirror it for the gauges.
struct Records {
  std::map<uint64_t, Window> windows;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> aliases;  // window address -> reservation [base, end)
  std::map<uint64_t, uint16_t> granules;  // 64 KiB granule -> mapped 4 KiB pages

  std::atomic<int64_t> window_count{0};
  std::atomic<int64_t> window_bytes{0};
  std::atomic<int64_t> alias_count{0};
  std::atomic<int64_t> physical_bytes{0};

  // Recomputes the gauges from the maps, so it must run under the mutex after each change to them.
  // The gauge callbacks read only the atomics and never wait for that mutex. A granule with mask
  // 0x000F adds 4 pages, 16 KiB.
  void publish() {
    uint64_t bytes = 0;
    for (const auto& [a, w] : windows) bytes += w.size;
    window_count.store(int64_t(windows.size()), std::memory_order_relaxed);
    window_bytes.store(int64_t(bytes), std::memory_order_relaxed);
    alias_count.store(int64_t(aliases.size()), std::memory_order_relaxed);
    uint64_t pages = 0;
    for (const auto& [g, mask] : granules) pages += uint64_t(std::popcount(mask));
    physical_bytes.store(int64_t(pages * mem::kPage), std::memory_order_relaxed);
  }
};

Records& rec() {
  static Records* r = [] {
    auto* made = new Records;  // never destroyed: guest threads may still call in at exit
    gauge_register("mem.windows", [made] { return made->window_count.load(std::memory_order_relaxed); });
    gauge_register("mem.window_bytes", [made] { return made->window_bytes.load(std::memory_order_relaxed); });
    gauge_register("mem.alias_reservations", [made] { return made->alias_count.load(std::memory_order_relaxed); });
    gauge_register("mem.physical_bytes", [made] { return made->physical_bytes.load(std::memory_order_relaxed); });
    return made;
  }();
  return *r;
}

void* ptr(uint64_t a) { return reinterpret_cast<void*>(a); }
// For both helpers `a` must be a power of two: down(0x12345, 0x10000) is 0x10000 and up(0x12345,
// 0x1000) is 0x13000. up can wrap near the top of the 64-bit range, so sizes and ranges are
// bounded before they get here.
uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
bool aligned(uint64_t v) { return v % mem::kPage == 0; }

// Hands `result` back after reporting it, so a caller can refuse in one return statement. The
// three values are whatever arguments help to identify the call.
uint32_t refuse(const char* name, uint32_t result, uint64_t a, uint64_t b, uint64_t c) {
  zolt::detail::memory_refusal(name, result, a, b, c);
  return result;
}

// Inside the guest window and clear of the replacement thunks.
bool valid_mapping_range(uint64_t addr, uint64_t size) {
  // The wrap test comes before the comparison with the window's end, since a wrapped sum would
  // look small and pass it. A size of 0 is not refused here; the callers do that first.
  if (addr < mem::kWindowBase || size > kMaxMapSize || addr + size < addr || addr + size > mem::kWindowEnd) return false;
  // Ranges are half-open: one that ends exactly at kThunkBase, or starts right after the thunks,
  // is accepted.
  return addr + size <= mem::kThunkBase || addr >= mem::kThunkBase + mem::kThunkSize;
}

// Reserves every 64 KiB granule the range touches, then commits only the pages asked for. For
// address 0x12000 and size 0x3000 the reservation is 0x10000 to 0x20000 and the commit 0x12000 to
// 0x15000. As whole granules are taken, two windows can never share one: the second reservation
// fails. On false nothing stays reserved or recorded. The caller holds the mutex and has checked
// the range.
bool alias_alloc(Records& r, uint64_t addr, uint64_t size) {
  const uint64_t base = down(addr, k64K);
  const uint64_t length = up(addr + size, k64K) - base;
  void* got = VirtualAlloc(ptr(base), length, MEM_RESERVE, PAGE_READWRITE);
  if (got != ptr(base)) {
    if (got) VirtualFree(got, 0, MEM_RELEASE);
    return false;
  }
  if (!VirtualAlloc(ptr(addr), size, MEM_COMMIT, PAGE_READWRITE)) {
    VirtualFree(ptr(base), 0, MEM_RELEASE);
    return false;
  }
  mem::detail::note_guest_pages(addr, size, true);
  r.aliases[addr] = {base, base + length};
  return true;
}

// MEM_RELEASE accepts only the base of a reservation, so a window at 0x12000 has to be released at
// 0x10000; the record made by alias_alloc supplies that base. Without a record the address itself
// is tried. A failed release is logged and the record is gone all the same.
void alias_free(Records& r, uint64_t addr) {
  uint64_t base = addr;
  if (auto it = r.aliases.find(addr); it != r.aliases.end()) {
    base = it->second.first;
    mem::detail::note_guest_pages(base, it->second.second - base, false);
    r.aliases.erase(it);
  }
  if (!VirtualFree(ptr(base), 0, MEM_RELEASE))
    logf(LogLevel::error, kShmemTag, "VirtualFree(%llx) failed, error %lu", ull(base), (unsigned long)GetLastError());
}


// The pages of granule `g` that lie inside [addr, end).
uint16_t request_mask(uint64_t g, uint64_t addr, uint64_t end) {
  const uint64_t lo = std::max(g, addr), hi = std::min(g + k64K, end);
  uint16_t mask = 0;
  for (uint64_t p = lo; p < hi; p += mem::kPage) mask |= uint16_t(1u << ((p - g) / mem::kPage));
  return mask;
}

// Asks the emulator's own memory map, not Windows, about each page whose bit is set. An empty mask
// is true.
bool pages_free(uint64_t g, uint16_t pages) {
  for (int i = 0; i < 16; ++i)
    if ((pages >> i) & 1 && mem::vm_query(g + uint64_t(i) * mem::kPage).state != mem::kStateFree) return false;
  return true;
}

// Nothing of the process occupies the granule: an exact reservation there
// would succeed (space the guest window only holds counts as free).
bool granule_reservable(uint64_t g) {
  void* got = VirtualAlloc(ptr(g), k64K, MEM_RESERVE, PAGE_NOACCESS);
  if (got) VirtualFree(got, 0, MEM_RELEASE);
  return got == ptr(g);
}

}  // namespace

namespace kernel {

// The object's size is the rounded one: asking for 0x1001 bytes gives 0x2000. On failure the
// result is null and the reason goes to `error`, which may be null.
std::shared_ptr<KSharedMemory> KSharedMemory::create(uint64_t size, std::string name, std::string* error) {
  auto fail = [error](const char* why) -> std::shared_ptr<KSharedMemory> {
    if (error) *error = why;
    return nullptr;
  };
  if (size == 0) return fail("size 0");
  if (size > kMaxSharedSize) return fail("larger than 4 GiB");
  const uint64_t rounded = up(size, mem::kPage);
  const uint64_t home = mem::alloc_kernel(rounded, mem::kPage);
  if (home == 0) return fail("the kernel region has no room");
  return std::make_shared<KSharedMemory>(rounded, home, std::move(name));
}

bool KSharedMemory::write(uint64_t offset, const void* data, uint64_t bytes) const {
  // Subtracting instead of adding offset and bytes avoids a wrapped sum. With size 0x1000 and
  // offset 0xFFF one byte passes and two are refused.
  if (offset > size || bytes > size - offset) return false;
  const Writer w = writer();
  std::memcpy(w.data() + offset, data, bytes);
  return true;
}

bool KSharedMemory::read(uint64_t offset, void* out, uint64_t bytes) const {
  if (offset > size || bytes > size - offset) return false;
  // Reading takes a Writer too: the contents can move between home and a window, and the pointer
  // has to stay good for the whole copy.
  const Writer w = writer();
  std::memcpy(out, w.data() + offset, bytes);
  return true;
}

}  // namespace kernel

namespace detail {

// `granule` must be the 64 KiB-aligned start address, as that is the map's key; an unknown granule
// gives 0.
uint16_t physical_granule_mask(uint64_t granule) {
  std::lock_guard g(memory_svc_mutex());
  const auto it = rec().granules.find(granule);
  return it == rec().granules.end() ? 0 : it->second;
}

}  // namespace detail

namespace {

uint32_t create_shared_memory(Out<uint32_t>& out, uint64_t size, uint64_t local_perm, uint64_t remote_perm) {
  const char* name = "CreateSharedMemory";
  if (size == 0) {
    return refuse(name, kResultInvalidSize, size, local_perm, remote_perm);
  }
  // Tested here as well as in create so that the refusal is reported without the "(alloc)" mark of
  // a failed allocation.
  if (size > kMaxSharedSize) {
    return refuse(name, kResultOutOfMemory, size, local_perm, remote_perm);
  }
  std::shared_ptr<KSharedMemory> object = KSharedMemory::create(size, {}, nullptr);
  if (!object) {
    return refuse("CreateSharedMemory (alloc)", kResultOutOfMemory, size, local_perm, remote_perm);
  }
  const uint32_t handle = handle_add(object);
  // Handle 0 means the table took nothing, so `object` is the last owner and the new object goes
  // away on return. `out` is written on success only.
  if (handle == 0) {
    return refuse("CreateSharedMemory (handle table full)", kResultOutOfResource, size, local_perm, remote_perm);
  }
  out = handle;
  logf(LogLevel::debug, kShmemTag, "CreateSharedMemory(size %llx) -> handle %x", ull(size), handle);
  return kResultSuccess;
}

// The host pages are not shared between two addresses. Mapping moves the object: its contents are
// copied into the window and its address is switched there, so services and the guest then work on
// the same bytes. Unmapping moves them back.
uint32_t map_shared_memory(uint32_t handle, uint64_t addr, uint64_t size, uint32_t perm) {
  const std::shared_ptr<KSharedMemory> object = handle_get_as<KSharedMemory>(handle, kKindSharedMemory);
  if (!object) {
    return refuse("MapSharedMemory (handle)", kResultInvalidHandle, handle, addr, size);
  }
  if (!aligned(addr)) {
    return refuse("MapSharedMemory", kResultInvalidAddress, handle, addr, size);
  }
  if (size == 0 || !aligned(size) || size > object->size) {
    return refuse("MapSharedMemory", kResultInvalidSize, handle, addr, size);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  // The order matters: alias_alloc rounds addr + size and changes the address space, so the range
  // must have passed first. If either fails there is nothing to undo.
  if (!valid_mapping_range(addr, size) || !alias_alloc(r, addr, size)) {
    return refuse("MapSharedMemory (address)", kResultInvalidMemoryState, handle, addr, size);
  }
  {
    // Taken inside the memory-SVC mutex; unmap_shared_memory uses the same order, and reversing it
    // in one place could deadlock.
    const auto moving = object->lock_for_move();
    const uint64_t previous = object->address.load(std::memory_order_relaxed);
    std::memcpy(ptr(addr), ptr(previous), size);
    r.windows[addr] = Window{size, false, previous};
    // Switched after the copy and with release order, so whoever loads the new address finds the
    // contents already there.
    object->address.store(addr, std::memory_order_release);
  }
  // The guest's permission is only recorded here; the host pages stay read-write.
  mem::vm_set(addr, size, mem::kStateShared, perm);
  r.publish();
  logf(LogLevel::debug, kShmemTag, "MapSharedMemory(handle %x, addr %llx, size %llx, perm %u)", handle, ull(addr), ull(size),
       perm);
  return kResultSuccess;
}

uint32_t unmap_shared_memory(uint32_t handle, uint64_t addr, uint64_t size) {
  const std::shared_ptr<KSharedMemory> object = handle_get_as<KSharedMemory>(handle, kKindSharedMemory);
  if (!object) {
    return refuse("UnmapSharedMemory (handle)", kResultInvalidHandle, handle, addr, size);
  }
  if (!aligned(addr)) {
    return refuse("UnmapSharedMemory", kResultInvalidAddress, handle, addr, size);
  }
  if (size == 0 || !aligned(size)) {
    return refuse("UnmapSharedMemory", kResultInvalidSize, handle, addr, size);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  const auto it = r.windows.find(addr);
  // The window must match in kind and exact size, and must be where the object lives now. If an
  // object is mapped at A and then at B, its address is B and B's home is A, so unmapping A is
  // refused until B is gone.
  if (it == r.windows.end() || it->second.is_transfer || it->second.size != size ||
      object->address.load(std::memory_order_acquire) != addr) {
    return refuse("UnmapSharedMemory (not mapped here)", kResultInvalidMemoryState, handle, addr, size);
  }
  const uint64_t home = it->second.home;
  {
    // Copy, switch and release in one hold: a writer sees the window or
    // home, never a window that is gone or already copied back.
    const auto moving = object->lock_for_move();
    std::memcpy(ptr(home), ptr(addr), size);
    object->address.store(home, std::memory_order_release);
    alias_free(r, addr);
  }
  // The iterator is still good, because alias_free touches only the alias records.
  r.windows.erase(it);
  mem::vm_set(addr, size, 0, 0);
  r.publish();
  logf(LogLevel::debug, kShmemTag, "UnmapSharedMemory(handle %x, addr %llx, size %llx)", handle, ull(addr), ull(size));
  return kResultSuccess;
}

// Notes the range without touching its memory. Whether the owner's pages are mapped is tested when
// a window is made and again when it is removed.
uint32_t create_transfer_memory(Out<uint32_t>& out, uint64_t addr, uint64_t size, uint64_t perm) {
  const uint32_t handle = handle_add(std::make_shared<KTransferMemory>(addr, size));
  if (handle == 0) {
    return refuse("CreateTransferMemory (handle table full)", kResultOutOfResource, addr, size, perm);
  }
  out = handle;
  logf(LogLevel::debug, kShmemTag, "CreateTransferMemory(addr %llx, size %llx) -> handle %x", ull(addr), ull(size), handle);
  return kResultSuccess;
}

uint32_t map_transfer_memory(uint32_t handle, uint64_t addr, uint64_t size, uint32_t perm) {
  const std::shared_ptr<KTransferMemory> object = handle_get_as<KTransferMemory>(handle, kKindTransferMemory);
  if (!object) {
    return refuse("MapTransferMemory (handle)", kResultInvalidHandle, handle, addr, size);
  }
  if (!aligned(addr)) {
    return refuse("MapTransferMemory", kResultInvalidAddress, handle, addr, size);
  }
  if (size == 0 || !aligned(size) || size > object->size) {
    return refuse("MapTransferMemory", kResultInvalidSize, handle, addr, size);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  if (!valid_mapping_range(addr, size) || !mem::is_mapped(object->address, object->size) ||
      !alias_alloc(r, addr, size)) {
    return refuse("MapTransferMemory (address or owner)", kResultInvalidMemoryState, handle, addr, size);
  }
  // The window is a copy of the first `size` bytes. Until the unmap, writes on one side are not
  // seen on the other. The object's address is not switched, so no move lock is taken.
  std::memcpy(ptr(addr), ptr(object->address), size);
  r.windows[addr] = Window{size, true, object->address};
  mem::vm_set(addr, size, mem::kStateTransfer, perm);
  r.publish();
  logf(LogLevel::debug, kShmemTag, "MapTransferMemory(handle %x, addr %llx, size %llx, perm %u)", handle, ull(addr),
       ull(size), perm);
  return kResultSuccess;
}

uint32_t unmap_transfer_memory(uint32_t handle, uint64_t addr, uint64_t size) {
  const std::shared_ptr<KTransferMemory> object = handle_get_as<KTransferMemory>(handle, kKindTransferMemory);
  if (!object) {
    return refuse("UnmapTransferMemory (handle)", kResultInvalidHandle, handle, addr, size);
  }
  if (!aligned(addr)) {
    return refuse("UnmapTransferMemory", kResultInvalidAddress, handle, addr, size);
  }
  if (size == 0 || !aligned(size)) {
    return refuse("UnmapTransferMemory", kResultInvalidSize, handle, addr, size);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  const auto it = r.windows.find(addr);
  // `home` ties the window to the handle: it must be the address this object was created with.
  if (it == r.windows.end() || !it->second.is_transfer || it->second.size != size || it->second.home != object->address) {
    return refuse("UnmapTransferMemory (not mapped here)", kResultInvalidMemoryState, handle, addr, size);
  }
  // The copy back writes into the owner's range, so that range must still be mapped. A refusal
  // leaves the window and its record as they were.
  if (!mem::is_mapped(object->address, object->size)) {
    return refuse("UnmapTransferMemory (owner gone)", kResultInvalidMemoryState, handle, addr, size);
  }
  // Must come before alias_free, which takes the window's pages away.
  std::memcpy(ptr(object->address), ptr(addr), size);
  alias_free(r, addr);
  r.windows.erase(it);
  mem::vm_set(addr, size, 0, 0);
  r.publish();
  logf(LogLevel::debug, kShmemTag, "UnmapTransferMemory(handle %x, addr %llx, size %llx)", handle, ull(addr), ull(size));
  return kResultSuccess;
}

// Works in two passes over the granules: the first only checks and can refuse with nothing
// changed, the second reserves and commits. Pages that are already mapped are skipped, so
// repeating a call succeeds and keeps their contents.
uint32_t map_physical_memory(uint64_t addr, uint64_t size) {
  if (!aligned(addr)) {
    return refuse("MapPhysicalMemory", kResultInvalidAddress, addr, size, 0);
  }
  if (size == 0 || !aligned(size)) {
    return refuse("MapPhysicalMemory", kResultInvalidSize, addr, size, 0);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  if (!valid_mapping_range(addr, size)) {
    return refuse("MapPhysicalMemory (outside the map region)", kResultInvalidMemoryState, addr, size, 0);
  }
  const uint64_t end = addr + size;
  for (uint64_t gr = down(addr, k64K); gr < end; gr += k64K) {
    const uint16_t want = request_mask(gr, addr, end);
    const auto it = r.granules.find(gr);
    // A granule on record is already reserved by these calls, so only the pages not yet mapped
    // must be free. A new one must also be reservable as a whole.
    const bool ok = it != r.granules.end() ? pages_free(gr, uint16_t(want & ~it->second))
                                           : want == 0 || (granule_reservable(gr) && pages_free(gr, want));
    if (!ok) {
    return refuse("MapPhysicalMemory (range holds other memory)", kResultInvalidMemoryState, addr, size, 0);
  }
  }
  uint32_t result = kResultSuccess;
  for (uint64_t gr = down(addr, k64K); gr < end && result == kResultSuccess; gr += k64K) {
    auto it = r.granules.find(gr);
    if (it == r.granules.end()) {
      // The whole granule is reserved even for a single page, so that later calls can commit its
      // other pages.
      void* got = VirtualAlloc(ptr(gr), k64K, MEM_RESERVE, PAGE_READWRITE);
      if (got != ptr(gr)) {
        // Saved first, because VirtualFree may overwrite the thread's error code.
        const DWORD e = GetLastError();
        if (got) VirtualFree(got, 0, MEM_RELEASE);
        logf(LogLevel::error, kShmemTag, "MapPhysicalMemory: reserving %llx failed, error %lu", ull(gr), (unsigned long)e);
        result = kResultOutOfMemory;
        break;
      }
      it = r.granules.emplace(gr, uint16_t(0)).first;
    }
    // Leaves out what is mapped: with 0x000F on record and 0x00FC requested, 0x00F0 remains.
    const uint16_t todo = uint16_t(request_mask(gr, addr, end) & ~it->second);
    for (int i = 0; i < 16;) {
      if (!((todo >> i) & 1)) {
        ++i;
        continue;
      }
      // Collects neighbouring pages for a single commit. For 0x00F0, i is 4 and j ends at 8, so
      // 0x4000 bytes are committed at gr + 0x4000.
      int j = i;
      uint16_t run = 0;
      while (j < 16 && ((todo >> j) & 1)) run |= uint16_t(1u << j++);
      const uint64_t at = gr + uint64_t(i) * mem::kPage, length = uint64_t(j - i) * mem::kPage;
      if (!VirtualAlloc(ptr(at), length, MEM_COMMIT, PAGE_READWRITE)) {
        logf(LogLevel::error, kShmemTag, "MapPhysicalMemory: committing %llx failed, error %lu", ull(at),
             (unsigned long)GetLastError());
        // The break leaves only the page loop; the outer loop stops because its condition tests
        // `result`.
        result = kResultOutOfMemory;
        break;
      }
      mem::vm_set(at, length, mem::kStatePhysical, 3);
      mem::detail::note_guest_pages(at, length, true);
      it->second |= run;  // committed runs stay recorded even when a later one fails
      i = j;
    }
  }
  // Runs after a failure too, since runs committed before it stay mapped and must show in the
  // gauges.
  r.publish();
  if (result != kResultSuccess) return result;
  logf(LogLevel::debug, kShmemTag, "MapPhysicalMemory(addr %llx, size %llx)", ull(addr), ull(size));
  return kResultSuccess;
}

// Pages in the range that are not mapped are passed over if they are free. If one belongs to other
// memory, the first pass refuses the call before anything is released.
uint32_t unmap_physical_memory(uint64_t addr, uint64_t size) {
  if (!aligned(addr)) {
    return refuse("UnmapPhysicalMemory", kResultInvalidAddress, addr, size, 0);
  }
  if (size == 0 || !aligned(size)) {
    return refuse("UnmapPhysicalMemory", kResultInvalidSize, addr, size, 0);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  if (!valid_mapping_range(addr, size)) {
    return refuse("UnmapPhysicalMemory (outside the map region)", kResultInvalidMemoryState, addr, size, 0);
  }
  const uint64_t end = addr + size;
  for (uint64_t gr = down(addr, k64K); gr < end; gr += k64K) {
    const auto it = r.granules.find(gr);
    const uint16_t mapped = it == r.granules.end() ? 0 : it->second;
    if (!pages_free(gr, uint16_t(request_mask(gr, addr, end) & ~mapped))) {
    return refuse("UnmapPhysicalMemory (range holds other memory)", kResultInvalidMemoryState, addr, size, 0);
  }
  }
  for (uint64_t gr = down(addr, k64K); gr < end; gr += k64K) {
    const auto it = r.granules.find(gr);
    if (it == r.granules.end()) continue;
    // Only pages both requested and mapped: with 0x00FF on record and 0x000F requested, 0x000F is
    // released and 0x00F0 stays.
    const uint16_t released = uint16_t(request_mask(gr, addr, end) & it->second);
    if (released == 0) continue;
    it->second = uint16_t(it->second & ~released);
    // With its last page gone the granule's reservation is released as well, which lets a window
    // or a later mapping take the address.
    if (it->second == 0) {
      if (!VirtualFree(ptr(gr), 0, MEM_RELEASE))
        logf(LogLevel::error, kShmemTag, "VirtualFree(%llx) failed, error %lu", ull(gr), (unsigned long)GetLastError());
      mem::vm_set(gr, k64K, 0, 0);
      mem::detail::note_guest_pages(gr, k64K, false);
      r.granules.erase(it);
      // The erase has invalidated `it`, and the release has already covered every page, so the
      // page loop must be skipped.
      continue;
    }
    for (int i = 0; i < 16; ++i) {
      if (!((released >> i) & 1)) continue;
      const uint64_t page = gr + uint64_t(i) * mem::kPage;
      // Decommitting drops the page's contents but keeps the granule reserved for the pages still
      // mapped. A later map call commits the page again, filled with zeros.
      if (!VirtualFree(ptr(page), mem::kPage, MEM_DECOMMIT))
        logf(LogLevel::error, kShmemTag, "VirtualFree(%llx) failed, error %lu", ull(page), (unsigned long)GetLastError());
      mem::vm_set(page, mem::kPage, 0, 0);
      mem::detail::note_guest_pages(page, mem::kPage, false);
    }
  }
  r.publish();
  logf(LogLevel::debug, kShmemTag, "UnmapPhysicalMemory(addr %llx, size %llx)", ull(addr), ull(size));
  return kResultSuccess;
}

}  // namespace

// The handlers have internal linkage, so their entries are made in this file, after the unnamed
// namespace closes.
ZOLT_SVC_ENTRY(svc_create_shared_memory, create_shared_memory)
ZOLT_SVC_ENTRY(svc_map_shared_memory, map_shared_memory)
ZOLT_SVC_ENTRY(svc_unmap_shared_memory, unmap_shared_memory)
ZOLT_SVC_ENTRY(svc_create_transfer_memory, create_transfer_memory)
ZOLT_SVC_ENTRY(svc_map_transfer_memory, map_transfer_memory)
ZOLT_SVC_ENTRY(svc_unmap_transfer_memory, unmap_transfer_memory)
ZOLT_SVC_ENTRY(svc_map_physical_memory, map_physical_memory)
ZOLT_SVC_ENTRY(svc_unmap_physical_memory, unmap_physical_memory)

}  // namespace zolt
