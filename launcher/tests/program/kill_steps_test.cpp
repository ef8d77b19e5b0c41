// The launcher's writers of files that matter (launcher.json, brv.ini and
// controls.ini, saves backed up, restored and imported, the self-update and
// the shader archive), killed at every step: each
// case's work runs in a traced child that gets SIGKILL as it enters its
// k-th file-changing call, for k = 1, 2, ... until it finishes. After each
// kill the next start's own clean-up runs, and then the files must hold the
// state before the work or the state after it, whole, with nothing left
// that a later run trips over. A test executable of its own: it forks.
// The shader archive's case is in kill_steps_shaders.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/game_settings.h"
#include "core/config.h"
#include "handle_fixture.h"
#include "saves/import.h"
#include "core/states.h"
#include "fixtures/kill_steps.h"
#include "kill_steps.h"
#include "saves/backups.h"
#include "saves/restore.h"
#include "saves/save_fixture.h"
#include "saves/save_folders.h"
#include "test_util.h"
#include "update/bundle_kit.h"
#include "update/housekeeping.h"
#include "update/installer.h"

namespace {

using namespace kill_steps;
using namespace std::chrono_literals;

// ---- a backup of the save, and a restore of an older one ----

struct Saves {
  // Made anew by each prepare of the backup, restore and import cases. It brings its own game
  // folder, which is why those lambdas mostly ignore `root`.
  std::unique_ptr<launcher_test::SaveFixture> f;
  std::string before_hash, backup_name, restored_hash;
};
// Shared between the parent and the forked child by way of the fork: the child sees what prepare
// stored, but nothing it changes here comes back. The checks therefore read the result from disk.
Saves g_saves;

// Covers the save's data and its meta file in one hash, so a change in either counts. A save that
// cannot be hashed gives "(no save)", which then differs from the recorded hash.
std::string save_state(const launcher_test::SaveFixture& f) {
  auto print = launcher::save_hash(f.save(), f.meta());
  return print ? print->hash : "(no save)";
}

Writer backup_writer() {
  Writer w;
  w.name = "a manual backup";
  w.prepare = [](const fs::path&) {
    g_saves.f = std::make_unique<launcher_test::SaveFixture>();
    g_saves.f->lay_save("one");
    g_saves.before_hash = save_state(*g_saves.f);
  };
  w.work = [](const fs::path&) { return launcher::make_backup(g_saves.f->game, "manual", 0ms).ok() ? 0 : 1; };
  w.restart = [](const fs::path&) {
    launcher::prune_backups(g_saves.f->game, g_saves.f->user, 10);
  };
  w.state = [](const fs::path&) {
    const launcher_test::SaveFixture& f = *g_saves.f;
    // Checked before anything else, because a backup must leave the save alone whether or not it
    // was finished.
    if (save_state(f) != g_saves.before_hash) return std::string("the save changed");
    // An unfinished backup must not be listed at all. So an empty list means "before", and a
    // listed one has to be complete.
    const auto listed = launcher::list_backups(f.game, f.user);
    if (listed.empty()) return std::string("before");
    if (listed.size() > 1) return std::string("two backups");
    const fs::path data = launcher::user_backup_dir(f.game, f.user) / listed[0].name;
    auto print = launcher::save_hash(data / "data", data / "meta");
    // Three hashes must agree: the one computed from the backup's files, the one recorded in its
    // entry, and the save's own from prepare.
    if (!print || print->hash != listed[0].hash || listed[0].hash != g_saves.before_hash)
      return std::string("a listed backup that is not the save");
    return std::string("after");
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    // A staging folder may stay (it is cleared once stale); the next backup must not trip over it.
    const launcher_test::SaveFixture& f = *g_saves.f;
    // Different content from "one", so the next backup has something new to store and must return
    // an entry.
    g_saves.f->lay_save("two");
    auto next = launcher::make_backup(f.game, "manual", 0ms);
    ASSERT_TRUE(next.ok()) << what << ": " << next.error();
    ASSERT_TRUE(next->entry) << what;
    EXPECT_EQ(next->entry->hash, save_state(f)) << what;
  };
  return w;
}

// Backs up "old", lays "new" over it, and restores the backup in the child. The two hashes stored
// by prepare are the only results that state accepts.
Writer restore_writer() {
  Writer w;
  w.name = "a restore";
  w.prepare = [](const fs::path&) {
    g_saves.f = std::make_unique<launcher_test::SaveFixture>();
    launcher_test::SaveFixture& f = *g_saves.f;
    f.lay_save("old");
    auto made = launcher::make_backup(f.game, "manual", 0ms);
    ASSERT_TRUE(made.ok() && made->entry);
    g_saves.backup_name = made->entry->name;
    g_saves.restored_hash = made->entry->hash;
    f.lay_save("new");
    // Gives the current save a meta file of its own, so a restore that changed the data but not
    // the meta, or the reverse, would match neither hash.
    write_text(f.meta(), "size=1\njournal=1\nowner=1\nattr=now\n");
    // Taken last, once both the data and the meta of the current save are in place.
    g_saves.before_hash = save_state(f);
  };
  w.work = [](const fs::path&) { return launcher::restore_backup(g_saves.f->game, g_saves.backup_name).ok() ? 0 : 1; };
  // Runs before state is read, so a restore cut off in the middle may be finished or rolled back
  // here; either end is accepted.
  w.restart = [](const fs::path&) { launcher::settle_interrupted_restore(g_saves.f->game); };
  w.state = [](const fs::path&) {
    const std::string now = save_state(*g_saves.f);
    if (now == g_saves.before_hash) return std::string("before");
    if (now == g_saves.restored_hash) return std::string("after");
    return "a save that is neither (" + now + ")";
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    const launcher_test::SaveFixture& f = *g_saves.f;
    // Parts of the names a restore uses for its work in the account folder; none may remain once
    // the restart step has run.
    for (const char* part : {".restore-", ".replaced-", ".restoring"})
      EXPECT_TRUE(names_with(f.account(), part).empty()) << what << ": " << part << " left";
    // The next restore goes through.
    auto again = launcher::restore_backup(f.game, g_saves.backup_name);
    // The error is asked for only when the call failed.
    EXPECT_TRUE(again.ok()) << what << ": " << (again.ok() ? "" : again.error());
    EXPECT_EQ(save_state(f), g_saves.restored_hash) << what;
  };
  return w;
}

// ---- launcher.json, and brv.ini and controls.ini as the launcher edits them ----

std::unique_ptr<launcher_test::AppFixture> g_json_app;
struct Files {
  std::vector<fs::path> targets;  // under the root
  // The text of all targets together, as targets_text gives it, before the work and after a full
  // run of it.
  std::string before, after;
};
// One set for all the file writers, which run in turn; `targets` tells which of them the texts
// belong to.
Files g_files;

std::string targets_text(const fs::path& root) {
  std::string out;
  for (const fs::path& t : g_files.targets) {
    out += t.string() + (fs::exists(root / t) ? "=" + read_text(root / t) : " absent") + "\n";
  }
  return out;
}

// A writer of whole files: the targets hold the text before the work or the
// text after it, and the next write leaves no temporary file beside them.
Writer file_writer(const char* name, std::vector<fs::path> targets, std::function<void(const fs::path& root)> lay,
                   std::function<int(const fs::path& root)> write) {
  Writer w;
  w.name = name;
  // The lambdas hold copies of the arguments, because the Writer is used long after this function
  // has returned.
  w.prepare = [targets, lay, write](const fs::path& root) {
    // What the work makes of the world, once a writer, from a world laid the same way.
    if (g_files.targets != targets) {
      // Reached once per writer, as long as writers that follow each other have different targets;
      // two in a row with the same ones would share a single "after" text.
      g_files.targets = targets;
      fs::remove_all(root);
      lay(root);
      // Runs in the parent and is not killed, so its outcome is the finished state to compare
      // with.
      ASSERT_EQ(write(root), 0);
      g_files.after = targets_text(root);
    }
    // Wipes the world again, since the trial write above has already changed it.
    fs::remove_all(root);
    lay(root);
    g_files.before = targets_text(root);
  };
  w.work = write;
  // Nothing to clean up by default; the launcher.json and pair writers put their own step here.
  w.restart = [](const fs::path&) {};
  w.state = [](const fs::path& root) {
    const std::string now = targets_text(root);
    if (now == g_files.before) return std::string("before");
    if (now == g_files.after) return std::string("after");
    return "files that are neither:\n" + now;
  };
  w.leftovers = [write](const fs::path& root, const std::string& what) {
    // Writes over whatever the kill left, in the parent, and must reach the full "after" text from
    // either state.
    ASSERT_EQ(write(root), 0) << what << ": the next write";
    EXPECT_EQ(targets_text(root), g_files.after) << what;
    for (const fs::path& t : g_files.targets) {
      EXPECT_EQ(names_with((root / t).parent_path(), ".tmp"), std::vector<std::string>{}) << what;
    }
  };
  return w;
}

Writer launcher_json_writer() {
  Writer w = file_writer(
      "launcher.json", {"settings/launcher.json"},
      [](const fs::path& root) {
        // A new fixture for each run, pointed at the world's settings folder before the first
        // write so that the file under test is the one in `targets`.
        g_json_app = std::make_unique<launcher_test::AppFixture>();
        g_json_app->settings = root / "settings";
        launcher::Config c;
        c.game_dir = "/first/game";
        ASSERT_TRUE(launcher::write_launcher_config(*g_json_app->app, c));
      },
      [](const fs::path&) {
        launcher::Config c;
        c.game_dir = "/second/game";
        c.channel = "testing";
        return launcher::write_launcher_config(*g_json_app->app, c).ok() ? 0 : 1;
      });
  // The next start reads the file, and moves it aside when it is damaged.
  w.restart = [](const fs::path& root) { (void)launcher::keep_damaged_launcher_config(root / "settings"); };
  return w;
}

// Each file on its own: an edit of both writes one after the other.
Writer settings_file_writer(const char* name, std::vector<launcher::Edit> edits) {
  std::vector<fs::path> targets;
  // Walks the files, not the edits, so each file is listed at most once and brv.ini comes first.
  // Two edits of brv.ini give the single target game/brv.ini.
  for (const char* file : {"brv.ini", "controls.ini"}) {
    for (const launcher::Edit& e : edits) {
      // Compares two yes-or-no answers: a "brv" edit belongs to brv.ini, and an edit with another
      // name counts for controls.ini.
      if ((e.file == "brv") == (std::string_view(file) == "brv.ini")) {
        targets.push_back(fs::path("game") / file);
        break;
      }
    }
  }
  return file_writer(
      name, targets,
      [](const fs::path& root) {
        // Both files are laid even when just one is a target; the other is not part of the
        // comparison.
        fs::create_directories(root / "game");
        write_text(root / "game" / "brv.ini", "[log]\nlevel = info\n");
        write_text(root / "game" / "controls.ini", "[keyboard]\r\njump = Space\r\n");
      },
      [edits](const fs::path& root) { return launcher::write_settings_files(root / "game", edits).ok() ? 0 : 1; });
}

// Both files in one write: the pair as it was or as edited, never one of
// each, once the next start has settled it.
Writer settings_pair_writer() {
  Writer w = settings_file_writer("brv.ini and controls.ini together",
                                  {{"brv", "log", "level", "debug"}, {"controls", "keyboard", "jump", "J"}});
  w.name = "brv.ini and controls.ini together";
  // Has to settle the pair before state looks. With both files as targets, an edited brv.ini
  // beside an old controls.ini matches neither text.
  w.restart = [](const fs::path& root) { ASSERT_TRUE(launcher::settle_settings_pair(root / "game")); };
  // Copied before the member is replaced, so the new function can still run the common checks
  // first.
  const auto file_leftovers = w.leftovers;
  w.leftovers = [file_leftovers](const fs::path& root, const std::string& what) {
    file_leftovers(root, what);
    // Neither the settled kill nor the follow-up write may leave this file in the game folder.
    EXPECT_FALSE(fs::exists(root / "game" / "settings.commit")) << what;
  };
  return w;
}

// ---- a save imported over the current one ----

struct Import {
  fs::path source;
  // Hashes of the save data alone, before the import and of the source it brings in.
  std::string old_hash, imported_hash;
};
Import g_import;

// Points the hash at a meta path that these folders do not have, so just the data counts. An
// imported save can then be compared with its source, which has no meta file.
std::string data_hash(const fs::path& dir) {
  auto print = launcher::save_hash(dir, dir / "no-meta");
  return print ? print->hash : "(none)";
}

Writer import_writer() {
  Writer w;
  w.name = "a save import";
  w.prepare = [](const fs::path& root) {
    fs::remove_all(root);
    g_saves.f = std::make_unique<launcher_test::SaveFixture>();
    launcher_test::SaveFixture& f = *g_saves.f;
    f.lay_save("old");
    fs::remove(f.meta());  // the import then owes one
    // A file that belongs to the old save. Whether it is still in the account folder helps to tell
    // which save is in place.
    write_text(f.account() / (f.user + ".journal.1"), "j");
    // The source lies under `root`, which is why prepare clears that folder first.
    g_import.source = root / "source";
    write_text(g_import.source / "G00" / "HOLVEN.BIN", "imported holven");
    write_text(g_import.source / "S00" / "WRAEK.BIN", "imported wraek");
    g_import.old_hash = data_hash(f.save());
    g_import.imported_hash = data_hash(g_import.source);
  };
  w.work = [](const fs::path&) {
    launcher::Config c;
    c.game_dir = g_saves.f->game.string();
    return launcher::import_save(c, g_import.source.string()).ok() ? 0 : 1;
  };
  w.restart = [](const fs::path&) { launcher::settle_interrupted_import(g_saves.f->game); };
  w.state = [](const fs::path&) {
    const launcher_test::SaveFixture& f = *g_saves.f;
    const std::string now = data_hash(f.save());
    const bool journal = fs::exists(f.account() / (f.user + ".journal.1"));
    // Data, journal and meta have to change together. "before" is the old data with its journal
    // and no meta; "after" is the imported data with no journal and a meta file. Imported data
    // with the old journal beside it is a failure.
    if (now == g_import.old_hash && journal && !fs::exists(f.meta())) return std::string("before");
    if (now == g_import.imported_hash && !journal && launcher::is_file(f.meta())) return std::string("after");
    return "a save that is neither (" + now + (journal ? ", its journal in place" : "") +
           (fs::exists(f.meta()) ? ", a meta file" : "") + ")";
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    const launcher_test::SaveFixture& f = *g_saves.f;
    for (const char* part : {".import-", ".importing", ".meta.tmp"})
      EXPECT_TRUE(names_with(f.account(), part).empty()) << what << ": " << part << " left";
    // The old save is in one place only: in the account folder, or aside.
    const std::vector<std::string> aside = names_with(f.game, "save.before-");
    // The journal's place shows which state the run ended in: in the account folder the old save
    // never left, otherwise exactly one aside folder must hold it.
    if (fs::exists(f.account() / (f.user + ".journal.1"))) {
      EXPECT_TRUE(aside.empty()) << what << ": an aside folder beside the old save";
    } else {
      ASSERT_EQ(aside.size(), 1u) << what;
      // The old save must be whole where it was put aside, not merely present.
      EXPECT_EQ(data_hash(f.game / aside[0] / "account" / f.user), g_import.old_hash) << what;
    }
    // The next import goes through.
    launcher::Config c;
    c.game_dir = f.game.string();
    // Runs last, because it replaces the save that the checks above have just looked at.
    auto again = launcher::import_save(c, g_import.source.string());
    EXPECT_TRUE(again.ok()) << what << ": " << (again.ok() ? "" : again.error());
    EXPECT_EQ(data_hash(f.save()), g_import.imported_hash) << what;
  };
  return w;
}

// ---- the self-update's swap and commit ----

struct Bundles {
  // Paths set by prepare and used by the other steps; `staged` lies inside `folder`, so removing
  // the update folder takes the staged copy with it.
  fs::path base, app, folder, staged, game;
  // Full listings of both bundles, taken before the work moves anything.
  std::string old_tree, new_tree;
};
Bundles g_bundles;

Writer update_writer() {
  Writer w;
  w.name = "the self-update's swap";
  w.prepare = [](const fs::path& root) {
    Bundles& b = g_bundles;
    b.base = root / "Applications";
    b.app = b.base / "Korvane.app";
    b.folder = b.base / ".update";
    b.staged = b.folder / "staged/Korvane-1.2.3/Korvane.app";
    b.game = root / "updgame";
    // Clears only this case's two folders, and `base` includes the update folder with all that an
    // earlier kill left there.
    fs::remove_all(b.base);
    fs::remove_all(b.game);
    fs::create_directories(b.game);
    update_test::make_bundle(b.app, "old");
    // One file exists only in the old bundle and one only in the new, so a mixture of the two
    // trees equals neither listing.
    write_text(b.app / "Contents/Resources/only-old.txt", "old file");
    update_test::make_bundle(b.staged, "new");
    write_text(b.staged / "Contents/Resources/only-new.txt", "new file");
    b.old_tree = tree_text(b.app);
    b.new_tree = tree_text(b.staged);
  };
  // Each failure has its own exit code, 2 for the lock and 3 for the swap, and the check on the
  // unkilled run prints it.
  w.work = [](const fs::path&) {
    Bundles& b = g_bundles;
    // Held until the function returns, so the swap and the commit both happen under the lock.
    auto lock = launcher::take_update_lock(b.folder / "lock");
    if (!lock) return 2;
    auto journal = launcher::apply_update(b.staged, b.app, b.folder, *lock, {});
    if (!journal) return 3;
    launcher::commit_apply(*journal);
    return 0;
  };
  // Plays the next start through the launcher's own housekeeping, with the pause cut to 5 ms to
  // keep the many runs short.
  w.restart = [](const fs::path&) {
    launcher::set_housekeeping_pause(5ms);
    auto state = std::make_shared<launcher::UpdateState>();
    state->housekeeping = true;
    launcher::startup_housekeeping(g_bundles.app, g_bundles.base, g_bundles.game, state);
  };
  w.state = [](const fs::path&) {
    // A missing bundle reads as "(none)" and so fails, since there must be a whole launcher at
    // this path after every kill.
    const std::string now = tree_text(g_bundles.app);
    if (now == g_bundles.old_tree) return std::string("before");
    if (now == g_bundles.new_tree) return std::string("after");
    return "a launcher that is neither:\n" + now;
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    // symlink_status does not follow links, so a dangling link left under the old copy's name is
    // found too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcher::old_copy_of(g_bundles.app)))) << what;
    // The whole folder has to go, with the lock, the journal and the staged copy that were in it.
    EXPECT_FALSE(fs::exists(g_bundles.folder)) << what;
  };
  return w;
}

// For each run the world is prepared, the work is done in a child, and the parent then restarts,
// reads the state and checks for leftovers. Run number 0 is the one that is not killed.
TEST(KillSteps, EachWriterKilledAtEveryStepLeavesTheOldStateOrTheNewOneWhole) {
  launcher_test::TempDir dir;
  const Writer writers[] = {archive_writer(),        backup_writer(),         restore_writer(), update_writer(),
                            launcher_json_writer(),
                            settings_file_writer("brv.ini", {{"brv", "log", "level", "debug"}, {"brv", "gfx", "vsync", "0"}}),
                            settings_file_writer("controls.ini", {{"controls", "keyboard", "jump", "J"}}),
                            settings_pair_writer(),
                            import_writer()};
  for (const Writer& w : writers) {
    int before = 0, after = 0;
    // All writers use the same root one after the other, so each prepare must clear whatever it
    // relies on.
    const fs::path root = dir.path() / "world";
    const long steps = fixtures::kill_at_every_step(
        [&] { w.prepare(root); },
        [&] { return w.work(root); },
        [&](long k, const fixtures::KillRun& run) {
          const std::string what = std::string(w.name) + (k ? ", killed at step " + std::to_string(k) : ", unkilled");
          // Returns from this lambda alone: the remaining checks are dropped for this run, as a
          // child that hung tells nothing about the files.
          ASSERT_FALSE(run.timed_out) << what;
          if (k == 0) {
            EXPECT_TRUE(run.finished && run.code == 0) << what << " failed (" << run.code << ")";
          }
          // Comes before state because the promise is about what the next start finds after its
          // clean-up, not about the moment of the kill.
          w.restart(root);
          const std::string state = w.state(root);
          if (state == "before") {
            ++before;
          } else if (state == "after") {
            ++after;
          } else {
            ADD_FAILURE() << what << ": " << state;
          }
          // A finished run has to show the new state; "before" would mean that the work reported
          // success without doing anything.
          if (k == 0) {
            EXPECT_EQ(state, "after") << what;
          }
          // Must stay last: several writers do another write here, which would hide the state the
          // kill left.
          w.leftovers(root, what);
        });
    std::printf("%s: %ld kill points, %d left the state before, %d the state after\n", w.name, steps, before, after);
    // Guards against a table that passes without testing: there must be at least three kill
    // points, at least one run that ended in the old state and at least one in the new.
    EXPECT_GE(steps, 3) << w.name;
    EXPECT_GT(before, 0) << w.name;
    EXPECT_GE(after, 1) << w.name;
  }
}

}  // namespace
