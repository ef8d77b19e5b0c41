// import_nup, cancel_nup and import_dlc through the dispatcher: answers,
// events, the refusals while other work owns the game files, and the claim
// they hold while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/child.h"
#include "base/paths.h"
#include "core/config.h"
#include "core/guards.h"
#include "fixtures/packages/nup_game.h"
#include "handle_fixture.h"
#include "packages/nup_import.h"
#include "setup/preflight.h"

namespace {

namespace fs = std::filesystem;
namespace pf = packages_fixture;
namespace nup = fixtures::nup;
using launcher_test::Answer;

// Each test gets its own app and an empty game folder inside the fixture's directory, with the
// package commands installed and the config pointing at that folder. The folder itself is not
// created here, so a test can tell from what exists afterwards whether a command wrote anything.
class PackageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other tests may run a process named brv meanwhile.
    launcher::set_game_process_probe([this] { return game_process.load(); });
    // The commands take their target from the saved config, so `game_dir` has to be written before
    // the first `call`; an import then lands in `game/nup_dump` or `game/aoc`.
    launcher::install_packages_commands(app().dispatcher());
    launcher::Config config;
    config.game_dir = game.string();
    ASSERT_TRUE(launcher::write_launcher_config(app(), config).ok());
  }

  // The probe is held outside the fixture and captures `this`, so it must be taken away before the
  // fixture is destroyed.
  void TearDown() override { launcher::set_game_process_probe(nullptr); }

  launcher::AppHandle& app() { return *fixture.app; }

  // A command that never answers fails the test here and yields a default `Answer`, so the
  // caller's own checks still run instead of reading an empty optional.
  Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = fixture.call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
    return answer.value_or(Answer{});
  }

  launcher_test::AppFixture fixture;
  // Initialised from `fixture.dir`, so it has to stay declared after `fixture`.
  fs::path game = fixture.dir / "game";
  // The probe set in SetUp reads this at each call, so a test switches the game process on and off
  // by storing here, without replacing the probe.
  std::atomic<bool> game_process{false};
};

// Builds the add-on from the inside out: a RomFS image with one file, placed in an NCA, placed in
// an NSP. The text "dlc" is what the import test later reads back from `romfs/a/b.txt`.
fixtures::Bytes one_addon_nsp() {
  return pf::nsp_image({{"0123.nca", pf::nca_image({.romfs = pf::romfs_image({{"a/b.txt", fixtures::bytes_of("dlc")}})})}});
}

