// The guest address space: guest addresses are host addresses. The guest
// window [0x71_0000_0000, 0x80_0000_0000) is held on the host, and inside it
// live the modules, the replacement thunks, the guest heap, the stack region
// and the kernel region with its bump allocator. The VM attribute map is
// what QueryMemory answers from.
#pragma once

#include <cstdint>

namespace zolt::mem {

constexpr uint64_t kWindowBase = 0x7100000000ull;
constexpr uint64_t kWindowEnd = 0x8000000000ull;
constexpr uint64_t kAliasBase = 0x7200000000ull;
constexpr uint64_t kAliasSize = 8ull << 30;
constexpr uint64_t kThunkBase = 0x7400000000ull;
constexpr uint64_t kThunkSize = 0x1000000ull;
constexpr uint64_t kHeapBase = 0x7800000000ull;
constexpr uint64_t kHeapMax = 0x300000000ull;  // 12 GiB
constexpr uint64_t kStackBase = 0x7C00000000ull;
constexpr uint64_t kStackSize = 4ull << 30;
constexpr uint64_t kInfoRegionBase = 0x7D00000000ull;
constexpr uint64_t kKernelBase = 0x7E00000000ull;
constexpr uint64_t kKernelSize = 4ull << 30;
constexpr uint64_t kKernelEnd = kKernelBase + kKernelSize;
constexpr uint64_t kLowInaccessible = 0x08000000ull;
constexpr uint64_t kUserEnd = 1ull << 47;
constexpr uint64_t kPage = 0x1000;

// The console's memory states written by this system.
constexpr uint32_t kStateFree = 0;
constexpr uint32_t kStateCode = 3;
constexpr uint32_t kStateCodeData = 4;
constexpr uint32_t kStateHeap = 5;
constexpr uint32_t kStateShared = 6;
constexpr uint32_t kStateStack = 11;
constexpr uint32_t kStateTransfer = 13;
constexpr uint32_t kStatePhysical = 14;
constexpr uint32_t kStateInaccessible = 16;
// The console's permission bits.
constexpr uint32_t kPermRead = 1, kPermWrite = 2, kPermExecute = 4;

struct Config {
  uint64_t heap_bytes = 0;  // 0: from [memory] heap_gb
  bool reserve_regions = true;
};

// Page protection; any other value counts as none.
enum class Prot : uint32_t { none = 0, read = 1, read_write = 2, read_execute = 3, read_write_execute = 4 };

struct VmInfo {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t state = 0;
  uint32_t perm = 0;
};

bool init(const Config& config);
bool reserve_fixed(uint64_t addr, uint64_t size, const char* name);
bool release_fixed(uint64_t addr);
bool commit(uint64_t addr, uint64_t size, Prot prot);
bool decommit(uint64_t addr, uint64_t size);
bool protect(uint64_t addr, uint64_t size, Prot prot);
// Committed read-write memory from the kernel region; 0 on failure. Never freed.
uint64_t alloc_kernel(uint64_t size, uint64_t align);
// Every 4 KiB guest page of the range is committed and accessible, also
// where a host page is larger and holds guest pages that were never mapped.
bool is_mapped(uint64_t addr, uint64_t size);

bool heap_create(uint64_t size);
bool heap_exists();
bool heap_has_section();
uint64_t heap_reserved();
// Offsets are from kHeapBase. Pages decommitted earlier read zero once
// committed again.
bool heap_commit(uint64_t offset, uint64_t size);
bool heap_decommit(uint64_t offset, uint64_t size);
// A second view of part of the heap section wherever the host puts it.
void* heap_private_view(uint64_t offset, uint64_t size);
bool heap_private_view_unmap(void* view);

void vm_set(uint64_t addr, uint64_t size, uint32_t state, uint32_t perm);
VmInfo vm_query(uint64_t addr);

uint64_t host_page_size();
// Logs how the window hold went and records the inaccessible ranges.
void mac_log_guest_window();

namespace detail {
// Holds the window once (at load, or on first use of this unit); returns
// the bytes of the window that were already in use.
uint64_t hold_window();
// Guest pages that a caller committed (mapped) or decommitted with host
// calls of its own, so that is_mapped answers for them page by page.
void note_guest_pages(uint64_t addr, uint64_t size, bool mapped);
}  // namespace detail

}  // namespace zolt::mem
