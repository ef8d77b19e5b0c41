// Where a guest texture's levels and layers lie in guest memory, computed
// from its builder state, and the sparse tile shape of a format. The game
// allocates its pools by these sizes and alignments, so they are binding.
#pragma once

#include <cstdint>

#include "nvn/texture/tegra.h"

namespace zolt::nvn::gpu {
struct TextureBuilderInfo;
}
namespace zolt::nvn::gpu {
struct FormatInfo;
}
namespace zolt::nvn::texture {
}  // namespace zolt::nvn::texture

namespace zolt::nvn::texture {

struct TexLayout {
  tegra::TextureDesc desc;  // block-linear textures only
  tegra::Layout layout;     // block-linear textures only
  uint32_t levels = 1;
  uint32_t layers = 1;
  bool block_linear = true;
  uint64_t pitch = 0;  // pitch-linear and buffer textures
  uint64_t storage_size = 0;
  uint64_t storage_alignment = 0;
  const gpu::FormatInfo* format = nullptr;
  bool valid = false;
};

// Pure but for a once-per-kind information line on packaged layouts.
TexLayout compute_texture_layout(const gpu::TextureBuilderInfo& info);

// Writes the 64 KiB sparse tile's width, height and depth in texels and
// answers true when the target and format have a standard shape.
bool sparse_tile_shape(int32_t target, const gpu::FormatInfo* format, int32_t out[3]);

}  // namespace zolt::nvn::texture
