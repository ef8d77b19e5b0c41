// The device's GPU memory allocator: large blocks per memory type shared by
// many buffers and images (drivers cap allocations near 4,096), dedicated
// memory for large resources and where the driver prefers it, persistent
// mappings of host-visible memory, flush and invalidate rounded to the
// atom size, heap budgets and totals. Safe to call from any thread.
#pragma once

#include <volk.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zolt::gfx {

// How the memory is used, in the allocator's terms.
enum class MemoryUsage : uint8_t {
  Auto,             // wherever the GPU reads fastest
  AutoPreferHost,   // system memory where there is a choice
};

enum AllocationFlags : uint32_t {
  kAllocMapped = 1u << 0,               // keep a persistent mapping
  kAllocHostSequentialWrite = 1u << 1,  // the CPU writes it front to back
  kAllocHostRandom = 1u << 2,           // the CPU reads and writes it anywhere
  kAllocDedicated = 1u << 3,            // memory of its own
};

struct AllocationRequest {
  MemoryUsage usage = MemoryUsage::Auto;
  uint32_t flags = 0;                  // AllocationFlags
  VkMemoryPropertyFlags required = 0;  // every one of these
  VkMemoryPropertyFlags preferred = 0;
};

// What a resource sits on, for the granularity rule between linear and
// optimal neighbours in one block.
enum class ResourceKind : uint8_t { Free, Linear, Optimal };

struct Allocation;

struct AllocationInfo {
  uint32_t memory_type = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void* mapped = nullptr;  // null unless the request asked for a mapping
};

struct HeapBudget {
  uint64_t usage = 0;   // bytes in use on the heap
  uint64_t budget = 0;  // bytes the process may use on it
};

struct TotalStatistics {
  uint64_t allocation_count = 0;
  uint64_t allocation_bytes = 0;
  uint64_t block_count = 0;  // dedicated memory counts as a block of its own
  uint64_t block_bytes = 0;
};

struct AllocatorDesc {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  bool memory_budget = false;  // VK_EXT_memory_budget is enabled
  // Memory of a block; 0 picks one from the heap size.
  VkDeviceSize block_size = 0;
};

class Allocator final {
 public:
  static VkResult create(const AllocatorDesc& desc, std::unique_ptr<Allocator>* out);
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  VkResult create_buffer(const VkBufferCreateInfo& info, const AllocationRequest& request, VkBuffer* buffer,
                         Allocation** allocation);
  void destroy_buffer(VkBuffer buffer, Allocation* allocation);
  VkResult create_image(const VkImageCreateInfo& info, const AllocationRequest& request, VkImage* image,
                        Allocation** allocation);
  void destroy_image(VkImage image, Allocation* allocation);

  // Memory without a resource; `dedicated_for` (a VkMemoryDedicatedAllocateInfo) may be null.
  VkResult allocate(const VkMemoryRequirements& requirements, const AllocationRequest& request, ResourceKind kind,
                    const VkMemoryDedicatedAllocateInfo* dedicated_for, Allocation** allocation);
  void free(Allocation* allocation);

  AllocationInfo info(const Allocation* allocation) const;
  VkMemoryPropertyFlags memory_flags(const Allocation* allocation) const;
  // Ranges of the allocation; VK_WHOLE_SIZE runs to its end. Nothing to do
  // on host-coherent memory.
  VkResult flush(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);
  VkResult invalidate(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

  // One entry per memory heap.
  std::vector<HeapBudget> heap_budgets() const;
  // Walks every block.
  TotalStatistics statistics() const;

  const VkPhysicalDeviceMemoryProperties& memory_properties() const { return mem_; }
  VkDeviceSize granularity() const { return granularity_; }
  VkDeviceSize atom_size() const { return atom_; }
  VkDeviceSize block_size() const { return block_size_; }

  struct Block;

 private:
  Allocator() = default;
  // Memory types that fit, best first; their number.
  uint32_t candidates(uint32_t type_bits, const AllocationRequest& request, uint32_t out[VK_MAX_MEMORY_TYPES]) const;
  VkResult allocate_in_type(uint32_t type, const VkMemoryRequirements& requirements, bool mapped, bool dedicated,
                            ResourceKind kind, const VkMemoryDedicatedAllocateInfo* dedicated_for,
                            Allocation** allocation);
  VkResult map_range(bool flush, const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  bool memory_budget_ = false;
  VkPhysicalDeviceMemoryProperties mem_{};
  VkDeviceSize granularity_ = 1;
  VkDeviceSize atom_ = 1;
  VkDeviceSize block_size_ = 0;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_[VK_MAX_MEMORY_TYPES];
  uint64_t heap_bytes_[VK_MAX_MEMORY_HEAPS] = {};  // device memory this allocator holds
  Allocation* spare_ = nullptr;                    // freed records, linked by `next`
};

}  // namespace zolt::gfx
