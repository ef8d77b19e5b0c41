/*
 * Carries the current user's save between this Mac and iCloud Drive: down before a game, up after
 * it. Both directions stage a copy, compare hashes and only then move it into place. Three hashes
 * drive the decisions: the local save's, the cloud copy's as described in sync.json, and the one
 * this Mac recorded at its last sync. A side that differs from the last synced hash has changed
 * since; when both have, the losing save is kept as a conflict copy or a backup. An empty return
 * means there is nothing to tell the player, while a SyncNote carries the text to show.
 */
#include "saves/icloud.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/version.h"
#include "core/app_handle.h"
#include "saves/backups.h"
#include "saves/restore.h"
#include "saves/save_folders.h"
#include "saves/sync_record.h"

namespace launcher {

namespace {

constexpr std::string_view kHeadlessVersion = kLauncherVersion;

// Guards g_limits; icloud_limits returns a copy, so no caller holds the lock while it waits on a
// file.
std::mutex g_limits_lock;
IcloudLimits g_limits;

SyncNote note(std::string text, bool notify = true) { return SyncNote{std::move(text), notify}; }

std::string launcher_version(AppHandle* app) {
  return app ? app->version() : std::string(kHeadlessVersion);
}

// The entry's machine when it names one, else the fallback.
std::string other_mac(const CloudCopy* entry, std::string_view fallback) {
  if (entry && !trim_unicode(entry->machine).empty()) return entry->machine;
  return std::string(fallback);
}

std::uint64_t whole_seconds(std::pair<std::int64_t, std::int64_t> t) {
  // Times before 1970 become 0, since the cast would turn -1 into a huge value that looks newer
  // than any real time. The second number of the pair is dropped.
  return t.first < 0 ? 0 : static_cast<std::uint64_t>(t.first);
}

// An empty result means this Mac has no recorded sync for the user, which compares unequal to any
// hash.
std::optional<std::string> synced_of(const IcloudSettings& settings, const std::string& user) {
  const auto it = settings.synced.find(user);
  if (it == settings.synced.end()) return std::nullopt;
  return it->second;
}

// The copier: stages the cloud copy and answers its fingerprint or its first
// error, once. Nobody waits for it after a time-out.
std::future<Result<std::string>> start_copier(const fs::path& copy, const fs::path& meta,
                                              const fs::path& staging) {
  // The promise is shared with the detached thread and the paths are copied into it, so it can go
  // on after the caller has left. A future taken from a promise does not block when destroyed,
  // unlike one from std::async, which is what makes the time-out work.
  auto channel = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> answer = channel->get_future();
  std::thread([channel, copy, meta, staging] {
    if (Status s = copy_tree(copy, staging / "data"); !s) return channel->set_value(fail(s.error()));
    if (is_file(meta)) {
      if (Status s = launcher::copy_file(meta, staging / "meta"); !s) return channel->set_value(fail(s.error()));
    }
    auto print = save_hash(staging / "data", staging / "meta");
    if (!print) return channel->set_value(fail(print.error()));
    channel->set_value(print->hash);
  }).detach();
  return answer;
}

std::optional<SyncNote> download_failed(const std::string& why) {
  return note("Your save was not checked against iCloud Drive: " + why + ".");
}

std::optional<SyncNote> upload_failed(const std::string& why) {
  return note("Your save was not copied to iCloud Drive: " + why + ". It is safe on this Mac and goes up after the next game.");
}

std::string still_downloading(const std::string& other) {
  return "iCloud Drive is still downloading your save from " + other +
         ", so the game started with the save on this Mac. Nothing is lost: when the game closes, the copy from " +
         other + " is kept in iCloud Drive > Korvane > conflicts.";
}

}  // namespace

void set_icloud_limits(const IcloudLimits& limits) {
  std::lock_guard guard(g_limits_lock);
  g_limits = limits;
}

IcloudLimits icloud_limits() {
  std::lock_guard guard(g_limits_lock);
  return g_limits;
}

// Brings the cloud copy in when it should replace the local save. The local save is not touched
// until the cloud copy is fully staged, matches its record and the local one has been backed up.
std::optional<SyncNote> icloud_download(const fs::path& game_dir, const fs::path& launcher_json,
                                        AppHandle* app) {
  const IcloudSettings settings = icloud_settings(launcher_json);
  if (!settings.sync) return std::nullopt;
  const std::optional<fs::path> root = icloud_root();
  if (!root) {
    return note("iCloud Drive is not available on this Mac (signed out, or iCloud Drive is off), so your save was not synced.");
  }
  const fs::path saves = icloud_saves_dir(*root);
  const SaveDirs dirs = save_dirs(game_dir);
  const fs::path local = save_folder(dirs);
  const fs::path cloud = saves / "account" / dirs.user;
  const fs::path cloud_meta = saves / "account" / (dirs.user + ".meta");
  if (!is_dir(cloud)) return std::nullopt;

  auto record = read_sync_json(saves, icloud_limits().sync_json);
  if (!record) return download_failed(record.error());
  const auto found = record->accounts.find(dirs.user);
  const CloudCopy* entry = found == record->accounts.end() ? nullptr : &found->second;
  const std::optional<std::string> synced = synced_of(settings, dirs.user);
  const bool have_local = is_dir(local);
  // The cloud copy is the one this Mac synced last, so it has nothing new, whatever was played
  // here since. Without a local save the work goes on even then, so that the save can be brought
  // back.
  if (have_local && entry && synced == entry->hash) return std::nullopt;
  const std::string other = other_mac(entry, "your other Mac");
  if (save_write_in_progress(dirs.root, dirs.user)) {
    return note("The game was still saving when it last closed on this Mac, so the copy from " + other +
                " in iCloud Drive was not brought in. It is kept in iCloud Drive.");
  }

  (void)create_dir_all(dirs.root);
  // A time-out below leaves its staging folder behind; this call, made with the same prefix, is
  // where a later download deals with such leftovers.
  sweep_stale_staging(dirs.root, ".icloud-");
  const fs::path staging = dirs.root / (".icloud-" + utc_stamp());
  remove_tree_quietly(staging);
  std::future<Result<std::string>> copier;
  try {
    copier = start_copier(cloud, cloud_meta, staging);
  } catch (const std::system_error& e) {
    // Starting a thread can throw std::system_error, which here becomes an ordinary note.
    return download_failed("the copy in iCloud Drive could not be read (" + std::string(e.what()) + ")");
  }
  // The staging folder is not removed on a time-out, because the copier may still be writing into
  // it.
  if (copier.wait_for(icloud_limits().copy) != std::future_status::ready) return note(still_downloading(other));
  Result<std::string> cloud_print = copier.get();
  if (!cloud_print) {
    remove_tree_quietly(staging);
    return download_failed("the copy in iCloud Drive could not be read (" + cloud_print.error() + ")");
  }
  const std::string& k = *cloud_print;
  // Without an entry there is no hash to compare with, and the staged copy is taken as it is.
  if (entry && entry->hash != k) {
    // iCloud Drive has not yet delivered the copy that sync.json describes.
    remove_tree_quietly(staging);
    return note(still_downloading(other));
  }

  std::optional<std::string> local_print;
  if (have_local) {
    auto print = save_hash(local, save_meta_file(dirs));
    if (!print) {
      remove_tree_quietly(staging);
      return download_failed(print.error());
    }
    local_print = print->hash;
    // Both sides already hold the same save, so only the record is brought up to date; the next
    // download can then stop at the early hash check.
    if (*local_print == k) {
      remove_tree_quietly(staging);
      if (Status s = record_sync(launcher_json, dirs.user, k, app); !s) return download_failed(s.error());
      return std::nullopt;
    }
  }
  // The time in sync.json is preferred; the newest file time stands in when there is no entry or
  // its time is 0.
  const std::uint64_t cloud_time = entry && entry->unix != 0 ? entry->unix : whole_seconds(newest_mtime(cloud));
  const std::uint64_t local_time = whole_seconds(newest_mtime(local));
  const DownloadDecision decision = decide_download(local_print, k, synced, local_time, cloud_time);
  switch (decision) {
    case DownloadDecision::nothing:
      remove_tree_quietly(staging);
      return std::nullopt;
    case DownloadDecision::keep_local_conflict: {
      // The local save stays, so the staged copy is not needed. keep_conflict_copy is given the
      // saves folder in iCloud Drive and does not use the staging folder.
      remove_tree_quietly(staging);
      auto kept = keep_conflict_copy(saves, dirs.user, other);
      if (!kept) return download_failed(kept.error());
      return note("Your save changed on this Mac and on " + other +
                  " since the last sync. The newer one, on this Mac, is used. The one from " + other +
                  " is kept in iCloud Drive > Korvane > conflicts.");
    }
    case DownloadDecision::take_cloud:
    case DownloadDecision::take_cloud_conflict:
      break;
  }
  const bool conflict = decision == DownloadDecision::take_cloud_conflict;
  if (have_local) {
    // Only an error stops the swap. An "unchanged" outcome is enough, since the newest backup then
    // already holds this very save.
    MakeBackupResult backup = make_backup(game_dir, "before-icloud", std::chrono::seconds(1), false);
    if (!backup) {
      remove_tree_quietly(staging);
      return note("The newer save from " + other +
                  " was not brought in, because the save on this Mac could not be backed up first: " + backup.error());
    }
  }
  Status swapped = swap_in_cloud_copy(staging, save_account_dir(dirs), dirs.user);
  remove_tree_quietly(staging);
  if (!swapped) return download_failed(swapped.error());
  // The hash is recorded after the swap, so a failed swap leaves the old record and the next
  // download sees the cloud copy as new again.
  if (Status s = record_sync(launcher_json, dirs.user, k, app); !s) return download_failed(s.error());
  if (conflict) {
    return note("Your save changed on this Mac and on " + other + " since the last sync. The newer one, from " +
                other + ", is used. The save from this Mac is in Settings > Saves > Backups.");
  }
  if (have_local) {
    return note("Your newer save from " + other +
                " was brought in from iCloud Drive. The save that was here is in Settings > Saves > Backups.");
  }
  return note("Your save from " + other + " was brought in from iCloud Drive.");
}

// Sends the local save up after a game. The cloud folder is replaced first, then sync.json is
// written and this Mac's own record comes last, so neither record names a copy that was not put in
// place.
std::optional<SyncNote> icloud_upload(const fs::path& game_dir, const fs::path& launcher_json,
                                      AppHandle* app) {
  const IcloudSettings settings = icloud_settings(launcher_json);
  if (!settings.sync) return std::nullopt;
  const std::optional<fs::path> root = icloud_root();
  if (!root) {
    return note("iCloud Drive is not available on this Mac (signed out, or iCloud Drive is off), so your save was not copied there.");
  }
  const fs::path saves = icloud_saves_dir(*root);
  const SaveDirs dirs = save_dirs(game_dir);
  const fs::path local = save_folder(dirs);
  const fs::path local_meta = save_meta_file(dirs);
  const fs::path cloud = saves / "account" / dirs.user;
  const std::string this_mac = machine_name();
  if (!is_dir(local)) return std::nullopt;
  if (save_write_in_progress(dirs.root, dirs.user)) {
    return note("The game closed while it was still saving, so your save was not copied to iCloud Drive this time. It goes up after the next game.");
  }
  auto print = save_hash(local, local_meta);
  if (!print) return upload_failed(print.error());
  // An unreadable record does not stop the upload: it starts a new one.
  auto read = read_sync_json(saves, icloud_limits().sync_json);
  SyncFile record = read ? std::move(*read) : SyncFile{};
  const auto found = record.accounts.find(dirs.user);
  const CloudCopy* entry = found == record.accounts.end() ? nullptr : &found->second;
  // The same hash needs no new copy, but the folder must exist as well: a record without its
  // folder leads to a full upload.
  if (entry && entry->hash == print->hash && is_dir(cloud)) {
    if (Status s = record_sync(launcher_json, dirs.user, print->hash, app); !s) return upload_failed(s.error());
    return std::nullopt;
  }
  if (Status s = create_dir_all(saves / "account"); !s) {
    return upload_failed("cannot create " + slash_path_text(saves / "account") + " (" + s.error() + ")");
  }
  sweep_stale_staging(saves, ".upload-");
  // Staging lies inside the saves folder itself, so the finished copy can be moved into place by a
  // rename instead of a second copy.
  const fs::path staging = saves / (".upload-" + utc_stamp());
  remove_tree_quietly(staging);
  save_step("upload-staging");
  Status staged = copy_tree(local, staging / "data");
  if (staged && is_file(local_meta)) staged = launcher::copy_file(local_meta, staging / "meta");
  if (!staged) {
    remove_tree_quietly(staging);
    return upload_failed(staged.error());
  }
  auto staged_print = save_hash(staging / "data", staging / "meta");
  if (!staged_print) {
    remove_tree_quietly(staging);
    return upload_failed(staged_print.error());
  }
  // The first hash was taken from the live save and the second from the staged one. If they
  // differ, the save changed in between, and the upload stops before the cloud copy is touched.
  if (staged_print->hash != print->hash) {
    remove_tree_quietly(staging);
    return upload_failed("the save changed while it was being copied");
  }

  const std::optional<std::string> synced = synced_of(settings, dirs.user);
  // True when the cloud copy is still the one this Mac synced last, so replacing it loses no other
  // Mac's progress. With no entry, as after an unreadable record, it is false and the existing
  // copy is treated as a conflict.
  const bool unchanged = entry && synced == entry->hash;
  const std::string other = other_mac(entry, "another Mac");
  bool conflict = false;
  if (entry_exists(cloud)) {
    if (unchanged) {
      // The old copy is moved into staging, not deleted, so it can be put back if the next rename
      // fails.
      if (Status s = rename_path(cloud, staging / "old"); !s) {
        remove_tree_quietly(staging);
        return upload_failed("the old copy in iCloud Drive could not be moved (" + s.error() + ")");
      }
    } else {
      auto kept = keep_conflict_copy(saves, dirs.user, other);
      if (!kept) {
        remove_tree_quietly(staging);
        return upload_failed(kept.error());
      }
      conflict = true;
    }
  }
  if (Status s = rename_path(staging / "data", cloud); !s) {
    // Puts the old copy back, so a failed upload does not leave the cloud without one. This has to
    // come before staging is removed, since the old copy lies in it.
    if (entry_exists(staging / "old")) (void)rename_path(staging / "old", cloud);
    remove_tree_quietly(staging);
    return upload_failed("the copy could not be put in place in iCloud Drive (" + s.error() + ")");
  }
  if (is_file(staging / "meta")) (void)rename_path(staging / "meta", saves / "account" / (dirs.user + ".meta"));
  remove_tree_quietly(staging);

  const std::string now_text = utc_time_text();
  const std::string version = launcher_version(app);
  // This may be the element `entry` points to, now overwritten. The other Mac's name was copied
  // into `other` beforehand and is still right for the conflict note.
  CloudCopy& copy = record.accounts[dirs.user];
  copy = CloudCopy{print->hash, print->files, print->bytes, this_mac, now_text, unix_now(), version};
  record.machine = this_mac;
  record.time = now_text;
  record.launcher = version;
  auto bytes = write_sync_json(record);
  if (!bytes) return upload_failed(bytes.error());
  // Written only once the folder is in place. A Mac that gets just one of the two sees hashes that
  // differ, and icloud_download then reports that the save is still downloading.
  if (Status s = write_file_atomic(saves / "sync.json", *bytes); !s) return upload_failed(s.error());
  if (Status s = record_sync(launcher_json, dirs.user, print->hash, app); !s) return upload_failed(s.error());
  if (conflict) {
    return note("Your save was copied to iCloud Drive. The copy that was there had changed on " + other +
                " since this Mac last synced, so it is kept in iCloud Drive > Korvane > conflicts.");
  }
  // The plain success is the one note made with notify off.
  return note("Your save was copied to iCloud Drive.", false);
}

// Gathers what can be told without copying or hashing a save. With no iCloud Drive only `on` is
// set and the other fields keep their defaults.
IcloudStatus icloud_status(const fs::path& game_dir, const fs::path& launcher_json) {
  const IcloudSettings settings = icloud_settings(launcher_json);
  IcloudStatus status;
  status.on = settings.sync;
  const std::optional<fs::path> root = icloud_root();
  if (!root) return status;
  status.available = true;
  // The record is read only while sync is on, under a time limit of its own. If it cannot be read
  // or has no entry for the user, the cloud fields stay at their defaults and no error is given.
  if (settings.sync) {
    if (auto record = read_sync_json(icloud_saves_dir(*root), icloud_limits().status_sync_json)) {
      const auto it = record->accounts.find(save_dirs(game_dir).user);
      if (it != record->accounts.end()) {
        status.cloud_machine = it->second.machine;
        status.cloud_time = it->second.time;
      }
    }
  }
  // Conflict copies are counted, one for each subfolder, even when sync is off.
  FolderListing listing(icloud_conflicts_dir(*root));
  while (next_subfolder(listing)) ++status.conflicts;
  status.last_sync = settings.last_sync;
  status.this_machine = machine_name();
  return status;
}

nlohmann::ordered_json to_json(const IcloudStatus& s) {
  nlohmann::ordered_json out;
  out["available"] = s.available;
  out["on"] = s.on;
  out["last_sync"] = s.last_sync;
  out["cloud_machine"] = s.cloud_machine;
  out["cloud_time"] = s.cloud_time;
  out["this_machine"] = s.this_machine;
  out["conflicts"] = s.conflicts;
  return out;
}

}  // namespace launcher
