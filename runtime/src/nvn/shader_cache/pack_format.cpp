/*
 * Converts the pack's header and table entries between bytes and structs, field by field through
 * get and put, whose shifts make the result independent of the machine's byte order and alignment.
 * parse_header checks what it reads, but parse_entry accepts whatever 40 bytes it is given. A
 * reader therefore has to pass each parsed entry, with the header's table_offset, to entry_fits
 * before it uses the offset or the sizes.
 */
#include "nvn/shader_cache/pack_format.h"

#include <cstring>

namespace zolt::nvn::shader_cache::pack {
namespace {

uint64_t get(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

void put(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<Header> parse_header(const uint8_t* bytes, uint64_t file_size) {
  // The size test has to come first: a shorter file has no complete header to compare or decode.
  if (file_size < kHeaderBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (get(bytes + 8, 4) != kVersion) return std::nullopt;
  Header h;
  h.entry_count = static_cast<uint32_t>(get(bytes + 12, 4));
  h.table_offset = get(bytes + 16, 8);
  if (h.entry_count > kMaxEntries || h.table_offset < kHeaderBytes) return std::nullopt;
  // The table is at most 40 MB, so this product cannot wrap; the sum could.
  const uint64_t table_bytes = kEntryBytes * h.entry_count;
  // Two entries need exactly 80 bytes between table_offset and the end of the file, so a truncated
  // table and trailing bytes are both refused.
  if (h.table_offset > file_size || file_size - h.table_offset != table_bytes) return std::nullopt;
  return h;
}

Entry parse_entry(const uint8_t* bytes) {
  Entry e;
  e.key.assign(reinterpret_cast<const char*>(bytes), 16);
  e.row_hash = get(bytes + 16, 8);
  e.offset = get(bytes + 24, 8);
  e.packed_size = static_cast<uint32_t>(get(bytes + 32, 4));
  e.spirv_size = static_cast<uint32_t>(get(bytes + 36, 4));
  return e;
}

bool entry_fits(const Entry& e, uint64_t table_offset) {
  if (e.offset < kHeaderBytes || e.offset > table_offset) return false;
  // The line above ensures that table_offset - e.offset cannot wrap, and the subtraction replaces
  // a sum that could.
  if (e.packed_size < 1 || e.packed_size > table_offset - e.offset) return false;
  return e.spirv_size >= 1 && e.spirv_size <= kMaxSpirvBytes && e.spirv_size % 4 == 0;
}

void put_header(uint8_t* out, const Header& header) {
  std::memcpy(out, kMagic, sizeof kMagic);
  put(out + 8, kVersion, 4);
  put(out + 12, header.entry_count, 4);
  put(out + 16, header.table_offset, 8);
  put(out + 24, 0, 8);
}

void put_entry(uint8_t* out, const Entry& entry) {
  std::memcpy(out, entry.key.data(), 16);
  put(out + 16, entry.row_hash, 8);
  put(out + 24, entry.offset, 8);
  put(out + 32, entry.packed_size, 4);
  put(out + 36, entry.spirv_size, 4);
}

uint64_t row_hash(std::string_view row) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : row) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

bool writer_starts(uint64_t missing, uint64_t list_size) {
  // Of 1000 listed keys, 19 missing give 950 and start nothing, while 20 give 1000 and do. From 32
  // missing on, the list's length no longer matters.
  return missing > 31 || (missing >= 1 && missing * 50 >= list_size);
}

}  // namespace zolt::nvn::shader_cache::pack
