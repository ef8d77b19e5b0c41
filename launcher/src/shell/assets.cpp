/*
 * Looks up embedded files by request path and unpacks them on demand. find_asset turns the path
 * into a slot through asset_slot, which hashes it twice, and asset_bytes decompresses the entry
 * found. The embedding tool lays out the table with the same hash and MIME functions, so a change
 * to them needs a regenerated table.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace launcher::shell {

std::uint32_t asset_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  // Unsigned bytes keep characters from 0x80 up from being sign-extended into the upper bits of h.
  for (const unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  // A final mix so that nearby seeds give unrelated slot patterns.
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

std::size_t asset_slot(std::string_view path, const std::uint32_t* bucket_seeds,
                       std::size_t bucket_count, std::size_t slot_count) {
  // Masking with count - 1 works as a modulo only because both counts are powers of two: with 8
  // slots the mask is 7.
  const std::uint32_t seed = bucket_seeds[asset_hash(path, 0) & (bucket_count - 1)];
  return asset_hash(path, seed) & (slot_count - 1);
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  if (table.slot_count == 0 || table.bucket_count == 0) return nullptr;
  const EmbeddedAsset& slot =
      table.slots[asset_slot(path, table.bucket_seeds, table.bucket_count, table.slot_count)];
  // An unknown path still hashes to some slot and can land on another file's entry; comparing the
  // path rejects it.
  if (slot.path.empty() || slot.path != path) return nullptr;
  return &slot;
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &out_size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return fail("embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".png", "image/png"},      {".webp", "image/webp"},
      {".woff2", "font/woff2"}, {".svg", "image/svg+xml"},  {".json", "application/json"},
      {".ico", "image/x-icon"}, {".txt", "text/plain"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // In "/v1.2/readme" the last dot belongs to a folder, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  for (const Kind& k : kKinds) {
    if (ext.size() != k.ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      const char c = (ext[i] >= 'A' && ext[i] <= 'Z') ? char(ext[i] - 'A' + 'a') : ext[i];
      same = c == k.ext[i];
    }
    if (same) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace launcher::shell
