// The storage commands through the dispatcher with their progress events,
// and whole setup runs on the setup's fixture dump and stand-in build script
// with the C++ shader tool stand-in: compact storage reached "ready", and a
// run paused mid-translation ends as an uninterrupted one does.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/child.h"
#include "fixtures/build/world.h"
#include "handle_fixture.h"
#include "pack_fixture.h"
#include "setup/setup_run.h"
#include "shaders/shaders.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using build_fixtures::Env;
using build_fixtures::eventually;
using build_fixtures::read_text;
using build_fixtures::World;
using nlohmann::json;
using shader_fixtures::add_loose;
using shader_fixtures::key_of;
using shader_fixtures::module;

// The storage commands run in-process here. Each test gets its own AppFixture, whose temporary
// folder also holds the game folder, and the fixture's sink keeps the emitted events so that a
// test can read them back after the command has answered.
class StorageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe is global state, so TearDown must put it back with nullptr. The fixed "false"
    // keeps the result independent of what runs on the machine.
    set_game_process_probe([] { return false; });
    Config config;
    config.game_dir = game().string();
    ASSERT_TRUE(write_launcher_config(app(), config));
  }
  void TearDown() override { set_game_process_probe(nullptr); }

  AppHandle& app() { return *fixture_.app; }
  fs::path game() const { return fixture_.dir.path() / "game"; }
  // A command that gives no answer is recorded as a failure under its name, and a default Answer
  // is returned, so the caller never reads an empty optional.
  launcher_test::Answer call(const std::string& name) {
    const std::optional<launcher_test::Answer> answer = fixture_.call(name, json::object());
    EXPECT_TRUE(answer) << name;
    return answer.value_or(launcher_test::Answer{});
  }
  // Compacting and expanding share one event name and differ only in "kind". The sink keeps events
  // for the whole test, so a second run of the same kind would add to this list.
  std::vector<std::uint64_t> progress(const std::string& kind) const {
    std::vector<std::uint64_t> done;
    for (const nlohmann::ordered_json& p : fixture_.sink->payloads("shader-storage-progress")) {
      if (p["kind"] == kind) done.push_back(p["done"].get<std::uint64_t>());
    }
    return done;
  }

  launcher_test::AppFixture fixture_;
};

TEST_F(StorageCommandTest, CompactAndExpandRunWithTheirProgressEvents) {
  // 64 words make 256 bytes per module, so the 300 files hold 76800 raw bytes.
  for (int i = 0; i < 300; ++i) add_loose(game(), key_of(0x400 + i) + ".spv", module(i, 64));
  const launcher_test::Answer compacted = call("compact_shaders");
  ASSERT_TRUE(compacted.resolved) << compacted.value;
  EXPECT_EQ(compacted.value["shaders"], 300);
  EXPECT_EQ(compacted.value["raw_bytes"], 300 * 256);
  EXPECT_EQ(compacted.value["finished"], true);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so it holds only while the answer keeps the order in
  // which its fields were inserted.
  for (const auto& [k, v] : compacted.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"shaders", "raw_bytes", "disk_bytes", "seconds", "finished"}));
  // Compacting reports its full count twice, once as progress and once at the end; expanding
  // reports it once.
  EXPECT_EQ(progress("compact"), (std::vector<std::uint64_t>{0, 250, 300, 300}));
  EXPECT_NE(read_text(game() / "setup.log").find("=== Done: 300 shaders"), std::string::npos);

  const launcher_test::Answer status = call("shader_storage");
  ASSERT_TRUE(status.resolved) << status.value;
  EXPECT_EQ(status.value["mode"], "compact");
  EXPECT_EQ(status.value["archive_shaders"], 300);
  EXPECT_EQ(status.value["loose_files"], 0);
  EXPECT_EQ(status.value["running"], false);
  // A flag left set would make the expand call below be refused.
  EXPECT_FALSE(app().storage()->busy.load());

  const launcher_test::Answer expanded = call("expand_shaders");
  ASSERT_TRUE(expanded.resolved) << expanded.value;
  EXPECT_EQ(expanded.value, true);
  EXPECT_EQ(progress("expand"), (std::vector<std::uint64_t>{0, 250, 300}));
  EXPECT_EQ(call("shader_storage").value["mode"], "loose");
  EXPECT_EQ(read_shader_marker(game()).storage, "loose");
}

TEST_F(StorageCommandTest, ASecondRepackIsRefusedAndCancelAsksTheRunningOneToStop) {
  // Setting the flag by hand gives a repack in progress without a second thread or any timing.
  app().storage()->busy.store(true);  // a repack holds the files
  const launcher_test::Answer second = call("compact_shaders");
  EXPECT_FALSE(second.resolved);
  EXPECT_EQ(second.value, "The shader files are already being repacked.");
  EXPECT_FALSE(call("expand_shaders").resolved);
  EXPECT_EQ(call("shader_storage").value["running"], true);
  // Cancelling only raises a flag for the running repack to notice. Nothing is really running
  // here, so the flag stays up and can be checked.
  EXPECT_TRUE(call("cancel_shader_storage").resolved);
  EXPECT_TRUE(app().storage()->cancel.load());
  app().storage()->busy.store(false);
  // The cancel request from above is still set when this starts, and an old request must not make
  // a new repack fail.
  const launcher_test::Answer after = call("compact_shaders");
  EXPECT_TRUE(after.resolved) << after.value;
  EXPECT_FALSE(app().storage()->busy.load());
}

TEST_F(StorageCommandTest, DlssIsRefusedInItsOwnWords) {
  const launcher_test::Answer answer = call("fetch_dlss");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, std::string(kNoDlssText));
}

