// The launcher's writers of files that matter, killed at every step: each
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
  std::unique_ptr<launcher_test::SaveFixture> f;
  std::string before_hash, backup_name, restored_hash;
};
Saves g_saves;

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
    if (save_state(f) != g_saves.before_hash) return std::string("the save changed");
    const auto listed = launcher::list_backups(f.game, f.user);
    if (listed.empty()) return std::string("before");
    if (listed.size() > 1) return std::string("two backups");
    const fs::path data = launcher::user_backup_dir(f.game, f.user) / listed[0].name;
    auto print = launcher::save_hash(data / "data", data / "meta");
    if (!print || print->hash != listed[0].hash || listed[0].hash != g_saves.before_hash)
      return std::string("a listed backup that is not the save");
    return std::string("after");
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    // A staging folder may stay (it is cleared once stale); the next backup must not trip over it.
    const launcher_test::SaveFixture& f = *g_saves.f;
    g_saves.f->lay_save("two");
    auto next = launcher::make_backup(f.game, "manual", 0ms);
    ASSERT_TRUE(next.ok()) << what << ": " << next.error();
    ASSERT_TRUE(next->entry) << what;
    EXPECT_EQ(next->entry->hash, save_state(f)) << what;
  };
  return w;
}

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
    write_text(f.meta(), "size=1\njournal=1\nowner=1\nattr=now\n");
    g_saves.before_hash = save_state(f);
  };
  w.work = [](const fs::path&) { return launcher::restore_backup(g_saves.f->game, g_saves.backup_name).ok() ? 0 : 1; };
  w.restart = [](const fs::path&) { launcher::settle_interrupted_restore(g_saves.f->game); };
  w.state = [](const fs::path&) {
    const std::string now = save_state(*g_saves.f);
    if (now == g_saves.before_hash) return std::string("before");
    if (now == g_saves.restored_hash) return std::string("after");
    return "a save that is neither (" + now + ")";
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    const launcher_test::SaveFixture& f = *g_saves.f;
    for (const char* part : {".restore-", ".replaced-", ".restoring"})
      EXPECT_TRUE(names_with(f.account(), part).empty()) << what << ": " << part << " left";
    // The next restore goes through.
    auto again = launcher::restore_backup(f.game, g_saves.backup_name);
    EXPECT_TRUE(again.ok()) << what << ": " << (again.ok() ? "" : again.error());
    EXPECT_EQ(save_state(f), g_saves.restored_hash) << what;
  };
  return w;
}

// ---- the self-update's swap and commit ----

struct Bundles {
  fs::path base, app, folder, staged, game;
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
    fs::remove_all(b.base);
    fs::remove_all(b.game);
    fs::create_directories(b.game);
    update_test::make_bundle(b.app, "old");
    write_text(b.app / "Contents/Resources/only-old.txt", "old file");
    update_test::make_bundle(b.staged, "new");
    write_text(b.staged / "Contents/Resources/only-new.txt", "new file");
    b.old_tree = tree_text(b.app);
    b.new_tree = tree_text(b.staged);
  };
  w.work = [](const fs::path&) {
    Bundles& b = g_bundles;
    auto lock = launcher::take_update_lock(b.folder / "lock");
    if (!lock) return 2;
    auto journal = launcher::apply_update(b.staged, b.app, b.folder, *lock, {});
    if (!journal) return 3;
    launcher::commit_apply(*journal);
    return 0;
  };
  w.restart = [](const fs::path&) {
    launcher::set_housekeeping_pause(5ms);
    auto state = std::make_shared<launcher::UpdateState>();
    state->housekeeping = true;
    launcher::startup_housekeeping(g_bundles.app, g_bundles.base, g_bundles.game, state);
  };
  w.state = [](const fs::path&) {
    const std::string now = tree_text(g_bundles.app);
    if (now == g_bundles.old_tree) return std::string("before");
    if (now == g_bundles.new_tree) return std::string("after");
    return "a launcher that is neither:\n" + now;
  };
  w.leftovers = [](const fs::path&, const std::string& what) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcher::old_copy_of(g_bundles.app)))) << what;
    EXPECT_FALSE(fs::exists(g_bundles.folder)) << what;
  };
  return w;
}

TEST(KillSteps, EachWriterKilledAtEveryStepLeavesTheOldStateOrTheNewOneWhole) {
  launcher_test::TempDir dir;
  const Writer writers[] = {archive_writer(), backup_writer(), restore_writer(), update_writer()};
  for (const Writer& w : writers) {
    int before = 0, after = 0;
    const fs::path root = dir.path() / "world";
    const long steps = fixtures::kill_at_every_step(
        [&] { w.prepare(root); },
        [&] { return w.work(root); },
        [&](long k, const fixtures::KillRun& run) {
          const std::string what = std::string(w.name) + (k ? ", killed at step " + std::to_string(k) : ", unkilled");
          ASSERT_FALSE(run.timed_out) << what;
          if (k == 0) {
            EXPECT_TRUE(run.finished && run.code == 0) << what << " failed (" << run.code << ")";
          }
          w.restart(root);
          const std::string state = w.state(root);
          if (state == "before") {
            ++before;
          } else if (state == "after") {
            ++after;
          } else {
            ADD_FAILURE() << what << ": " << state;
          }
          if (k == 0) {
            EXPECT_EQ(state, "after") << what;
          }
          w.leftovers(root, what);
        });
    std::printf("%s: %ld kill points, %d left the state before, %d the state after\n", w.name, steps, before, after);
    EXPECT_GE(steps, 3) << w.name;
    EXPECT_GT(before, 0) << w.name;
    EXPECT_GE(after, 1) << w.name;
  }
}

}  // namespace
