// The memory family's game-side records: the buffer, which has no back-end
// object (its first 32 bytes are its state), and the virtual-mapping
// request.
#pragma once

#include <cstddef>
#include <cstdint>

struct NVNbuffer {
  uint8_t bytes[48];
};

struct NVNmappingRequest {
  uint64_t physical_pool;  // NVNmemoryPool*; not a live pool: the request unmaps
  int64_t physical_offset;
  int64_t virtual_offset;
  uint64_t size;
  int32_t storage_class;  // only logged
  int32_t padding;
};
static_assert(sizeof(NVNmappingRequest) == 40);

namespace zolt::nvn::front {

namespace buffer_record {
constexpr size_t kAddress = 0, kSize = 8, kPool = 16, kTag = 24, kCleared = 48;
constexpr uint64_t kTagValue = 0x4E58425546ull;  // bytes 46 55 42 58 4E 00 00 00
}  // namespace buffer_record

// Offset of the game's memory-pool pointer in a texture or sampler pool block.
constexpr size_t kPoolBlockMemoryPool = 16;

// The first GPU address of virtual pools, far above the guest window.
constexpr uint64_t kVirtualRangeBase = 0x200000000000ull;
// The next virtual pool's GPU address; advances by `size` rounded up to 64 KiB.
uint64_t alloc_virtual_range(uint64_t size);

}  // namespace zolt::nvn::front
