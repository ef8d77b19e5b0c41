// The memory calls: heap size, permissions, attributes, stack aliases,
// QueryMemory and the cache calls. Each handler checks its arguments first,
// then takes the memory-SVC mutex for the records and the address space.
#include "kernel/svc_memory.h"

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/game.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/shmem.h"
#include "kernel/svc.h"
#include "kernel/svc_thunk.h"
#include "kernel/ww.h"
#include "kernel/keys.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

// Carries out the game's changes to its own address space and keeps the records needed to check
// and undo them. A handler validates its arguments, takes the one memory-SVC mutex, changes the
// real pages through mem, then updates the block table with vm_set and the shared Records.
// MapMemory does not alias pages: it copies the source to the stack region and closes the source,
// and UnmapMemory copies the data back and restores what the record remembers. Refusals are logged
// with their arguments on the way out. The shared, transfer and physical memory handlers are
// registered here too.
constexpr const char* kSvcMemoryTag = "svc";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kHeapStep = 2 * kMiB;
// Also added by svc_used_memory from its own constant; the two must stay equal for reported usage
// to agree with the budget in SetHeapSize.
constexpr uint64_t kSystemReserve = 64 * kMiB;
constexpr uint32_t kAttrUncached = 0x08;
constexpr uint32_t kAttrPermissionLocked = 0x10;

// One live stack mapping. The source's state and permission are those from before it was closed,
// and are what unmapping restores. A partial unmap shrinks the record instead of splitting it.
struct MapRec {
  uint64_t dst;
  uint64_t src;
  uint64_t size;
  uint32_t src_state;
  uint32_t src_perm;
};

// Everything below is under the memory-SVC mutex; the atomics mirror it for
// the gauges, whose callbacks must not wait for that mutex.
struct Records {
  // Counts only while the mem heap exists; readers check heap_exists or go through
  // svc_current_heap_size.
  uint64_t heap_size = 0;
  std::vector<MapRec> maps;
  std::map<uint64_t, uint64_t> locked;  // base -> size

  std::atomic<int64_t> heap_bytes{0};
  std::atomic<int64_t> map_count{0};
  std::atomic<int64_t> map_bytes{0};

  // Call with the mutex held after each change to maps. The totals are recomputed from the list,
  // so they cannot drift: mappings of 0x4000 and 0x2000 bytes publish a count of 2 and 0x6000
  // bytes.
  void publish_maps() {
    uint64_t bytes = 0;
    for (const MapRec& r : maps) bytes += r.size;
    map_count.store(int64_t(maps.size()), std::memory_order_relaxed);
    map_bytes.store(int64_t(bytes), std::memory_order_relaxed);
  }
};

Records& rec() {
  static Records* r = [] {
    auto* made = new Records;  // never destroyed: guest threads may still call in at exit
    gauge_register("mem.heap_bytes", [made] { return made->heap_bytes.load(std::memory_order_relaxed); });
    gauge_register("mem.maps", [made] { return made->map_count.load(std::memory_order_relaxed); });
    gauge_register("mem.map_bytes", [made] { return made->map_bytes.load(std::memory_order_relaxed); });
    return made;
  }();
  return *r;
}

// Guest addresses are host addresses, so no offset is applied.
uint8_t* ptr(uint64_t a) { return reinterpret_cast<uint8_t*>(a); }
bool aligned(uint64_t v) { return v % mem::kPage == 0; }
bool inside(uint64_t addr, uint64_t size, uint64_t lo, uint64_t hi) {
  // Written with subtractions so that a huge size from the game cannot wrap addr + size. The
  // middle test must precede the last, or hi - lo - size could wrap. For lo 0x1000, hi 0x5000 and
  // size 0x2000, the highest address that passes is 0x3000.
  return addr >= lo && size <= hi - lo && addr - lo <= hi - lo - size;
}

uint32_t refuse(const char* name, uint32_t result, uint64_t a, uint64_t b, uint64_t c) {
  zolt::detail::memory_refusal(name, result, a, b, c);
  return result;
}

