/*
 * Keeps the records behind the iCloud Drive sync and makes its changes on disk. Two records are
 * read and written: the launcher's JSON, which holds the hash last synced for each user, and
 * sync.json in the cloud folder, which describes each account's copy there. decide_download weighs
 * the local, cloud and last synced hashes; keep_conflict_copy moves a cloud copy aside, and
 * swap_in_cloud_copy puts a staged one in place of the local save. The replaceable scutil runner
 * and root probe are each guarded by a lock of their own.
 */
#include "saves/sync_record.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "native/repair.h"
#include "saves/save_folders.h"
#include "platform/platform.h"

namespace launcher {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kStaleSyncStagingSeconds = 900;
constexpr int kMaxConflictCopies = 99;
constexpr std::size_t kConflictNameChars = 60;

std::mutex g_runner_lock;
ScutilRunner g_runner;
// Serialises record_sync's own read-change-write when no handle is given.
std::mutex g_plain_record_lock;

std::optional<std::string> run_scutil() {
  ChildCommand command = clean_child_command("/usr/sbin/scutil");
  command.arg("--get").arg("ComputerName");
  command.err = Stdio::null;
  auto done = run_output(std::move(command));
  if (!done) return std::nullopt;
  return done->out;
}

// The variable's value when it is set and valid text.
std::optional<std::string> valid_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Letters and digits of any script: ASCII by class, and beyond ASCII every
// character outside the blocks of spaces, punctuation, symbols and emoji.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (is_unicode_space(c) || c == 0xFFFD) return false;
  // In Latin-1 below U+00C0 just six characters count: ª, ², ³, µ, ¹ and º. From U+00C0 on the
  // rule turns round and everything passes but the listed exceptions, so é and 中 pass while ×
  // (U+00D7) and U+1F600 do not.
  if (c <= 0xBF) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x2E00 && c <= 0x2E7F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFE10 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;
  return true;
}

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

Result<CloudCopy> copy_from_json(const json& value) {
  if (!value.is_object()) return fail("not an object");
  CloudCopy c;
  const std::pair<const char*, std::string*> texts[] = {
      {"hash", &c.hash}, {"machine", &c.machine}, {"time", &c.time}, {"launcher", &c.launcher}};
  for (const auto& [key, target] : texts) {
    auto t = strict_json::text_field(value, key, false);
    if (!t) return fail(t.error());
    *target = std::move(*t);
  }
  const std::pair<const char*, std::uint64_t*> numbers[] = {
      {"files", &c.files}, {"bytes", &c.bytes}, {"unix", &c.unix}};
  for (const auto& [key, target] : numbers) {
    auto n = strict_json::u64_field(value, key, false);
    if (!n) return fail(n.error());
    *target = *n;
  }
  return c;
}

// The sorting happens in the middle parse, into json; the text then goes back into ordered_json,
// which keeps that order. Bytes that are not valid UTF-8 are replaced in the first dump, which
// would otherwise throw.
ordered_json sorted_json(const ordered_json& value) {
  // json keeps its members in a std::map: bytewise key order at every level.
  return json_text::parse_ordered(json_text::dump(json_text::parse(json_text::dump(value, -1, json::error_handler_t::replace))));
}

bool apply_record(ordered_json& root, std::string_view user, std::string_view hash) {
  if (!root.is_object()) root = ordered_json::object();
  root["icloud_last_sync"] = utc_time_text();
  // ordered_json keeps its members in a vector, so adding a root key can move them: this reference
  // is taken after icloud_last_sync is set and must not be used once root is assigned below. A key
  // that was absent starts as null and becomes an object here.
  ordered_json& synced = root["icloud_synced"];
  if (!synced.is_object()) synced = ordered_json::object();
  synced[std::string(user)] = std::string(hash);
  root = sorted_json(root);
  return true;
}

std::mutex g_root_lock;
IcloudRootProbe g_root_probe;

}  // namespace

void set_icloud_root_probe(IcloudRootProbe probe) {
  std::lock_guard guard(g_root_lock);
  g_root_probe = std::move(probe);
}

std::optional<fs::path> icloud_root() {
  IcloudRootProbe probe;
  {
    std::lock_guard guard(g_root_lock);
    // The probe is copied out and called without the lock, so a probe that itself calls
    // set_icloud_root_probe does not deadlock.
    probe = g_root_probe;
  }
  if (probe) return probe();
  if constexpr (kHostPlatform == Platform::macos) return icloud_root_under_home();
  return std::nullopt;
}

