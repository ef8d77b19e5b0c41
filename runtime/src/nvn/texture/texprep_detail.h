// The steps of texture preparation that tests and the upgrade job reach:
// level geometry of the linear image, level tables, untiling and the key
// of a texture's BC7 cache file.
#pragma once

#include <cstdint>
#include <vector>

#include "nvn/texture/texprep.h"
#include "nvn/texture/texture_layout.h"

namespace zolt::nvn::gpu {
struct TextureBuilderInfo;
}

namespace zolt::nvn::texture::texprep {

// One level of the guest texture in the linear arrangement.
struct LevelGeom {
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t blocks_x = 0, blocks_y = 0;
  uint64_t offset = 0;  // in the linear image
  uint64_t size = 0;    // one layer
};

// Output modes: 0 copy, 1 BC7, 2 RGBA8, 3 BC5 (from the cache), 4 RGBA16 SNORM.
std::vector<LevelGeom> level_geometry(const gpu::TextureBuilderInfo& info, const TexLayout& layout);
void build_level_table(int mode, const std::vector<LevelGeom>& geom, uint32_t layers, PreparedTexture& out);
bool make_linear(const TexLayout& layout, const std::vector<LevelGeom>& geom, const gpu::FormatInfo* format,
                 const uint8_t* source, std::vector<uint8_t>& out);

// XXH64 of the storage seeded with XXH64 of the 80-byte shape record.
uint64_t cache_key(const uint8_t* storage, uint64_t storage_size, const TexLayout& layout,
                   const std::vector<LevelGeom>& geom, int32_t format_id, int quality);

}  // namespace zolt::nvn::texture::texprep
