/*
 * Runs guest try regions on a per-thread stack of setjmp records and hands out snapshots of the
 * exception counters. nx_catch_call pushes a record from its own host frame and, once fn returns
 * or a jump lands, cuts the stack back to below it, so no pointer to a dead frame remains.
 */
#include "core/cxx_eh.h"

#include <atomic>

namespace zolt::eh {
namespace {

constinit std::atomic<uint64_t> g_counters[8]{};

}  // namespace

Stats stats() {
  Stats s;
  s.raised = g_counters[0].load(std::memory_order_relaxed);
  s.resumed = g_counters[1].load(std::memory_order_relaxed);
  s.caught = g_counters[2].load(std::memory_order_relaxed);
  s.cleanup_landings = g_counters[3].load(std::memory_order_relaxed);
  s.uncaught = g_counters[4].load(std::memory_order_relaxed);
  s.frames_walked = g_counters[5].load(std::memory_order_relaxed);
  s.spare[0] = g_counters[6].load(std::memory_order_relaxed);
  s.spare[1] = g_counters[7].load(std::memory_order_relaxed);
  return s;
}

std::vector<CatchRec*>& detail::catch_stack() {
  thread_local std::vector<CatchRec*> stack;
  return stack;
}

}  // namespace zolt::eh

void nx_catch_call(Ctx* ctx, void (*fn)(Ctx*, uint64_t)) {
  using zolt::eh::CatchRec;
  CatchRec rec;
  rec.guest_sp = ctx->sp;
  zolt::eh::detail::catch_stack().push_back(&rec);
  // A longjmp to rec.jump makes setjmp return non-zero, so fn is not run again.
  if (setjmp(rec.jump) == 0) fn(ctx, 0);
  auto& stack = zolt::eh::detail::catch_stack();
  // Records above this one belong to regions that were left without returning.
  for (size_t i = stack.size(); i-- > 0;) {
    if (stack[i] == &rec) {
      stack.resize(i);
      break;
    }
  }
}
