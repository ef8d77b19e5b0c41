/*
 * Publishes Vulkan object counts and allocator memory figures as named gauges, and tells the
 * memory guard how many GPU heap bytes to discount. The object counters are function-local statics
 * that the code making and destroying objects adjusts. The allocator gauges are callbacks tied to
 * one allocator: two read the heap budgets on each sample, five share a cached statistics result.
 * Registration also stores the allocator and a heap index under a mutex for gpu_bytes_for_guard.
 * Since these hold a raw pointer, unregister_vma_gauges has to run before the allocator goes away.
 */
#include "gfx/vk_gauges.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/gauge.h"
#include "core/memguard.h"
#include "gfx/vk_memory.h"

namespace zolt {

// Made on first use, gone (and unregistered) at process exit.
#define BRV_VK_GAUGE(fn, name)             \
  GaugeCounter& fn() {                     \
    static GaugeCounter counter(name);     \
    return counter;                        \
  }

BRV_VK_GAUGE(vk_gauge_image_views, "vk.image_views")
BRV_VK_GAUGE(vk_gauge_buffers, "vk.buffers")
BRV_VK_GAUGE(vk_gauge_samplers, "vk.samplers")
BRV_VK_GAUGE(vk_gauge_shader_modules, "vk.shader_modules")
BRV_VK_GAUGE(vk_gauge_pipelines, "vk.pipelines")
BRV_VK_GAUGE(vk_gauge_pipeline_layouts, "vk.pipeline_layouts")
BRV_VK_GAUGE(vk_gauge_descriptor_set_layouts, "vk.descriptor_set_layouts")
BRV_VK_GAUGE(vk_gauge_descriptor_pools, "vk.descriptor_pools")
BRV_VK_GAUGE(vk_gauge_descriptor_sets, "vk.descriptor_sets")
BRV_VK_GAUGE(vk_gauge_command_pools, "vk.command_pools")
BRV_VK_GAUGE(vk_gauge_command_buffers, "vk.command_buffers")
BRV_VK_GAUGE(vk_gauge_fences, "vk.fences")
BRV_VK_GAUGE(vk_gauge_semaphores, "vk.semaphores")
BRV_VK_GAUGE(vk_gauge_query_pools, "vk.query_pools")
BRV_VK_GAUGE(vk_gauge_swapchains, "vk.swapchains")
BRV_VK_GAUGE(vk_gauge_memory_allocs, "vk.memory_allocs")
BRV_VK_GAUGE(vk_gauge_memory_bytes, "vk.memory_bytes")
BRV_VK_GAUGE(gfx::detail::vk_gauge_images, "vk.images")

#undef BRV_VK_GAUGE

namespace gfx {
namespace {

// Must match the names in register_vma_gauges, because unregister_vma_gauges walks this array. A
// name missing here would keep its callback, and with it the raw allocator pointer.
constexpr const char* kGaugeNames[] = {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count",
                                       "vma.alloc_mb",        "vma.block_count",      "vk.vma_blocks",
                                       "vma.block_mb"};
constexpr uint64_t kStatsEveryNs = 1'000'000'000;

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
std::atomic<uint64_t (*)()> g_gauge_clock{steady_ns};

// The five statistics gauges share one walk of the blocks per second.
struct StatsCache {
  std::mutex mu;
  uint64_t at_ns = 0;
  bool computed = false;
  TotalStatistics total;
  Allocator* allocator = nullptr;

