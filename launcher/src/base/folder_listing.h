// Folder iterators: each walks one listing in listing order, skips entries
// that cannot be read and yields the next entry that meets its rule. The
// shader archive, the repair, the self-update's rollback backups and the
// save code all list their folders through these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace launcher {

namespace fs = std::filesystem;

class FolderListing {
 public:
  explicit FolderListing(const fs::path& dir);
  // The next readable entry, or none at the end.
  std::optional<fs::directory_entry> next();
  // Why the folder could not be opened; empty when it was.
  const std::error_code& open_error() const { return open_error_; }

 private:
  fs::directory_iterator it_;
  std::error_code open_error_;
  bool first_ = true;
};

// A name of 16 hex digits (either case) and ".spv" whose size can be read.
struct LooseShaderFile {
  std::string key;  // the 16 digits as named
  std::uint64_t size = 0;
};
std::optional<LooseShaderFile> next_loose_shader(FolderListing& listing);
// A name of six decimal digits and ".pack": its number and path.
std::optional<std::pair<std::uint32_t, fs::path>> next_pack_entry(FolderListing& listing);
// A folder holding a file manifest.json, with a UTF-8 name.
std::optional<std::string> next_reset_backup(FolderListing& listing);
// A folder with a UTF-8 name.
std::optional<std::string> next_subfolder_name(FolderListing& listing);
// A folder.
std::optional<fs::path> next_subfolder(FolderListing& listing);
// A name of an old copy: "brv_rt.dll", "Korvane.AppImage", "brv.exe" or
// "Korvane.exe", then "." and a digit, in UTF-8.
bool is_leftover_copy_name(std::string_view name);
// A regular file (a link never is one) with such a name.
std::optional<std::string> find_leftover_copy(FolderListing& listing);
// Any entry that reads.
std::optional<fs::directory_entry> next_dir_entry(FolderListing& listing);

}  // namespace launcher
