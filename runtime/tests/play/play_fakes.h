// Fakes the frame-hook tests share: a window system that answers as told
// and counts what play mode asked, an overlay with a keyboard and a quit
// prompt, and a controls writer that can refuse.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "play/controls.h"
#include "play/overlay.h"
#include "window/platform.h"

namespace playtest {

// Answers play mode's window, overlay and controls calls from plain public fields. A test sets the
// fields to choose the answers and reads them, with the counters, to learn what was asked. Calls
// that change the window's mode, size, mouse or text state write the fields the queries read, so
// later queries agree with them. The controls fake loads from memory but writes a real file.
struct FakeWindow : zolt::platform::detail::Backend {
  bool window = true;
  int width = 1920, height = 1080;
  bool focus = true;
  bool mini = false;
  int mode = 0;
  float refresh = 120;
  bool refuse_exclusive = false;
  bool refuse_borderless = false;
  bool relative = false;
  bool cursor = true;
  bool text = false;
  int pumps = 0, moves = 0, resizes = 0;
  std::vector<int> modes_asked;

  bool has_window() override { return window; }
  // Without a window, or while minimised, the size reads 0 by 0, yet width and height keep their
  // values for the restore.
  void pixel_size(int* w, int* h) override {
    *w = window && !mini ? width : 0;
    *h = window && !mini ? height : 0;
  }
  bool focused() override { return focus; }
  bool minimized() override { return mini; }
  bool set_fullscreen(int m, int, int, float) override {
    // Refused requests are recorded too. With refuse_exclusive set, asking for 2 and then 1 leaves
    // {2, 1} here and mode at 1.
    modes_asked.push_back(m);
    if ((m == 2 && refuse_exclusive) || (m == 1 && refuse_borderless)) return false;
    mode = m;
    return true;
  }
  int fullscreen_mode() override { return mode; }
  bool move_to_display(int) override {
    ++moves;
    return true;
  }
  int pump_events(bool, int) override {
    ++pumps;
    return 0;
  }
  float display_refresh_hz() override { return window ? refresh : 0; }
  void set_window_size(int w, int h) override {
    ++resizes;
    width = w, height = h;
  }
  bool set_relative_mouse(bool on) override {
    relative = on;
    return true;
  }
  bool relative_mouse() override { return relative; }
  void set_cursor_visible(bool v) override { cursor = v; }
  bool set_text_input(bool on) override {
    text = on;
    return true;
  }
};

struct FakeOverlay : zolt::gfx::Overlay {
  bool shown = false;
  bool blocks = false;
  bool keyboard = false;
  bool quit_confirmed = false;
  bool settings_wanted = false;
  int quit_prompts = 0;
  int counters = 0;
  bool counter_show = false;
  int counter_detail = -1;
  void add_panel(const char*, void (*)(void*), void*) override {}
  void install_on_renderer() override {}
  void set_visible(bool v) override { shown = v; }
  bool visible() const override { return shown; }
  void toggle() override { shown = !shown; }
  // An open keyboard or a visible overlay blocks the game even when `blocks` is false.
  bool blocks_game() const override { return blocks || keyboard || shown; }
  bool keyboard_open() const override { return keyboard; }
  void open_quit_prompt() override { ++quit_prompts; }
  // Derived from the counter: once opened, the prompt counts as open until a test sets
  // quit_prompts back to 0.
  bool quit_prompt_open() const override { return quit_prompts > 0; }
  void set_touch_button(bool) override {}
  void set_keyboard_abxy(bool) override {}
  uint64_t set_keyboard_pad(uint64_t, int32_t, int32_t) override { return 0; }
  bool handle_event(const zolt::input::Event&) override { return false; }
  bool take_quit_confirmed() override {
    // Reading clears the flag, so one confirmation is delivered once.
    const bool q = quit_confirmed;
    quit_confirmed = false;
    return q;
  }
  bool take_settings_wanted() override {
    const bool s = settings_wanted;
    settings_wanted = false;
    return s;
  }
  void set_counter(bool show, int, int detail, bool) override {
    ++counters;
    counter_show = show;
    counter_detail = detail;
  }
};

// Writes a line with the frame limit and the window mode, so a test can
// read what reached the file.
struct Controls : zolt::play::detail::ControlsIo {
  zolt::play::Settings base = zolt::play::default_settings();
  bool fail_save = false;
  int saves = 0;
  // Ignores the path and succeeds with `base`; edit `base` before the load to choose the settings.
  bool load(const std::string&, zolt::play::Settings* out, std::string*, std::vector<std::string>*) override {
    *out = base;
    return true;
  }
  bool save(const std::string& path, const zolt::play::Settings& s, std::string* error) override {
    // Counts attempts, including those that fail.
    ++saves;
    // Returns before the file is opened, so a refused save leaves the earlier contents as they
    // were. A successful save replaces them.
    if (fail_save) {
      *error = "disk full";
      return false;
    }
    std::ofstream(path) << "fps_limit=" << s.display.fps_limit << " window_mode=" << s.display.window_mode << "\n";
    return true;
  }
};

}  // namespace playtest
