// The back-end memory pool (kind 4): the game's block of memory that GPU
// data lives in, or for a virtual pool the mappings into other pools that
// back it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nvn/gpu/nvn_objects.h"

namespace zolt::nvn::gpu {

struct PoolGpu;

// Destroys a pool's GPU side once queued work no longer uses it; set by the
// GPU pools when they are linked in (nothing has a GPU side otherwise).
inline std::atomic<void (*)(gpu::PoolGpu*)> g_release_pool_gpu{nullptr};

// Memory-pool flag bits read here.
constexpr uint32_t kPoolFlagVirtual = 0x200;
constexpr uint32_t kPoolFlagNoMirror = 0x40;

class MemoryPool : public Obj {
 public:
  static constexpr Kind kKind = gpu::Kind::memory_pool;
  MemoryPool() : Obj(kKind) {}
  ~MemoryPool() override {
    if (auto release = gpu::g_release_pool_gpu.load(std::memory_order_acquire)) {
      release(gpu);
      release(prefetched.exchange(nullptr));
    }
  }

  // One mapping of a virtual pool; it keeps its physical pool alive.
  struct VirtualMap {
    uint64_t virtual_offset = 0;
    uint64_t size = 0;
    Ref<MemoryPool> physical;
    uint64_t physical_offset = 0;
  };

  uint64_t storage = 0;  // host (and guest) address; 0 for a virtual pool
  uint64_t size = 0;
  uint32_t flags = 0;
  uint64_t gpu_address = 0;
  uint8_t is_virtual = 0;
  uint8_t no_mirror = 0;  // flags bit 6
  std::atomic<uint8_t> finalized{0};
  std::mutex mapping_lock;
  // In the order they were made, not sorted; guarded by mapping_lock.
  std::vector<VirtualMap> mappings;

  // Placement statistics, kept by pool_note_placement.
  std::atomic<uint64_t> placed_end{0};
  std::atomic<uint64_t> placements{0};
  std::atomic<uint32_t> fill_bits{0};

  // The GPU side: made by the first resolve (render thread), or handed
  // over by the import thread through `prefetched`. Prefetch state: 0 idle,
  // 1 queued, 2 done, 3 importing, 4 taken by a resolve.
  gpu::PoolGpu* gpu = nullptr;
  std::atomic<int32_t> prefetch_state{0};
  std::atomic<gpu::PoolGpu*> prefetched{nullptr};
};

// Queues a pool for background import to the GPU.
void prefetch_pool(MemoryPool* pool);

}  // namespace zolt::nvn::gpu
