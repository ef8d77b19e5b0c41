/*
 * Makes, lists and prunes dated copies of a user's save, and runs the thread that makes them
 * during play. A copy is built in a hidden staging folder, hashed, given its manifest and only
 * then renamed to its final name, so a listing never shows a half-made one. Pruning follows each
 * new backup and also clears old staging folders. Settings come from the [backup] section of
 * brv.ini and are read again at each use. The guard owns the thread: it sets the stop flag, then
 * joins, and finish_auto_backup makes the exit copy after that.
 */
#include "saves/backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/ini.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "native/profiles.h"
#include "saves/save_folders.h"
#include "platform/platform.h"

namespace launcher {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint32_t kMaxIntervalMinutes = 240;
constexpr std::uint64_t kDefaultKeep = 10;
constexpr std::uint64_t kMaxKeep = 50;
// Backups of kind "before-restore" have this limit of their own and do not use up the configured
// number.
constexpr std::uint64_t kKeepBeforeRestore = 3;
constexpr int kAttempts = 3;
constexpr int kMaxNameSuffix = 999;
// Staging folders changed more recently than this may belong to a run that is still copying, so
// prune_backups leaves them.
constexpr std::int64_t kStaleStagingSeconds = 900;
constexpr std::string_view kStagingPrefix = ".tmp-";

std::optional<std::string> backup_key(const fs::path& game_dir, std::string_view key) {
  const std::optional<IniDoc> doc = read_ini_file(game_dir / "brv.ini", inigrammar::kBrvIni);
  if (!doc) return std::nullopt;
  return ini_get(*doc, "backup", key);
}

// Claims a staging folder by creating it: a name another run holds, as a
// staging folder or a finished backup, moves on to the next suffix.
Result<std::string> claim_staging(const fs::path& user_dir, const std::string& base) {
  // For a base name B the tries are B, B-2, B-3 and so on up to B-999. mkdir both tests and claims
  // in one step, so two runs cannot get the same staging folder; any error but EEXIST ends the
  // search.
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (entry_exists(user_dir / name)) continue;
    const fs::path staging = user_dir / (std::string(kStagingPrefix) + name);
    if (::mkdir(staging.c_str(), 0777) == 0) return name;
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

// Two listings that both failed do not count as equal, so an unreadable folder never passes for an
// unchanged one.
bool same_snapshot(const Result<std::vector<SaveFile>>& a, const Result<std::vector<SaveFile>>& b) {
  return a && b && *a == *b;
}

// Reads both manifest forms. The array holds the values in the order to_json writes the keys:
// version, five texts, files, bytes, hash. Every value is required in either form.
Result<BackupEntry> entry_from_json(const json& value) {
  BackupEntry e;
  if (value.is_array()) {
    if (value.size() != 9) return fail("expected an array of 9 values");
    // The range is checked before the cast, because 4294967296 would otherwise be cut to version
    // 0.
    auto version = strict_json::as_u64(value[0]);
    if (!version || *version > UINT32_MAX) return fail("bad version");
    e.version = static_cast<std::uint32_t>(*version);
    std::string* texts[] = {&e.name, &e.created, &e.kind, &e.key, &e.profile};
    for (std::size_t i = 0; i < 5; ++i) {
      auto t = strict_json::as_text(value[i + 1]);
      if (!t) return fail(t.error());
      *texts[i] = std::move(*t);
    }
    auto files = strict_json::as_u64(value[6]);
    auto bytes = strict_json::as_u64(value[7]);
    auto hash = strict_json::as_text(value[8]);
    if (!files || !bytes || !hash) return fail("bad value");
    e.files = *files;
    e.bytes = *bytes;
    e.hash = std::move(*hash);
    return e;
  }
  auto version = strict_json::u64_field(value, "version", true);
  if (!version) return fail(version.error());
  if (*version > UINT32_MAX) return fail("version out of range");
  e.version = static_cast<std::uint32_t>(*version);
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &e.name}, {"created", &e.created}, {"kind", &e.kind},
      {"key", &e.key},   {"profile", &e.profile}, {"hash", &e.hash}};
  for (const auto& [key, target] : texts) {
    auto t = strict_json::text_field(value, key, true);
    if (!t) return fail(t.error());
    *target = std::move(*t);
  }
  auto files = strict_json::u64_field(value, "files", true);
  if (!files) return fail(files.error());
  auto bytes = strict_json::u64_field(value, "bytes", true);
  if (!bytes) return fail(bytes.error());
  e.files = *files;
  e.bytes = *bytes;
  return e;
}

