/*
 * Drives make_backup, list_backups, the brv.ini backup settings and the automatic backup guard
 * against real folders on disk, each laid out by a SaveFixture. A typical case lays a save, writes
 * brv.ini, makes a backup, then checks both the returned outcome and what landed under the user's
 * backup folder. Copies made while other threads write or back up are checked by hashing the
 * copied data again and comparing it with the manifest's hash. Several cases depend on real time:
 * name suffixes need backups within one second, and the retry and automatic cases use short waits
 * with wide margins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fsutil.h"
#include "saves/backups.h"
#include "saves/save_folders.h"
#include "save_fixture.h"

namespace launcher {
namespace {

using launcher_test::SaveFixture;
using launcher_test::write_text;
using namespace std::chrono_literals;

// Compared whole with the error make_backup returns, so a change of wording there must be made
// here too.
constexpr const char* kBusy = "The save was being written. Nothing was copied; try again in a moment.";

// Reads f.user at the time of the call, so a test that reassigns f.user looks in another folder
// from then on.
fs::path user_dir(const SaveFixture& f) { return user_backup_dir(f.game, f.user); }

// Starts at the beginning of a wall-clock second, so that quick steps share it.
void wait_for_new_second() {
  // Polls until the clock's second changes: called at 10.4 s, it returns just after 11.0 s,
  // leaving nearly a full second for what follows.
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(2ms);
}

// A finished backup folder written by hand, as an older run left it.
void fake_backup(const SaveFixture& f, const std::string& name, const std::string& kind) {
  // The hash is a filler that doesn't match the empty data folder. That is enough for listing and
  // pruning, but expect_whole would fail on such an entry.
  BackupEntry e;
  e.name = name;
  e.created = "2020-01-01T00:00:00Z";
  e.kind = kind;
  e.key = f.user;
  e.hash = std::string(64, 'a');
  fs::create_directories(user_dir(f) / name / "data");
  write_text(user_dir(f) / name / "manifest.json", to_json(e).dump(2));
}

// The ASSERT leaves only this helper, not the calling test, so a loop over backups still goes on
// to check the rest.
void expect_whole(const SaveFixture& f, const BackupEntry& e) {
  const fs::path b = user_dir(f) / e.name;
  // Hashing the copy afresh is what exposes a mixed backup: files taken from two states of the
  // save would not give the hash recorded in the manifest.
  const auto print = save_hash(b / "data", b / "meta");
  ASSERT_TRUE(print.ok()) << print.error();
  EXPECT_EQ(print->hash, e.hash) << e.name;
  EXPECT_EQ(print->files, e.files) << e.name;
}

// Out-of-range values are not all treated alike: keep=80 is cut to 50, while keep=0 falls back to
// the default 10 and interval_minutes=241 falls back to 0. An on_exit word that isn't recognised,
// such as "never", leaves it on.
TEST(BackupSettingsRead, DefaultsLimitsAndWords) {
  struct Case {
    const char* ini;
    std::uint32_t minutes;
    std::uint64_t keep;
    bool on_exit;
  } cases[] = {
      {"", 0, 10, true},
      {"[backup]\nkeep=0\n", 0, 10, true},
      {"[backup]\nkeep=80\n", 0, 50, true},
      {"[backup]\nkeep=x\n", 0, 10, true},
      {"[backup]\nkeep=20\ninterval_minutes=15\n", 15, 20, true},
      {"[backup]\ninterval_minutes=241\n", 0, 10, true},
      {"[backup]\ninterval_minutes=ten\n", 0, 10, true},
      {"[backup]\non_exit=OFF\n", 0, 10, false},
      {"[backup]\non_exit=No\n", 0, 10, false},
      {"[backup]\non_exit=never\n", 0, 10, true},
  };
  for (const Case& c : cases) {
    SaveFixture f;
    f.brv_ini(c.ini);
    const BackupSettings s = backup_settings(f.game);
    EXPECT_EQ(s.interval_minutes, c.minutes) << c.ini;
    EXPECT_EQ(s.keep, c.keep) << c.ini;
    EXPECT_EQ(s.on_exit, c.on_exit) << c.ini;
  }
  // With no brv.ini written the default folder applies. A relative dir is taken from the game
  // folder, an absolute one is used as it stands.
  SaveFixture f;
  EXPECT_EQ(backup_dir(f.game), f.game / "save-backups");
  f.brv_ini("[backup]\ndir = elsewhere\n");
  EXPECT_EQ(backup_dir(f.game), f.game / "elsewhere");
  f.brv_ini("[backup]\ndir = /abs/b\n");
  EXPECT_EQ(backup_dir(f.game), fs::path("/abs/b"));
}

TEST(MakeBackup, CopiesTheSaveWithItsMetaAndSkipsAnUnchangedOne) {
  SaveFixture f;
  // Having no save to copy is a successful result with its own outcome, not an error.
  auto none = make_backup(f.game, "manual");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->what, BackupOutcome::What::no_save);

  f.lay_save();
  auto made = make_backup(f.game, "manual");
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_EQ(made->what, BackupOutcome::What::made);
  const BackupEntry& e = *made->entry;
  EXPECT_EQ(e.kind, "manual");
  EXPECT_EQ(e.key, f.user);
  EXPECT_EQ(e.files, 3u);
  EXPECT_EQ(e.profile, "Player");
  expect_whole(f, e);
  EXPECT_EQ(launcher_test::read_text(user_dir(f) / e.name / "meta"), launcher_test::read_text(f.meta()));
  EXPECT_EQ(parse_backup_entry(launcher_test::read_text(user_dir(f) / e.name / "manifest.json")), e);

  auto again = make_backup(f.game, "manual");
  EXPECT_EQ(again->what, BackupOutcome::What::unchanged);
  // The last argument forces a backup: the save is the same as in the call above, which gave
  // unchanged, yet a second entry is made.
  auto safety = make_backup(f.game, "before-restore", 0ms, true);
  EXPECT_EQ(safety->what, BackupOutcome::What::made);
  EXPECT_EQ(list_backups(f.game, f.user).size(), 2u);
}

// A uid written with dashes names the folder the runtime plays, not another
// save of the game that only comes first in path order.
TEST(MakeBackup, ADashedUidBacksUpThePlayedSave) {
  SaveFixture f;
  f.user = "00000000000000000000000000000001";
  f.lay_save("someone else");
  f.user = "efcdab89674523017766554433221100";
  f.lay_save("played");
  // The folder name holds each 16-digit half with its bytes reversed: 0123456789abcdef becomes
  // efcdab8967452301, and 0011223344556677 becomes 7766554433221100.
  f.brv_ini("[account]\nuid = 0123456789abcdef-0011223344556677\n");
  auto made = make_backup(f.game, "manual");
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_EQ(made->what, BackupOutcome::What::made);
  EXPECT_EQ(made->entry->key, f.user);
  EXPECT_EQ(launcher_test::read_text(user_dir(f) / made->entry->name / "data/G00/HOLVEN.BIN"), "holven played");
}

TEST(MakeBackup, RunsInOneSecondTakeTheNextSuffix) {
  SaveFixture f;
  for (int round = 0; round < 3; ++round) {
    wait_for_new_second();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      // The text differs on every pass, since an unchanged save would yield no entry and so no
      // name.
      f.lay_save("r" + std::to_string(round) + "-" + std::to_string(i));
      auto made = make_backup(f.game, "manual", 0ms);
      ASSERT_TRUE(made.ok() && made->entry) << (made.ok() ? "not made" : made.error());
      names.push_back(made->entry->name);
    }
    // The first 15 characters are the date and time, as in 20200101-000000. If they differ, the
    // suffixes prove nothing, so another round is tried.
    if (names[0].substr(0, 15) != names[2].substr(0, 15)) continue;  // the second turned over
    EXPECT_EQ(names[1], names[0] + "-2");
    EXPECT_EQ(names[2], names[0] + "-3");
    return;
  }
  FAIL() << "three backups never fell within one second";
}

TEST(PruneBackups, KeepsTheNewestOfEachGroupAndOnlyStaleStaging) {
  SaveFixture f;
  f.lay_save();
  f.brv_ini("[backup]\nkeep=2\n");
  for (int i = 0; i < 5; ++i) fake_backup(f, "2020010" + std::to_string(i + 1) + "-000000-manual", "manual");
  for (int i = 0; i < 4; ++i) fake_backup(f, "2020020" + std::to_string(i + 1) + "-000000-before-restore", "before-restore");
  // Not listed, so never pruned: no manifest, or one without `hash`.
  fs::create_directories(user_dir(f) / "20000101-000000-manual" / "data");
  write_text(user_dir(f) / "20000102-000000-manual" / "manifest.json",
             R"({"version":1,"name":"20000102-000000-manual","created":"","kind":"manual","key":"k","profile":"","files":0,"bytes":0})");
  fs::create_directories(user_dir(f) / ".tmp-young");
  fs::create_directories(user_dir(f) / ".tmp-old");
  launcher_test::age_path(user_dir(f) / ".tmp-young", 10 * 60);
  launcher_test::age_path(user_dir(f) / ".tmp-old", 16 * 60);

  // Making a backup also prunes. With keep=2 the new manual one and 20200105 stay; before-restore
  // entries are counted apart and keep three, so of the four only 20200201 goes. Staging folders
  // go by age: 10 minutes is kept, 16 is removed.
  auto made = make_backup(f.game, "manual");
  ASSERT_TRUE(made.ok() && made->entry);
  std::vector<std::string> kinds;
  for (const BackupEntry& e : list_backups(f.game, f.user)) kinds.push_back(e.kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "manual"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "before-restore"), 3);
  EXPECT_TRUE(fs::exists(user_dir(f) / made->entry->name));
  EXPECT_TRUE(fs::exists(user_dir(f) / "20200105-000000-manual"));
  EXPECT_FALSE(fs::exists(user_dir(f) / "20200104-000000-manual"));
  EXPECT_FALSE(fs::exists(user_dir(f) / "20200201-000000-before-restore"));
  EXPECT_TRUE(fs::exists(user_dir(f) / "20000101-000000-manual"));
  EXPECT_TRUE(fs::exists(user_dir(f) / "20000102-000000-manual"));
  EXPECT_TRUE(fs::exists(user_dir(f) / ".tmp-young"));
  EXPECT_FALSE(fs::exists(user_dir(f) / ".tmp-old"));
}

TEST(MakeBackup, ACommitThroughoutGivesUpAfterThreeAttemptsUnlessForced) {
  SaveFixture f;
  f.lay_save();
  // This marker beside the save says a write is in progress. It is never removed here, so each
  // attempt finds the save busy.
  write_text(f.account() / (f.user + ".commit"), "");
  const auto start = std::chrono::steady_clock::now();
  auto busy = make_backup(f.game, "manual");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), kBusy);
  // The lower bound shows that the default pauses between attempts were really waited out; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(list_backups(f.game, f.user).empty());
  auto forced = make_backup(f.game, "manual", 200ms, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->what, BackupOutcome::What::made);
}

TEST(MakeBackup, AWriterDuringTheCopyNeverGivesAMixedBackup) {
  SaveFixture f;
  f.lay_save();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      // Only every third write is announced by the marker, so the other changes must be noticed
      // from the files themselves.
      const bool commit = n % 3 == 0;
      if (commit) write_text(f.account() / (f.user + ".commit"), "");
      write_text(f.save() / "G00" / "HOLVEN.BIN", std::string(1000 + n % 700, 'a' + n % 26));
      write_text(f.save() / "S00" / "WRAEK.BIN", std::string(n % 500, 'z'));
      if (commit) fs::remove(f.account() / (f.user + ".commit"));
      std::this_thread::sleep_for(1ms);
    }
  });
  int made = 0;
  for (int i = 0; i < 12; ++i) {
    auto result = make_backup(f.game, "manual", 10ms);
    // Busy is a fair answer while the writer runs; any other error fails the test.
    if (!result.ok()) {
      EXPECT_EQ(result.error(), kBusy);
      continue;
    }
    if (result->entry) ++made;
  }
  // The writer must be joined before the test returns, as destroying a running std::thread ends
  // the process. So nothing above this may leave the test early.
  stop = true;
  writer.join();
  for (const BackupEntry& e : list_backups(f.game, f.user)) expect_whole(f, e);
  // Twelve tries can make more backups than the default keep of 10, hence the cap.
  EXPECT_EQ(list_backups(f.game, f.user).size(), static_cast<std::size_t>(std::min(made, 10)));
}

TEST(MakeBackup, TwoRunsAtOnceEachFinishAWholeBackupOfTheirOwn) {
  SaveFixture f;
  // Three hundred extra files lengthen the copy, so that the two runs are likely to overlap.
  for (int i = 0; i < 300; ++i) write_text(f.save() / "G00" / ("F" + std::to_string(i)), std::string(4096, 'q'));
  f.lay_save();
  for (int round = 0; round < 4; ++round) {
    f.lay_save("round" + std::to_string(round));
    // Each thread assigns only its own result, and both are read after the joins, so no lock is
    // needed.
    MakeBackupResult a = fail("not run"), b = fail("not run");
    std::thread ta([&] { a = make_backup(f.game, "manual", 0ms); });
    std::thread tb([&] { b = make_backup(f.game, "manual", 0ms); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    // One run may find the other's finished backup and make none, but the save changed this round,
    // so at least one must have an entry.
    EXPECT_TRUE(a->entry || b->entry);
    if (a->entry && b->entry) {
      EXPECT_NE(a->entry->name, b->entry->name);
    }
  }
  for (const BackupEntry& e : list_backups(f.game, f.user)) expect_whole(f, e);
  for (const auto& entry : fs::directory_iterator(user_dir(f))) {
    // rfind with position 0 matches only at the start, so this fails on a staging folder left
    // behind by either run.
    EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << entry.path();
  }
}

TEST(AutoBackup, MakesAutoBackupsDuringPlayAndOneAtExit) {
  // The next automatic backup is due a "minute" after the first one began;
  // a minute well past one backup's length leaves the change below and the
  // exit to land before it could take the change first, even under a
  // sanitizer, where a backup takes the best part of a second.
  const AutoBackupTiming quick{20ms, 5ms, 1500ms};
  SaveFixture f;
  f.lay_save();
  f.brv_ini("[backup]\ninterval_minutes=1\n");
  AutoBackupGuard guard = start_auto_backup(f.game, quick);
  // The deadline turns a backup that never comes into a failed check instead of an endless loop.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (list_backups(f.game, f.user).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  f.lay_save("changed");
  finish_auto_backup(guard);
  std::vector<std::string> kinds;
  for (const BackupEntry& e : list_backups(f.game, f.user)) kinds.push_back(e.kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "auto"), kinds.end());
  // The list runs newest first, so the exit backup, made last, is at the front.
  EXPECT_EQ(kinds.front(), "exit");
}

TEST(AutoBackup, IntervalZeroOrOnExitOffMakeNoExitBackup) {
  const AutoBackupTiming quick{20ms, 5ms, 40ms};
  // An interval of 0 also stops the exit backup, though on_exit is on by default. In the second
  // case five "minutes" of 40 ms make 200 ms, so the 100 ms sleep ends before an automatic backup
  // is due.
  for (const char* ini : {"[backup]\ninterval_minutes=0\n", "[backup]\ninterval_minutes=5\non_exit=off\n"}) {
    SaveFixture f;
    f.lay_save();
    f.brv_ini(ini);
    AutoBackupGuard guard = start_auto_backup(f.game, quick);
    std::this_thread::sleep_for(100ms);
    finish_auto_backup(guard);
    EXPECT_TRUE(list_backups(f.game, f.user).empty()) << ini;
  }
}

// An unknown key is ignored, but a repeated one, a negative count or an array of eight values is
// refused. The array form carries the nine values in the order the object writes them.
TEST(BackupEntryRead, NineKeysEachOnceOrTheArray) {
  const std::string whole =
      R"({"version":1,"name":"n","created":"c","kind":"manual","key":"k","profile":"p","files":2,"bytes":3,"hash":"h","extra":0})";
  ASSERT_TRUE(parse_backup_entry(whole));
  EXPECT_EQ(parse_backup_entry(whole)->bytes, 3u);
  EXPECT_TRUE(parse_backup_entry(R"([1,"n","c","manual","k","p",2,3,"h"])"));
  EXPECT_FALSE(parse_backup_entry(R"([1,"n","c","manual","k","p",2,3])"));
  EXPECT_FALSE(parse_backup_entry(
      R"({"version":1,"name":"n","name":"m","created":"c","kind":"manual","key":"k","profile":"p","files":2,"bytes":3,"hash":"h"})"));
  EXPECT_FALSE(parse_backup_entry(
      R"({"version":1,"name":"n","created":"c","kind":"manual","key":"k","profile":"p","files":-2,"bytes":3,"hash":"h"})"));
  BackupEntry e;
  e.name = "x";
  EXPECT_EQ(serialize_backup_entry(e),
            R"({"version":1,"name":"x","created":"","kind":"","key":"","profile":"","files":0,"bytes":0,"hash":""})");
  for (const char* bad : {"", ".hidden", "a/b", "a\\b"}) EXPECT_FALSE(is_backup_name(bad)) << bad;
  // The explicit length keeps the NUL inside the name; built from the bare literal, the view would
  // end at "a".
  EXPECT_FALSE(is_backup_name(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_backup_name("20250101-000000-manual"));
}

}  // namespace
}  // namespace launcher
