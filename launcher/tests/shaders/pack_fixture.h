// Shader fixtures for the archive, storage and stage tests: SPIR-V-like
// modules, a test-side NXSPACK1 writer that can also write what the format
// forbids, and game folders with loose files and results rows.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace shader_fixtures {

namespace fs = std::filesystem;

using launcher_test::read_text;
using launcher_test::write_text;

inline std::string key_of(std::uint64_t n) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return text;
}

// A module of `words` words: the SPIR-V header, then OpNop-like words mixed
// with a seed so modules differ and compress like real ones somewhat.
inline std::string module(std::uint32_t seed, std::size_t words) {
  std::vector<std::uint32_t> w(std::max<std::size_t>(words, 6));
  w[0] = 0x07230203;
  w[1] = 0x00010000;
  w[3] = 64;
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 5; i < w.size(); ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Opcode 0 with word count 1, its high bits varied now and then.
    w[i] = (i % 7 == 0) ? (x | 0x10000u) & 0x00ffffffu : (1u << 16) | (x & 0x7u);
  }
  std::string bytes(w.size() * 4, '\0');
  std::memcpy(bytes.data(), w.data(), bytes.size());
  return bytes;
}

inline std::string zstd_frame(const std::string& raw, int level = 3) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level));
  return out;
}

inline void put_le(std::string& out, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// An entry as the file holds it; blob_offset 0 means "where it was written".
struct RawEntry {
  std::string key;
  std::string frame;
  std::uint32_t raw_size = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t compressed_size = 0;  // 0: the frame's size
};

struct RawPack {
  std::string magic = "NXSPACK1";
  std::uint32_t version = 1;
  std::vector<RawEntry> entries;
  std::optional<std::uint32_t> count;  // header count other than the entries'
  std::string trailing;                // bytes after the index
};

// Written from the format's table alone: header, frames back to back from 32,
// the index.
inline std::string write_raw_pack(const RawPack& pack) {
  std::string file(32, '\0');
  std::memcpy(file.data(), pack.magic.data(), std::min<std::size_t>(8, pack.magic.size()));
  std::vector<std::uint64_t> offsets;
  for (const RawEntry& e : pack.entries) {
    offsets.push_back(file.size());
    file += e.frame;
  }
  const std::uint64_t index_offset = file.size();
  const std::uint32_t count = pack.count.value_or(static_cast<std::uint32_t>(pack.entries.size()));
  file.resize(file.size() + 40 * std::uint64_t{count}, '\0');
  for (std::size_t i = 0; i < pack.entries.size() && i < count; ++i) {
    const RawEntry& e = pack.entries[i];
    const std::size_t at = index_offset + 40 * i;
    std::memcpy(file.data() + at, e.key.data(), std::min<std::size_t>(16, e.key.size()));
    put_le(file, at + 24, e.blob_offset ? e.blob_offset : offsets[i], 8);
    put_le(file, at + 32, e.compressed_size ? e.compressed_size : e.frame.size(), 4);
    put_le(file, at + 36, e.raw_size, 4);
  }
  put_le(file, 8, pack.version, 4);
  put_le(file, 12, count, 4);
  put_le(file, 16, index_offset, 8);
  return file + pack.trailing;
}

inline RawEntry good_entry(const std::string& key, const std::string& raw) {
  return RawEntry{key, zstd_frame(raw), static_cast<std::uint32_t>(raw.size()), 0, 0};
}

// A game folder's spirv folder with loose files and their results rows.
inline void add_loose(const fs::path& game, const std::string& name, const std::string& bytes) {
  write_text(game / "shader_cache" / "spirv" / name, bytes);
}

inline void add_results(const fs::path& game, const std::vector<std::string>& keys) {
  const fs::path results = game / "shader_cache" / "spirv" / "results.tsv";
  std::string text = fs::exists(results) ? read_text(results) : "key\tstatus\n";
  for (const std::string& k : keys) text += k + "\tok\n";
  write_text(results, text);
}

}  // namespace shader_fixtures
