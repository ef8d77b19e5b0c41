/*
 * Checks that a save from Eden, Ryujinx or a chosen folder can be imported into the game's save
 * folder without losing the save already there. An import copies the source into a staging folder
 * beside the save, moves any old save aside, puts the copy in its place and sees that a meta file
 * exists. The tests follow that path through success, refusal, a kill at each named step and
 * failures after the old save has moved. Step hooks and the game process probe are process-wide,
 * so a test that sets them in its own process has to clear them again.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child.h"
#include "base/paths.h"
#include "core/config.h"
#include "handle_fixture.h"
#include "saves/import.h"
#include "saves/restore.h"
#include "saves/save_folders.h"
#include "save_fixture.h"

namespace launcher {
namespace {

using launcher_test::SaveFixture;
using launcher_test::ScopedEnv;
using launcher_test::write_text;

// Lays the least an import accepts: a G00 and an S00 folder with a save file in them. The text
// starts with "imported", so it cannot be confused with the "holven" text of an existing save.
void lay_source(const fs::path& dir, const std::string& tag) {
  write_text(dir / "G00" / "HOLVEN.BIN", "imported " + tag);
  write_text(dir / "S00" / "WRAEK.BIN", "imported " + tag);
}

// Only the game folder is set; the import works out the user folder from what lies beneath it.
Config config_of(const SaveFixture& f) {
  Config c;
  c.game_dir = f.game.string();
  return c;
}

TEST(SaveSources, FindsEdenAndRyujinxSavesNewestFirst) {
  SaveFixture f;
  const fs::path home = f.dir / "home";
  ScopedEnv h("HOME", home.c_str());
  // Set but empty counts as not set: the Eden saves below are still found under HOME.
  ScopedEnv e("EDEN_DIR", "");
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  ScopedEnv r("RYUJINX_DIR", (f.dir / "ryu").c_str());
  const fs::path eden = home / ".local/share/eden/nand/user/save/0000000000000000/AAAA";
  lay_source(eden / "0100C0DE5EED0000", "a");
  lay_source(eden / "0000000000000000", "b");
  lay_source(f.dir / "ryu/bis/user/save/0000000000000001/0", "c");
  fs::create_directories(f.dir / "ryu/bis/user/save/0000000000000002/1/G00");  // no save files
  // All four Eden files get the same age, because the newest file in a save decides its place. The
  // Ryujinx save stays fresh and so comes first, and the two Eden saves tie.
  launcher_test::age_path(eden / "0100C0DE5EED0000/G00/HOLVEN.BIN", 300);
  launcher_test::age_path(eden / "0100C0DE5EED0000/S00/WRAEK.BIN", 300);
  launcher_test::age_path(eden / "0000000000000000/G00/HOLVEN.BIN", 300);
  launcher_test::age_path(eden / "0000000000000000/S00/WRAEK.BIN", 300);
  const std::vector<SaveSource> found = find_save_sources();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].label, "Ryujinx");
  EXPECT_EQ(found[1].path, (eden / "0100C0DE5EED0000").string());  // equal times keep their order
  EXPECT_EQ(found[2].path, (eden / "0000000000000000").string());
  // Only the label and the path go to the caller; the time used for sorting stays out of the JSON.
  EXPECT_EQ(to_json(found)[0].dump(), R"({"label":"Ryujinx","path":")" + found[0].path + R"("})");

  // The macOS data folder is searched first.
  lay_source(home / "Library/Application Support/eden/nand/user/save/0000000000000000/B/0100C0DE5EED0000", "m");
  // Two, not four: one Eden save from the macOS folder and one from Ryujinx. The first Eden data
  // folder found ends the search, so the two saves under .local/share no longer count.
  EXPECT_EQ(find_save_sources().size(), 2u);
}

TEST(ImportSave, CopiesTheSaveAndWritesAMetaWhenThereWasNoSave) {
  SaveFixture f;
  const fs::path src = f.dir / "src";
  lay_source(src, "x");
  write_text(src / "B00" / "HOLVEN.BIN", "b");
  write_text(src / "junk" / "file", "not copied");
  // The spaces around the path have to be trimmed, or the folder would not be found.
  auto done = import_save(config_of(f), " " + src.string() + " ");
  ASSERT_TRUE(done.ok()) << done.error();
  // One file each from G00, S00 and B00. The junk folder is neither copied nor counted.
  EXPECT_EQ(done->files, 3u);
  EXPECT_FALSE(done->backup);
  EXPECT_EQ(done->target, f.save().string());
  EXPECT_EQ(launcher_test::read_text(f.save() / "G00" / "HOLVEN.BIN"), "imported x");
  EXPECT_FALSE(fs::exists(f.save() / "junk"));
  const std::string meta = launcher_test::read_text(f.meta());
  EXPECT_EQ(meta, emulator_save_id_text(f.user));
  // The user folder's name is part of the meta text, so the file fits only the folder it was
  // written for.
  EXPECT_NE(meta.find("attr=0000ed5edec00001" + f.user + std::string(16, '0') + "01"), std::string::npos);
  EXPECT_NE(meta.find("owner=100c0de5eed0000\n"), std::string::npos);
  // The runtime's user-folder scan accepts the meta file it wrote.
  EXPECT_EQ(find_save_user_dir(f.game / "save", ""), f.user);
}

TEST(ImportSave, MovesTheOldSaveAsideWithItsSideEntriesAndKeepsTheMeta) {
  SaveFixture f;
  f.lay_save("old");
  // Leftovers of an unfinished write by the old save. If they stayed behind they would be taken to
  // belong to the imported save, so they have to move aside with the old one.
  write_text(f.account() / (f.user + ".commit"), "");
  fs::create_directories(f.account() / (f.user + ".work.1"));
  const std::string meta = launcher_test::read_text(f.meta());
  const fs::path src = f.dir / "src";
  lay_source(src / "save", "x");  // the parent of the save folder is given
  auto first = import_save(config_of(f), src.string());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->backup);
  const fs::path aside = *first->backup;
  EXPECT_EQ(aside.parent_path(), f.game);
  EXPECT_EQ(aside.filename().string().rfind("save.before-", 0), 0u);
  EXPECT_EQ(launcher_test::read_text(aside / "account" / f.user / "G00" / "HOLVEN.BIN"), "holven old");
  EXPECT_TRUE(fs::exists(aside / "account" / (f.user + ".commit")));
  EXPECT_TRUE(fs::exists(aside / "account" / (f.user + ".work.1")));
  // The meta file ends up in both places: with the old save, so that it is complete, and beside
  // the new one, which takes over the same user folder.
  EXPECT_EQ(launcher_test::read_text(aside / "account" / (f.user + ".meta")), meta);
  EXPECT_EQ(launcher_test::read_text(f.meta()), meta);
  // With the side entries gone, the imported save is not mistaken for one that is still being
  // written.
  EXPECT_FALSE(save_write_in_progress(f.game / "save", f.user));

  auto second = import_save(config_of(f), (src / "save").string());
  ASSERT_TRUE(second.ok()) << second.error();
  // Two imports within the same second would get the same folder name, so the later one gains
  // "-2". Cutting the last two characters and comparing with the first name shows whether that
  // happened; if not, the names must simply differ.
  if (second->backup->substr(0, second->backup->size() - 2) == first->backup) {
    EXPECT_EQ(*second->backup, *first->backup + "-2");
  } else {
    EXPECT_NE(*second->backup, *first->backup);  // the second turned over
  }
}

TEST(ImportSave, RefusesWithASentenceAndLeavesTheSave) {
  SaveFixture f;
  f.lay_save("kept");
  // Has both required folders but no files, so it passes the check on layout and is refused for
  // being empty.
  const fs::path empty = f.dir / "empty";
  fs::create_directories(empty / "G00");
  fs::create_directories(empty / "S00");
  fs::create_directories(f.dir / "linked");
  // A link from outside into the game's save folder. Comparing path text would miss it, so the
  // link has to be resolved, while the message still quotes the path as it was given.
  fs::create_symlink(f.game / "save", f.dir / "linked" / "save");
  struct Case {
    std::string source;
    std::string expected;
  } cases[] = {
      {(f.dir / "nothing").string(), (f.dir / "nothing").string() + " holds no Brenvia save (it needs the G00 and S00 folders)."},
      {empty.string(), "The folder holds no save files."},
      {f.save().string(), f.save().string() + " is inside the save folder the game plays. Pick a copy outside it."},
      {(f.dir / "linked" / "save" / "account" / f.user).string(),
       (f.dir / "linked" / "save" / "account" / f.user).string() +
           " is inside the save folder the game plays. Pick a copy outside it."},
  };
  for (const Case& c : cases) {
    auto done = import_save(config_of(f), c.source);
    ASSERT_FALSE(done.ok()) << c.source;
    EXPECT_EQ(done.error(), c.expected);
    // Checked after each refusal, because a source must be rejected before the old save is
    // touched.
    EXPECT_EQ(launcher_test::read_text(f.save() / "G00" / "HOLVEN.BIN"), "holven kept");
  }
  ScopedEnv h("HOME", (f.dir / "nohome").c_str());
  ScopedEnv e("EDEN_DIR", nullptr);
  ScopedEnv r("RYUJINX_DIR", nullptr);
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  // No path means a search for sources. HOME names a missing folder and the variables are unset,
  // so the search finds nothing.
  EXPECT_EQ(import_save(config_of(f), std::nullopt).error(),
            "No Brenvia save found in Eden or Ryujinx. Use \"Pick a folder\" instead.");
  for (const auto& entry : fs::directory_iterator(f.account())) {
    EXPECT_EQ(entry.path().filename().string().find(".import-"), std::string::npos);
  }
}

TEST(ImportSave, TheCommandRefusesWhileTheGameRunsAndImportsTheNewestSource) {
  launcher_test::AppFixture app;
  SaveFixture f;
  write_text(app.settings / "launcher.json", nlohmann::json{{"game_dir", f.game.string()}}.dump());
  ScopedEnv r("RYUJINX_DIR", (f.dir / "ryu").c_str());
  ScopedEnv e("EDEN_DIR", (f.dir / "eden").c_str());
  lay_source(f.dir / "ryu/bis/user/save/0000000000000001/0", "r");
  // Replaces the check for a running game, so the outcome does not depend on what runs on the test
  // machine.
  set_game_process_probe([] { return true; });
  EXPECT_EQ(app.call("import_save")->value, "The game is running. Close it first, then import the save.");
  set_game_process_probe([] { return false; });
  auto sources = app.call("save_sources");
  ASSERT_TRUE(sources && sources->resolved);
  EXPECT_EQ(sources->value.size(), 1u);
  // A null source means the same as none: the newest save found is imported, here the only one,
  // from Ryujinx.
  auto done = app.call("import_save", {{"source", nullptr}});
  ASSERT_TRUE(done && done->resolved) << done->value;
  EXPECT_EQ(done->value["files"], 2);
  EXPECT_EQ(done->value["backup"], nullptr);
  EXPECT_EQ(launcher_test::read_text(f.save() / "S00" / "WRAEK.BIN"), "imported r");
  set_game_process_probe(nullptr);
}

TEST(ImportSave, AKillAtAnyStepLeavesTheOldSaveInPlaceOrAsideOrTheNewOne) {
  for (const char* point : {"import-staged", "import-aside", "import-meta"}) {
    SaveFixture f;
    f.lay_save("old");
    const fs::path src = f.dir / "src";
    lay_source(src, "new");
    // The kill must hit a separate process, so the import runs in a child that shares the files on
    // disk but not the memory. The hook is set in the child alone and needs no reset here. The
    // child leaves through _exit, so it does not run the fixture's cleanup on the shared folder.
    const pid_t pid = ::fork();
    if (pid == 0) {
      set_save_step_hook([point](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      (void)import_save(config_of(f), src.string());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Also proves that the step was reached: with a misspelled step name the child would finish
    // normally and this would fail.
    ASSERT_TRUE(WIFSIGNALED(status)) << point;
    std::string in_place;
    if (fs::exists(f.save())) in_place = launcher_test::read_text(f.save() / "G00" / "HOLVEN.BIN");
    bool aside = false;
    // This walks over the live save folder too, so the flag is also set when the old save never
    // moved. It carries weight in the other two cases, where the old text can only be in the
    // folder set aside.
    for (const auto& e : fs::directory_iterator(f.game)) {
      aside |= fs::exists(e.path() / "account" / f.user / "G00" / "HOLVEN.BIN") &&
               launcher_test::read_text(e.path() / "account" / f.user / "G00" / "HOLVEN.BIN") == "holven old";
    }
    // The save folder may be missing only in the gap between the two moves, and then the old save
    // must exist elsewhere. A mixed or empty save is never accepted.
    EXPECT_TRUE(in_place == "holven old" || in_place == "imported new" || (in_place.empty() && aside)) << point;
    if (in_place == "imported new") {
      EXPECT_TRUE(aside) << point;
    }
    EXPECT_TRUE(fs::exists(f.meta())) << point;
  }
}


// The two failures after the old save has moved: the imported save that
// cannot take its place puts the old one back whole, and a meta file that
// cannot be written leaves the imported save in place and says so.
TEST(ImportSave, AFailureAfterTheMoveAsideKeepsASaveInPlace) {
  struct Case {
    const char* name;
    bool old_save;
    // The lambdas capture nothing, which is what lets them be stored as plain function pointers.
    void (*spoil)(const SaveFixture& f);  // before the import
    const char* hook_at;                   // the step at which the import folder goes, or null
    std::string (*expected)(const SaveFixture& f);
    const char* in_place;
  } cases[] = {
      {"the imported save cannot take its place", true, [](const SaveFixture&) {}, "import-aside",
       [](const SaveFixture&) { return std::string("Could not put the imported save in place ("); }, "holven old"},
      {"its meta file cannot be written", false,
       [](const SaveFixture& f) { write_text(f.meta() / "held", ""); }, nullptr,
       [](const SaveFixture& f) {
         return "The save was copied to " + slash_path_text(f.save()) +
                " but its .meta could not be written. Start the game once to let it create one.";
       },
       "imported new"},
  };
  for (const Case& c : cases) {
    SaveFixture f;
    if (c.old_save) {
      f.lay_save("old");
      write_text(f.account() / (f.user + ".commit"), "");
    }
    // For the second case this puts a file inside the meta path, which turns it into a folder that
    // is not empty, so no meta file can be written there.
    c.spoil(f);
    const fs::path src = f.dir / "src";
    lay_source(src, "new");
    if (c.hook_at) {
      const fs::path account = f.account();
      const std::string copies = f.user + ".import-";
      // Everything is captured by value because the locals of this block are gone by the time the
      // import calls the hook. At the chosen step the staged copy disappears, so the move into
      // place that follows has nothing to move.
      set_save_step_hook([at = std::string(c.hook_at), account, copies](std::string_view point) {
        if (point != at) return;
        for (const auto& e : fs::directory_iterator(account)) {
          if (e.path().filename().string().rfind(copies, 0) == 0) fs::remove_all(e.path());
        }
      });
    }
    auto done = import_save(config_of(f), src.string());
    // Cleared before the first ASSERT, which could leave the test early with the hook still set.
    set_save_step_hook(nullptr);
    ASSERT_FALSE(done.ok()) << c.name;
    // Only the start is compared, because the first message goes on with the reason for the
    // failure in parentheses.
    EXPECT_EQ(done.error().rfind(c.expected(f), 0), 0u) << c.name << ": " << done.error();
    ASSERT_TRUE(fs::exists(f.save() / "G00" / "HOLVEN.BIN")) << c.name;
    EXPECT_EQ(launcher_test::read_text(f.save() / "G00" / "HOLVEN.BIN"), c.in_place) << c.name;
    if (c.old_save) {
      EXPECT_TRUE(done.error().ends_with(". The old save was put back.")) << done.error();
      // The marker beside the old save has to return with it, not just the save folder.
      EXPECT_TRUE(fs::exists(f.account() / (f.user + ".commit"))) << c.name;
      EXPECT_EQ(launcher_test::read_text(f.meta()), emulator_save_id_text(f.user)) << c.name;
    }
    // Whatever the failure, no staging folder or temporary meta file may stay beside the save.
    for (const auto& e : fs::directory_iterator(f.account())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".import-"), std::string::npos) << c.name << ": " << name;
      EXPECT_NE(name, f.user + ".importing") << c.name;
      EXPECT_NE(name, f.user + ".meta.tmp") << c.name;
    }
  }
}

}  // namespace
}  // namespace launcher
