// Commits, refusals, commit markers and the recovery of a save folder.
#include <algorithm>

#include "services/fs/volume_internal.h"
#include "volume_test_util.h"

namespace {

using namespace zolt::services;
using namespace volume_test;

// The armed fault, set through fail() and read by inject(): the operation to fail, the error to
// hand back, a path part that narrows the match, and how many calls of the operation pass first.
std::string g_fail_op;
uint32_t g_fail_error = 0;
std::string g_fail_path_part;
int g_fail_skip = 0;

// Returning 0 lets the operation go on; any other value is the host error it fails with. Apart
// from the skip count nothing is used up here, so a fault stays armed for every later match until
// fail() changes it.
uint32_t inject(const char* op, const std::string& path) {
  if (g_fail_op != op) return 0;
  // Skips are counted before the path is looked at, so a call on any path uses one up. With
  // fail("move", 32, "", 1) the first move passes and the second and later ones get error 32.
  if (g_fail_skip > 0) {
    --g_fail_skip;
    return 0;
  }
  if (!g_fail_path_part.empty() && path.find(g_fail_path_part) == std::string::npos) return 0;
  return g_fail_error;
}

// Each test starts from a save with old.txt, dir/x and dir/z. The work folder and the marker are
// siblings of the save, not inside it, so listing base + "/account" shows what a commit leaves
// behind.
class JournalCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    base = temp_folder("commit");
    root = base + "/account/k";
    write_host(root + "/old.txt", "old");
    write_host(root + "/dir/x", "old x");
    write_host(root + "/dir/z", "old z");
    fs::seam::set_fault_hook(inject);
  }
  void TearDown() override {
    // The hook and the fault globals outlive the fixture object; without this reset the next test
    // would start with a fault still armed.
    fs::seam::set_fault_hook(nullptr);
    fail(nullptr, 0);
  }
  // A null op disarms: the stored error becomes 0 as well, so inject() lets everything through.
  void fail(const char* op, uint32_t error, const char* path_part = "", int skip = 0) {
    g_fail_skip = skip;
    g_fail_op = op ? op : "";
    g_fail_error = error;
    g_fail_path_part = path_part;
  }
  // The process id is part of the name, which lets a test lay out the work folder of another
  // process, running or dead, beside its own.
  std::string work(uint32_t pid) const { return root + ".work." + std::to_string(pid); }
  std::string marker() const { return root + ".commit"; }

  std::string base, root;
};

TEST_F(JournalCommit, NothingToCommitWritesNothing) {
  fs::Volume v(root, true, false, 0);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v.commit(), 0u);
  // The work folder is there although nothing was written, and the empty commit adds neither a
  // marker nor a journal beside it.
  EXPECT_EQ(names_in(base + "/account"), (std::vector<std::string>{"k", "k.work." + std::to_string(::getpid())}));
  sfs::remove_all(work(::getpid()));
  EXPECT_EQ(v.commit(), 0u) << "no work folder and no deletions";
  EXPECT_EQ(names_in(base + "/account"), std::vector<std::string>{"k"});
}

TEST_F(JournalCommit, CommitMovesChangesAndDeletionsIntoTheSave) {
  fs::Volume v(root, true, false, 0);
  // Deleting and recreating the folder makes order matter: the old dir/x and dir/z have to go
  // before the new dir/x is moved in. Moves first would lose "new x", and a skipped deletion would
  // leave z behind.
  ASSERT_EQ(v.delete_dir_recursive("/dir"), 0u);
  ASSERT_EQ(v.create_dir("/dir"), 0u);
  ASSERT_EQ(put(v, "/dir/x", "new x"), 0u);
  ASSERT_EQ(v.rename_file("/old.txt", "/renamed.txt"), 0u);
  const uint64_t before = fsapi::save_failures();
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(fsapi::save_failures(), before);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"dir", "renamed.txt"}));
  EXPECT_EQ(names_in(root + "/dir"), std::vector<std::string>{"x"});
  EXPECT_EQ(read_host(root + "/dir/x"), "new x");
  // The work folder itself stays for the next commit, but it has been emptied by the moves.
  EXPECT_EQ(names_in(work(::getpid())), std::vector<std::string>{});
  EXPECT_FALSE(exists(marker()));
}

