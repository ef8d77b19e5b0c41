// Guest address -> lifted host function, and the dispatcher that every
// indirect call of lifted code goes through.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt {

// Makes `fn` the implementation of `guest`; a second registration replaces
// the first. A null address or function changes nothing.
void fn_register(uint64_t guest, LiftedFn fn);
// Lock-free; null when nothing is registered at `guest`.
LiftedFn fn_lookup(uint64_t guest);
// Addresses registered for the first time.
uint64_t fn_count();
// Guest address of the lifted function whose host code contains
// `host_address` (at most 4 MiB past its start), or 0. For report writers.
uint64_t guest_function_of(uint64_t host_address);

// Runs the guest code at `target` on `ctx` and returns when it returns. An
// address that is neither a lifted function nor a thunk traps.
void dispatch_call(Ctx* ctx, uint64_t target);

// The one fatal exit for guest conditions: logs "GUEST TRAP", raises
// structured exception 0xE0000001 for the crash handler, then exits with 2.
[[noreturn]] void trap(const char* reason, uint64_t value);

namespace detail {
// Slot count of the published function table (0 before the first one).
uint64_t fn_table_slots();
}  // namespace detail

}  // namespace zolt
