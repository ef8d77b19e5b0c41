// The game build against a stand-in build script that speaks the protocol,
// honours the pause file and writes the same files as the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/paths.h"
#include "fixtures/build/world.h"
#include "setup/buildtools.h"
#include "setup/gamebuild.h"

namespace launcher {
namespace {

using build_fixtures::Env;
using build_fixtures::log_messages;
using build_fixtures::StatusRecorder;
using build_fixtures::World;

// Compares whole entries, so an expected line with extra text before or after it does not count as
// found.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test gets its own world of tools, dump and game folder. A test steers the script through
// environment variables and steers the launcher through the cancel flag and the recorder's hook.
class GameBuildTest : public ::testing::Test {
 protected:
  // The order matters: the log lies in the game folder, so the folder is made first, and the sink
  // is made from the finished log.
  void SetUp() override {
    world_.install_tools();
    fs::create_directories(world_.game);
    log_ = make_log(world_.game / "setup.log");
    sink_ = recorder_.sink(log_);
  }

  GameBuildInputs inputs(unsigned workers = 3) {
    return GameBuildInputs{world_.game, world_.dump / "exefs", workers, log_, false};
  }
  Result<bool> build(unsigned workers = 3) { return run_game_build(inputs(workers), world_.tools, cancel_, *sink_); }
  std::vector<std::string> log_lines() { return log_messages(world_.game / "setup.log"); }

  // Sets the cancel flag when the build reports `phase`.
  void pause_at(const std::string& phase) {
    // The hook runs on the build's own status reports, so the pause lands in a known phase without
    // any timing. It copies the phase name because it is called long after this function has
    // returned.
    recorder_.on_store = [this, phase](const SetupStatus& s) {
      if (s.phase == phase) cancel_.store(true);
    };
  }

