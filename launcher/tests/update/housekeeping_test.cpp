// Start-up housekeeping after updates that ended at any point, the put-back
// of an unfinished apply, and the rollback backups of a step back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "base/fsutil.h"
#include "bundle_kit.h"
#include "core/states.h"
#include "test_util.h"
#include "update/housekeeping.h"
#include "update/installer.h"

namespace {

using namespace update_test;
using launcher_test::read_text;
using launcher_test::TempDir;
using launcher_test::write_text;
namespace fs = std::filesystem;

// Lays out throwaway application and game folders in the states an update can leave behind, runs
// the launcher's housekeeping, swap and backup code on them and checks what remains on disk.
// Places holds the folders and the shared state; it shortens the process-wide retry pause while it
// lives and sets 250 ms again at its end. Old and new bundles are told apart by the version text
// in Info.plist. Lock holders in other processes and crashes are played by forked children. Seams
// set in the test process are global too and must be reset before the next test.
struct Places {
  // Declared first because the paths below are initialised from it; for the same reason it is
  // destroyed last.
  TempDir dir;
  fs::path base = dir.path() / "Applications";
  fs::path app = base / "Korvane.app";
  fs::path folder = base / ".update";
  fs::path game = dir.path() / "game";
  std::shared_ptr<launcher::UpdateState> state = std::make_shared<launcher::UpdateState>();

  Places() {
    fs::create_directories(base);
    fs::create_directories(game);
    launcher::set_housekeeping_pause(std::chrono::milliseconds(5));
  }
  ~Places() { launcher::set_housekeeping_pause(std::chrono::milliseconds(250)); }

  // The flag is raised first, so finding it clear afterwards shows that the call lowered it. The
  // checks can follow at once because the work is done by the time the call returns.
  void run() {
    state->housekeeping = true;
    launcher::startup_housekeeping(app, base, game, state);
    EXPECT_FALSE(state->housekeeping.load());
  }
  fs::path old_copy() const { return base / "Korvane.app.old"; }
};

TEST(Housekeeping, LeavesExactlyOneLauncherWhateverTheEarlierUpdateLeft) {
  struct Case {
    const char* name;
    // What is on disk before the run; staged also brings a partly downloaded zip.
    bool app, old_copy, marker, staged;
    const char* expect_version;  // at the app path afterwards
  };
  // In the last case the app path is empty and the old copy is the only bundle that was ever in
  // use. It must come back as "old", even though a staged new bundle lies ready.
  const Case cases[] = {
      {"nothing left", true, false, false, false, "old"},
      {"download interrupted", true, false, false, true, "old"},
      {"finished, old copy left", true, true, false, false, "new"},
      {"swap done, marker left", true, true, true, false, "new"},
      {"stopped between the two moves", false, true, true, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    // Where the new build is in place, the app path holds "new".
    const bool swapped = c.app && c.old_copy;
    if (c.app) make_bundle(p.app, swapped ? "new" : "old");
    if (c.old_copy) make_bundle(p.old_copy(), "old");
    if (c.marker || c.staged) fs::create_directories(p.folder);
    if (c.marker) write_text(p.folder / "applying", "");
    if (c.staged) {
      make_bundle(p.folder / "staged/Korvane-1.2.3/Korvane.app", "new");
      write_text(p.folder / "Korvane-1.2.3-macos-arm64.zip", "partial");
    }
    // What an install left of this platform's runtime library; another
    // platform's name is none of its business.
    write_text(p.game / "libbrv_rt.so.old", "stale");
    write_text(p.game / "libbrv_rt.dylib.old", "kept");
    p.run();
    EXPECT_EQ(bundle_version(p.app), c.expect_version);
    // symlink_status looks at the entry itself, so even a link that points nowhere would count as
    // something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.old_copy())));
    EXPECT_FALSE(fs::exists(p.folder));
    EXPECT_FALSE(fs::exists(p.game / "libbrv_rt.so.old"));
    EXPECT_TRUE(fs::exists(p.game / "libbrv_rt.dylib.old"));
  }
}

TEST(Housekeeping, PutBackMovesFilesOnlyIntoFoldersThatExist) {
  Places p;
  make_bundle(p.app, "new");
  write_text(p.folder / "applying", "");
  // Paths under backup mirror those under the base folder. make_bundle created Contents/MacOS, so
  // x has somewhere to go, while Contents/Gone does not exist.
  write_text(p.folder / "backup/Korvane.app/Contents/MacOS/x", "kept");
  write_text(p.folder / "backup/Korvane.app/Contents/Gone/y", "lost");
  // The result counts the files that could not be moved: x goes back, y does not, which makes 1.
  EXPECT_EQ(launcher::put_back_backup(p.base, p.folder), 1u);
  EXPECT_EQ(read_text(p.app / "Contents/MacOS/x"), "kept");
  EXPECT_FALSE(fs::exists(p.base / "Korvane.app/Contents/Gone"));

  // With a failure the update folder stays for the next start.
  p.run();
  // Both the file and the marker have to survive, because the next run needs them to try again.
  EXPECT_TRUE(fs::exists(p.folder / "backup/Korvane.app/Contents/Gone/y"));
  EXPECT_TRUE(fs::exists(p.folder / "applying"));

  // With the missing folder in place the retry succeeds, and only then may the update folder go.
  fs::create_directories(p.app / "Contents/Gone");
  p.run();
  EXPECT_EQ(read_text(p.app / "Contents/Gone/y"), "lost");
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_EQ(launcher::put_back_backup(p.base, p.folder), 0u);  // no backup: nothing to move
}

TEST(Housekeeping, ALockHeldElsewhereIsWaitedForThenLeftAlone) {
  Places p;
  make_bundle(p.app, "new");
  make_bundle(p.old_copy(), "old");
  write_text(p.folder / "Korvane.zip", "partial");
  {
    // The constructor returns only after the child has tried to take the lock and reported back,
    // so the run below does not race with it. Writing the zip has already created the folder in
    // which the child opens the lock file.
    ForeignLock held(p.folder / "lock");
    const auto began = std::chrono::steady_clock::now();
    p.run();
    // 40 pauses of 5 ms make 200 ms, so a shorter run would mean that housekeeping gave up without
    // waiting its turn.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(40 * 5));
    EXPECT_TRUE(fs::exists(p.folder / "Korvane.zip"));
    // The old copy goes even so: the new launcher is in place.
    EXPECT_FALSE(fs::exists(p.old_copy()));
  }
  // The old process lets go a moment after starting the new one.
  make_bundle(p.old_copy(), "old");
  // With 50 ms a pause, the same 40 pauses last 2 seconds, well beyond the 300 ms after which the
  // lock is let go.
  launcher::set_housekeeping_pause(std::chrono::milliseconds(50));
  ForeignLock briefly(p.folder / "lock");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    briefly.release();
  });
  p.run();
  // The thread uses briefly by reference, so it has to end before that object goes out of scope.
  release.join();
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_FALSE(fs::exists(p.old_copy()));
  EXPECT_EQ(bundle_version(p.app), "new");
}

