// Repair and reset through the page's commands: the plan, the changes with
// their reset backup, undo of the newest backup, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/folder_listing.h"
#include "base/fsutil.h"
#include "fixtures/native/native_fixture.h"
#include "native/repair.h"

namespace launcher {
namespace {

using native_test::NativeApp;
using native_test::read_text;
using native_test::write_text;
using nlohmann::json;
using nlohmann::ordered_json;

// The CRLF line ends, the leading comment and the missing blank lines matter: a reset rewrites the
// file without the comment and with a blank line between sections, so only a true restore of the
// saved bytes can match this text again.
const char* kBrvIni =
    "; hand-written\r\n[fs]\r\nexefs = dump/exefs\r\nromfs = dump/romfs\r\n\r\n"
    "[gfx]\r\nscale = 2\r\n[nvn]\r\nshader_cache = shader_cache/spirv\r\nasync = on\r\n"
    "[net]\r\nuid = 42\r\nport = 7000\r\n[account]\r\nnickname = Ash\r\n[mystery]\r\nx = 1\r\n";

std::vector<std::string> backups(const fs::path& game) { return list_reset_backups(game); }

// Fixture with one launcher instance for each test. Commands go through f: ok returns the result
// of a command that must succeed, refused returns the error text of one that must fail.
class Repair : public ::testing::Test {
 protected:
  NativeApp f;
  // Must stay below f: members are initialised in the order they are declared, and this
  // initialiser reads f.game.
  fs::path brv = f.game / "brv.ini";
};

TEST_F(Repair, NothingToChangeMakesNoBackup) {
  EXPECT_EQ(f.ok("repair_plan", {{"actions", {"caches"}}}), ordered_json::parse(R"({"changes":[]})"));
  // Applying an empty plan is a success with a fixed sentence and a null backup. Not even the
  // reset-backup folder is created, which is why repair_last has nothing to report afterwards.
  const ordered_json done = f.ok("repair_apply", {{"actions", {"caches"}}});
  EXPECT_EQ(done, ordered_json::parse(R"({"done":["Nothing needed changing."],"backup":null})"));
  EXPECT_FALSE(fs::exists(f.game / "reset-backup"));
  EXPECT_EQ(f.ok("repair_last"), nullptr);
}

TEST_F(Repair, GraphicsResetKeepsPathsAndOtherGroupsAndUndoPutsTheFileBack) {
  write_text(brv, kBrvIni);
  const ordered_json plan = f.ok("repair_plan", {{"actions", {"game_settings"}}, {"groups", {"graphics"}}});
  ASSERT_EQ(plan["changes"].size(), 1u);
  // The expected size is computed from kBrvIni, so the constant can be edited without touching
  // this line. Objects in ordered_json compare in key order too, so moving a field in the reply
  // fails here.
  EXPECT_EQ(plan["changes"][0],
            ordered_json::parse(R"({"action":"game_settings","file":"brv.ini","what":"reset","bytes":)" +
                                std::to_string(std::string(kBrvIni).size()) +
                                R"(,"backup":true,"groups":["graphics"]})"));
  EXPECT_EQ(read_text(brv), kBrvIni);  // planning changes nothing

  const ordered_json done = f.ok("repair_apply", {{"actions", {"game_settings"}}, {"groups", {"graphics"}}});
  EXPECT_EQ(done["done"], ordered_json::array({"The chosen game settings (brv.ini) are back to their "
                                               "defaults; the other settings, your game files, profile "
                                               "and paths are kept"}));
  ASSERT_TRUE(done["backup"].is_string());
  // The graphics group covers scale in [gfx] and async in [nvn]. [gfx] is left empty and
  // disappears, while [nvn] stays because shader_cache is a path. The network keys and the unknown
  // [mystery] section belong to groups that were not chosen, and the CRLF line ends survive.
  EXPECT_EQ(read_text(brv),
            "[fs]\r\nexefs = dump/exefs\r\nromfs = dump/romfs\r\n\r\n[nvn]\r\n"
            "shader_cache = shader_cache/spirv\r\n\r\n[net]\r\nuid = 42\r\nport = 7000\r\n\r\n"
            "[account]\r\nnickname = Ash\r\n\r\n[mystery]\r\nx = 1\r\n");
  // A backup is a folder whose name the apply reply returns. Copies lie in a sub-folder named
  // after their root, here game, next to the manifest that pairs that root with the file name.
  const fs::path backup = f.game / "reset-backup" / done["backup"].get<std::string>();
  EXPECT_EQ(read_text(backup / "game" / "brv.ini"), kBrvIni);
  // The manifest is compared as text, so its two-space indent, its key order and the missing
  // newline at the end are all part of the expectation.
  EXPECT_EQ(read_text(backup / "manifest.json"),
            "{\n  \"entries\": [\n    {\n      \"root\": \"game\",\n      \"rel\": \"brv.ini\"\n    }\n  ]\n}");
  EXPECT_EQ(f.ok("repair_last"),
            ordered_json({{"name", done["backup"]}, {"files", ordered_json::array({"brv.ini"})}}));

  // Undo makes no backup of its own, hence the null, and deletes the one it has used. With a
  // single backup made, the second undo below therefore finds nothing.
  EXPECT_EQ(f.ok("repair_undo"), ordered_json::parse(R"({"done":["brv.ini restored"],"backup":null})"));
  EXPECT_EQ(read_text(brv), kBrvIni);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(f.ok("repair_last"), nullptr);
  EXPECT_EQ(f.refused("repair_undo"), "There is nothing to undo.");
}

TEST_F(Repair, AllGroupsKeepOnlyTheProtectedKeys) {
  // LF line ends this time, which the rewritten file must keep. Four keys are protected: exefs,
  // dump_missing and the uid in both [net] and [account]. The keys lod, port and offset go, and
  // [time] goes with its only key.
  write_text(brv, "[fs]\nexefs = e\n[nvn]\ndump_missing = m\nlod = 3\n[net]\nuid = 42\nport = 1\n"
                  "[account]\nuid = 7\n[time]\noffset = 5\n");
  // Naming all six groups is folded into the same plan as naming none: the reply carries an empty
  // groups array, not the six names.
  const json all = {"graphics", "network", "gameplay", "clock", "backups", "other"};
  const ordered_json plan = f.ok("repair_plan", {{"actions", {"game_settings"}}, {"groups", all}});
  EXPECT_EQ(plan["changes"][0]["groups"], ordered_json::array());
  // Absent groups mean all of them.
  EXPECT_EQ(f.ok("repair_plan", {{"actions", {"game_settings"}}, {"groups", nullptr}}), plan);
  const ordered_json done = f.ok("repair_apply", {{"actions", {"game_settings"}}});
  // The full reset has its own sentence. The partial one speaks of the chosen settings and of the
  // others being kept, which would be untrue here.
  EXPECT_EQ(done["done"][0], "Game settings (brv.ini) are back to their defaults; your game files, "
                             "profile and paths are kept");
  EXPECT_EQ(read_text(brv), "[fs]\nexefs = e\n\n[nvn]\ndump_missing = m\n\n[net]\nuid = 42\n\n"
                            "[account]\nuid = 7\n");
  // A second reset finds nothing to do.
  EXPECT_EQ(f.ok("repair_plan", {{"actions", {"game_settings"}}})["changes"], ordered_json::array());
}

TEST_F(Repair, BadActionsAndGroupsAreRefused) {
  struct Case {
    json args;
    std::string error;
  };
  // One wrong name refuses the whole request, even beside a valid one such as caches. An empty
  // groups array is refused too, also when game_settings is not among the actions, unlike null or
  // absent groups, which select all of them.
  const Case cases[] = {
      {{{"actions", {"caches", "everything"}}}, "Unknown repair action 'everything'."},
      {{{"actions", {"caches"}}, {"groups", json::array()}},
       "Pick at least one group of game settings to reset."},
      {{{"actions", {"game_settings"}}, {"groups", {"graphics", "sound"}}},
       "Unknown group of game settings 'sound'."},
      {{{"actions", "caches"}},
       "invalid args `actions` for command `repair_plan`: invalid type: string \"caches\", expected a sequence"},
  };
  write_text(brv, kBrvIni);
  for (const Case& c : cases) {
    EXPECT_EQ(f.refused("repair_plan", c.args), c.error) << c.args.dump();
    // Both commands must give the same sentence, except that the type error names the command it
    // came from. The 11 is the length of "repair_plan"; in the other sentences find returns npos
    // and the text stays as it is.
    std::string apply_error = c.error;
    if (const auto at = apply_error.find("repair_plan"); at != std::string::npos) {
      apply_error.replace(at, 11, "repair_apply");
    }
    EXPECT_EQ(f.refused("repair_apply", c.args), apply_error) << c.args.dump();
  }
  // A valid settings file was in place for every case, so unchanged text and no backup folder show
  // that arguments are checked before anything is written.
  EXPECT_EQ(read_text(brv), kBrvIni);
  EXPECT_FALSE(fs::exists(f.game / "reset-backup"));
}

TEST_F(Repair, EveryActionInItsOrderWithBackupsOnlyForSettings) {
  write_text(brv, kBrvIni);
  write_text(f.game / "controls.ini", "[display]\nwidth = 1\n");
  // Of these five keys the reset keeps channel, dump_dir and game_dir, and drops window and
  // gentle_build.
  write_text(f.settings / "launcher.json",
             json{{"window", {{"x", 1}}}, {"game_dir", f.game.string()}, {"channel", "testing"},
                  {"dump_dir", "/d"}, {"gentle_build", true}}.dump(2));
  // A mix of names to remove and names to keep: brv.exe is the program itself, and brv.exe.x has
  // no digit after the last dot, so neither counts as an old copy.
  for (const char* name : {"brv_freeze.txt", "pipeline_cache.bin", "brv.exe.1", "Korvane.exe.2old",
                           "brv.exe", "brv.exe.x", "brv_rt.dll.9"}) {
    write_text(f.game / name, "12345");
  }
  fs::create_directories(f.game / "shader_order.txt");  // a folder is not a cache file
  fs::create_symlink(f.game / "brv.exe", f.game / "brv.exe.3");  // links are left alone

  // The request is in the exact reverse of the order expected below, so a plan that simply
  // followed the request would fail.
  const json actions = {"leftovers", "caches", "launcher_prefs", "controls", "game_settings"};
  const ordered_json plan = f.ok("repair_plan", {{"actions", actions}});
  std::vector<std::string> files;
  for (const auto& c : plan["changes"]) files.push_back(c["action"].get<std::string>() + ":" +
                                                        c["file"].get<std::string>() + ":" +
                                                        c["what"].get<std::string>() + ":" +
                                                        (c["backup"].get<bool>() ? "kept" : "gone"));
  // Settings come first and are the only changes with a backup. The two cache files follow a fixed
  // order, neither alphabetical nor the order of creation, while leftovers sort by byte value: the
  // capital K before b, then the dot of brv.exe before the underscore of brv_rt.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "game_settings:brv.ini:reset:kept", "controls:controls.ini:remove:kept",
                       "launcher_prefs:launcher.json:reset:kept", "caches:pipeline_cache.bin:remove:gone",
                       "caches:brv_freeze.txt:remove:gone", "leftovers:Korvane.exe.2old:remove:gone",
                       "leftovers:brv.exe.1:remove:gone", "leftovers:brv_rt.dll.9:remove:gone"}));
  // The size of controls.ini as written above: 9 characters and a newline for each of its two
  // lines, 2 * 10 = 20.
  EXPECT_EQ(plan["changes"][1]["bytes"], 20);

  const ordered_json done = f.ok("repair_apply", {{"actions", actions}});
  // One sentence for each planned change, in plan order, so index 3 is pipeline_cache.bin and
  // index 6 is brv.exe.1, as in the list above.
  EXPECT_EQ(done["done"].size(), 8u);
  EXPECT_EQ(done["done"][3], "Cache file pipeline_cache.bin removed; the game builds it again");
  EXPECT_EQ(done["done"][6], "Old copy brv.exe.1 removed");
  EXPECT_FALSE(fs::exists(f.game / "controls.ini"));
  EXPECT_FALSE(fs::exists(f.game / "brv.exe.1"));
  EXPECT_TRUE(fs::exists(f.game / "brv.exe"));
  EXPECT_TRUE(fs::exists(f.game / "brv.exe.x"));
  // The link's name fits the pattern of an old copy, so only its being a link spares it. Asking
  // is_symlink checks the link itself, where exists would follow it to brv.exe.
  EXPECT_TRUE(fs::is_symlink(f.game / "brv.exe.3"));
  EXPECT_EQ(read_text(f.settings / "launcher.json"),
            "{\n  \"channel\": \"testing\",\n  \"dump_dir\": \"/d\",\n  \"game_dir\": \"" +
                f.game.string() + "\"\n}");

  // Undo brings the three settings files back; the caches stay gone.
  const ordered_json undone = f.ok("repair_undo");
  EXPECT_EQ(undone["done"], ordered_json::array({"brv.ini restored", "controls.ini restored",
                                                 "launcher.json restored"}));
  EXPECT_EQ(read_text(brv), kBrvIni);
  EXPECT_EQ(read_text(f.game / "controls.ini"), "[display]\nwidth = 1\n");
  EXPECT_TRUE(json::parse(read_text(f.settings / "launcher.json"))["gentle_build"].get<bool>());
  EXPECT_FALSE(fs::exists(f.game / "pipeline_cache.bin"));
}

