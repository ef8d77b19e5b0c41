// Live counts of Vulkan objects, one gauge per kind ("vk." and the kind),
// the allocator's gauges and the GPU heap the memory guard leaves out of
// the process footprint. Makers add one after a successful create and take
// one off after a destroy.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt {

class GaugeCounter;

GaugeCounter& vk_gauge_image_views();
GaugeCounter& vk_gauge_buffers();
GaugeCounter& vk_gauge_samplers();
GaugeCounter& vk_gauge_shader_modules();
GaugeCounter& vk_gauge_pipelines();
GaugeCounter& vk_gauge_pipeline_layouts();
GaugeCounter& vk_gauge_descriptor_set_layouts();
GaugeCounter& vk_gauge_descriptor_pools();
GaugeCounter& vk_gauge_descriptor_sets();
GaugeCounter& vk_gauge_command_pools();
GaugeCounter& vk_gauge_command_buffers();
GaugeCounter& vk_gauge_fences();
GaugeCounter& vk_gauge_semaphores();
GaugeCounter& vk_gauge_query_pools();
GaugeCounter& vk_gauge_swapchains();
GaugeCounter& vk_gauge_memory_allocs();  // device memory made outside the allocator
GaugeCounter& vk_gauge_memory_bytes();

namespace gfx {

class Allocator;

// The seven allocator gauges and the memory guard's discount, from device
// creation until unregister_vma_gauges at its destruction.
void register_vma_gauges(Allocator* allocator, VkPhysicalDeviceType device_type);
void unregister_vma_gauges();

// Bytes in use of the GPU heap chosen for the memory guard; 0 without an
// allocator or such a heap. The memory guard subtracts it from the footprint.
uint64_t gpu_bytes_for_guard();

namespace detail {
// The device-local heap the gauges show: the largest, else heap 0.
uint32_t usage_heap(const VkPhysicalDeviceMemoryProperties& mem);
// The heap left out of the footprint, -1 for none (unified memory).
int guard_heap(const VkPhysicalDeviceMemoryProperties& mem, VkPhysicalDeviceType device_type);
// The clock of the once-a-second statistics (steady nanoseconds); null restores it.
void set_gauge_clock(uint64_t (*now_ns)());
// The object counter of images made by create_image.
GaugeCounter& vk_gauge_images();
}  // namespace detail

}  // namespace gfx
}  // namespace zolt
