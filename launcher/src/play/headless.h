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

// The launcher's settings file as the window mode keeps it on the target:
// HOME/Library/Application Support/<id>/launcher.json; none without HOME.
std::optional<fs::path> headless_settings_file(const std::optional<std::string>& home);

// The game's exit code (0 to 255), 128 + the signal that ended it, or 1 when
// the launcher could not play it.
int headless_play(const fs::path& game_dir, const fs::path& tools_dir);
int headless_play(const fs::path& game_dir, const fs::path& tools_dir, const HeadlessOutput& output);

}  // namespace launcher