TEST_F(JournalCommit, FailedWriteDropsPendingChangesOnce) {
  fs::Volume v(root, true, false, 0);
  ASSERT_EQ(put(v, "/old.txt", "half"), 0u);
  std::shared_ptr<fs::VFile> f;
  ASSERT_EQ(v.open_file("/old.txt", fs::kOpenWrite | fs::kOpenAppend, &f), 0u);
  fail("write", 112);
  // Host error 112 surfaces as kResultDiskFull, while the errors 5 and 32 used in other tests
  // surface as kResultHostFailure.
  EXPECT_EQ(f->write(0, "more", 4), fs::kResultDiskFull);
  // The fault is gone before the commit, so the commit below can fail only because the volume
  // remembers the failed write.
  fail(nullptr, 0);
  const uint64_t before = fsapi::save_failures();
  EXPECT_EQ(v.commit(), fs::kResultDiskFull);
  // The upper 32 bits hold the last host error and the lower 32 bits a running count, so the count
  // is compared as a difference from its earlier value.
  EXPECT_EQ(fsapi::save_failures() >> 32, 112u);
  EXPECT_EQ((fsapi::save_failures() & 0xFFFFFFFF) - (before & 0xFFFFFFFF), 1u);
  EXPECT_EQ(read_host(root + "/old.txt"), "old");
  // The earlier put of "half" had succeeded, yet it is dropped with the rest: the volume shows the
  // committed content again.
  EXPECT_EQ(get(v, "/old.txt"), "old");
  ASSERT_EQ(put(v, "/later.txt", "later"), 0u);
  // The remembered failure is reported once; a commit of new changes then works through the same
  // volume.
  EXPECT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/later.txt"), "later");
}

TEST_F(JournalCommit, RefusalsBeforeTheMarkerKeepTheChanges) {
  struct Case {
    const char* op;
    uint32_t error;
    uint32_t result;
  };
  // Each fault strikes while the commit can still be called off, so the commit must fail, leave
  // the save alone and keep the pending file for another try.
  const Case cases[] = {
      {"journal", 112, fs::kResultDiskFull},
      {"marker", 5, fs::kResultHostFailure},
      {"flush_open", 32, fs::kResultHostFailure},
      {"list", 5, fs::kResultHostFailure},
  };
  fs::Volume v(root, true, false, 0);
  for (const Case& c : cases) {
    // The operation's name doubles as the file's content, so every round writes something
    // different and the last commit has to publish "list", the final case.
    ASSERT_EQ(put(v, "/pending.txt", c.op), 0u);
    fail(c.op, c.error);
    EXPECT_EQ(v.commit(), c.result) << c.op;
    fail(nullptr, 0);
    EXPECT_EQ(read_host(root + "/pending.txt"), "<absent>") << c.op;
    EXPECT_EQ(get(v, "/pending.txt"), c.op) << c.op;
    // A refused commit also takes its own journal file away again.
    EXPECT_FALSE(exists(root + ".journal." + std::to_string(::getpid()))) << c.op;
    EXPECT_FALSE(exists(marker())) << c.op;
  }
  EXPECT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/pending.txt"), "list");
}

TEST_F(JournalCommit, FailedFlushOfAnOpenedFileDropsTheChanges) {
  fs::Volume v(root, true, false, 0);
  ASSERT_EQ(put(v, "/old.txt", "changed"), 0u);
  // Unlike "flush_open" above, where the file could not be opened for the flush, here the flush
  // itself fails, and the pending changes are given up instead of kept.
  fail("flush", 112);
  EXPECT_EQ(v.commit(), fs::kResultDiskFull);
  fail(nullptr, 0);
  EXPECT_EQ(get(v, "/old.txt"), "old");
  // With the changes dropped there is nothing left to commit, so this succeeds and the save keeps
  // its old content.
  EXPECT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/old.txt"), "old");
}

