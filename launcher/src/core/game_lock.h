// Whether a game folder is in use by a game this launcher did not start:
// the runtime holds one lock per game folder while it runs (and while it
// prepares shaders), in a private folder of the user's, named after the
// folder's canonical path (gamelock/). The launcher looks for the same lock, so a game
// started from a terminal, or left running by an earlier launcher, is seen.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher {

class AppHandle;
struct GameStatus;

// The runtime's own refusal of a second copy, as it says it on standard error.
inline constexpr std::string_view kRuntimeAlreadyRunningText =
    "The game is already running from this folder (or its shaders are being prepared). Close that one first.";

// A start that was refused because the folder is in use.
inline constexpr std::string_view kPlayRefusedText =
    "The game was not started: it is already running from this folder (or its shaders are being prepared). "
    "Close that one first.";

// The status while a game started elsewhere runs from the settings' folder.
inline constexpr std::string_view kRunningElsewhereText =
    "The game is running from this folder, started outside this window. Close it there to play from here.";

// True while some process holds the runtime's lock of `game_dir`.
bool game_folder_in_use(const std::filesystem::path& game_dir);

// PlayState's record, or, while neither a play nor a setup of this launcher
// runs and the settings' game folder is in use, a "running" record saying so.
GameStatus current_game_status(AppHandle& app);

}  // namespace launcher
