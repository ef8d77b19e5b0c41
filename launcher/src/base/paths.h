// Where the launcher, its tools, the game and its settings live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/text.h"  // utf8_lossy
#include "platform/platform.h"

namespace launcher {

namespace fs = std::filesystem;

// Whose folder conventions apply: macOS keeps everything under
// ~/Library/Application Support; Linux follows the XDG base directories.
enum class Platform { macos, gnu_linux };

inline constexpr Platform kHostPlatform = platform::kHostIsMacos ? Platform::macos : Platform::gnu_linux;

// What the folder rules read from the process; tests pass their own.
struct HostFacts {
  std::optional<std::string> appimage;  // APPIMAGE
  std::optional<fs::path> exe_path;     // the running executable
  std::optional<std::string> home;      // HOME
  Platform platform = kHostPlatform;
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME (Linux only).
  std::optional<std::string> xdg_config, xdg_data, xdg_cache;
};

// The live values: APPIMAGE, the running program's path, HOME, the XDG variables.
HostFacts host_facts();

fs::path launcher_dir();
fs::path launcher_dir(const HostFacts& facts);

// The nearest of `path` and its ancestors named *.app holding Contents/Info.plist.
std::optional<fs::path> enclosing_app_bundle(const fs::path& path);

std::optional<fs::path> launcher_self_path();
std::optional<fs::path> launcher_self_path(const HostFacts& facts);

fs::path bundle_parent_dir();
fs::path bundle_parent_dir(const HostFacts& facts);

fs::path tools_dir();
fs::path tools_dir(const HostFacts& facts);

// The per-user data folder; not created. macOS:
// HOME/Library/Application Support/Korvane; Linux: XDG_DATA_HOME (default
// HOME/.local/share) joined with Korvane.
fs::path data_dir();
fs::path data_dir(const HostFacts& facts);

// The per-user cache folder (the web view's caches); not created. macOS:
// HOME/Library/Caches/<identifier>; Linux: XDG_CACHE_HOME (default
// HOME/.cache) joined with Korvane.
fs::path cache_dir();
fs::path cache_dir(const HostFacts& facts);

// Creates the per-user data folder when that is the answer: inside a macOS
// bundle, and always on Linux, where the launcher's own folder is a build
// tree or a system folder and no place for 14 GB of game files.
fs::path default_game_dir();
fs::path default_game_dir(const HostFacts& facts);

// `game_dir` of launcher.json: blank means the default game folder.
fs::path game_dir_from_config(std::string_view game_dir_text);
fs::path game_dir_from_config(std::string_view game_dir_text, const HostFacts& facts);

// The application identifier that names the settings folder.
inline constexpr std::string_view kAppIdentifier = "com.korvane.launcher";

// The per-user configuration folder of the application (holds launcher.json,
// releases.json); not created. macOS: HOME/Library/Application Support/<id>;
// Linux: XDG_CONFIG_HOME (default HOME/.config) joined with <id>. Fails only
// when no home folder is known.
std::optional<fs::path> settings_dir();
std::optional<fs::path> settings_dir(const HostFacts& facts);

// A typed path with a leading "~" or "~/" made the home folder, as a shell
// would; every other text unchanged.
std::string expand_home(std::string_view text);
std::string expand_home(std::string_view text, const HostFacts& facts);

// A path as text for messages, logs and JSON: invalid UTF-8 becomes U+FFFD,
// backslashes become "/".
std::string slash_path_text(const fs::path& path);

struct FolderOverview {
  std::string game_dir;
  std::string default_game_dir;
  bool exe_exists = false;
  bool builds_exe = false;
};

FolderOverview folder_overview(std::string_view game_dir_text);
FolderOverview folder_overview(std::string_view game_dir_text, const HostFacts& facts);

// {game_dir, default_game_dir, exe_exists, builds_exe} in that order.
nlohmann::ordered_json to_json(const FolderOverview& overview);

}  // namespace launcher
