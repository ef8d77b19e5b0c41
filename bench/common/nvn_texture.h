// A 2D RGBA8 texture filed in the registry as the front end files one, for
// the replay benchmarks' targets and sampled textures.
#pragma once

#include <cstdint>

#include "nvn/front/texture.h"
#include "nvn/front/texture_builder.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace brv_bench {

// `storage` is the guest memory behind it, or none for a target the GPU alone writes.
inline zolt::nvn::be::Texture* rgba8_texture(uint32_t width, uint32_t height, uint64_t id,
                                             uint8_t* storage = nullptr) {
  namespace be = zolt::nvn::be;
  zolt::nvn::TextureBuilderInfo info{};
  info.target = 1;
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  info.depth = info.levels = 1;
  info.format = 37;  // RGBA8
  const be::TexLayout l = be::compute_texture_layout(info);
  auto* t = new be::Texture;
  t->info = info;
  t->format = l.format;
  t->levels = l.levels;
  t->layers = l.layers;
  t->storage_size = l.storage_size;
  t->block_linear = l.block_linear ? 1 : 0;
  t->block_height = l.block_linear && !l.layout.levels.empty() ? l.layout.levels[0].gob_height : 0;
  t->storage = storage;
  t->id = id;
  be::texture_registry_add(t);
  return t;
}

}  // namespace brv_bench
