// Guest textures over the test's own memory for texture preparation: ASTC
// images of known blocks tiled the way the console lays them out.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "astc_blocks.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/texprep_detail.h"
#include "nvn/texture/texture_layout.h"

namespace prepkit {

namespace front = zolt::nvn::front;
namespace texture = zolt::nvn::texture;

constexpr int kAstc4x4 = 121, kAstc4x4Srgb = 135, kAstc8x8 = 128, kBc7 = 77, kRgb10a2Snorm = 105;

struct GuestTexture {
  gpu::Ref<gpu::Texture> texture;
  std::vector<uint8_t> storage;
  std::vector<uint8_t> linear;  // the level-0 blocks as the game wrote them
};

inline zolt::nvn::gpu::TextureBuilderInfo info2d(int w, int h, int format) {
  zolt::nvn::gpu::TextureBuilderInfo i{};
  i.target = 1;
  i.width = w;
  i.height = h;
  i.depth = 1;
  i.levels = 1;
  i.format = format;
  return i;
}

// A one-level block-linear texture whose linear bytes are `linear` (sized
// to level 0 when empty: blocks of the mixed ASTC kind).
inline GuestTexture make(int w, int h, int format, std::vector<uint8_t> linear = {}, uint32_t seed = 1) {
  static uint32_t next_id = 500;
  GuestTexture g;
  const auto info = info2d(w, h, format);
  const texture::TexLayout l = texture::compute_texture_layout(info);
  const auto geom = texture::texprep::level_geometry(info, l);
  if (linear.empty()) {
    linear = astcref::mixed_image(geom[0].blocks_x, geom[0].blocks_y, seed);
    linear.resize(geom[0].size);
  }
  g.linear = linear;
  std::vector<uint8_t> full(l.layout.linear_size, 0);
  std::copy(linear.begin(), linear.end(), full.begin());
  g.storage.assign(l.storage_size, 0);
  tegra::tile(l.desc, l.layout, full.data(), g.storage.data());
  auto* t = new gpu::Texture;
  t->info = info;
  t->format = l.format;
  t->levels = l.levels;
  t->layers = l.layers;
  t->storage_size = l.storage_size;
  t->block_linear = 1;
  t->storage = g.storage.data();
  t->id = next_id++;
  g.texture = gpu::Ref<gpu::Texture>::adopt(t);
  return g;
}

// A temporary folder removed at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  size_t files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

}  // namespace prepkit
