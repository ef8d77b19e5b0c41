/*
 * Puts a named backup in the place of the current save, after first backing up that save. The
 * backup is copied to a staging folder and checked, a record is written, and two renames swap the
 * folders; the meta file and the cleanup follow. settle_interrupted_restore reads that record to
 * undo a restore stopped before the swap or finish one stopped after it. The step hook and the
 * running-game check here also serve the import.
 */
#include "saves/restore.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/guards.h"
#include "native/repair.h"
#include "saves/save_folders.h"

namespace launcher {

namespace {

// Guards g_hook, which may be set on one thread while a save step runs on another.
std::mutex g_hook_lock;
SaveStepHook g_hook;

}  // namespace

void set_save_step_hook(SaveStepHook hook) {
  std::lock_guard guard(g_hook_lock);
  g_hook = std::move(hook);
}

// The hook is copied under the lock and called after it is released, so a hook may itself call
// set_save_step_hook without a deadlock.
void save_step(std::string_view point) {
  SaveStepHook hook;
  {
    std::lock_guard guard(g_hook_lock);
    hook = g_hook;
  }
  if (hook) hook(point);
}

// Two checks, as either can be true alone: the launcher's own play status, and
// game_process_running for a game that status does not show.
bool game_is_running(AppHandle& app) {
  const bool playing = app.play().status.with([](const GameStatus& s) { return s.state == "running"; });
  return playing || game_process_running();
}

// Removes the commit, journal and work entries left from a replaced save. The matches are gathered
// first, so nothing is deleted while the folder is being listed.
void clear_commit_side_entries(const fs::path& account_dir, std::string_view user) {
  const std::string commit = std::string(user) + ".commit";
  const std::string journal = std::string(user) + ".journal.";
  const std::string work = std::string(user) + ".work.";
  const auto starts = [](const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
  };
  FolderListing listing(account_dir);
  std::vector<fs::path> doomed;
  while (auto entry = next_dir_entry(listing)) {
    const std::string name = utf8_lossy(entry->path().filename().string());
    if (name == commit || starts(name, journal) || starts(name, work)) doomed.push_back(entry->path());
  }
  for (const fs::path& path : doomed) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is removed as a single file and
    // its target is left alone.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      remove_tree_quietly(path);
    } else {
      (void)remove_file(path);
    }
  }
}

namespace {

// USER.restoring: the backup's name and the suffix of the restore's two
// folders, one a line, written before the first rename.
fs::path restoring_record(const fs::path& account, std::string_view user) {
  return account / (std::string(user) + ".restoring");
}

}  // namespace

// Where the staging folder still exists the swap never happened, and the old save is renamed back
// if it had already been moved. Where it is gone, the remaining steps are carried out. An early
// return leaves the record in place, so the next run tries again.
void settle_interrupted_restore(const fs::path& game_dir) {
  const SaveDirs dirs = save_dirs(game_dir);
  const fs::path account = save_account_dir(dirs);
  const fs::path record = restoring_record(account, dirs.user);
  const fs::path save = save_folder(dirs);
  if (Result<std::string> text = read_file(record)) {
    const std::size_t cut = text->find('\n');
    const std::string name = text->substr(0, cut);
    // The text "B\nS-2\n" has its cut at 1 and the next newline at 5, so 5 - 1 - 1 = 3 characters
    // give S-2. Without a second newline the count is huge and substr stops at the end of the
    // text.
    const std::string suffix = cut == std::string::npos ? "" : text->substr(cut + 1, text->find('\n', cut + 1) - cut - 1);
    const fs::path staging = account / (dirs.user + ".restore-" + suffix);
    const fs::path replaced = account / (dirs.user + ".replaced-" + suffix);
    if (!suffix.empty() && entry_exists(staging)) {
      // Stopped before the swap: the save it was replacing stays.
      if (!entry_exists(save) && entry_exists(replaced) && !rename_path(replaced, save)) return;
      remove_tree_quietly(staging);
    } else if (!suffix.empty() && is_backup_name(name)) {
      // Stopped after it: the rest of the restore.
      const fs::path meta = user_backup_dir(game_dir, dirs.user) / name / "meta";
      // The replaced save is deleted only after this copy has worked.
      if (is_file(meta) && !copy_file_replace(meta, save_meta_file(dirs))) return;
      remove_tree_quietly(replaced);
      clear_commit_side_entries(account, dirs.user);
    }
    (void)remove_file(record);
  }
  // Copies of a restore stopped before its record was written, and the
  // record's own temporary file.
  const std::string copies = dirs.user + ".restore-", records = dirs.user + ".restoring.";
  FolderListing listing(account);
  std::vector<fs::path> doomed;
  while (auto entry = next_dir_entry(listing)) {
    const std::string n = utf8_lossy(entry->path().filename().string());
    if (n.compare(0, copies.size(), copies) == 0 || n.compare(0, records.size(), records) == 0)
      doomed.push_back(entry->path());
  }
  for (const fs::path& path : doomed) remove_tree_quietly(path);
}

nlohmann::ordered_json to_json(const RestoreResult& result) {
  nlohmann::ordered_json out;
  out["restored"] = to_json(result.restored);
  out["safety"] = result.safety ? to_json(*result.safety) : nlohmann::ordered_json(nullptr);
  return out;
}

