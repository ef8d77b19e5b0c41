// The thunk's calling convention: synthetic host functions called through
// Thunk::call on a prepared guest context and stack.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/kit.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

// What the last host function saw, as text, so one comparison covers
// every argument's value and order.
std::string g_seen;

void seen(const char* format, ...) __attribute__((format(printf, 1, 2)));
void seen(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  g_seen = buf;
}

// 9 integers interleaved with 2 floats: the ninth integer is on the stack.
void ints9(int32_t a, float f0, int64_t b, void* c, int32_t d, float f1, int32_t e, int64_t f, int32_t g, int32_t h,
           int64_t i) {
  seen("%d %g %lld %p %d %g %d %lld %d %d %lld", a, f0, static_cast<long long>(b), c, d, f1, e,
       static_cast<long long>(f), g, h, static_cast<long long>(i));
}

// 9 floats and an integer: the ninth float sits in the low half of a slot.
void floats9(float a, float b, int32_t n, float c, float d, float e, float f, float g, float h, float i) {
  seen("%g %g %d %g %g %g %g %g %g %g", a, b, n, c, d, e, f, g, h, i);
}

// As nvnWindowSetHdrDisplayMetadata: a window and ten floats.
void hdr10(void* w, float a, float b, float c, float d, float e, float f, float g, float h, float i, float j) {
  seen("%p %g %g %g %g %g %g %g %g %g %g", w, a, b, c, d, e, f, g, h, i, j);
}

// Both kinds overflow: stack slots follow argument order across kinds.
void both9(int32_t i0, int32_t i1, int32_t i2, int32_t i3, int32_t i4, int32_t i5, int32_t i6, int32_t i7, float f0,
           float f1, float f2, float f3, float f4, float f5, float f6, float f7, float f8, int32_t i8) {
  seen("%d %d %d %d %d %d %d %d %g %g %g %g %g %g %g %g %g %d", i0, i1, i2, i3, i4, i5, i6, i7, f0, f1, f2, f3, f4,
       f5, f6, f7, f8, i8);
}

// A boolean argument counts by its low byte; a 32-bit one is truncated.
void narrow(bool b, int32_t i, uint8_t u) { seen("%d %d %u", b ? 1 : 0, i, u); }

bool returns_true() { return true; }
int32_t returns_minus_one() { return -1; }
float returns_half() { return 0.5f; }
void* returns_pointer() { return reinterpret_cast<void*>(0x7100001234ull); }
int64_t returns_wide() { return -2; }
void returns_nothing() { g_seen = "void"; }

struct Guest {
  Ctx ctx = test::make_ctx();
  alignas(16) uint8_t stack[256] = {};
  int gp = 0, fp = 0, slot = 0;

  Guest() {
    ctx.sp = reinterpret_cast<uint64_t>(stack);
    std::memset(stack, 0xEE, sizeof stack);  // stack garbage above each value
  }
  Guest& i(uint64_t v) {
    if (gp < 8) {
      ctx.x[gp++] = v;
    } else {
      std::memcpy(stack + 8 * slot++, &v, 8);
    }
    return *this;
  }
  Guest& f(float v) {
    if (fp < 8) {
      std::memset(&ctx.v[fp], 0xAB, 16);
      ctx.v[fp++].f32[0] = v;
    } else {
      std::memcpy(stack + 8 * slot++, &v, 4);  // the high half stays garbage
    }
    return *this;
  }
};

TEST(NvnThunk, ArgumentsComeFromRegistersThenStackSlotsInOrder) {
  const struct {
    const char* what;
    Guest guest;
    void (*call)(Ctx*);
    const char* expect;
  } cases[] = {
      {"nine integers, two floats",
       Guest().i(-5).f(1.5f).i(1ull << 40).i(0x7100000010ull).i(4).f(-2.25f).i(6).i(7).i(8).i(0xFFFFFFFF00000009ull).i(
           10),
       abi::Thunk<&ints9>::call, "-5 1.5 1099511627776 0x7100000010 4 -2.25 6 7 8 9 10"},
      {"nine floats, one integer", Guest().f(1).f(2).i(3).f(4).f(5).f(6).f(7).f(8).f(9).f(10),
       abi::Thunk<&floats9>::call, "1 2 3 4 5 6 7 8 9 10"},
      {"the ten floats of the HDR display metadata",
       Guest().i(0x7100000020ull).f(0.68f).f(0.32f).f(0.265f).f(0.69f).f(0.15f).f(0.06f).f(0.3127f).f(0.329f).f(1000).f(
           0.005f),
       abi::Thunk<&hdr10>::call, "0x7100000020 0.68 0.32 0.265 0.69 0.15 0.06 0.3127 0.329 1000 0.005"},
      {"both kinds past eight",
       Guest().i(0).i(1).i(2).i(3).i(4).i(5).i(6).i(7).f(0.5f).f(1.5f).f(2.5f).f(3.5f).f(4.5f).f(5.5f).f(6.5f).f(
           7.5f).f(8.5f).i(8),
       abi::Thunk<&both9>::call, "0 1 2 3 4 5 6 7 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 8"},
      {"narrow integers", Guest().i(0x100).i(0x1FFFFFFFFull).i(0x1FF), abi::Thunk<&narrow>::call, "0 -1 255"},
  };
  for (const auto& c : cases) {
    Guest g = c.guest;
    g.ctx.sp = reinterpret_cast<uint64_t>(g.stack);
    g_seen.clear();
    c.call(&g.ctx);
    EXPECT_EQ(g_seen, c.expect) << c.what;
  }
}

TEST(NvnThunk, ResultsGoToX0OrTheLowWordOfV0) {
  const struct {
    const char* what;
    void (*call)(Ctx*);
    uint64_t x0;
  } cases[] = {
      {"bool, zero-extended", abi::Thunk<&returns_true>::call, 1},
      {"32-bit integer, zero-extended", abi::Thunk<&returns_minus_one>::call, 0xFFFFFFFFull},
      {"pointer", abi::Thunk<&returns_pointer>::call, 0x7100001234ull},
      {"64-bit integer", abi::Thunk<&returns_wide>::call, 0xFFFFFFFFFFFFFFFEull},
      {"void leaves x0", abi::Thunk<&returns_nothing>::call, 0xDEADBEEFCAFEF00Dull},
  };
  for (const auto& c : cases) {
    Ctx ctx = test::make_ctx();
    ctx.x[0] = 0xDEADBEEFCAFEF00Dull;
    c.call(&ctx);
    EXPECT_EQ(ctx.x[0], c.x0) << c.what;
  }

  Ctx ctx = test::make_ctx();
  ctx.x[0] = 77;
  std::memset(&ctx.v[0], 0xCD, 16);
  abi::Thunk<&returns_half>::call(&ctx);
  EXPECT_EQ(ctx.v[0].f32[0], 0.5f);
  for (int b = 4; b < 16; ++b) EXPECT_EQ(ctx.v[0].b[b], 0xCD) << "byte " << b;
  EXPECT_EQ(ctx.x[0], 77u);
}

TEST(NvnThunk, RunsAPendingCommandMemoryCallbackAfterTheBody) {
  // With nothing queued the pending run only clears the flag.
  Ctx ctx = test::make_ctx();
  abi::t_cmdmem_pending = true;
  abi::Thunk<&returns_minus_one>::call(&ctx);
  EXPECT_FALSE(abi::t_cmdmem_pending);
  EXPECT_EQ(ctx.x[0], 0xFFFFFFFFull);
}

}  // namespace
}  // namespace zolt::nvn::front
