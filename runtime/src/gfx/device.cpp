/*
 * Renderer::create hands over to the factory registered last, and until there is one it returns
 * null with an error text.
 */
#include "gfx/device.h"

#include <atomic>

namespace zolt::gfx {
namespace {

constinit std::atomic<detail::RendererFactory> g_renderer_factory{nullptr};

}  // namespace

void detail::set_renderer_factory(RendererFactory renderer) {
  g_renderer_factory.store(renderer, std::memory_order_release);
}

std::unique_ptr<Renderer> Renderer::create(Device& device, const RendererDesc& desc, std::string* error) {
  // The acquire pairs with the release store, so the factory sees what the registering thread
  // wrote before it.
  if (const auto factory = g_renderer_factory.load(std::memory_order_acquire)) return factory(device, desc, error);
  if (error) *error = "the renderer is not available in this build";
  return nullptr;
}

}  // namespace zolt::gfx
