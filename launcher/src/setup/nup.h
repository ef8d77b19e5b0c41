// The launcher's reader of .nup game packages: it checks the header and the
// table of contents strictly and turns the folder records into relative
// paths, so that the unpack can trust every record it is handed. Reads only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

// A folder index of this value names no folder.
inline constexpr std::uint32_t kNupNone = 0xFFFFFFFF;

enum NupKind : std::uint8_t { kNupBase = 0, kNupUpdate = 1, kNupAddon = 2 };

struct NupPackage {
  std::uint64_t id = 0;  // an add-on's content id
  std::uint32_t third = kNupNone;
  std::uint32_t exefs = kNupNone;
  std::uint32_t romfs = kNupNone;
  std::uint32_t version = 0;
  std::uint8_t kind = 0;
  bool complete = false;  // an update whose RomFS holds the whole game data
};

struct NupFolder {
  std::string name;
  std::uint32_t first = 0;  // first listing position
  std::uint32_t count = 0;
};

struct NupFile {
  std::string name;
  std::uint64_t size = 0;    // unpacked
  std::uint64_t offset = 0;  // absolute, of the stored bytes
  std::uint64_t stored = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::uint8_t compression = 0;  // 0 stored, 1 zstd
};

// An open file for positioned reads; closed with its last owner.
class PackageFile {
 public:
  PackageFile() = default;
  explicit PackageFile(int fd) : fd_(fd) {}
  PackageFile(PackageFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  // Reads up to `size` bytes at `offset`, retrying interrupted reads; the
  // count read (0 at the end of the file) or the system's error text.
  Result<std::size_t> read_at(std::uint64_t offset, void* into, std::size_t size) const;
  // Reads exactly `size` bytes; false on an error or a short file.
  bool read_exact(std::uint64_t offset, void* into, std::size_t size) const;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct NupToc {
  std::vector<NupPackage> packages;
  std::vector<NupFolder> folders;
  std::vector<NupFile> files;
  std::vector<std::uint32_t> listing;
  std::array<std::uint8_t, 16> package_id{};
  std::uint64_t file_length = 0;
  std::uint64_t data_start = 0;
  PackageFile file;
};

// Reads and checks the header and the table of contents; one sentence for
// the user on the first defect.
Result<NupToc> read_nup(const fs::path& package);

struct NupEntry {
  std::string path;  // relative, "/" separated
  std::uint32_t file = 0;
};

// Every file below the folder, in listing order, depth first; none gives an
// empty list. Each folder and file record is taken at most once per walk, so
// a listing that repeats children cannot multiply the work.
Result<std::vector<NupEntry>> walk_nup_folder(const NupToc& toc, std::uint32_t folder);

// The refusal sentence for a name that cannot be a path component here.
std::optional<std::string> check_nup_name(std::string_view name);

// The text between double quotes with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text);

// The order the runtime gives game layers: the base game, then updates by version.
std::uint64_t nup_rank(const NupPackage& p);

// Indices of the base-game and update packages that hold an exefs tree, the
// first of each rank only, in package order.
std::vector<std::size_t> nup_program_packages(const NupToc& toc);

// The package whose RomFS goes with the program package `program`, chosen as
// the runtime chooses: the newest layer with a RomFS, up to the next newer
// build; among equals the program's own, else the first. None when no layer
// has one.
std::optional<std::size_t> nup_romfs_package(const NupToc& toc, std::size_t program);

// Each add-on's RomFS files as aoc/ID/romfs/<path>, in package order.
Result<std::vector<NupEntry>> nup_addon_plan(const NupToc& toc);

// 16 upper-case hex digits.
std::string addon_id_text(std::uint64_t id);

// The package id as 32 lower-case hex digits, ":" and the file length.
std::string nup_marker_text(const NupToc& toc);

}  // namespace launcher