bool heap_covers(const Records& r, uint64_t addr, uint64_t size) {
  // Reads heap_size, so the caller holds the mutex. An empty heap covers nothing.
  return r.heap_size != 0 && inside(addr, size, mem::kHeapBase, mem::kHeapBase + r.heap_size);
}

bool stack_covers(uint64_t addr, uint64_t size) {
  return inside(addr, size, mem::kStackBase, mem::kStackBase + mem::kStackSize);
}

// Every block of [addr, addr + size) is code data (state 4 or 9).
bool only_code_data(uint64_t addr, uint64_t size) {
  // Callers rule out a wrapping range first: with end below addr the loop would not run and the
  // answer would be true.
  const uint64_t end = addr + size;
  for (uint64_t at = addr; at < end;) {
    const mem::VmInfo b = mem::vm_query(at);
    // A block of size 0 ends the walk, since it could not move the position forward.
    if ((b.state != mem::kStateCodeData && b.state != 9) || b.size == 0) return false;
    // Steps to the block's end, because the first block may begin before addr. From 0x3000 in a
    // block at 0x1000 of size 0x4000, the next position is 0x5000.
    at = b.base + b.size;
  }
  return true;
}

bool overlaps_locked(const Records& r, uint64_t addr, uint64_t size) {
  // Locks never overlap each other (a new one must not), so only the last
  // lock starting below the end can reach into the range.
  auto it = r.locked.lower_bound(addr + size);
  // No lock starts below the end of the range, so none can reach into it.
  if (it == r.locked.begin()) return false;
  --it;
  // Touching is not overlapping. A lock at 0x1000 of size 0x2000 ends at 0x3000: it hits a range
  // starting at 0x2000 but not one starting at 0x3000.
  return it->first + it->second > addr;
}

mem::Prot prot_of(uint32_t perm) {
  switch (perm) {
    case 1:
      return mem::Prot::read;
    case 3:
      return mem::Prot::read_write;
    default:
      return mem::Prot::none;
  }
}

// Both ranges must be accessible at this point, which is why mapping commits the destination
// before the copy and unmapping reopens the source before it.
void copy_guest(uint64_t dst, uint64_t src, uint64_t size) {
  mem::ww::OsReadScope read(ptr(src), size);
  mem::ww::OsWriteScope write(ptr(dst), size);
  std::memmove(ptr(dst), ptr(src), size);
}

// Page-aligned addresses and a non-zero page-aligned size; refuses otherwise.
uint32_t map_args_refusal(const char* name, uint64_t dst, uint64_t src, uint64_t size) {
  if (!aligned(dst) || !aligned(src)) return refuse(name, kResultInvalidAddress, dst, src, size);
  if (size == 0 || !aligned(size)) return refuse(name, kResultInvalidSize, dst, src, size);
  // Callers test the return value as a condition, which relies on the success code being 0.
  return kResultSuccess;
}

// Frame-trace phases of MapMemory, each from the end of the one before.
struct Phases {
  uint64_t last;
  explicit Phases(uint64_t start) : last(start) {}
  void end(const char* name) {
    if (!ft::on()) return;
    const uint64_t now = ft::now_ns();
    ft::event(ft::zone_id(name), last, now, 0);
    last = now;
  }
};

}  // namespace

namespace detail {

// Never destroyed, like the records it guards. It is not recursive, so code holding it must not
// call svc_current_heap_size or svc_used_memory.
std::mutex& memory_svc_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// What the three values mean depends on the caller: an over-budget SetHeapSize, for one, passes
// the size, the module bytes and the total.
void memory_refusal(const char* name, uint32_t result, uint64_t a, uint64_t b, uint64_t c) {
  logf(LogLevel::warning, kSvcMemoryTag, "%s returned 0x%X (args 0x%llx, 0x%llx, 0x%llx)", name, result, ull(a), ull(b), ull(c));
}

}  // namespace detail

// Takes the mutex itself; 0 until the first successful SetHeapSize has created the heap.
uint64_t svc_current_heap_size() {
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  return mem::heap_exists() ? rec().heap_size : 0;
}

