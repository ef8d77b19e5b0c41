// Turning one guest texture into upload-ready data: copied as stored,
// ASTC transcoded to BC7 or decoded to RGBA8, a BC5/RGBA8 variant found
// in the BC7 cache, or RGB10A2 SNORM widened to RGBA16 SNORM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::texture {

// What ASTC textures become on a GPU without ASTC support.
enum AstcQuality : int { kAstcFast = 0, kAstcHigh = 1, kAstcUncompressed = 2 };

// What the caller allows.
struct TexCaps {
  bool bcn = false;             // the GPU samples BCn
  bool astc = false;            // the GPU samples ASTC
  bool bc7_ok = false;          // ASTC may become BC7; else RGBA8
  uint32_t image_format = 0;    // the VkFormat of the existing image, 0 for none
  bool cache_only = false;      // fail with "no cache entry" instead of transcoding
  bool upgrade_ok = false;      // a background cache upgrade may be scheduled
  uint32_t encode_threads = 0;  // 0: all processors
  bool provisional = false;     // a quick quality-0 stand-in, never cached
};

struct PreparedLevel {
  uint32_t width = 0, height = 0, depth = 0;
  uint64_t offset = 0;  // in `data`
  uint64_t size = 0;    // all layers
  uint32_t row_blocks = 0;
};

struct PreparedTexture {
  uint32_t format = 0;  // VkFormat
  uint32_t level_count = 0;
  uint32_t layers = 0;
  uint32_t block_width = 1, block_height = 1;
  uint32_t bytes_per_block = 0;
  bool converted = false;
  bool from_cache = false;
  bool provisional = false;
  bool storage_fault = false;  // a page of the guest storage could not be read
  std::vector<PreparedLevel> levels;
  std::vector<uint8_t> data;
  std::string error;
};

AstcQuality astc_quality();

// True with `out` filled, or false with out.error set.
bool prepare_texture(const gpu::Texture& texture, const TexCaps& caps, PreparedTexture& out);
// `prepare` (prepare_texture unless a test stands in) with a fault in the
// guest storage, which the game may unmap meanwhile, failing the call and
// setting `faulted`. prepare_texture reads the storage in guarded steps of
// its own, so a fault there frees what the preparation held; this frame
// catches a fault anywhere else.
bool prepare_guarded(const gpu::Texture& texture, const TexCaps& caps, PreparedTexture& out, bool& faulted,
                     bool (*prepare)(const gpu::Texture&, const TexCaps&, PreparedTexture&) = prepare_texture);

}  // namespace zolt::nvn::texture
