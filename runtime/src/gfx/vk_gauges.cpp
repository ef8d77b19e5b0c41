#include "gfx/vk_gauges.h"

#include "core/gauge.h"

namespace zolt {

// Made on first use, gone (and unregistered) at process exit.
GaugeCounter& vk_gauge_command_pools() {
  static GaugeCounter counter("vk.command_pools");
  return counter;
}

GaugeCounter& vk_gauge_command_buffers() {
  static GaugeCounter counter("vk.command_buffers");
  return counter;
}

GaugeCounter& vk_gauge_fences() {
  static GaugeCounter counter("vk.fences");
  return counter;
}

}  // namespace zolt
