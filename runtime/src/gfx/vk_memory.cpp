/*
 * Places buffers and images in blocks of Vulkan device memory and gives the memory back when they
 * are freed. create_buffer and create_image make the object, ask the driver for its needs, then go
 * through allocate_and_bind to allocate, which ranks the memory types and tries them in turn with
 * allocate_in_type. That step takes the first gap that fits in a shared block, or gets a new block
 * from the driver. One mutex guards the block lists, the ranges in them, the bytes held per heap
 * and the list of spare records. Objects must be destroyed before their range is freed, and before
 * the allocator goes.
 */
#include "gfx/vk_memory.h"

#include <algorithm>
#include <bit>

namespace zolt::gfx {
namespace {

constexpr VkDeviceSize kMiB = 1ull << 20;
// Upper limit for a block size derived from the heaps; a size given in the descriptor is not held
// to it.
constexpr VkDeviceSize kLargestBlock = 256 * kMiB;

// Division rather than bit masks, so the alignment need not be a power of two, and 0 or 1 leaves
// the value alone. For example, 13 aligned up to 8 is (13 + 7) / 8 * 8 = 16.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return a <= 1 ? v : (v + a - 1) / a * a; }
VkDeviceSize align_down(VkDeviceSize v, VkDeviceSize a) { return a <= 1 ? v : v / a * a; }

// Linear and optimal resources may not share a page of the granularity.
bool share_page(VkDeviceSize last_byte_of_first, VkDeviceSize first_byte_of_second, VkDeviceSize page) {
  return align_down(last_byte_of_first, page) == align_down(first_byte_of_second, page);
}

// Only Linear next to Optimal conflicts; equal kinds may share a page, and Free conflicts with
// nothing.
bool conflict(ResourceKind a, ResourceKind b) { return a != b && a != ResourceKind::Free && b != ResourceKind::Free; }

}  // namespace

// An allocation is also the node of its block's list of used ranges, kept
// in offset order; freed nodes are kept for the next allocation.
struct Allocation {
  // Not owned. The allocator's block list owns the block, which stays there at least as long as it
  // has a range in use.
  Allocator::Block* block = nullptr;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  ResourceKind kind = ResourceKind::Free;
  // Whether info() hands out a pointer. The block itself may be mapped although this request did
  // not ask for it.
  bool mapped = false;
  Allocation* prev = nullptr;
  // Next range in the block while in use; once freed, the link of the allocator's spare list.
  Allocation* next = nullptr;
};

// One piece of device memory and the ranges used in it. It has no destructor that frees the
// memory, so whoever drops a block must call vkFreeMemory first.
struct Allocator::Block {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  uint32_t type = 0;
  bool dedicated = false;
  // Address of the memory's first byte, or null when the memory type is not host-visible.
  char* mapped = nullptr;
  Allocation* head = nullptr;  // lowest offset first
  uint64_t count = 0;
  VkDeviceSize used_bytes = 0;