TEST_F(PackageCommands, ImportNupAnswersTheFolderAndReportsProgress) {
  const std::string package = pf::write_nup(nup::make(pf::full_game()));
  // The path carries a trailing newline, and the import must still find the package.
  const Answer answer = call("import_nup", {{"path", package + "\n"}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value, launcher::slash_path_text(game / "nup_dump"));
  EXPECT_TRUE(fs::exists(game / "nup_dump/.nup_done"));

  const auto progress = fixture.sink->payloads("nup-progress");
  ASSERT_FALSE(progress.empty());
  // The measured bytes are the update's a.bin (3100), b.bin (2000) and intro.bin (5000) taken from
  // the base game, and the add-on's x.bin (700) and y.bin (900): 11700 in all. The exefs files are
  // not part of the sum.
  const std::uint64_t need = 3100 + 2000 + 5000 + 700 + 900;
  EXPECT_EQ(progress.back(), (nlohmann::ordered_json{{"done", need}, {"total", need}, {"file", ""}}));
  EXPECT_FALSE(app().storage()->busy.load());
}

TEST_F(PackageCommands, ImportsRefuseWhileOtherWorkOwnsTheGameFiles) {
  const std::string package = pf::write_nup(nup::make(pf::full_game()));
  const std::string nsp = pf::write_nup(one_addon_nsp(), "dlc.nsp");
  // Each case carries the way into a blocking state and the way out of it. All cases share one
  // app, so a state left on would let its sentence answer for the next case.
  const struct {
    const char* name;
    std::function<void(launcher::AppHandle&)> set, clear;
    std::string sentence;
  } cases[] = {
      {"setup runs", [](launcher::AppHandle& a) { a.setup()->progress.with([](launcher::SetupProgress& p) { p.state = "running"; }); },
       [](launcher::AppHandle& a) { a.setup()->progress.set({}); }, "Setup is running. Pause it first."},
      {"game runs", [](launcher::AppHandle& a) { a.play().status.with([](launcher::GameStatus& s) { s.state = "running"; }); },
       [](launcher::AppHandle& a) { a.play().status.set({}); },
       "The game is running. Close it first: it reads its game files while it runs."},
      {"game runs outside the launcher", [this](launcher::AppHandle&) { game_process.store(true); },
       [this](launcher::AppHandle&) { game_process.store(false); },
       "The game is running. Close it first: it reads its game files while it runs."},
      {"a shader repack runs", [](launcher::AppHandle& a) { a.storage()->busy.store(true); },
       [](launcher::AppHandle& a) { a.storage()->busy.store(false); },
       "The shader files are being repacked. Wait for it to finish, or stop it in Settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(app());
    // Both packages are well formed, so the blocking state is the one reason left for a refusal.
    for (const auto& [command, path] : {std::pair{"import_nup", package}, std::pair{"import_dlc", nsp}}) {
      SCOPED_TRACE(command);
      const Answer answer = call(command, {{"path", path}});
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, c.sentence);
    }
    // In the repack case the flag belongs to the repack, and a refused import must not clear it on
    // its way out; in the other cases it must still be unset.
    const bool busy_was_set = std::string(c.name) == "a shader repack runs";
    EXPECT_EQ(app().storage()->busy.load(), busy_was_set) << "the repack's flag as it was";
    EXPECT_EQ(app().setup()->imports.load(), 0u) << "a refused import is not counted";
    c.clear(app());
    EXPECT_FALSE(fs::exists(game / "nup_dump"));
    EXPECT_FALSE(fs::exists(game / "aoc"));
  }
}

TEST_F(PackageCommands, UnwritableGameFolderIsExplainedAndReleasesTheClaim) {
  // A regular file stands where a parent folder would be needed, so the game folder below it
  // cannot be created or written.
  launcher_test::write_text(fixture.dir / "file", "not a folder");
  launcher::Config config;
  config.game_dir = (fixture.dir / "file/game").string();
  ASSERT_TRUE(launcher::write_launcher_config(app(), config).ok());
  // The expected error comes from running the same write test on the same path, so the sentence is
  // compared with what this platform really reports.
  const auto expected = launcher::write_test(fixture.dir / "file/game");
  ASSERT_TRUE(expected.has_value());
  const Answer answer = call("import_nup", {{"path", pf::write_nup(nup::make(pf::full_game()))}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, launcher::explain_io_error(*expected));
  EXPECT_FALSE(app().storage()->busy.load());
}

// Cancelling with no import running still sets the flag. The import has to reset it when it
// starts, or its first look at the flag would end it at once.
TEST_F(PackageCommands, CancelNupAnswersNullAndTheNextImportStartsClear) {
  const Answer cancelled = call("cancel_nup");
  ASSERT_TRUE(cancelled.resolved);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_TRUE(app().setup()->nup_cancel.load());
  const Answer answer = call("import_nup", {{"path", pf::write_nup(nup::make(pf::full_game()))}});
  EXPECT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_FALSE(app().setup()->nup_cancel.load());
}

// An application whose events go to `sink`, its settings and game folder
// in `dir`.
std::unique_ptr<launcher::AppHandle> app_with_sink(const launcher_test::TempDir& dir,
                                                   std::shared_ptr<launcher::EventSink> sink) {
  launcher::AppHandleOptions options;
  options.events = std::move(sink);
  options.install_commands = launcher::install_command_bodies;
  // The path is copied into the closure, so the provider does not depend on the reference `dir`
  // later.
  options.config_dir = [settings = dir / "settings"]() -> launcher::Result<fs::path> { return settings; };
  auto app = std::make_unique<launcher::AppHandle>(std::move(options));
  launcher::install_packages_commands(app->dispatcher());
  launcher::Config config;
  config.game_dir = (dir / "game").string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(launcher::write_launcher_config(*app, config).ok());
  return app;
}

// The whole game's package imported through the dispatcher, with no game
// process running; its answer.
std::optional<Answer> import_full_game(launcher::AppHandle& app) {
  // A fixed answer keeps processes on the test machine from getting the import refused.
  launcher::set_game_process_probe([] { return false; });
  auto reply = std::make_shared<launcher_test::FutureReply>();
  EXPECT_TRUE(launcher::invoke_dispatcher(
      app, {"import_nup", nlohmann::json{{"path", pf::write_nup(nup::make(pf::full_game()))}}, reply}));
  // Blocks until the import has replied. The probe is removed only after that, and the result may
  // be empty, which callers check first.
  auto answer = reply->wait();
  launcher::set_game_process_probe(nullptr);
  return answer;
}

// Sets the cancel flag when the first progress event goes out, as a user
// pressing Cancel during the unpack would.
class CancellingSink final : public launcher::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    // `setup` is null until the test connects it, so events sent while the app is being built are
    // ignored.
    if (event == "nup-progress" && setup) setup->nup_cancel.store(true);
  }
  // Filled in after construction: the app needs its sink first, and only the finished app can hand
  // out its setup state.
  std::shared_ptr<launcher::SetupState> setup;
};