// A commit whose apply fails after the deletions and part of the moves: the
// next commit must keep what the first one moved.
TEST_F(JournalCommit, ApplyFailureKeepsEverythingAlreadyMoved) {
  auto v = std::make_unique<fs::Volume>(root, true, false, 0);
  ASSERT_EQ(v->delete_dir_recursive("/dir"), 0u);
  ASSERT_EQ(v->create_dir("/dir"), 0u);
  ASSERT_EQ(put(*v, "/dir/x", "new x"), 0u);
  ASSERT_EQ(put(*v, "/zlast.txt", "last"), 0u);
  fail("move", 32, "", 1);  // the first move succeeds, the second fails
  EXPECT_EQ(v->commit(), fs::kResultHostFailure);
  EXPECT_EQ(fsapi::save_failures() >> 32, 32u);
  fail(nullptr, 0);
  // The marker stays because the commit is already decided; what is left of it has to be finished,
  // not undone.
  ASSERT_TRUE(exists(marker()));
  // Comparing two bools with "not equal" is an exclusive or: exactly one of the files has arrived,
  // whichever the commit moves first.
  EXPECT_NE(read_host(root + "/dir/x") == "new x", read_host(root + "/zlast.txt") == "last") << "one file moved";
  EXPECT_FALSE(exists(root + "/dir/z"));
  // One file now lies in the save and the other still in the work folder, so reads have to find
  // both, while the deleted dir/z must not reappear.
  EXPECT_EQ(get(*v, "/dir/x"), "new x") << "a moved file must stay visible";
  EXPECT_EQ(get(*v, "/zlast.txt"), "last");
  EXPECT_EQ(get(*v, "/dir/z"), "<absent>");
  ASSERT_EQ(put(*v, "/after.txt", "after"), 0u);
  // This commit has to finish the old marker as well as its own change. Running the deletion of
  // dir again without care would remove a dir/x that was already moved.
  ASSERT_EQ(v->commit(), 0u);
  EXPECT_EQ(read_host(root + "/dir/x"), "new x");
  EXPECT_EQ(read_host(root + "/zlast.txt"), "last");
  EXPECT_EQ(read_host(root + "/after.txt"), "after");
  EXPECT_FALSE(exists(marker()));
}

TEST_F(JournalCommit, UnappliedMarkerKeepsItsWorkFolderUntilFinished) {
  auto v = std::make_unique<fs::Volume>(root, true, false, 0);
  ASSERT_EQ(put(*v, "/new.txt", "precious"), 0u);
  // No skip this time, so not even one move succeeds and the work folder holds the only copy of
  // the new file.
  fail("move", 32);
  EXPECT_EQ(v->commit(), fs::kResultHostFailure);
  v.reset();
  EXPECT_EQ(read_host(work(::getpid()) + "/new.txt"), "precious") << "the destructor kept the marker's work folder";
  // Opening again while the move still fails: the folder survives and the
  // save is not served half-finished.
  fs::Volume again(root, true, false, 0);
  // The constructor tries to finish the marker and fails on the same fault; ok() reports that
  // instead of offering a save with part of a commit missing.
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(read_host(work(::getpid()) + "/new.txt"), "precious");
  fail(nullptr, 0);
  // Recovery needs only the save's path, not an open volume.
  fs::Volume::recover(root);
  EXPECT_FALSE(exists(marker()));
  EXPECT_EQ(read_host(root + "/new.txt"), "precious");
}

TEST_F(JournalCommit, SweepKeepsTheWorkFolderOfADeadProcessesUnfinishedMarker) {
  const uint32_t dead = dead_pid();
  write_host(work(dead) + "/saved.txt", "saved");
  // A journal, unlike a marker, decides nothing, so the sweep may remove it even while the marker
  // of the same process is unfinished.
  write_host(root + ".journal." + std::to_string(dead), "W x\n");
  write_host(base + "/account/k.work.999999999/junk", "junk");
  // Marker format: W names the work folder, R the save's root, and each F line a file to move from
  // the first to the second, by its path relative to both.
  write_host(marker(), "W " + work(dead) + "\nR " + root + "\nF saved.txt\n");
  fail("move", 32);
  fs::Volume::recover(root);
  EXPECT_EQ(read_host(work(dead) + "/saved.txt"), "saved");
  EXPECT_TRUE(exists(marker()));
  EXPECT_FALSE(exists(root + ".journal." + std::to_string(dead)));
  fail(nullptr, 0);
  // Opening a volume runs the same recovery; with the fault gone it applies the marker, then
  // removes it and the dead process's work folder.
  fs::Volume v(root, true, false, 0);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(get(v, "/saved.txt"), "saved");
  EXPECT_FALSE(exists(work(dead)));
  EXPECT_FALSE(exists(marker()));
}

