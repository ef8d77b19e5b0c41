// The back-end objects of the device family: the device, the queue the
// game submits and presents through, sync objects that hold a submission
// serial, events that live in memory-pool storage, and windows that own
// the textures the game renders into and presents.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_objects.h"
#include "nvn/gpu/texture.h"

namespace zolt::nvn::gpu {

class Device final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::device;
  Device() : Obj(kKind) {}

  int32_t flags = 0;
  std::atomic<int32_t> window_origin_mode{0};
  std::atomic<int32_t> depth_mode{0};
  std::atomic<int32_t> next_texture_id{1};
  std::atomic<int32_t> next_debug_domain_id{1};
};

class Queue final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::queue;
  Queue() : Obj(kKind) {}

  Device* device = nullptr;  // not counted
  int32_t flags = 0;
  uint64_t command_memory_size = 0;
  uint64_t compute_memory_size = 0;
  uint64_t control_memory_size = 0;
};

class Sync final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::sync;
  Sync() : Obj(kKind) {}

  std::atomic<uint64_t> serial{0};
  std::atomic<uint8_t> fenced{0};
};

class Event final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::event;
  Event() : Obj(kKind) {}

  // Counted, so a pool the game finalizes first is still an object to ask;
  // its finalized flag then stops every read and write.
  Ref<MemoryPool> pool;
  uint64_t guest_pool = 0;
  uint64_t offset = 0;
  uint32_t reserved0 = 0;
  uint32_t reserved1 = 0;
};

class Window final : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::window;
  static constexpr int kMaxTextures = 4;
  Window() : Obj(kKind) {}

  std::vector<Ref<Texture>> textures;
  int32_t present_interval = 1;
  int32_t active_texture_count = 0;  // 0: all
  int32_t next_index = 0;
  int32_t crop[4] = {0, 0, 0, 0};  // x, y, width, height
  uint64_t native_window = 0;
  int32_t colour_space = -1;
  uint8_t display_metadata_set = 0;
  uint8_t content_metadata_set = 0;
  float display_metadata[10] = {};
  float content_metadata[2] = {};
  // Guards next index, crop, present interval, active count and the metadata.
  std::mutex lock;

  // A consistent copy of the crop rectangle.
  void crop_copy(int32_t out[4]) {
    std::lock_guard hold(lock);
    for (int i = 0; i < 4; ++i) out[i] = crop[i];
  }
};

}  // namespace zolt::nvn::gpu
