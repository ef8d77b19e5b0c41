// What virtual memory asks of its host, one form per host (vm_linux.cpp,
// vm_macos.cpp): the process's mappings, a mapping that never replaces
// another, a copy that reports an unreadable source instead of faulting,
// the memory file behind sections, and the process's memory figures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zwin {

// One mapping of the process, [start, end), with its PROT_ bits.
struct HostRegion {
  uint64_t start;
  uint64_t end;
  int prot;
  bool shared;
};

// Every mapping of the process in address order; empty when the host cannot
// tell.
std::vector<HostRegion> host_regions();

// mmap at `at` that fails, or places the mapping elsewhere, where anything
// is mapped already; MAP_FAILED with errno on failure.
void* map_no_replace(void* at, size_t size, int prot, int flags, int fd, off_t offset);

// Copies len bytes; false when any byte of the source is unreadable.
bool copy_no_fault(void* dst, const void* src, size_t len);

// A new file of no size that lives only in memory and is closed on exec;
// -1 with errno on failure.
int anonymous_memory_file();

// Keeps a shared view out of child processes.
void keep_from_children(void* at, size_t size);

// The process's resident bytes, their peak and its physical footprint
// (memory only it keeps, resident or compressed or in swap).
bool memory_figures(uint64_t* resident, uint64_t* peak, uint64_t* footprint);

}  // namespace zwin
