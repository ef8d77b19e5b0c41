/*
 * Plays out save syncing between simulated Macs that share one temporary iCloud Drive folder, then
 * checks the parts beneath it: the sync record, the launcher settings, conflict folders, staging
 * cleanup, the download rule, the machine name and the status command. A typical sync test changes
 * a save, uploads it from one Mac, downloads it on the other, and compares the returned note, the
 * save text and the record. Each Mac keeps its own game folder and settings, and they meet in the
 * folder tree under the fake HOME. The probes, limits and hooks are process-wide, so a Cloud must
 * be built before the first sync step and clears them when it goes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/paths.h"
#include "core/config.h"
#include "handle_fixture.h"
#include "saves/backups.h"
#include "saves/icloud.h"
#include "saves/restore.h"
#include "saves/save_folders.h"
#include "saves/sync_record.h"
#include "save_fixture.h"

namespace launcher {

// googletest finds this through argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. Without it a failed comparison of two notes would print their raw bytes.
void PrintTo(const SyncNote& note, std::ostream* os) { *os << "{\"" << note.text << "\", " << note.notify << "}"; }

namespace {

using launcher_test::SaveFixture;
using launcher_test::ScopedEnv;
using launcher_test::write_text;
using namespace std::chrono_literals;

// Starts with a space because it is appended straight after a machine name or after "so it".
constexpr const char* kConflictsTail = " is kept in iCloud Drive > Korvane > conflicts.";

// One Mac: its own game folder and launcher.json, its own name.
struct Mac {
  std::string name;
  SaveFixture f;
  // Built from f.dir, so it must stay declared after f: members are initialised in declaration
  // order.
  fs::path settings = f.dir / "launcher.json";

  Mac(std::string n, bool sync = true) : name(std::move(n)) {
    write_text(settings, nlohmann::json{{"icloud_sync", sync}}.dump());
  }
  // The runner is process-wide, so download and upload both call this first; otherwise a step
  // would run under the name of whichever Mac acted last. The name is captured by value, so the
  // runner does not depend on this object staying alive. The added spaces and newline must be
  // trimmed: "  Studio\n" has to end up as "Studio" in the record.
  void use() const {
    set_scutil_runner([n = name] { return std::optional<std::string>("  " + n + "\n"); });
  }
  std::optional<SyncNote> download() const {
    use();
    return icloud_download(f.game, settings);
  }
  std::optional<SyncNote> upload() const {
    use();
    return icloud_upload(f.game, settings);
  }
  // Reads one of the three files that play writes, which is enough to tell saves apart: play("a1")
  // gives "holven a1".
  std::string save_text() const { return launcher_test::read_text(f.save() / "G00" / "HOLVEN.BIN"); }
  // Needs a save on this Mac, since the result is dereferenced unchecked. The hash takes in the
  // meta file as well as the folder.
  std::string hash() const { return save_hash(f.save(), f.meta())->hash; }
  // The hash launcher.json holds for this user folder, or nothing before the first sync. Comparing
  // it with hash() shows whether this Mac's save is the one last synced.
  std::optional<std::string> synced() const {
    const IcloudSettings s = icloud_settings(settings);
    const auto it = s.synced.find(f.user);
    return it == s.synced.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Changes the save; `age` seconds in the past.
  void play(const std::string& tag, std::time_t age = 0) const {
    // All three files are aged, because the newest file in the save gives its time; one left at
    // the present would make the whole save look new. A negative age puts the save in the future.
    f.lay_save(tag);
    for (const char* rel : {"G00/HOLVEN.BIN", "S00/WRAEK.BIN", "B00/HOLVEN.BIN"}) {
      launcher_test::age_path(f.save() / rel, age);
    }
  }
  std::vector<std::string> backup_kinds() const {
    std::vector<std::string> out;
    for (const BackupEntry& e : list_backups(f.game, f.user)) out.push_back(e.kind);
    return out;
  }
};

// The shared fake iCloud Drive under a fake HOME.
struct Cloud {
  launcher_test::TempDir home;
  // Needs home to exist already, so the order of these members matters. Everything that looks up
  // HOME then lands in the temporary folder instead of the user's real one.
  ScopedEnv env{"HOME", home.path().c_str()};
  fs::path root = home / "Library/Mobile Documents/com~apple~CloudDocs";
  fs::path saves = root / "Korvane/saves";

  // Creates the drive's root but not the Korvane folder, so tests can see whether a sync step made
  // it. The probe is replaced because the built-in one finds a drive on macOS only, and these
  // tests have to run on other systems too.
  Cloud() {
    fs::create_directories(root);
    set_icloud_limits({});
    set_icloud_root_probe(icloud_root_under_home);
  }
  // Runs even when an ASSERT leaves a test early, so no runner, limit or step hook leaks into the
  // next test.
  ~Cloud() {
    set_icloud_root_probe(nullptr);
    set_scutil_runner(nullptr);
    set_icloud_limits({});
    set_save_step_hook(nullptr);
  }
  // Dereferences the parse result, so it may be called only once an upload has written a valid
  // sync.json.
  SyncFile record() const { return *parse_sync_json(launcher_test::read_text(saves / "sync.json")); }
  std::vector<fs::path> conflicts() const {
    std::vector<fs::path> out;
    // Iterating a missing folder would throw, and before the first conflict there is none. The
    // order of the result is unspecified, so callers index it only when it holds a single entry.
    if (fs::exists(root / "Korvane/conflicts")) {
      for (const auto& e : fs::directory_iterator(root / "Korvane/conflicts")) out.push_back(e.path());
    }
    return out;
  }
};

// A note with notify set, as for problems and for saves that were brought in or set aside. The
// routine "was copied" note has it false and is spelled out where it is expected.
SyncNote plain(std::string text) { return SyncNote{std::move(text), true}; }

TEST(IcloudSync, OffTouchesNothingAndNoRootSaysSo) {
  Cloud cloud;
  Mac off("Off", false);
  off.play("x");
  EXPECT_FALSE(off.download());
  EXPECT_FALSE(off.upload());
  // With sync off not even the empty folder tree may appear in iCloud Drive.
  EXPECT_FALSE(fs::exists(cloud.root / "Korvane"));

  // HOME now names a folder that does not exist, so the lookup fails although the switch is on.
  // Each step then has to explain itself with its own sentence rather than stay silent.
  ScopedEnv nohome("HOME", (cloud.home / "elsewhere").c_str());
  Mac on("On");
  on.play("x");
  EXPECT_EQ(on.download(), plain("iCloud Drive is not available on this Mac (signed out, or iCloud Drive is off), so your save was not synced."));
  EXPECT_EQ(on.upload(), plain("iCloud Drive is not available on this Mac (signed out, or iCloud Drive is off), so your save was not copied there."));
  ScopedEnv unset("HOME", nullptr);
  EXPECT_FALSE(icloud_root());
  ScopedEnv file_home("HOME", cloud.home.path().c_str());
  // The folder has to go before a plain file can take its path. A file there is not accepted as
  // the root, so existence alone is not enough.
  fs::remove_all(cloud.root);
  write_text(cloud.root, "a plain file");
  EXPECT_FALSE(icloud_root());
}

TEST(IcloudSync, ThisSystemHasNoIcloudDriveOfItsOwn) {
  launcher_test::TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  fs::create_directories(home / "Library/Mobile Documents/com~apple~CloudDocs");
  // Null brings back the built-in probe. The folder exists on every platform in this test, so only
  // the platform decides the first answer, while icloud_root_under_home looks at the folder alone.
  set_icloud_root_probe(nullptr);
  EXPECT_EQ(icloud_root().has_value(), kHostPlatform == Platform::macos);
  EXPECT_TRUE(icloud_root_under_home());
}

// Walks one save through every turn in sequence. Each stage builds on the hashes the one before it
// recorded, so the order of the steps cannot be changed.
TEST(IcloudSync, TwoMacsTakeTurnsOnOneSave) {
  Cloud cloud;
  Mac a("Studio"), b("Laptop");
  a.play("a1", 100);

  // First upload: nothing in iCloud Drive yet.
  EXPECT_EQ(a.upload(), (SyncNote{"Your save was copied to iCloud Drive.", false}));
  const SyncFile first = cloud.record();
  ASSERT_EQ(first.accounts.size(), 1u);
  const CloudCopy& copy = first.accounts.at(a.f.user);
  // The same hash must turn up in the record, in this Mac's settings and in a fresh hash of the
  // copied files. A mismatch would make a later step see a change where there was none.
  EXPECT_EQ(copy.hash, a.hash());
  EXPECT_EQ(copy.files, 3u);
  EXPECT_EQ(copy.machine, "Studio");
  EXPECT_EQ(first.machine, "Studio");
  EXPECT_EQ(a.synced(), a.hash());
  EXPECT_EQ(save_hash(cloud.saves / "account" / a.f.user, cloud.saves / "account" / (a.f.user + ".meta"))->hash, a.hash());

  // Unchanged: nothing is copied, no note.
  const auto before = fs::last_write_time(cloud.saves / "sync.json");
  EXPECT_FALSE(a.upload());
  EXPECT_FALSE(a.download());
  // Comparing the file time catches a rewrite that leaves the text the same.
  EXPECT_EQ(fs::last_write_time(cloud.saves / "sync.json"), before);

  // A Mac without a save takes the copy, without a backup.
  EXPECT_EQ(b.download(), plain("Your save from Studio was brought in from iCloud Drive."));
  EXPECT_EQ(b.save_text(), "holven a1");
  EXPECT_TRUE(b.backup_kinds().empty());
  // A download has to record the hash as well. The upload that follows relies on it to know that
  // the copy it replaces is the one this Mac last had; otherwise it would set that copy aside as a
  // conflict.
  EXPECT_EQ(b.synced(), a.hash());

  // Only the cloud copy changed: brought in over the unchanged save after a backup.
  b.play("b1", 50);
  EXPECT_EQ(b.upload(), (SyncNote{"Your save was copied to iCloud Drive.", false}));
  EXPECT_EQ(a.download(), plain("Your newer save from Laptop was brought in from iCloud Drive. The save that was here is in Settings > Saves > Backups."));
  EXPECT_EQ(a.save_text(), "holven b1");
  // A single backup: uploading makes none, and only the download that replaced a save did.
  EXPECT_EQ(a.backup_kinds(), std::vector<std::string>{"before-icloud"});

  // Both changed, the cloud copy newer: it wins, this Mac's save is backed up.
  a.play("a2", 40);
  b.play("b2", 10);
  b.upload();
  EXPECT_EQ(a.download(), plain("Your save changed on this Mac and on Laptop since the last sync. The newer one, from Laptop, is used. The save from this Mac is in Settings > Saves > Backups."));
  EXPECT_EQ(a.save_text(), "holven b2");
  // By now there are two backups of the same kind, from this download and the one before. The list
  // starts with the newest, which must hold "a2", the text that was just replaced.
  const BackupEntry kept = list_backups(a.f.game, a.f.user).front();
  EXPECT_EQ(kept.kind, "before-icloud");
  EXPECT_EQ(launcher_test::read_text(user_backup_dir(a.f.game, a.f.user) / kept.name / "data/G00/HOLVEN.BIN"), "holven a2");

  // Both changed, this Mac newer: the cloud copy goes to conflicts; the next
  // upload replaces it without a conflict.
  b.play("b3", 30);
  b.upload();  // the cloud copy's time is the time of this upload
  // Five seconds in the future, so this save is clearly later than the upload made a moment ago.
  a.play("a3", -5);
  EXPECT_EQ(a.download(), plain(std::string("Your save changed on this Mac and on Laptop since the last sync. The newer one, on this Mac, is used. The one from Laptop") + kConflictsTail));
  EXPECT_EQ(a.save_text(), "holven a3");
  ASSERT_EQ(cloud.conflicts().size(), 1u);
  // The copy set aside must be the one that lost, laid out as account, user folder and files just
  // as under saves.
  EXPECT_EQ(launcher_test::read_text(cloud.conflicts()[0] / "account" / a.f.user / "G00/HOLVEN.BIN"), "holven b3");
  EXPECT_NE(cloud.conflicts()[0].filename().string().find("-Laptop"), std::string::npos);
  // The download has already dealt with the conflict, so the upload gives the routine note and the
  // count of kept copies stays at one.
  EXPECT_EQ(a.upload(), (SyncNote{"Your save was copied to iCloud Drive.", false}));
  EXPECT_EQ(cloud.conflicts().size(), 1u);
  EXPECT_EQ(cloud.record().accounts.at(a.f.user).machine, "Studio");
}

TEST(IcloudSync, EqualTimesKeepThisMacsSave) {
  Cloud cloud;
  Mac a("A"), b("B");
  a.play("a1");
  a.upload();
  b.download();
  b.play("b1");
  b.upload();
  a.play("a2");
  // The cloud copy's time as recorded equals this Mac's newest file.
  SyncFile record = cloud.record();
  // An upload records its own time, so a tie cannot be arranged reliably by playing. The record is
  // edited to the exact second of the newest local file instead. Both saves have changed by then,
  // which leaves the times to decide.
  record.accounts[a.f.user].unix = static_cast<std::uint64_t>(newest_mtime(a.f.save()).first);
  write_text(cloud.saves / "sync.json", *write_sync_json(record));
  const auto note = a.download();
  ASSERT_TRUE(note);
  EXPECT_NE(note->text.find("The newer one, on this Mac, is used."), std::string::npos);
  EXPECT_EQ(a.save_text(), "holven a2");
}

TEST(IcloudSync, ACommitInProgressStopsBothSteps) {
  Cloud cloud;
  Mac a("A"), b("B");
  a.play("a1");
  a.upload();
  b.play("b1");
  // A journal entry beside the user folder marks a commit that has not finished; its name is
  // enough, and the file can be empty. B's save differs from the cloud copy, so without the marker
  // both steps would have something to do.
  write_text(b.f.account() / (b.f.user + ".journal.1"), "");
  EXPECT_EQ(b.download(), plain("The game was still saving when it last closed on this Mac, so the copy from A in iCloud Drive was not brought in. It is kept in iCloud Drive."));
  EXPECT_EQ(b.upload(), plain("The game closed while it was still saving, so your save was not copied to iCloud Drive this time. It goes up after the next game."));
  EXPECT_EQ(b.save_text(), "holven b1");
  // Still A's entry: the refused upload changed neither the copy nor the record.
  EXPECT_EQ(cloud.record().accounts.at(a.f.user).machine, "A");
}

TEST(IcloudSync, ASaveChangingDuringTheUploadIsNotCopied) {
  Cloud cloud;
  Mac a("A");
  a.play("a1");
  // Changes a source file at a named step inside the upload, a moment that could not be hit
  // reliably from outside. The hook stays set until the Cloud is destroyed.
  set_save_step_hook([&](std::string_view at) {
    if (at == "upload-staging") write_text(a.f.save() / "S00/WRAEK.BIN", "changed meanwhile");
  });
  EXPECT_EQ(a.upload(), plain("Your save was not copied to iCloud Drive: the save changed while it was being copied. It is safe on this Mac and goes up after the next game."));
  EXPECT_FALSE(fs::exists(cloud.saves / "account" / a.f.user));
  // The refused upload must also clear its staging folder. rfind with position 0 matches only at
  // the start of the name, so npos means the prefix is absent.
  for (const auto& e : fs::directory_iterator(cloud.saves)) {
    EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos);
  }
}

// A FIFO stands in for a file iCloud Drive has not downloaded: reading it
// blocks. Holding a writer end lets the test end the wait afterwards.
class NotDownloaded {
 public:
  // Replaces the file at this path, so the copy must already be in place when this is built.
  explicit NotDownloaded(const fs::path& path) {
    fs::remove(path);
    ::mkfifo(path.c_str(), 0666);
    // Opening for both reading and writing succeeds with no reader present, where a write-only,
    // non-blocking open would fail. While this end is open a reader waits for data instead of
    // seeing the end of the file.
    writer_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  }
  ~NotDownloaded() {
    // Closing the last writer gives a blocked reader the end of the file, so its thread can
    // finish. The object is declared after the Cloud and therefore goes first, while the temporary
    // folder still exists.
    if (writer_ >= 0) ::close(writer_);
    std::this_thread::sleep_for(100ms);  // the abandoned worker finishes
  }

 private:
  int writer_ = -1;
};

TEST(IcloudSync, ACopyStillDownloadingLetsTheGameStartAndIsKeptAtUpload) {
  Cloud cloud;
  // Only the third limit is below the three seconds allowed further down, so that is the one that
  // has to end the wait for the blocked file.
  set_icloud_limits({5s, 3s, 300ms});
  Mac a("A"), b("B");
  a.play("a1");
  a.upload();
  b.download();
  b.play("b1");
  b.upload();
  // Blocks one file of the copy but leaves sync.json readable. That is how the note can still name
  // B as the Mac the copy came from.
  NotDownloaded pending(cloud.saves / "account" / a.f.user / "G00/HOLVEN.BIN");
  const auto start = std::chrono::steady_clock::now();
  const std::string waiting = "iCloud Drive is still downloading your save from B, so the game started with the save on this Mac. Nothing is lost: when the game closes, the copy from B" + std::string(kConflictsTail);
  EXPECT_EQ(a.download(), plain(waiting));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(a.save_text(), "holven a1");
  // After the game the copy that did not match is set aside, as promised.
  EXPECT_EQ(a.upload(), plain(std::string("Your save was copied to iCloud Drive. The copy that was there had changed on B since this Mac last synced, so it") + kConflictsTail));
  EXPECT_EQ(cloud.conflicts().size(), 1u);
  // The upload must finish even though a file in the old copy cannot be read, and the record must
  // then describe A's save.
  EXPECT_EQ(cloud.record().accounts.at(a.f.user).hash, a.hash());
}

TEST(IcloudSync, ACopyThatIsNotTheOneTheRecordNamesWaitsToo) {
  Cloud cloud;
  Mac a("A"), b("B");
  a.play("a1");
  a.upload();
  b.download();
  b.play("b1");
  b.upload();
  SyncFile record = cloud.record();
  // No file in the copy is blocked here. The record names a hash the files do not have, and that
  // mismatch alone must count as a download still under way.
  record.accounts[a.f.user].hash = std::string(64, 'e');  // sync.json arrived before the files
  write_text(cloud.saves / "sync.json", *write_sync_json(record));
  const auto note = a.download();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text.rfind("iCloud Drive is still downloading your save from B", 0), 0u);
  EXPECT_EQ(a.save_text(), "holven a1");
}

TEST(IcloudSync, ASyncRecordStillDownloadingTimesOut) {
  Cloud cloud;
  Mac a("A"), b("B");
  a.play("a1");
  a.upload();
  b.play("b1");
  // This time the first two limits are short and the third is long, so the wait that runs out is
  // the one for sync.json and not the one for the save files.
  set_icloud_limits({300ms, 200ms, 5s});
  {
    NotDownloaded pending(cloud.saves / "sync.json");
    EXPECT_EQ(b.download(), plain("Your save was not checked against iCloud Drive: iCloud Drive did not download sync.json in time."));
    const auto start = std::chrono::steady_clock::now();
    const auto direct = read_sync_json(cloud.saves, 200ms);
    // A record that cannot be read in time is an error, unlike a missing sync.json, which reads as
    // the empty record.
    EXPECT_FALSE(direct.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The upload goes on as if the record were empty: the copy there is kept
    // as another Mac's, and the new record holds this user folder only.
    EXPECT_EQ(b.upload(), plain(std::string("Your save was copied to iCloud Drive. The copy that was there had changed on another Mac since this Mac last synced, so it") + kConflictsTail));
  }
  ASSERT_EQ(cloud.conflicts().size(), 1u);
  // With no record to read, the upload has no machine name and uses "another Mac", whose space
  // survives the cleaning. An empty name would have become "another-Mac", with a hyphen.
  EXPECT_NE(cloud.conflicts()[0].filename().string().find("-another Mac"), std::string::npos);
  EXPECT_EQ(cloud.record().accounts.size(), 1u);
  EXPECT_EQ(cloud.record().accounts.at(b.f.user).machine, "B");
}

TEST(SyncRecord, ReadsAnythingOddAsTheEmptyRecord) {
  launcher_test::TempDir dir;
  // No sync.json at all is the normal state before the first upload, so it is a successful read of
  // an empty record.
  EXPECT_EQ(read_sync_json(dir.path(), 1s).value(), SyncFile{});
  // Carries an unknown key at both levels, "x" and "other". They must be ignored, not make the
  // record invalid.
  const std::string ok = R"({"machine":"m","accounts":{"u":{"hash":"h","files":1,"unix":5,"x":[]}},"other":1})";
  // Text that parses badly still counts as a successful read, just an empty one. That covers a key
  // given twice at either level, a negative file count, accounts given as an array, and extra text
  // after a valid record.
  struct Case {
    std::string text;
    bool empty;
  } cases[] = {
      {ok, false},
      {"not json", true},
      {R"({"machine":5})", true},
      {R"({"machine":"a","machine":"b"})", true},
      {R"({"accounts":{"u":{"hash":"h","hash":"i"}}})", true},
      {R"({"accounts":{"u":{"files":-1}}})", true},
      {R"({"accounts":[]})", true},
      {ok + " x", true},
  };
  for (const Case& c : cases) {
    write_text(dir / "sync.json", c.text);
    auto read = read_sync_json(dir.path(), 1s);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(*read == SyncFile{}, c.empty) << c.text;
  }
  write_text(dir / "sync.json", ok);
  EXPECT_EQ(read_sync_json(dir.path(), 1s)->accounts.at("u").unix, 5u);
  fs::remove(dir / "sync.json");
  // A folder in the file's place cannot be read at all, and that must be reported instead of
  // passing for an empty record.
  fs::create_directories(dir / "sync.json");
  auto folder = read_sync_json(dir.path(), 1s);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("sync.json in iCloud Drive could not be read (", 0), 0u);

  SyncFile file;
  EXPECT_EQ(*write_sync_json(file), "{\n  \"machine\": \"\",\n  \"time\": \"\",\n  \"launcher\": \"\",\n  \"accounts\": {}\n}");
  // "b" goes in before "a", yet "a" must be written first, so the text does not depend on the
  // order of insertion.
  file.accounts["b"].hash = "2";
  file.accounts["a"].hash = "1";
  EXPECT_LT(write_sync_json(file)->find("\"a\""), write_sync_json(file)->find("\"b\""));
  EXPECT_EQ(parse_sync_json(*write_sync_json(file)), file);
}

TEST(SyncRecord, RecordSyncKeepsEveryKeySortedAndReplacesANonObject) {
  launcher_test::TempDir dir;
  const fs::path json = dir / "launcher.json";
  write_text(json, R"({"zeta":1,"game_dir":"/g","icloud_synced":{"b":"1"},"alpha":{"y":1,"x":2}})");
  ASSERT_TRUE(record_sync(json, "a", "hash-a").ok());
  const std::string text = launcher_test::read_text(json);
  // ordered_json keeps the order found in the file. Plain nlohmann::json would sort the keys while
  // parsing and hide an unsorted file.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "game_dir", "icloud_last_sync", "icloud_synced", "zeta"}));
  EXPECT_EQ(parsed["icloud_synced"], (nlohmann::ordered_json{{"a", "hash-a"}, {"b", "1"}}));
  // Sorting reaches nested objects too: "alpha" was written as y, x and must come back starting
  // with x.
  EXPECT_EQ(parsed["alpha"].begin().key(), "x");
  EXPECT_EQ(text.substr(0, 4), "{\n  ");

  write_text(json, "[1,2]");
  ASSERT_TRUE(record_sync(json, "u", "h").ok());
  const auto replaced = nlohmann::json::parse(launcher_test::read_text(json));
  // The array cannot be merged into, so it is replaced by an object with just the two keys a sync
  // writes, icloud_last_sync and icloud_synced.
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced["icloud_synced"]["u"], "h");

  write_text(json, R"({"icloud_sync":true,"icloud_last_sync":"t","icloud_synced":{"a":"1","b":2}})");
  const IcloudSettings s = icloud_settings(json);
  EXPECT_TRUE(s.sync);
  EXPECT_EQ(s.last_sync, "t");
  // One value that is not a string discards the whole map, including the valid "a". The other
  // settings in the file are still read.
  EXPECT_TRUE(s.synced.empty());
  write_text(json, R"({"icloud_sync":"yes"})");
  EXPECT_FALSE(icloud_settings(json).sync);
}

// Two threads keep reading, changing and rewriting the same launcher.json. If either wrote back an
// outdated copy, a user entry or the last dump_dir would be missing at the end.
TEST(SyncRecord, RecordSyncBesideSettingsSavesLosesNeither) {
  launcher_test::AppFixture app;
  const fs::path json = *launcher_config_path(*app.app);
  constexpr int kEach = 40;
  std::thread sync_writer([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(record_sync(json, "user" + std::to_string(i), "h", app.app.get()).ok());
  });
  std::thread settings_writer([&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(update_launcher_config(*app.app, [i](Config& c) {
                    c.dump_dir = "/dump/" + std::to_string(i);
                    return true;
                  }).ok());
    }
  });
  sync_writer.join();
  settings_writer.join();
  const Config config = read_launcher_config(*app.app);
  // The 40 user names all differ, so a smaller count means a lost write. dump_dir is overwritten
  // each time and must end as "/dump/39".
  EXPECT_EQ(config.icloud_synced.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(config.dump_dir, "/dump/" + std::to_string(kEach - 1));
}

TEST(ConflictCopies, NamesAreCleanedAndNumbered) {
  // Apostrophes and slashes become hyphens, and spaces and dots are trimmed from the ends only. "
  // .Zoë’s Mac. " becomes "Zoë-s Mac": the curly apostrophe takes several bytes but yields one
  // hyphen, and the ë is kept. A name with nothing left becomes "another-Mac", and 70 letters are
  // cut to 60.
  struct Case {
    std::string machine;
    std::string part;
  } cases[] = {
      {"Anna's Mac/Book", "Anna-s Mac-Book"},
      {"...", "another-Mac"},
      {"", "another-Mac"},
      {"  .Zoë’s Mac. ", "Zoë-s Mac"},
      {"Mac_1.local", "Mac_1.local"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {"東京のMac", "東京のMac"},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_name_part(c.machine), c.part) << c.machine;

  // The expected name contains the current stamp, so a round in which the clock moves on proves
  // nothing and is repeated, up to three times.
  for (int round = 0; round < 3; ++round) {
    launcher_test::TempDir dir;
    const fs::path saves = dir / "Korvane/saves";
    const std::string stamp = utc_stamp();
    const fs::path conflicts = dir / "Korvane/conflicts";
    for (int n = 1; n <= 98; ++n) {
      // Takes 98 names: the first has no number and the others run from -2 to -98. The next free
      // one is -99, which is also the last one allowed.
      fs::create_directories(conflicts / (stamp + "-M" + (n == 1 ? "" : "-" + std::to_string(n))));
    }
    fs::create_directories(saves / "account/u");
    write_text(saves / "account/u.meta", "m");
    auto last = keep_conflict_copy(saves, "u", "M");
    if (utc_stamp() != stamp) continue;
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last->filename().string(), stamp + "-M-99");
    EXPECT_TRUE(fs::exists(*last / "account/u"));
    EXPECT_TRUE(fs::exists(*last / "account/u.meta"));
    // Makes sure there is a copy to keep again, so the second call can fail only because all 99
    // names are taken.
    fs::create_directories(saves / "account/u");
    auto full = keep_conflict_copy(saves, "u", "M");
    if (utc_stamp() != stamp) continue;
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "too many kept copies");
    return;
  }
  FAIL() << "the clock turned over every round";
}

TEST(StagingSweep, RemovesOnlyOldFoldersWithTheWholePrefix) {
  launcher_test::TempDir dir;
  // The ages of 899 and 901 seconds enclose a limit of 15 minutes. The other entries show that
  // ".uploadX-" does not match, that a plain file is left alone however old it is, and that a time
  // in the future does not count as old.
  struct Case {
    const char* name;
    std::time_t age;
    bool folder;
    bool survives;
  } cases[] = {
      {".upload-young", 899, true, true},   {".upload-old", 901, true, false},
      {".uploadX-old", 5000, true, true},   {".upload-file", 5000, false, true},
      {".upload-future", -600, true, true}, {"other", 5000, true, true},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(dir / c.name / "inside");
    } else {
      write_text(dir / c.name, "");
    }
    // Aged last, because creating something inside a folder updates the folder's own time.
    launcher_test::age_path(dir / c.name, c.age);
  }
  sweep_stale_staging(dir.path(), ".upload-");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.survives) << c.name;
}

TEST(DownloadRule, FirstMatchingRuleDecides) {
  using D = DownloadDecision;
  const std::optional<std::string> none;
  // The times in the early rows point away from the expected answer, so a decision made by time
  // alone would fail there. They count only when neither hash matches the last synced one: cloud 2
  // against local 1 takes the cloud copy, while 2 against 2 keeps the local one. With no synced
  // hash known, differing saves are treated as both changed.
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::string cloud;
    std::optional<std::string> synced;
    std::uint64_t local_time, cloud_time;
    D expected;
  } cases[] = {
      {"no save here, whatever the times", none, "k", none, 100, 1, D::take_cloud},
      {"same save", std::string("k"), "k", none, 1, 100, D::nothing},
      {"only this Mac changed", std::string("l"), "y", std::string("y"), 1, 100, D::nothing},
      {"only the cloud changed", std::string("y"), "k", std::string("y"), 100, 1, D::take_cloud},
      {"both changed, cloud newer", std::string("l"), "k", std::string("y"), 1, 2, D::take_cloud_conflict},
      {"both changed, equal times", std::string("l"), "k", std::string("y"), 2, 2, D::keep_local_conflict},
      {"nothing known, this Mac newer", std::string("l"), "k", none, 3, 2, D::keep_local_conflict},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_download(c.local, c.cloud, c.synced, c.local_time, c.cloud_time), c.expected) << c.name;
  }
}

TEST(MachineName, ScutilThenTheVariablesThenAFixedName) {
  // Both variables are cleared first, so the environment of the machine running the tests cannot
  // supply an answer.
  ScopedEnv computer("COMPUTERNAME", nullptr);
  ScopedEnv host("HOSTNAME", nullptr);
  set_scutil_runner([] { return std::optional<std::string>("  Kitchen iMac \n"); });
  EXPECT_EQ(machine_name(), "Kitchen iMac");
  // Output that is blank after trimming counts as no name, so the lookup moves on and ends at the
  // fixed text.
  set_scutil_runner([] { return std::optional<std::string>(" \n"); });
  EXPECT_EQ(machine_name(), "this computer");
  set_scutil_runner([] { return std::optional<std::string>(); });
  {
    ScopedEnv h("HOSTNAME", "box");
    EXPECT_EQ(machine_name(), "box");
    // COMPUTERNAME is asked before HOSTNAME, and a variable that is set but empty still counts as
    // an answer: "box" is no longer reached and the name is empty.
    ScopedEnv c("COMPUTERNAME", "");
    EXPECT_EQ(machine_name(), "");
  }
  set_scutil_runner(nullptr);
  EXPECT_FALSE(machine_name().empty());  // no scutil here: the fallbacks answer
}

TEST(IcloudStatusCommand, ReportsAvailabilityTheCloudCopyAndConflicts) {
  launcher_test::AppFixture app;
  Cloud cloud;
  SaveFixture f;
  set_scutil_runner([] { return std::optional<std::string>("Here"); });
  const fs::path json = *launcher_config_path(*app.app);
  write_text(json, nlohmann::json{{"game_dir", f.game.string()}, {"icloud_sync", true}}.dump());
  f.lay_save();
  ASSERT_EQ(icloud_upload(f.game, json, app.app.get()), (SyncNote{"Your save was copied to iCloud Drive.", false}));
  fs::create_directories(cloud.root / "Korvane/conflicts/one");
  fs::create_directories(cloud.root / "Korvane/conflicts/two");
  // A plain file among the conflict folders must not be counted, so the answer stays at 2.
  write_text(cloud.root / "Korvane/conflicts/file", "");
  auto answer = app.call("icloud_status");
  ASSERT_TRUE(answer && answer->resolved) << answer->value;
  const auto& v = answer->value;
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["on"], true);
  EXPECT_EQ(v["cloud_machine"], "Here");
  EXPECT_EQ(v["this_machine"], "Here");
  EXPECT_EQ(v["conflicts"], 2);
  EXPECT_EQ(v["last_sync"], read_launcher_config(*app.app).icloud_last_sync);
  EXPECT_EQ(v["cloud_time"], cloud.record().accounts.at(f.user).time);
  // The upload was given the app, and the record carries that app's version.
  EXPECT_EQ(cloud.record().launcher, app.app->version());

  fs::remove_all(cloud.root);
  const auto off = app.call("icloud_status")->value;
  // Without a drive only the switch keeps its real value. last_sync is empty even though the
  // upload above stored one, and the machine name is left out too. Comparing the dumped text also
  // fixes the order of the keys.
  EXPECT_EQ(off.dump(), R"({"available":false,"on":true,"last_sync":"","cloud_machine":"","cloud_time":"","this_machine":"","conflicts":0})");
}

}  // namespace
}  // namespace launcher
