// Host replacements of guest library functions: every replaced name gets a
// stable thunk address in the window 0x74_0000_0000 (16 bytes per thunk);
// calling that address runs the host function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace zolt {

constexpr uint64_t kThunkBase = 0x7400000000ull;
constexpr uint64_t kThunkWindowTag = 0x7400;  // address >> 24 inside the window
constexpr uint64_t kMaxThunks = 0x100000;

inline bool in_thunk_window(uint64_t address) { return (address >> 24) == kThunkWindowTag; }

struct HleInfo {
  std::string name;
  uint64_t calls = 0;
  bool stub = false;  // the thunk has no implementation
};

// Gives `name` a thunk (its existing one when known) and sets its function;
// null makes it a logging stub. Returns the thunk address, 0 when full.
uint64_t hle_register(const char* name, LiftedFn fn);
// The thunk address of `name`; an unknown name gets a new stub thunk.
uint64_t hle_address(const char* name);
// The function registered for `name`, or null.
LiftedFn hle_lookup(const char* name);
// Lets host_import call the replacement directly (no thunk bookkeeping);
// only for a name that has a function.
void hle_mark_leaf(const char* name);
// Lock-free: the function of a leaf thunk at `address`, else null.
LiftedFn hle_leaf_fn(uint64_t address);
bool hle_is_thunk(uint64_t address);
// Null when `address` is not a thunk.
const char* hle_name_at(uint64_t address);
uint64_t hle_count();
std::vector<HleInfo> hle_list();

// Name of the replacement running on this thread, null outside any.
const char* hle_current_name();
void hle_restore_current(const char* name);

// Per-thread flags owned by code that runs guest callbacks from host code.
uint32_t host_callback_flags();
void host_callback_restore(uint32_t flags);

namespace detail {
// The thunk call of dispatch_call; traps when `target` has no thunk.
void thunk_call(Ctx* ctx, uint64_t target);
}  // namespace detail

}  // namespace zolt
