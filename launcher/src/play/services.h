// What a play reaches beyond the game: the iCloud Drive check and copy and
// the save backups of the save tools, the router port mapping, the main
// window, and standard error. One process-wide set; tests replace fields to
// record the calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shaders/play_translate.h"

namespace launcher {

namespace fs = std::filesystem;

struct PortLease;
class AppHandle;

// A save-sync note: shown to the player, and as "save-sync" when `show`.
struct PlayNote {
  std::string text;
  bool show = false;
  bool operator==(const PlayNote&) const = default;
};

// The running automatic backup of one play; opaque to the play flow.
using BackupHandle = std::shared_ptr<void>;

struct PlayServices {
  // iCloud Drive: whether the check is worth a status (sync on and the
  // folder there), and the copy in before and out after a play.
  std::function<bool(const fs::path& launcher_json)> icloud_check_due;
  // The window mode passes its handle (launcher.json is written under its
  // settings lock); headless play none.
  using SaveSync =
      std::function<std::optional<PlayNote>(const fs::path& game_dir, const fs::path& launcher_json, AppHandle* app)>;
  SaveSync icloud_download;
  SaveSync icloud_upload;
  // The automatic backup beside the game, and the backup at its exit.
  std::function<BackupHandle(const fs::path& game_dir)> start_auto_backup;
  std::function<void(BackupHandle& handle)> finish_backups_at_exit;
  // The game's router port mapping (none when its settings do not ask).
  std::function<std::shared_ptr<PortLease>(const fs::path& game_dir, const std::optional<fs::path>& launcher_json)>
      game_port_mapping;
  std::function<void(std::shared_ptr<PortLease> lease, int wait_seconds)> release_port_lease;
  // The tools folder of a window play; none: tools_dir().
  std::optional<fs::path> tools_dir;
  // The missing-shader watcher's pace.
  WatcherTiming watcher_timing;
  // Lines for standard error (the watcher's); "\n" is added.
  std::function<void(std::string_view line)> error_line;
};

// The services the launcher has.
PlayServices default_play_services();
// What plays started from now on use; an empty field keeps the default.
void set_play_services(PlayServices services);
PlayServices play_services();

// The main window's minimise and restore, as the window application
// provides them; none outside it.
struct PlayWindow {
  std::function<void()> minimize;
  std::function<void()> restore_and_focus;
};
void set_play_window(PlayWindow window);
PlayWindow play_window();

}  // namespace launcher