// The checks up to the settling change nothing on disk. From the first rename on, the record stays
// until the restore has either been undone or run to its end.
Result<RestoreResult> restore_backup(const fs::path& game_dir, std::string_view name) {
  if (!is_backup_name(name)) return fail("That is not a backup name.");
  const SaveDirs dirs = save_dirs(game_dir);
  std::optional<BackupEntry> chosen;
  for (BackupEntry& entry : list_backups(game_dir, dirs.user)) {
    if (entry.name == name) chosen = std::move(entry);
  }
  if (!chosen) return fail("That backup does not exist (any more).");
  // The backup's key must be the current user, or one profile's progress would land in another's
  // save.
  if (chosen->key != dirs.user) return fail("That backup belongs to another profile's save.");
  const fs::path backup = user_backup_dir(game_dir, dirs.user) / chosen->name;
  if (!is_dir(backup / "data")) return fail("That backup is incomplete.");

  // Runs before the safety backup, so that backup is taken of a settled save and not of one caught
  // between two renames.
  settle_interrupted_restore(game_dir);
  RestoreResult result;
  result.restored = *chosen;
  MakeBackupResult safety = make_backup(game_dir, "before-restore", std::chrono::milliseconds(200), true);
  if (!safety) {
    // The backup's own error may already end by saying so; the sentence says it once.
    std::string why = safety.error();
    constexpr std::string_view kSaid = ". Nothing was changed.";
    if (why.ends_with(kSaid)) why.resize(why.size() - kSaid.size());
    return fail("Your current progress could not be saved first, so nothing was changed: " + why);
  }
  result.safety = safety->entry;

  const fs::path account = save_account_dir(dirs);
  if (Status s = create_dir_all(account); !s) return fail(s.error());
  // Names no earlier run left behind: an interrupted restore within the same
  // second keeps its folders, and the next one must not trip over them.
  const std::string stamp = utc_now_text("%Y%m%d%H%M%S");
  fs::path staging, replaced;
  // Both names share one suffix, so both have to be free: for stamp S the tries are S, S-2, S-3.
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    staging = account / (dirs.user + ".restore-" + suffix);
    replaced = account / (dirs.user + ".replaced-" + suffix);
    if (!entry_exists(staging) && !entry_exists(replaced)) break;
  }
  const fs::path save = save_folder(dirs);
  if (Status s = copy_tree(backup / "data", staging); !s) {
    remove_tree_quietly(staging);
    return fail("Cannot copy the backup: " + s.error() + ". Your save was not changed.");
  }
  // The copy must be the backup as it was made: the file count alone would
  // pass a backup whose data changed since.
  auto print = save_hash(staging, backup / "meta");
  if (!print || print->files != chosen->files || print->hash != chosen->hash) {
    remove_tree_quietly(staging);
    return fail("The copy of the backup is not complete. Your save was not changed.");
  }
  save_step("restore-staged");
  const fs::path record = restoring_record(account, dirs.user);
  // 9 is the length of ".restore-". For user U the name U.restore-S-2 is cut at 1 + 9 = 10, which
  // leaves S-2; settling rebuilds both folder names from it.
  const std::string suffix = staging.filename().string().substr(dirs.user.size() + 9);
  if (Status s = write_file_atomic(record, chosen->name + "\n" + suffix + "\n"); !s) {
    remove_tree_quietly(staging);
    return fail("Cannot record the restore: " + s.error() + ". Your save was not changed.");
  }
  // Without a current save there is nothing to move away, and nothing to put back if the second
  // rename fails.
  const bool had_save = entry_exists(save);
  if (had_save) {
    if (Status s = rename_path(save, replaced); !s) {
      remove_tree_quietly(staging);
      (void)remove_file(record);
      return fail("Cannot replace the save: " + s.error() + ". Your save was not changed.");
    }
  }
  save_step("restore-swapping");
  // Between the two renames no save folder exists; a stop there is the case in which settling
  // renames the replaced folder back.
  if (Status s = rename_path(staging, save); !s) {
    if (had_save) (void)rename_path(replaced, save);
    remove_tree_quietly(staging);
    (void)remove_file(record);
    return fail("Cannot put the backup in place: " + s.error() + ". Your save was not changed.");
  }
  save_step("restore-meta");
  // The swap is done whatever follows; a meta file left from the replaced
  // save is still said, since the runtime reads the save through it.
  Status meta_copied;
  // A backup without a meta file leaves the status at its default, which is success, and the
  // account keeps the one it has.
  if (is_file(backup / "meta")) meta_copied = copy_file_replace(backup / "meta", save_meta_file(dirs));
  // The record is removed last, so a stop during this cleanup is still finished by the next
  // settling. Once the replaced folder is gone, the safety backup is the way back.
  remove_tree_quietly(replaced);
  clear_commit_side_entries(account, dirs.user);
  (void)remove_file(record);
  if (!meta_copied) {
    return fail("The backup was put in place, but its .meta file could not be copied: " + meta_copied.error() +
                ". The save keeps the .meta file it had.");
  }
  return result;
}

Result<RestoreResult> backup_restore_command(AppHandle& app, std::string_view name) {
  if (game_is_running(app)) return fail("The game is running. Close it first, then restore a backup.");
  const fs::path game_dir = game_dir_from_config(read_launcher_config(app).game_dir);
  // The job owns copies of the folder and the name, so it does not depend on the caller's view.
  // The result is nested: the outer error means the job itself failed, the inner one is
  // restore_backup's answer.
  auto done = run_blocking(app.blocking(), "backup_restore",
                           [game_dir, n = std::string(name)] { return restore_backup(game_dir, n); });
  if (!done) return fail(done.error());
  return std::move(*done);
}

}  // namespace launcher
