// The typed supervisor-call entry: parameters come from the registers by
// position, outputs go back after x0 in order, and results are widened the
// console's way.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/ctx.h"
#include "kernel/svc_thunk.h"

namespace {

using zolt::kernel::Out;
using zolt::kernel::SvcThunk;

uint32_t two_outs(Out<int32_t>& a, Out<uint64_t>& b, uint32_t handle, Ctx* ctx) {
  if (handle == 0) return 0xE401;
  a = -2;
  b = ctx->x[3] + handle;
  return 0;
}

uint32_t inputs(uint64_t whole, uint32_t narrow, int32_t signed_narrow, bool flag, const uint8_t* pointer) {
  return static_cast<uint32_t>((whole == 0x1122334455667788ull) | (narrow == 0x99AABBCCu) << 1 |
                               (signed_narrow == -1) << 2 | flag << 3 |
                               (pointer == reinterpret_cast<const uint8_t*>(0x7100001000ull)) << 4);
}

int32_t negative() { return -5; }
int64_t negative_whole() { return -5; }
uint64_t whole() { return 0xFFFF0000FFFF0000ull; }
void leaves_x0(uint64_t) {}
uint32_t unsigned_out(Out<uint32_t>& out) {
  out = 0xFFFFFFFFu;
  return 0;
}

Ctx regs(std::initializer_list<uint64_t> x) {
  Ctx ctx{};
  size_t i = 0;
  for (uint64_t v : x) ctx.x[i++] = v;
  return ctx;
}

TEST(SvcThunk, OutputsFollowTheResultInOrderAndOnlyWhenSet) {
  Ctx ok = regs({0xAA, 0xBB, 7, 100});
  SvcThunk<&two_outs>::call(&ok);
  EXPECT_EQ(ok.x[0], 0u);
  EXPECT_EQ(ok.x[1], 0xFFFFFFFFFFFFFFFEull);  // a signed 32-bit output, sign-extended
  EXPECT_EQ(ok.x[2], 107u);                   // read x2 as the handle, x3 through the context
  EXPECT_EQ(ok.x[3], 100u);

  Ctx refused = regs({0xAA, 0xBB, 0, 100});
  SvcThunk<&two_outs>::call(&refused);
  EXPECT_EQ(refused.x[0], 0xE401u);
  EXPECT_EQ(refused.x[1], 0xBBu);  // outputs a refusal leaves unset keep their registers
  EXPECT_EQ(refused.x[2], 0u);
}

TEST(SvcThunk, InputsAreCutToTheirTypes) {
  Ctx ctx = regs({0x1122334455667788ull, 0xFFFFFFFF99AABBCCull, 0x12345678FFFFFFFFull, 0x100, 0x7100001000ull});
  SvcThunk<&inputs>::call(&ctx);
  // A bool is the low byte: 0x100 reads false.
  EXPECT_EQ(ctx.x[0], 0b10111u);
  ctx.x[0] = 0x1122334455667788ull;
  ctx.x[3] = 0x1;
  SvcThunk<&inputs>::call(&ctx);
  EXPECT_EQ(ctx.x[0], 0b11111u);
}

TEST(SvcThunk, ResultsAreWidenedByTheirType) {
  const struct {
    const char* name;
    void (*entry)(Ctx*);
    uint64_t want;
    uint64_t want_x1;
  } rows[] = {
      {"a 32-bit result is zero-extended", &SvcThunk<&negative>::call, 0xFFFFFFFBull, 0x51},
      {"a 64-bit result is whole", &SvcThunk<&negative_whole>::call, 0xFFFFFFFFFFFFFFFBull, 0x51},
      {"an unsigned 64-bit result", &SvcThunk<&whole>::call, 0xFFFF0000FFFF0000ull, 0x51},
      {"no result leaves x0", &SvcThunk<&leaves_x0>::call, 0x50, 0x51},
      {"an unsigned 32-bit output is zero-extended", &SvcThunk<&unsigned_out>::call, 0, 0xFFFFFFFFull},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Ctx ctx = regs({0x50, 0x51});
    r.entry(&ctx);
    EXPECT_EQ(ctx.x[0], r.want);
    EXPECT_EQ(ctx.x[1], r.want_x1);
  }
}

}  // namespace
