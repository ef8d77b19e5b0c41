// The game folder's brv.ini and controls.ini as the web UI sees and edits them,
// and the game paths written into brv.ini before setup and play.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ini.h"
#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// "brv" -> brv.ini, "controls" -> controls.ini; none for other ids.
std::optional<std::string> settings_file_path(std::string_view id);

// One change requested by the page.
struct Edit {
  std::string file;
  std::string section;
  std::string key;
  std::string value;
};

// Decodes an Edit; the description of the mismatch on failure.
Result<Edit> edit_from_json(const nlohmann::json& value);

struct SettingsSnapshot {
  std::string game_dir;
  bool brv_exists = false;
  bool controls_exists = false;
  std::vector<std::pair<std::string, std::string>> brv;
  std::vector<std::pair<std::string, std::string>> controls;
  // What the game makes of a file that is there but that it cannot use.
  std::optional<std::string> brv_problem;
  std::optional<std::string> controls_problem;
};

// A controls.ini the game cannot read counts as absent: the game plays with
// its factory settings, which is what the page then shows.
SettingsSnapshot read_settings_files(const fs::path& game_dir);
// {game_dir, brv_exists, controls_exists, brv, controls, brv_problem,
// controls_problem}.
nlohmann::ordered_json to_json(const SettingsSnapshot& snapshot);

// The lines of brv.ini the game skips (neither a setting, a section, a
// comment nor blank): none when there are none, else the sentence.
std::optional<std::string> brv_ini_problem(std::string_view text);
// Why the game cannot read controls.ini: the first line its reader stops at
// (a section header without ']', or a line of a known section without '='),
// or, when the game kept this very text as controls.ini.bad, that it could
// not; none when it reads.
std::optional<std::string> controls_ini_problem(std::string_view text, const std::optional<std::string>& kept_bad);

// Applies the edits, brv.ini first, then controls.ini (never created here).
// Edits that change both files land as one pair: a stop at any point leaves
// both as they were or both as edited, once settle_settings_pair has run.
Status write_settings_files(const fs::path& game_dir, const std::vector<Edit>& edits);

// Finishes or drops a pair of settings files that a stopped write left: run
// at start, before anything reads or writes them.
Status settle_settings_pair(const fs::path& game_dir);

// Writes the game paths and fixed keys into brv.ini; writes nothing when
// nothing changed (and save_dir is set).
Status write_game_paths(const fs::path& game_dir, const fs::path& exefs, const fs::path& romfs,
                        const fs::path& romfs_base, const fs::path& aoc_dir);

// brv.ini of the game folder, or an empty document with a final newline and
// the platform's line ends.
IniDoc load_brv_ini(const fs::path& game_dir);

// `path` relative to `base` ("/" separated) when it lies strictly inside it;
// otherwise `path` as given.
std::string relative_to(const fs::path& base, const fs::path& path);

}  // namespace launcher
