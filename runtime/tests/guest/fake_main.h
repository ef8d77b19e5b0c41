// A fake 64 MiB "main" module for tests of the per-game patches: guest
// pages over the whole image (committed as touched), lifted test functions
// at chosen offsets, guest virtual tables pointing at them, and lifted
// functions that reach an entry, mid or inline site the way recompiled code
// does, so a test runs guest call -> hook -> patch -> guest memory.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/dispatch.h"
#include "core/hooks.h"
#include "guest/kit.h"
#include "guest/world.h"

namespace zolt::test {

// Lifted functions with a site of the main module in their body: an entry
// site at the top, a mid or inline site before the code that follows. A
// conditional site that answers non-zero makes the function return at once,
// skipping the rest (here: the marker in x16 stays unset).
template <uint64_t Offset>
void lifted_entry_site(Ctx* ctx) {
  if (nx_hook_entry(ctx, kMainBase + Offset)) return;
  ctx->x[16] = 1;
}
template <uint64_t Offset>
void lifted_mid_site(Ctx* ctx) {
  if (nx_site_midhook(ctx, kMainBase + Offset)) return;
  ctx->x[16] = 1;
}
template <uint64_t Offset>
void lifted_inline_site(Ctx* ctx) {
  nx_site_inline(ctx, kMainBase + Offset);
  ctx->x[16] = 1;
}

class FakeMain : public GuestWorld {
 public:
  FakeMain() : GuestWorld(kMainBase, kFakeMainSize) {}

  // A lifted function at base + offset (a later one replaces it).
  FakeMain& function(uint64_t offset, LiftedFn fn) {
    fn_register(base() + offset, fn);
    return *this;
  }
  // A guest virtual table at `address`: slot i holds base + offsets[i].
  void vtable(uint64_t address, std::initializer_list<uint64_t> offsets) {
    uint64_t at = address;
    for (uint64_t off : offsets) {
      put<uint64_t>(at, base() + off);
      at += 8;
    }
  }
  // Enters the lifted function at base + offset as an indirect call does;
  // answers x0.
  uint64_t call(Ctx& ctx, uint64_t offset) {
    ctx.x[16] = 0;
    dispatch_call(&ctx, base() + offset);
    return ctx.x[0];
  }
  // Every lifted function at the sites it was given: marker x16 is 1 when
  // the body ran past the site.
  static bool ran_on(const Ctx& ctx) { return ctx.x[16] == 1; }
};

}  // namespace zolt::test
