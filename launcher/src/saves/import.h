// Brings a save of this game made with Eden, Ryujinx or kept in any folder
// into the current user's save, moving the old one aside into a dated folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;
struct Config;

struct SaveSource {
  std::string label;  // "Eden" or "Ryujinx"
  std::string path;
  std::pair<std::int64_t, std::int64_t> time;
};

// The emulators' saves of this game, newest first.
std::vector<SaveSource> find_save_sources();
nlohmann::ordered_json to_json(const std::vector<SaveSource>& sources);

struct ImportResult {
  std::string source;
  std::uint64_t files = 0;
  std::optional<std::string> backup;
  std::string target;
};
nlohmann::ordered_json to_json(const ImportResult& result);

// The meta file an imported save without one gets.
std::string emulator_save_id_text(std::string_view user);

// The import into the configured game folder, without the game check.
Result<ImportResult> import_save(const Config& config, const std::optional<std::string>& source);
// The command: refuses while the game runs.
Result<ImportResult> import_save_command(AppHandle& app, const std::optional<std::string>& source);

// Finishes what an import that was stopped part way left: before the
// imported save took its place the old entries come back from the aside
// folder, after it the meta file it owed is written; its copies and its
// USER.importing record go. Runs before an import and before a play.
void settle_interrupted_import(const fs::path& game_dir);

// The two halves of moving the old save aside and back.
Status move_files_into(const fs::path& aside_account, const std::vector<fs::path>& entries,
                       const fs::path& account_dir, std::string_view user);
void move_back_missing(const std::vector<fs::path>& entries, const fs::path& aside_account);

}  // namespace launcher
