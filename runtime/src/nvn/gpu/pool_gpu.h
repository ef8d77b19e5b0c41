// The GPU side of one guest memory pool: the ranges of it that are imported
// as Vulkan host memory (or, with pool copy, shadowed) and the bookkeeping
// that decides when to import, reuse or drop them.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace zolt::nvn::gpu {
class MemoryPool;
}

namespace zolt::nvn::gpu {

struct Mirror;
struct Shadow;

// One imported (or shadowed) range of a pool.
struct PoolChunk {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  void* view = nullptr;  // the private heap view mapped for this chunk
  uint64_t offset = 0;   // from PoolGpu::base
  uint64_t length = 0;
  bool attempted = false;
  bool failed = false;
  uint32_t last_present = 0;
  uint64_t last_serial = 0;
  bool shadow = false;
  Shadow* sh = nullptr;  // pool copy's state of a shadow chunk
};

struct PoolGpu {
  // The pool this serves, until the pool lets it go (under the live-set
  // mutex): shutdown clears the pool's pointers to it.
  gpu::MemoryPool* owner = nullptr;
  uint64_t base = 0;
  uint64_t size = 0;
  bool dead = false;
  bool private_views = false;
  uint32_t flags = 0;
  uint64_t cell = 0;
  uint64_t chunk_len = 0;
  std::vector<PoolChunk> chunks;
  std::deque<PoolChunk> spans;
  Mirror* mirror = nullptr;
  bool mirror_tried = false;
  bool lazy = false;
  std::deque<PoolChunk> cells;
  std::vector<int32_t> cell_index;
  std::vector<int32_t> free_cells;
  bool pcopy = false;
  // Pool copy: per 4 KiB page, the serial of the newest GPU write that has
  // not landed in guest memory yet (0: none).
  std::unique_ptr<std::atomic<uint64_t>[]> page_serials;
  uint64_t page_count = 0;
};

// The device facts imports and decisions read (a test's stand-in when set),
// and what names the stand-in.
struct PoolDeviceFacts;
PoolDeviceFacts pool_device_facts();
const void* pool_device_facts_key();

}  // namespace zolt::nvn::gpu
