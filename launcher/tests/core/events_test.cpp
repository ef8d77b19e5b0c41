// Events to the page, the managed states behind two of them, the throttles,
// and the guards that refuse while an update or a repack runs.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/events.h"
#include "core/guards.h"
#include "core/states.h"
#include "base/child.h"
#include "handle_fixture.h"

namespace launcher {
namespace {

using launcher_test::AppFixture;
using nlohmann::ordered_json;

// These are the values a page sees when it asks before anything has happened. The status is
// compared as JSON text, which also fixes the key order and that a missing exit code is null and
// not 0.
TEST(ManagedStates, StartEmpty) {
  AppFixture f;
  EXPECT_EQ(f.app->setup()->progress.copy(), SetupProgress{});
  EXPECT_EQ(to_json(f.app->play().status.copy()).dump(),
            R"({"state":"idle","code":null,"crashed":false,"files":[],"message":""})");
  EXPECT_FALSE(f.app->storage()->busy);
  EXPECT_FALSE(f.app->update()->installing);
  EXPECT_EQ(f.app->relay().relay.copy(), nullptr);
  EXPECT_EQ(f.app->releases().releases.copy(), nullptr);
}

// Sees what SetupState and PlayState hold at the moment each event goes out.
class StateCheckingSink final : public EventSink {
 public:
  // Holds a reference to the caller's pointer, because the sink must exist before the AppHandle it
  // looks into: the handle takes the sink in its options.
  explicit StateCheckingSink(AppHandle*& app) : app_(app) {}
  // Reads the stored state from inside the delivery. If a report sent first and stored afterwards,
  // the copy would still hold the previous record and differ from the payload.
  void emit(std::string_view event, const ordered_json& payload) override {
    if (event == kSetupStatusEvent) stored_matches = to_json(app_->setup()->progress.copy()) == payload;
    if (event == kGameStatusEvent) stored_matches = to_json(app_->play().status.copy()) == payload;
    ++count;
  }
  AppHandle*& app_;
  bool stored_matches = false;
  int count = 0;
};

TEST(Events, SetupAndGameStatusAreStoredBeforeTheyAreSent) {
  AppHandle* raw = nullptr;
  auto sink = std::make_shared<StateCheckingSink>(raw);
  AppHandleOptions options;
  options.events = sink;
  options.install_commands = install_command_bodies;
  AppHandle app(options);
  // Fills in the pointer the sink refers to. A setup or game event sent before this line would
  // find it null.
  raw = &app;

  const SetupProgress step{"running", "tools", 3, 4, "Downloading Python..."};
  report_setup_progress(app, step);
  EXPECT_TRUE(sink->stored_matches);
  report_setup_progress(app, setup_paused_progress());
  EXPECT_TRUE(sink->stored_matches);
  // A pause is recorded as "cancelled" with its phase and counts cleared, so the 3 of 4 from the
  // step before does not linger.
  EXPECT_EQ(to_json(app.setup()->progress.copy()).dump(),
            R"({"state":"cancelled","phase":"","done":0,"total":0,"message":"Setup paused. Set up again continues where it stopped."})");

  GameStatus exited;
  exited.state = "exited";
  exited.code = -1;
  exited.crashed = true;
  exited.files = {{"brv_crash.txt", true}, {"brv.log", false}};
  exited.message = "Could not start brv: No such file or directory";
  report_game_status(app, exited);
  EXPECT_TRUE(sink->stored_matches);
  EXPECT_EQ(to_json(app.play().status.copy()).dump(),
            R"({"state":"exited","code":-1,"crashed":true,"files":[{"name":"brv_crash.txt","fresh":true},{"name":"brv.log","fresh":false}],"message":"Could not start brv: No such file or directory"})");
  // Three reports, three events. As the flag keeps its value between events, this count shows that
  // the later checks did not pass on an old result.
  EXPECT_EQ(sink->count, 3);
}

// Both end records have zero counts; they differ in the phase, which is "finish" after success and
// empty after a failure.
TEST(Events, FinalSetupRecords) {
  EXPECT_EQ(to_json(setup_finished_progress()).dump(),
            R"({"state":"done","phase":"finish","done":0,"total":0,"message":"Setup finished."})");
  EXPECT_EQ(to_json(setup_failed_progress("Try Set up again.")).dump(),
            R"({"state":"error","phase":"","done":0,"total":0,"message":"Try Set up again."})");
}

// Stands in for a page that can no longer be reached.
class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view, const ordered_json&) override { throw std::runtime_error("page gone"); }
};

TEST(Events, DeliveryFailuresAndBadNamesAreDropped) {
  AppHandleOptions options;
  options.events = std::make_shared<ThrowingSink>();
  options.install_commands = install_command_bodies;
  AppHandle app(options);
  EXPECT_NO_THROW(report_setup_progress(app, {"running", "build", 1, 2, "Building..."}));
  // The record is stored even though its delivery threw, so a page that asks later still gets the
  // current state.
  EXPECT_EQ(app.setup()->progress.copy().phase, "build");

  AppFixture f;
  // A name with a space and an exclamation mark is dropped without an error, and so is an empty
  // save message. That leaves one event of the three calls.
  emit_event(*f.app, "bad name!", ordered_json(1));
  emit_save_sync(*f.app, "");
  emit_save_sync(*f.app, "Your save was copied to iCloud Drive.");
  const auto events = f.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "save-sync");
  EXPECT_EQ(events[0].second, "Your save was copied to iCloud Drive.");
}

