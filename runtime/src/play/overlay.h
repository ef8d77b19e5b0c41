// The in-game overlay as play mode uses it. create makes the ImGui overlay
// (play/overlay_ui.h), or answers none with the reason and play mode runs
// without one; tests put a fake in through detail::set_overlay_factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zolt {
class FrameLimiter;
namespace input {
struct Event;
}
}  // namespace zolt

namespace zolt::gfx {

class Device;
class Renderer;

struct OverlayContext {
  Device* device = nullptr;
  Renderer* renderer = nullptr;
  FrameLimiter* limiter = nullptr;
  bool windowed = false;
};

class Overlay {
 public:
  virtual ~Overlay() = default;
  // None, with the reason in `error`, when no overlay can be made.
  static std::unique_ptr<Overlay> create(const OverlayContext& context, std::string* error);

  virtual void add_panel(const char* name, void (*draw)(void* user), void* user) = 0;
  virtual void install_on_renderer() = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool visible() const = 0;
  virtual void toggle() = 0;
  virtual bool blocks_game() const = 0;
  virtual bool keyboard_open() const = 0;
  virtual void open_quit_prompt() = 0;
  virtual bool quit_prompt_open() const = 0;
  virtual void set_touch_button(bool on) = 0;
  virtual void set_keyboard_abxy(bool on) = 0;
  // The buttons it used.
  virtual uint64_t set_keyboard_pad(uint64_t buttons, int32_t x, int32_t y) = 0;
  // True when the overlay consumed the event.
  virtual bool handle_event(const input::Event& e) = 0;
  // Read and clear.
  virtual bool take_quit_confirmed() { return false; }
  virtual bool take_settings_wanted() { return false; }
  // corner 0..3, detail 0..2.
  virtual void set_counter(bool show, int corner, int detail, bool in_screenshots) {
    (void)show, (void)corner, (void)detail, (void)in_screenshots;
  }
  virtual void set_pointer(bool shown, float x, float y, bool draw) { (void)shown, (void)x, (void)y, (void)draw; }
  virtual void apply_present_pending() {}
  // The keyboard scancode that toggles the overlay; 0 when none.
  virtual int32_t toggle_scancode() const { return 0; }
};

namespace detail {
using OverlayFactory = std::unique_ptr<Overlay> (*)(const OverlayContext& context, std::string* error);
// Null goes back to the ImGui overlay.
void set_overlay_factory(OverlayFactory factory);
}  // namespace detail

}  // namespace zolt::gfx
