// The game folder's settings files: the page's edits, the game paths written
// before setup and play, and paths kept relative to the game folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/game_settings.h"
#include "runtime_ini_reader.h"
#include "test_util.h"

#ifndef LCORE_FIXTURES
#error "LCORE_FIXTURES names the fixture folder"
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using launcher_test::read_text;
using launcher_test::runtime_read_ini;
using launcher_test::TempDir;
using launcher_test::write_text;

const fs::path kFixtures = fs::path(LCORE_FIXTURES) / "settings";

// Each test works on its own copies of the two fixture files, so it can edit or remove them
// freely.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kFixtures / "brv.ini", game / "brv.ini");
    fs::copy_file(kFixtures / "controls.ini", game / "controls.ini");
  }
  // Must stay above game: members are initialised in the order they are declared, and game is
  // built from dir's path.
  TempDir dir;
  const fs::path game = dir.path();
};

TEST_F(SettingsFiles, EditsChangeOnlyTheirValuesInBothFiles) {
  // The edits for the two files are mixed on purpose; each one is routed by its first field. The
  // entry for "elsewhere" names neither file, and the call still succeeds without it.
  const std::vector<Edit> edits = {
      {"controls", "display", "width", "2560"},
      {"brv", "net", "mode", "auto"},
      {"controls", "display", "vsync", "false"},
      {"brv", "net", "mode", "off"},  // the later edit of one key wins
      {"brv", "gfx", "note", "a ; b"},
      {"elsewhere", "x", "y", "z"},
  };
  ASSERT_TRUE(write_settings_files(game, edits));
  // The lower-case names in the edits find [Net] and leave its spelling alone. The new key note
  // goes to the end of [gfx], and its value is quoted because " ;" would otherwise start a
  // comment. CR LF endings, the inline comment and the commented-out vulkan_driver line stay as
  // they were.
  EXPECT_EQ(read_text(game / "brv.ini"),
            "; Brenvia runtime settings, edited by hand\r\n[fs]\r\nexefs = dump/exefs\r\n"
            "romfs = dump/romfs   ; the game data\r\nsave_dir = save\r\n\r\n[Net]\r\n"
            "UID = 0123456789abcdef0123456789abcdef\r\nmode = off\r\n\r\n[gfx]\r\n"
            "# vulkan_driver = lavapipe\r\nscale = 1\r\nnote = \"a ; b\"\r\n");
  EXPECT_EQ(read_text(game / "controls.ini"),
            "[display]\nwindow_mode = windowed\nwidth = 2560\nheight = 1080\n"
            "vsync = false   # keeps tearing away\n\n[fps]\nshow = false\n\n[mouse]\nyaw = 1.0\n"
            "invert_y = false\n");
  // The runtime reader returns a map whose keys are the section and the key joined by the byte
  // 0x1f. Reading through it shows that the quotes around the value are gone again for the game.
  EXPECT_EQ(runtime_read_ini(read_text(game / "brv.ini"))["gfx\x1fnote"], "a ; b");
}

TEST_F(SettingsFiles, SnapshotFlattensBothFiles) {
  fs::remove(game / "controls.ini");
  const auto json = to_json(read_settings_files(game));
  EXPECT_EQ(json["game_dir"], game.string());
  EXPECT_EQ(json["brv_exists"], true);
  EXPECT_EQ(json["controls_exists"], false);
  EXPECT_EQ(json["brv"]["fs.romfs"], "dump/romfs");
  EXPECT_EQ(json["brv"]["net.uid"], "0123456789abcdef0123456789abcdef");
  // The six are exefs, romfs and save_dir in fs, uid and mode in net, and scale in gfx. The
  // commented-out vulkan_driver is not counted.
  EXPECT_EQ(json["brv"].size(), 6u);
  EXPECT_TRUE(json["controls"].empty());
  EXPECT_EQ(json["brv_problem"], nullptr);
  EXPECT_EQ(json["controls_problem"], nullptr);
  // The order of the fields is checked too. It is not alphabetical, so to_json has to return a
  // JSON type that keeps insertion order; the plain nlohmann::json sorts its keys.
  const std::vector<std::string> keys = {"game_dir", "brv_exists", "controls_exists", "brv",
                                         "controls", "brv_problem", "controls_problem"};
  std::vector<std::string> got;
  for (const auto& item : json.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);
}

