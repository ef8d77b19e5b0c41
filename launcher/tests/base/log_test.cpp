// Launcher log lines and the small text helpers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "test_util.h"

namespace launcher {
namespace {

using launcher_test::read_text;
using launcher_test::TempDir;

// Checks how log text is stamped, split into lines and written, and how text is cut to a character
// count. The expected blocks use one fixed second, so their stamp is known in advance. The
// threaded test writes blocks of two equal lines and reads the file back line by line. Times
// before 1970 stamp as the epoch, so -5 gives the same text as 0.
TEST(LogStamp, IsUtcZeroPadded) {
  struct Case {
    std::int64_t seconds;
    const char* stamp;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {-5, "1970-01-01 00:00:00Z"},
      {1738367999, "2025-01-31 23:59:59Z"},
      {1709164800, "2024-02-29 00:00:00Z"},
      {951782400, "2000-02-29 00:00:00Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_time_stamp(c.seconds), c.stamp) << c.seconds;
}

TEST(LogBlock, StampsEachLineAndCutsTrailingSpace) {
  const std::string s = "2025-01-31 23:59:59Z";
  struct Case {
    const char* name;
    std::string text, block;
  };
  // Only the end of the text is trimmed: two leading spaces stay and follow the separator, which
  // makes three. An empty text gives a bare stamp without that separator, but a blank middle line
  // keeps it.
  const Case cases[] = {
      {"crlf and lf", "one\r\ntwo\n", s + " one\n" + s + " two\n"},
      {"empty", "", s + "\n"},
      {"spaces around a letter", "  a  ", s + "   a\n"},
      {"blank middle line", "a\n\nb", s + " a\n" + s + " \n" + s + " b\n"},
      {"lone cr kept inside", "a\rb", s + " a\rb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_block(c.text, 1738367999), c.block) << c.name;
}

TEST(LogFile, AppendsFromManyThreadsWithoutMixingBlocks) {
  TempDir dir;
  const auto path = dir / "setup.log";
  constexpr int kThreads = 8, kBlocks = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Log log(path);  // separate Log values of one file share its lock
      const std::string line(300, static_cast<char>('a' + t));
      for (int i = 0; i < kBlocks; ++i) log.append(line + "\n" + line);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_text(path);
  std::size_t lines = 0, start = 0;
  char previous_letter = 0;
  bool second_of_pair = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    // The stamp takes 20 characters and the space after it one, so the letters start at index 21.
    ASSERT_EQ(line.size(), 21u + 300u) << line.substr(0, 40);
    const char letter = line[21];
    ASSERT_EQ(line.find_first_not_of(letter, 21), std::string::npos);
    // Blocks are two lines long, so the second line of a pair must repeat the letter of the first.
    if (second_of_pair) {
      ASSERT_EQ(letter, previous_letter) << "a block was split";
    }
    previous_letter = letter;
    second_of_pair = !second_of_pair;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kBlocks * 2));
}

TEST(LogFile, UnwritableLogLosesTheLinesQuietly) {
  TempDir dir;
  Log log(dir / "missing" / "setup.log");
  log.append("lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(TakeChars, CountsCharactersNotBytes) {
  // The literal breaks after \xAC because a hex escape would also swallow the letters a to f. It
  // holds 30 characters in 37 bytes; the first 24 are the two symbols and a to v, 27 bytes.
  const std::string thirty = "\xC3\xA9\xE2\x82\xAC" "abcdefghijklmnopqrstuvwx" "\xF0\x9F\x98\x80" "yz" "\xC3\xA9";
  const std::string first24 = "\xC3\xA9\xE2\x82\xAC" "abcdefghijklmnopqrstuv";
  EXPECT_EQ(take_chars(thirty, 24), first24);
  EXPECT_EQ(take_chars("short", 24), "short");
  EXPECT_EQ(take_chars("abc", 0), "");
}

}  // namespace
}  // namespace launcher
