// Write watch: tracked heap memory is made read-only ("armed") in 16 KiB
// blocks; the first write to a block faults, the handler reopens it, records
// it as written and lets the write go on. Callers collect the written pages.
// Guards make armed blocks inaccessible so that reads call back too. Host
// code that reads or writes guest memory that may be protected does so
// inside an OsReadScope / OsWriteScope.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zolt::mem::ww {

constexpr uint64_t kBlock = 0x4000;  // protection unit
constexpr uint64_t kPage = 0x1000;   // interface unit
constexpr int kMaxRegions = 512;
constexpr int kOsSlots = 32;

struct Region;

struct TakeStats {
  uint64_t takes = 0;
  uint64_t empty_takes = 0;
  uint64_t blocks = 0;
  uint64_t words_scanned = 0;
};

// Watches [base, base + size) of the heap; null when refused.
Region* region_create(uint64_t base, uint64_t size);
void region_destroy(Region* region);
uint64_t region_base(const Region* region);

// Page indexes count from the region's first page.
bool arm(Region* region, uint64_t first_page, uint64_t page_count);
bool guard(Region* region, uint64_t first_page, uint64_t page_count);
void unguard(Region* region, uint64_t first_page, uint64_t page_count);
void invalidate(Region* region, uint64_t first_page, uint64_t page_count);
bool all_valid(const Region* region, uint64_t first_page, uint64_t page_count);
// The word holding the valid bits of the pages' blocks, and in `mask`
// which bits they are, for a caller that asks of the same pages again and
// again: all_valid is then (word & mask) == mask. Null when the blocks
// span two words. Lives as long as the region.
const std::atomic<uint64_t>* valid_word(const Region* region, uint64_t first_page, uint64_t page_count,
                                        uint64_t* mask);
bool all_armed(const Region* region, uint64_t first_page, uint64_t page_count);
bool page_valid(const Region* region, uint64_t page);
bool page_banned(const Region* region, uint64_t page);
// Appends the page indexes of the blocks written since the last call.
void take_written(Region* region, std::vector<uint64_t>& out);
void forget(uint64_t addr, uint64_t size, bool ban);

void before_os_write(const void* ptr, uint64_t size);
void before_os_read(const void* ptr, uint64_t size);

class OsWriteScope {
 public:
  OsWriteScope(const void* ptr, uint64_t size);
  ~OsWriteScope();
  OsWriteScope(const OsWriteScope&) = delete;
  OsWriteScope& operator=(const OsWriteScope&) = delete;

 private:
  int slot_ = -1;  // -1: nothing claimed, -2: counted as an overflow
};

class OsReadScope {
 public:
  OsReadScope(const void* ptr, uint64_t size);
  ~OsReadScope();
  OsReadScope(const OsReadScope&) = delete;
  OsReadScope& operator=(const OsReadScope&) = delete;

 private:
  int slot_ = -1;
};

// Called with each 4 KiB page address of a guarded block that is touched.
void set_guard_handler(void (*handler)(uint64_t page_address));
uint64_t guard_faults();
uint64_t faults();
void set_summary_scan(bool on);
TakeStats take_stats();

namespace detail {
// Protection changes the write watch would need beyond what it holds now
// are refused once they would pass this many host mappings (the host's
// per-process limit, less what the rest of the process uses). Tests lower it.
uint64_t mapping_budget();
void set_mapping_budget(uint64_t budget);
// Host mappings the armed and guarded blocks split off, as counted now.
uint64_t mappings_in_use();
}  // namespace detail

}  // namespace zolt::mem::ww
