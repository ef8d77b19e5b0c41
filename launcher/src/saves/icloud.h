// The iCloud Drive save sync around each play: the check before the game
// (bring a newer copy in, backing up the save first) and the copy after it,
// each ending in at most one note for the player; and the Settings status.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;

// The outcome of one step: a finished sentence, and whether to show it at
// once (the save-sync event) rather than only in the final status.
struct SyncNote {
  std::string text;
  bool notify = true;
  bool operator==(const SyncNote&) const = default;
};

// The window launcher passes its handle so that launcher.json is written
// under the settings lock; headless play passes none.
std::optional<SyncNote> icloud_download(const fs::path& game_dir, const fs::path& launcher_json,
                                        AppHandle* app = nullptr);
std::optional<SyncNote> icloud_upload(const fs::path& game_dir, const fs::path& launcher_json,
                                      AppHandle* app = nullptr);

struct IcloudStatus {
  bool available = false;
  bool on = false;
  std::string last_sync;
  std::string cloud_machine;
  std::string cloud_time;
  std::string this_machine;
  std::uint64_t conflicts = 0;
};
IcloudStatus icloud_status(const fs::path& game_dir, const fs::path& launcher_json);
nlohmann::ordered_json to_json(const IcloudStatus& status);

// The waits that keep iCloud Drive from holding up the game; tests shorten them.
struct IcloudLimits {
  std::chrono::milliseconds sync_json = std::chrono::seconds(10);
  std::chrono::milliseconds status_sync_json = std::chrono::seconds(3);
  std::chrono::milliseconds copy = std::chrono::seconds(45);
};
void set_icloud_limits(const IcloudLimits& limits);
IcloudLimits icloud_limits();

}  // namespace launcher
