// start_setup and cancel_setup through the dispatcher: a whole setup on a
// fixture dump from the claim to "ready", its events and setup.log lines,
// and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures/build/world.h"
#include "handle_fixture.h"
#include "setup/buildtools.h"
#include "setup/gamebuild.h"
#include "setup/setup_run.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using build_fixtures::Env;
using build_fixtures::eventually;
using build_fixtures::log_messages;
using build_fixtures::read_text;
using build_fixtures::World;
using nlohmann::json;

// True when `wanted` appear in `lines` in this order (others may lie between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // The search for each wanted line starts after the previous match. With the lines a, b, c,
  // wanting a, c succeeds, while wanting c, a fails because nothing after c is a.
  auto at = lines.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) {
      std::string all;
      for (const std::string& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing or out of order: " << w << "\nlog:" << all;
    }
    // Stepping past the match means that a line wanted twice must also appear twice.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Each test gets its own world of tools, dump and game folder, and an app that has the setup
// commands installed. Setups run on other threads, so tests use eventually() to catch a run midway
// and finish() to read its result.
class SetupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.install_tools();
    world_.make_dump();
    config_.dump_dir = world_.dump.string();
    config_.game_dir = world_.game.string();
    save_config();
    // The host callbacks read the members when they are called, so a test can still change
    // threads_ after SetUp.
    install_setup_run_commands(app().dispatcher(), SetupHost{[this] { return world_.tools; }, [this] { return threads_; }});
  }
  // A run may still be going when a test returns. It has to end before the app and the folders it
  // works on are destroyed, hence the cancel first and then the wait.
  void TearDown() override {
    cancel_setup(app());
    EXPECT_TRUE(wait_for_setup_threads(60s));
  }

  AppHandle& app() { return *fixture_.app; }
  // The commands work from the saved configuration, so a change to config_ has no effect on them
  // until this is called. A failed ASSERT leaves just this helper, not the calling test.
  void save_config() { ASSERT_TRUE(write_launcher_config(app(), config_)); }
  SetupProgress progress() { return app().setup()->progress.copy(); }

  launcher_test::Answer call(const std::string& name, json args = json::object()) {
    // A missing answer is recorded as a failure under the command's name, and an empty Answer is
    // returned so that the test can go on without reading an empty optional.
    const std::optional<launcher_test::Answer> answer = fixture_.call(name, std::move(args));
    EXPECT_TRUE(answer) << name;
    return answer.value_or(launcher_test::Answer{});
  }
  // Waits for the run to end; its final progress.
  SetupProgress finish() {
    // On a timeout this records a failure and still returns the progress, which then shows where
    // the run got stuck.
    EXPECT_TRUE(wait_for_setup_threads(60s));
    return progress();
  }
  std::vector<std::string> log_lines() const { return log_messages(world_.game / "setup.log"); }

  // Members are destroyed in reverse order, so the app in fixture_ goes before the folders of
  // world_.
  World world_;
  launcher_test::AppFixture fixture_;
  Config config_;
  // With 4 threads the log header names 3 jobs, while the build script is given --jobs 4.
  std::optional<unsigned> threads_ = 4u;
};

