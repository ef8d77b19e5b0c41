// The setup run, step by step: a pause at every step ends it "cancelled" and
// leaves what the next run continues from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fixtures/build/world.h"
#include "fixtures/setup/http_server.h"
#include "setup/buildtools.h"
#include "setup/setup_run.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using build_fixtures::Env;
using build_fixtures::log_messages;
using build_fixtures::read_text;
using build_fixtures::StatusRecorder;
using build_fixtures::World;

// The log's closing line is built from the final state and message, so this text holds "cancelled"
// and the pause sentence.
const std::string kPausedEnd = "=== Set up ended: cancelled: Setup paused. Set up again continues where it stopped.";

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.install_tools();
    world_.make_dump();
    // The log file lives in the game folder, so the folder is made before the log.
    fs::create_directories(world_.game);
    log_ = make_log(world_.game / "setup.log");
  }

  SetupJob job() {
    SetupJob job;
    job.tools_root = world_.tools;
    job.build = GameBuildInputs{world_.game, world_.dump / "exefs", 2, log_, false};
    job.shaders.game_dir = world_.game;
    job.shaders.romfs = world_.dump / "romfs";
    job.shaders.main_module = world_.dump / "exefs" / "main";
    job.shaders.jobs = 2;
    job.shaders.log = log_;
    job.build_script_present = true;
    // The state is shared and not made anew, so a cancel set by the test reaches the run, and one
    // left over would reach the next run too.
    job.state = state_;
    job.sink = recorder_.sink(log_);
    job.log = log_;
    // Taken over when the job is made, so a case must change fetch_ before it calls run().
    job.tools = fetch_;
    return job;
  }

  // Runs the setup thread's body here and answers its final report.
  SetupStatus run() {
    // The body runs on the calling thread, so the run has ended when this returns and the last
    // stored status is its final report.
    setup_thread(job());
    std::lock_guard guard(recorder_.lock);
    // A run that reported nothing gives a default status, which then fails the comparison instead
    // of reading from an empty list.
    return recorder_.stored.empty() ? SetupStatus{} : recorder_.stored.back();
  }

  void pause_when(std::function<bool(const SetupStatus&)> when) {
    // The hook sees statuses while the run is still going, so the cancel lands inside the step
    // that reported. It only ever sets the flag; clearing it is left to resume().
    recorder_.on_store = [this, when](const SetupStatus& s) {
      if (when(s)) state_->cancel.store(true);
    };
  }
  void pause_at(const std::string& phase) {
    pause_when([phase](const SetupStatus& s) { return s.phase == phase; });
  }
  void resume() {
    // The hook goes first, or the next run would be paused again at the same step. The stored
    // statuses are dropped so that phases() afterwards tells of the second run alone.
    recorder_.on_store = nullptr;
    state_->cancel.store(false);
    std::lock_guard guard(recorder_.lock);
    recorder_.stored.clear();
  }
  std::vector<std::string> log_lines() const { return log_messages(world_.game / "setup.log"); }

  // Declared first and so destroyed last, after the log and the recorder.
  World world_;
  LogHandle log_;
  StatusRecorder recorder_;
  std::shared_ptr<SetupState> state_ = std::make_shared<SetupState>();
  ToolFetch fetch_;
};

TEST_F(SetupRunTest, RunsEveryStepInOrderAndFinishes) {
  const SetupStatus final = run();
  // The fields are state, phase, done, total and message.
  EXPECT_EQ(final, (SetupStatus{"done", "finish", 0, 0, "Setup finished."})) << final.message;
  // "finish" appears twice: the first closes the shader stage, the second is the final report
  // after the pipelines.
  EXPECT_EQ(recorder_.phases(), (std::vector<std::string>{"verify", "lift", "compile", "link", "extract", "translate",
                                                          "finish", "warmup", "pipelines", "finish"}));
  EXPECT_EQ(log_lines().back(), "=== Set up ended: done: Setup finished.");
  EXPECT_TRUE(shader_results_ready(world_.game));
}

