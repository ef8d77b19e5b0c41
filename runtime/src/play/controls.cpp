#include "play/controls.h"

#include <atomic>

#include "play/overlay.h"

namespace zolt::play {
namespace {
std::atomic<detail::ControlsIo*> g_io{nullptr};
}  // namespace

Settings default_settings() {
  Settings s;
  for (size_t i = 0; i < kActCount; ++i) {
    Output out;
    if (parse_output(kActs[i].output, &out, nullptr)) s.outputs[i] = out;
  }
  return s;
}

bool load_settings(const std::string& path, Settings* out, std::string* error, std::vector<std::string>* problems) {
  if (detail::ControlsIo* io = g_io.load()) return io->load(path, out, error, problems);
  *out = default_settings();
  return true;
}

bool save_settings(const std::string& path, const Settings& settings, std::string* error) {
  if (detail::ControlsIo* io = g_io.load()) return io->save(path, settings, error);
  if (error) *error = "the controls file writer is not built";
  return false;
}

namespace detail {
void set_controls_io(ControlsIo* io) { g_io.store(io); }
}  // namespace detail

}  // namespace zolt::play

namespace zolt::gfx {
namespace {
std::atomic<detail::OverlayFactory> g_overlay_factory{nullptr};
}  // namespace

std::unique_ptr<Overlay> Overlay::create(const OverlayContext& context, std::string* error) {
  if (const detail::OverlayFactory f = g_overlay_factory.load()) return f(context, error);
  if (error) *error = "the overlay is not built";
  return nullptr;
}

namespace detail {
void set_overlay_factory(OverlayFactory factory) { g_overlay_factory.store(factory); }
}  // namespace detail

}  // namespace zolt::gfx