TEST_F(SetupCommandTest, AWholeSetupGoesFromTheClaimToReady) {
  const launcher_test::Answer started = call("start_setup");
  ASSERT_TRUE(started.resolved) << started.value;
  // The answer carries no result, so the outcome of the run has to be read from the progress once
  // its threads have ended.
  EXPECT_EQ(started.value, nullptr);
  const SetupProgress final = finish();
  EXPECT_EQ(final, (SetupProgress{"done", "finish", 0, 0, "Setup finished."})) << final.message;

  // Every report reached the page; the claim's "check" is not sent.
  std::vector<std::string> phases;
  std::string last_state;
  for (const nlohmann::ordered_json& p : fixture_.sink->payloads("setup-status")) {
    // Repeated reports of one phase fold into a single entry, so the list holds the phase changes
    // and does not depend on how many reports each phase sends.
    if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
    last_state = p["state"];
  }
  // "finish" stands here twice: once for the clean-up before "warmup", and once for the final
  // report, whose state is "done".
  EXPECT_EQ(phases, (std::vector<std::string>{"verify", "lift", "compile", "link", "extract", "translate", "finish",
                                              "warmup", "pipelines", "finish"}));
  EXPECT_EQ(last_state, "done");

  const std::string exefs = (world_.dump / "exefs").string();
  const std::vector<std::string> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "=== Set up started: launcher 1.0.0, 4 threads, 3 jobs");
  // Other lines may lie between these, such as the steps from "0 of 5" to "5 of 5", so the order
  // is checked and not the whole log.
  EXPECT_TRUE(in_order(lines, {"game files: " + exefs,
                               "run: " + python_path(world_.tools).string() + " -I " +
                                   build_script_path(world_.tools).string() + " --exefs " + exefs + " --game " +
                                   world_.game.string() + " --jobs 4",
                               "[verify] Checking the game code", "[lift] Lifting the code",
                               "[compile] Compiling the game", "[link] Linking brv", "game build finished",
                               "shader storage: compact (shader archive)",
                               "[extract] Finding the game's shaders in your game files...",
                               "[translate] Translating shaders: 0 of 5", "[translate] Translating shaders: 5 of 5",
                               "[finish] Cleaning up...",
                               "[warmup] Running the game once in the background to collect the shaders it builds "
                               "while it runs (about 60 s)...",
                               "[pipelines] Compiling the game's graphics for Metal, so nothing is missing the first "
                               "time you play...",
                               "[pipelines] Compiling the game's graphics for Metal: 3 of 3",
                               "done: " + (world_.game / "brv").string()}));
  EXPECT_EQ(lines.back(), "=== Set up ended: done: Setup finished.");

  // This call gets the configuration and the tools folder but not the app, so "ready" cannot come
  // from the progress the run left in memory.
  const Readiness readiness = setup_next_action(config_, world_.tools);
  EXPECT_EQ(readiness.kind, "ready") << readiness.detail;
  const std::string ini = read_text(world_.game / "brv.ini");
  EXPECT_NE(ini.find("exefs"), std::string::npos);
  EXPECT_NE(ini.find("shader_cache/spirv"), std::string::npos);
}

TEST_F(SetupCommandTest, ABuildErrorEndsTheSetupWithTheScriptsSentence) {
  // The value holds a backslash followed by an n, not a line break. The progress below must hold a
  // real line break in its place.
  Env error("BRV_FAKE_BUILD_ERROR", "The game code does not match this release.\\nDump the game again.");
  ASSERT_TRUE(call("start_setup").resolved);
  const SetupProgress final = finish();
  EXPECT_EQ(final, (SetupProgress{"error", "", 0, 0, "The game code does not match this release.\nDump the game again."}));
  const std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  // A message of two lines takes two lines in the log: the first follows the "ended" header, and
  // the second stands alone as the last line.
  EXPECT_EQ(lines[lines.size() - 2], "=== Set up ended: error: The game code does not match this release.");
  EXPECT_EQ(lines.back(), "Dump the game again.");
  const auto events = fixture_.sink->payloads("setup-status");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "error");
}

TEST_F(SetupCommandTest, ASecondSetupIsRefusedWhileOneRunsAndPauseThenResume) {
  // The optional lets the test drop the variable halfway, so that the first build stops at
  // "compile" and the second one runs through.
  std::optional<Env> wait;
  wait.emplace("BRV_FAKE_BUILD_WAIT_AT", "compile");
  ASSERT_TRUE(call("start_setup").resolved);
  // start_setup answers before the build gets this far, so the test has to poll for the phase.
  ASSERT_TRUE(eventually([this] { return progress().phase == "compile"; }));
  // The build is held at "compile", so the progress stands still and any difference after the
  // refused call would come from that call.
  const SetupProgress running = progress();

  const launcher_test::Answer second = call("start_setup", json{{"gentle", true}});
  EXPECT_FALSE(second.resolved);
  EXPECT_EQ(second.value, "Setup is already running.");
  EXPECT_EQ(progress(), running);

  const launcher_test::Answer cancelled = call("cancel_setup");
  EXPECT_TRUE(cancelled.resolved);
  EXPECT_EQ(cancelled.value, nullptr);
  // finish() waits for the threads to end, so this reads the state the run left behind and not one
  // from the middle of stopping.
  EXPECT_EQ(finish(), setup_paused_progress());
  EXPECT_EQ(log_lines().back(),
            "=== Set up ended: cancelled: Setup paused. Set up again continues where it stopped.");
  EXPECT_EQ(setup_next_action(config_, world_.tools).kind, "resume");

  // Set up again continues the build where it stopped.
  wait.reset();
  // The recorder keeps the events of both runs, so this count is also the index of the second
  // run's first event.
  const std::size_t events_before = fixture_.sink->payloads("setup-status").size();
  ASSERT_TRUE(call("start_setup").resolved);
  EXPECT_EQ(finish().state, "done");
  const auto events = fixture_.sink->payloads("setup-status");
  ASSERT_GT(events.size(), events_before);
  // A fresh setup begins with "verify". Starting at "compile" shows that the finished steps are
  // not reported again.
  EXPECT_EQ(events[events_before]["phase"], "compile");
}

