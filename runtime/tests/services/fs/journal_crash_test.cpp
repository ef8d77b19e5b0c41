// A commit killed at every one of its steps, and a recovery killed at every
// one of its steps after that, leave either the old or the new save, whole,
// once a fresh process opens it.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "volume_test_util.h"

namespace {

using namespace volume_test;

void make_old_save(const std::string& root) {
  write_host(root + "/keep.txt", "keep");
  write_host(root + "/mod.txt", "old mod");
  write_host(root + "/del.txt", "old del");
  write_host(root + "/dir/a.txt", "old a");
  write_host(root + "/dir/b.txt", "old b");
  write_host(root + "/ren.txt", "old ren");
  write_host(root + "/tree/x/y.txt", "old y");
  write_host(root + "/swap.txt", "old swap");
  for (int i = 0; i < 10; ++i) {
    write_host(root + "/many/f" + std::to_string(i), "old f" + std::to_string(i));
    write_host(root + "/many/g" + std::to_string(i), "old g" + std::to_string(i));
  }
}

bool exited_with(const ChildResult& c, int code) {
  return c.finished && WIFEXITED(c.status) && WEXITSTATUS(c.status) == code;
}

bool killed(const ChildResult& c) { return c.finished && WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGKILL; }

class JournalCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    base = temp_folder("crash");
    pristine = base + "/pristine/account/k";
    make_old_save(pristine);
    const std::string expect_root = base + "/expect/account/k";
    copy_save(base + "/pristine", base + "/expect");
    const ChildResult old_dump = run_child({VOLUME_CRASH_CHILD, "dump", expect_root});
    ASSERT_TRUE(exited_with(old_dump, 0));
    old_state = old_dump.out;
    ASSERT_TRUE(exited_with(run_child({VOLUME_CRASH_CHILD, "commit", expect_root, "0"}), 0));
    const ChildResult new_dump = run_child({VOLUME_CRASH_CHILD, "dump", expect_root});
    ASSERT_TRUE(exited_with(new_dump, 0));
    new_state = new_dump.out;
    ASSERT_NE(old_state, new_state);
    ASSERT_NE(new_state.find("/dir/a.txt = new a"), std::string::npos) << new_state;
    ASSERT_EQ(new_state.find("/dir/b.txt"), std::string::npos) << new_state;
  }

  static void copy_save(const std::string& from, const std::string& to) {
    sfs::remove_all(to);
    sfs::create_directories(to);
    sfs::copy(from, to, sfs::copy_options::recursive);
  }

  // A fresh process opens the save at `run`/account/k: it must see the old or
  // the new save whole, and nothing of the crashed processes may be left.
  void check_whole(const std::string& run, const std::string& what) {
    const std::string root = run + "/account/k";
    const ChildResult d = run_child({VOLUME_CRASH_CHILD, "dump", root});
    ASSERT_TRUE(exited_with(d, 0)) << what;
    if (d.out == old_state) {
      ++old_seen;
    } else if (d.out == new_state) {
      ++new_seen;
    } else {
      ++lost;
      ADD_FAILURE() << what << " left a mixed save:\n" << d.out;
    }
    EXPECT_EQ(names_in(run + "/account"), std::vector<std::string>{"k"}) << what;
  }

  std::string base, pristine, old_state, new_state;
  int old_seen = 0, new_seen = 0, lost = 0;
};

TEST_F(JournalCrash, KilledAtEveryStepLeavesOldOrNewSaveWhole) {
  int kill_points = 0;
  for (int k = 1; k < 1000; ++k) {
    const std::string run = base + "/run" + std::to_string(k);
    copy_save(base + "/pristine", run);
    const ChildResult c = run_child({VOLUME_CRASH_CHILD, "commit", run + "/account/k", std::to_string(k)});
    ASSERT_TRUE(c.finished) << "commit child hung at kill point " << k;
    if (exited_with(c, 0)) break;  // every step has been a kill point
    ASSERT_TRUE(killed(c)) << "kill point " << k;
    ++kill_points;
    check_whole(run, "kill point " + std::to_string(k));
    sfs::remove_all(run);
  }
  EXPECT_GT(kill_points, 30);
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
  std::printf("%d kill points, %d lost\n", kill_points, lost);
  EXPECT_EQ(lost, 0);
}

// The commit dies after its marker is placed (at a spread of its applying
// steps), then the process that opens the save next dies at each step of its
// recovery, and a third one opens it.
TEST_F(JournalCrash, RecoveryKilledAtEveryStepLeavesOldOrNewSaveWhole) {
  constexpr int kStride = 12;  // from the first kill point with a marker, every 12th is tried
  int crashed_commits = 0, recovery_kills = 0;
  int first_decided = 0;
  for (int k = 1; k < 1000; ++k) {
    if (first_decided && (k - first_decided) % kStride != 0) continue;
    const std::string crashed = base + "/crashed";
    copy_save(base + "/pristine", crashed);
    const ChildResult c = run_child({VOLUME_CRASH_CHILD, "commit", crashed + "/account/k", std::to_string(k)});
    ASSERT_TRUE(c.finished) << "commit child hung at kill point " << k;
    if (exited_with(c, 0)) break;
    ASSERT_TRUE(killed(c)) << "kill point " << k;
    if (!exists(crashed + "/account/k.commit")) continue;  // not decided yet, or already applied
    if (!first_decided) first_decided = k;
    ++crashed_commits;
    for (int j = 1; j < 1000; ++j) {
      const std::string run = base + "/run";
      copy_save(crashed, run);
      const std::string what = "commit kill " + std::to_string(k) + ", recovery kill " + std::to_string(j);
      const ChildResult r = run_child({VOLUME_CRASH_CHILD, "recover", run + "/account/k", std::to_string(j)});
      ASSERT_TRUE(r.finished) << what << ": recovery hung";
      if (exited_with(r, 0)) break;
      ASSERT_TRUE(killed(r)) << what;
      ++recovery_kills;
      check_whole(run, what);
    }
  }
  EXPECT_GE(crashed_commits, 3);
  EXPECT_GT(recovery_kills, 30);
  EXPECT_EQ(old_seen, 0) << "a decided commit must never go back";
  std::printf("%d crashed commits, %d recovery kills, %d lost\n", crashed_commits, recovery_kills, lost);
  EXPECT_EQ(lost, 0);
}

}  // namespace