TEST(PackageCommandsCancel, CancelDuringTheUnpackEndsTheImport) {
  launcher_test::TempDir dir;
  auto sink = std::make_shared<CancellingSink>();
  auto made = app_with_sink(dir, sink);
  launcher::AppHandle& app = *made;
  sink->setup = app.setup();
  const auto answer = import_full_game(app);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->value, "Unpacking was cancelled.");
  EXPECT_FALSE(app.storage()->busy.load());
  // The marker stays behind after a cancel, so that the next import recognises the folder as its
  // own unfinished work and may clear it.
  EXPECT_TRUE(fs::exists(dir / "game/nup_dump/.unpacking"));
}

// Looks at the shader files' claim while the unpack works, as Play, Set up
// and the storage section would, and tries to start a repack.
class RepackProbeSink final : public launcher::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    // Only the first progress event is used, so the recorded values describe one moment in the
    // middle of the import.
    if (event != "nup-progress" || app == nullptr || probed) return;
    probed = true;
    busy_during = app->storage()->busy.load();
    play_guard_during = launcher::ensure_shaders_not_repacking(*app).ok();
    auto claim = launcher::begin_shader_repack(*app);
    repack_during = claim ? std::string("claimed") : claim.error();
    busy_after_refusal = app->storage()->busy.load();
  }
  launcher::AppHandle* app = nullptr;
  // Apart from `probed`, the defaults are the values the test rejects, so a field that was never
  // recorded cannot pass as a good result.
  bool probed = false, busy_during = true, play_guard_during = false, busy_after_refusal = true;
  std::string repack_during;
};

TEST(PackageCommandsRepack, AnImportClaimsNoShaderFilesButNoRepackStartsWhileItWorks) {
  launcher_test::TempDir dir;
  auto sink = std::make_shared<RepackProbeSink>();
  auto made = app_with_sink(dir, sink);
  launcher::AppHandle& app = *made;
  sink->app = &app;
  const auto answer = import_full_game(app);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->resolved) << answer->value.dump();
  // Checked before the recorded values, which mean nothing if no progress event arrived.
  ASSERT_TRUE(sink->probed);
  EXPECT_FALSE(sink->busy_during) << "the storage section would say a repack runs";
  EXPECT_TRUE(sink->play_guard_during) << "Play and Set up would be refused";
  EXPECT_EQ(sink->repack_during, "A game package is being imported. Wait for it to finish.");
  EXPECT_FALSE(sink->busy_after_refusal) << "the refused repack leaves the flag as it found it";

  // Once the import has ended, a repack starts.
  EXPECT_EQ(app.setup()->imports.load(), 0u);
  // `import_full_game` removed its probe when it returned, so a fixed one is set again before the
  // repack asks for its claim.
  launcher::set_game_process_probe([] { return false; });
  auto claim = launcher::begin_shader_repack(app);
  EXPECT_TRUE(claim.ok()) << (claim ? std::string() : claim.error());
  launcher::set_game_process_probe(nullptr);
}

TEST_F(PackageCommands, ImportDlcAnswersTheAddonIds) {
  // The path has a space in front and a newline behind; both must be dropped before the file is
  // opened.
  const Answer answer = call("import_dlc", {{"path", " " + pf::write_nup(one_addon_nsp(), "dlc.nsp") + "\n"}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  // The answer is an array even for one add-on, and the same id names the folder under `aoc` that
  // the files go to.
  EXPECT_EQ(answer.value, nlohmann::ordered_json::array({"0100C0DE5EED1001"}));
  EXPECT_EQ(launcher_test::read_text(game / "aoc/0100C0DE5EED1001/romfs/a/b.txt"), "dlc");
  EXPECT_FALSE(app().storage()->busy.load());
}

}  // namespace
