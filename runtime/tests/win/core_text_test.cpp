// Last error, errno mapping, clocks, UTF-8/UTF-32 conversion, environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "win/error.h"

namespace {

// The new thread must start at 0 and its own value 5 must not reach this thread, which still reads
// 1234. The 99 in `other` shows whether the thread really stored something.
TEST(WinCoreError, LastErrorIsPerThread) {
  SetLastError(1234);
  DWORD other = 99;
  std::thread([&] {
    other = GetLastError();
    SetLastError(5);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
}

// Several errno values may share one Windows code: EPERM, EACCES and EROFS all become 5.
// ECONNRESET comes back as its own number with bit 0x20000000 added, which keeps it apart from the
// system codes.
TEST(WinCoreError, ErrnoTable) {
  struct Case {
    int e;
    int win;
  } const cases[] = {
      {0, 0},         {ENOENT, 2},     {EPERM, 5},        {EACCES, 5},         {EROFS, 5},
      {EIO, 23},      {EBADF, 6},      {ENOMEM, 8},       {EFAULT, 998},       {EBUSY, 170},
      {EEXIST, 183},  {EXDEV, 17},     {ENOTDIR, 3},      {EISDIR, 267},       {EINVAL, 87},
      {ENFILE, 4},    {EMFILE, 4},     {ENOSPC, 112},     {EDQUOT, 112},       {EPIPE, 109},
      {ENOTSUP, 50},  {ENOSYS, 50},    {ETIMEDOUT, 1460}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
      {ECONNRESET, ECONNRESET | 0x20000000},
  };
  for (const Case& c : cases) EXPECT_EQ(zwin::errno_to_win32(c.e), c.win) << "errno " << c.e;

  // errno is set directly before the call, since a library call in between may overwrite it.
  errno = EACCES;
  zwin::set_errno_error();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(WinCoreClock, CountersAgreeWithTheHostClocks) {
  LARGE_INTEGER freq, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // One count is one nanosecond, so the counter differences below need no scaling.
  EXPECT_EQ(freq.QuadPart, 1000000000);

  timespec raw;
  clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  const uint64_t raw_ns = uint64_t(raw.tv_sec) * 1000000000ull + uint64_t(raw.tv_nsec);
  // The host clock was read first, so the counter cannot be behind it; 50 ms is the room left for
  // a delay between the two reads.
  EXPECT_GE(uint64_t(a.QuadPart), raw_ns);
  EXPECT_LT(uint64_t(a.QuadPart) - raw_ns, 50000000ull);

  const timespec pause{0, 2000000};
  nanosleep(&pause, nullptr);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 2000000);

  const uint64_t ms = GetTickCount64();
  // The tick count is read before mono_ns and both are whole milliseconds, so it may be equal or
  // lower but not higher.
  EXPECT_LE(ms, zwin::mono_ns() / 1000000ull);
  EXPECT_GE(ms + 50, zwin::mono_ns() / 1000000ull);

  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The two 32-bit halves form one count of 100 ns units. Taking off the offset to 1970 and
  // dividing by 10000000 gives Unix seconds.
  const uint64_t units = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const uint64_t unix_s = (units - zwin::kFileTimeUnixOffset) / 10000000ull;
  const auto now = static_cast<uint64_t>(time(nullptr));
  // Both sides are cut to whole seconds and read at different moments, so they may differ by one.
  EXPECT_LE(unix_s, now + 1);
  EXPECT_GE(unix_s + 1, now);
}

struct DecodeCase {
  const char* name;
  // Held as a std::string so that the length comes with the bytes and no terminator is needed to
  // find the end.
  std::string bytes;
  std::u32string units;
};

// GoogleTest finds this overload by argument type and prints the case name instead of a dump of
// the raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class WinCoreUtf8Decode : public testing::TestWithParam<DecodeCase> {};

// A wchar_t holds a whole code point here, so U+1F600 takes one unit, not a surrogate pair.
TEST_P(WinCoreUtf8Decode, DecodesOneCodePointPerStep) {
  const DecodeCase& c = GetParam();
  wchar_t out[16] = {};
  const int n = MultiByteToWideChar(0, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), out, 16);
  // Stops the test on a wrong count, since the loop below indexes by the expected length.
  ASSERT_EQ(n, static_cast<int>(c.units.size()));
  for (size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(uint32_t(out[i]), uint32_t(c.units[i])) << "unit " << i;
  // The size query gives the same count, and widen() the same text.
  EXPECT_EQ(MultiByteToWideChar(0, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), nullptr, 0), n);
  // widen() takes no length and stops at the first NUL, so bytes with a NUL inside could not
  // match.
  if (c.bytes.find('\0') == std::string::npos) {
    const std::wstring w = zwin::widen(c.bytes.c_str());
    EXPECT_EQ(std::u32string(w.begin(), w.end()), c.units);
  }
}

// A bad sequence gives one U+FFFD and decoding goes on after it: E2 82 41 becomes U+FFFD and "A".
// When the input ends too early, each leftover byte gives its own, so 41 E2 82 becomes "A" and two
// of them. Literals such as "\x80" "A" are split because a hex escape would take the A as another
// digit. The names become test name suffixes and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinCoreUtf8Decode,
    testing::Values(DecodeCase{"ascii", "A", U"A"}, DecodeCase{"two_byte", "\xC3\xA9", U"\u00E9"},
                    DecodeCase{"four_byte", "\xF0\x9F\x98\x80", U"\U0001F600"},
                    DecodeCase{"stray_continuation", "\x80" "A", U"\uFFFD" "A"},
                    DecodeCase{"lead_ff", "\xFF", U"\uFFFD"},
                    DecodeCase{"broken_three_byte", "\xE2\x82" "A", U"\uFFFD" "A"},
                    DecodeCase{"truncated_at_end", "A\xE2\x82", U"A\uFFFD\uFFFD"},
                    DecodeCase{"overlong", "\xC0\xAF", U"\uFFFD"},
                    DecodeCase{"surrogate", "\xED\xA0\x80", U"\uFFFD"},
                    DecodeCase{"above_max", "\xF4\x90\x80\x80", U"\uFFFD"},
                    DecodeCase{"overlong_four", "\xF0\x8F\xBF\xBF", U"\uFFFD"}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// With length -1 the terminator is converted and counted too: C3 A9 is one unit, plus the NUL
// makes 2. The buffer starts filled with ones, so the zero has to come from the call.
TEST(WinCoreUtf8, NegativeLengthCountsTheTerminator) {
  struct Case {
    const char* s;
    uint32_t first;
  } const cases[] = {{"A", 'A'}, {"\xC3\xA9", 0xE9}, {"\xFF", 0xFFFD}};
  for (const Case& c : cases) {
    wchar_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(MultiByteToWideChar(0, 0, c.s, -1, out, 4), 2);
    EXPECT_EQ(uint32_t(out[0]), c.first);
    EXPECT_EQ(out[1], L'\0');
  }
}

TEST(WinCoreUtf8, EncodesAndReplacesInvalidUnits) {
  struct Case {
    uint32_t unit;
    std::string bytes;
  } const cases[] = {{'A', "A"},
                     {0xE9, "\xC3\xA9"},
                     {0x20AC, "\xE2\x82\xAC"},
                     {0x1F600, "\xF0\x9F\x98\x80"},
                     {0xD800, "\xEF\xBF\xBD"},
                     {0x110000, "\xEF\xBF\xBD"},
                     {0xFFFFFFFF, "\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    // The zero after the unit lets the same array serve narrow(), while the call below converts
    // exactly one unit.
    const wchar_t src[2] = {static_cast<wchar_t>(c.unit), 0};
    char out[8] = {};
    // Starts as TRUE so that FALSE proves the call wrote it. It is FALSE even for 0xD800, where
    // U+FFFD (EF BF BD) is written and the "?" is not used.
    BOOL used = TRUE;
    const int n = WideCharToMultiByte(0, 0, src, 1, out, 8, "?", &used);
    EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.bytes) << std::hex << c.unit;
    EXPECT_EQ(used, FALSE);
    EXPECT_EQ(zwin::narrow(src), c.bytes);
  }
  EXPECT_EQ(zwin::narrow(nullptr), "");
  EXPECT_EQ(zwin::widen(nullptr), L"");
}

TEST(WinCoreUtf8, ShortDestinationFailsAndSizeQuerySucceeds) {
  SetLastError(0);
  wchar_t wide[2];
  EXPECT_EQ(MultiByteToWideChar(0, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Without a destination the call returns the size needed: 3 letters and the terminator.
  EXPECT_EQ(MultiByteToWideChar(0, 0, "abc", -1, nullptr, 0), 4);

  SetLastError(0);
  const wchar_t* text = L"a\u00E9";  // 3 bytes
  char narrow[2];
  // Two units need 1 + 2 = 3 bytes and the buffer has 2.
  EXPECT_EQ(WideCharToMultiByte(0, 0, text, 2, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr), 4);

  // 77 is a marker: a zero length returns 0 just as a failure does, and the untouched last error
  // tells them apart.
  SetLastError(77);
  EXPECT_EQ(MultiByteToWideChar(0, 0, "abc", 0, wide, 2), 0);
  EXPECT_EQ(GetLastError(), 77u) << "a zero length leaves the last error alone";
  EXPECT_EQ(MultiByteToWideChar(0, 0, nullptr, 3, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(0, 0, nullptr, 3, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinCoreEnv, GetEnvironmentVariableSizes) {
  setenv("WINCORE_TEST_VAR", "hello", 1);
  char buf[16] = "xxxxxxxxxxxxxxx";
  // When the buffer is too small the result counts the terminator (5 + 1 = 6); on success it does
  // not (5). A size of 6 is the exact fit.
  EXPECT_EQ(GetEnvironmentVariableA("WINCORE_TEST_VAR", buf, 5), 6u);
  EXPECT_EQ(buf[0], 'x') << "nothing copied when it does not fit";
  EXPECT_EQ(GetEnvironmentVariableA("WINCORE_TEST_VAR", nullptr, 0), 6u);
  EXPECT_EQ(GetEnvironmentVariableA("WINCORE_TEST_VAR", buf, 6), 5u);
  EXPECT_STREQ(buf, "hello");

  unsetenv("WINCORE_TEST_UNSET");
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("WINCORE_TEST_UNSET", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
