// Checked reads and writes of the game's memory in place: every access asks
// the guest address space first, so a stale pointer costs a false, never a
// fault.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/mem.h"

namespace zolt::games::brv {

template <typename T>
bool peek(uint64_t address, T* out) {
  if (address == 0 || !mem::is_mapped(address, sizeof(T))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}

template <typename T>
bool poke(uint64_t address, const T& value) {
  if (address == 0 || !mem::is_mapped(address, sizeof(T))) return false;
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
  return true;
}

// The pointer stored at `address`, or 0.
inline uint64_t peek_ptr(uint64_t address) {
  uint64_t p = 0;
  return peek(address, &p) ? p : 0;
}

// Logs its first `limit` uses: true while the budget lasts.
bool log_budget(uint32_t* counter, uint32_t limit);

}  // namespace zolt::games::brv