std::optional<fs::path> icloud_root_under_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const fs::path root = fs::path(home) / "Library" / "Mobile Documents" / "com~apple~CloudDocs";
  if (!is_dir(root)) return std::nullopt;
  return root;
}

// The conflicts folder lies beside saves. keep_conflict_copy reaches it from the parent of its
// saves_dir instead of calling these, so the layouts must change together.
fs::path icloud_saves_dir(const fs::path& root) { return root / "Korvane" / "saves"; }
fs::path icloud_conflicts_dir(const fs::path& root) { return root / "Korvane" / "conflicts"; }

void set_scutil_runner(ScutilRunner runner) {
  std::lock_guard guard(g_runner_lock);
  g_runner = std::move(runner);
}

std::string machine_name() {
  ScutilRunner runner;
  {
    std::lock_guard guard(g_runner_lock);
    runner = g_runner;
  }
  // An installed runner replaces scutil altogether. Output that is blank after trimming falls
  // through to the environment variables and then to a fixed text.
  const std::optional<std::string> printed = runner ? runner() : run_scutil();
  if (printed) {
    const std::string text = utf8_lossy(*printed);
    const std::string_view name = trim_unicode(text);
    if (!name.empty()) return std::string(name);
  }
  if (auto name = valid_env_text("COMPUTERNAME")) return *name;
  if (auto name = valid_env_text("HOSTNAME")) return *name;
  return "this computer";
}

IcloudSettings icloud_settings(const fs::path& launcher_json) {
  IcloudSettings settings;
  auto text = read_file(launcher_json);
  if (!text) return settings;
  const json root = json_text::parse(*text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return settings;
  if (auto it = root.find("icloud_sync"); it != root.end() && it->is_boolean()) settings.sync = it->get<bool>();
  if (auto it = root.find("icloud_last_sync"); it != root.end() && it->is_string()) {
    settings.last_sync = it->get<std::string>();
  }
  if (auto it = root.find("icloud_synced"); it != root.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // One value that is not text voids the whole map, not just its own entry, so the other users
      // then read as never synced too.
      if (!value.is_string()) {
        settings.synced.clear();
        break;
      }
      settings.synced[key] = value.get<std::string>();
    }
  }
  return settings;
}

Status record_sync(const fs::path& launcher_json, std::string_view user, std::string_view hash,
                   AppHandle* app) {
  const auto change = [&](ordered_json& root) { return apply_record(root, user, hash); };
  if (app) {
    auto own = launcher_config_path(*app);
    // Paths are compared in canonical form, so two spellings of the launcher's own file still
    // match. That file is changed through edit_launcher_config_json; the plain lock guards only
    // the direct read, change and write below.
    if (own && canonical_or_same(*own) == canonical_or_same(launcher_json)) {
      return edit_launcher_config_json(*app, change);
    }
  }
  std::lock_guard guard(g_plain_record_lock);
  ordered_json root = ordered_json::object();
  if (auto text = read_file(launcher_json)) {
    root = json_text::parse_ordered(*text, false);
    if (root.is_discarded()) root = ordered_json::object();
  }
  change(root);
  return write_file_atomic(launcher_json, json_text::dump(root, 2, json::error_handler_t::replace));
}

// All or nothing: one bad field, at the top or in an account, gives nullopt instead of a partial
// result. A missing "accounts" is allowed and leaves the map empty.
std::optional<SyncFile> parse_sync_json(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root || !root->is_object()) return std::nullopt;
  SyncFile file;
  const std::pair<const char*, std::string*> texts[] = {
      {"machine", &file.machine}, {"time", &file.time}, {"launcher", &file.launcher}};
  for (const auto& [key, target] : texts) {
    auto t = strict_json::text_field(*root, key, false);
    if (!t) return std::nullopt;
    *target = std::move(*t);
  }
  if (auto it = root->find("accounts"); it != root->end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [user, value] : it->items()) {
      auto copy = copy_from_json(value);
      if (!copy) return std::nullopt;
      file.accounts[user] = std::move(*copy);
    }
  }
  return file;
}

