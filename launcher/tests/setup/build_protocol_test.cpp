// The build script's line protocol and how the end of a build is put into words.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "setup/gamebuild.h"

namespace launcher {
namespace {

using Kind = BuildLine::Kind;

// One row of the table: the input line and the value expected in every compared field of the
// parsed result. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct LineCase {
  const char* name;
  std::string line;
  Kind kind;
  std::string phase;
  std::uint64_t done;
  std::uint64_t total;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class BuildLineTest : public ::testing::TestWithParam<LineCase> {};

// Each row is checked on all five fields, so a row also pins what must stay at zero or empty, such
// as the phase of an error line.
TEST_P(BuildLineTest, ReadsTheLineAsTheScriptMeantIt) {
  const LineCase& c = GetParam();
  const BuildLine parsed = parse_build_line(c.line);
  EXPECT_EQ(parsed.kind, c.kind);
  EXPECT_EQ(parsed.phase, c.phase);
  EXPECT_EQ(parsed.done, c.done);
  EXPECT_EQ(parsed.total, c.total);
  EXPECT_EQ(parsed.text, c.text);
}

// Each single space ends a part, and what follows the total is kept as text unchanged. In
// "@progress lift  3 m" the second space leaves an empty done part, so done is 0, total is 3 and
// the text is "m". 18446744073709551616 is one above the largest 64-bit value and reads as 0,
// while the largest value itself is kept.
INSTANTIATE_TEST_SUITE_P(
    Protocol, BuildLineTest,
    ::testing::Values(
        LineCase{"ProgressWithMessageOfTwoWords", "@progress compile 5 10 two words", Kind::progress, "compile", 5, 10,
                 "two words"},
        LineCase{"ProgressMessageKeepsItsSpaces", "@progress link 1 2 a  b ", Kind::progress, "link", 1, 2, "a  b "},
        LineCase{"ProgressPhaseAlone", "@progress verify", Kind::progress, "verify", 0, 0, ""},
        LineCase{"ProgressPhaseAndDoneOnly", "@progress lift 7", Kind::progress, "lift", 7, 0, ""},
        LineCase{"MinusSignReadsAsZero", "@progress lift -5 10 m", Kind::progress, "lift", 0, 10, "m"},
        LineCase{"PlusSignIsAccepted", "@progress lift +5 +10 m", Kind::progress, "lift", 5, 10, "m"},
        LineCase{"LoneSignReadsAsZero", "@progress lift + 10 m", Kind::progress, "lift", 0, 10, "m"},
        LineCase{"OverflowReadsAsZero", "@progress lift 18446744073709551616 18446744073709551615 m", Kind::progress,
                 "lift", 0, 18446744073709551615ull, "m"},
        LineCase{"DoubleSpaceLeavesAnEmptyPart", "@progress lift  3 m", Kind::progress, "lift", 0, 3, "m"},
        LineCase{"ErrorTurnsBackslashNIntoLineBreaks", "@error first\\nsecond", Kind::error, "", 0, 0,
                 "first\nsecond"},
        LineCase{"ErrorKeepsOtherBackslashes", "@error a\\tb\\", Kind::error, "", 0, 0, "a\\tb\\"},
        LineCase{"ErrorWithoutSpaceIsPlainOutput", "@error", Kind::other, "", 0, 0, "@error"},
        LineCase{"CancelledWithMoreText", "@cancelled by the player", Kind::cancelled, "", 0, 0, ""},
        LineCase{"ProgressWithoutSpaceIsPlainOutput", "@progress", Kind::other, "", 0, 0, "@progress"},
        LineCase{"PlainOutput", "lifting module main", Kind::other, "", 0, 0, "lifting module main"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// With a message from the script, the exit status and the output tail are left out. Without one,
// the tail follows the status, stripped of its surrounding blank space and line breaks.
TEST(BuildFailureText, PrefersTheScriptsOwnErrorMessage) {
  const ExitStatus exited_1{1, std::nullopt};
  EXPECT_EQ(game_build_failed_text(std::string("The dump is damaged.\nDump again."), exited_1, "tail"),
            "The dump is damaged.\nDump again.");
  EXPECT_EQ(game_build_failed_text(std::nullopt, exited_1, "\n  ld: cannot find -lc\n\n"),
            "The game build failed (exit status: 1). ld: cannot find -lc");
}

// The fields are the exit code, the signal and the core dump flag; a process that ended by a
// signal has no exit code.
TEST(BuildFailureText, ShowsExitStatusesInTheSystemsForm) {
  EXPECT_EQ(exit_status_text(ExitStatus{0, std::nullopt}), "exit status: 0");
  EXPECT_EQ(exit_status_text(ExitStatus{2, std::nullopt}), "exit status: 2");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, SIGSEGV}), "signal: 11 (SIGSEGV)");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, SIGSEGV, true}), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace launcher
