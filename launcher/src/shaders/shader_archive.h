// The shader archive of a game folder: shader_cache/spirv.archive holds
// numbered NXSPACK1 packs ("000001.pack", ...) of zstd-compressed SPIR-V.
// The launcher writes a pack when it packs loose files and reads the archive
// to report storage, re-check old translations and unpack it again; a later
// pack's entry replaces an earlier one's for the same key.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shaders/archive_entries.h"
#include "shaders/tsv.h"

namespace launcher {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kPackMaxEntries = 1'000'000;
inline constexpr std::uint32_t kShaderMaxBytes = 64u * 1024 * 1024;
inline constexpr std::uint64_t kPackHeaderBytes = 32;
inline constexpr std::uint64_t kPackEntryBytes = 40;
inline constexpr int kPackLevel = 12;
// A batch is written once it holds this many shaders or more than this many bytes.
inline constexpr std::size_t kPackBatchShaders = 4000;
inline constexpr std::uint64_t kPackBatchBytes = 536'870'911;

fs::path spirv_dir(const fs::path& game_dir);          // shader_cache/spirv
fs::path shader_archive_dir(const fs::path& game_dir);  // shader_cache/spirv.archive

// "{:06}.pack" and "{:06}.pack.tmp".
std::string pack_name(std::uint32_t number);
std::string pack_tmp_name(std::uint32_t number);

struct PackFile {
  std::uint32_t number = 0;
  fs::path path;
};
// Names of exactly six ASCII digits and ".pack", sorted by number; a missing
// folder has none.
std::vector<PackFile> list_shader_packs(const fs::path& archive_dir);
// The largest pack number plus 1, or 1.
std::uint32_t next_pack_number(const fs::path& archive_dir);

// The archive folder holds at least one pack name.
bool shader_archive_exists(const fs::path& game_dir);

// Removes the temporary packs an archive write that did not finish left.
void remove_unfinished_packs(const fs::path& archive_dir);

// One shader for a pack: its key (16 hex digits) and SPIR-V bytes; the loose
// file it came from, when not "<key>.spv".
struct PackInput {
  std::string key;
  std::string spirv;
  std::string loose_name;
};

// Compresses the entries on up to 16 threads at level 12 and writes them as
// the next pack: "{:06}.pack.tmp", header patched, synced, renamed, folder
// synced. The pack's size, or "cannot create {}: {}", "cannot compress shader
// {}: {}", "a compression thread failed", "cannot write {}: {}",
// "cannot rename {}: {}".
Result<std::uint64_t> write_shader_pack(const fs::path& archive_dir, const std::vector<PackInput>& entries);

// What a compaction moved into the archive.
struct PackCounters {
  std::uint64_t shaders = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t disk_bytes = 0;
  double seconds = 0;
  bool stopped = false;
  std::optional<std::string> error;
};

// A non-empty batch becomes one pack; then its loose files go, the counters
// grow and the batch and `pending` are emptied. The pack's error comes before
// any loose file is touched.
Status write_pack_batch(const fs::path& archive_dir, const fs::path& spirv, std::vector<PackInput>& batch,
                        std::uint64_t& pending, PackCounters& counters);

// A loose translated shader: a file of shader_cache/spirv named by 16 hex
// digits (either case) and ".spv". Its key is those digits lower-cased, the
// form the runtime looks up.
struct LooseShader {
  std::string key;
  std::string name;  // the file name as it is
  std::uint64_t size = 0;
};
std::vector<LooseShader> list_loose_shaders(const fs::path& spirv);

// SPIR-V a pack may hold: 1 byte to 64 MiB, a multiple of 4.
bool packable_size(std::uint64_t size);

// Packs the loose files of the given keys (an empty set packs none), in key
// order; the counters with the outcome.
PackCounters pack_loose_shaders(const fs::path& game_dir, const KeySet& keys, const std::atomic<bool>& cancel);

struct ArchiveIndex {
  std::vector<fs::path> packs;  // valid packs in number order
  ArchiveEntries entries;
  std::uint64_t archive_bytes = 0;
  std::uint64_t archive_raw_bytes = 0;
  std::size_t size() const { return entries.size(); }
};

// Never fails: packs and entries that do not check out are left out.
ArchiveIndex read_shader_archive(const fs::path& game_dir);
// The same for an archive folder of any name.
ArchiveIndex read_archive_dir(const fs::path& archive_dir);

std::optional<std::string> read_archive_shader(const ArchiveIndex& index, std::string_view key);
bool archive_has_shader(const ArchiveIndex& index, std::string_view key);

// Full sync of a file or folder to stable storage; the system's error text.
Status sync_path(const fs::path& path);

}  // namespace launcher
