// Live counts of Vulkan objects, one gauge per kind ("vk." and the kind).
// Makers add one after a successful create and take one off after a destroy.
#pragma once

namespace zolt {

class GaugeCounter;

GaugeCounter& vk_gauge_command_pools();
GaugeCounter& vk_gauge_command_buffers();
GaugeCounter& vk_gauge_fences();

}  // namespace zolt
