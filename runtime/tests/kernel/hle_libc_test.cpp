// The SDK's string and memory functions answered by host code: the same
// results as the host's own routines, with the guest's calling convention.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "kernel/hle_libc.h"
#include "kernel/loader.h"

namespace {

// The enabled and the disabled test both walk this list, and the expected log line states its
// length as 13, so adding a name means changing that text as well.
constexpr const char* kNames[] = {"strlen", "strnlen", "strcmp", "strncmp", "memcmp", "memcpy", "memmove",
                                  "memset", "memchr",  "strchr", "strrchr", "strstr",  "strcpy"};

uint64_t a(const void* p) { return reinterpret_cast<uint64_t>(p); }

struct LibcHle : ::testing::Test {
  zolt::test::LogCapture log;
  Ctx ctx = zolt::test::make_ctx();

  void SetUp() override { zolt::install_libc_hle(); }
  // Passes arguments the way guest code does, in x0 to x2, and takes the result from x0. A name
  // that is not registered records a failure and returns x0 unchanged instead of calling through
  // null.
  uint64_t call(const char* name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
    LiftedFn fn = zolt::hle_lookup(name);
    EXPECT_NE(fn, nullptr) << name;
    // All three registers are written each time, so a value left by an earlier call cannot reach
    // the next one.
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    if (fn) fn(&ctx);
    return ctx.x[0];
  }
};

// C fixes only the sign of a comparison result, not its size, so -5 from one routine and -1 from
// another must count as equal.
int sign(int64_t v) { return (v > 0) - (v < 0); }

TEST_F(LibcHle, AllThirteenAreRegisteredAsOverriddenLeaves) {
  for (const char* name : kNames) {
    const LiftedFn fn = zolt::hle_lookup(name);
    ASSERT_NE(fn, nullptr) << name;
    // Going from name to address and back to a function has to end at the same function that the
    // lookup by name gave.
    EXPECT_EQ(zolt::hle_leaf_fn(zolt::hle_address(name)), fn) << name;
    EXPECT_TRUE(zolt::module_symbol_overridden(name)) << name;
  }
  EXPECT_EQ(log.count("13 string and memory functions of the SDK run as host code ([hle] libc)"), 1u);
}

TEST_F(LibcHle, LengthsMatchTheHost) {
  const std::string long_text(1000, 'x');
  struct Case {
    const char* name;
    const char* text;
    uint64_t max;
  } const cases[] = {
      {"strlen", "", 0},      {"strlen", "abc", 0},     {"strlen", long_text.c_str(), 0},
      {"strnlen", "abc", 0},  {"strnlen", "abc", 2},    {"strnlen", "abc", 10},
  };
  for (const Case& c : cases) {
    // The limit matters for strnlen alone: "abc" gives 0, 2 and 3 for limits 0, 2 and 10.
    const size_t want = std::strcmp(c.name, "strlen") == 0 ? std::strlen(c.text) : strnlen(c.text, c.max);
    EXPECT_EQ(call(c.name, a(c.text), c.max), want) << c.name << " " << c.max;
  }
  EXPECT_EQ(call("strnlen", 0, 0), 0u);  // zero length: the pointer is never read
}

TEST_F(LibcHle, ComparisonsGiveTheHostsSignExtendedTo64Bits) {
  struct Case {
    const char* name;
    const char *x, *y;
    uint64_t n;
  } const cases[] = {
      {"strcmp", "a", "b", 0},        {"strcmp", "b", "a", 0},         {"strcmp", "abc", "abc", 0},
      {"strcmp", "ab", "abc", 0},     {"strcmp", "\xff", "a", 0},      {"strncmp", "abcd", "abcf", 3},
      {"strncmp", "abcd", "abcf", 4}, {"strncmp", "ab", "abc", 9},     {"memcmp", "\x01\x80", "\x01\x7f", 2},
      {"memcmp", "\x01\x00z", "\x01\x00y", 3},                        {"memcmp", "same", "same", 4},
  };
  for (const Case& c : cases) {
    int want = 0;
    if (std::strcmp(c.name, "strcmp") == 0) want = std::strcmp(c.x, c.y);
    if (std::strcmp(c.name, "strncmp") == 0) want = std::strncmp(c.x, c.y, c.n);
    if (std::strcmp(c.name, "memcmp") == 0) want = std::memcmp(c.x, c.y, c.n);
    // The whole 64-bit register is read as signed. A 32-bit -1 that was only zero-extended would
    // arrive as 4294967295 and fail both the sign check and the upper bound.
    const int64_t got = int64_t(call(c.name, a(c.x), a(c.y), c.n));
    EXPECT_EQ(sign(got), sign(want)) << c.name << " " << c.x << " " << c.y;
    EXPECT_GE(got, INT32_MIN) << c.name;  // a sign-extended 32-bit result
    EXPECT_LE(got, INT32_MAX) << c.name;
  }
  // Pins the direction with a fixed expectation, apart from the comparison with the host's
  // routine.
  EXPECT_LT(int64_t(call("strcmp", a("a"), a("b"))), 0);
  // With a count of zero nothing may be read, so null pointers are accepted and the ranges compare
  // equal.
  EXPECT_EQ(call("strncmp", 0, 0, 0), 0u);
  EXPECT_EQ(call("memcmp", 0, 0, 0), 0u);
}

TEST_F(LibcHle, CopiesAndFillsMatchMemmoveIncludingOverlapsAndZeroLengths) {
  struct Case {
    const char* name;
    size_t dst, src, n;  // offsets into a 64-byte buffer
  } const cases[] = {
      {"memcpy", 0, 32, 16},  {"memcpy", 3, 0, 20},  {"memcpy", 0, 3, 20}, {"memcpy", 5, 5, 10},
      {"memcpy", 0, 0, 0},    {"memmove", 3, 0, 20}, {"memmove", 0, 3, 20}, {"memmove", 7, 9, 0},
      {"strcpy", 2, 0, 0},    {"strcpy", 0, 2, 0},   {"strcpy", 33, 0, 0},
  };
  for (const Case& c : cases) {
    // Both buffers start out identical and are compared whole, so a stray write outside the
    // destination range fails the case too.
    std::vector<uint8_t> got(64), want(64);
    for (size_t i = 0; i < 64; ++i) got[i] = want[i] = uint8_t('a' + i % 26);
    got[30] = want[30] = 0;  // terminator for the string cases
    const uint64_t dst = a(got.data() + c.dst);
    // The length is taken before anything moves, because an overlapping copy can overwrite the
    // terminator. From offset 0 it is 30 + 1 = 31 bytes, so the copy to offset 33 ends exactly at
    // byte 64.
    const size_t n = std::strcmp(c.name, "strcpy") == 0 ? std::strlen(reinterpret_cast<char*>(want.data() + c.src)) + 1 : c.n;
    // memmove is the reference for memcpy and strcpy as well, so their overlapping cases must act
    // as if the source had been read in full first.
    std::memmove(want.data() + c.dst, want.data() + c.src, n);
    EXPECT_EQ(call(c.name, dst, a(got.data() + c.src), c.n), dst) << c.name;
    EXPECT_EQ(got, want) << c.name << " " << c.dst << " " << c.src << " " << c.n;
  }
  EXPECT_EQ(call("memcpy", 0, 0, 0), 0u);  // zero length with null pointers

  std::vector<uint8_t> fill(32, 1);
  // Only the low byte of the fill value is used, 0x34 out of 0x1234, and the bytes on either side
  // of 4 to 11 must stay 1.
  EXPECT_EQ(call("memset", a(fill.data() + 4), 0x1234, 8), a(fill.data() + 4));
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(fill[i], (i >= 4 && i < 12) ? 0x34 : 1) << i;
  EXPECT_EQ(call("memset", 0, 0x55, 0), 0u);
}

TEST_F(LibcHle, SearchesMatchTheHost) {
  // The expected results point into this array, so a match must be the exact address and not just
  // an equal character.
  const char text[] = "hello, world";
  struct Case {
    const char* name;
    uint64_t x1, x2;
    const void* want;
  } const cases[] = {
      {"memchr", 'o', sizeof text, std::memchr(text, 'o', sizeof text)},
      {"memchr", 0x100 + 'w', sizeof text, std::memchr(text, 'w', sizeof text)},  // the low byte counts
      {"memchr", 'z', sizeof text, nullptr},
      {"memchr", 'h', 0, nullptr},
      {"strchr", 'o', 0, std::strchr(text, 'o')},
      {"strchr", 0, 0, text + std::strlen(text)},  // the terminator itself
      {"strchr", 'q', 0, nullptr},
      {"strrchr", 'o', 0, std::strrchr(text, 'o')},
      {"strrchr", 'l', 0, std::strrchr(text, 'l')},
      {"strrchr", 'q', 0, nullptr},
      {"strstr", a("wor"), 0, std::strstr(text, "wor")},
      {"strstr", a(""), 0, text},
      {"strstr", a("worlds"), 0, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.name, a(text), c.x1, c.x2), a(c.want)) << c.name << " " << c.x1;
}

// Does not use the LibcHle fixture, whose SetUp would install the functions before the setting
// could be changed.
TEST(LibcHleOff, NothingIsRegisteredOrOverridden) {
  zolt::test::LogCapture log;
  zolt::config_set("hle", "libc", "0");
  zolt::install_libc_hle();
  for (const char* name : kNames) {
    EXPECT_EQ(zolt::hle_lookup(name), nullptr) << name;
    EXPECT_FALSE(zolt::module_symbol_overridden(name)) << name;
  }
  EXPECT_EQ(log.count("[hle] libc = 0: the SDK's string and memory functions stay lifted code"), 1u);
}

}  // namespace