TEST_F(Repair, OnlyTheNewestThreeBackupsStayAndUndoGoesBackInTimeOrder) {
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    // The apply removes controls.ini, so it is written anew in each round. The number in the text
    // later tells which backup an undo has used.
    write_text(f.game / "controls.ini", "version " + std::to_string(i));
    const ordered_json done = f.ok("repair_apply", {{"actions", {"controls"}}});
    made.push_back(done["backup"]);
  }
  // Made within a second or two: the names still sort in the order they were made.
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  // The fourth backup pushes out the first, so the list equals made without its first element.
  EXPECT_EQ(backups(f.game), std::vector<std::string>(made.begin() + 1, made.end()));
  // Each undo uses up the newest remaining backup and overwrites what the previous undo restored:
  // version 3, then 2, then 1. Version 0 went with the dropped backup.
  for (int i = 3; i >= 1; --i) {
    f.ok("repair_undo");
    EXPECT_EQ(read_text(f.game / "controls.ini"), "version " + std::to_string(i));
  }
  EXPECT_EQ(f.refused("repair_undo"), "There is nothing to undo.");
}

// Names are read in the user's own time zone, as the clock on the wall shows.
TEST(ResetBackupNames, SortInTheOrderTheyAreMadeWhateverTheClockDoes) {
  const char* zone = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> saved_zone = zone ? std::optional<std::string>(zone) : std::nullopt;
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  launcher_test::TempDir dir;
  const fs::path game = dir.path();
  // Stands in for a finished backup, so that the next call finds the name taken. The manifest is
  // what makes the folder count as a backup.
  const auto make = [&](const std::string& name) {
    write_text(game / "reset-backup" / name / "manifest.json", R"({"entries":[]})");
  };
  const std::time_t t = 1738360799;  // 2025-01-31 21:59:59 UTC
  std::vector<std::string> names;
  // Twelve names for the same second take the counter into two digits. It is padded to three, so
  // -010 still sorts after -009, and the plain name sorts before them all because it is their
  // prefix.
  for (int i = 0; i < 12; ++i) {
    auto name = choose_reset_backup_name(game, t);
    ASSERT_TRUE(name) << name.error();
    make(*name);
    names.push_back(*name);
  }
  // 21:59:59 UTC is 23:59:59 in the zone set above; a name made from UTC would read
  // 20250131-215959.
  EXPECT_EQ(names[0], "20250131-235959");
  EXPECT_EQ(names[1], "20250131-235959-002");
  EXPECT_EQ(names[11], "20250131-235959-012");
  EXPECT_EQ(backups(game), names);

  // The clock went back an hour: the next name still sorts last.
  auto earlier = choose_reset_backup_name(game, t - 3600);
  ASSERT_TRUE(earlier);
  // The local time is now 22:59:59, and 20250131-225959 would sort before the twelve existing
  // names. The newest name's time is kept instead and its counter goes on from 012 to 013.
  EXPECT_EQ(*earlier, "20250131-235959-013");
  make(*earlier);
  auto later = choose_reset_backup_name(game, t + 1);
  ASSERT_TRUE(later);
  // One second after t, local time is past midnight and into February. That already sorts last, so
  // no counter is needed.
  EXPECT_EQ(*later, "20250201-000000");
  // The name in later was chosen but no folder was made for it, so the list still ends with the
  // one before.
  EXPECT_EQ(backups(game).back(), *earlier);
  if (saved_zone) {
    ::setenv("TZ", saved_zone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(Repair, UndoStopsAtAnEntryItMayNotWriteAndKeepsTheBackup) {
  struct Case {
    const char* name;
    json entries;
    std::string error;
  };
  // Each manifest starts with a valid entry, so the test can see what happened before the refusal.
  // The root config is known, so ".." is refused for its name, while home is refused as a root.
  // The three dots in that sentence are the name ".." and the full stop.
  const Case cases[] = {
      {"protected", {{{"root", "game"}, {"rel", "controls.ini"}}, {{"root", "game"}, {"rel", "save"}}},
       "The backup lists a file that is not allowed: save."},
      {"sub-folder", {{{"root", "game"}, {"rel", "controls.ini"}}, {{"root", "game"}, {"rel", "a/b"}}},
       "The backup lists a file that is not allowed: a/b."},
      {"parent", {{{"root", "game"}, {"rel", "controls.ini"}}, {{"root", "config"}, {"rel", ".."}}},
       "The backup lists a file that is not allowed: ..."},
      {"unknown root", {{{"root", "game"}, {"rel", "controls.ini"}}, {{"root", "home"}, {"rel", "x"}}},
       "The backup lists an unknown place 'home'."},
  };
  for (const Case& c : cases) {
    const fs::path folder = f.game / "reset-backup" / "20250101-000000";
    write_text(folder / "game" / "controls.ini", "from backup");
    write_text(folder / "manifest.json", json{{"entries", c.entries}}.dump());
    write_text(f.game / "controls.ini", "current");
    EXPECT_EQ(f.refused("repair_undo"), c.error) << c.name;
    EXPECT_EQ(read_text(f.game / "controls.ini"), "from backup") << c.name;  // earlier entries stay restored
    EXPECT_TRUE(fs::exists(folder / "manifest.json")) << c.name;
    fs::remove_all(f.game / "reset-backup");
  }
}

TEST_F(Repair, UnreadableManifestsAndEmptyBackups) {
  const fs::path folder = f.game / "reset-backup" / "20250101-000000";
  // The entry lacks rel. The exact wording after the colon is left open, so only the start is
  // compared: rfind with position 0 matches at the beginning or not at all.
  write_text(folder / "manifest.json", "{\"entries\": [{\"root\": \"game\"}]}");
  EXPECT_EQ(f.refused("repair_undo").rfind("The backup list is damaged: ", 0), 0u);
  EXPECT_EQ(f.ok("repair_last"), nullptr);

  // An unknown key such as note is ignored. A backup with no entries is still valid: it is listed,
  // and undo restores nothing but removes the folder.
  write_text(folder / "manifest.json", "{\"entries\": [], \"note\": 1}");
  EXPECT_EQ(f.ok("repair_last"), ordered_json::parse(R"({"name":"20250101-000000","files":[]})"));
  EXPECT_EQ(f.ok("repair_undo"), ordered_json::parse(R"({"done":[],"backup":null})"));
  EXPECT_FALSE(fs::exists(folder));

  // A folder without a manifest is not a backup.
  fs::create_directories(f.game / "reset-backup" / "20990101-000000");
  EXPECT_EQ(f.refused("repair_undo"), "There is nothing to undo.");
}

TEST_F(Repair, RefusedWhileTheGameOrSetupRunsOrAnUpdateInstalls) {
  write_text(f.game / "controls.ini", "x");
  const json args = {{"actions", {"controls"}}};
  f.set_game_running();
  EXPECT_EQ(f.refused("repair_apply", args), "The game is running. Close it first, then repair.");
  EXPECT_EQ(f.refused("repair_undo"), "The game is running. Close it first, then repair.");
  // Each state is ended before the next one begins, so every sentence below has a single cause.
  f.app->play().status.with([](GameStatus& s) { s.state = "exited"; });
  f.app->update()->installing = true;
  EXPECT_EQ(f.refused("repair_apply", args), "An update is being installed. Wait for it to finish.");
  f.app->update()->installing = false;
  f.set_setup_running();
  EXPECT_EQ(f.refused("repair_apply", args), "Setup is running. Wait for it to finish, then repair.");
  EXPECT_EQ(f.refused("repair_undo"), "Setup is running. Wait for it to finish, then repair.");
  // Looking at the plan is not refused.
  EXPECT_EQ(f.ok("repair_plan", args)["changes"].size(), 1u);
  EXPECT_EQ(read_text(f.game / "controls.ini"), "x");
}

TEST_F(Repair, AFailedBackupChangesNothingAndAFailedStepSaysHowFarItGot) {
  write_text(brv, kBrvIni);
  write_text(f.game / "controls.ini", "[display]\n");
  // Removing the temporary file just before it is renamed makes that write fail.
  const auto fail_writes_of = [](std::string name) {
    // The hook takes its own copy of name because it runs long after this lambda has returned. It
    // matches part of the temporary file's name, and setting a new hook replaces the previous one.
    set_atomic_write_hook([name](const fs::path& tmp) {
      if (tmp.filename().string().find(name) != std::string::npos) fs::remove(tmp);
    });
  };
  fail_writes_of("manifest.json");
  const std::string backup_error = f.refused("repair_apply", {{"actions", {"game_settings", "controls"}}});
  EXPECT_NE(backup_error.find("manifest.json"), std::string::npos) << backup_error;
  EXPECT_TRUE(backup_error.ends_with(" Nothing was changed.")) << backup_error;
  EXPECT_EQ(read_text(brv), kBrvIni);
  EXPECT_TRUE(fs::exists(f.game / "controls.ini"));
  // The half-made backup is removed, but its parent folder stays behind, empty.
  EXPECT_TRUE(fs::is_empty(f.game / "reset-backup"));

  // The key gentle_build gives launcher_prefs something to reset. Controls come before it in the
  // plan, so exactly one change is done when the write of launcher.json fails.
  write_text(f.settings / "launcher.json", R"({"game_dir": ")" + f.game.string() + R"(", "gentle_build": true})");
  fail_writes_of("launcher.json");
  const std::string step_error = f.refused("repair_apply", {{"actions", {"controls", "launcher_prefs"}}});
  // Cleared before the undo below, so that the writes it makes are not hit as well.
  set_atomic_write_hook(nullptr);
  EXPECT_EQ(step_error.rfind("Stopped at launcher.json: ", 0), 0u) << step_error;
  EXPECT_TRUE(step_error.ends_with(". 1 change(s) were made before it. Use Undo last repair to put "
                                   "the earlier files back."))
      << step_error;
  EXPECT_FALSE(fs::exists(f.game / "controls.ini"));
  f.ok("repair_undo");
  EXPECT_EQ(read_text(f.game / "controls.ini"), "[display]\n");
}

TEST(RepairHelpers, PlainNamesAndLeftoverNames) {
  struct Case {
    std::string text;
    bool plain;
    bool leftover;
  };
  // An old copy is a known program name, a dot and a digit, with anything after it: 12-old and 7z
  // pass, an empty ending does not. The match starts at the first character and minds case, so
  // xbrv.exe.1 and korvane.exe.1 fail. The embedded NUL needs an explicit length, or the string
  // would end as a plain "a".
  const Case cases[] = {
      {"brv.ini", true, false},        {"", false, false},
      {".", false, false},             {"..", false, false},
      {"a/b", false, false},           {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"brv.exe.1", true, true},       {"brv.exe.12-old", true, true},
      {"brv.exe.", true, false},       {"brv.exe", true, false},
      {"Korvane.AppImage.0", true, true}, {"korvane.exe.1", true, false},
      {"brv_rt.dll.7z", true, true},   {"xbrv.exe.1", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_name(c.text), c.plain) << c.text;
    EXPECT_EQ(is_leftover_copy_name(c.text), c.leftover) << c.text;
  }
}

}  // namespace
}  // namespace launcher
