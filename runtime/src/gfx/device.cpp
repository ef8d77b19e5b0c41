#include "gfx/device.h"

namespace zolt::gfx {

std::unique_ptr<Device> Device::create(const DeviceDesc&, std::string* error) {
  if (error) *error = "the Vulkan device is not available in this build";
  return nullptr;
}

std::unique_ptr<Renderer> Renderer::create(Device&, const RendererDesc&, std::string* error) {
  if (error) *error = "the renderer is not available in this build";
  return nullptr;
}

uint64_t gpu_bytes_for_guard() { return 0; }

}  // namespace zolt::gfx