uint64_t svc_total_memory() {
  // A positive setting overrides the console's figure; 0 or less falls through to it. The defaults
  // are 10752 MiB for the newer console and 3285 MiB otherwise.
  const int64_t mb = setting(keys::kMemoryAppMemoryMb);
  if (mb > 0) return uint64_t(mb) * kMiB;
  return game::info().newer_console ? 0x2A0000000ull : 0xCD500000ull;
}

uint64_t svc_module_bytes() {
  uint64_t n = 0;
  for (const Module* m : modules()) n += m->size;
  return n;
}

namespace {

uint32_t set_heap_size(Out<uint64_t>& address, uint64_t size) {
  const char* name = "SetHeapSize";
  // Size 0 passes this check and shrinks the heap to nothing; the call still returns the heap
  // base.
  if (size % kHeapStep != 0) {
    return refuse(name, kResultInvalidSize, size, 0, 0);
  }
  const bool newer = game::info().newer_console != 0;
  // These caps also keep the sum in the budget check below small enough not to overflow.
  if ((!newer && size > 4 * kGiB) || size > 12 * kGiB) {
    return refuse(name, kResultOutOfMemory, size, 0, 0);
  }
  const uint64_t modules_size = svc_module_bytes();
  const uint64_t total = svc_total_memory();
  // With a total of 3285 MiB and 100 MiB of modules, 3121 MiB are left for the heap, so the
  // largest size in 2 MiB steps is 3120 MiB.
  if (size + modules_size + kSystemReserve > total) {
    return refuse(name, kResultOutOfMemory, size, modules_size, total);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  uint64_t old = r.heap_size;
  // The address range is created at the first call with nothing committed, and the record restarts
  // from 0 to match it.
  if (!mem::heap_exists()) {
    if (!mem::heap_create(0)) {
      return refuse(name, kResultOutOfMemory, size, 0, 0);
    }
    old = 0;
    r.heap_size = 0;
  }
  // Only the difference is touched, so data below the smaller size survives. Growing from 4 MiB to
  // 10 MiB commits 6 MiB at offset 4 MiB.
  if (size > old) {
    if (!mem::heap_commit(old, size - old)) {
      return refuse("SetHeapSize (commit)", kResultOutOfMemory, size, old, 0);
    }
    mem::vm_set(mem::kHeapBase + old, size - old, mem::kStateHeap, 3);
  } else if (size < old) {
    if (!mem::heap_decommit(size, old - size)) {
      return refuse("SetHeapSize (decommit)", kResultInvalidMemoryState, size, old, 0);
    }
    mem::vm_set(mem::kHeapBase + size, old - size, 0, 0);
  }
  // Recorded only after the pages have changed; a failed commit or decommit returned earlier and
  // left the old size in force. An unchanged size arrives here directly.
  r.heap_size = size;
  r.heap_bytes.store(int64_t(size), std::memory_order_relaxed);
  address = mem::kHeapBase;
  logf(LogLevel::debug, kSvcMemoryTag, "SetHeapSize(%llx) -> %llx (was %llx)", ull(size), ull(mem::kHeapBase), ull(old));
  return kResultSuccess;
}

uint32_t set_memory_permission(uint64_t addr, uint64_t size, uint32_t perm) {
  const char* name = "SetMemoryPermission";
  if (!aligned(addr)) {
    return refuse(name, kResultInvalidAddress, addr, size, perm);
  }
  if (size == 0 || !aligned(size)) {
    return refuse(name, kResultInvalidSize, addr, size, perm);
  }
  // Leaves 0, 1 and 3, the values prot_of maps to none, read and read-write.
  if (perm > 3 || perm == 2) {
    return refuse(name, kResultInvalidNewPermission, addr, size, perm);
  }
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  const bool wraps = addr + size < addr;
  // The wrap test comes first because only_code_data depends on it.
  const bool allowed = !wraps && (heap_covers(r, addr, size) || stack_covers(addr, size) || only_code_data(addr, size));
  if (!allowed || !mem::is_mapped(addr, size) || overlaps_locked(r, addr, size)) {
    return refuse(name, kResultInvalidMemoryState, addr, size, perm);
  }
  // The real protection changes before the block table, so a failure leaves QueryMemory's answer
  // as it was.
  if (!mem::protect(addr, size, prot_of(perm))) {
    return refuse("SetMemoryPermission (protect)", kResultInvalidMemoryState, addr, size, perm);
  }
  mem::vm_set(addr, size, mem::vm_query(addr).state, perm);
  logf(LogLevel::debug, kSvcMemoryTag, "SetMemoryPermission(%llx, %llx, %u)", ull(addr), ull(size), perm);
  return kResultSuccess;
}

uint32_t set_memory_attribute(uint64_t addr, uint64_t size, uint32_t mask, uint32_t value) {
  const char* name = "SetMemoryAttribute";
  if (!aligned(addr)) {
    return refuse(name, kResultInvalidAddress, addr, size, mask);
  }
  if (size == 0 || !aligned(size)) {
    return refuse(name, kResultInvalidSize, addr, size, mask);
  }
  constexpr uint32_t kKnown = kAttrUncached | kAttrPermissionLocked;
  // The permission lock can be set, never cleared.
  if ((value & ~mask) != 0 || (mask & ~kKnown) != 0 || (mask & kAttrPermissionLocked) != (value & kAttrPermissionLocked)) {
    return refuse(name, kResultInvalidCombination, addr, size, mask);
  }
  if (addr + size < addr) {
    return refuse(name, kResultInvalidMemoryState, addr, size, mask);
  }
  if (mask & kAttrPermissionLocked) {
    Records& r = rec();
    std::lock_guard g(zolt::detail::memory_svc_mutex());
    // Refusing overlaps here is what keeps the locks disjoint, which overlaps_locked relies on.
    // Locking the same range twice is therefore refused too.
    if (!only_code_data(addr, size) || overlaps_locked(r, addr, size)) {
      return refuse("SetMemoryAttribute (permission lock)", kResultInvalidMemoryState, addr, size, mask);
    }
    r.locked.emplace(addr, size);
  }
  logf(LogLevel::debug, kSvcMemoryTag, "SetMemoryAttribute(%llx, %llx, mask %u, value %u)", ull(addr), ull(size), mask, value);
  return kResultSuccess;
}

// Accepted without effect: the arguments are only logged.
uint32_t set_gpu_memory_attribute(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  logf(LogLevel::debug, kSvcMemoryTag, "SetGpuMemoryAttribute(%llx, %llx, %llx, %llx)", ull(a), ull(b), ull(c), ull(d));
  return kResultSuccess;
}

uint32_t map_memory(uint64_t dst, uint64_t src, uint64_t size) {
  if (const uint32_t refused = map_args_refusal("MapMemory", dst, src, size)) return refused;
  static const uint16_t zone = ft::zone_id("MapMemory.pages");
  ft::Scope scope(zone, uint32_t(size / mem::kPage), 1000000);
  Phases phases(ft::on() ? ft::now_ns() : 0);
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  phases.end("mm.lock");
  const mem::VmInfo src_block = mem::vm_query(src);
  // The source lies either in the heap or within a single code-data block; a range running on into
  // a second block is refused.
  const bool src_ok = heap_covers(r, src, size) ||
                      (src_block.state == mem::kStateCodeData && inside(src, size, src_block.base, src_block.base + src_block.size));
  // Passing stack_covers also proves that dst + size does not wrap, which the next check needs.
  if (!stack_covers(dst, size) || !src_ok || !mem::is_mapped(src, size)) {
    return refuse("MapMemory (range)", kResultInvalidMemoryState, dst, src, size);
  }
  const mem::VmInfo dst_block = mem::vm_query(dst);
  // The whole destination must fit in one free block, so a new mapping cannot land on an existing
  // one.
  if (dst_block.state != mem::kStateFree || dst_block.base + dst_block.size < dst + size) {
    return refuse("MapMemory (destination in use)", kResultInvalidMemoryState, dst, src, size);
  }
  phases.end("mm.checks");
  if (!mem::commit(dst, size, mem::Prot::read_write)) {
    return refuse("MapMemory (commit)", kResultOutOfMemory, dst, src, size);
  }
  phases.end("mm.commit");
  copy_guest(dst, src, size);
  phases.end("mm.memcpy");
  // From here the stack copy is the live data. Were the source left open, writes to it would be
  // lost when unmapping copies back. If closing it fails, the destination is released and nothing
  // has been recorded.
  if (!mem::protect(src, size, mem::Prot::none)) {
    mem::decommit(dst, size);
    return refuse("MapMemory (protect source)", kResultInvalidMemoryState, dst, src, size);
  }
  phases.end("mm.protect");
  mem::vm_set(dst, size, mem::kStateStack, 3);
  // Read before the next line clears the permission; otherwise unmapping would restore no access.
  const mem::VmInfo before = mem::vm_query(src);
  mem::vm_set(src, size, before.state, 0);
  phases.end("mm.vmset");
  r.maps.push_back(MapRec{dst, src, size, before.state, before.perm});
  r.publish_maps();
  logf(LogLevel::debug, kSvcMemoryTag, "MapMemory(dst %llx, src %llx, size %llx)", ull(dst), ull(src), ull(size));
  return kResultSuccess;
}

uint32_t unmap_memory(uint64_t dst, uint64_t src, uint64_t size) {
  if (const uint32_t refused = map_args_refusal("UnmapMemory", dst, src, size)) return refused;
  Records& r = rec();
  std::lock_guard g(zolt::detail::memory_svc_mutex());
  auto it = r.maps.begin();
  bool head = false;
  for (; it != r.maps.end(); ++it) {
    // A record smaller than the request cannot hold it; skipping it also keeps the subtraction
    // from its size below from wrapping.
    if (size > it->size) continue;
    head = dst == it->dst && src == it->src;
    // A piece can be taken off either end, with both addresses at the same offset. Of a
    // 0x4000-byte mapping, the first or last 0x1000 bytes may go, but a piece from the middle
    // matches neither test and is refused.
    const bool tail = dst + size == it->dst + it->size && src + size == it->src + it->size;
    if (head || tail) break;
  }
  if (it == r.maps.end()) {
    return refuse("UnmapMemory (no such mapping)", kResultInvalidMemoryState, dst, src, size);
  }
  // The source has been closed since mapping and must be writable for the copy back, whatever its
  // final permission.
  if (!mem::protect(src, size, mem::Prot::read_write)) {
    return refuse("UnmapMemory (protect source)", kResultInvalidMemoryState, dst, src, size);
  }
  // Must come before the decommit, which gives up the only current copy of the data.
  copy_guest(src, dst, size);
  // Not a refusal: the data is already back in the source, so the bookkeeping still has to be
  // finished.
  if (!mem::decommit(dst, size)) logf(LogLevel::error, kSvcMemoryTag, "UnmapMemory: decommit(%llx, %llx) failed", ull(dst), ull(size));
  // A source that was read-write needs no further change, since it was just opened that way.
  if (it->src_perm == 0 || it->src_perm == 1) {
    if (!mem::protect(src, size, it->src_perm == 0 ? mem::Prot::none : mem::Prot::read))
      logf(LogLevel::error, kSvcMemoryTag, "UnmapMemory: protect(%llx, %llx) failed", ull(src), ull(size));
  }
  mem::vm_set(src, size, it->src_state, it->src_perm);
  mem::vm_set(dst, size, 0, 0);
  // Taking 0x1000 off the front of a 0x4000-byte mapping moves both starts up by 0x1000 and leaves
  // 0x3000; off the tail, only the size shrinks. A full unmap counts as head and ends at size 0,
  // where the record is erased.
  if (head) {
    it->dst += size;
    it->src += size;
  }
  it->size -= size;
  if (it->size == 0) r.maps.erase(it);
  r.publish_maps();
  logf(LogLevel::debug, kSvcMemoryTag, "UnmapMemory(dst %llx, src %llx, size %llx)", ull(dst), ull(src), ull(size));
  return kResultSuccess;
}

// x1 holds the page-info output's address, shown in refusals.
uint32_t query_memory(uint64_t out, Out<uint32_t>& page_info, uint64_t addr, Ctx* ctx) {
  if (out == 0) return refuse("QueryMemory", kResultInvalidAddress, out, ctx->x[1], addr);
  // The record goes to a guest pointer: never write where nothing is mapped.
  if (!mem::is_mapped(out, sizeof(MemoryInfo))) {
    return refuse("QueryMemory (output not mapped)", kResultInvalidAddress, out, ctx->x[1], addr);
  }
  const mem::VmInfo b = mem::vm_query(addr);
  // Zeroed first, so fields not set below, among them the attribute of an unlocked block, reach
  // the game as 0.
  MemoryInfo info{};
  info.base = b.base;
  info.size = b.size;
  info.state = b.state;
  info.perm = b.perm;
  if (b.state != mem::kStateFree) {
    std::lock_guard g(zolt::detail::memory_svc_mutex());
    // The lock is kept apart from the block table, so it has to be looked up and added to the
    // answer here.
    if (overlaps_locked(rec(), b.base, b.size)) info.attribute = kAttrPermissionLocked;
  }
  {
    mem::ww::OsWriteScope scope(ptr(out), sizeof info);
    std::memcpy(ptr(out), &info, sizeof info);
  }
  page_info = 0;
  logf(LogLevel::debug, kSvcMemoryTag, "QueryMemory(%llx) -> base %llx size %llx type %u perm %u", ull(addr), ull(b.base),
       ull(b.size), b.state, b.perm);
  return kResultSuccess;
}

uint32_t flush_entire_data_cache() {
  logf(LogLevel::debug, kSvcMemoryTag, "FlushEntireDataCache: no-op");
  return kResultSuccess;
}

// Succeeds for any range, as no cache is modelled here.
uint32_t flush_data_cache(uint64_t addr, uint64_t size) {
  logf(LogLevel::debug, kSvcMemoryTag, "FlushDataCache(%llx, %llx): no-op", ull(addr), ull(size));
  return kResultSuccess;
}

}  // namespace

ZOLT_SVC_ENTRY(svc_set_heap_size, set_heap_size)
ZOLT_SVC_ENTRY(svc_set_memory_permission, set_memory_permission)
ZOLT_SVC_ENTRY(svc_set_memory_attribute, set_memory_attribute)
ZOLT_SVC_ENTRY(svc_set_gpu_memory_attribute, set_gpu_memory_attribute)
ZOLT_SVC_ENTRY(svc_map_memory, map_memory)
ZOLT_SVC_ENTRY(svc_unmap_memory, unmap_memory)
ZOLT_SVC_ENTRY(svc_query_memory, query_memory)
ZOLT_SVC_ENTRY(svc_flush_entire_data_cache, flush_entire_data_cache)
ZOLT_SVC_ENTRY(svc_flush_data_cache, flush_data_cache)

void svc_register_memory_group() {
  rec();  // the gauges exist from the start
  svc_register(0x01, svc_set_heap_size);
  svc_register(0x02, svc_set_memory_permission);
  svc_register(0x03, svc_set_memory_attribute);
  svc_register(0x80, svc_set_gpu_memory_attribute);
  svc_register(0x04, svc_map_memory);
  svc_register(0x05, svc_unmap_memory);
  svc_register(0x06, svc_query_memory);
  svc_register(0x13, svc_map_shared_memory);
  svc_register(0x14, svc_unmap_shared_memory);
  svc_register(0x15, svc_create_transfer_memory);
  svc_register(0x2A, svc_flush_entire_data_cache);
  svc_register(0x2B, svc_flush_data_cache);
  svc_register(0x2C, svc_map_physical_memory);
  svc_register(0x2D, svc_unmap_physical_memory);
  svc_register(0x50, svc_create_shared_memory);
  svc_register(0x51, svc_map_transfer_memory);
  svc_register(0x52, svc_unmap_transfer_memory);
}

}  // namespace zolt