TEST_F(SettingsFiles, MissingControlsFileIsNeverCreatedButBrvEditsAreSaved) {
  fs::remove(game / "controls.ini");
  fs::remove(game / "brv.ini");
  // With only a controls edit to make, brv.ini is not created either, which is why the folder is
  // still empty afterwards.
  Status only_controls = write_settings_files(game, {{"controls", "fps", "show", "true"}});
  EXPECT_EQ(only_controls.error(),
            "controls.ini does not exist yet. Start the game once so it creates it.");
  EXPECT_TRUE(fs::is_empty(game));

  // A failed status does not mean that nothing was saved here: the brv edit reaches the disk
  // although the controls edit is refused.
  Status both = write_settings_files(
      game, {{"controls", "fps", "show", "true"}, {"brv", "net", "mode", "auto"}});
  EXPECT_FALSE(both);
  // A new file ends its lines as this platform's text files do.
  EXPECT_EQ(read_text(game / "brv.ini"), "[net]\nmode = auto\n");
  EXPECT_FALSE(fs::exists(game / "controls.ini"));
}

TEST_F(SettingsFiles, AnEditThatCannotBeStoredChangesNoFile) {
  const std::string before = read_text(game / "brv.ini");
  // The spaces at both ends of the second value can only be kept by quoting it, but it holds
  // quotes itself, so no spelling would read back the same. The first edit is valid and is still
  // not written: a value that cannot be stored stops the whole call.
  Status s = write_settings_files(game, {{"brv", "net", "mode", "auto"},
                                         {"brv", "net", "relay", " \"odd\" "}});
  ASSERT_FALSE(s);
  // rfind with position 0 tests only whether the text starts with this prefix. The reason after
  // the colon is left open.
  EXPECT_EQ(s.error().rfind("The setting net.relay cannot be saved: ", 0), 0u) << s.error();
  EXPECT_EQ(read_text(game / "brv.ini"), before);
}

// Lines the game skips are pointed out; a controls.ini the game cannot read
// is shown as the factory settings the game plays with, and not edited.
TEST(SettingsProblems, BrvIniLinesTheGameSkips) {
  const struct Case {
    const char* text;
    std::optional<std::string> problem;
  } cases[] = {
      {"; note\n[fs]\nexefs = a\n\n# x\n", std::nullopt},
      {"[fs]\nexefs = a\n\x7f\x45LF\x02\x01\n", "brv.ini line 3 ('\\x7fELF\\x02\\x01') is not a setting, so the game ignores it."},
      {"[fs\nexefs = a\n = b\nsave\n",
       "brv.ini has 3 lines that are not settings, so the game ignores them; the first is line 1 ('[fs')."},
  };
  for (const Case& c : cases) EXPECT_EQ(brv_ini_problem(c.text), c.problem) << c.text;
}