  // The lowest offset where `want` bytes of `kind` fit, with the node it
  // goes after (null: first), or false.
  bool find(VkDeviceSize want, VkDeviceSize alignment, ResourceKind kind, VkDeviceSize page, VkDeviceSize* at,
            Allocation** after) const {
    // First fit: each pass looks at the gap between prev and next, starting before the first node
    // and ending with the space after the last one. An empty block is a single gap from 0 to its
    // size.
    const Allocation* prev = nullptr;
    for (const Allocation* next = head;; next = next->next) {
      const VkDeviceSize gap_start = prev ? prev->offset + prev->size : 0;
      const VkDeviceSize gap_end = next ? next->offset : size;
      VkDeviceSize o = align_up(gap_start, alignment);
      // Moves the start to the next page when the neighbour below is of the other kind. With a
      // page of 1024, an alignment of 256 and a neighbour ending at 1500, the start is first 1536;
      // byte 1499 lies in the same page, so it becomes 2048.
      if (prev && conflict(prev->kind, kind) && share_page(gap_start - 1, o, page)) o = align_up(o, page);
      const VkDeviceSize end = o + want;
      // The second test rejects a sum that wrapped around; the first also covers a start that
      // alignment pushed beyond the gap.
      bool fits = end <= gap_end && end >= o;
      // A conflict with the neighbour above rules out the whole gap, because a higher start would
      // only bring the end closer to it.
      if (fits && next && conflict(kind, next->kind) && share_page(end - 1, next->offset, page)) fits = false;
      if (fits) {
        *at = o;
        *after = const_cast<Allocation*>(prev);
        return true;
      }
      if (!next) return false;
      prev = next;
    }
  }
  // `after` must be the node that find returned, with the lock held since then; otherwise the list
  // loses its offset order, on which the gap search depends.
  void insert(Allocation* a, Allocation* after) {
    a->prev = after;
    a->next = after ? after->next : head;
    if (a->next) a->next->prev = a;
    (after ? after->next : head) = a;
    ++count;
    used_bytes += a->size;
  }
  // Leaves the node's own links and block pointer as they were; the caller reuses or deletes it.
  void remove(Allocation* a) {
    (a->prev ? a->prev->next : head) = a->next;
    if (a->next) a->next->prev = a->prev;
    --count;
    used_bytes -= a->size;
  }
};

// `out` is written only on success.
VkResult Allocator::create(const AllocatorDesc& desc, std::unique_ptr<Allocator>* out) {
  if (!desc.physical || !desc.device) return VK_ERROR_INITIALIZATION_FAILED;
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Allocator> a(new Allocator());
  a->physical_ = desc.physical;
  a->device_ = desc.device;
  a->memory_budget_ = desc.memory_budget;
  vkGetPhysicalDeviceMemoryProperties(desc.physical, &a->mem_);
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(desc.physical, &props);
  a->granularity_ = std::max<VkDeviceSize>(1, props.limits.bufferImageGranularity);
  a->atom_ = std::max<VkDeviceSize>(1, props.limits.nonCoherentAtomSize);
  if (desc.block_size) {
    a->block_size_ = desc.block_size;
  } else {
    VkDeviceSize largest = 0;
    for (uint32_t i = 0; i < a->mem_.memoryHeapCount; ++i) largest = std::max(largest, a->mem_.memoryHeaps[i].size);
    // An eighth of the largest heap, in whole MiB, between 1 and 256 MiB: a heap of 1 GiB gives
    // blocks of 128 MiB, while one of 8 GiB would give 1 GiB and is cut to 256 MiB.
    a->block_size_ = std::clamp<VkDeviceSize>(align_down(largest / 8, kMiB), kMiB, kLargestBlock);
  }
  *out = std::move(a);
  return VK_SUCCESS;
}

// Frees the blocks along with any allocations still in them, so pointers held by callers end here.
// The device must still exist, and no other thread may be using the allocator, as no lock is
// taken.
Allocator::~Allocator() {
  for (auto& list : blocks_) {
    for (auto& b : list) {
      while (Allocation* a = b->head) {
        b->remove(a);
        delete a;
      }
      vkFreeMemory(device_, b->memory, nullptr);
    }
  }
  while (Allocation* a = spare_) {
    spare_ = a->next;
    delete a;
  }
}

// Drops the types that lack a required property and sorts the rest by cost: one point for each
// preferred property missing and one for each avoided property present. For Auto without host
// flags, a type that is only device-local costs 0, one that is also host-visible costs 1, and one
// that is only host-visible costs 2.
uint32_t Allocator::candidates(uint32_t type_bits, const AllocationRequest& request,
                               uint32_t out[VK_MAX_MEMORY_TYPES]) const {
  VkMemoryPropertyFlags required = request.required;
  VkMemoryPropertyFlags preferred = request.preferred;
  VkMemoryPropertyFlags avoided = 0;
  const bool seq_write = request.flags & kAllocHostSequentialWrite;
  const bool random = request.flags & kAllocHostRandom;
  // Either host access flag makes visibility a hard condition, not a matter of cost.
  if (seq_write || random) required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  if (request.usage == MemoryUsage::AutoPreferHost) {
    avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  } else if (!seq_write && !random) {
    preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // Memory the CPU never touches leaves the host-visible device-local types, often a small heap,
    // to requests that need them.
    avoided |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  }
  if (seq_write) avoided |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  if (random) preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  // A property the caller prefers is not also counted against a type, so the caller's wish wins
  // over the defaults above.
  avoided &= ~preferred;

  int cost[VK_MAX_MEMORY_TYPES];
  uint32_t n = 0;
  for (uint32_t i = 0; i < mem_.memoryTypeCount; ++i) {
    if (!(type_bits & (1u << i))) continue;
    const VkMemoryPropertyFlags f = mem_.memoryTypes[i].propertyFlags;
    if ((f & required) != required) continue;
    // Insertion by cost; equal costs keep the type order.
    const int c = std::popcount(preferred & ~f) + std::popcount(avoided & f);
    uint32_t j = n++;
    // Both arrays shift together, so cost[j] keeps describing out[j].
    for (; j > 0 && cost[j - 1] > c; --j) cost[j] = cost[j - 1], out[j] = out[j - 1];
    cost[j] = c;
    out[j] = i;
  }
  return n;
}

VkResult Allocator::allocate(const VkMemoryRequirements& requirements, const AllocationRequest& request,
                             ResourceKind kind, const VkMemoryDedicatedAllocateInfo* dedicated_for,
                             Allocation** allocation) {
  if (requirements.size == 0) return VK_ERROR_INITIALIZATION_FAILED;
  uint32_t types[VK_MAX_MEMORY_TYPES];
  const uint32_t n = candidates(requirements.memoryTypeBits, request, types);
  if (n == 0) return VK_ERROR_FEATURE_NOT_PRESENT;
  // A request above half a block gets its own memory, as two of that size could never share one
  // block. With blocks of 256 MiB, 128 MiB is still shared and 129 MiB is not.
  const bool dedicated = (request.flags & kAllocDedicated) || requirements.size > block_size_ / 2;
  VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  for (uint32_t i = 0; i < n; ++i) {
    // Any failure, a failed mapping included, moves on to the next best type; the caller sees the
    // error of the last one tried.
    r = allocate_in_type(types[i], requirements, request.flags & kAllocMapped, dedicated, kind,
                         dedicated ? dedicated_for : nullptr, allocation);
    if (r == VK_SUCCESS) return r;
  }
  return r;
}

VkResult Allocator::allocate_in_type(uint32_t type, const VkMemoryRequirements& requirements, bool mapped,
                                     bool dedicated, ResourceKind kind,
                                     const VkMemoryDedicatedAllocateInfo* dedicated_for, Allocation** allocation) {
  const bool host_visible = mem_.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  const uint32_t heap = mem_.memoryTypes[type].heapIndex;
  // Held through the driver calls too, so two threads cannot pick the same gap, nor both add a
  // block where one would do.
  std::lock_guard hold(mu_);
  auto& list = blocks_[type];
  Block* block = nullptr;
  VkDeviceSize offset = 0;
  Allocation* after = nullptr;
  if (!dedicated) {
    for (auto& b : list) {
      if (!b->dedicated && b->find(requirements.size, requirements.alignment, kind, granularity_, &offset, &after)) {
        block = b.get();
        break;
      }
    }
  }
  if (!block) {
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, dedicated_for};
    info.allocationSize = dedicated ? requirements.size : std::max(block_size_, requirements.size);
    info.memoryTypeIndex = type;
    auto made = std::make_unique<Block>();
    // The new block joins the list only after allocation and mapping have both worked, so a
    // failure leaves the allocator's records untouched.
    VkResult r = vkAllocateMemory(device_, &info, nullptr, &made->memory);
    if (r != VK_SUCCESS) return r;
    made->size = info.allocationSize;
    made->type = type;
    made->dedicated = dedicated;
    // The whole block is mapped once, even if this request wants no pointer: Vulkan does not allow
    // memory to be mapped twice at a time, and a later allocation in the block may want one.
    if (host_visible) {
      void* p = nullptr;
      r = vkMapMemory(device_, made->memory, 0, VK_WHOLE_SIZE, 0, &p);
      if (r != VK_SUCCESS) {
        vkFreeMemory(device_, made->memory, nullptr);
        return r;
      }
      made->mapped = static_cast<char*>(p);
    }
    heap_bytes_[heap] += made->size;
    // The raw pointer is taken before the move empties `made`. `after` is still null here, because
    // find writes it only on success, so the range becomes the block's first node.
    block = made.get();
    offset = 0;
    list.push_back(std::move(made));
  }
  Allocation* a = spare_;
  if (a) {
    spare_ = a->next;
    *a = Allocation{};
  } else {
    a = new Allocation;
  }
  a->block = block;
  a->offset = offset;
  a->size = requirements.size;
  a->kind = kind;
  // A mapping asked for on a type that is not host-visible is dropped without an error; info()
  // then reports a null pointer.
  a->mapped = mapped && host_visible;
  block->insert(a, after);
  *allocation = a;
  return VK_SUCCESS;
}