TEST_F(SetupRunTest, FinishedProductsAreSkippedStraightToWarmupAndPipelines) {
  ASSERT_EQ(run().state, "done");
  resume();
  ASSERT_EQ(run().state, "done");
  EXPECT_EQ(recorder_.phases(), (std::vector<std::string>{"warmup", "pipelines", "finish"}));
  // resume() leaves the world's record of started tools alone, so the counts cover both runs. One
  // build and one extraction mean the second run repeated neither.
  EXPECT_EQ(world_.count_runs("build "), 1u);
  EXPECT_EQ(world_.count_runs("extract"), 1u);
}

TEST_F(SetupRunTest, WithoutABuildScriptTheBuildStepIsSkipped) {
  build_fixtures::copy_stand_in("game", world_.game / "brv");
  SetupJob without = job();
  without.build_script_present = false;
  // run() makes its own job with a build script, so the changed job is handed over directly.
  setup_thread(without);
  EXPECT_EQ(recorder_.stored.back().state, "done");
  EXPECT_EQ(recorder_.phases().front(), "extract");
  EXPECT_EQ(world_.count_runs("build "), 0u);
}

TEST_F(SetupRunTest, AFailingStepEndsTheRunWithItsError) {
  Env error("BRV_FAKE_BUILD_ERROR", "Your dump is from another region.");
  const SetupStatus final = run();
  EXPECT_EQ(final, (SetupStatus{"error", "", 0, 0, "Your dump is from another region."}));
  EXPECT_EQ(log_lines().back(), "=== Set up ended: error: Your dump is from another region.");
  // The error ends the run at the build: the shader stage must not have started.
  EXPECT_EQ(world_.count_runs("extract"), 0u);
}

TEST_F(SetupRunTest, MissingShaderToolsEndTheRun) {
  fs::remove(world_.tools / "shaders" / "extract_corpus.py");
  const SetupStatus final = run();
  EXPECT_EQ(final.state, "error");
  // rfind with position 0 only matches at the start, so this is a prefix test. What follows the
  // bracket is left open.
  EXPECT_EQ(final.message.rfind("Shader setup cannot run, missing: the shader extractor (", 0), 0u) << final.message;
}

TEST_F(SetupRunTest, APauseBeforeTheFirstStepDoesNothing) {
  state_->cancel.store(true);
  const SetupStatus final = run();
  EXPECT_EQ(final, setup_paused_progress());
  // The closing line is the only one in the log, which shows that no step was entered.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{kPausedEnd}));
  EXPECT_TRUE(world_.runs().empty());
}

TEST(SetupFinalReport, FollowsTheOutcomeOfTheRun) {
  EXPECT_EQ(final_setup_status(true), (SetupStatus{"done", "finish", 0, 0, "Setup finished."}));
  // The run's result has three outcomes: true is done, false is a pause and not an error, and a
  // failure keeps its own text as the message.
  EXPECT_EQ(final_setup_status(false),
            (SetupStatus{"cancelled", "", 0, 0, "Setup paused. Set up again continues where it stopped."}));
  EXPECT_EQ(final_setup_status(fail("It broke.")), (SetupStatus{"error", "", 0, 0, "It broke."}));
}

// ---- a pause at each step ----

