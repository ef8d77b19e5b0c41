// Where the launcher, its tools, the game and its settings live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/text.h"  // utf8_lossy

namespace launcher {

namespace fs = std::filesystem;

// What the folder rules read from the process; tests pass their own.
struct HostFacts {
  std::optional<std::string> appimage;  // APPIMAGE
  std::optional<fs::path> exe_path;     // the running executable
  std::optional<std::string> home;      // HOME
};

// The live values: APPIMAGE, /proc/self/exe, HOME.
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

// HOME/Library/Application Support/Korvane; not created.
fs::path data_dir();
fs::path data_dir(const HostFacts& facts);

// Creates the per-user data folder when that is the answer.
fs::path default_game_dir();
fs::path default_game_dir(const HostFacts& facts);

// `game_dir` of launcher.json: blank means the default game folder.
fs::path game_dir_from_config(std::string_view game_dir_text);
fs::path game_dir_from_config(std::string_view game_dir_text, const HostFacts& facts);

// The application identifier that names the settings folder.
inline constexpr std::string_view kAppIdentifier = "com.korvane.launcher";

// The per-user configuration folder of the application (holds launcher.json,
// releases.json); not created. Fails only when no home folder is known.
std::optional<fs::path> settings_dir();
std::optional<fs::path> settings_dir(const HostFacts& facts);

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