TEST_F(SetupCommandTest, SetupIsRefusedWhileTheGameRuns) {
  // Setting the state by hand is enough for the refusal, with no game process started.
  app().play().status.with([](GameStatus& s) { s.state = "running"; });
  const launcher_test::Answer answer = call("start_setup");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "The game is running. Close it first, then set up.");
  // The refusal must leave no trace: the progress is still the default one and no log was created.
  EXPECT_EQ(progress(), SetupProgress{});
  EXPECT_FALSE(fs::exists(world_.game / "setup.log"));
}

TEST_F(SetupCommandTest, PlayIsRefusedWhileASetupRuns) {
  EXPECT_TRUE(ensure_no_setup_running(app()));
  // No setup thread runs here: the check goes by the stored progress, so "running" blocks play and
  // the paused state lets it through again.
  app().setup()->progress.set(SetupProgress{"running", "check", 0, 0, "Checking the setup tools..."});
  const Status refused = ensure_no_setup_running(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Setup is running. Pause it first, then play.");
  app().setup()->progress.set(setup_paused_progress());
  EXPECT_TRUE(ensure_no_setup_running(app()));
}

TEST_F(SetupCommandTest, RefusalsLeaveTheStateAsItWas) {
  // A paused state differs from the default, so a refusal that reset the progress instead of
  // leaving it alone would show.
  const SetupProgress before = setup_paused_progress();
  app().setup()->progress.set(before);
  // The cases run in this order on one app, and each undoes what the one before it broke: the
  // second points back to the real dump, and the third puts the script back, so that the update is
  // the one reason left to refuse.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"NoUsableFiles", [this] { config_.dump_dir = (world_.root / "Brenvia.nup").string(); save_config(); },
       "Choose usable game files first."},
      {"NoExecutableAndNoScript",
       [this] {
         config_.dump_dir = world_.dump.string();
         save_config();
         fs::remove(world_.tools / "build" / "brv_build.py");
       },
       "brv was not found in " + world_.game.string() + ". Put the launcher next to brv or set the game folder in Settings."},
      {"UpdateInstalling",
       [this] {
         build_fixtures::copy_stand_in("brv_build.py", world_.tools / "build" / "brv_build.py");
         app().update()->installing.store(true);
       },
       "An update is being installed. Wait for it to finish."},
  };
  // The file exists before the first case points dump_dir at it, so the refusal is not about a
  // missing path.
  build_fixtures::write_text(world_.root / "Brenvia.nup", "NUP");
  for (const Case& c : cases) {
    c.arrange();
    const launcher_test::Answer answer = call("start_setup");
    EXPECT_FALSE(answer.resolved) << c.name;
    EXPECT_EQ(answer.value, c.error) << c.name;
    EXPECT_EQ(progress(), before) << c.name;
  }
  app().update()->installing.store(false);
}

TEST_F(SetupCommandTest, AGameFolderThatCannotBeWrittenIsExplained) {
  // A plain file in the place of the parent folder makes creating the game folder fail for every
  // user, which removed write permissions would not do for root.
  build_fixtures::write_text(world_.root / "file", "x");
  config_.game_dir = (world_.root / "file" / "game").string();
  save_config();
  const launcher_test::Answer answer = call("start_setup");
  EXPECT_FALSE(answer.resolved);
  // rfind with position 0 tests whether the text starts with this sentence. What follows, the path
  // and the reason, is not compared.
  EXPECT_EQ(answer.value.get<std::string>().rfind("Setup cannot write in this folder (creating the folder in ", 0), 0u);
  EXPECT_EQ(progress(), SetupProgress{});
}

