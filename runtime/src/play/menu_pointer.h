// The menu pointer: the mouse pointing and clicking in the game's own
// menus, and the mapping of window positions into the picture and into the
// game's UI space. One instance; the start thread drives it.
#pragma once

#include <cstdint>

namespace zolt::play::mm {

struct Geometry {
  int32_t window_width = 0;
  int32_t window_height = 0;
  int32_t picture_width = 0;  // the game's render size
  int32_t picture_height = 0;
  double aspect = 0;  // 0: none
  bool keep_aspect = true;
};

// What the menu layer sees of the pointer in one frame.
struct PointerFrame {
  bool enabled = false;  // false outside the menu context
  bool moved = false;
  bool click_waiting = false;
  bool left_held = false;
  bool click = false;
  float ui_x = 0, ui_y = 0;
  bool inside_ui = false;
  bool shown = false;
  float x = 0, y = 0;  // picture, -1..1, y up
  bool inside = false;
};

struct Pointer {
  bool enabled = false;  // [mouse] menu_cursor, set every frame
  float x = 0, y = 0;    // window pixels
  bool moved = false;
  bool click_pending = false;
  bool left_down = false;
  bool middle_down = false;
  bool visible = false;
  int32_t wait = 0;
  bool click_consumed = false;  // the menu layer swallows the pending click
  bool has_position = false;

  void on_motion(float nx, float ny);
  void on_button(int button, bool down);
  void on_other_input();
  void on_focus_lost();
  PointerFrame begin_frame(bool playing, const Geometry& geometry);
};

Pointer& pointer();

// u, v in 0..1 of the letterboxed picture; true when inside it.
bool window_to_picture(const Geometry& g, float x, float y, float* px, float* py);
// UI space, -1..1 each way, y up; true when inside it.
bool window_to_ui(const Geometry& g, float x, float y, float* ux, float* uy);

}  // namespace zolt::play::mm
