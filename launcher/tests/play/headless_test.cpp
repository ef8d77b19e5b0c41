// Headless play (--play) in the process with its lines captured, against the
// stand-in game, and the real launcher with the real test game.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/child.h"
#include "fixtures/elf_writer.h"
#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"
#include "base/runtime_files.h"
#include "core/game_lock.h"
#include "fixtures/native/native_fixture.h"
#include "play/headless.h"
#include "play/services.h"
#include "play/session.h"
#include "play_world.h"
#include "relay/portmap.h"
#include "setup/dumpcheck.h"
#include "shaders/shaders.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using play_test::eventually;
using play_test::kManifestHeader;
using play_test::PlayWorld;
using play_test::read_text;
using play_test::ScopedEnv;
using play_test::write_text;

struct Outcome {
  std::vector<std::string> out, err;
  int code = -1;
};

// A small game package, as the settings name the game files.
void write_package(const fs::path& path) {
  fixtures::nup::Package base;
  base.exefs = std::vector<fixtures::nup::File>{{"main", fixtures::bytes_of("code")}};
  base.romfs = std::vector<fixtures::nup::File>{{"Data/readme.txt", fixtures::bytes_of("data")}};
  const fixtures::Bytes bytes = fixtures::nup::make({base});
  write_text(path, std::string(bytes.begin(), bytes.end()));
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lay_out();
    PlayServices s;
    s.watcher_timing = WatcherTiming{60'000ms, 50ms};
    s.icloud_download = [this](const fs::path&, const fs::path& json, AppHandle* app) {
      note("download " + json.string() + (app ? " app" : ""));
      return std::optional<PlayNote>(PlayNote{"Brought in.", true});
    };
    s.icloud_upload = [this](const fs::path&, const fs::path&, AppHandle*) {
      note("upload");
      return std::optional<PlayNote>(PlayNote{"Copied out.", false});
    };
    s.start_auto_backup = [this](const fs::path&) -> BackupHandle { return note("backup"), std::make_shared<int>(1); };
    s.finish_backups_at_exit = [this](BackupHandle&) { note("exit backup"); };
    s.game_port_mapping = [this](const fs::path&, const std::optional<fs::path>& json) {
      note(json ? "map with settings" : "map");
      return std::shared_ptr<PortLease>();
    };
    set_play_services(std::move(s));
  }
  void TearDown() override { set_play_services(PlayServices{}); }

  // The game folder set up, and the window's settings naming it and the package.
  void lay_out() {
    w.finish_setup();
    write_text(w.queue() / "manifest.tsv", kManifestHeader + "\n");
    write_text(w.game / std::string(runtime_library_name()), "runtime");
    write_package(package);
    write_text(settings, nlohmann::json{{"game_dir", w.game.string()}, {"dump_dir", package.string()}}.dump());
  }

  Outcome run(const std::optional<fs::path>& game = std::nullopt) {
    Outcome o;
    std::mutex lock;
    HeadlessOutput output{[&](std::string_view l) {
      std::lock_guard g(lock);
      o.out.emplace_back(l);
    },
                          [&](std::string_view l) {
      std::lock_guard g(lock);
      o.err.emplace_back(l);
    }};
    o.code = headless_play(game, w.tools, output);
    return o;
  }
  void note(std::string call) {
    std::lock_guard guard(lock_);
    calls.push_back(std::move(call));
  }

  PlayWorld w;
  fs::path home = w.dir.path() / "home";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  // The file the window mode reads and writes.
  fs::path settings = home / ".config" / "com.korvane.launcher" / "launcher.json";
  fs::path package = w.dir.path() / "files" / "game.nup";
  std::mutex lock_;
  std::vector<std::string> calls;
};

TEST_F(HeadlessTest, TheGamesCodeAfterTheBackupTheUploadAndTheTranslation) {
  const ScopedEnv code("STANDIN_EXIT", "3");
  const ScopedEnv dump("STANDIN_DUMP", "1");
  const Outcome o = run();
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, (std::vector<std::string>{"Brought in.", "Copied out.", "1 new shaders translated."}));
  EXPECT_EQ(o.err, std::vector<std::string>{});
  EXPECT_EQ(calls, (std::vector<std::string>{"download " + settings.string(), "backup", "map with settings",
                                             "exit backup", "upload"}));
  EXPECT_TRUE(fs::exists(w.spirv() / (play_test::key_text(0x100) + ".spv")));
  EXPECT_EQ(w.count_runs("play offset= scope= "), 1u);
  EXPECT_EQ(w.count_runs("prepare"), 1u);
  // The game paths, as the window's Play writes them.
  EXPECT_NE(read_text(w.game / "brv.ini").find("exefs = " + package.string()), std::string::npos);
}

