// Importing add-ons from NSP packages: every decrypted add-on archive of this
// game in the package is written as a plain RomFS folder tree into the game
// folder's add-on folder, where the runtime serves it. Nothing is decrypted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// Bits 12 and up of every add-on id of this game.
inline constexpr std::uint64_t kGameAddonBase = 0x100C0DE5EED1;

// One located add-on.
struct AddonRomfs {
  std::uint64_t program_id = 0;
  std::uint64_t offset = 0;  // absolute, in the package
  std::uint64_t size = 0;
};

// Writes the add-ons of the package and answers their ids (16 upper-case hex
// digits each), or one sentence for the user. Add-ons go to the folder that
// brv.ini's [fs] aoc_dir names when that is the launcher's own (inside the
// game folder and outside `user_dump`), else to "aoc" in the game folder,
// which aoc_dir then names; the user's own folders are only read.
Result<std::vector<std::string>> import_dlc_nsp(const fs::path& package, const fs::path& game_dir,
                                                std::string_view user_dump = {});

// Writes the tree of a RomFS image into `folder` (created), refusing names
// that could leave it and trees that would write more entries or bytes than
// the image can hold.
Status extract_romfs(std::string_view romfs, const fs::path& folder);

}  // namespace launcher
