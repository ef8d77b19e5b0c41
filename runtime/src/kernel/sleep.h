// SleepThread: guest sleeps, shortened polling sleeps from the game's known
// polling loops, the yield census and the backoff of yield spin loops.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt::kernel::detail {

// The state of the calling loop, from its callee-saved registers x19 to x28.
uint64_t yield_fingerprint(const Ctx& ctx);

}  // namespace zolt::kernel::detail