TEST_F(HeadlessTest, OutcomesOfTheStandInGame) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<const char*> env;  // name, value pairs
    int code;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"download " + settings.string(), "backup", "map with settings",
                                        "exit backup", "upload"};
  const fs::path nowhere = w.dir.path() / "no such folder";
  // Without a window, the way to choose the game files is named.
  const std::string kNoFiles =
      "Choose your game files first: start brenvia-launcher without --play and choose them in its window; "
      "--play then plays them in the game folder the settings name, or in the one --game names.";
  // The sentences are those of the window's Play for the same folder.
  const std::vector<Case> cases = {
      {"SIGKILL", [] {}, {"STANDIN_SIGNAL", "9"}, 137, {"Brought in.", "Copied out."},
       {"brv was ended by signal 9 (SIGKILL, killed)."}, all},
      {"an unknown preset", [&] { write_text(w.game / "brv.ini", "[time]\nevent_preset = Zebra\n"); }, {}, 1,
       {"Brought in."},
       {"Unknown timed event 'Zebra' in brv.ini. Choose a valid event or turn all event toggles off."},
       {"download " + settings.string()}},
      {"no brv", [&] { fs::remove(w.game / "brv"); }, {}, 1, {},
       {"brv was not found in " + slash_path_text(w.game) + ". Put the launcher next to brv."}, {}},
      {"an outdated build", [&] {
         const fs::path fixtures = BUILD_FIXTURES_DIR;
         for (const auto& [from, to] : {std::pair{"python3", "macos/python/bin/python3"},
                                        std::pair{"brv_build.py", "build/brv_build.py"}}) {
           fs::create_directories((w.tools / to).parent_path());
           fs::copy_file(fixtures / from, w.tools / to, fs::copy_options::overwrite_existing);
         }
         write_text(w.tools / "macos" / "zig" / "zig", "#!/bin/sh\nexit 0\n");
         fs::permissions(w.tools / "macos" / "zig" / "zig", fs::perms::owner_all);
         write_text(w.game / "build" / "done.json", "{}");
       }, {"BRV_FAKE_BUILD_STALE", "1"}, 1, {},
       {"This update changes the game code. Press Finish update to rebuild it (about 7 minutes). Your shaders and "
        "saves are kept."}, {}},
      {"an unfinished setup", [&] { fs::remove(w.spirv() / "results.tsv"); }, {}, 1, {},
       {"Press Set up to build the game and prepare its shaders."}, {}},
      {"no game files chosen", [&] { write_text(settings, "{}"); }, {}, 1, {}, {kNoFiles}, {}},
      {"no settings file", [&] { fs::remove(settings); }, {}, 1, {}, {kNoFiles}, {}},
      {"a game that cannot start", [&] { fs::permissions(w.game / "brv", fs::perms::owner_read); }, {}, 1,
       {"Brought in.", "Copied out."}, {}, all},
  };
  for (const Case& c : cases) {
    fs::remove_all(w.game);
    fs::remove_all(w.tools / "build");
    fs::remove_all(w.tools / "macos");
    fs::create_directories(w.game);
    fs::copy_file(BRV_STAND_IN, w.game / "brv");
    lay_out();
    calls.clear();
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (std::size_t i = 0; i + 1 < c.env.size(); i += 2) env.push_back(std::make_unique<ScopedEnv>(c.env[i], c.env[i + 1]));
    c.arrange();
    const Outcome o = run();
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    if (std::string(c.name) == "a game that cannot start") {
      // The preparation could not start it either.
      ASSERT_EQ(o.err.size(), 2u);
      EXPECT_EQ(o.err[0].rfind("Graphics were not compiled ahead: could not start ", 0), 0u) << o.err[0];
      EXPECT_EQ(o.err[1].rfind("Could not start brv: ", 0), 0u) << o.err[1];
    } else {
      EXPECT_EQ(o.err, c.err) << c.name;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST_F(HeadlessTest, TheGameFolderIsTheOneNamedOrTheOneTheSettingsName) {
  // Named, it is played with the settings' game files.
  const fs::path other = w.dir.path() / "other";
  fs::rename(w.game, other);
  const ScopedEnv code("STANDIN_EXIT", "4");
  EXPECT_EQ(run(other).code, 4);
  EXPECT_EQ(w.count_runs("play"), 1u);
  EXPECT_TRUE(fs::exists(other / "brv.log"));
  // A named folder that is not there is said to be missing, and nothing runs.
  const Outcome missing = run(w.game);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, std::vector<std::string>{"The game folder " + slash_path_text(w.game) + " does not exist."});
  EXPECT_EQ(w.count_runs("play"), 1u);
  EXPECT_TRUE(missing.out.empty());
}

TEST_F(HeadlessTest, ALostWaitEndsWithOne) {
  const ScopedEnv lasts("STANDIN_RUN_MS", "1500");
  Outcome o;
  std::thread play([&] { o = run(); });
  const bool started = eventually([&] { return w.count_runs("play") == 1; }, 30s);
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  play.join();
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(started);
  EXPECT_EQ(o.code, 1);
  ASSERT_EQ(o.err.size(), 1u);
  EXPECT_EQ(o.err[0].rfind("Lost track of brv: ", 0), 0u) << o.err[0];
}

// A game folder with the real test game, its runtime library and four
// modules it can load; shaders and setup finished.
void install_test_game(const fs::path& game, const fs::path& exefs) {
  fs::create_directories(game);
  fs::copy_file(BRV_TEST_GAME, game / "brv");
  fs::copy_file(BRV_RUNTIME_LIBRARY, game / std::string(runtime_library_name()));
  fixtures::elf::Module module;
  module.text = fixtures::Bytes(0x1000, 0);
  const fixtures::Bytes nso = fixtures::nso::write(fixtures::nso::from_module(module));
  for (const char* name : {"rtld", "main", "sdk", "subsdk0"}) {
    write_text(exefs / name, std::string(nso.begin(), nso.end()));
  }
  // No window system here: the game draws offscreen.
  write_text(game / "brv.ini", "[gfx]\nheadless = 1\n");
  write_text(game / "shader_cache" / "setup.json",
             R"({"romfs":"","extracted":false,"blocks":0,"complete":true,"translator":2,"storage":"loose"})");
  write_text(game / "shader_cache" / "spirv" / "results.tsv", "key\n");
  write_text(game / "shader_cache" / "runtime" / "manifest.tsv", kManifestHeader + "\n");
}

// The test game in `f`'s game folder, its dump (modules, npdm and a RomFS
// the data probe finds) in "dump", both named in launcher.json; the dump.
fs::path install_dumped_test_game(native_test::NativeApp& f) {
  const fs::path dump = f.dir / "dump";
  install_test_game(f.game, dump / "exefs");
  write_text(dump / "exefs" / "main.npdm", "npdm");
  write_text(dump / "romfs" / std::string(game_data_probe()) / "table.bin", "data");
  write_text(f.settings / "launcher.json",
             nlohmann::json{{"game_dir", f.game.string()}, {"dump_dir", dump.string()}}.dump());
  return dump;
}

// The real launcher with --play on the profile `make run` lays out: what the
// window would play is played, and what it would refuse is refused with the
// window's sentence.
TEST(PlayEndToEnd, HeadlessPlayAgreesWithTheWindowOnTheDevelopmentProfile) {
  play_test::TempDir dir;
  const fs::path profile = dir.path() / "profile";
  ChildCommand make = clean_child_command(BRV_DEV_PROFILE_TOOL);
  make.arg(profile.string()).arg(BRV_TEST_GAME).arg(BRV_RUNTIME_LIBRARY);
  Result<ChildOutput> made = run_output(make);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  const fs::path game = profile / "game";
  const fs::path unset_up = dir.path() / "not set up";
  fs::create_directories(unset_up);
  fs::create_symlink(BRV_TEST_GAME, unset_up / "brv");
  fs::create_symlink(BRV_RUNTIME_LIBRARY, unset_up / std::string(runtime_library_name()));

  const struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"the folder the settings name", {"--play"}, 7, ""},
      {"that folder named", {"--play", "--game", game.string()}, 7, ""},
      {"a folder that does not exist", {"--play", "--game", (dir.path() / "nowhere").string()}, 1,
       "The game folder " + slash_path_text(dir.path() / "nowhere") + " does not exist.\n"},
      {"a folder without setup", {"--play", "--game", unset_up.string()}, 1,
       "Press Set up to build the game and prepare its shaders.\n"},
  };
  for (const Case& c : cases) {
    fs::remove(game / "brv.log");
    ChildCommand command = clean_child_command(BRV_LAUNCHER_EXE);
    for (const std::string& a : c.args) command.arg(a);
    command.set_env("XDG_CONFIG_HOME", (profile / "config").string()).set_env("HOME", dir.path().string());
    command.set_env("BRV_TEST_EXIT", "7").set_env("ZOLT_GFX_HEADLESS", "1");
    command.set_env("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json").set_env("LP_NUM_THREADS", "2");
    command.remove_env("DISPLAY").remove_env("ZOLT_INI").remove_env("BRV_GAME").remove_env("BRV_EXEFS");
    command.remove_env("BRV_TEST_MODE");
    Result<ChildOutput> ran = run_output(command);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code, c.code) << c.name << "\n" << ran->out << ran->err;
    if (c.code == 7) {
      // The game ran in the profile's game folder; the launcher said nothing.
      EXPECT_TRUE(fs::exists(game / "brv.log")) << c.name;
      EXPECT_EQ(ran->err.find("Graphics were not compiled ahead"), std::string::npos) << ran->err;
    } else {
      EXPECT_EQ(ran->err, c.err) << c.name;
    }
  }
}