  World world_;
  LogHandle log_;
  StatusRecorder recorder_;
  // Declared after the log and the recorder, so it is destroyed before both of them.
  std::shared_ptr<SetupStatusSink> sink_;
  std::atomic<bool> cancel_{false};
};

TEST_F(GameBuildTest, BuildsTheGameReportingEveryPhaseOfTheScript) {
  // Ten workers instead of the default three, so the number seen in the script's arguments must
  // come from the inputs.
  const Result<bool> built = build(10);
  ASSERT_TRUE(built) << built.error();
  // A build has three outcomes: an error, true for a finished game, and false for a pause.
  EXPECT_TRUE(*built);
  EXPECT_TRUE(fs::is_regular_file(world_.game / "brv"));
  EXPECT_TRUE(fs::is_regular_file(world_.game / "build" / "done.json"));
  EXPECT_FALSE(fs::exists(world_.game / "build" / "cancel"));

  EXPECT_EQ(recorder_.phases(), (std::vector<std::string>{"verify", "lift", "compile", "link"}));
  ASSERT_FALSE(recorder_.stored.empty());
  EXPECT_EQ(recorder_.stored.front(), (SetupStatus{"running", "verify", 0, 2, "Checking the game code"}));

  // The script got the code folder, the workers and the Zig toolchain.
  ASSERT_EQ(world_.count_runs("build "), 1u);
  // The whole recorded line is compared, so a changed folder, job count or Zig path fails here.
  EXPECT_TRUE(has_line(world_.runs(), "build exefs=" + (world_.dump / "exefs").string() +
                                         " jobs=10 zig=" + zig_path(world_.tools).string()));

  const std::vector<std::string> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The log opens with the full command. Python's -I switch runs it isolated, without the user's
  // PYTHON variables and user site folder.
  EXPECT_EQ(lines.front(), "run: " + python_path(world_.tools).string() + " -I " +
                               build_script_path(world_.tools).string() + " --exefs " +
                               (world_.dump / "exefs").string() + " --game " + world_.game.string() + " --jobs 10");
  EXPECT_TRUE(has_line(lines, "out: recompiler ready"));
  EXPECT_TRUE(has_line(lines, "[compile] Compiling the game"));
  EXPECT_EQ(lines.back(), "game build finished");
}

TEST_F(GameBuildTest, ZeroWorkersStillGivesTheScriptOneJob) {
  ASSERT_TRUE(build(0));
  // The space after "jobs=1" is needed: matching is on part of the line, and without the space
  // "jobs=10" would count too.
  EXPECT_EQ(world_.count_runs("build exefs=" + (world_.dump / "exefs").string() + " jobs=1 "), 1u);
}

TEST_F(GameBuildTest, ScriptErrorEndsTheBuildWithItsMessage) {
  // The value holds a backslash and an n, not a line break, because the protocol carries an error
  // on one line. The parser turns the pair into the line break expected in the returned error.
  Env error("BRV_FAKE_BUILD_ERROR", "The dump's main module is damaged.\\nDump the game again.");
  const Result<bool> built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "The dump's main module is damaged.\nDump the game again.");
  const std::vector<std::string> lines = log_lines();
  // The message spans two lines in the log, so only its first line can be matched as an entry.
  EXPECT_TRUE(has_line(lines, "error: The dump's main module is damaged."));
  // The returned error leaves out the exit status when the script gave its own message; the log
  // still has it.
  EXPECT_TRUE(has_line(lines, "FAILED: game build (exit status: 1). Last error output:"));
  EXPECT_FALSE(fs::exists(world_.game / "brv"));
}

TEST_F(GameBuildTest, FailureWithoutErrorLineQuotesTheLastTwelveStderrLines) {
  Env stderr_lines("BRV_FAKE_BUILD_STDERR", "15");
  const Result<bool> built = build();
  ASSERT_FALSE(built);
  std::string tail;
  // Of 15 lines the last 12 are quoted, so the tail runs from 4 to 15. The line break goes before
  // every entry but the first, which leaves none at the end.
  for (int n = 4; n <= 15; ++n) tail += (n == 4 ? "" : "\n") + std::string("compiler trouble ") + std::to_string(n);
  EXPECT_EQ(built.error(), "The game build failed (exit status: 3). " + tail);
  // Every stderr line is logged, before the failure line.
  const std::vector<std::string> lines = log_lines();
  const auto first = std::find(lines.begin(), lines.end(), "stderr: compiler trouble 1");
  const auto failed = std::find(lines.begin(), lines.end(), "FAILED: game build (exit status: 3). Last error output:");
  // Both must be found before their order is compared: a missing failure line would be the end
  // iterator, and the comparison below would then pass.
  ASSERT_NE(first, lines.end());
  ASSERT_NE(failed, lines.end());
  EXPECT_LT(first, failed);
}

TEST_F(GameBuildTest, PauseAsksTheScriptThroughThePauseFileAndResumesLater) {
  // Held in an optional so that the variable can be taken back before the second build, while the
  // rest of the test still runs.
  std::optional<Env> wait;
  wait.emplace("BRV_FAKE_BUILD_WAIT_AT", "compile");
  pause_at("compile");
  const Result<bool> paused = build();
  ASSERT_TRUE(paused) << paused.error();
  // A pause is a successful result with the value false, not an error.
  EXPECT_FALSE(*paused);
  // The pause file is gone once the build has returned; left behind, it would stop the next run as
  // well. The state file stays, since the script continues from it.
  EXPECT_FALSE(fs::exists(world_.game / "build" / "cancel"));
  EXPECT_TRUE(fs::exists(world_.game / "build" / "state.json"));
  EXPECT_FALSE(fs::exists(world_.game / "brv"));
  const std::vector<std::string> lines = log_lines();
  EXPECT_TRUE(has_line(lines, "the script reported: paused"));
  EXPECT_EQ(lines.back(), "game build paused by the player");

  // The next build starts the script again, which continues where it stopped.
  wait.reset();
  // The hook has to go before the second build, which reports "compile" again and would set the
  // cancel flag anew.
  recorder_.on_store = nullptr;
  cancel_.store(false);
  // Emptied so that the phases checked below are those of the second run alone.
  recorder_.stored.clear();
  const Result<bool> resumed = build();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(*resumed);
  // The pause came in "compile", so the finished phases "verify" and "lift" are not reported
  // again.
  EXPECT_EQ(recorder_.phases(), (std::vector<std::string>{"compile", "link"}));
}

// Here the script ends with code 2 and never reports the pause in its output. Since the launcher
// had asked for one, the code alone makes the result false instead of an error.
TEST_F(GameBuildTest, ExitCodeTwoAfterAPauseRequestIsAPause) {
  Env wait("BRV_FAKE_BUILD_WAIT_AT", "lift");
  Env style("BRV_FAKE_BUILD_PAUSE", "exit2");
  pause_at("lift");
  const Result<bool> paused = build();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_FALSE(*paused);
  EXPECT_FALSE(has_line(log_lines(), "the script reported: paused"));
}

// The counterpart of the test above: the same exit code, but the cancel flag is never set, so it
// has to count as a failure.
TEST_F(GameBuildTest, ExitCodeTwoWithoutAPauseRequestIsAFailure) {
  Env style("BRV_FAKE_BUILD_PAUSE", "exit2");
  Env wait("BRV_FAKE_BUILD_WAIT_AT", "verify");
  // A pause file that the launcher did not write makes the script stop.
  recorder_.on_store = [this](const SetupStatus& s) {
    if (s.phase == "verify") build_fixtures::write_text(world_.game / "build" / "cancel", "pause\n");
  };
  const Result<bool> built = build();
  ASSERT_FALSE(built);
  // The trailing space is expected: the output tail goes after it, and the tail is empty here.
  EXPECT_EQ(built.error(), "The game build failed (exit status: 2). ");
}

TEST_F(GameBuildTest, MissingToolsAreAllNamed) {
  // Two tools are removed to show that the check goes on after the first gap and lists both,
  // joined by a semicolon.
  fs::remove(zig_path(world_.tools));
  fs::remove(world_.tools / "build" / "recomp" / "kastrel" / "__main__.py");
  const Result<bool> built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "The game build cannot run, missing: " + slash_path_text(zig_path(world_.tools)) + "; " +
                               slash_path_text(world_.tools / "build" / "recomp" / "kastrel" / "__main__.py") +
                               ". Extract the release zip again so tools/ is complete.");
}

