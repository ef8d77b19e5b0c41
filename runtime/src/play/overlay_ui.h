// The in-game overlay drawn with Dear ImGui over each presented frame:
// diagnostics, panels, the frame-rate counter, the shader and save notes,
// the quit prompt, the touch menu button, the menu pointer and the
// on-screen keyboard. Fed on the game thread, drawn on the render thread
// through the renderer's overlay hook.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "play/overlay.h"

namespace zolt::gfx {

struct FrameInfo;
class Keyboard;

// What one frame put on screen; tests read it.
struct OverlayFrame {
  bool drawn = false;  // an ImGui frame ran
  bool diagnostics = false;
  bool keyboard = false;
  bool quit = false;
  bool touch = false;
  bool counter = false;
  bool note = false;
  bool notice = false;
  bool pointer = false;
  float scale = 0;
  std::vector<std::string> counter_lines;
  std::string note_text;
  std::string notice_text;
};

// Base 1.25 with the touch button, else 1; height / 1080 times the base,
// kept within base..3 and rounded to 0.05.
float overlay_ui_scale(float height, bool touch_button);

class OverlayUi final : public Overlay {
 public:
  using Clock = int64_t (*)();  // steady nanoseconds

  // Null with the reason in `error`.
  static std::unique_ptr<OverlayUi> make(const OverlayContext& context, std::string* error);
  // Without a device: frames run the ImGui side only (frame_headless).
  // `clock` may be null for the steady clock.
  static std::unique_ptr<OverlayUi> make_headless(Clock clock);
  ~OverlayUi() override;

  void add_panel(const char* name, void (*draw)(void* user), void* user) override;
  void install_on_renderer() override;
  void set_visible(bool visible) override;
  bool visible() const override;
  void toggle() override;
  bool blocks_game() const override;
  bool keyboard_open() const override;
  void open_quit_prompt() override;
  bool quit_prompt_open() const override;
  void set_touch_button(bool on) override;
  void set_keyboard_abxy(bool on) override;
  uint64_t set_keyboard_pad(uint64_t buttons, int32_t x, int32_t y) override;
  bool handle_event(const input::Event& e) override;
  bool take_quit_confirmed() override;
  bool take_settings_wanted() override;
  void set_counter(bool show, int corner, int detail, bool in_screenshots) override;
  void set_pointer(bool shown, float x, float y, bool in_screenshots) override;
  // Game thread: the present-mode, window-mode and raw-mouse choices, the
  // touch button's request, then a fresh look at the window.
  void apply_present_pending() override;
  int32_t toggle_scancode() const override;

  // Render thread: draws into the open frame.
  void draw(const FrameInfo& frame);
  // The ImGui side of a frame of this size, with nothing recorded.
  OverlayFrame frame_headless(uint32_t width, uint32_t height, bool capture_pending);
  // What the last frame drew.
  OverlayFrame last_frame() const;
  Keyboard& keyboard();

  struct Impl;

 private:
  explicit OverlayUi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolt::gfx
