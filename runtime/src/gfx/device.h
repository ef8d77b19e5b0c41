// The Vulkan device and the renderer that presents its frames. Until the
// output is built, `Renderer::create` reports that no renderer is available.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"  // gpu_bytes_for_guard

namespace zolt::gfx {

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

namespace detail {
// A stand-in for the renderer until the output is built (tests, the test
// game); null goes back to "not available".
using RendererFactory = std::unique_ptr<Renderer> (*)(Device& device, const RendererDesc& desc, std::string* error);
void set_renderer_factory(RendererFactory renderer);
}  // namespace detail

}  // namespace zolt::gfx
