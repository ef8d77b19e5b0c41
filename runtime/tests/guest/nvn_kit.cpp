/*
 * Places each argument where the guest calling convention wants it, enters the target through
 * call_indirect and reads x0 or v0 back; a name lookup is two such calls, the second aimed at the
 * address the first returned.
 */
#include "guest/nvn_kit.h"

#include <cstring>

#include "core/abi.h"

namespace zolt::test {
namespace {

alignas(16) thread_local uint8_t t_stack[4096];

}  // namespace

uint64_t nvn_proc(Ctx& ctx, uint64_t bootstrap, const char* name, uint64_t device) {
  static const char kProcName[] = "nvnDeviceGetProcAddress";
  const uint64_t get_proc = nvn_call(ctx, bootstrap, {kProcName});
  if (get_proc == 0) return 0;
  return nvn_call(ctx, get_proc, {device, name});
}

uint64_t nvn_call(Ctx& ctx, uint64_t target, std::initializer_list<NvnArg> args) {
  const uint64_t sp = ctx.sp;
  if (ctx.sp == 0) ctx.sp = reinterpret_cast<uint64_t>(t_stack);
  int gp = 0, fp = 0, slot = 0;
  for (const NvnArg& a : args) {
    // Integers and floats count separately but overflow into the same stack slots: of ten
    // integers, the ninth lands at sp and the tenth at sp + 8.
    int& next = a.real ? fp : gp;
    if (next < 8) {
      if (a.real) {
        ctx.v[next].f32[0] = a.f;
      } else {
        ctx.x[next] = a.bits;
      }
      ++next;
      continue;
    }
    uint8_t* at = reinterpret_cast<uint8_t*>(ctx.sp) + 8 * slot++;
    std::memset(at, 0, 8);
    if (a.real) {
      std::memcpy(at, &a.f, sizeof a.f);
    } else {
      std::memcpy(at, &a.bits, sizeof a.bits);
    }
  }
  call_indirect(&ctx, target);
  ctx.sp = sp;
  return ctx.x[0];
}

float nvn_call_f(Ctx& ctx, uint64_t target, std::initializer_list<NvnArg> args) {
  nvn_call(ctx, target, args);
  return ctx.v[0].f32[0];
}

}  // namespace zolt::test