// The caller must have destroyed the resource bound here, and the GPU must be done with it, since
// the range can be handed out again at once. Null is ignored.
void Allocator::free(Allocation* allocation) {
  if (!allocation) return;
  Block* block = allocation->block;
  std::lock_guard hold(mu_);
  block->remove(allocation);
  // The record is kept rather than deleted, and the next allocate_in_type may return the same
  // address for a different range.
  allocation->next = spare_;
  spare_ = allocation;
  if (block->count) return;
  auto& list = blocks_[block->type];
  // One empty shared block per type stays, so that a lone buffer made and
  // freed over and over does not go to the driver each time.
  if (!block->dedicated) {
    // The block just emptied is part of this count. A result of 1 means it is the only empty one
    // and stays; 2 means another is already kept, and this one goes.
    size_t empty_shared = 0;
    for (auto& b : list) empty_shared += !b->dedicated && b->count == 0;
    if (empty_shared <= 1) return;
  }
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() != block) continue;
    // All reads of the block come before the erase, which destroys it.
    heap_bytes_[mem_.memoryTypes[block->type].heapIndex] -= block->size;
    vkFreeMemory(device_, block->memory, nullptr);
    list.erase(it);
    return;
  }
}

namespace {

// Gives a new buffer or image its memory (dedicated where the driver
// prefers or requires it) and binds it; on failure nothing is kept and the
// caller destroys the object.
template <class Bind>
VkResult allocate_and_bind(Allocator& allocator, const VkMemoryRequirements& requirements,
                           const VkMemoryDedicatedRequirements& dedicated, AllocationRequest request, ResourceKind kind,
                           const VkMemoryDedicatedAllocateInfo& dedicated_for, Bind bind, Allocation** allocation) {
  // The request is a copy, so the added flag does not reach the caller's.
  if (dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation) request.flags |= kAllocDedicated;
  Allocation* a = nullptr;
  VkResult r = allocator.allocate(requirements, request, kind, &dedicated_for, &a);
  if (r == VK_SUCCESS) {
    r = bind(a->block->memory, a->offset);
    // Returns the range when binding fails, which leaves the caller only the object to destroy.
    if (r != VK_SUCCESS) allocator.free(a);
  }
  if (r == VK_SUCCESS) *allocation = a;
  return r;
}

}  // namespace