Result<std::string> write_sync_json(const SyncFile& file) {
  ordered_json out;
  out["machine"] = file.machine;
  out["time"] = file.time;
  out["launcher"] = file.launcher;
  out["accounts"] = ordered_json::object();
  for (const auto& [user, c] : file.accounts) {
    ordered_json copy;
    copy["hash"] = c.hash;
    copy["files"] = c.files;
    copy["bytes"] = c.bytes;
    copy["machine"] = c.machine;
    copy["time"] = c.time;
    copy["unix"] = c.unix;
    copy["launcher"] = c.launcher;
    out["accounts"][user] = std::move(copy);
  }
  // This dump is strict, unlike those for the launcher's JSON: text that is not valid UTF-8
  // throws, and the exception becomes a failure instead of being written in altered form.
  try {
    return json_text::dump(out, 2);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<SyncFile> read_sync_json(const fs::path& saves_dir, std::chrono::milliseconds timeout) {
  const fs::path path = saves_dir / "sync.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SyncFile{};
  // A file iCloud has not downloaded yet blocks its reader until it is here:
  // the read runs on a worker that is left behind when it takes too long.
  auto channel = std::make_shared<std::promise<Result<std::string>>>();
  // The promise is shared so that a worker finishing after the timeout still has somewhere to put
  // its answer. A future taken from a promise does not wait in its destructor, as one from
  // std::async would, so this function can return on time.
  std::future<Result<std::string>> answer = channel->get_future();
  try {
    std::thread([channel, path] { channel->set_value(read_file(path)); }).detach();
  } catch (const std::system_error& e) {
    return fail("sync.json in iCloud Drive could not be read (" + std::string(e.what()) + ")");
  }
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return fail("iCloud Drive did not download sync.json in time");
  }
  Result<std::string> bytes = answer.get();
  if (!bytes) return fail("sync.json in iCloud Drive could not be read (" + bytes.error() + ")");
  // Content that does not parse reads as an empty record, as a file that stat cannot find does; a
  // slow or failed read is an error.
  return parse_sync_json(*bytes).value_or(SyncFile{});
}

// Makes one path component from a machine name: a slash or other refused character becomes a dash,
// as does an undecodable byte, and leading dots go, so the result cannot be "..". For example
// "../Den: 2" first becomes "..-Den- 2" and then "-Den- 2". If nothing is left, a fixed name
// stands in.
std::string conflict_name_part(std::string_view machine) {
  std::string kept;
  for (std::size_t i = 0; i < machine.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(machine, i, c);
    if (n == 0) {
      kept += '-';
      ++i;
      continue;
    }
    if (is_letter_or_digit(c) || c == ' ' || c == '-' || c == '.' || c == '_') {
      kept.append(machine.substr(i, n));
    } else {
      kept += '-';
    }
    i += n;
  }
  std::string part = take_chars(trim_dots(trim_unicode(kept)), kConflictNameChars);
  return part.empty() ? std::string("another-Mac") : part;
}

Result<fs::path> keep_conflict_copy(const fs::path& saves_dir, std::string_view user,
                                    std::string_view machine) {
  const fs::path parent = saves_dir.parent_path();
  const fs::path conflicts = (parent.empty() ? saves_dir : parent) / "conflicts";
  // The stamp counts whole seconds, so two copies from one machine in the same second would clash.
  // The second one tries "-2", and so on up to "-99"; after that the call fails before anything is
  // moved.
  const std::string base = utc_stamp() + "-" + conflict_name_part(machine);
  std::optional<fs::path> chosen;
  for (int n = 1; n <= kMaxConflictCopies && !chosen; ++n) {
    const fs::path candidate = conflicts / (n == 1 ? base : base + "-" + std::to_string(n));
    if (!entry_exists(candidate)) chosen = candidate;
  }
  if (!chosen) return fail("too many kept copies");
  if (Status s = create_dir_all(*chosen / "account"); !s) return fail(s.error());
  const fs::path from = saves_dir / "account";
  if (Status s = rename_path(from / std::string(user), *chosen / "account" / std::string(user)); !s) {
    return fail("the copy in iCloud Drive could not be moved aside (" + s.error() + ")");
  }
  const std::string meta = std::string(user) + ".meta";
  if (entry_exists(from / meta)) (void)rename_path(from / meta, *chosen / "account" / meta);
  return *chosen;
}

// Expects the new save in staging as "data", with an optional "meta". An existing save is first
// renamed to USER.replaced-STAMP and deleted only after the new data stands in its place, so a
// failed second rename still leaves something to move back. The meta file follows the data.
Status swap_in_cloud_copy(const fs::path& staging, const fs::path& account_dir, std::string_view user) {
  if (Status s = create_dir_all(account_dir); !s) return s;
  const fs::path dest = account_dir / std::string(user);
  const fs::path aside = account_dir / (std::string(user) + ".replaced-" + utc_stamp());
  if (!entry_exists(dest)) {
    if (Status s = rename_path(staging / "data", dest); !s) {
      return fail("the copy from iCloud Drive could not be put in place (" + s.error() + "); your save was not changed");
    }
  } else {
    if (Status s = rename_path(dest, aside); !s) {
      return fail("the save could not be replaced (" + s.error() + "); it was not changed");
    }
    if (Status s = rename_path(staging / "data", dest); !s) {
      (void)rename_path(aside, dest);
      return fail("the copy from iCloud Drive could not be put in place (" + s.error() + "); your save was not changed");
    }
  }
  if (is_file(staging / "meta")) {
    (void)copy_file_replace(staging / "meta", account_dir / (std::string(user) + ".meta"));
  }
  remove_tree_quietly(aside);
  const std::string commit = std::string(user) + ".commit";
  const std::string journal = std::string(user) + ".journal.";
  const std::string work = std::string(user) + ".work.";
  FolderListing listing(account_dir);
  // Left in place, an old commit or journal entry would make save_write_in_progress report a write
  // for the new save. The paths are collected first because deleting entries during a directory
  // walk can affect what the walk still returns.
  std::vector<fs::path> markers;
  while (auto entry = next_dir_entry(listing)) {
    const std::string name = utf8_lossy(entry->path().filename().string());
    if (name == commit || name.compare(0, journal.size(), journal) == 0 || name.compare(0, work.size(), work) == 0) {
      markers.push_back(entry->path());
    }
  }
  for (const fs::path& marker : markers) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(marker, ec))) {
      remove_tree_quietly(marker);
    } else {
      (void)remove_file(marker);
    }
  }
  return {};
}

