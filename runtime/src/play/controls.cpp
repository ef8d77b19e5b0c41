/*
 * Builds overlays through a replaceable step: a factory held in an atomic pointer runs when one is
 * set, otherwise OverlayUi::make does. Storing null brings OverlayUi back.
 */
#include "play/controls.h"

#include <atomic>

#include "play/overlay.h"
#include "play/overlay_ui.h"

namespace zolt::gfx {
namespace {
std::atomic<detail::OverlayFactory> g_overlay_factory{nullptr};
}  // namespace

std::unique_ptr<Overlay> Overlay::create(const OverlayContext& context, std::string* error) {
  if (const detail::OverlayFactory f = g_overlay_factory.load()) return f(context, error);
  return OverlayUi::make(context, error);
}

namespace detail {
void set_overlay_factory(OverlayFactory factory) { g_overlay_factory.store(factory); }
}  // namespace detail

}  // namespace zolt::gfx
