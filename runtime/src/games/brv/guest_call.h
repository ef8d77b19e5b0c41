// Calls of the game's own functions from host code (a hook or a frame
// callback) on the calling thread's context, which the call leaves as it
// found it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/ctx.h"

namespace zolt::games::brv {

// Runs the guest function at `target` with `args` in x0.. (at most 8); with
// `stack_bytes` the callee gets that much room below the current stack
// pointer (aligned down to 16), whose address `stack` receives before the
// call, for out-values or text. Answers the callee's x0; every register is
// restored afterwards. Hold no runtime lock across it.
uint64_t guest_call(Ctx* ctx, uint64_t target, std::initializer_list<uint64_t> args, uint64_t stack_bytes = 0,
                    uint64_t* stack = nullptr);

}  // namespace zolt::games::brv