  // Returns a copy taken under the lock, so callers read its fields without holding it. With at_ns
  // at 5,000,000,000, a call at 6,000,000,000 still gets the cached total and one at 6,000,000,001
  // refreshes it. The subtraction is unsigned, so a replaced clock that reads earlier than at_ns
  // wraps to a huge difference and also refreshes.
  TotalStatistics get() {
    std::lock_guard hold(mu);
    const uint64_t now = g_gauge_clock.load(std::memory_order_relaxed)();
    if (!computed || now - at_ns > kStatsEveryNs) {
      total = allocator->statistics();
      at_ns = now;
      computed = true;
    }
    return total;
  }
};

std::mutex g_guard_mu;
Allocator* g_guard_allocator = nullptr;
int g_guard_heap = -1;

}  // namespace

namespace detail {

// With heaps of 16 GiB system, 256 MiB local and 8 GiB local the result is 2. Equal sizes keep the
// lower index.
uint32_t usage_heap(const VkPhysicalDeviceMemoryProperties& mem) {
  uint32_t best = 0;
  VkDeviceSize best_size = 0;
  bool found = false;
  for (uint32_t i = 0; i < mem.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    if (!(mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    if (!found || mem.memoryHeaps[i].size > best_size) best = i, best_size = mem.memoryHeaps[i].size, found = true;
  }
  return best;
}

// On a discrete GPU, or when no memory types are reported, each device-local heap qualifies.
// Otherwise a heap that any host-visible memory type points to is passed over, so an integrated
// GPU whose single local heap is also host-visible gives -1.
int guard_heap(const VkPhysicalDeviceMemoryProperties& mem, VkPhysicalDeviceType device_type) {
  const uint32_t heaps = std::min<uint32_t>(mem.memoryHeapCount, 16);
  const bool any_local = mem.memoryTypeCount == 0 || device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  int best = -1;
  for (uint32_t i = 0; i < heaps; ++i) {
    if (!(mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    if (!any_local) {
      bool host_visible = false;
      for (uint32_t t = 0; t < mem.memoryTypeCount; ++t)
        host_visible = host_visible || (mem.memoryTypes[t].heapIndex == i &&
                                        (mem.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT));
      if (host_visible) continue;
    }
    // The test for best < 0 comes first, so index -1 is never read.
    if (best < 0 || mem.memoryHeaps[i].size > mem.memoryHeaps[best].size) best = static_cast<int>(i);
  }
  return best;
}

void set_gauge_clock(uint64_t (*now_ns)()) { g_gauge_clock.store(now_ns ? now_ns : steady_ns); }

}  // namespace detail

void register_vma_gauges(Allocator* allocator, VkPhysicalDeviceType device_type) {
  const VkPhysicalDeviceMemoryProperties& mem = allocator->memory_properties();
  const uint32_t heap = detail::usage_heap(mem);
  // Captures by value, as the gauges call it long after this function returns. Shifting by 20
  // turns bytes into whole MiB, rounded down: 1,572,864 bytes shows as 1.
  auto budget = [allocator, heap](bool usage) -> int64_t {
    const std::vector<HeapBudget> b = allocator->heap_budgets();
    if (heap >= b.size()) return 0;
    return static_cast<int64_t>((usage ? b[heap].usage : b[heap].budget) >> 20);
  };
  gauge_register("vma.device_usage_mb", [budget] { return budget(true); });
  gauge_register("vma.device_budget_mb", [budget] { return budget(false); });
  // Owned jointly by the five callbacks below, so it lives until the last of them is dropped.
  auto cache = std::make_shared<StatsCache>();
  cache->allocator = allocator;
  gauge_register("vma.alloc_count", [cache] { return static_cast<int64_t>(cache->get().allocation_count); });
  gauge_register("vma.alloc_mb", [cache] { return static_cast<int64_t>(cache->get().allocation_bytes >> 20); });
  gauge_register("vma.block_count", [cache] { return static_cast<int64_t>(cache->get().block_count); });
  gauge_register("vk.vma_blocks", [cache] { return static_cast<int64_t>(cache->get().block_count); });
  gauge_register("vma.block_mb", [cache] { return static_cast<int64_t>(cache->get().block_bytes >> 20); });

  {
    std::lock_guard hold(g_guard_mu);
    g_guard_heap = mem.memoryHeapCount ? detail::guard_heap(mem, device_type) : -1;
    g_guard_allocator = allocator;
  }
  // Set after the allocator and heap are stored, so a call made through it finds the new pair.
  memguard_set_discount(gpu_bytes_for_guard);
}

void unregister_vma_gauges() {
  memguard_set_discount(nullptr);
  {
    // A gpu_bytes_for_guard call already running holds this mutex, so clearing waits for it, and
    // later calls see null and return 0.
    std::lock_guard hold(g_guard_mu);
    g_guard_allocator = nullptr;
    g_guard_heap = -1;
  }
  for (const char* name : kGaugeNames) gauge_unregister(name);
}

uint64_t gpu_bytes_for_guard() {
  // Held across heap_budgets, which keeps unregister_vma_gauges from returning while the allocator
  // is still being read here.
  std::lock_guard hold(g_guard_mu);
  if (!g_guard_allocator || g_guard_heap < 0) return 0;
  const std::vector<HeapBudget> b = g_guard_allocator->heap_budgets();
  return static_cast<size_t>(g_guard_heap) < b.size() ? b[g_guard_heap].usage : 0;
}

}  // namespace gfx
}  // namespace zolt