// A game that holds its folder without this launcher (started from a
// terminal, or left running by a launcher that was closed): the real test
// game takes the runtime's own lock, reached here by a second path to the
// folder. The status says it runs, Play is refused with why, and once it
// ends Play goes on as before.
TEST(PlayEndToEnd, AGameRunningFromTheFolderOutsideIsShownAndAPlayIsRefused) {
  native_test::NativeApp f;
  const fs::path dump = install_dumped_test_game(f);
  write_text(f.game / "brv.ini", "[gfx]\nheadless = 1\n[fs]\nexefs = " + (dump / "exefs").string() + "\n");
  const fs::path link = f.dir / "game-link";
  fs::create_directory_symlink(f.game, link);
  ChildCommand outside = clean_child_command((link / "brv").string());
  outside.cwd = link.string() + "/";
  outside.arg("--log").arg("outside.log");
  outside.set_env("BRV_TEST_MODE", "hang").set_env("ZOLT_GFX_HEADLESS", "1").remove_env("ZOLT_ALLOW_MULTIPLE");
  outside.remove_env("BRV_GAME").remove_env("DISPLAY");
  Result<Child> game = spawn(outside);
  ASSERT_TRUE(game) << game.error();
  ASSERT_TRUE(eventually([&] { return game_folder_in_use(f.game); }, 30s)) << read_text(f.game / "outside.log");

  EXPECT_EQ(f.ok("game_status"), to_json(GameStatus{"running", std::nullopt, false, {},
                                                    std::string(kRunningElsewhereText)}));
  EXPECT_EQ(f.refused("play"), kPlayRefusedText);
  EXPECT_EQ(f.app->play().status.copy(), GameStatus{}) << "a refused Play changed the record";
  EXPECT_EQ(play_threads_running(), 0);
  // While this launcher sets up, the holder is its own shader preparation.
  const SetupProgress idle = f.app->setup()->progress.copy();
  f.set_setup_running();
  EXPECT_EQ(f.ok("game_status"), to_json(GameStatus{}));
  f.app->setup()->progress.set(idle);
  // --play from a terminal is refused with the window's sentence, before any preparation.
  {
    const ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
    write_text(f.dir / "home/.config/com.korvane.launcher/launcher.json",
               nlohmann::json{{"game_dir", f.game.string()}, {"dump_dir", dump.string()}}.dump());
    std::vector<std::string> said;
    const HeadlessOutput output{[&](std::string_view l) { said.emplace_back(l); },
                                [&](std::string_view l) { said.emplace_back(l); }};
    EXPECT_EQ(headless_play(f.game, f.dir / "tools", output), 1);
    EXPECT_EQ(said, std::vector<std::string>{std::string(kPlayRefusedText)});
  }

  game->kill();
  (void)game->wait();
  EXPECT_FALSE(game_folder_in_use(f.game));
  EXPECT_EQ(f.ok("game_status"), to_json(GameStatus{}));
}

