// Dated copies of the current user's save: made by hand, during play, at
// exit, before a restore and before a save comes in from iCloud Drive; listed
// newest first and pruned to the configured number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// manifest.json of one backup.
struct BackupEntry {
  std::uint32_t version = 1;
  std::string name;
  std::string created;
  std::string kind;
  std::string key;
  std::string profile;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string hash;
  bool operator==(const BackupEntry&) const = default;
};

struct BackupSettings {
  std::uint32_t interval_minutes = 0;
  std::uint64_t keep = 10;
  bool on_exit = true;
};

struct BackupOutcome {
  enum class What { made, unchanged, no_save };
  What what = What::no_save;
  std::optional<BackupEntry> entry;  // when made
};
using MakeBackupResult = Result<BackupOutcome>;

fs::path backup_dir(const fs::path& game_dir);
BackupSettings backup_settings(const fs::path& game_dir);
fs::path user_backup_dir(const fs::path& game_dir, std::string_view user);

inline constexpr std::chrono::nanoseconds kBackupRetryWait = std::chrono::seconds(1);

MakeBackupResult make_backup(const fs::path& game_dir, std::string_view kind,
                             std::chrono::nanoseconds wait = kBackupRetryWait, bool force = false);

std::vector<BackupEntry> list_backups(const fs::path& game_dir, std::string_view user);
std::vector<BackupEntry> list_active_backups(const fs::path& game_dir);
void prune_backups(const fs::path& game_dir, std::string_view user, std::uint64_t keep);
bool is_backup_name(std::string_view text);

// The nine keys in order, as one compact object; and its JSON value.
std::string serialize_backup_entry(const BackupEntry& entry);
nlohmann::ordered_json to_json(const BackupEntry& entry);
// Nine keys each once (others ignored), or the nine values as an array.
std::optional<BackupEntry> parse_backup_entry(std::string_view text);

// How often the automatic thread looks; tests shorten it.
struct AutoBackupTiming {
  std::chrono::milliseconds pass = std::chrono::seconds(5);
  std::chrono::milliseconds step = std::chrono::milliseconds(50);
  std::chrono::milliseconds minute = std::chrono::minutes(1);
};

// Runs until `stop` is set: an "auto" backup each interval_minutes.
void auto_backup_thread(const fs::path& game_dir, const std::atomic<bool>& stop,
                        AutoBackupTiming timing = {});

// The automatic backup of one play: the folder, the stop flag, the thread.
// Dropping a guard that was not finished stops the thread without the exit
// backup.
class AutoBackupGuard {
 public:
  AutoBackupGuard() = default;
  AutoBackupGuard(AutoBackupGuard&&) noexcept = default;
  AutoBackupGuard& operator=(AutoBackupGuard&&) noexcept;
  ~AutoBackupGuard();

  const fs::path& game_dir() const { return game_dir_; }

 private:
  friend AutoBackupGuard start_auto_backup(const fs::path&, AutoBackupTiming);
  friend void finish_auto_backup(AutoBackupGuard&);
  void stop_and_join();

  fs::path game_dir_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

AutoBackupGuard start_auto_backup(const fs::path& game_dir, AutoBackupTiming timing = {});
// Stops and joins the thread, then the "exit" backup when interval_minutes
// is not 0 and on_exit is on; a failure goes to standard error.
void finish_auto_backup(AutoBackupGuard& guard);

}  // namespace launcher
