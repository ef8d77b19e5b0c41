// The web UI's files, compressed into the program at build time and looked
// up by request path through a perfect hash made by the embedding tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace launcher::shell {

struct EmbeddedAsset {
  std::string_view path;  // as the page requests it, with a leading "/"; empty in a free slot
  std::string_view mime;
  std::string_view brotli;  // the compressed bytes
  std::size_t size = 0;     // uncompressed
  // The CSP sources of the file's inline scripts ("'sha256-...'", space-separated).
  std::string_view inline_script_hashes;
};

// A two-level perfect hash: the path's bucket (hash with seed 0) gives the
// seed of its second hash, which gives its slot; no two files share a slot.
struct AssetTable {
  const EmbeddedAsset* slots = nullptr;
  std::size_t slot_count = 0;  // a power of two
  const std::uint32_t* bucket_seeds = nullptr;
  std::size_t bucket_count = 0;  // a power of two
  std::size_t file_count = 0;
};

// FNV-1a over the path, mixed with the seed.
std::uint32_t asset_hash(std::string_view path, std::uint32_t seed);

// The slot of a path in a table of that shape.
std::size_t asset_slot(std::string_view path, const std::uint32_t* bucket_seeds,
                       std::size_t bucket_count, std::size_t slot_count);

// The asset of exactly that path, or null.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The file's bytes, decompressed.
Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// The MIME type for a file name's extension; application/octet-stream when unknown.
std::string_view mime_for_path(std::string_view path);

// Made by the build (embedded_assets.cpp).
const AssetTable& embedded_assets();
// The shell's own page script, its CSP hash source, and the window icon (PNG).
std::string_view bridge_script();
std::string_view bridge_script_hash();
std::string_view window_icon_png();

}  // namespace launcher::shell