TEST(Throttle, SendsAboutAHundredthAtATime) {
  struct Step {
    std::uint64_t done, total;
    bool sent;
  };
  // The rows share one throttle, so their order matters. A hundredth is taken in whole numbers: 10
  // for a total of 1000, 1 for 150. After 10 is sent, 15 is too soon, 9 lies behind and 20 is due.
  // Done equal to total is sent even when repeated, and 0 of 0 counts as that; it also brings the
  // mark back down, so 1 of 150 is sent after 1000.
  const Step steps[] = {
      {0, 1000, false},  {5, 1000, false},   {10, 1000, true}, {15, 1000, false},
      {9, 1000, false},  {20, 1000, true},   {20, 1000, false}, {1000, 1000, true},
      {1000, 1000, true}, {0, 0, true},      {0, 0, true},     {0, 150, false},
      {1, 150, true},    {1, 150, false},    {2, 150, true},
  };
  ProgressThrottle throttle;
  for (const Step& s : steps) {
    EXPECT_EQ(throttle.admit(s.done, s.total), s.sent) << s.done << "/" << s.total;
  }
}

// The guards look for the game through the process probe; a test game
// running beside these tests must not count, so the probe answers here.
class GameProbe {
 public:
  // The probe keeps its own copy of the answer, so it does not depend on the parameter's lifetime.
  explicit GameProbe(bool running) {
    set_game_process_probe([running] { return running; });
  }
  ~GameProbe() { set_game_process_probe(nullptr); }
};

TEST(Guards, RefuseWhileAnUpdateOrARepackRuns) {
  GameProbe no_game(false);
  AppFixture f;
  EXPECT_TRUE(ensure_no_update_installing(*f.app));
  EXPECT_TRUE(ensure_shaders_not_repacking(*f.app));
  f.app->update()->installing = true;
  EXPECT_EQ(ensure_no_update_installing(*f.app).error(),
            "An update is being installed. Wait for it to finish.");
  // Starting a repack checks for an update as well, with the same text as the guard itself.
  EXPECT_EQ(begin_shader_repack(*f.app).error(),
            "An update is being installed. Wait for it to finish.");
  f.app->update()->installing = false;
  f.app->storage()->busy = true;
  EXPECT_EQ(ensure_shaders_not_repacking(*f.app).error(),
            "The shader files are being repacked. Wait for it to finish, or stop it in Settings.");
  // Busy has two texts: this one for a second repack, the one above for other work that has to
  // wait.
  EXPECT_EQ(begin_shader_repack(*f.app).error(), "The shader files are already being repacked.");
  // A refused start must leave the flag alone, or it would end the claim of the repack that is
  // still running.
  EXPECT_TRUE(f.app->storage()->busy) << "the running repack keeps its claim";
}

TEST(Guards, RepackWaitsForSetupAndTheGame) {
  GameProbe no_game(false);
  AppFixture f;
  f.app->setup()->progress.set({"running", "build", 0, 0, ""});
  EXPECT_EQ(begin_shader_repack(*f.app).error(),
            "Setup is running. Wait for it to finish, or pause it first.");
  // Ends the setup reason first, so that the next refusal can come from the game alone.
  f.app->setup()->progress.set(setup_finished_progress());
  GameStatus running;
  running.state = "running";
  f.app->play().status.set(running);
  EXPECT_EQ(begin_shader_repack(*f.app).error(),
            "The game is running. Close it first: it reads the shader files while it runs.");
  EXPECT_FALSE(f.app->storage()->busy);
  // The launcher's own status is idle again, so the refusal below can come only from the process
  // probe, which this second GameProbe replaces.
  f.app->play().status.set(GameStatus{});
  GameProbe started_elsewhere(true);
  EXPECT_EQ(begin_shader_repack(*f.app).error(),
            "The game is running. Close it first: it reads the shader files while it runs.")
      << "a game the launcher did not start counts too";
  EXPECT_FALSE(f.app->storage()->busy);
}

TEST(Guards, RepackClaimIsExclusiveAndEndsWithItsOwner) {
  GameProbe no_game(false);
  AppFixture f;
  // A stop request left over from an earlier repack. Claiming must clear it, or the new repack
  // would be cancelled as it starts.
  f.app->storage()->cancel = true;
  {
    Result<RepackClaim> claim = begin_shader_repack(*f.app);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(f.app->storage()->busy);
    EXPECT_FALSE(f.app->storage()->cancel);
    EXPECT_FALSE(claim->game_dir().empty());
  }
  // The claim went out of scope with the block, and that alone gave the flag back.
  EXPECT_FALSE(f.app->storage()->busy);

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // Keeps the results until the threads are done. A winning claim destroyed inside its thread
  // would free the flag, and a later thread could then win too. The slots exist beforehand and a
  // thread writes just its own, so no lock is needed.
  std::vector<std::optional<Result<RepackClaim>>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads until all 8 have arrived, so that the claims really compete.
      start.arrive_and_wait();
      results[t].emplace(begin_shader_repack(*f.app));
      if (results[t]->ok()) ++winners;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace launcher
