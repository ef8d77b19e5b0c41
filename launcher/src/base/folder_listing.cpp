/*
 * Walks a folder one entry at a time and picks out entries whose name, type or size fits a rule.
 * The filters keep no state of their own: they pull from the caller's FolderListing until an entry
 * fits, so another call on the same listing goes on after the last match and skipped entries do
 * not come back. A folder that cannot be opened yields nothing, like an empty one, so a caller
 * that must tell them apart checks open_error().
 */
#include "base/folder_listing.h"

#include <algorithm>
#include <string_view>

#include "base/fsutil.h"
#include "base/text.h"

namespace launcher {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FolderListing::FolderListing(const fs::path& dir) {
  it_ = fs::directory_iterator(dir, open_error_);
  if (open_error_) it_ = fs::directory_iterator();
}

std::optional<fs::directory_entry> FolderListing::next() {
  std::error_code ec;
  while (it_ != fs::directory_iterator()) {
    // The iterator already stands on the first entry once opened, so only later calls step
    // forward; stepping on the first call would lose that entry.
    if (!first_) {
      it_.increment(ec);
      if (ec) {
        // A failed step ends the listing for good: with the end iterator in place, later calls
        // return none as well.
        it_ = fs::directory_iterator();
        return std::nullopt;
      }
      if (it_ == fs::directory_iterator()) return std::nullopt;
    }
    first_ = false;
    return *it_;
  }
  return std::nullopt;
}

std::optional<LooseShaderFile> next_loose_shader(FolderListing& listing) {
  while (auto entry = listing.next()) {
    const std::string name = entry->path().filename().string();
    // 16 digits and 4 characters of suffix make 20; the size test comes first so that the fixed
    // offsets stay inside the name.
    if (name.size() != 20 || name.compare(16, 4, ".spv") != 0) continue;
    if (!std::all_of(name.begin(), name.begin() + 16, is_hex)) continue;
    std::error_code ec;
    const std::uintmax_t size = entry->file_size(ec);  // fails for anything but a file
    if (ec) continue;
    return LooseShaderFile{name.substr(0, 16), static_cast<std::uint64_t>(size)};
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, fs::path>> next_pack_entry(FolderListing& listing) {
  while (auto entry = listing.next()) {
    const std::string name = entry->path().filename().string();
    if (name.size() != 11 || name.compare(6, 5, ".pack") != 0) continue;
    if (!std::all_of(name.begin(), name.begin() + 6, is_digit)) continue;
    // "000123.pack" gives 123. Six checked digits reach at most 999999, so stoul cannot throw and
    // the cast loses nothing.
    return std::make_pair(static_cast<std::uint32_t>(std::stoul(name.substr(0, 6))), entry->path());
  }
  return std::nullopt;
}

std::optional<std::string> next_reset_backup(FolderListing& listing) {
  while (auto entry = listing.next()) {
    const std::string name = entry->path().filename().string();
    // No separate folder test is needed: below a plain file the manifest path cannot exist.
    if (is_valid_utf8(name) && is_file(entry->path() / "manifest.json")) return name;
  }
  return std::nullopt;
}

std::optional<std::string> next_subfolder_name(FolderListing& listing) {
  while (auto entry = listing.next()) {
    const std::string name = entry->path().filename().string();
    std::error_code ec;
    // is_directory follows links, so a link to a folder counts too.
    if (entry->is_directory(ec) && is_valid_utf8(name)) return name;
  }
  return std::nullopt;
}

std::optional<fs::path> next_subfolder(FolderListing& listing) {
  while (auto entry = listing.next()) {
    std::error_code ec;
    if (entry->is_directory(ec)) return entry->path();
  }
  return std::nullopt;
}

bool is_leftover_copy_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"brv_rt.dll", "Korvane.AppImage", "brv.exe", "Korvane.exe"};
  if (!is_valid_utf8(name)) return false;
  for (std::string_view base : kNames) {
    // With "brv.exe.1", base.size() is 7, name[7] is the dot and name[8] the digit; the + 2 keeps
    // both in range. What follows the digit is not looked at.
    if (name.size() >= base.size() + 2 && name.substr(0, base.size()) == base && name[base.size()] == '.' &&
        is_digit(name[base.size() + 1])) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> find_leftover_copy(FolderListing& listing) {
  while (auto entry = listing.next()) {
    std::error_code ec;
    // Links are never leftovers: only the game folder's own files go.
    const fs::file_status status = entry->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    std::string name = entry->path().filename().string();
    if (is_leftover_copy_name(name)) return name;
  }
  return std::nullopt;
}

std::optional<fs::directory_entry> next_dir_entry(FolderListing& listing) { return listing.next(); }

}  // namespace launcher