TEST_F(JournalCommit, MarkerAppliedTwiceReachesTheSameSave) {
  const uint32_t dead = dead_pid();
  // D deletes, M makes a folder and F moves a file. The five lines after W and R are the entries
  // that apply_marker counts in its result.
  const std::string text = "W " + work(dead) + "\nR " + root + "\nD dir\nD old.txt\nM dir\nF dir/x\nF old.txt\n";
  write_host(work(dead) + "/dir/x", "new x");
  write_host(work(dead) + "/old.txt", "new old");
  write_host(marker(), text);
  ASSERT_EQ(fs::apply_marker(marker()), 5);
  // A crash before the marker went: the same marker runs again.
  write_host(marker(), text);
  // The first run emptied the work folder, and the D lines now name paths that hold the new data.
  // The second run must delete neither file, accept the missing sources and still count 5.
  ASSERT_EQ(fs::apply_marker(marker()), 5);
  EXPECT_EQ(read_host(root + "/dir/x"), "new x");
  EXPECT_EQ(read_host(root + "/old.txt"), "new old");
  EXPECT_EQ(names_in(root + "/dir"), std::vector<std::string>{"x"});
}

TEST_F(JournalCommit, CraftedMarkersAreRefused) {
  // This file stands outside the save and shows whether an entry got out: its content and its
  // folder's listing are checked after every case.
  write_host(base + "/outside/keep", "keep");
  const uint32_t dead = dead_pid();
  const std::string w = "W " + work(dead) + "\n";
  const std::string r = "R " + root + "\n";
  // Links inside the save or its work folder that lead outside.
  const uint32_t linked = dead_pid();
  sfs::create_symlink(base + "/outside", root + "/link");
  // A move that followed the link in the save would overwrite outside/keep with this text.
  write_host(work(dead) + "/link/keep", "replacement");
  sfs::create_symlink(base + "/outside", work(dead) + "/wlink");
  sfs::create_symlink(base + "/outside", work(linked));
  struct Case {
    const char* name;
    std::string text;
  };
  // The save is base/account/k, so "../../outside" leads to base/outside. The backslash entry gets
  // there too if its separators are honoured: dir and the first ".." cancel out, and the other two
  // climb to base.
  const Case cases[] = {
      {"parent entry", w + r + "D ../../outside\n"},
      {"absolute entry", w + r + "D /" + base + "/outside\n"},
      {"dot entry", w + r + "D dir/./x\n"},
      {"backslash parent", w + r + "D dir\\..\\..\\..\\outside\n"},
      {"another save's root", w + "R " + base + "/outside\nD keep\n"},
      {"foreign work folder", "W " + base + "/outside\n" + r + "F keep\n"},
      {"deletion through a link", w + r + "D link/keep\n"},
      {"folder through a link", w + r + "M link/made\n"},
      {"move through a link", w + r + "F link/keep\n"},
      {"move out of a link", w + r + "F wlink/keep\n"},
      {"linked work folder", "W " + work(linked) + "\n" + r + "F keep\n"},
  };
  for (const Case& c : cases) {
    write_host(marker(), c.text);
    // Refusal is -1 and leaves the marker in place, unlike the result 0 further down, where the
    // marker is removed.
    EXPECT_EQ(fs::apply_marker(marker()), -1) << c.name;
    EXPECT_TRUE(exists(marker())) << c.name;
    EXPECT_EQ(read_host(base + "/outside/keep"), "keep") << c.name;
    // The content check alone would miss a new folder, such as the one "M link/made" would create
    // out here.
    EXPECT_EQ(names_in(base + "/outside"), std::vector<std::string>{"keep"}) << c.name;
    EXPECT_EQ(read_host(root + "/old.txt"), "old") << c.name;
  }
  // A save moved or synced from elsewhere applies where it now lies.
  write_host(work(dead) + "/synced.txt", "synced");
  // Neither path exists here. The work folder is found by its name beside the marker, so the one F
  // entry is applied to this save.
  write_host(marker(), "W /elsewhere/k.work." + std::to_string(dead) + "\nR /elsewhere/k\nF synced.txt\n");
  EXPECT_EQ(fs::apply_marker(marker()), 1);
  EXPECT_EQ(read_host(root + "/synced.txt"), "synced");
  // No "W" or "R": nothing applies and the marker goes.
  write_host(marker(), "D old.txt\n");
  EXPECT_EQ(fs::apply_marker(marker()), 0);
  EXPECT_FALSE(exists(marker()));
  EXPECT_EQ(read_host(root + "/old.txt"), "old");
}

