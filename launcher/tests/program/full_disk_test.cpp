// The launcher's files that matter on a full disk and in a read-only folder:
// launcher.json, brv.ini, controls.ini, the shader archive and the storage
// record, save backups and a restore of one, problem reports and the self-update's undo journal.
// Each is first written with room, then written again with none: the write
// fails with a sentence that names the file, the earlier file stays whole,
// nothing is left behind, and with room again the same write goes through.
// Each case gets a small tmpfs of its own, mounted and removed here. The
// shader cases are in full_disk_shaders.cpp.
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
#include "base/paths.h"
#include "base/game_settings.h"
#include "core/config.h"
#include "fixtures/small_fs.h"
#include "full_disk.h"
#include "handle_fixture.h"
#include "report/report.h"
#include "saves/backups.h"
#include "saves/restore.h"
#include "saves/save_fixture.h"
#include "update/bundle_kit.h"
#include "update/installer.h"

namespace {

using namespace full_disk;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher_test::read_text;
using launcher_test::write_text;

// Every file under `dir` with its bytes, the small file system's fillers left out.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  // A sorted map, so two snapshots compare equal with == whatever order the directory walk gives.
  std::map<std::string, std::string> out;
  // With an error code the walk does not throw: a folder that cannot be opened gives an empty map,
  // and an error midway ends the loop with what was read so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // rfind with position 0 tests for a prefix, so only names at the top of `dir` are left out;
    // "game/.filler-1" would be kept.
    if (rel.rfind(".filler-", 0) == 0 || rel.rfind(".name-", 0) == 0) continue;
    // Folders get an entry too, so an empty folder left by a failed write shows up as a
    // difference.
    out[rel] = it->is_directory() ? "(folder)" : read_text(it->path());
  }
  return out;
}

// The world some cases share, made anew in each case's setup.
std::unique_ptr<launcher_test::AppFixture> g_app;
// Setup and write are separate functions that get only the root, so what one hands to the other
// travels through these globals. The test resets both fixtures after each case.
std::unique_ptr<launcher_test::SaveFixture> g_save;
// Name of the backup made by the restore case's setup, which its write then asks for.
std::string g_backup;

// Starts from the default host and replaces what would reach outside the test: the home folder
// lies under `root`, the environment is empty, the clock stands at `now`, and revealing a file or
// opening a link does nothing but report success.
launcher::ReportHost report_host(const fs::path& root, std::time_t now) {
  launcher::ReportHost h = launcher::default_report_host();
  // Captures a copy of the path, because the host is returned and calls this function later.
  h.home = [root] { return std::optional<std::string>((root / "home").string()); };
  h.environment = [] { return std::vector<std::pair<std::string, std::string>>{}; };
  h.now = [now] { return now; };
  h.reveal = [](const fs::path&) { return launcher::Status{}; };
  h.open_link = [](std::string_view) { return launcher::Status{}; };
  return h;
}