// The Play command with the same game, the launcher's own save tools and
// port mapping.
TEST(PlayEndToEnd, ThePlayCommandEndsWithTheTestGamesCode) {
  native_test::NativeApp f;
  const fs::path dump = install_dumped_test_game(f);
  PlayServices services;
  services.tools_dir = f.dir / "tools";
  set_play_services(std::move(services));
  const ScopedEnv code("BRV_TEST_EXIT", "7");
  const ScopedEnv prepare("BRV_TEST_PREPARE", "ok");
  const ScopedEnv gfx("BRV_TEST_GFX", "1");
  const ScopedEnv display("DISPLAY", nullptr);

  EXPECT_EQ(f.ok("play"), nullptr);
  EXPECT_TRUE(eventually([&] { return f.app->play().status.copy().state == "exited"; }, 60s));
  EXPECT_TRUE(wait_for_play_threads(10s));
  set_play_services(PlayServices{});
  const GameStatus end = f.app->play().status.copy();
  EXPECT_EQ(end.state, "exited");
  EXPECT_EQ(end.code, 7);
  EXPECT_TRUE(end.crashed);
  EXPECT_EQ(end.files, (std::vector<GameFile>{{"brv.log", true}}));
  EXPECT_EQ(end.message, "brv exited with code 7 (0x00000007).");
}

}  // namespace
}  // namespace launcher
