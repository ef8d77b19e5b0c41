/*
 * Checks the process-wide log from the outside: the tests set options, environment variables and
 * configuration, open the log, write lines and then read back the file, its .prev copy or captured
 * standard error. LogTest gives each test its own folder and undoes the settings afterwards.
 * Opening again starts a new run and moves the old file to .prev unless keep_previous is off, so a
 * test that opens twice finds only the later lines at the path. Info lines are buffered, so tests
 * flush before reading them, while warnings can be read at once. The last test needs a process in
 * which the log was never opened and therefore starts itself again in a fresh one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/log_control.h"
#include "diag_child.h"
#include "win/error.h"
#include "win/thread.h"

namespace {

using diagtest::file_exists;
using diagtest::read_file;
using diagtest::temp_dir;
using zolt::LogLevel;

// Splits at newlines and keeps empty lines in between, but a final newline adds no empty entry:
// "a\n\nb\n" gives "a", "" and "b", and an empty text gives nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    // An unterminated last line still counts; b then passes the end and the loop stops.
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Every test opens its own log; the log is process-wide, so each restores a
// quiet state for the next.
class LogTest : public ::testing::Test {
 protected:
  // Only picks the path. The log is opened by the test itself, after it has set its environment
  // and configuration.
  void SetUp() override {
    dir_ = temp_dir();
    path_ = dir_ + "/brv.log";
  }
  // A leftover ZOLT_LOG would beat the path of the next test, and a leftover level, default path
  // or thread name would change its lines in the same way.
  void TearDown() override {
    unsetenv("ZOLT_LOG");
    unsetenv("ZOLT_LOG_LEVEL");
    zolt::log_set_default_path(nullptr);
    zolt::config_clear();
    zolt::log_set_thread_name(nullptr);
  }
  // Level 2 lets info lines through, and a null path means the fixture's own file. Level and path
  // are only the options' values, which the environment and the configuration can override. The
  // echo is off so that warnings do not reach standard error.
  void open(uint32_t level = 2, const char* path = nullptr) {
    zolt::LogOptions o;
    o.path = path ? path : path_.c_str();
    o.level = level;
    o.echo_stderr = 0;
    zolt::log_init(o);
  }
  std::vector<std::string> lines() {
    // Needed because info lines may still sit in the buffer when the file is read.
    zolt::log_flush();
    return lines_of(read_file(path_));
  }
  std::string dir_;
  std::string path_;
};

TEST_F(LogTest, LineFormat) {
  open();
  zolt::log_set_thread_name("watchdog");
  zolt::logf(LogLevel::info, "watchdog", "frame %d", 7);
  zolt::log_set_thread_name(nullptr);
  zolt::logf(LogLevel::warning, "boot", "unnamed");
  // A null tag is printed as an empty one, so the message follows "] : ".
  zolt::logf(LogLevel::error, nullptr, "no tag");
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  const std::string tid = std::to_string(GetCurrentThreadId());
  // The time is padded with spaces to ten characters and has six decimals; the thread id is that
  // of the test, which writes the lines itself.
  const std::regex info("\\[ {0,9}\\d+\\.\\d{6} I t" + tid + " watchdog\\] watchdog: frame 7");
  EXPECT_TRUE(std::regex_match(l[0], info)) << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex("\\[ *\\d+\\.\\d{6} W t" + tid + " -\\] boot: unnamed"))) << l[1];
  EXPECT_TRUE(std::regex_match(l[2], std::regex("\\[ *\\d+\\.\\d{6} E t" + tid + " -\\] : no tag"))) << l[2];
  EXPECT_EQ(l[0].find(']'), 10u + 2 + 1 + 2 + tid.size() + 9) << "seconds are %10.6f";
}

TEST_F(LogTest, MessageCleanupAndCut) {
  open();
  // Each line break character becomes one space, so "\r\n" leaves two.
  zolt::logf(LogLevel::info, "t", "a\nb\r\nc");
  const std::string ascii(3000, 'x');
  zolt::logf(LogLevel::info, "t", "%s", ascii.c_str());
  // A two-byte character straddling offset 2000: the cut moves back to its first byte.
  std::string wide(1999, 'y');
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  zolt::logf(LogLevel::info, "t", "%s", wide.c_str());
  const std::string huge(10000, 'z');
  zolt::logf(LogLevel::info, "t", "%s", huge.c_str());
  zolt::log_set_thread_name(std::string(100, 'n').c_str());
  zolt::logf(LogLevel::info, "t", "named");
  zolt::log_set_thread_name(nullptr);
  const auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  // Drops everything up to and including "] t: ", which is five characters long.
  auto message = [](const std::string& line) { return line.substr(line.find("] t: ") + 5); };
  EXPECT_EQ(message(l[0]), "a b  c");
  EXPECT_EQ(message(l[1]), std::string(2000, 'x') + "...");
  EXPECT_EQ(message(l[2]), std::string(1999, 'y') + "...");
  EXPECT_EQ(message(l[3]), std::string(2000, 'z') + "...");
  // The space in front and the bracket behind pin the name to exactly 63 of its 100 characters.
  EXPECT_NE(l[4].find(" " + std::string(63, 'n') + "] t: named"), std::string::npos) << l[4];
}

TEST_F(LogTest, ThresholdDropsLinesAndLevelFive) {
  open(static_cast<uint32_t>(LogLevel::warning));
  EXPECT_FALSE(zolt::log_enabled(LogLevel::info));
  EXPECT_TRUE(zolt::log_enabled(LogLevel::warning));
  zolt::logf(LogLevel::info, "t", "dropped");
  zolt::logf(LogLevel::warning, "t", "kept");
  // Starts a second run, so the file at path_ holds only what follows and the first run's lines
  // are in .prev.
  open(4);
  // Not a known level, so it is dropped even at the most verbose threshold; the single line
  // counted below is the trace one.
  zolt::logf(static_cast<LogLevel>(5), "t", "level five");
  zolt::logf(LogLevel::trace, "t", "trace kept");
  const auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("trace kept"), std::string::npos);
  EXPECT_EQ(read_file(path_ + ".prev").find("dropped"), std::string::npos);
}

// Surrounding white space and case do not matter, and one digit from 0 to 4 works as well as a
// name. All else gives the fallback: "warning" is no accepted word, and "12" is not read as its
// first digit.
TEST(LogLevelParse, Names) {
  struct Case {
    const char* text;
    LogLevel expected;
  } const cases[] = {
      {"error", LogLevel::error}, {"warn", LogLevel::warning}, {" Debug ", LogLevel::debug},
      {"TRACE\r\n", LogLevel::trace}, {"info", LogLevel::info}, {"0", LogLevel::error},
      {"4", LogLevel::trace},      {"warning", LogLevel::info}, {"5", LogLevel::info},
      {"", LogLevel::info},        {"12", LogLevel::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zolt::log_parse_level(c.text, LogLevel::info), c.expected);
  }
  // A different fallback from the one in the loop shows that the caller's value is returned, not a
  // fixed info.
  EXPECT_EQ(zolt::log_parse_level(nullptr, LogLevel::debug), LogLevel::debug);
}

TEST_F(LogTest, LevelAndPathFromEnvironmentAndConfiguration) {
  setenv("ZOLT_LOG_LEVEL", " Debug ", 1);
  open();
  EXPECT_TRUE(zolt::log_enabled(LogLevel::debug));
  setenv("ZOLT_LOG_LEVEL", "warning", 1);
  // The options say error here, so had the word been understood as the warning level, the check
  // below would find warnings enabled.
  open(static_cast<uint32_t>(LogLevel::error));
  EXPECT_FALSE(zolt::log_enabled(LogLevel::warning)) << "an unknown word keeps the options' level";
  // Removed first, so that trace can only come from the configuration.
  unsetenv("ZOLT_LOG_LEVEL");

  zolt::config_set("log", "level", "trace");
  const std::string cfg_path = dir_ + "/from-config.log";
  zolt::config_set("log", "path", cfg_path.c_str());
  open();
  EXPECT_TRUE(zolt::log_enabled(LogLevel::trace));
  EXPECT_EQ(std::string(zolt::log_path()), cfg_path) << "[log] path beats the options' path";

  const std::string env_path = dir_ + "/from-env.log";
  // The configured path is still set, which is what makes this a test of precedence.
  setenv("ZOLT_LOG", env_path.c_str(), 1);
  open();
  EXPECT_EQ(std::string(zolt::log_path()), env_path) << "ZOLT_LOG beats [log] path";
  zolt::logf(LogLevel::info, "t", "here");
  zolt::log_flush();
  EXPECT_NE(read_file(env_path).find("here"), std::string::npos);
}

TEST_F(LogTest, EmptyPathOpensNoFileAndSaysNothing) {
  setenv("ZOLT_LOG", "", 1);
  testing::internal::CaptureStderr();
  open();
  zolt::logf(LogLevel::info, "t", "nowhere");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_STREQ(zolt::log_path(), "");
  EXPECT_FALSE(file_exists(path_));
}

TEST_F(LogTest, UnopenablePathIsReportedOnStandardError) {
  const std::string bad = dir_ + "/no/such/dir/brv.log";
  const std::string fallback = dir_ + "/default.log";
  zolt::LogOptions o;
  o.path = bad.c_str();
  o.echo_stderr = 0;
  // Has to be set before log_init, which picks the fallback while it opens.
  zolt::log_set_default_path(fallback.c_str());
  testing::internal::CaptureStderr();
  zolt::log_init(o);
  const std::string err = testing::internal::GetCapturedStderr();
  // The whole text is compared, including the system's message for a missing folder; the log does
  // not create parent folders.
  EXPECT_EQ(err, "zolt: the log file '" + bad + "' cannot be opened: No such file or directory; logging to '" +
                     fallback + "' instead\n");
  EXPECT_EQ(zolt::log_path(), fallback);
}

// A log path that names a folder, or a file that cannot be opened, is
// refused: nothing at that path is renamed, and the run logs to the
// caller's path or the default instead, never to nothing.
TEST_F(LogTest, RefusedLogPathsLeaveTheirTargetAloneAndFallBack) {
  const std::string folder = dir_ + "/exefs";
  const std::string given = dir_ + "/brv.log";
  const std::string fallback = dir_ + "/default.log";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // log is opened.
  std::ofstream(folder + "/main") << "module";
  const struct {
    const char* name;
    const char* env_path;  // ZOLT_LOG, or null
    const char* ini_path;  // [log] path, or null
    const char* option;    // the options' path; null: `given`
    // A path refused from the environment or the configuration falls back to the options' path;
    // one refused from the options falls back to the default.
    std::string expect_log;
    const char* refused_text;
  } cases[] = {
      {"ini names a folder", nullptr, "exefs", nullptr, given, "is a folder, not a file"},
      {"environment names a folder", "exefs", nullptr, nullptr, given, "is a folder, not a file"},
      {"option names a folder", nullptr, nullptr, "exefs", fallback, "is a folder, not a file"},
      {"option names a folder with a slash", nullptr, nullptr, "exefs/", fallback, "is a folder, not a file"},
      {"ini names a file in a missing folder", nullptr, "nope/x.log", nullptr, given, "cannot be opened"},
  };
  const std::string old_cwd = std::filesystem::current_path();
  // The cases use relative names such as "exefs", which must resolve inside the test's folder.
  std::filesystem::current_path(dir_);
  for (const auto& c : cases) {
    // Removes the logs of the case before, so the line found below was written by this one.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(given);
    std::filesystem::remove(fallback);
    if (c.env_path) setenv("ZOLT_LOG", c.env_path, 1);
    zolt::config_clear();
    if (c.ini_path) zolt::config_set("log", "path", c.ini_path);
    zolt::LogOptions o;
    o.path = c.option ? c.option : given.c_str();
    o.echo_stderr = 0;
    zolt::log_set_default_path(fallback.c_str());
    testing::internal::CaptureStderr();
    zolt::log_init(o);
    zolt::logf(LogLevel::warning, "t", "still logged");
    const std::string err = testing::internal::GetCapturedStderr();
    // Cleared in each round, or the environment's path would beat those of the later cases.
    unsetenv("ZOLT_LOG");
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << c.name;
    EXPECT_EQ(read_file(folder + "/main"), "module") << c.name;
    // Rotation renames what it finds at the log path, so a folder taken for a log would turn up
    // under this name.
    EXPECT_FALSE(file_exists(folder + ".prev")) << c.name;
    EXPECT_EQ(zolt::log_path(), c.expect_log) << c.name;
    EXPECT_NE(read_file(c.expect_log).find("still logged"), std::string::npos) << c.name;
    EXPECT_NE(err.find(c.refused_text), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("logging to '" + c.expect_log + "' instead\n"), std::string::npos) << c.name << ": " << err;
    // One newline means one report, and also that the warning logged above went to the file
    // without an echo.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
  }
  // The working directory belongs to the process, so later tests would inherit the change.
  std::filesystem::current_path(old_cwd);
}

TEST_F(LogTest, NoUsablePathLogsToStandardErrorAndSaysSo) {
  const std::string bad = dir_ + "/missing/brv.log";
  zolt::LogOptions o;
  o.path = bad.c_str();
  o.echo_stderr = 0;
  // With the default refused as well, no candidate is left and the path is reported as empty.
  zolt::log_set_default_path(dir_.c_str());  // a folder too
  testing::internal::CaptureStderr();
  zolt::log_init(o);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("'" + dir_ + "' is a folder, not a file too; logging to standard error only\n"),
            std::string::npos)
      << err;
  EXPECT_STREQ(zolt::log_path(), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
}

TEST_F(LogTest, EchoRules) {
  zolt::LogOptions o;
  o.path = path_.c_str();
  // echo_stderr keeps its default here: warnings are echoed and info lines are not, until
  // echo_all_levels is set.
  testing::internal::CaptureStderr();
  zolt::log_init(o);
  zolt::logf(LogLevel::info, "t", "quiet");
  zolt::logf(LogLevel::warning, "t", "loud");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quiet"), std::string::npos);
  EXPECT_NE(err.find("] t: loud\n"), std::string::npos);
  o.echo_all_levels = 1;
  testing::internal::CaptureStderr();
  zolt::log_init(o);
  zolt::logf(LogLevel::info, "t", "everything");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("everything"), std::string::npos);
}

TEST_F(LogTest, RotationKeepsOnePreviousRun) {
  open();
  zolt::logf(LogLevel::warning, "t", "run one");
  open();
  zolt::logf(LogLevel::warning, "t", "run two");
  EXPECT_NE(read_file(path_ + ".prev").find("run one"), std::string::npos);
  EXPECT_EQ(read_file(path_).find("run one"), std::string::npos);
  // The third run pushes the second into .prev and the first is gone, since just one earlier run
  // is kept.
  open();
  zolt::logf(LogLevel::warning, "t", "run three");
  const std::string prev = read_file(path_ + ".prev");
  EXPECT_NE(prev.find("run two"), std::string::npos);
  EXPECT_EQ(prev.find("run one"), std::string::npos);
  EXPECT_NE(read_file(path_).find("run three"), std::string::npos);

  zolt::LogOptions o;
  o.path = path_.c_str();
  o.echo_stderr = 0;
  o.keep_previous = 0;
  zolt::log_init(o);
  // Had this opening rotated, .prev would hold run three instead.
  EXPECT_NE(read_file(path_ + ".prev").find("run two"), std::string::npos) << "keep_previous off leaves .prev alone";
}

TEST_F(LogTest, FlushRules) {
  open();
  zolt::logf(LogLevel::info, "t", "buffered");
  // Read without a flush on purpose, since lines() would hide the buffering.
  EXPECT_EQ(read_file(path_).find("buffered"), std::string::npos) << "info lines wait for the 100th";
  zolt::logf(LogLevel::warning, "t", "urgent");
  EXPECT_NE(read_file(path_).find("urgent"), std::string::npos) << "warnings flush at once";
  // The warning's flush starts the count again: 99 fillers and the line after them make 100, which
  // writes them out.
  for (int i = 0; i < 99; ++i) zolt::logf(LogLevel::info, "t", "filler %d", i);
  zolt::logf(LogLevel::info, "t", "hundredth");
  EXPECT_NE(read_file(path_).find("hundredth"), std::string::npos);
}

TEST_F(LogTest, HostLayerLinesReachTheLog) {
  open();
  // A warning, so it is in the file at once and can be read without a flush.
  zwin::log_line('W', "zwin", "from the host layer %d", 3);
  EXPECT_NE(read_file(path_).find(" W t"), std::string::npos);
  EXPECT_NE(read_file(path_).find("] zwin: from the host layer 3"), std::string::npos);
}

TEST_F(LogTest, ThreadsNeverInterleave) {
  open();
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The name's digit and the payload's letter come from the same index, w0 with a and w7 with
      // h, so a line mixed from two threads shows.
      const std::string name = "w" + std::to_string(t);
      zolt::log_set_thread_name(name.c_str());
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) zolt::logf(LogLevel::info, "mt", "%d %s", i, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto l = lines();
  ASSERT_EQ(l.size(), static_cast<size_t>(kThreads * kLines));
  // The back reference demands 200 equal letters in a row; a piece of another thread's payload
  // breaks the match.
  const std::regex shape("\\[ *\\d+\\.\\d{6} I t\\d+ w(\\d)\\] mt: \\d+ ([a-h])\\2{199}");
  for (const std::string& line : l) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
}

// A line logged before the log opens must not create zolt.log in whatever
// folder the process stands in (rotating another run's log away); it waits
// and goes into the log once it opens.
TEST(LogBeforeOpen, HeldUntilTheLogOpens) {
  // Other tests in this process may already have opened the log. The string passed to run_fresh is
  // this test's own name and has to change along with it.
  if (!diagtest::in_fresh_process()) {
    EXPECT_EQ(diagtest::run_fresh("LogBeforeOpen.HeldUntilTheLogOpens"), "");
    return;
  }
  const std::string cwd = temp_dir();
  // Not undone, since this process exists only for this test.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  { std::ofstream("zolt.log") << "another run's log\n"; }
  testing::internal::CaptureStderr();
  zolt::logf(LogLevel::info, "boot", "early info");
  zolt::logf(LogLevel::warning, "boot", "early warning");
  const std::string echoed = testing::internal::GetCapturedStderr();
  EXPECT_NE(echoed.find("boot: early warning"), std::string::npos) << "an early warning is echoed at once";
  EXPECT_EQ(echoed.find("early info"), std::string::npos);
  // Neither early line may touch the file that happens to have the default name, and the missing
  // .prev shows that it was not rotated either.
  EXPECT_EQ(read_file("zolt.log"), "another run's log\n");
  EXPECT_FALSE(file_exists("zolt.log.prev"));

  const std::string path = temp_dir() + "/brv.log";
  zolt::LogOptions o;
  o.path = path.c_str();
  o.echo_stderr = 0;
  zolt::log_init(o);
  zolt::logf(LogLevel::info, "boot", "after open");
  zolt::log_flush();
  const std::string text = read_file(path);
  const size_t a = text.find("boot: early info"), b = text.find("boot: early warning"), c = text.find("after open");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  // Held lines go in first and in the order they were logged, ahead of those written after the
  // opening.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(read_file("zolt.log"), "another run's log\n");
}

}  // namespace
