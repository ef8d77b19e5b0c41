// Textures and pools made by hand for the registry: fake host addresses
// are enough, since the registry never reads a texture's bytes.
#pragma once

#include <atomic>
#include <cstdint>

#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/tex_hash.h"
#include "nvn/texture/texture_registry.h"

namespace regkit {

namespace front = zolt::nvn::front;

inline gpu::Ref<gpu::Texture> texture(uint64_t address, uint64_t size, int width = 64, int height = 64) {
  auto* t = new gpu::Texture;
  t->info.target = 1;
  t->info.width = width;
  t->info.height = height;
  t->info.depth = 1;
  t->info.levels = 1;
  t->info.format = 37;
  t->format = zolt::nvn::gpu::format_info(37);
  t->levels = t->layers = 1;
  t->storage_size = size;
  t->block_linear = 1;
  t->block_height = 4;
  t->storage = reinterpret_cast<uint8_t*>(address);
  static std::atomic<uint32_t> id{1};
  t->id = id.fetch_add(1);
  return gpu::Ref<gpu::Texture>::adopt(t);
}

inline gpu::Ref<gpu::Texture> virtual_texture(gpu::MemoryPool* pool, uint64_t offset, uint64_t size) {
  gpu::Ref<gpu::Texture> t = texture(0, size);
  t->storage = nullptr;
  t->held_pool = gpu::Ref<gpu::MemoryPool>::share(pool);
  t->held_offset = offset;
  return t;
}

}  // namespace regkit