struct PauseCase {
  // Also the last part of the test's name, so it must be unique and free of spaces.
  const char* name;
  // Makes the step wait and pauses the run inside it.
  std::function<void(SetupRunTest&, World&, std::vector<std::unique_ptr<Env>>&)> arrange;
  // Checks the second run continued from what the first left.
  std::function<void(World&, const std::vector<std::string>& phases)> resumed;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

// The arrange functions are lambdas outside the class and can't reach protected members. The using
// lines and the two accessors open just what they need.
class PauseAtStepTest : public SetupRunTest, public ::testing::WithParamInterface<PauseCase> {
 public:
  using SetupRunTest::pause_at;
  using SetupRunTest::pause_when;
  setup_fixtures::HttpServer server;
  std::thread pauser;
  ToolFetch& fetch() { return fetch_; }
  const std::shared_ptr<SetupState>& state() const { return state_; }
  // Joins after an early end of the test body too, because destroying a thread that is still
  // joinable ends the whole program.
  void TearDown() override {
    if (pauser.joinable()) pauser.join();
  }
};

std::unique_ptr<Env> env(const char* name) { return std::make_unique<Env>(name, "1"); }

TEST_P(PauseAtStepTest, EndsCancelledAndTheNextRunContinues) {
  std::vector<std::unique_ptr<Env>> waits;
  GetParam().arrange(*this, world_, waits);
  const SetupStatus paused = run();
  // Joined before the second run is prepared: a pauser still at work could set the flag after
  // resume() cleared it and cancel the wrong run.
  if (pauser.joinable()) pauser.join();
  EXPECT_EQ(paused, setup_paused_progress()) << paused.message;
  EXPECT_EQ(log_lines().back(), kPausedEnd);

  waits.clear();
  resume();
  const SetupStatus finished = run();
  EXPECT_EQ(finished.state, "done") << finished.message;
  GetParam().resumed(world_, recorder_.phases());
}

// Names both the staged folder and the entry packed from it, so the archive has this one folder at
// its top.
const std::string kZigTop = "zig-aarch64-macos-0.17.0";

INSTANTIATE_TEST_SUITE_P(
    Steps, PauseAtStepTest,
    ::testing::Values(
        PauseCase{"Tools",
                  [](SetupRunTest& t, World& w, std::vector<std::unique_ptr<Env>>&) {
                    // The cast holds because this table is instantiated for PauseAtStepTest only.
                    // The server, the pauser and the fetch settings exist in that class alone.
                    auto& test = static_cast<PauseAtStepTest&>(t);
                    // With the compiler gone there is something to download. The other cases keep
                    // it, and a full run reports no "tools" phase.
                    fs::remove_all(w.tools / "macos" / "zig");
                    const fs::path stage = w.root / "stage";
                    build_fixtures::write_text(stage / kZigTop / "zig", "#!/bin/sh\nexit 0\n");
                    // Changing into the stage folder with -C makes the entries start at the top
                    // folder's name instead of an absolute path.
                    ASSERT_EQ(std::system(("tar -cJf " + (stage / "zig.tar.xz").string() + " -C " + stage.string() +
                                           " " + kZigTop)
                                              .c_str()),
                              0);
                    const std::string body = read_text(stage / "zig.tar.xz");
                    // Picks the download row by position, so this index must follow any change in
                    // the table's order.
                    ToolDownload& zig = test.fetch().rows[3];
                    zig.url = test.server.url("/zig");
                    // Hash and size come from the archive just packed, so the download matches
                    // them whatever bytes tar produced.
                    zig.sha256 = sha256_hex(body);
                    zig.size = body.size();
                    test.fetch().http.read_timeout = 5s;
                    // The download stalls halfway until the run is paused.
                    setup_fixtures::Route stalled{200, body};
                    // A body of 1000 bytes would stop after 500, which leaves the run inside the
                    // download when the pause arrives.
                    stalled.stall_after = body.size() / 2;
                    test.server.route("/zig", stalled);
                    // The whole body is put on the route before the pause, so the next run can
                    // finish the download. The hook outlives this function, hence the copy of the
                    // body.
                    test.pause_when([&test, body](const SetupStatus& s) {
                      if (s.phase != "tools") return false;
                      test.server.route("/zig", setup_fixtures::Route{200, body});
                      return true;
                    });
                  },
                  [](World& w, const std::vector<std::string>& phases) {
                    EXPECT_TRUE(fs::exists(zig_path(w.tools)));
                    EXPECT_EQ(phases.front(), "tools");
                  }},
        PauseCase{"Build",
                  [](SetupRunTest& t, World&, std::vector<std::unique_ptr<Env>>& waits) {
                    waits.push_back(std::make_unique<Env>("BRV_FAKE_BUILD_WAIT_AT", "compile"));
                    static_cast<PauseAtStepTest&>(t).pause_at("compile");
                  },
                  [](World& w, const std::vector<std::string>& phases) {
                    // The second run starts at "compile": verify and lift were finished before the
                    // pause and aren't reported again.
                    EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3),
                              (std::vector<std::string>{"compile", "link", "extract"}));
                    EXPECT_EQ(w.count_runs("build "), 2u);
                  }},
        PauseCase{"ShaderStage",
                  [](SetupRunTest& t, World&, std::vector<std::unique_ptr<Env>>& waits) {
                    waits.push_back(env("BRV_FAKE_TRANSLATE_HANG"));
                    static_cast<PauseAtStepTest&>(t).pause_at("translate");
                  },
                  [](World& w, const std::vector<std::string>& phases) {
                    EXPECT_EQ(phases.front(), "translate");
                    EXPECT_EQ(w.count_runs("build "), 1u);
                    // One build and one extraction over both runs: a pause in translation loses
                    // neither.
                    EXPECT_EQ(w.count_runs("extract"), 1u);
                  }},
        PauseCase{"Warmup",
                  [](SetupRunTest& t, World& w, std::vector<std::unique_ptr<Env>>& waits) {
                    waits.push_back(env("BRV_FAKE_WARMUP_HANG"));
                    // Paused once the game runs.
                    auto& test = static_cast<PauseAtStepTest&>(t);
                    test.pauser = std::thread([&w, state = test.state()] {
                      build_fixtures::eventually([&w] { return w.count_runs("warmup") == 1; });
                      state->cancel.store(true);
                    });
                  },
                  [](World& w, const std::vector<std::string>& phases) {
                    EXPECT_EQ(phases.front(), "warmup");
                    EXPECT_EQ(w.count_runs("warmup"), 2u);
                    EXPECT_EQ(w.count_runs("extract"), 1u);
                  }},
        PauseCase{"Pipelines",
                  [](SetupRunTest& t, World&, std::vector<std::unique_ptr<Env>>& waits) {
                    waits.push_back(env("BRV_FAKE_PREPARE_HANG"));
                    // A total of 3 comes from the game's own progress, so the pause waits until
                    // the game is preparing pipelines and not merely about to.
                    static_cast<PauseAtStepTest&>(t).pause_when(
                        [](const SetupStatus& s) { return s.phase == "pipelines" && s.total == 3; });
                  },
                  [](World& w, const std::vector<std::string>& phases) {
                    // After a pause in the pipelines the second run goes through the warm-up again
                    // before it prepares them.
                    EXPECT_EQ(phases.front(), "warmup");
                    EXPECT_EQ(w.count_runs("prepare"), 2u);
                  }}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

// ---- worker counts ----

TEST(WorkerCounts, FollowTheHardwareThreadsAndTheGentleChoice) {
  struct Case {
    std::optional<unsigned> threads;
    // Normal use leaves one thread free but keeps at least one job: 8 threads give 7, one gives 1.
    // The gentle choice takes a quarter, held between 2 and 8: 12 give 3, 10 give 2, and 40 give 8
    // instead of 10.
    unsigned jobs, gentle_jobs;
  } cases[] = {{1, 1, 2},   {2, 1, 2},   {3, 2, 2},   {4, 3, 2},   {8, 7, 2},          {10, 9, 2},
               {12, 11, 3}, {16, 15, 4}, {32, 31, 8}, {40, 39, 8}, {std::nullopt, 2, 2}, {0, 2, 2}};
  for (const Case& c : cases) {
    const WorkerCounts normal = setup_worker_counts(c.threads, false);
    const WorkerCounts gentle = setup_worker_counts(c.threads, true);
    EXPECT_EQ(normal.jobs, c.jobs) << c.threads.value_or(0);
    // Normal runs have one worker more than jobs, so a single thread gives 1 job and 2 workers.
    // Gentle runs use the same number for both.
    EXPECT_EQ(normal.workers, c.jobs + 1) << c.threads.value_or(0);
    EXPECT_EQ(gentle.jobs, c.gentle_jobs) << c.threads.value_or(0);
    EXPECT_EQ(gentle.workers, c.gentle_jobs) << c.threads.value_or(0);
  }
  // An unknown count is treated as 3 threads, which explains the 2 jobs in the last two rows; a
  // reported 0 gives the same numbers.
  EXPECT_EQ(setup_worker_counts(std::nullopt, false).threads, 3u);
}

}  // namespace
}  // namespace launcher
