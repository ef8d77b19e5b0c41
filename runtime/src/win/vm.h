// Win32 virtual memory and anonymous file mappings on mmap. The layer keeps
// its own table of what it reserved, committed and protected, so region
// queries inside it never read /proc/self/maps; only addresses the layer
// never mapped are looked up there.
//
// The page size P is the host page, or a larger emulated one for tests: the
// paths that a 16 KiB-page host takes (protection unions, zeroing of partial
// pages) then run on 4 KiB pages.
#pragma once

#include <cstdint>
#include <vector>

#include "win/object.h"

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  void* AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);

struct PROCESS_MEMORY_COUNTERS_EX : PROCESS_MEMORY_COUNTERS {
  SIZE_T PrivateUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_DECOMMIT = 0x4000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD MEM_FREE = 0x10000;
constexpr DWORD MEM_PRIVATE = 0x20000;
constexpr DWORD MEM_MAPPED = 0x40000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_GUARD = 0x100;

constexpr DWORD SEC_RESERVE = 0x4000000;
constexpr DWORD FILE_MAP_COPY = 0x1;
constexpr DWORD FILE_MAP_WRITE = 0x2;
constexpr DWORD FILE_MAP_READ = 0x4;
constexpr DWORD FILE_MAP_EXECUTE = 0x20;

extern "C" {
void* VirtualAlloc(void* address, SIZE_T size, DWORD type, DWORD protect);
BOOL VirtualFree(void* address, SIZE_T size, DWORD type);
BOOL VirtualProtect(void* address, SIZE_T size, DWORD protect, DWORD* old);
SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length);

// Only anonymous, unnamed sections exist.
HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const char* name);
HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const wchar_t* name);
void* MapViewOfFileEx(HANDLE section, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size,
                      void* address);
void* MapViewOfFile(HANDLE section, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size);
BOOL UnmapViewOfFile(const void* view);

// Only the own process is read, whatever the handle; never faults.
BOOL ReadProcessMemory(HANDLE process, const void* source, void* destination, SIZE_T length, SIZE_T* done);
BOOL IsBadReadPtr(const void* address, ULONG_PTR length);
void GetSystemInfo(SYSTEM_INFO* info);
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size);
}

namespace zwin {

// Covers the free parts of [address, address + size) with inaccessible
// placeholders that later exact-address reservations and views take over;
// returns the bytes of the range it did not newly hold.
uint64_t vm_hold(uint64_t address, uint64_t size);

// The page size P of the layer.
uint64_t vm_page_size();
// Emulates a larger page: a power of two, a multiple of the host page and at
// most 64 KiB; 0 goes back to the host page. For tests.
bool vm_set_page_size(uint64_t size);

class SectionObj final : public Object {
 public:
  ~SectionObj() override;

  int fd = -1;  // the memfd behind every view
  uint64_t size = 0;
  uint64_t page = 0;  // P when the section was made; the bitmap's unit
  bool reserve = false;
  bool executable = false;
  std::vector<uint64_t> committed;  // one bit per page, reserve sections only
};

}  // namespace zwin
