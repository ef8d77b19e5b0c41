/*
 * Walks through one play from the launcher's side: a download and a backup guard before the game,
 * then the guard's finish and an upload after it, all on a save that exists but with nothing
 * switched on.
 */
#include <gtest/gtest.h>

#include "saves/backups.h"
#include "saves/icloud.h"
#include "saves/save_folders.h"
#include "test_util.h"

namespace launcher {
namespace {

using launcher_test::ScopedEnv;
using launcher_test::TempDir;

TEST(PlayHooks, WithSyncOffAndBackupsOffAPlayLeavesNoNoteAndNoBackup) {
  TempDir game;
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv root("ZOLT_FS_SAVE_DIR", nullptr);
  launcher_test::write_text(game / "save/account/efcdab89674523017766554433221100/G00/HOLVEN.BIN", "x");
  // This path is handed over without being written, so both sync calls find no settings file and
  // answer with no note.
  const fs::path json = home / "launcher.json";
  EXPECT_FALSE(icloud_download(game.path(), json).has_value());
  AutoBackupGuard guard = start_auto_backup(game.path());
  finish_auto_backup(guard);
  EXPECT_FALSE(icloud_upload(game.path(), json).has_value());
  EXPECT_FALSE(fs::exists(game / "save-backups"));
}

}  // namespace
}  // namespace launcher
