// Memory guard: samples the process footprint (private commit minus the
// GPU memory in use), logs it, warns at three quarters of the limit and,
// over the limit, writes a report and ends the process with exit code 3.
#pragma once

#include <cstdint>
#include <string>

struct PROCESS_MEMORY_COUNTERS_EX;

namespace zolt {

struct MemGuardOptions {
  uint64_t limit_bytes = 0;  // 0: [memory] limit_gb
  uint32_t poll_ms = 0;      // 0: [memory] poll_ms
  // Called instead of the report when the limit is passed; may be null.
  void (*on_limit)(uint64_t footprint, uint64_t limit, uint64_t user) = nullptr;
  uint64_t user = 0;
};

void memguard_start(const MemGuardOptions& options);
void memguard_stop();
// Bytes subtracted from the private commit (the GPU memory in use); null clears.
void memguard_set_discount(uint64_t (*discount)());

namespace detail {
// The limit from the text of [memory] limit_gb.
uint64_t memguard_limit_bytes(const char* text);
// Replaces the process counters the guard reads; null restores them. For tests.
void memguard_set_counters(bool (*read)(PROCESS_MEMORY_COUNTERS_EX* out));
}  // namespace detail

}  // namespace zolt
