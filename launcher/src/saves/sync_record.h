// What the iCloud Drive save sync rests on: its folders, the record sync.json,
// the iCloud keys of launcher.json, this Mac's name, the timed read of a file
// iCloud may still be downloading, conflict copies, the swap of a staged copy
// into the save, the sweep of abandoned staging folders and the download rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;

struct CloudCopy {
  std::string hash;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string machine;
  std::string time;
  std::uint64_t unix = 0;
  std::string launcher;
  bool operator==(const CloudCopy&) const = default;
};

struct SyncFile {
  std::string machine;
  std::string time;
  std::string launcher;
  std::map<std::string, CloudCopy> accounts;  // bytewise order
  bool operator==(const SyncFile&) const = default;
};

struct IcloudSettings {
  bool sync = false;
  std::string last_sync;
  std::map<std::string, std::string> synced;
};

// HOME/Library/Mobile Documents/com~apple~CloudDocs when it is a folder.
std::optional<fs::path> icloud_root();
fs::path icloud_saves_dir(const fs::path& root);       // root/Korvane/saves
fs::path icloud_conflicts_dir(const fs::path& root);   // root/Korvane/conflicts

// This Mac's name: scutil's ComputerName, else COMPUTERNAME, else HOSTNAME,
// else "this computer".
std::string machine_name();
// Test seam: what running scutil printed, or none when it could not run.
using ScutilRunner = std::function<std::optional<std::string>()>;
void set_scutil_runner(ScutilRunner runner);  // null restores the real one

IcloudSettings icloud_settings(const fs::path& launcher_json);

// Sets icloud_last_sync and icloud_synced[user]; every key of the file sorted.
// With the window launcher's handle the write takes the settings lock that
// every writer of launcher.json takes.
Status record_sync(const fs::path& launcher_json, std::string_view user, std::string_view hash,
                   AppHandle* app = nullptr);

// The empty record when sync.json is missing or unusable; an error when the
// read fails or does not end within `timeout`.
Result<SyncFile> read_sync_json(const fs::path& saves_dir, std::chrono::milliseconds timeout);
std::optional<SyncFile> parse_sync_json(std::string_view text);
Result<std::string> write_sync_json(const SyncFile& file);

// Moves the cloud copy of `user` into root/Korvane/conflicts; the folder made.
Result<fs::path> keep_conflict_copy(const fs::path& saves_dir, std::string_view user,
                                    std::string_view machine);
// The name part of a conflict folder.
std::string conflict_name_part(std::string_view machine);

Status swap_in_cloud_copy(const fs::path& staging, const fs::path& account_dir,
                          std::string_view user);

void sweep_stale_staging(const fs::path& dir, std::string_view prefix);

enum class DownloadDecision { take_cloud, nothing, take_cloud_conflict, keep_local_conflict };
DownloadDecision decide_download(const std::optional<std::string>& local,
                                 const std::string& cloud,
                                 const std::optional<std::string>& synced,
                                 std::uint64_t local_time, std::uint64_t cloud_time);

std::string utc_stamp();
std::string utc_time_text();
std::uint64_t unix_now();
std::uint64_t unix_seconds_of(fs::file_time_type time);

}  // namespace launcher