// A damaged line is quoted with what cannot be shown as escapes, and a long
// one is cut between characters, never inside one.
TEST(SettingsProblems, AQuotedLineShowsWhatCannotBeShownAsEscapes) {
  const struct Case {
    const char* name;
    std::string line;
    std::string quoted;
  } cases[] = {
      {"invalid bytes", "\xff\xfe", "\\xff\\xfe"},
      {"a lone continuation byte in text", "ab\x80" "cd", "ab\\x80cd"},
      {"a cut-short sequence", "caf\xc3", "caf\\xc3"},
      {"control characters", "a\x01" "b\tc\x1b[0m", "a\\x01b\\tc\\x1b[0m"},
      {"a C1 control", "x\xc2\x85y", "x\\u{85}y"},
      {"text that shows", "h\xc3\xa9llo \xe2\x80\x94 \xe6\x97\xa5", "h\xc3\xa9llo \xe2\x80\x94 \xe6\x97\xa5"},
      {"long text cut between characters", std::string(56, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       std::string(56, 'a') + "\xc3\xa9..."},
      {"long bytes cut between escapes", std::string(56, 'b') + std::string(6, '\xff'),
       std::string(56, 'b') + "\\xff..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header in front makes the damaged line number 2, the number the message has to give.
    const std::optional<std::string> problem = controls_ini_problem("[display]\n" + c.line + "\n", std::nullopt);
    ASSERT_TRUE(problem);
    const std::string want = "controls.ini could not be read (line 2: expected 'key = value', got '" + c.quoted + "')";
    EXPECT_EQ(problem->substr(0, want.size()), want);
    // The message ends up as a string in the JSON made by to_json, and nlohmann's dump() throws by
    // default on a string that is not valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(*problem));
  }
}

TEST_F(SettingsFiles, AControlsIniTheGameCannotReadIsShownAsTheFactorySettings) {
  write_text(game / "controls.ini", "[display]\nwidth = 1920\nheight\n");
  SettingsSnapshot s = read_settings_files(game);
  EXPECT_FALSE(s.controls_exists);
  EXPECT_TRUE(s.controls.empty());
  ASSERT_TRUE(s.controls_problem);
  EXPECT_EQ(s.controls_problem->rfind("controls.ini could not be read (line 3: expected 'key = value', got 'height'), "
                                      "so the game plays with its factory settings, shown here.", 0), 0u)
      << *s.controls_problem;
  const Status edit = write_settings_files(game, {{"brv", "net", "mode", "auto"}, {"controls", "fps", "show", "1"}});
  ASSERT_FALSE(edit);
  // The refused edit gives the same text as the snapshot, so the user sees one explanation in both
  // places.
  EXPECT_EQ(edit.error(), *s.controls_problem);
  EXPECT_EQ(read_text(game / "controls.ini"), "[display]\nwidth = 1920\nheight\n");
  EXPECT_EQ(read_text(game / "brv.ini").find("[net]"), std::string::npos) << "nothing written";

  // A file the launcher cannot judge, but that the game kept as unreadable.
  write_text(game / "controls.ini", "[bindings.nowhere]\nx\n");
  write_text(game / "controls.ini.bad", "[bindings.nowhere]\nx\n");
  s = read_settings_files(game);
  ASSERT_TRUE(s.controls_problem);
  EXPECT_NE(s.controls_problem->find("(the game could not read it)"), std::string::npos);
  // controls.ini.bad is still in the folder. It must not count against a controls.ini that has
  // since been changed and can be read.
  write_text(game / "controls.ini", "[display]\nwidth = 1920\n");
  s = read_settings_files(game);
  EXPECT_FALSE(s.controls_problem) << "fixed since the game kept the damaged one";
  EXPECT_TRUE(s.controls_exists);
}

TEST(EditRecord, DecodesFourRequiredTexts) {
  // An unknown field such as extra is ignored, while each of the four named ones must be there and
  // must be a string.
  const auto ok = edit_from_json({{"file", "brv"}, {"section", "s"}, {"key", "k"}, {"value", "v"},
                                  {"extra", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, "v");
  EXPECT_EQ(edit_from_json({{"file", "brv"}, {"section", "s"}, {"key", "k"}}).error(),
            "missing field `value`");
  EXPECT_EQ(edit_from_json({{"file", "brv"}, {"section", "s"}, {"key", 5}, {"value", "v"}}).error(),
            "invalid type: integer `5`, expected a string");
}

// outside lies next to game, not in it, so its paths can never be written relative to the game
// folder. No brv.ini and no save folder exist at the start.
class GamePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game / "dump" / "exefs");
    fs::create_directories(game / "dump" / "romfs");
    fs::create_directories(game / "dump" / "base_romfs");
    fs::create_directories(game / "dump" / "aoc");
    fs::create_directories(outside / "romfs");
  }
  TempDir dir;
  const fs::path game = dir / "game";
  const fs::path outside = dir / "elsewhere";
};

TEST_F(GamePaths, NewFolderGetsTheWholeLayoutWithRelativePaths) {
  // Four folders are passed in, while save_dir and the two shader paths are filled in by the
  // function itself. Paths inside the game folder are stored relative to it, and the save folder
  // is created on disk as well.
  ASSERT_TRUE(write_game_paths(game, game / "dump/exefs", game / "dump/romfs",
                               game / "dump/base_romfs", game / "dump/aoc"));
  EXPECT_EQ(read_text(game / "brv.ini"),
            "[fs]\nexefs = dump/exefs\nromfs = dump/romfs\nromfs_base = dump/base_romfs\n"
            "aoc_dir = dump/aoc\nsave_dir = save\n\n[nvn]\n"
            "shader_cache = shader_cache/spirv\ndump_missing = shader_cache/missing\n");
  EXPECT_TRUE(fs::is_directory(game / "save"));
}

TEST_F(GamePaths, SecondCallWithTheSameArgumentsWritesNothing) {
  // The two empty arguments stand for parts the user does not have. Their keys are left out of the
  // file altogether and not written with an empty value.
  ASSERT_TRUE(write_game_paths(game, game / "dump/exefs", game / "dump/romfs", "", ""));
  // The time of the last write shows whether the file was touched. The short sleep before the
  // second call is needed because two quick writes could get the same time stamp and hide a
  // rewrite.
  const auto before = fs::last_write_time(game / "brv.ini");
  const std::string bytes = read_text(game / "brv.ini");
  EXPECT_EQ(bytes.find("romfs_base"), std::string::npos);
  EXPECT_EQ(bytes.find("aoc_dir"), std::string::npos);
  ::usleep(20000);
  ASSERT_TRUE(write_game_paths(game, game / "dump/exefs", game / "dump/romfs", "", ""));
  EXPECT_EQ(fs::last_write_time(game / "brv.ini"), before);
  EXPECT_EQ(read_text(game / "brv.ini"), bytes);
}

TEST_F(GamePaths, UserChoicesThatExistAreLeftAlone) {
  // romfs points to an existing folder outside the game and wins over the one passed in.
  // romfs_base is kept although keep/me is not in the game folder, and the empty dump_missing is
  // kept too, so these two are not judged by whether their folder exists.
  const std::string user = "[fs]\nexefs = dump/exefs\nromfs = " + (outside / "romfs").string() +
                           "\nromfs_base = keep/me\nsave_dir = mysaves\n[nvn]\n"
                           "shader_cache = shader_cache/spirv\ndump_missing =\n";
  write_text(game / "brv.ini", user);
  ASSERT_TRUE(write_game_paths(game, game / "dump/exefs", game / "dump/romfs",
                               game / "dump/base_romfs", ""));
  EXPECT_EQ(read_text(game / "brv.ini"), user);
}

TEST_F(GamePaths, PathsThatNoLongerExistAreReplacedAndOutsidePathsKeptWhole) {
  // Both paths need a new value: the folder named by exefs is gone, and romfs is empty.
  write_text(game / "brv.ini", "[fs]\nexefs = gone/exefs\nromfs =\nsave_dir = save\n");
  // The new exefs path does not exist either and is written all the same. What is checked is the
  // old value in the file, not the argument.
  ASSERT_TRUE(write_game_paths(game, outside / "exefs-missing", outside / "romfs", "", ""));
  auto doc = read_ini_file(game / "brv.ini");
  ASSERT_TRUE(doc);
  EXPECT_EQ(ini_get(*doc, "fs", "exefs"), (outside / "exefs-missing").string());
  EXPECT_EQ(ini_get(*doc, "fs", "romfs"), (outside / "romfs").string());
  EXPECT_EQ(ini_get(*doc, "nvn", "shader_cache"), "shader_cache/spirv");
}

TEST(RelativeTo, KeepsPathsInsideTheBaseRelative) {
  TempDir dir;
  fs::create_directories(dir / "game" / "dump" / "romfs");
  fs::create_directories(dir / "other");
  fs::create_symlink(dir / "game", dir / "link");
  struct Case {
    const char* name;
    fs::path path;
    std::string expected;
  };
  // A path is shortened only if it exists and lies below the base; otherwise it comes back whole,
  // as the base itself does. Spaces around a path are dropped and links are resolved first, so
  // link/dump becomes "dump". gamex begins with the same letters as game, so comparing plain text
  // would wrongly take it for a path inside.
  const Case cases[] = {
      {"inside", dir / "game" / "dump" / "romfs", "dump/romfs"},
      {"inside with spaces around", " " + (dir / "game" / "dump").string() + " ", "dump"},
      {"through a link", dir / "link" / "dump", "dump"},
      {"the base itself", dir / "game", (dir / "game").string()},
      {"outside", dir / "other", (dir / "other").string()},
      {"missing", dir / "game" / "nope", (dir / "game" / "nope").string()},
      {"sibling with a common prefix", dir / "gamex", (dir / "gamex").string()},
  };
  // gamex must exist before the loop runs. If it were missing, it would be returned whole for that
  // reason alone, and the common prefix would not be tested.
  fs::create_directories(dir / "gamex");
  for (const Case& c : cases) EXPECT_EQ(relative_to(dir / "game", c.path), c.expected) << c.name;
}

}  // namespace
}  // namespace launcher