TEST_F(JournalCommit, DeletionFailureStopsBeforeAnyMove) {
  auto v = std::make_unique<fs::Volume>(root, true, false, 0);
  ASSERT_EQ(v->delete_file("/old.txt"), 0u);
  ASSERT_EQ(put(*v, "/n.txt", "n"), 0u);
  // The path part limits the fault to old.txt, so other removals still work.
  fail("remove", 5, "old.txt");
  EXPECT_EQ(v->commit(), fs::kResultHostFailure);
  // The new file has not arrived because deletions come first and one of them failed.
  EXPECT_EQ(read_host(root + "/n.txt"), "<absent>");
  // The file is still on the host at this point, but the volume goes on hiding it, since its
  // deletion is decided.
  EXPECT_EQ(get(*v, "/old.txt"), "<absent>");
  fail(nullptr, 0);
  EXPECT_EQ(v->commit(), 0u);
  EXPECT_EQ(read_host(root + "/old.txt"), "<absent>");
  EXPECT_EQ(read_host(root + "/n.txt"), "n");
}


// The folder syncs and the marker placement of a commit, with its steps, in order.
std::vector<std::string> g_log;
// Takes the place of inject() for one test: it records and returns 0, so nothing fails.
uint32_t log_syncs(const char* op, const std::string& path) {
  if (std::string(op) == "sync" || std::string(op) == "marker") g_log.push_back(std::string(op) + " " + path);
  return 0;
}
void log_steps(const char* step) { g_log.push_back(std::string("step ") + step); }

// A missing line gives the log's size, which is larger than any real position. A sync that never
// happened therefore fails the "less than" checks instead of passing them.
size_t first_at(const std::string& line) {
  const auto it = std::find(g_log.begin(), g_log.end(), line);
  return it == g_log.end() ? g_log.size() : static_cast<size_t>(it - g_log.begin());
}

// The marker is durable only after the work folder's entries are, and it may
// go only after every folder that a deletion, a new folder or a move changed
// is durable: a power loss must not bring back a deleted file or lose a new
// file or folder once the marker is gone.
TEST_F(JournalCommit, MarkerPlacedAndRemovedOnlyAfterTheChangedFoldersAreDurable) {
  fs::Volume v(root, true, false, 0);
  ASSERT_EQ(v.delete_file("/dir/x"), 0u);
  ASSERT_EQ(v.create_dir("/a"), 0u);
  ASSERT_EQ(v.create_dir("/a/b"), 0u);
  ASSERT_EQ(v.create_dir("/a/b/c"), 0u);
  ASSERT_EQ(v.create_dir("/sub"), 0u);
  ASSERT_EQ(put(v, "/sub/f", "f"), 0u);
  g_log.clear();
  fs::seam::set_fault_hook(log_syncs);
  fs::seam::set_step_hook(log_steps);
  ASSERT_EQ(v.commit(), 0u);
  // TearDown resets only the fault hook, so the step hook has to be removed here.
  fs::seam::set_step_hook(nullptr);
  const std::string w = work(::getpid());
  const size_t placed = first_at("marker " + marker());
  ASSERT_LT(placed, g_log.size());
  // The pending file is sub/f, so its own folder and the work folder above it both have entries
  // the marker relies on.
  for (const std::string& folder : {w, w + "/sub"})
    EXPECT_LT(first_at("sync " + folder), placed) << folder;
  const size_t applied = first_at("step apply synced");
  ASSERT_LT(applied, g_log.size());
  // The root gained a and sub, dir lost x, a gained b, a/b gained c, and sub gained f. Folder
  // a/b/c is new but empty, so its own sync is not asked for.
  for (const std::string& folder : {root, root + "/dir", root + "/a", root + "/a/b", root + "/sub"})
    EXPECT_LT(first_at("sync " + folder), applied) << folder;
  EXPECT_EQ(read_host(root + "/sub/f"), "f");
  EXPECT_FALSE(exists(root + "/dir/x"));
}


