// A fatal error thrown by the test game's guest: the process ends with
// code 5 and leaves its report beside the executable, named after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fatal_expect.h"
#include "game/fatal_mode.h"

// The runner starts whichever copy of the test game the case installed.
namespace {
// Runs a copy of the test game that throws a fatal error, then compares the report it leaves with
// text built independently by expected_report. install_game puts the built game into a fresh
// place, and its path must be stored in this variable before run_game, which starts whatever it
// names. Environment variables choose the error code, the policy, the context and whether the
// process ends.
std::string g_program;
}
// Defined ahead of the include so that the runner's code picks up the variable;
// BRV_TEST_GAME_BUILT remains the path to copy from.
#define BRV_TEST_GAME g_program
#include "entry/entry_game.h"

namespace {

namespace fs = std::filesystem;
using entrytest::GameRun;

// The test game copied to `dir`/`name`, with a game folder in `dir`.
std::string install_game(const std::string& dir, const std::string& name) {
  // Comes first because the copy needs the directory to exist.
  entrytest::make_game_folder(dir);
  const std::string exe = dir + "/" + name;
  fs::copy_file(BRV_TEST_GAME_BUILT, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  return exe;
}

std::string describe(const GameRun& r) {
  return "exit " + std::to_string(r.code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
         "\nstderr:\n" + r.err;
}

TEST(FatalGame, ReportBesideTheExecutableAndExitCode5) {
  const std::string root = entrytest::temp_dir("fatal-game");
  // The folder and file names test how the report name is formed: brv.bin loses its extension,
  // while the dot in x.y must not be taken for one. Values left out of env test the defaults, code
  // 0x2A8 and policy 0. Policy 7 has no name and prints as unknown, and a trace of 40 goes past
  // the 32 entries shown. Code 0x400000 prints as 2000-8192, since 0x400000 / 512 is 8192 with
  // nothing left over.
  const struct {
    const char* name;
    const char* folder;
    const char* exe;
    const char* report;
    entrytest::Env env;
    int trace;  // -1: no context
    uint64_t code;
    uint32_t policy;
  } cases[] = {
      {"brv with a context", "game", "brv", "brv_fatal.txt",
       {{"BRV_TEST_FATAL_CODE", "0x2A8"}, {"BRV_TEST_FATAL_POLICY", "7"}, {"BRV_TEST_FATAL_TRACE", "40"}}, 40, 0x2A8,
       7},
      {"a dot in the folder name", "x.y", "brv", "brv_fatal.txt", {{"BRV_TEST_FATAL_CODE", "0x400000"}}, -1,
       0x400000, 0},
      {"an extension", "x", "brv.bin", "brv_fatal.txt", {{"BRV_TEST_FATAL_POLICY", "2"}}, -1, 0x2A8, 2},
  };
  for (const auto& c : cases) {
    const std::string dir = root + "/" + c.folder;
    g_program = install_game(dir, c.exe);
    entrytest::Env env = c.env;
    env.push_back({"BRV_TEST_MODE", "fatal"});
    const GameRun r = entrytest::run_game({"--game", dir, "--no-nvn"}, env, dir);
    EXPECT_TRUE(r.exited) << c.name << "\n" << describe(r);
    EXPECT_EQ(r.code, 5) << c.name << "\n" << describe(r);
    // The guest prints this line once the fatal call returns to it, so its absence shows that the
    // call did not return.
    EXPECT_EQ(r.out.find("guest: fatal answered"), std::string::npos) << c.name << ": no guest code after the report";

    const std::string text = entrytest::read_text(dir + "/" + c.report);
    // The thread and file sections are cut from the report and put back into the expected text, so
    // the comparison below tests the rest of it. Without both headings there is nothing to
    // compare, hence the ASSERT.
    const minortest::ReportParts parts = minortest::split_report(text);
    ASSERT_TRUE(parts.found) << c.name << "\n" << text << describe(r);
    std::vector<uint8_t> context(zolt::test::kFatalContextBytes);
    // For -1 the context is still filled, with an empty trace, but expected_report gets null and
    // wants the line saying that there is none.
    zolt::test::fill_fatal_context(context.data(), c.trace < 0 ? 0 : static_cast<uint32_t>(c.trace));
    EXPECT_EQ(text, minortest::expected_report(c.code, c.policy, 0x51, c.trace < 0 ? nullptr : &context, parts))
        << c.name;
    EXPECT_TRUE(minortest::files_well_formed(parts.files)) << c.name << "\n" << parts.files;
  }
}

TEST(FatalGame, WithoutTerminationTheGuestGoesOn) {
  const std::string dir = entrytest::temp_dir("fatal-on");
  g_program = install_game(dir, "brv");
  const GameRun r = entrytest::run_game({"--game", dir, "--no-nvn"},
                                        {{"BRV_TEST_MODE", "fatal"}, {"ZOLT_FATAL_TERMINATE", "false"},
                                         {"BRV_TEST_EXIT", "3"}},
                                        dir);
  // 3 is the guest's own exit code, so it shows that the guest ran on to its normal end; the
  // report's code 5 would mean that it was stopped.
  EXPECT_EQ(r.code, 3) << describe(r);
  EXPECT_NE(r.out.find("guest: fatal answered 0x0"), std::string::npos) << describe(r);
  // The report is written even when the process is allowed to go on.
  EXPECT_TRUE(fs::exists(dir + "/brv_fatal.txt"));
}

}  // namespace
