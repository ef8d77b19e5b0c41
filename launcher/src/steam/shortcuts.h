// The launcher's non-Steam shortcuts in the Steam client's library: the game
// (started with --play) and the launcher itself, with artwork, in every
// Steam user folder found; refused while the Steam client runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "steam/vdf.h"

namespace launcher {

namespace fs = std::filesystem;

class Dispatcher;

inline constexpr std::string_view kSteamFlatpakId = "com.valvesoftware.Steam";

enum class SteamTarget { game, launcher };
Result<SteamTarget> parse_steam_target(std::string_view text);

struct ShortcutTarget {
  std::string app_name;
  std::string exe;        // quoted
  std::string start_dir;  // quoted
  std::string launch_options;
  bool testing = false;
};

std::string steam_shortcut_name(SteamTarget target, bool testing);
// None when the launcher's own path cannot be found.
std::optional<ShortcutTarget> shortcut_target(SteamTarget target, bool testing);
std::uint32_t steam_app_id(const ShortcutTarget& target);

std::vector<fs::path> steam_roots();
std::vector<fs::path> steam_user_folders();

// The "shortcuts" list of the file's top level, added when missing.
VdfList& shortcuts_map(VdfList& top);
bool is_our_shortcut(const VdfEntry& entry, const ShortcutTarget& target);
VdfEntry shortcut_entry(const ShortcutTarget& target, std::uint32_t app_id, const fs::path& icon);

// Test seam: whether the Steam client runs; null restores the process list.
void set_steam_running_probe(std::function<bool()> probe);

Result<std::string> steam_add(SteamTarget target, bool testing);
Result<std::string> steam_remove(SteamTarget target, bool testing);
nlohmann::ordered_json steam_status(bool testing);

void install_steam_commands(Dispatcher& dispatcher);

}  // namespace launcher
