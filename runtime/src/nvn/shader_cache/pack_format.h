// NXSPACK1: the container of compressed SPIR-V that the runtime writes as
// its preload pack and the launcher writes as archive segments. This file is
// the format's one description; a writer can be built from it alone.
//
// All integers are little-endian; nothing is aligned or padded.
//
//   byte 0              header, 32 bytes
//   byte 32             blob area: one zstd frame per entry, back to back
//   table_offset        entry table: entry_count entries of 40 bytes,
//                       ending exactly at the end of the file
//
// Header:
//   0   8 bytes  magic         "NXSPACK1" (ASCII, no terminator)
//   8   u32      version       1
//   12  u32      entry_count   at most 1,000,000
//   16  u64      table_offset  where the entry table starts (and the blob
//                              area ends); at least 32
//   24  u64      reserved      0
//
// Entry:
//   0   16 bytes key           the shader key: 16 lower-case hex digits
//   16  u64      row_hash      64-bit FNV-1a (basis 0xcbf29ce484222325,
//                              prime 0x100000001b3, unsigned bytes one at a
//                              time) of the key's results.tsv row when the
//                              entry was written, without its line break.
//                              Archive segments carry 0; their readers
//                              ignore the field.
//   24  u64      offset        file offset of the entry's zstd frame; >= 32
//   32  u32      packed_size   length of the frame; >= 1, and offset +
//                              packed_size <= table_offset
//   36  u32      spirv_size    length of the SPIR-V the frame decompresses
//                              to: 1 to 64 MiB, a multiple of 4
//
// A file is read when its header checks out and table_offset + 40 *
// entry_count equals the file size exactly; entries that break a rule above
// are skipped one by one. No sum may wrap: every check holds in exact
// arithmetic. Each frame is one whole zstd frame with its content size.
//
// Names: the preload pack is `<cache folder>.preload.pack` (written as
// `.preload.pack.tmp`, finished as `.preload.pack.new`, which replaces the
// pack at the next start); archive segments are `<cache folder>.archive/`
// + six decimal digits + `.pack` ("000001.pack"), read in ascending name
// order, a key in a later segment (or later in one segment) replacing an
// earlier copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::nvn::shader_cache::pack {

constexpr char kMagic[8] = {'N', 'X', 'S', 'P', 'A', 'C', 'K', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderBytes = 32;
constexpr uint64_t kEntryBytes = 40;
constexpr uint32_t kMaxEntries = 1'000'000;
constexpr uint32_t kMaxSpirvBytes = 64u * 1024 * 1024;

struct Header {
  uint32_t entry_count = 0;
  uint64_t table_offset = 0;
};

struct Entry {
  std::string key;  // the 16 bytes as stored
  uint64_t row_hash = 0;
  uint64_t offset = 0;
  uint32_t packed_size = 0;
  uint32_t spirv_size = 0;
};

// The header of a file of `file_size` bytes, when magic, version, count and
// table position hold and the table ends at the end of the file.
std::optional<Header> parse_header(const uint8_t* bytes, uint64_t file_size);
Entry parse_entry(const uint8_t* bytes);
// The entry's frame lies in the blob area and its sizes are allowed.
bool entry_fits(const Entry& entry, uint64_t table_offset);

void put_header(uint8_t* out, const Header& header);
// `entry.key` must hold 16 bytes.
void put_entry(uint8_t* out, const Entry& entry);

uint64_t row_hash(std::string_view row);

// Whether a run writes a new preload pack: when more than 31 keys of the
// order list are not in the current pack, or at least one is and they are
// at least one in 50 of the list.
bool writer_starts(uint64_t missing, uint64_t list_size);

}  // namespace zolt::nvn::shader_cache::pack
