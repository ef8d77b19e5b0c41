// Guest C++ try regions: lifted code runs the protected part through
// nx_catch_call, which keeps one catch record per active region and thread.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "core/ctx.h"

namespace zolt::eh {

// Lives on the host stack of the nx_catch_call that owns it.
struct CatchRec {
  std::jmp_buf jump;
  uint64_t guest_sp = 0;  // ctx->sp at entry
  uint64_t value = 0;     // handed back to the region
  bool active = false;
};

// Guest exception activity for the run summary.
struct Stats {
  uint64_t raised = 0;
  uint64_t resumed = 0;
  uint64_t caught = 0;
  uint64_t cleanup_landings = 0;
  uint64_t uncaught = 0;
  uint64_t frames_walked = 0;
  uint64_t spare[2] = {};
};

Stats stats();

namespace detail {
// The calling thread's catch records, innermost last.
std::vector<CatchRec*>& catch_stack();
}  // namespace detail

}  // namespace zolt::eh

extern "C" void nx_catch_call(Ctx* ctx, void (*fn)(Ctx*, uint64_t));
