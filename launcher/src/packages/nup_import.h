// Unpacking a .nup package into the game folder's nup_dump: an ordinary dump
// folder (base/, updates/<version>/, aoc/) that the dump check accepts, with
// marker files that tell a finished unpack from an interrupted one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/events.h"     // NupProgress
#include "setup/dumpcheck.h"  // RomfsTotals

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;
class Dispatcher;

inline constexpr std::string_view kUnpackFolderName = "nup_dump";
inline constexpr std::string_view kUnpackingMarker = ".unpacking";
inline constexpr std::string_view kDoneMarker = ".nup_done";
inline constexpr std::string_view kUnpackCancelledText = "Unpacking was cancelled.";

struct NupUnpackOptions {
  // main_build_id of the dump hashes; none takes the first program package.
  std::optional<std::string> expected_build_id;
  // The complete RomFS of the supported game, for an update without a base.
  std::optional<RomfsTotals> romfs_totals;
  // Receives the reports that pass the progress throttle.
  std::function<void(const NupProgress&)> progress;
  // True once the user asked to stop.
  std::function<bool()> cancelled;
};

// Reads and checks the package, then unpacks it into `folder`; the folder or
// one sentence for the user. Everything that can be checked without writing
// (build ids, trees, sizes, free space, and every entry's digest when a
// finished unpack would be replaced) is checked before the folder changes.
Result<fs::path> unpack_nup(const fs::path& package, const fs::path& folder,
                            const NupUnpackOptions& options);

// The import's blocking body: the facts from `hashes_file`, `nup-progress`
// events and the cancel flag of SetupState; answers the folder as path text.
Result<std::string> unpack_nup_blocking(AppHandle& app, std::string_view package_text,
                                        const fs::path& game_dir, const fs::path& hashes_file);

// import_nup, cancel_nup and import_dlc.
void install_packages_commands(Dispatcher& dispatcher);

}  // namespace launcher
