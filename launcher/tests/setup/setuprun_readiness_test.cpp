// The readiness decision for a table of game folder states.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/build/world.h"
#include "fixtures/nup_writer.h"
#include "setup/setup_run.h"
#include "setup/stages.h"

namespace launcher {
namespace {

using build_fixtures::Env;
using build_fixtures::World;
using build_fixtures::write_text;

// A row states only how its world differs from the starting point of the test body, which is
// installed tools, a whole dump and an empty game folder. The function therefore runs late, once
// the settings already point at those folders, and may change both the world and the settings.
struct ReadinessCase {
  const char* name;
  // Prepares the world and the settings.
  std::function<void(World&, Config&)> prepare;
  std::string kind;
  std::string detail;  // checked when not empty
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name when a
// test fails. Without it the struct would be shown as raw bytes.
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

// A built game whose shaders are done, for the RomFS the settings choose.
void finished(World& w, Config& c, std::uint32_t translator = 2) {
  write_text(w.game / "brv", "game");
  // The row for a prebuilt game takes this file away again, together with the build script, and
  // still expects "ready".
  write_text(w.game / "build" / "done.json", "{}");
  write_text(w.game / "shader_cache" / "spirv" / "results.tsv", "key\tstatus\n");
  // The marker has to hold the same source text that the readiness decision works out for the
  // dump. Asking the dump check which RomFS it chose keeps the helper right for a plain dump and
  // for an update with a base.
  const DumpReport report = check_dump_folder(c.dump_dir, dump_hashes_path(w.tools));
  // A fatal assertion returns from the function it stands in, which is why this helper returns
  // void. It ends the helper only, not the test that called it.
  ASSERT_TRUE(report.chosen);
  // An empty base path means there is no base, so it becomes an empty optional and the text gets
  // no " over " part.
  const std::optional<fs::path> base =
      report.chosen->romfs_base.empty() ? std::nullopt : std::optional<fs::path>(report.chosen->romfs_base);
  // The values are source text, not extracted, 5 blocks, complete, translator revision and loose
  // storage. With revision 2 the shaders count as current; the row that passes 1 expects
  // "retranslate".
  ASSERT_TRUE(write_shader_marker(w.game, ShaderMarker{romfs_source_text(report.chosen->romfs, base), false, 5,
                                                       true, translator, "loose"}));
}

// A small game package; `keep` cuts it short, as a copy that stopped early.
void write_package(const fs::path& path, std::size_t keep = std::string::npos) {
  fixtures::nup::Package base;
  base.exefs = std::vector<fixtures::nup::File>{{"main", fixtures::bytes_of("code")}};
  base.romfs = std::vector<fixtures::nup::File>{{"Data/readme.txt", fixtures::bytes_of("data")}};
  const fixtures::Bytes bytes = fixtures::nup::make({base});
  // The default npos makes substr return the whole package, while 300 keeps the first 300 bytes.
  // Starting at position 0 can't throw, whatever the length.
  write_text(path, std::string(bytes.begin(), bytes.end()).substr(0, keep));
}

// Shared by the row with an unbuilt game folder and the row with a whole package, which must give
// the same advice.
const std::string kSetupText = "Press Set up to build the game and prepare its shaders.";
// Shared by the two ways to be half done: a build that left its state file, and a finished build
// whose shader results are missing.
const std::string kResumeText = "Setup has not finished. Press Continue setup: it picks up where it stopped.";

class ReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(ReadinessTest, TellsWhatTheGameFolderNeedsNext) {
  // A new world for each row keeps files left by one row from changing the answer of the next.
  World world;
  world.install_tools();
  world.make_dump();
  Config config;
  config.dump_dir = world.dump.string();
  config.game_dir = world.game.string();
  // An empty folder is the neutral start: the row that changes nothing gets "setup" from it.
  fs::create_directories(world.game);
  GetParam().prepare(world, config);
  const Readiness readiness = setup_next_action(config, world.tools);
  // The detail is printed with a wrong kind because it holds the sentence that explains the
  // decision.
  EXPECT_EQ(readiness.kind, GetParam().kind) << readiness.detail;
  if (!GetParam().detail.empty()) {
    EXPECT_EQ(readiness.detail, GetParam().detail);
  }
  // An empty detail in a row normally means "not compared". For "ready" it is a real expectation,
  // since there is nothing left to tell the player.
  if (readiness.kind == "ready") {
    EXPECT_EQ(readiness.detail, "");
  }
}

// The generator on the last line turns a row's name into part of the test name, as in
// Folder/ReadinessTest.TellsWhatTheGameFolderNeedsNext/PackageNeedsSetup. Names must therefore be
// unique and use letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Folder, ReadinessTest,
    ::testing::Values(
        ReadinessCase{"SpacesOnlyAreNoFiles", [](World&, Config& c) { c.dump_dir = "  \t "; }, "no_files",
                      "Choose your game files first."},
        ReadinessCase{"MissingFolderIsBadFiles", [](World& w, Config& c) { c.dump_dir = (w.root / "gone").string() + " "; },
                      "bad_files", ""},
        ReadinessCase{"UpperCasePackageSuffixGoesToTheDumpCheck",
                      [](World& w, Config& c) {
                        // The file has the package suffix in upper case but three letters as
                        // content, so the answer must come from looking into it and not from its
                        // name.
                        write_text(w.root / "game.NUP", "NUP");
                        c.dump_dir = (w.root / "game.NUP").string();
                      },
                      "bad_files", ""},
        ReadinessCase{"PackageNeedsSetup",
                      [](World& w, Config& c) {
                        write_package(w.root / "game.nup");
                        c.dump_dir = (w.root / "game.nup").string();
                      },
                      "setup", kSetupText},
        ReadinessCase{"ATruncatedPackageIsNotPlayedAndSaysWhatToDo",
                      [](World& w, Config& c) {
                        // This must come first: the helper needs a usable dump, and the settings
                        // still point at the good one here. The switch to the cut package follows,
                        // so a finished game is judged with damaged files and the files win.
                        finished(w, c);
                        write_package(w.root / "game.nup", 300);
                        c.dump_dir = (w.root / "game.nup").string();
                      },
                      "bad_files", ""},
        ReadinessCase{"NoExecutableAndNoBuildScript",
                      [](World& w, Config&) { fs::remove(w.tools / "build" / "brv_build.py"); }, "no_exe", ""},
        ReadinessCase{"ExecutableWithoutRuntimeLibrary",
                      [](World& w, Config& c) {
                        finished(w, c);
                        // The game itself stays in place, so the runtime library is the only thing
                        // missing.
                        fs::remove_all(w.runtime);
                      },
                      "no_runtime", ""},
        ReadinessCase{"RuntimeLibraryOfTheAppIsEnough",
                      [](World& w, Config& c) { finished(w, c); }, "ready", ""},
        ReadinessCase{"NothingBuiltYet", [](World&, Config&) {}, "setup", kSetupText},
        ReadinessCase{"BuildBegunEarlier",
                      [](World& w, Config&) { write_text(w.game / "build" / "state.json", "{}"); }, "resume",
                      kResumeText},
        ReadinessCase{"BuildOutOfDate",
                      [](World& w, Config& c) {
                        finished(w, c);
                        ::setenv("BRV_FAKE_BUILD_STALE", "1", 1);
                      },
                      "rebuild",
                      "This update changes the game code. Press Finish update to rebuild it (about 7 minutes). Your "
                      "shaders and saves are kept."},
        ReadinessCase{"OlderTranslatorRevision", [](World& w, Config& c) { finished(w, c, 1); }, "retranslate", ""},
        ReadinessCase{"ShadersUnfinished",
                      [](World& w, Config& c) {
                        finished(w, c);
                        // The marker still says the shaders are complete. Without the results file
                        // that claim doesn't count, and setup has to be continued.
                        fs::remove(w.game / "shader_cache" / "spirv" / "results.tsv");
                      },
                      "resume", kResumeText},
        ReadinessCase{"UpdateNowCompletedFromTheBase",
                      [](World& w, Config& c) {
                        // The plain dump goes first, so that only the update and its base can be
                        // chosen.
                        fs::remove_all(w.dump);
                        w.make_update_dump();
                        finished(w, c);
                        // Shaders made before the base was added.
                        ShaderMarker m = read_shader_marker(w.game);
                        // Cuts the base off the recorded text: "/u/romfs over /b/romfs" becomes
                        // "/u/romfs". The record then differs from what the dump gives now, and
                        // this difference leads to "rebase".
                        m.romfs = m.romfs.substr(0, m.romfs.find(" over "));
                        ASSERT_TRUE(write_shader_marker(w.game, m));
                      },
                      "rebase", ""},
        ReadinessCase{"UpdateWithItsBaseReady",
                      [](World& w, Config& c) {
                        fs::remove_all(w.dump);
                        w.make_update_dump();
                        // The same world as in the row above but with the marker left whole, which
                        // shows that the shortened text alone caused "rebase".
                        finished(w, c);
                      },
                      "ready", ""},
        ReadinessCase{"PrebuiltGameWithoutBuildScript",
                      [](World& w, Config& c) {
                        finished(w, c);
                        fs::remove(w.game / "build" / "done.json");
                        // With the script gone nothing could build the game, yet the executable is
                        // there, so it is taken as finished. The earlier row without a script has
                        // no executable and ends in "no_exe".
                        fs::remove(w.tools / "build" / "brv_build.py");
                      },
                      "ready", ""}),
    [](const ::testing::TestParamInfo<ReadinessCase>& info) { return std::string(info.param.name); });

TEST(Readiness, SentencesNameTheFolderAndTheFiles) {
  World world;
  world.install_tools();
  Config config;
  config.game_dir = world.game.string();
  // The trailing space stays in the expected sentence, because the message quotes the setting as
  // typed. It therefore shows two spaces before "are not usable".
  config.dump_dir = (world.root / "gone").string() + " ";
  EXPECT_EQ(setup_next_action(config, world.tools).detail,
            "The game files at " + config.dump_dir + " are not usable: That folder does not exist or cannot be read.");
  EXPECT_FALSE(setup_next_action(config, world.tools).files);

  world.make_dump();
  config.dump_dir = world.dump.string();
  fs::remove(world.tools / "build" / "brv_build.py");
  // The dump is good by now, so the answer carries the chosen files even though the game can't be
  // started.
  const Readiness no_exe = setup_next_action(config, world.tools);
  EXPECT_EQ(no_exe.detail, "brv was not found in " + world.game.string() + ". Put the launcher next to brv.");
  ASSERT_TRUE(no_exe.files);
  EXPECT_EQ(no_exe.files->exefs, (world.dump / "exefs").string());
  EXPECT_EQ(no_exe.files->kind, "folder");
  EXPECT_EQ(no_exe.files->display, world.dump.string());

  write_text(world.game / "brv", "game");
  fs::remove_all(world.runtime);
  EXPECT_EQ(setup_next_action(config, world.tools).detail,
            missing_runtime_text(kHostPlatform, world.game.string(), world.runtime));
  // A library under the other platform's name is no runtime here.
  write_text(world.game / (kHostPlatform == Platform::macos ? "libbrv_rt.so" : "libbrv_rt.dylib"), "runtime");
  EXPECT_EQ(setup_next_action(config, world.tools).kind, "no_runtime");
  write_text(world.game / std::string(runtime_library_name()), "runtime");
  // Only the runtime answer is ruled out. This world has no shader results, so "ready" isn't
  // expected either.
  EXPECT_NE(setup_next_action(config, world.tools).kind, "no_runtime");
}

// The missing-runtime answer says what to do on the platform it runs on.
TEST(Readiness, TheMissingRuntimeAnswerSpeaksThePlatformsLanguage) {
  // The platform is passed in, so both texts are checked on either host. The macOS text names the
  // app's own folder and leaves out the /r/runtime path it was given.
  const struct {
    Platform platform;
    std::string text;
  } cases[] = {
      {Platform::macos,
       "libbrv_rt.dylib was not found next to brv in /g nor in the launcher app (Contents/Resources/runtime). "
       "Download the release again and replace the app."},
      {Platform::gnu_linux,
       "libbrv_rt.so was not found next to brv in /g nor in /r/runtime. Build it (make, in the source folder) or "
       "copy libbrv_rt.so next to brv, then choose the game folder again."},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_runtime_text(c.platform, "/g", fs::path("/r/runtime")), c.text);
}

TEST(Readiness, APackageServesAsCodeAndRomfs) {
  World world;
  world.install_tools();
  write_package(world.root / "game.nup");
  Config config;
  config.game_dir = world.game.string();
  // The space in front and the newline behind must be gone from the paths in the answer, which are
  // compared with the bare path below.
  config.dump_dir = " " + (world.root / "game.nup").string() + "\n";
  const Readiness readiness = setup_next_action(config, world.tools);
  ASSERT_TRUE(readiness.files);
  EXPECT_EQ(readiness.files->exefs, (world.root / "game.nup").string());
  // One package serves as both sources, so the same path appears twice, with no base and no
  // version.
  EXPECT_EQ(readiness.files->romfs, (world.root / "game.nup").string());
  EXPECT_EQ(readiness.files->romfs_base, "");
  EXPECT_EQ(readiness.files->kind, "nup");
  EXPECT_EQ(readiness.files->version, "");
}

TEST(Readiness, ADamagedPackageSaysWhatToDo) {
  World world;
  world.install_tools();
  write_package(world.root / "game.nup", 300);
  Config config;
  config.game_dir = world.game.string();
  config.dump_dir = (world.root / "game.nup").string();
  const Readiness readiness = setup_next_action(config, world.tools);
  EXPECT_EQ(readiness.kind, "bad_files");
  // The table row for a cut package leaves its detail open; the whole sentence is pinned here.
  EXPECT_EQ(readiness.detail, "The game files at " + config.dump_dir +
                                  " are not usable: The .nup file is damaged or incomplete (it does not match its "
                                  "header). Download it again.");
  EXPECT_FALSE(readiness.files);
}

TEST(Readiness, SetupStartedFollowsTheMarkerOrTheBuildState) {
  World world;
  EXPECT_FALSE(setup_started(world.game));
  write_text(world.game / "build" / "state.json", "{}");
  EXPECT_TRUE(setup_started(world.game));
  // The build state goes away first, so that the marker alone decides the two checks that follow.
  fs::remove(world.game / "build" / "state.json");
  // A marker that names no RomFS is no sign of a started setup; one with a path is.
  write_text(shader_marker_path(world.game), R"({"romfs": ""})");
  EXPECT_FALSE(setup_started(world.game));
  write_text(shader_marker_path(world.game), R"({"romfs": "/d/romfs"})");
  EXPECT_TRUE(setup_started(world.game));
}

TEST(Readiness, RomfsSourceTextUsesSlashesAndNamesTheBase) {
  EXPECT_EQ(romfs_source_text("C:\\dump\\romfs", std::nullopt), "C:/dump/romfs");
  // Both parts get forward slashes and are joined by " over ", the separator the rebase row cuts
  // at.
  EXPECT_EQ(romfs_source_text("/u/romfs", fs::path("/b\\romfs")), "/u/romfs over /b/romfs");
  // An empty path counts as no base, just like an empty optional.
  EXPECT_EQ(romfs_source_text("/u/romfs", fs::path()), "/u/romfs");
}

}  // namespace
}  // namespace launcher