// Each setup must run before its write, and each write must be repeatable: the test calls it once
// without room and once more with room. Names in `named` are searched for as plain text in the
// error.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"launcher.json",
                 [](const fs::path& root) {
                   g_app = std::make_unique<launcher_test::AppFixture>();
                   // Must come before the first write, so that launcher.json lands on the small
                   // disk.
                   g_app->settings = root / "settings";
                   launcher::Config c;
                   c.game_dir = "/first/game";
                   ASSERT_TRUE(launcher::write_launcher_config(*g_app->app, c));
                 },
                 [](const fs::path&) {
                   launcher::Config c;
                   c.game_dir = "/second/game/with/a/longer/name";
                   c.channel = "testing";
                   return error_of(launcher::write_launcher_config(*g_app->app, c));
                 },
                 "launcher.json"});
  out.push_back({"brv.ini",
                 [](const fs::path& root) {
                   fs::create_directories(root / "game");
                   ASSERT_TRUE(launcher::write_settings_files(root / "game", {{"brv", "log", "level", "info"}}));
                 },
                 [](const fs::path& root) {
                   // Changes a key that is already in the file and adds one in a section it does
                   // not have yet, so the new text is also longer than the old.
                   return error_of(launcher::write_settings_files(
                       root / "game", {{"brv", "log", "level", "debug"}, {"brv", "gfx", "vsync", "0"}}));
                 },
                 "brv.ini"});
  out.push_back({"controls.ini",
                 [](const fs::path& root) {
                   write_text(root / "game" / "controls.ini", "[keyboard]\r\njump = Space\r\n");
                 },
                 [](const fs::path& root) {
                   return error_of(launcher::write_settings_files(root / "game", {{"controls", "keyboard", "jump", "J"}}));
                 },
                 "controls.ini"});
  out.push_back({"brv.ini and controls.ini together",
                 [](const fs::path& root) {
                   write_text(root / "game" / "brv.ini", "[log]\nlevel = info\n");
                   write_text(root / "game" / "controls.ini", "[keyboard]\r\njump = Space\r\n");
                 },
                 [](const fs::path& root) {
                   // One call edits both files. The expected name is brv.ini, so that is the file
                   // the error has to mention when neither can be written.
                   return error_of(launcher::write_settings_files(
                       root / "game", {{"brv", "log", "level", "debug"}, {"controls", "keyboard", "jump", "J"}}));
                 },
                 "brv.ini"});
  // Moving out of the loop's elements is fine: the vector returned by shader_cases() is a
  // temporary that lives just as long as this loop.
  for (Case& c : shader_cases()) out.push_back(std::move(c));
  out.push_back({"a save backup",
                 [](const fs::path& root) {
                   g_save = std::make_unique<launcher_test::SaveFixture>();
                   // The fixture's game folder is pointed at the small disk before lay_save, so
                   // the save and its backups all use that disk's room.
                   g_save->game = root / "game";
                   g_save->lay_save("first");
                   auto made = launcher::make_backup(g_save->game, "manual", 0ms);
                   // Success and the presence of an entry are two separate checks, as a backup
                   // call can be ok and still carry no entry.
                   ASSERT_TRUE(made.ok() && made->entry);
                   g_save->lay_save("second, which is longer than the first so that the copy needs room");
                 },
                 [](const fs::path&) { return error_of(launcher::make_backup(g_save->game, "manual", 0ms)); },
                 "backups"});
  out.push_back({"a restore of a backup",
                 [](const fs::path& root) {
                   g_save = std::make_unique<launcher_test::SaveFixture>();
                   g_save->game = root / "game";
                   g_save->lay_save("the older save");
                   auto made = launcher::make_backup(g_save->game, "manual", 0ms);
                   ASSERT_TRUE(made.ok() && made->entry);
                   // Kept by name because the save is overwritten next, and the restore has to
                   // find the older one.
                   g_backup = made->entry->name;
                   g_save->lay_save("the current save, which the restore must first keep a copy of");
                 },
                 [](const fs::path&) { return error_of(launcher::restore_backup(g_save->game, g_backup)); },
                 "save-backups"});
  out.push_back({"a problem report",
                 [](const fs::path& root) {
                   fs::create_directories(root / "home" / "Desktop");
                   write_text(root / "game" / "brv.log", std::string(20000, 'l'));
                   // The first report is made at 1700000000 and the one under test at 1700000100,
                   // so the two carry clocks 100 seconds apart.
                   ASSERT_TRUE(launcher::make_problem_report(root / "game", std::nullopt, "1.0.0", std::nullopt,
                                                             report_host(root, 1700000000)));
                 },
                 [](const fs::path& root) {
                   return error_of(launcher::make_problem_report(root / "game", std::nullopt, "1.0.0", std::nullopt,
                                                                 report_host(root, 1700000100)));
                 },
                 "Desktop"});
  out.push_back({"the self-update's undo journal",
                 [](const fs::path& root) {
                   update_test::make_bundle(root / "Applications" / "Korvane.app", "old");
                   update_test::make_bundle(root / "Applications" / ".update" / "staged" / "Korvane.app", "new");
                 },
                 [](const fs::path& root) {
                   const fs::path folder = root / "Applications" / ".update";
                   // Default-made and not taken through take_update_lock, so the first thing asked
                   // of the full disk is apply_update's own work.
                   launcher::UpdateLock lock;
                   auto journal = launcher::apply_update(folder / "staged" / "Korvane.app",
                                                         root / "Applications" / "Korvane.app", folder, lock, {});
                   // Runs just when the swap succeeded, which is the second call, with room again.
                   // On a failed apply there is no journal to commit, and the error goes back to
                   // the test.
                   if (journal) launcher::commit_apply(*journal);
                   return error_of(journal);
                 },
                 "update folder", false});
  return out;
}

// How the room is taken away. The choice also decides how it is given back: read_only is switched
// off again, the other two are undone with release().
enum class Room { no_bytes, no_bytes_or_names, read_only };
struct Condition {
  const char* name;
  Room room;
};

