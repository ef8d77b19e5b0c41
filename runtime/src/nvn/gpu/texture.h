// The back-end texture (kind 5) behind a game NVNtexture: the builder state
// it was made from, where its storage lies and the layout's figures. The
// texture pipeline owns the fields at the end and the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_objects.h"
#include "nvn/gpu/texture_builder.h"

namespace zolt::nvn::gpu {

struct FormatInfo;
// The Vulkan side of a texture. The texture pipeline defines it; the core
// only holds the pointer and hands it back to be destroyed.
struct TextureGpu;

class alignas(64) Texture : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::texture;
  Texture() : Obj(kKind) {}
  ~Texture() override;

  // What a draw sampling the texture reads sits beside the object's header,
  // on one line with the view fields that lead `info`: a draw of one of
  // many textures misses on one of the object's lines, not four.
  TextureGpu* gpu = nullptr;  // the texture pipeline's record
  const gpu::FormatInfo* format = nullptr;
  std::atomic<uint8_t> cpu_written{1};
  TextureBuilderInfo info{};
  uint8_t* storage = nullptr;  // null when the storage has no host address
  Ref<MemoryPool> held_pool;   // only for storage in a virtual pool
  uint64_t held_offset = 0;
  uint64_t storage_size = 0;
  uint32_t block_height = 0;  // level 0's GOB block height; 0 for pitch-linear
  uint8_t block_linear = 0;
  uint8_t flag0 = 0;
  uint8_t pool_condition = 0;
  uint32_t levels = 0, layers = 0;
  uint32_t id = 0;
  std::atomic<uint8_t> finalized{0};

  // The texture pipeline's state.
  uint32_t pipe_state = 0;
  uint8_t pipe_flag = 0;
  uint64_t pipe_value = 0;
  std::mutex pipe_mutex;
  std::vector<uint64_t> pipe_list;
  uint8_t pipe_fresh = 1;

  // Serialises the CPU texel copies: each untiles, edits and retiles a whole
  // level, so two unserialised copies of one level lose one of them.
  std::mutex texel_mutex;
};

}  // namespace zolt::nvn::gpu
