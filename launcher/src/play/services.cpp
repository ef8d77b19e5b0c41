/*
 * Holds the process-wide set of services and window hooks that plays use. The defaults wrap the
 * launcher's own backup, iCloud and port mapping functions; a replacement set has its empty
 * functions filled from them before it is stored. Readers get copies taken under one lock, so a
 * play keeps the set it began with even if another is installed meanwhile.
 */
#include "play/services.h"

#include <cstdio>
#include <mutex>

#include "relay/portmap.h"
#include "saves/backups.h"
#include "saves/icloud.h"
#include "saves/sync_record.h"

namespace launcher {

namespace {

// Guards both g_services and g_window.
std::mutex g_lock;
// Empty until a set is installed; play_services then builds the defaults on each call.
std::optional<PlayServices> g_services;
PlayWindow g_window;

void write_error_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::optional<PlayNote> play_note(const std::optional<SyncNote>& note) {
  if (!note) return std::nullopt;
  return PlayNote{note->text, note->notify};
}

template <class F>
void keep_default(F& field, const F& fallback) {
  if (!field) field = fallback;
}

}  // namespace

PlayServices default_play_services() {
  PlayServices s;
  s.icloud_check_due = [](const fs::path& launcher_json) {
    // The folder is looked for only when sync is switched on.
    return icloud_settings(launcher_json).sync && icloud_root().has_value();
  };
  s.icloud_download = [](const fs::path& game_dir, const fs::path& launcher_json, AppHandle* app) {
    return play_note(launcher::icloud_download(game_dir, launcher_json, app));
  };
  s.icloud_upload = [](const fs::path& game_dir, const fs::path& launcher_json, AppHandle* app) {
    return play_note(launcher::icloud_upload(game_dir, launcher_json, app));
  };
  s.start_auto_backup = [](const fs::path& game_dir) -> BackupHandle {
    // The shared pointer remembers the guard's real type, so it is destroyed properly even through
    // the void handle.
    return std::make_shared<AutoBackupGuard>(launcher::start_auto_backup(game_dir));
  };
  s.finish_backups_at_exit = [](BackupHandle& handle) {
    // The cast holds only for a handle made by the default start_auto_backup, so a set that
    // replaces one of the two with another handle type must replace both. An empty handle is
    // skipped.
    if (auto guard = std::static_pointer_cast<AutoBackupGuard>(handle)) finish_auto_backup(*guard);
  };
  s.game_port_mapping = [](const fs::path& game_dir, const std::optional<fs::path>& launcher_json) {
    return launcher::game_port_mapping(game_dir, launcher_json);
  };
  s.release_port_lease = [](std::shared_ptr<PortLease> lease, int wait_seconds) {
    launcher::release_port_lease(std::move(lease), wait_seconds);
  };
  s.error_line = write_error_line;
  return s;
}

void set_play_services(PlayServices services) {
  // Fills in functions only; tools_dir and watcher_timing are stored as the caller gave them.
  const PlayServices d = default_play_services();
  keep_default(services.icloud_check_due, d.icloud_check_due);
  keep_default(services.icloud_download, d.icloud_download);
  keep_default(services.icloud_upload, d.icloud_upload);
  keep_default(services.start_auto_backup, d.start_auto_backup);
  keep_default(services.finish_backups_at_exit, d.finish_backups_at_exit);
  keep_default(services.game_port_mapping, d.game_port_mapping);
  keep_default(services.release_port_lease, d.release_port_lease);
  keep_default(services.error_line, d.error_line);
  std::lock_guard guard(g_lock);
  g_services = std::move(services);
}

PlayServices play_services() {
  {
    std::lock_guard guard(g_lock);
    // Copied while the lock is held, so callers run the functions without holding it.
    if (g_services) return *g_services;
  }
  return default_play_services();
}

void set_play_window(PlayWindow window) {
  std::lock_guard guard(g_lock);
  g_window = std::move(window);
}

PlayWindow play_window() {
  std::lock_guard guard(g_lock);
  return g_window;
}

}  // namespace launcher
