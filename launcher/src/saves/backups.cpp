#include "saves/backups.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "saves/save_folders.h"

namespace launcher {

fs::path backup_dir(const fs::path& game_dir) { return game_dir / "save-backups"; }
BackupSettings backup_settings(const fs::path&) { return {}; }
fs::path user_backup_dir(const fs::path& game_dir, std::string_view user) {
  return backup_dir(game_dir) / std::string(user);
}

MakeBackupResult make_backup(const fs::path&, std::string_view, std::chrono::nanoseconds, bool) {
  return BackupOutcome{};
}

std::vector<BackupEntry> list_backups(const fs::path&, std::string_view) { return {}; }
std::vector<BackupEntry> list_active_backups(const fs::path&) { return {}; }
void prune_backups(const fs::path&, std::string_view, std::uint64_t) {}
bool is_backup_name(std::string_view text) { return !text.empty(); }
std::string serialize_backup_entry(const BackupEntry& entry) { return to_json(entry).dump(); }
nlohmann::ordered_json to_json(const BackupEntry& e) {
  return nlohmann::ordered_json{{"version", e.version}, {"name", e.name},       {"created", e.created},
                                {"kind", e.kind},       {"key", e.key},         {"profile", e.profile},
                                {"files", e.files},     {"bytes", e.bytes},     {"hash", e.hash}};
}
std::optional<BackupEntry> parse_backup_entry(std::string_view) { return std::nullopt; }

void auto_backup_thread(const fs::path& game_dir, const std::atomic<bool>& stop, AutoBackupTiming timing) {
  while (!stop.load()) std::this_thread::sleep_for(timing.step);
}

AutoBackupGuard& AutoBackupGuard::operator=(AutoBackupGuard&& other) noexcept {
  stop_and_join();
  game_dir_ = std::move(other.game_dir_);
  stop_ = std::move(other.stop_);
  thread_ = std::move(other.thread_);
  return *this;
}

AutoBackupGuard::~AutoBackupGuard() { stop_and_join(); }

void AutoBackupGuard::stop_and_join() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

AutoBackupGuard start_auto_backup(const fs::path& game_dir, AutoBackupTiming timing) {
  AutoBackupGuard guard;
  guard.game_dir_ = game_dir;
  guard.stop_ = std::make_shared<std::atomic<bool>>(false);
  guard.thread_ = std::thread([dir = game_dir, stop = guard.stop_, timing] { auto_backup_thread(dir, *stop, timing); });
  return guard;
}

void finish_auto_backup(AutoBackupGuard& guard) { guard.stop_and_join(); }

}  // namespace launcher