// ---- whole setup runs ----

class SetupFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"STANDIN_SHADERS", "STANDIN_HANG", "STANDIN_GRANDCHILD", "STANDIN_FAIL"}) ::unsetenv(name);
    fresh_world();
  }
  void TearDown() override {
    // Setup threads use the folders and the app owned by this fixture, so they must have ended
    // before the members are destroyed, also when an assertion left the test early.
    cancel_setup(app());
    EXPECT_TRUE(wait_for_setup_threads(60s));
  }
  // The setup's world with the C++ stand-in as extractor and translator.
  void fresh_world() {
    // The order matters: the log path, the config and the app's commands take their paths from the
    // world, and app() needs fixture_ to be filled. The resume test calls this a second time to
    // start from nothing.
    world_.reset();
    world_.emplace();
    world_->install_tools();
    world_->make_dump();
    fs::copy_file(SHADER_STAND_IN, world_->tools / "spirv_harness" / "spirv_harness",
                  fs::copy_options::overwrite_existing);
    shader_fixtures::write_text(world_->tools / "shaders" / "extract_corpus.py",
                                "import os, sys\nos.execv(" + json(std::string(SHADER_STAND_IN)).dump() +
                                    ", [\"stand-in\"] + sys.argv[1:])\n");
    // STANDIN_HANG counts the "translate" lines in this log, so lines from an earlier world would
    // shift which run hangs.
    log_env_.emplace("STANDIN_LOG", (world_->root / "shader-runs.log").c_str());
    fixture_.emplace();
    config_ = Config{};
    config_.dump_dir = world_->dump.string();
    config_.game_dir = world_->game.string();
    ASSERT_TRUE(write_launcher_config(app(), config_));
    // The first callback reads world_ when it is called, so it follows a rebuilt world. The second
    // returns 4 whatever the machine.
    install_setup_run_commands(app().dispatcher(), SetupHost{[this] { return world_->tools; }, [] { return 4u; }});
  }
  AppHandle& app() { return *fixture_->app; }
  // start_setup answers while the run is still going, so the progress is read only after the setup
  // threads have ended.
  SetupProgress run_setup_command() {
    EXPECT_TRUE(fixture_->call("start_setup", json::object())->resolved);
    EXPECT_TRUE(wait_for_setup_threads(120s));
    return app().setup()->progress.copy();
  }
  // A sorted set makes two archives comparable whatever their packs and the order inside them.
  std::set<std::string> archive_keys() const {
    std::set<std::string> keys;
    for (const auto& [key, entry] : read_shader_archive(world_->game).entries) keys.insert(key);
    return keys;
  }

  // Members are destroyed in reverse order, so the app goes before the world whose folders it
  // uses.
  std::optional<World> world_;
  std::optional<Env> log_env_;
  std::optional<launcher_test::AppFixture> fixture_;
  Config config_;
};

TEST_F(SetupFlowTest, AWholeSetupReachesReadyWithACompactArchive) {
  Env many("STANDIN_SHADERS", "1200");
  const SetupProgress final = run_setup_command();
  ASSERT_EQ(final.state, "done") << final.message;
  // The "done" state comes from the run itself; this asks separately what is left to do for the
  // same config and tools.
  EXPECT_EQ(setup_next_action(config_, world_->tools).kind, "ready");
  EXPECT_EQ(read_shader_marker(world_->game).storage, "compact");
  EXPECT_EQ(archive_keys().size(), 1200u);
  EXPECT_TRUE(list_loose_shaders(spirv_dir(world_->game)).empty());
  const ShaderStorageStatus status = shader_storage_status(world_->game);
  EXPECT_EQ(status.mode, "compact");
  EXPECT_TRUE(status.complete);
}

TEST_F(SetupFlowTest, APausedAndResumedSetupEndsAsAnUninterruptedOne) {
  // 2500 shaders take three translator runs of 1000, 1000 and 500, which leaves a middle one to
  // interrupt. This first, undisturbed setup supplies the reference results and keys.
  Env many("STANDIN_SHADERS", "2500");
  ASSERT_EQ(run_setup_command().state, "done");
  const std::string results = read_text(spirv_dir(world_->game) / "results.tsv");
  const std::set<std::string> keys = archive_keys();
  ASSERT_EQ(keys.size(), 2500u);

  // The app has to go first, because fresh_world starts by destroying the world under it.
  fixture_.reset();
  fresh_world();
  {
    // Both variables last only for this block, so the resumed run below neither hangs nor leaves a
    // child.
    Env hang("STANDIN_HANG", "2");
    Env holder("STANDIN_GRANDCHILD", (world_->root / "grandchild.pid").c_str());
    ASSERT_TRUE(fixture_->call("start_setup", json::object())->resolved);
    ASSERT_TRUE(eventually([&] { return fs::exists(world_->root / "grandchild.pid"); }, 60s));
    cancel_setup(app());
    ASSERT_TRUE(wait_for_setup_threads(60s));
    EXPECT_EQ(app().setup()->progress.copy().state, "cancelled");
  }
  EXPECT_FALSE(read_shader_marker(world_->game).complete);
  ASSERT_EQ(run_setup_command().state, "done");
  // Comparing the whole text also catches repeated rows and a changed order, which the key set
  // below would hide.
  EXPECT_EQ(read_text(spirv_dir(world_->game) / "results.tsv"), results);
  EXPECT_EQ(archive_keys(), keys);
  EXPECT_EQ(setup_next_action(config_, world_->tools).kind, "ready");
}

}  // namespace
}  // namespace launcher