// Ten cases under three conditions would make 30 runs; the undo journal sits out the disk that
// still has names left, so 29 are done. Each run goes through setup, snapshot, taking the room
// away, the failing write, giving the room back, comparison and a last write that must succeed.
TEST(FullDisk, EveryFileThatMattersFailsClearlyAndStaysWholeOnAFullDiskOrAReadOnlyFolder) {
  launcher_test::TempDir dir;
  const Condition conditions[] = {{"a disk with no byte left", Room::no_bytes},
                                  {"a disk with no byte and no file name left", Room::no_bytes_or_names},
                                  {"a read-only folder", Room::read_only}};
  for (const Condition& cond : conditions) {
    // The list is built again for each condition.
    for (const Case& c : cases()) {
      const std::string what = std::string(c.name) + " on " + cond.name;
      if (!c.writes_bytes && cond.room == Room::no_bytes) continue;
      // Declared inside the loop, so each case starts on an empty disk and the old one is gone
      // before the next is made.
      fixtures::SmallFs disk(dir.path() / "small", 1024);
      if (!disk.ok()) {
        // GTEST_SKIP returns from the whole test, so a machine that cannot mount the disk leaves
        // all remaining cases undone as well.
        if (fixtures::small_fs_may_skip()) GTEST_SKIP() << disk.error();
        FAIL() << disk.error();
      }
      c.setup(disk.dir());
      // An ASSERT inside a setup lambda returns from that lambda alone. Without this check the
      // test would go on with a world that was never fully laid.
      ASSERT_FALSE(HasFatalFailure()) << what;
      // Taken after setup and before the disk is filled, so it holds just the earlier files.
      const std::map<std::string, std::string> before = files_in(disk.dir());
      // The chain picks one action per condition, and its result is asserted: if the room were not
      // really gone, a write that succeeds would prove nothing.
      ASSERT_TRUE(cond.room == Room::read_only ? disk.read_only(true)
                  : cond.room == Room::no_bytes ? disk.fill_bytes()
                                                : disk.fill())
          << what;
      const std::string error = c.write(disk.dir());
      EXPECT_FALSE(error.empty()) << what << ": the write went through";
      EXPECT_NE(error.find(c.named), std::string::npos) << what << ": the error does not name " << c.named << ": " << error;
      std::printf("%s: %s\n", what.c_str(), error.c_str());
      // The room comes back before the comparison, and the retry below depends on it.
      if (cond.room == Room::read_only) {
        ASSERT_TRUE(disk.read_only(false)) << what;
      } else {
        disk.release();
      }
      // Everything as it was: no file changed, none half written or left.
      EXPECT_EQ(files_in(disk.dir()), before) << what;
      // The launcher goes on: with room again the same write goes through.
      EXPECT_EQ(c.write(disk.dir()), "") << what;
      // Dropped while the disk still exists: both fixtures point into it, and `disk` itself is
      // destroyed at the end of this round.
      g_app.reset();
      g_save.reset();
    }
  }
}

// A restore that finds room for its copy of the current save but not for the
// backup's: it says which copy failed and why, and the save stays as it was.
TEST(FullDisk, ARestoreWithRoomForTheSafetyCopyButNotTheBackupNamesItAndKeepsTheSave) {
  launcher_test::TempDir dir;
  fixtures::SmallFs disk(dir.path() / "small", 1024);
  if (!disk.ok()) {
    if (fixtures::small_fs_may_skip()) GTEST_SKIP() << disk.error();
    FAIL() << disk.error();
  }
  launcher_test::SaveFixture f;
  f.game = disk.dir() / "game";
  // The backed-up save holds 100000 bytes of filler text, while the current one laid later holds a
  // few. That difference in size is what lets one copy fit and the other not.
  f.lay_save(std::string(100000, 'o'));
  auto made = launcher::make_backup(f.game, "manual", 0ms);
  ASSERT_TRUE(made.ok() && made->entry);
  f.lay_save("small");
  // Compares the account folder alone, because the safety copy of the current save may rightly
  // stay among the backups.
  const std::map<std::string, std::string> save_before = files_in(f.account());
  // 96 * 1024 is 98304 bytes: enough for a copy of the "small" save, too little for the 100000
  // bytes of the backup.
  ASSERT_TRUE(disk.fill_leaving(96 * 1024));

  auto restored = launcher::restore_backup(f.game, made->entry->name);
  ASSERT_FALSE(restored.ok()) << "the backup fitted after all";
  std::printf("%s\n", restored.error().c_str());
  const std::string& said = restored.error();
  // Only the start and end are fixed; the reason between them comes from the failed copy.
  EXPECT_TRUE(said.starts_with("Cannot copy the backup: ") && said.ends_with(". Your save was not changed."))
      << said;
  // The message must not show the account folder's path to the user.
  EXPECT_EQ(said.find(launcher::slash_path_text(f.account())), std::string::npos) << said;
  EXPECT_EQ(files_in(f.account()), save_before);

  disk.release();
  // The same backup is restored by name, which shows that the failed attempt did not harm it.
  auto again = launcher::restore_backup(f.game, made->entry->name);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_text(f.save() / "G00" / "HOLVEN.BIN"), "holven " + std::string(100000, 'o'));
}

}  // namespace
