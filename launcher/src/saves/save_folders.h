// The game's save on the host as the runtime commits it: where it lives, which
// user folder is the current one, whether a commit is under way, what it
// holds (a sorted file list and a fingerprint), and the tree copies and folder
// iterators the save tools share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/folder_listing.h"
#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

struct Config;

inline constexpr std::string_view kGameProgramId = "0100C0DE5EED0000";

struct SaveDirs {
  fs::path root;     // the save root R
  std::string user;  // USER: 32 lower-case hex digits
};

struct SaveFile {
  std::string rel;  // "/" between parts
  std::uint64_t size = 0;
  unsigned __int128 modified_ns = 0;  // since 1970; 0 when unknown
  bool operator==(const SaveFile&) const = default;
};

struct SaveFingerprint {
  std::string hash;  // 64 lower-case hex digits
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SaveFingerprint&) const = default;
};

// R/account, R/account/USER and R/account/USER.meta.
fs::path save_account_dir(const SaveDirs& dirs);
fs::path save_folder(const SaveDirs& dirs);
fs::path save_meta_file(const SaveDirs& dirs);

// Never fails: missing files give the defaults.
SaveDirs save_dirs(const fs::path& game_dir);
// The same for the game folder that launcher.json names.
SaveDirs save_dirs_from_config(const Config& config);

fs::path resolve_save_root(const fs::path& game_dir, std::string_view configured);

// The user folder the runtime plays when that folder exists (the configured
// uid, else the default one); otherwise the first meta file of this game in
// path order; otherwise the configured uid's name, else the default's.
std::string find_save_user_dir(const fs::path& save_root, std::string_view uid);

// 16 hex digits read as one number, written as its little-endian bytes.
std::optional<std::string> hex16_le_text(std::string_view digits);
std::string program_id_le_hex();

// A commit marker or journal of USER stands in R/account.
bool save_write_in_progress(const fs::path& save_root, std::string_view user);

// Every file below `dir`, names sorted bytewise, a folder walked in place.
Result<std::vector<SaveFile>> list_save_files(const fs::path& dir);

// SHA-256 over the sorted paths, sizes and contents, then the meta file.
Result<SaveFingerprint> save_hash(const fs::path& data_dir, const fs::path& meta_file);

Status copy_tree(const fs::path& from, const fs::path& to);
Status copy_tree_counted(const fs::path& from, const fs::path& to, std::uint64_t& copied);

// (seconds, nanoseconds) of the newest non-folder entry; (0, 0) for none.
std::pair<std::int64_t, std::int64_t> newest_mtime(const fs::path& dir);

bool is_save_folder(const fs::path& dir);  // holds G00 and S00
bool has_save_files(const fs::path& dir);  // holds G00/HOLVEN.BIN and S00/WRAEK.BIN

// list_tree, the dump check's walk, lives with it in setup/dumpcheck.h.

std::vector<fs::path> list_subfolders(const fs::path& dir);

// The folder iterators (base/folder_listing.h) and the one that needs the
// save's meta rule: a meta file of this game, see find_save_user_dir.
std::optional<fs::path> next_game_save_meta(FolderListing& listing);

// The current UTC time as text in a strftime format.
std::string utc_now_text(const char* format);

}  // namespace launcher
