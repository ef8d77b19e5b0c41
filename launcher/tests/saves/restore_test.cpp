/*
 * Restores backups over a changed save and checks what is left on disk after success, refusal,
 * failure part way and a kill. A test usually lays a save, backs it up and lays a different one,
 * then compares hashes of the save folder taken before and after the restore. The step hook lets a
 * test act at named points inside restore_backup, to break something there or to kill the process.
 * The hook and the game process probe are global, so the tests put them back after use.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include "base/child.h"
#include "core/states.h"
#include "handle_fixture.h"
#include "saves/backups.h"
#include "saves/restore.h"
#include "saves/save_folders.h"
#include "save_fixture.h"

namespace launcher {
namespace {

using launcher_test::SaveFixture;
using launcher_test::write_text;
using namespace std::chrono_literals;

// Turns a failed hash into an empty string so that two results can be compared directly. A meta
// path that does not exist is no failure: the hash then covers the save's data alone, which
// several tests use on purpose.
std::string hash_of(const fs::path& dir, const fs::path& meta) {
  auto print = save_hash(dir, meta);
  return print ? print->hash : std::string();
}

// A backup of the save as laid with `tag`, then the save moved on to `now`.
BackupEntry backup_then_change(SaveFixture& f, const std::string& tag, const std::string& now) {
  f.lay_save(tag);
  auto made = make_backup(f.game, "manual", 0ms);
  EXPECT_TRUE(made.ok() && made->entry);
  f.lay_save(now);
  // Comes after lay_save, which writes the meta file too and would overwrite this text. With a
  // meta file unlike the backup's, a test can tell whether it was restored along with the data.
  write_text(f.meta(), "size=1\njournal=1\nowner=1\nattr=now\n");
  return *made->entry;
}

TEST(Restore, PutsTheBackupBackWithItsMetaAndClearsCommitEntries) {
  SaveFixture f;
  const BackupEntry old = backup_then_change(f, "old", "new");
  const fs::path backup = user_backup_dir(f.game, f.user) / old.name;
  write_text(f.account() / (f.user + ".commit"), "");
  write_text(f.account() / (f.user + ".journal.1"), "");
  // A folder with something in it, so clearing it takes a recursive removal.
  fs::create_directories(f.account() / (f.user + ".work.9") / "x");
  // The same suffix under another name has to survive: only entries that begin with this user's
  // name are cleared.
  write_text(f.account() / "other.commit", "");

  // The .commit marker that makes backup_now refuse does not stop a restore, and the safety copy
  // is made in spite of it.
  auto restored = restore_backup(f.game, old.name);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->restored, old);
  ASSERT_TRUE(restored->safety);
  EXPECT_EQ(restored->safety->kind, "before-restore");
  EXPECT_EQ(hash_of(f.save(), f.meta()), old.hash);
  EXPECT_EQ(launcher_test::read_text(f.meta()), launcher_test::read_text(backup / "meta"));
  for (const char* side : {".commit", ".journal.1", ".work.9"}) {
    EXPECT_FALSE(fs::exists(f.account() / (f.user + side))) << side;
  }
  EXPECT_TRUE(fs::exists(f.account() / "other.commit"));
  // Neither the staged copy nor the save that was moved aside may stay behind under its temporary
  // name.
  for (const auto& e : fs::directory_iterator(f.account())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
  }
  // The safety backup holds the save that was replaced.
  const fs::path safety = user_backup_dir(f.game, f.user) / restored->safety->name;
  EXPECT_EQ(launcher_test::read_text(safety / "data" / "G00" / "HOLVEN.BIN"), "holven new");
}

TEST(Restore, WithoutASaveThereIsNoSafetyBackup) {
  SaveFixture f;
  const BackupEntry old = backup_then_change(f, "old", "new");
  // Only the save folder goes, the meta file stays; a meta file alone is not something to back up.
  fs::remove_all(f.save());
  auto restored = restore_backup(f.game, old.name);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_FALSE(restored->safety);
  EXPECT_EQ(hash_of(f.save(), f.meta()), old.hash);
}

TEST(Restore, ABackupWhoseDataChangedOrLostAFileIsRefused) {
  // The first row writes "holven olx" over "holven old", 10 bytes each, so comparing sizes would
  // not notice it. The second leaves two of the three files. Both spoil the backup after its
  // manifest was written, so the hash recorded there no longer fits the data.
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& data);
  } cases[] = {
      {"one file changed, same size", [](const fs::path& d) { write_text(d / "G00" / "HOLVEN.BIN", "holven olx"); }},
      {"one file lost", [](const fs::path& d) { fs::remove(d / "S00" / "WRAEK.BIN"); }},
  };
  for (const Case& c : cases) {
    SaveFixture f;
    const BackupEntry old = backup_then_change(f, "old", "new");
    c.spoil(user_backup_dir(f.game, f.user) / old.name / "data");
    const std::string before = hash_of(f.save(), f.meta());
    auto restored = restore_backup(f.game, old.name);
    ASSERT_FALSE(restored.ok()) << c.name;
    EXPECT_EQ(restored.error(), "The copy of the backup is not complete. Your save was not changed.") << c.name;
    EXPECT_EQ(hash_of(f.save(), f.meta()), before) << c.name;
    // The refusal comes after the safety copy was made, so that copy is in the list although the
    // save was never touched.
    bool safety = false;
    for (const BackupEntry& e : list_backups(f.game, f.user)) safety |= e.kind == "before-restore";
    EXPECT_TRUE(safety) << c.name;
    // The staged copy that failed its check has to be removed again.
    for (const auto& e : fs::directory_iterator(f.account())) {
      EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos) << c.name;
    }
  }
}

TEST(Restore, RefusesWithASentenceAndChangesNothing) {
  set_game_process_probe([] { return false; });  // whatever else runs on this machine
  launcher_test::AppFixture app;
  SaveFixture f;
  write_text(app.settings / "launcher.json", nlohmann::json{{"game_dir", f.game.string()}}.dump());
  const BackupEntry old = backup_then_change(f, "old", "new");
  // A backup of another profile's save filed under this user's folder.
  const fs::path foreign = user_backup_dir(f.game, f.user) / "20200101-000000-manual";
  fs::create_directories(foreign / "data");
  BackupEntry other = old;
  other.name = foreign.filename().string();
  // Only the key sets this entry apart: its name matches its folder and the data folder exists, so
  // the refusal can come only from the comparison of keys.
  other.key = "ffffffffffffffffffffffffffffffff";
  write_text(foreign / "manifest.json", to_json(other).dump());
  // A backup whose data folder is gone.
  const fs::path hollow = user_backup_dir(f.game, f.user) / "20200102-000000-manual";
  BackupEntry hollow_entry = old;
  hollow_entry.name = hollow.filename().string();
  write_text(hollow / "manifest.json", to_json(hollow_entry).dump());

  // The first three names are refused for their form, being empty, starting with a dot or holding
  // a slash. The others are well formed and fail on what the backup folder holds.
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", "That is not a backup name."},
      {".hidden", "That is not a backup name."},
      {"a/b", "That is not a backup name."},
      {"20990101-000000-manual", "That backup does not exist (any more)."},
      {other.name, "That backup belongs to another profile's save."},
      {hollow_entry.name, "That backup is incomplete."},
  };
  const std::string before = hash_of(f.save(), f.meta());
  for (const Case& c : cases) {
    auto answer = app.call("backup_restore", {{"name", c.name}});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_FALSE(answer->resolved) << c.name;
    EXPECT_EQ(answer->value, c.expected) << c.name;
  }
  // A running game is recognised in two ways, tried one at a time. Here the launcher's own play
  // status says so while the probe answers no; further down the status is back to its default and
  // the probe answers yes.
  app.app->play().status.set(GameStatus{"running", std::nullopt, false, {}, ""});
  auto running = app.call("backup_restore", {{"name", old.name}});
  EXPECT_EQ(running->value, "The game is running. Close it first, then restore a backup.");
  app.app->play().status.set(GameStatus{});
  set_game_process_probe([] { return true; });
  EXPECT_EQ(app.call("backup_restore", {{"name", old.name}})->value,
            "The game is running. Close it first, then restore a backup.");
  set_game_process_probe(nullptr);
  // Answers no again, since the restore at the end of this test has to go through.
  set_game_process_probe([] { return false; });
  EXPECT_EQ(hash_of(f.save(), f.meta()), before);
  // All refusals so far happened before a safety copy was made, unlike the one for a damaged
  // backup.
  for (const BackupEntry& e : list_backups(f.game, f.user)) EXPECT_NE(e.kind, "before-restore");

  // A restore is not among the commands an installing update refuses.
  app.app->update()->installing = true;
  auto done = app.call("backup_restore", {{"name", old.name}});
  app.app->update()->installing = false;
  ASSERT_TRUE(done && done->resolved) << done->value;
  EXPECT_EQ(done->value["restored"]["name"], old.name);
  EXPECT_EQ(done->value["safety"]["kind"], "before-restore");
  set_game_process_probe(nullptr);
}

// The two failures whose sentences were once wrong: a safety copy that fails
// said "nothing was changed" twice, and a meta file that could not follow the
// swap went unsaid although the runtime then reads the restored save through
// the replaced save's meta file.
TEST(Restore, AFailedSafetyCopySaysNothingWasChangedOnce) {
  SaveFixture f;
  const BackupEntry old = backup_then_change(f, "old", "new");
  // A link to nothing: the listing passes over it, the copy cannot open it.
  fs::create_symlink(f.dir / "gone", f.save() / "G00" / "LINK.BIN");
  const std::string before = hash_of(f.save(), f.meta());
  auto restored = restore_backup(f.game, old.name);
  ASSERT_FALSE(restored.ok());
  const std::string text = restored.error();
  // The text ends at "into " because a path that differs from run to run follows.
  EXPECT_EQ(text.rfind("Your current progress could not be saved first, so nothing was changed: Cannot copy the save into ", 0),
            0u)
      << text;
  // Lower case throughout, so that a repeat at the start of a sentence, with a capital N, is
  // counted as well.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t said = 0;
  for (std::size_t at = lower.find("nothing was changed"); at != std::string::npos;
       at = lower.find("nothing was changed", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << text;
  EXPECT_EQ(hash_of(f.save(), f.meta()), before);
}

TEST(Restore, AMetaFileThatCannotFollowTheSwapIsReportedAndTheRestoreStands) {
  SaveFixture f;
  const BackupEntry old = backup_then_change(f, "old", "new");
  // Stands for a leftover commit entry, to show that the tidying still runs when the meta file's
  // copy fails.
  write_text(f.account() / (f.user + ".journal.2"), "");
  const std::string meta_before = launcher_test::read_text(f.meta());
  const fs::path backup = user_backup_dir(f.game, f.user) / old.name;
  // The meta file's copy goes through a temporary file beside it; a folder
  // in its place makes the copy fail.
  set_save_step_hook([&](std::string_view at) {
    // At this step the data has already been swapped in, so the failure can no longer call off the
    // restore. write_text creates the folders on the way to the file, which makes the .tmp path a
    // folder.
    if (at == "restore-meta") write_text(fs::path(f.meta().string() + ".tmp") / "in-the-way", "");
  });
  auto restored = restore_backup(f.game, old.name);
  // Cleared before the first ASSERT, which may leave the test: the hook refers to f and must not
  // outlive it.
  set_save_step_hook(nullptr);
  ASSERT_FALSE(restored.ok()) << "the meta file was copied after all";
  EXPECT_EQ(restored.error().rfind("The backup was put in place, but its .meta file could not be copied: ", 0), 0u)
      << restored.error();
  EXPECT_TRUE(restored.error().ends_with(". The save keeps the .meta file it had.")) << restored.error();
  // The save is the backup's, its old meta file stays, and the tidying ran.
  EXPECT_EQ(hash_of(f.save(), f.dir / "none"), hash_of(backup / "data", f.dir / "none"));
  EXPECT_EQ(launcher_test::read_text(f.meta()), meta_before);
  EXPECT_FALSE(fs::exists(f.account() / (f.user + ".journal.2")));
  for (const auto& e : fs::directory_iterator(f.account())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".restoring"), std::string::npos) << name;
  }
}

// The staged copy that cannot take the save's place: the save that was moved
// aside for it comes back whole, with its meta file and commit entries.
TEST(Restore, ABackupThatCannotTakeThePlaceOfTheSavePutsTheSaveBack) {
  SaveFixture f;
  const BackupEntry old = backup_then_change(f, "old", "new");
  write_text(f.account() / (f.user + ".journal.4"), "");
  const std::string before = hash_of(f.save(), f.meta());
  const std::string meta_before = launcher_test::read_text(f.meta());
  // Declared outside the hook because the hook refers to it. What follows the dash in the staged
  // folder's name is not assumed, so the hook searches by this prefix.
  const std::string staged = f.user + ".restore-";
  set_save_step_hook([&](std::string_view at) {
    // The staged copy is complete at this step but not yet in place. Removing it makes the move
    // into the save's place fail after the old save was set aside, which forces the way back.
    if (at != "restore-swapping") return;
    for (const auto& e : fs::directory_iterator(f.account())) {
      if (e.path().filename().string().rfind(staged, 0) == 0) fs::remove_all(e.path());
    }
  });
  auto restored = restore_backup(f.game, old.name);
  set_save_step_hook(nullptr);
  ASSERT_FALSE(restored.ok()) << "the backup was put in place after all";
  EXPECT_EQ(restored.error().rfind("Cannot put the backup in place: ", 0), 0u) << restored.error();
  EXPECT_TRUE(restored.error().ends_with(". Your save was not changed.")) << restored.error();
  EXPECT_EQ(hash_of(f.save(), f.meta()), before);
  EXPECT_EQ(launcher_test::read_text(f.meta()), meta_before);
  // Commit entries are cleared only once the backup is in place, so after a swap that was undone
  // this one is still there.
  EXPECT_TRUE(fs::exists(f.account() / (f.user + ".journal.4")));
  for (const auto& e : fs::directory_iterator(f.account())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".restoring"), std::string::npos) << name;
  }
  // The safety backup made first stays listed.
  bool safety = false;
  for (const BackupEntry& e : list_backups(f.game, f.user)) safety |= e.kind == "before-restore";
  EXPECT_TRUE(safety);
}

// Runs `work` in a child process that is killed at `point`; true when the
// child died there.
template <class F>
bool killed_at(const std::string& point, F work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child alone; after the fork the parent has its own memory and its hook stays as
    // it was. SIGKILL cannot be caught, so no cleanup code runs and the disk stays as it was at
    // that step.
    set_save_step_hook([point](std::string_view at) {
      if (at == point) ::raise(SIGKILL);
    });
    // If the point is never reached, the child leaves through _exit with status 0 and the function
    // returns false. _exit also skips destructors and exit handlers, so the child does not tear
    // down the fixture it shares on disk with the parent.
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WTERMSIG means something only when WIFSIGNALED holds, hence the order.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(Restore, AKillAtAnyStepLeavesTheOldSaveOrTheNewOneNeverAMix) {
  for (const char* point : {"restore-staged", "restore-swapping", "restore-meta"}) {
    SaveFixture f;
    const BackupEntry old = backup_then_change(f, "old", "new");
    write_text(f.account() / (f.user + ".journal.3"), "");
    // Data only, without the meta file: killed at "restore-meta", the save has the backup's data
    // beside the old meta file, and a hash over both would match neither side.
    const std::string current = hash_of(f.save(), f.dir / "none");
    ASSERT_TRUE(killed_at(point, [&] { (void)restore_backup(f.game, old.name); })) << point;
    std::string found;
    // The swap sets the old save aside before the backup takes its name, so a kill can leave no
    // folder under the user's name. The old save must then be found whole under its .replaced-
    // name.
    if (fs::is_directory(f.save())) {
      found = hash_of(f.save(), f.dir / "none");
    } else {
      for (const auto& e : fs::directory_iterator(f.account())) {
        if (e.path().filename().string().find(".replaced-") != std::string::npos) found = hash_of(e.path(), f.dir / "none");
      }
    }
    const fs::path backup = user_backup_dir(f.game, f.user) / old.name;
    const std::string restored = hash_of(backup / "data", f.dir / "none");
    // If no save was found at all, the text is still empty and equals neither hash.
    EXPECT_TRUE(found == current || found == restored) << point;
    // A finished restore runs again cleanly: the leftovers do not stand in its way.
    auto again = restore_backup(f.game, old.name);
    ASSERT_TRUE(again.ok()) << point << ": " << again.error();
    // This time the meta file counts too: the second run has to complete what the killed one left
    // open.
    EXPECT_EQ(hash_of(f.save(), f.meta()), old.hash) << point;
    // The .journal.3 entry laid before the kill must be gone by now, or the save would still count
    // as being written.
    EXPECT_FALSE(save_write_in_progress(f.game / "save", f.user)) << point;
  }
}

}  // namespace
}  // namespace launcher
