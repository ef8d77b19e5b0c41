// `brenvia-launcher --play [--game DIR]`: the play flow without the window,
// its texts on standard output and standard error, the game's own outcome
// as the exit code.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/paths.h"

namespace launcher {

namespace fs = std::filesystem;

// Where the lines go ("\n" is added); tests capture them.
struct HeadlessOutput {
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;
};
HeadlessOutput standard_output();

// The launcher's settings file, the one the window mode reads and writes
// (launcher.json in the settings folder); none without a home folder.
std::optional<fs::path> headless_settings_file();

// Plays the game folder named by --game, or else the one the settings name,
// after the readiness check and game paths of the window's Play (a folder
// the window would refuse is refused with the same sentence). The game's
// exit code (0 to 255), 128 + the signal that ended it, or 1 when the
// launcher could not play it.
int headless_play(const std::optional<fs::path>& game_dir, const fs::path& tools_dir);
int headless_play(const std::optional<fs::path>& game_dir, const fs::path& tools_dir, const HeadlessOutput& output);

}  // namespace launcher
