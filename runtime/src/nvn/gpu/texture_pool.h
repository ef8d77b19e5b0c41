// Texture and sampler pools (kinds 10 and 11): the tables through which
// shaders find textures and samplers by id. Entries are written under the
// pool's mutex held exclusively and read under it held shared.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_objects.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_view.h"

namespace zolt::nvn::gpu {

class TexturePool : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::texture_pool;
  TexturePool() : Obj(kKind) {}

  struct Entry {
    Ref<Texture> texture;
    TextureViewInfo view = identity_view();
    uint8_t has_view = 0;
    uint8_t registered = 0;
  };

  Ref<MemoryPool> pool;
  int64_t offset = 0;
  int32_t count = 0;
  std::vector<Entry> entries;
  std::shared_mutex mutex;
};
static_assert(sizeof(gpu::TexturePool::Entry) == 64);

class SamplerPool : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::sampler_pool;
  SamplerPool() : Obj(kKind) {}

  Ref<MemoryPool> pool;
  int64_t offset = 0;
  int32_t count = 0;
  std::vector<SamplerInfo> entries;
  std::vector<uint8_t> registered;
  std::shared_mutex mutex;
};

}  // namespace zolt::nvn::gpu