// `buffer` and `allocation` are set only on success; on any failure the new buffer is destroyed
// again.
VkResult Allocator::create_buffer(const VkBufferCreateInfo& info, const AllocationRequest& request, VkBuffer* buffer,
                                  Allocation** allocation) {
  VkBuffer made = VK_NULL_HANDLE;
  VkResult r = vkCreateBuffer(device_, &info, nullptr, &made);
  if (r != VK_SUCCESS) return r;
  VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  // The dedicated structure is chained in, so one query fills both the size and alignment and the
  // driver's wish for dedicated memory.
  VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated};
  VkBufferMemoryRequirementsInfo2 which{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
  which.buffer = made;
  vkGetBufferMemoryRequirements2(device_, &which, &req);
  // Names the buffer that the memory would belong to. allocate passes it on only if the allocation
  // turns out to be dedicated.
  VkMemoryDedicatedAllocateInfo for_buffer{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  for_buffer.buffer = made;
  r = allocate_and_bind(
      *this, req.memoryRequirements, dedicated, request, ResourceKind::Linear, for_buffer,
      [&](VkDeviceMemory memory, VkDeviceSize offset) { return vkBindBufferMemory(device_, made, memory, offset); },
      allocation);
  if (r != VK_SUCCESS) {
    vkDestroyBuffer(device_, made, nullptr);
    return r;
  }
  *buffer = made;
  return VK_SUCCESS;
}

void Allocator::destroy_buffer(VkBuffer buffer, Allocation* allocation) {
  // The object goes before its memory; in the other order another thread could be given the range
  // while this buffer is still bound to it.
  if (buffer) vkDestroyBuffer(device_, buffer, nullptr);
  free(allocation);
}

VkResult Allocator::create_image(const VkImageCreateInfo& info, const AllocationRequest& request, VkImage* image,
                                 Allocation** allocation) {
  VkImage made = VK_NULL_HANDLE;
  VkResult r = vkCreateImage(device_, &info, nullptr, &made);
  if (r != VK_SUCCESS) return r;
  VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated};
  VkImageMemoryRequirementsInfo2 which{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
  which.image = made;
  vkGetImageMemoryRequirements2(device_, &which, &req);
  VkMemoryDedicatedAllocateInfo for_image{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  for_image.image = made;
  // Images with linear tiling count as the same kind as buffers and may sit on a page with them;
  // any other tiling is kept a page apart.
  const ResourceKind kind = info.tiling == VK_IMAGE_TILING_LINEAR ? ResourceKind::Linear : ResourceKind::Optimal;
  r = allocate_and_bind(
      *this, req.memoryRequirements, dedicated, request, kind, for_image,
      [&](VkDeviceMemory memory, VkDeviceSize offset) { return vkBindImageMemory(device_, made, memory, offset); },
      allocation);
  if (r != VK_SUCCESS) {
    vkDestroyImage(device_, made, nullptr);
    return r;
  }
  *image = made;
  return VK_SUCCESS;
}

void Allocator::destroy_image(VkImage image, Allocation* allocation) {
  if (image) vkDestroyImage(device_, image, nullptr);
  free(allocation);
}

// Takes no lock: the fields read here are set before the allocation is handed out and stay fixed
// until it is freed. Null gives an empty result.
AllocationInfo Allocator::info(const Allocation* a) const {
  AllocationInfo out;
  if (!a) return out;
  out.memory_type = a->block->type;
  out.memory = a->block->memory;
  out.offset = a->offset;
  out.size = a->size;
  out.mapped = a->mapped ? a->block->mapped + a->offset : nullptr;
  return out;
}

VkMemoryPropertyFlags Allocator::memory_flags(const Allocation* a) const {
  return a ? mem_.memoryTypes[a->block->type].propertyFlags : 0;
}

// Shared by flush and invalidate. Unmapped or coherent memory, a null allocation and an offset
// past the end all succeed without a driver call.
VkResult Allocator::map_range(bool flush, const Allocation* a, VkDeviceSize offset, VkDeviceSize size) {
  if (!a || !a->block->mapped) return VK_SUCCESS;
  if (mem_.memoryTypes[a->block->type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) return VK_SUCCESS;
  if (offset >= a->size) return VK_SUCCESS;
  // Comparing with what is left after the offset, rather than adding first, keeps a huge size from
  // overflowing.
  const VkDeviceSize length = size == VK_WHOLE_SIZE ? a->size - offset : std::min(size, a->size - offset);
  // Whole atoms, never past the memory's end.
  const VkDeviceSize begin = align_down(a->offset + offset, atom_);
  // With atoms of 64 bytes, an allocation at 256 and a range of 100 bytes from offset 10, bytes
  // 266 to 366 widen to 256 to 384.
  const VkDeviceSize end = std::min(align_up(a->offset + offset + length, atom_), a->block->size);
  VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = a->block->memory;
  range.offset = begin;
  // The memory's size need not be a multiple of the atom, and Vulkan accepts such a tail only if
  // the range runs exactly to the end.
  range.size = end == a->block->size ? VK_WHOLE_SIZE : end - begin;
  return flush ? vkFlushMappedMemoryRanges(device_, 1, &range) : vkInvalidateMappedMemoryRanges(device_, 1, &range);
}

VkResult Allocator::flush(const Allocation* a, VkDeviceSize offset, VkDeviceSize size) {
  return map_range(true, a, offset, size);
}

VkResult Allocator::invalidate(const Allocation* a, VkDeviceSize offset, VkDeviceSize size) {
  return map_range(false, a, offset, size);
}

std::vector<HeapBudget> Allocator::heap_budgets() const {
  std::vector<HeapBudget> out(mem_.memoryHeapCount);
  // Copied under the lock so that the driver is asked without holding it.
  uint64_t held[VK_MAX_MEMORY_HEAPS];
  {
    std::lock_guard hold(mu_);
    std::copy(std::begin(heap_bytes_), std::end(heap_bytes_), held);
  }
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  if (memory_budget_ && vkGetPhysicalDeviceMemoryProperties2) {
    VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget};
    vkGetPhysicalDeviceMemoryProperties2(physical_, &props);
  }
  for (uint32_t i = 0; i < mem_.memoryHeapCount; ++i) {
    // The structure starts zeroed, so a budget of zero also covers the case where the driver was
    // not asked. The fallback is our own byte count against 80 % of the heap, 8 GiB of a 10 GiB
    // one.
    if (budget.heapBudget[i]) {
      // A driver that does not count our memory yet still sees it here.
      out[i].usage = std::max<uint64_t>(budget.heapUsage[i], held[i]);
      out[i].budget = budget.heapBudget[i];
    } else {
      out[i].usage = held[i];
      out[i].budget = mem_.memoryHeaps[i].size / 10 * 8;
    }
  }
  return out;
}

// One lock covers the whole walk, so the totals agree with each other; allocations on other
// threads wait until it ends.
TotalStatistics Allocator::statistics() const {
  TotalStatistics t;
  std::lock_guard hold(mu_);
  for (const auto& list : blocks_) {
    for (const auto& b : list) {
      ++t.block_count;
      t.block_bytes += b->size;
      t.allocation_count += b->count;
      t.allocation_bytes += b->used_bytes;
    }
  }
  return t;
}

}  // namespace zolt::gfx
