// BC7 textures as the NVN front-end makes them, for tests of code that
// patches the game's textures: a back-end texture over block-linear host
// storage of its own, filed in the registry, and the game's object (16
// bytes at an address the test chooses) naming it. Links brv_nvn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/tex_patch.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::test {

struct GuestBc7 {
  nvn::gpu::Ref<nvn::gpu::Texture> texture;
  std::unique_ptr<uint8_t[]> storage;
  nvn::texture::TexLayout layout;
};

inline std::map<const void*, GuestBc7>& guest_bc7_all() {
  static std::map<const void*, GuestBc7> all;
  return all;
}

inline uint32_t g_guest_bc7_next_id = 5000;

// A texture of `levels` levels whose untiled blocks are `blocks` (one
// vector per level, block rows of the level's width; missing levels are
// zeros), uploaded once as background preparation marks it. Answers its id.
inline uint32_t guest_bc7(void* object, uint32_t width, uint32_t height, uint32_t levels, bool srgb,
                          const std::vector<std::vector<uint8_t>>& blocks = {}, bool uploaded = true) {
  nvn::gpu::TextureBuilderInfo info{};
  info.target = 1;
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  info.depth = 1;
  info.levels = static_cast<int32_t>(levels);
  info.format = srgb ? 78 : 77;
  GuestBc7 g;
  g.layout = nvn::texture::compute_texture_layout(info);
  if (!g.layout.valid) return 0;
  g.storage.reset(new uint8_t[g.layout.storage_size]());
  for (size_t l = 0; l < blocks.size() && l < g.layout.layout.levels.size(); ++l) {
    const tegra::LevelLayout& lv = g.layout.layout.levels[l];
    std::vector<uint8_t> linear(lv.linear_size, 0);
    std::memcpy(linear.data(), blocks[l].data(), std::min<size_t>(linear.size(), blocks[l].size()));
    tegra::tile_level(g.layout.desc, lv, linear.data(), g.storage.get() + lv.tiled_offset);
  }
  auto* t = new nvn::gpu::Texture;
  t->info = info;
  t->format = g.layout.format;
  t->levels = g.layout.levels;
  t->layers = g.layout.layers;
  t->storage_size = g.layout.storage_size;
  t->block_linear = 1;
  t->block_height = g.layout.layout.levels[0].gob_height;
  t->storage = g.storage.get();
  t->id = g_guest_bc7_next_id++;
  if (uploaded) t->pipe_flag = 1;
  g.texture = nvn::gpu::Ref<nvn::gpu::Texture>::adopt(t);
  nvn::texture::texture_registry_add(t);
  const uint64_t host = reinterpret_cast<uint64_t>(t);
  auto* o = static_cast<uint8_t*>(object);
  std::memcpy(o, &host, 8);
  std::memcpy(o + 8, &gfx::kNvnObjectTag, 4);
  std::memcpy(o + 12, &gfx::kNvnKindTexture, 4);
  const uint32_t id = t->id;
  guest_bc7_all()[object] = std::move(g);
  return id;
}

inline nvn::gpu::Texture* guest_bc7_texture(const void* object) {
  auto it = guest_bc7_all().find(object);
  return it == guest_bc7_all().end() ? nullptr : it->second.texture.get();
}

// The untiled bytes of one level, as the game would read them.
inline std::vector<uint8_t> guest_bc7_level(const void* object, uint32_t level) {
  auto it = guest_bc7_all().find(object);
  if (it == guest_bc7_all().end() || level >= it->second.layout.layout.levels.size()) return {};
  const GuestBc7& g = it->second;
  const tegra::LevelLayout& lv = g.layout.layout.levels[level];
  std::vector<uint8_t> linear(lv.linear_size, 0);
  tegra::untile_level(g.layout.desc, lv, g.storage.get() + lv.tiled_offset, linear.data());
  return linear;
}

// The game finalizes and frees it; its object's header stays as it was.
inline void guest_bc7_retire(const void* object) {
  auto it = guest_bc7_all().find(object);
  if (it == guest_bc7_all().end()) return;
  it->second.texture->finalized.store(1);
  nvn::texture::texture_registry_remove(it->second.texture.get());
  guest_bc7_all().erase(it);
}

}  // namespace zolt::test
