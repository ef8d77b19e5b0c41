// The Vulkan device and the renderer that presents its frames. Until the
// Vulkan back end is built, `create` reports that no device is available.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zolt::gfx {

struct DeviceDesc {
  std::string application_name;
  int32_t validation = -1;  // negative: [gfx] validation
  std::string gpu_name;     // empty: [gfx] gpu
  bool headless = false;    // false: [gfx] headless
};

class Device {
 public:
  virtual ~Device() = default;
  // Null with the reason in `error` when no device can be made.
  static std::unique_ptr<Device> create(const DeviceDesc& desc, std::string* error);
  virtual const std::string& gpu_name() const = 0;
};

struct RendererDesc {
  uint8_t present_mode = 0;      // replaced by [gfx] present_mode when set
  uint32_t frames_in_flight = 2;  // replaced by [gfx] frames_in_flight, kept within 1..3
  uint32_t offscreen_width = 0;
  uint32_t offscreen_height = 0;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  static std::unique_ptr<Renderer> create(Device& device, const RendererDesc& desc, std::string* error);
  // Saves the next presented frame under `name`.
  virtual void request_screenshot(const std::string& name) = 0;
};

// Bytes in use of the device-local heap the GPU memory allocator chose; 0
// without an allocator. The memory guard subtracts it from the footprint.
uint64_t gpu_bytes_for_guard();

namespace detail {
// Stand-ins for the device and renderer until the Vulkan back end is built
// (tests, the test game); null goes back to "not available".
using DeviceFactory = std::unique_ptr<Device> (*)(const DeviceDesc& desc, std::string* error);
using RendererFactory = std::unique_ptr<Renderer> (*)(Device& device, const RendererDesc& desc, std::string* error);
void set_factories(DeviceFactory device, RendererFactory renderer);
}  // namespace detail

}  // namespace zolt::gfx