// After an apply failed, the game goes on changing the files the marker still
// has to move and then the process dies: whoever finishes the marker must
// commit what was decided, never the later, uncommitted changes.
TEST_F(JournalCommit, ChangesAfterAFailedApplyNeverReachTheDecidedCommit) {
  struct Case {
    const char* name;
    bool move_heals;      // the move works again once the commit has failed
    bool changes_refused; // the game's later changes fail
  };
  const Case cases[] = {
      {"move still failing", false, true},
      {"move working again", true, false},
  };
  for (const Case& c : cases) {
    sfs::remove_all(root);
    write_host(root + "/old.txt", "old");
    // The commit runs in a child so that it can die with its volume open. The child inherits the
    // fault hook, and its work folder carries its own process id.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Dies without any clean-up, like a crash.
      auto v = new fs::Volume(root, true, false, 0);
      // Opened before the commit and kept open: an existing handle must not write into the decided
      // data either.
      std::shared_ptr<fs::VFile> held;
      bool ok = put(*v, "/n.txt", "decided") == 0 && put(*v, "/old.txt", "decided old") == 0 &&
                v->open_file("/n.txt", fs::kOpenWrite | fs::kOpenAppend, &held) == 0;
      fail("move", 32);
      ok = ok && v->commit() == fs::kResultHostFailure;
      if (c.move_heals) fail(nullptr, 0);
      const bool changed = put(*v, "/n.txt", "undecided") == 0;
      const bool held_wrote = held->write(0, "UNDECIDED", 9) == 0;
      const bool old_changed = put(*v, "/old.txt", "undecided old") == 0;
      // All three changes must be refused or all three accepted; a mixture meets neither. Test
      // macros in the child would not reach the parent, so the exit code carries the outcome: 3
      // for a failed setup, 4 for wrong behaviour, 0 for success.
      const bool refused = !changed && !held_wrote && !old_changed;
      const bool accepted = changed && held_wrote && old_changed;
      ::_exit(!ok ? 3 : (c.changes_refused ? refused : accepted) ? 0 : 4);
    }
    int status = 0;
    // Waiting also reaps the child; until then its process id still exists and its marker would
    // seem to have a living owner.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    fs::Volume v(root, true, false, 0);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(get(v, "/n.txt"), "decided") << c.name;
    EXPECT_EQ(get(v, "/old.txt"), "decided old") << c.name;
    EXPECT_FALSE(exists(marker())) << c.name;
    EXPECT_FALSE(exists(work(static_cast<uint32_t>(pid)))) << c.name;
  }
}


// Another process placed its marker after this volume was opened and did not
// finish it: this commit's marker must not replace it.
TEST_F(JournalCommit, AnotherProcesssUnfinishedMarkerIsNeverReplaced) {
  fs::Volume v(root, true, false, 0);
  ASSERT_EQ(put(v, "/mine.txt", "mine"), 0u);
  // The parent of the test process serves as an owner that is certain to exist and is not this
  // process.
  const uint32_t running = static_cast<uint32_t>(::getppid());
  write_host(work(running) + "/theirs.txt", "theirs");
  write_host(marker(), "W " + work(running) + "\nR " + root + "\nF theirs.txt\n");
  EXPECT_EQ(v.commit(), fs::kResultHostFailure) << "its owner still runs";
  EXPECT_EQ(read_host(work(running) + "/theirs.txt"), "theirs");
  EXPECT_EQ(get(v, "/mine.txt"), "mine") << "the changes stay";
  sfs::remove_all(work(running));

  const uint32_t dead = dead_pid();
  write_host(work(dead) + "/theirs.txt", "theirs");
  write_host(marker(), "W " + work(dead) + "\nR " + root + "\nF theirs.txt\n");
  // With the owner dead, the commit finishes the foreign marker first and then places its own, so
  // both files arrive.
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/theirs.txt"), "theirs");
  EXPECT_EQ(read_host(root + "/mine.txt"), "mine");
  EXPECT_FALSE(exists(marker()));
}


// A marker that never applies (crafted or unreadable) must not block saving.
TEST_F(JournalCommit, RefusedForeignMarkerIsReplacedByTheNextCommit) {
  fs::Volume v(root, true, false, 0);
  ASSERT_EQ(put(v, "/mine.txt", "mine"), 0u);
  // The owner is dead and the entry climbs out of the save, so nobody will finish this marker.
  // Keeping it, as the test above demands for a valid one, would make every later commit fail.
  write_host(marker(), "W " + work(dead_pid()) + "\nR " + root + "\nD ../outside\n");
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/mine.txt"), "mine");
  EXPECT_FALSE(exists(marker()));
}

}  // namespace