// Sleeps `total`, in steps, leaving early once the flag is set.
void sleep_unless_stopped(std::chrono::milliseconds total, std::chrono::milliseconds step,
                          const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // The shorter of the step and the time left is slept, so the total is not overshot by a whole
    // step. With the default 50 ms step, a stop is noticed in about that time even in a 5 s pass.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(step, until - now));
  }
}

}  // namespace

// A missing file, a missing key and a blank value all give save-backups in the game folder. A
// relative value is joined to the game folder; one starting with '/' replaces it.
fs::path backup_dir(const fs::path& game_dir) {
  const std::string value = backup_key(game_dir, "dir").value_or("");
  const std::string_view text = trim_unicode(value);
  if (text.empty()) return game_dir / "save-backups";
  if (text.front() == '/') return fs::path(std::string(text));
  return game_dir / std::string(text);
}

// Absent keys keep the defaults of BackupSettings, while bad values are handled key by key.
BackupSettings backup_settings(const fs::path& game_dir) {
  const std::optional<IniDoc> doc = read_ini_file(game_dir / "brv.ini", inigrammar::kBrvIni);
  const auto get = [&](std::string_view key) {
    return doc ? ini_get(*doc, "backup", key) : std::nullopt;
  };
  BackupSettings settings;
  if (auto text = get("interval_minutes")) {
    const std::optional<std::uint64_t> n = parse_unsigned(*text);
    // Too large an interval is not clamped: 240 is accepted, but 241 gives 0, which turns
    // automatic backups off, as does text that is no number.
    settings.interval_minutes = n && *n <= kMaxIntervalMinutes ? static_cast<std::uint32_t>(*n) : 0;
  }
  if (auto text = get("keep")) {
    const std::optional<std::uint64_t> n = parse_unsigned(*text);
    // Here a large value is clamped: 200 becomes 50. Zero or unreadable text becomes 10, so the
    // result is at least 1 and pruning cannot remove the backup just made.
    settings.keep = !n || *n == 0 ? kDefaultKeep : std::min(*n, kMaxKeep);
  }
  if (auto text = get("on_exit")) {
    const std::string v = ascii_lower(*text);
    // Only these four words, in any letter case, turn the exit backup off; any other text leaves
    // it on.
    settings.on_exit = !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  return settings;
}

fs::path user_backup_dir(const fs::path& game_dir, std::string_view user) {
  return backup_dir(game_dir) / std::string(user);
}

// Tries up to three times to get a copy that no write disturbed, waiting between tries. `force`
// skips the checks for a save in progress, but the file listings before and after the copy must
// still match. `kind` becomes part of the folder name and decides how the backup is compared and
// pruned.
MakeBackupResult make_backup(const fs::path& game_dir, std::string_view kind,
                             std::chrono::nanoseconds wait, bool force) {
  const SaveDirs dirs = save_dirs(game_dir);
  const fs::path save = save_folder(dirs);
  const fs::path meta = save_meta_file(dirs);
  if (!is_dir(save)) return BackupOutcome{BackupOutcome::What::no_save, std::nullopt};
  const fs::path user_dir = user_backup_dir(game_dir, dirs.user);
  if (Status s = create_dir_all(user_dir); !s) {
    return fail("Cannot create " + slash_path_text(user_dir) + ": " + s.error());
  }

  std::optional<std::string> good_name;
  // The last copy's failure: a full disk is no save being written.
  std::string copy_error;
  for (int attempt = 0; attempt < kAttempts && !good_name; ++attempt) {
    if (force || !save_write_in_progress(dirs.root, dirs.user)) {
      auto first = list_save_files(save);
      if (!first) return fail(first.error());
      // The UTC time leads the name, which is what lets list_backups sort by name to get the order
      // in time.
      auto name = claim_staging(user_dir, utc_now_text("%Y%m%d-%H%M%S") + "-" + std::string(kind));
      if (!name) return fail("Cannot create " + slash_path_text(user_dir) + ": " + name.error());
      const fs::path staging = user_dir / (std::string(kStagingPrefix) + *name);
      Status copied = copy_tree(save, staging / "data");
      if (copied && is_file(meta)) copied = launcher::copy_file(meta, staging / "meta");
      copy_error = copied ? std::string() : "Cannot copy the save into " + slash_path_text(staging) + ": " + copied.error();
      // The copy counts only if no write is in progress now and the live folder lists the same as
      // before copying. Either check failing means the copy may mix two states of the save, so it
      // is dropped and tried again.
      if (copied && (force || !save_write_in_progress(dirs.root, dirs.user)) &&
          same_snapshot(first, list_save_files(save))) {
        good_name = *name;
        break;
      }
      remove_tree_quietly(staging);
    }
    std::this_thread::sleep_for(wait);
  }
  if (!good_name && !copy_error.empty()) return fail(copy_error + ". Nothing was changed.");
  if (!good_name) return fail("The save was being written. Nothing was copied; try again in a moment.");

  const fs::path staging = user_dir / (std::string(kStagingPrefix) + *good_name);
  // The hash is taken from the staged copy, not from the live save, which the game may have
  // changed since.
  auto print = save_hash(staging / "data", staging / "meta");
  if (!print) {
    remove_tree_quietly(staging);
    return fail(print.error());
  }
  // Only the newest backup is compared. A save that went back to an older state is therefore
  // copied again, and a "before-restore" copy is made even when nothing changed.
  if (kind != "before-restore") {
    const std::vector<BackupEntry> existing = list_backups(game_dir, dirs.user);
    if (!existing.empty() && existing.front().hash == print->hash) {
      remove_tree_quietly(staging);
      return BackupOutcome{BackupOutcome::What::unchanged, std::nullopt};
    }
  }
  BackupEntry entry;
  entry.name = *good_name;
  entry.created = utc_now_text("%Y-%m-%dT%H:%M:%SZ");
  entry.kind = std::string(kind);
  entry.key = dirs.user;
  entry.profile = active_profile(load_profiles(game_dir)).name;
  entry.files = print->files;
  entry.bytes = print->bytes;
  entry.hash = print->hash;
  // The manifest goes in before the rename, so a folder under its final name already has one. The
  // rename is the step that makes the backup visible to list_backups.
  if (Status s = write_file_atomic(staging / "manifest.json", json_text::dump(to_json(entry), 2)); !s) {
    remove_tree_quietly(staging);
    return fail(s.error());
  }
  if (Status s = rename_path(staging, user_dir / entry.name); !s) {
    remove_tree_quietly(staging);
    return fail("Cannot finish the backup: " + s.error());
  }
  prune_backups(game_dir, dirs.user, backup_settings(game_dir).keep);
  return BackupOutcome{BackupOutcome::What::made, std::move(entry)};
}

// Folders without a readable, valid manifest are skipped silently, so a damaged backup is neither
// listed nor counted when pruning.
std::vector<BackupEntry> list_backups(const fs::path& game_dir, std::string_view user) {
  std::vector<BackupEntry> out;
  FolderListing listing(user_backup_dir(game_dir, user));
  while (auto folder = next_subfolder(listing)) {
    auto text = read_file(*folder / "manifest.json");
    if (!text) continue;
    std::optional<BackupEntry> entry = parse_backup_entry(*text);
    // Only a finished backup lives under the name its manifest gives.
    if (entry && entry->name == folder->filename().string()) out.push_back(std::move(*entry));
  }
  std::sort(out.begin(), out.end(),
            [](const BackupEntry& a, const BackupEntry& b) { return a.name > b.name; });
  return out;
}

std::vector<BackupEntry> list_active_backups(const fs::path& game_dir) {
  return list_backups(game_dir, save_dirs(game_dir).user);
}

// Walks from newest to oldest with two separate counters. With keep 10 and twelve "auto" or "exit"
// backups the two oldest go, while "before-restore" copies are counted apart up to three.
void prune_backups(const fs::path& game_dir, std::string_view user, std::uint64_t keep) {
  const fs::path user_dir = user_backup_dir(game_dir, user);
  std::uint64_t others = 0, before_restore = 0;
  for (const BackupEntry& entry : list_backups(game_dir, user)) {
    const bool kept = entry.kind == "before-restore" ? ++before_restore <= kKeepBeforeRestore
                                                      : ++others <= keep;
    // The name comes from a manifest and is about to be joined to a path that is deleted, so it
    // must be a plain folder name.
    if (!kept && is_backup_name(entry.name)) remove_tree_quietly(user_dir / entry.name);
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  FolderListing listing(user_dir);
  while (auto entry = next_dir_entry(listing)) {
    const std::string name = entry->path().filename().string();
    if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0) continue;
    struct stat st;
    // lstat reads the entry itself, so a symbolic link is judged by its own age and not by its
    // target's.
    if (::lstat(entry->path().c_str(), &st) != 0) continue;
    if (now - static_cast<std::int64_t>(platform::modified_time(st).tv_sec) > kStaleStagingSeconds) {
      remove_tree_quietly(entry->path());
    }
  }
}

bool is_backup_name(std::string_view text) {
  // The length 3 is given because the set holds a NUL, at which a plain C string would end.
  // Refusing a leading dot rules out "." and ".." as well as staging folders.
  return !text.empty() && text.front() != '.' && text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string serialize_backup_entry(const BackupEntry& entry) { return json_text::dump(to_json(entry)); }

ordered_json to_json(const BackupEntry& e) {
  ordered_json out;
  out["version"] = e.version;
  out["name"] = e.name;
  out["created"] = e.created;
  out["kind"] = e.kind;
  out["key"] = e.key;
  out["profile"] = e.profile;
  out["files"] = e.files;
  out["bytes"] = e.bytes;
  out["hash"] = e.hash;
  return out;
}

std::optional<BackupEntry> parse_backup_entry(std::string_view text) {
  auto value = strict_json::parse(text);
  if (!value) return std::nullopt;
  auto entry = entry_from_json(*value);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

void auto_backup_thread(const fs::path& game_dir, const std::atomic<bool>& stop, AutoBackupTiming timing) {
  auto since = std::chrono::steady_clock::now();
  while (!stop.load()) {
    sleep_unless_stopped(timing.pass, timing.step, stop);
    if (stop.load()) return;
    // Reading the settings on every pass lets a change to brv.ini take effect while the game runs.
    const BackupSettings settings = backup_settings(game_dir);
    const auto now = std::chrono::steady_clock::now();
    if (settings.interval_minutes == 0) {
      // While backups are off the start time moves along, so turning them on waits a full interval
      // before the first copy.
      since = now;
      continue;
    }
    if (now - since < settings.interval_minutes * timing.minute) continue;
    // The time is reset before the attempt, so a failed backup waits a whole interval and is not
    // repeated on the next pass.
    since = now;
    MakeBackupResult made = make_backup(game_dir, "auto");
    if (!made) std::fprintf(stderr, "Save backup: %s\n", made.error().c_str());
  }
}

AutoBackupGuard& AutoBackupGuard::operator=(AutoBackupGuard&& other) noexcept {
  // The old thread must be joined first: assigning to a std::thread that is still joinable ends
  // the program.
  stop_and_join();
  game_dir_ = std::move(other.game_dir_);
  stop_ = std::move(other.stop_);
  thread_ = std::move(other.thread_);
  return *this;
}

AutoBackupGuard::~AutoBackupGuard() { stop_and_join(); }

// The flag is set before the join, or the join would wait on a loop that never ends. A backup
// already under way is completed first. A default or moved-from guard has neither flag nor thread,
// and nothing happens.
void AutoBackupGuard::stop_and_join() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

AutoBackupGuard start_auto_backup(const fs::path& game_dir, AutoBackupTiming timing) {
  AutoBackupGuard guard;
  guard.game_dir_ = game_dir;
  guard.stop_ = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copy of the path and a share of the flag, not a pointer to the guard,
  // so the guard can be moved while it runs.
  guard.thread_ = std::thread([dir = game_dir, stop = guard.stop_, timing] { auto_backup_thread(dir, *stop, timing); });
  return guard;
}

void finish_auto_backup(AutoBackupGuard& guard) {
  if (!guard.stop_) return;  // never started, or already finished
  // Joining first keeps the exit backup from running at the same time as an automatic one.
  // Dropping the flag then makes a second call return at once.
  guard.stop_and_join();
  guard.stop_.reset();
  const BackupSettings settings = backup_settings(guard.game_dir_);
  if (settings.interval_minutes == 0 || !settings.on_exit) return;
  MakeBackupResult made = make_backup(guard.game_dir_, "exit");
  if (!made) std::fprintf(stderr, "Save backup at exit: %s\n", made.error().c_str());
}

}  // namespace launcher