TEST_F(GameBuildTest, AnInterpreterThatCannotStartIsReported) {
  // Without its execute bit the interpreter still exists, so it passes the check for missing tools
  // and fails only when it is started.
  fs::permissions(python_path(world_.tools), fs::perms::owner_read | fs::perms::owner_write);
  const Result<bool> built = build();
  ASSERT_FALSE(built);
  // Searching backwards from position 0 tests for a prefix. The system's own reason follows and is
  // not compared.
  EXPECT_EQ(built.error().rfind("could not start the game build (" + slash_path_text(python_path(world_.tools)) + "): ", 0),
            0u)
      << built.error();
}

TEST_F(GameBuildTest, BuildCheckAsksTheScriptOnceAndCachesTheAnswer) {
  // Without done.json there is no build to ask about, so the answer comes without running the
  // script.
  EXPECT_EQ(game_build_current(world_.game, world_.tools), BuildState::none);
  EXPECT_EQ(world_.count_runs("check"), 0u);
  ASSERT_TRUE(build());

  EXPECT_EQ(game_build_current(world_.game, world_.tools), BuildState::current);
  EXPECT_EQ(game_build_current(world_.game, world_.tools), BuildState::current);
  // Two questions but one run: the second answer came from the cache.
  EXPECT_EQ(world_.count_runs("check"), 1u);

  // A new done.json is a new build: the script is asked again.
  Env stale("BRV_FAKE_BUILD_STALE", "1");
  build_fixtures::write_text(world_.game / "build" / "done.json", "{\"built\": true, \"again\": 1}");
  // The script now answers stale, so a leftover cached answer would show up here as current.
  EXPECT_EQ(game_build_current(world_.game, world_.tools), BuildState::stale);
  EXPECT_EQ(world_.count_runs("check"), 2u);

  fs::remove(world_.game / "build" / "done.json");
  EXPECT_EQ(game_build_current(world_.game, world_.tools), BuildState::none);
}

// The build itself is finished, yet a missing runtime library makes it stale at once, without
// running the script.
TEST_F(GameBuildTest, BuildCheckWithIncompleteToolsIsStale) {
  ASSERT_TRUE(build());
  fs::remove(world_.tools / "build" / "sdk" / std::string(runtime_library_name()));
  EXPECT_EQ(game_build_current(world_.game, world_.tools), BuildState::stale);
  EXPECT_EQ(world_.count_runs("check"), 0u);
}

}  // namespace
}  // namespace launcher