void sweep_stale_staging(const fs::path& dir, std::string_view prefix) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<fs::path> stale;
  FolderListing listing(dir);
  while (auto entry = next_dir_entry(listing)) {
    struct stat st;
    if (::lstat(entry->path().c_str(), &st) != 0) continue;
    const std::int64_t age = now - static_cast<std::int64_t>(platform::modified_time(st).tv_sec);
    // An age of exactly 900 seconds is kept and 901 goes. A time in the future gives a negative
    // age and is kept too, whatever the size of the gap.
    if (age < 0 || age <= kStaleSyncStagingSeconds) continue;
    const std::string name = utf8_lossy(entry->path().filename().string());
    if (name.compare(0, prefix.size(), prefix) == 0) stale.push_back(entry->path());
  }
  for (const fs::path& path : stale) (void)remove_dir_all(path);
}

// The order of the tests matters. With synced A, local A and cloud B takes the cloud, while local
// B and cloud A does nothing, as only this side changed. Local B and cloud C, or differing copies
// with no synced hash, is a conflict settled by time: 100 against 200 takes the cloud, and equal
// times keep the local save.
DownloadDecision decide_download(const std::optional<std::string>& local, const std::string& cloud,
                                 const std::optional<std::string>& synced, std::uint64_t local_time,
                                 std::uint64_t cloud_time) {
  if (!local) return DownloadDecision::take_cloud;
  if (*local == cloud) return DownloadDecision::nothing;
  if (synced && cloud == *synced) return DownloadDecision::nothing;
  if (synced && *local == *synced) return DownloadDecision::take_cloud;
  if (local_time < cloud_time) return DownloadDecision::take_cloud_conflict;
  return DownloadDecision::keep_local_conflict;
}

std::string utc_stamp() { return utc_now_text("%Y%m%d-%H%M%S"); }
std::string utc_time_text() { return utc_now_text("%Y-%m-%dT%H:%M:%SZ"); }

std::uint64_t unix_now() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::uint64_t unix_seconds_of(fs::file_time_type time) {
  // The file clock's epoch need not be 1970, so the time is converted to the system clock first.
  // Times before 1970 give 0.
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace launcher