// An update can only run once the housekeeping flag is clear, so a
// housekeeping that fails halfway must clear it too.
TEST(Housekeeping, AThrowHalfwayStillClearsTheFlag) {
  Places p;
  make_bundle(p.app, "new");
  launcher::UpdateSeams seams;
  // The launcher calls this hook with the name of each step it reaches. Throwing from it stands
  // for a failure at that very point, after the lock was probed and before the work is complete.
  seams.step_point = [](std::string_view at) {
    if (at == "housekeeping lock probed") throw std::runtime_error("no memory");
  };
  launcher::set_update_seams(std::move(seams));
  p.state->housekeeping = true;
  EXPECT_NO_THROW(launcher::startup_housekeeping(p.app, p.base, p.game, p.state));
  // The seams belong to the whole process; left in place, this one would throw in later tests as
  // well.
  launcher::reset_update_seams();
  EXPECT_FALSE(p.state->housekeeping.load());
}

// A probe that finds the lock free must not make a window that takes it at
// that moment think another window is updating.
TEST(UpdateLock, ProbesNeverMakeATakingFail) {
  Places p;
  fs::create_directories(p.folder);
  const fs::path lock = p.folder / "lock";
  { auto first = launcher::take_update_lock(lock); ASSERT_TRUE(first) << first.error(); }
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop.load()) (void)launcher::update_lock_held(lock);
  });
  // Failures are counted and not asserted inside the loop: an early return would destroy the
  // prober thread while it is still joinable, which ends the process.
  int failed = 0;
  std::string first_error;
  for (int i = 0; i < 20000; ++i) {
    auto taken = launcher::take_update_lock(lock);
    if (!taken) {
      if (failed++ == 0) first_error = taken.error();
      continue;
    }
    // The lock object dies at the end of each round. A second taking fails while one is held, as
    // checked further down, so the next round also shows that the lock was released.
    EXPECT_TRUE(taken->held());
  }
  stop = true;
  prober.join();
  EXPECT_EQ(failed, 0) << "first: " << first_error;
  // Still a real guard: held while taken, free once closed.
  auto held = launcher::take_update_lock(lock);
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  // The child answers through its exit code, 0 for held, and leaves by _exit so that it never runs
  // the rest of the test program.
  if (child == 0) ::_exit(launcher::update_lock_held(lock) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process sees it held";
  // The lock also refuses a second taker within the process that holds it.
  EXPECT_FALSE(launcher::take_update_lock(lock));
  held->close();
  EXPECT_FALSE(launcher::update_lock_held(lock));
}

