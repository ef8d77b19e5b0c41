/*
 * Copies the whole register context, loads the arguments and optional stack room into it,
 * dispatches, and reads x0 before the saved copy goes back over everything.
 */
#include "games/brv/guest_call.h"

#include "core/dispatch.h"

namespace zolt::games::brv {

uint64_t guest_call(Ctx* ctx, uint64_t target, std::initializer_list<uint64_t> args, uint64_t stack_bytes,
                    uint64_t* stack) {
  const Ctx saved = *ctx;
  int i = 0;
  for (uint64_t a : args) {
    if (i == 8) break;
    ctx->x[i++] = a;
  }
  if (stack_bytes) {
    ctx->sp = (ctx->sp - stack_bytes) & ~uint64_t{15};
    if (stack) *stack = ctx->sp;
  }
  dispatch_call(ctx, target);
  const uint64_t result = ctx->x[0];
  *ctx = saved;
  return result;
}

}  // namespace zolt::games::brv
