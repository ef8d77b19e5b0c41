// launcher.json: the launcher's own settings (folders, switches, the window's
// placement, the update channel, iCloud Drive sync state, the router switch).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

class AppHandle;

// In logical pixels.
struct WindowPlace {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const WindowPlace&) const = default;
};

struct Config {
  std::string dump_dir;
  std::string game_dir;
  bool minimize_on_play = false;
  bool gentle_build = false;
  bool loose_shaders = false;
  std::optional<WindowPlace> window;
  std::string channel;
  bool icloud_sync = false;
  std::string icloud_last_sync;
  std::map<std::string, std::string> icloud_synced;  // ascending key order
  bool port_forward_off = false;
  bool operator==(const Config&) const = default;
};

// The eleven fields in file order.
nlohmann::ordered_json to_json(const Config& config);

// The file form: two-space indentation, no line break at the end.
std::string config_file_text(const Config& config);

struct ConfigRead {
  Config config;
  // Fields whose stored value could not be used (wrong type, repeated key,
  // a window lacking a field or not finite); each took its default alone.
  std::vector<std::string> defaulted;
  bool readable = false;  // a JSON object was found at all
};

// Reads the file text field by field: a bad field falls back alone.
ConfigRead parse_launcher_config(std::string_view text);

// Decodes the page's record for save_config: missing fields take their
// defaults, unknown keys are skipped, a wrong type (null included, except for
// `window`) fails with the decoder's account.
Result<Config> config_from_page(const nlohmann::json& value);

// At the launcher's start: a launcher.json in `config_dir` that holds no
// JSON object is moved aside as "launcher.json.damaged-<local time>", so the
// launcher starts on its defaults and nothing writes over the damaged file.
// The sentence that tells the user, or none when the file was fine or absent.
std::optional<std::string> keep_damaged_launcher_config(const std::filesystem::path& config_dir);

// The settings folder joined with launcher.json; creates the folder.
Result<std::filesystem::path> launcher_config_path(AppHandle& app);

// Never fails: the defaults when the file is missing or unreadable.
Config read_launcher_config(AppHandle& app);

// Replaces the whole file. Errors: the folder's, or
// "cannot save launcher settings: {}".
Status write_launcher_config(AppHandle& app, const Config& config);

// Read, change and write under the one lock that every writer of
// launcher.json takes. `change` answers whether it changed anything; nothing
// is written otherwise. Stored values that read as defaults are written back
// as they were unless `change` altered that field.
Status update_launcher_config(AppHandle& app, const std::function<bool(Config&)>& change);

// The same lock, for the writers that edit the file as a plain JSON object
// (iCloud sync state, the settings reset). `change` gets {} for a missing or
// unreadable file.
Status edit_launcher_config_json(AppHandle& app,
                                 const std::function<bool(nlohmann::ordered_json&)>& change);

}  // namespace launcher