// A crash at every step of the swap and the commit: the next start leaves
// exactly one launcher at the app path.
// The swap starts by writing its marker; when that fails nothing moves.
TEST(Housekeeping, AMarkerThatCannotBeWrittenLeavesBothBundlesWhereTheyAre) {
  Places p;
  make_bundle(p.app, "old");
  const fs::path staged = p.folder / "staged/Korvane-1.2.3/Korvane.app";
  make_bundle(staged, "new");
  fs::create_directories(p.folder / "applying");  // a folder where the marker file goes
  auto lock = launcher::take_update_lock(p.folder / "lock");
  ASSERT_TRUE(lock) << lock.error();
  auto journal = launcher::apply_update(staged, p.app, p.folder, *lock, {});
  ASSERT_FALSE(journal) << "the swap went ahead";
  // The sentence carries the system's text for EISDIR, the error of opening a folder for writing.
  EXPECT_EQ(journal.error(), "Could not write in the update folder: " + launcher::errno_text(EISDIR) +
                                 ". Nothing was changed.");
  EXPECT_EQ(bundle_version(p.app), "old");
  EXPECT_EQ(bundle_version(staged), "new");
}

TEST(Housekeeping, ACrashAtAnyStepOfTheSwapLeavesOneLauncher) {
  // These names must match what the launcher passes to step_point. A name that never comes up lets
  // the child run to the end and exit with 4, which fails the check on its exit code.
  const char* points[] = {"marker written", "old moved aside", "new moved in", "marker removed", "lock released",
                          "update folder removed"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    Places p;
    make_bundle(p.app, "old");
    const fs::path staged = p.folder / "staged/Korvane-1.2.3/Korvane.app";
    make_bundle(staged, "new");
    // The swap runs in a child so that _exit can cut it off without destructors or clean-up, as a
    // crash would. The seams set there vanish with the child.
    const pid_t child = ::fork();
    if (child == 0) {
      launcher::UpdateSeams seams;
      seams.step_point = [point](std::string_view at) {
        if (at == point) ::_exit(0);
      };
      launcher::set_update_seams(std::move(seams));
      auto lock = launcher::take_update_lock(p.folder / "lock");
      if (!lock) ::_exit(2);
      auto journal = launcher::apply_update(staged, p.app, p.folder, *lock, {});
      if (!journal) ::_exit(3);
      launcher::commit_apply(*journal);
      ::_exit(4);  // every point ends the child before this
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means the child stopped at the chosen step; 2 means it got no lock, 3 that the swap was
    // refused and 4 that the step was never reached.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    p.run();
    const std::string version = bundle_version(p.app);
    EXPECT_TRUE(version == "old" || version == "new") << "no launcher at the app path";
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.old_copy())));
    EXPECT_FALSE(fs::exists(p.folder));
    // Before the new bundle moved in, the old launcher is back.
    if (std::string_view(point) == "marker written" || std::string_view(point) == "old moved aside") {
      // After "marker written" the old bundle is still at the app path; after "old moved aside" it
      // exists only as the .old copy and has to be moved back.
      EXPECT_EQ(version, "old");
    } else {
      EXPECT_EQ(version, "new");
    }
  }
}