TEST_F(SetupCommandTest, AFailedBrvIniWriteRestoresTheProgressItFound) {
  const SetupProgress before = setup_paused_progress();
  app().setup()->progress.set(before);
  fs::create_directories(world_.game / "brv.ini");  // cannot be replaced by a file
  const launcher_test::Answer answer = call("start_setup");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.value.get<std::string>().find("brv.ini"), std::string::npos) << answer.value;
  EXPECT_EQ(progress(), before);
  // The failure must come before setup.log is created, so a setup that could not start leaves no
  // log behind.
  EXPECT_FALSE(fs::exists(world_.game / "setup.log"));
}

struct GentleCase {
  const char* name;
  json args;
  bool gentle_build;  // launcher.json
  // The header is the exact first line of setup.log, and build_jobs is the count handed to the
  // build script. They can differ: 10 threads without gentle give "9 jobs" in the header and 10
  // for the script.
  std::string header;
  unsigned build_jobs;
};

// GoogleTest finds this function by argument lookup in the type's own namespace and prints the
// case name instead of the raw bytes of the struct.
void PrintTo(const GentleCase& c, std::ostream* os) { *os << c.name; }

class GentleTest : public SetupCommandTest, public ::testing::WithParamInterface<GentleCase> {};

TEST_P(GentleTest, TheGentleChoiceSetsTheCountsAndTheLogLine) {
  const GentleCase& c = GetParam();
  threads_ = 10u;
  config_.gentle_build = c.gentle_build;
  save_config();
  // Holding the build at "verify" keeps the run alive while its log line and its arguments are
  // checked.
  Env wait("BRV_FAKE_BUILD_WAIT_AT", "verify");
  ASSERT_TRUE(call("start_setup", c.args).resolved);
  // There is no wait here, so the header has to be in the log by the time start_setup answers.
  EXPECT_EQ(log_lines().front(), c.header);
  // The script starts on another thread, so its record has to be awaited before the arguments are
  // compared.
  ASSERT_TRUE(eventually([this] { return world_.count_runs("build ") == 1; }));
  // The space after the number ends the match there; without it, "jobs=1" would also match
  // "jobs=10".
  EXPECT_EQ(world_.count_runs("build exefs=" + (world_.dump / "exefs").string() + " jobs=" +
                              std::to_string(c.build_jobs) + " "),
            1u);
  cancel_setup(app());
  EXPECT_EQ(finish().state, "cancelled");
}

// A missing "gentle" and a null one both fall back to gentle_build, while true or false wins over
// it. The two overriding cases therefore set gentle_build to the opposite value.
INSTANTIATE_TEST_SUITE_P(
    Choice, GentleTest,
    ::testing::Values(
        GentleCase{"AbsentTakesTheSetting", json::object(), true,
                   "=== Set up started: launcher 1.0.0, 10 threads, 2 jobs, gentle (idle priority)", 2},
        GentleCase{"NullTakesTheSetting", json{{"gentle", nullptr}}, true,
                   "=== Set up started: launcher 1.0.0, 10 threads, 2 jobs, gentle (idle priority)", 2},
        GentleCase{"FalseOverridesTheSetting", json{{"gentle", false}}, true,
                   "=== Set up started: launcher 1.0.0, 10 threads, 9 jobs", 10},
        GentleCase{"TrueOverridesTheSetting", json{{"gentle", true}}, false,
                   "=== Set up started: launcher 1.0.0, 10 threads, 2 jobs, gentle (idle priority)", 2}),
    [](const ::testing::TestParamInfo<GentleCase>& info) { return std::string(info.param.name); });

TEST_F(SetupCommandTest, CancelWithoutASetupIsHarmless) {
  const launcher_test::Answer answer = call("cancel_setup");
  EXPECT_TRUE(answer.resolved);
  // The flag is raised even though nothing is there to stop, so it stays set until a later start
  // clears it.
  EXPECT_TRUE(app().setup()->cancel.load());
  // The next setup starts with the flag cleared.
  std::optional<Env> wait;
  wait.emplace("BRV_FAKE_BUILD_WAIT_AT", "verify");
  ASSERT_TRUE(call("start_setup").resolved);
  // A flag left over from the earlier cancel would stop the new run at once. That run is still
  // held at "verify" here, and TearDown cancels it.
  EXPECT_FALSE(app().setup()->cancel.load());
}

}  // namespace
}  // namespace launcher