TEST(RollbackBackup, CopiesSaveAndSettingsUnderACleanedName) {
  Places p;
  const fs::path config = p.dir.path() / "settings";
  write_text(p.game / "save/account/u1/file.bin", "save");
  write_text(p.game / "brv.ini", "[net]\nmode = lan\n");
  write_text(p.game / "profiles.json", "{}");
  write_text(config / "launcher.json", "{\"channel\":\"\"}");
  // An empty result means success. In the folder name the space and both brackets each become an
  // underscore, so "0.7.4 (hotfix)" turns into "0.7.4__hotfix_".
  ASSERT_EQ(launcher::make_rollback_backup(true, p.game, config, "0.7.4 (hotfix)"), std::nullopt);
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(p.game / "rollback-backups")) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  const std::string name = made[0].filename().string();
  EXPECT_TRUE(name.ends_with("-before-0.7.4__hotfix_")) << name;
  // The time stamp changes with each run, so only its length is compared, through a sample stamp
  // of the same form.
  EXPECT_EQ(name.size(), std::string("20261216-101010-before-0.7.4__hotfix_").size()) << name;
  EXPECT_EQ(read_text(made[0] / "save/account/u1/file.bin"), "save");
  EXPECT_EQ(read_text(made[0] / "brv.ini"), "[net]\nmode = lan\n");
  EXPECT_EQ(read_text(made[0] / "profiles.json"), "{}");
  EXPECT_EQ(read_text(made[0] / "launcher.json"), "{\"channel\":\"\"}");
  // The game folder has no controls.ini here, and the backup succeeds without one.
  EXPECT_FALSE(fs::exists(made[0] / "controls.ini"));
  EXPECT_EQ(read_text(made[0] / "README.txt"),
            "A copy of your save folder and settings, made by the launcher just before it installed the older "
            "build 0.7.4 (hotfix).\r\nTo go back to this state, close the game and the launcher and copy these "
            "files back over the ones in the game folder.\r\n");
  // The slash gives one underscore, and the two bytes C3 A9, a single character in UTF-8, give one
  // more and not two.
  EXPECT_EQ(launcher::rollback_folder_name("T", "v1.0/\xC3\xA9x"), "T-before-v1.0__x");

  // With false as the first argument no backup is made, and that is not an error, so the count
  // stays at one.
  EXPECT_EQ(launcher::make_rollback_backup(false, p.game, config, "0.1.0"), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(p.game / "rollback-backups"), fs::directory_iterator()), 1);
}

TEST(RollbackBackup, AnAbsoluteSaveRootIsCopiedAndOnlyThreeBackupsStay) {
  Places p;
  const fs::path elsewhere = p.dir.path() / "elsewhere/saves";
  write_text(elsewhere / "account/u1/f", "far");
  write_text(p.game / "brv.ini", "[fs]\nsave_dir = \"" + elsewhere.string() + "\"\n");
  const fs::path root = p.game / "rollback-backups";
  // The names begin with their date and so sort by age. The new backup makes four, one above the
  // limit, and "a" is the oldest.
  for (const char* old : {"20000101-000000-before-a", "20000102-000000-before-b", "20000103-000000-before-c"}) {
    fs::create_directories(root / old);
  }
  // This sorts before the backups but is not one of them, so it must be neither deleted nor
  // counted.
  write_text(root / "00000000-notes.txt", "the user's");
  ASSERT_EQ(launcher::make_rollback_backup(true, p.game, p.dir.path() / "none", "0.9.0"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "00000000-notes.txt");
  EXPECT_EQ(names[1], "20000102-000000-before-b");
  EXPECT_EQ(names[2], "20000103-000000-before-c");
  // The new stamp sorts after those from 2000, so the new folder is last. Its copy lies under
  // save, although the source folder has another name and place.
  EXPECT_EQ(read_text(root / names[3] / "save/account/u1/f"), "far");
}

TEST(RollbackBackup, AFailedCopyLeavesNoPartialFolder) {
  Places p;
  write_text(p.game / "save/account/u1/f", "x");
  // A plain file where the backup folder belongs makes creating that folder fail.
  write_text(p.game / "rollback-backups", "a file in the way");
  const auto problem = launcher::make_rollback_backup(true, p.game, p.dir.path(), "0.9.0");
  ASSERT_TRUE(problem);
  // The text between these two parts is the reason for the failure, which may differ between
  // systems, so only the ends are compared.
  EXPECT_TRUE(problem->starts_with("Your saves and settings could not be copied first (")) << *problem;
  EXPECT_TRUE(problem->ends_with("), so nothing was changed.")) << *problem;
  EXPECT_EQ(read_text(p.game / "rollback-backups"), "a file in the way");
}

}  // namespace
