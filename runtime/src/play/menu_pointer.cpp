/*
 * Keeps mouse state between window events and turns it, once a frame, into a snapshot for the menu
 * layer. The event handlers set flags that stay up until begin_frame reads them, so a motion
 * between two frames is reported once. Positions are stored in window pixels and go through one
 * letterbox mapping into fractions of the picture, from which both the picture and the UI
 * coordinates are derived.
 */
#include "play/menu_pointer.h"

#include <algorithm>
#include <cmath>

namespace zolt::play::mm {
namespace {

constexpr double kWide = 16.0 / 9.0;
// A UI aspect this far under 16:9 counts as narrower than the game's UI.
constexpr double kWideEdge = 1.7577777;

struct Box {
  double ox, oy, w, h;
};

// A 1920x1200 window with a 1280x720 picture compares 1.6 with 1.78, keeps the width, gets a
// height of 1080 and leaves 60 pixel bars above and below. The window size is raised to at least 1
// so that letterbox never divides by zero.
Box content_box(const Geometry& g) {
  const double ww = std::max(g.window_width, 1);
  const double wh = std::max(g.window_height, 1);
  if (!g.keep_aspect || g.picture_width < 1 || g.picture_height < 1) return {0, 0, ww, wh};
  const double pa = static_cast<double>(g.picture_width) / g.picture_height;
  double cw = 0, ch = 0;
  if (ww / wh < pa) {
    cw = ww;
    ch = ww * g.picture_height / g.picture_width;
  } else {
    cw = wh * pa;
    ch = wh;
  }
  return {(ww - cw) / 2, (wh - ch) / 2, cw, ch};
}

void letterbox(const Geometry& g, float x, float y, double* u, double* v) {
  const Box b = content_box(g);
  *u = (x - b.ox) / b.w;
  *v = (y - b.oy) / b.h;
}

bool unit(double t) { return t >= 0 && t < 1; }

}  // namespace

Pointer& pointer() {
  static Pointer p;
  return p;
}

void Pointer::on_motion(float nx, float ny) {
  // A repeated position is no motion; otherwise it would show a pointer that on_other_input has
  // hidden.
  if (has_position && nx == x && ny == y) return;
  x = nx;
  y = ny;
  has_position = true;
  moved = true;
  visible = true;
}

void Pointer::on_button(int button, bool down) {
  if (button == 1) {
    left_down = down;
    if (down) {
      click_pending = true;
      wait = 0;
      click_consumed = false;
      visible = true;
    }
  } else if (button == 2) {
    middle_down = down;
  }
}

void Pointer::on_other_input() { visible = false; }

void Pointer::on_focus_lost() {
  moved = false;
  click_pending = false;
  left_down = false;
  middle_down = false;
}

PointerFrame Pointer::begin_frame(bool playing, const Geometry& geometry) {
  PointerFrame f;
  if (!playing || !enabled) {
    moved = false;
    click_pending = false;
    return f;
  }
  f.enabled = true;
  f.moved = moved;
  moved = false;
  if (click_pending) {
    // A press is offered as click_waiting for three frames (wait 0, 1, 2). The fourth reports
    // click, unless click_consumed ended it first.
    if (click_consumed || wait > 2) {
      f.click = !click_consumed;
      click_pending = false;
      click_consumed = false;
      wait = 0;
    } else {
      f.click_waiting = true;
      ++wait;
    }
  }
  f.shown = visible && has_position;
  f.left_held = left_down;
  f.inside_ui = window_to_ui(geometry, x, y, &f.ui_x, &f.ui_y);
  double u = 0, v = 0;
  letterbox(geometry, x, y, &u, &v);
  f.x = static_cast<float>(2 * u - 1);
  f.y = static_cast<float>(1 - 2 * v);
  f.inside = unit(u) && unit(v);
  return f;
}

bool window_to_picture(const Geometry& g, float x, float y, float* px, float* py) {
  double u = 0, v = 0;
  letterbox(g, x, y, &u, &v);
  if (px) *px = static_cast<float>(u);
  if (py) *py = static_cast<float>(v);
  return unit(u) && unit(v);
}

bool window_to_ui(const Geometry& g, float x, float y, float* ux, float* uy) {
  double u = 0, v = 0;
  letterbox(g, x, y, &u, &v);
  double r = g.aspect > 0 ? g.aspect
                          : (g.picture_width >= 1 && g.picture_height >= 1
                                 ? static_cast<double>(g.picture_width) / g.picture_height
                                 : kWide);
  if (r < 0.1) r = kWide;
  double rx = 0, ry = 0;
  if (r < kWideEdge) {
    rx = (u - 0.5) * 2;
    // At 4:3 the top edge gives 1.333, so the strips beyond the 16:9 area count as outside.
    ry = (0.5 - v) * 2 * kWide / r;
  } else {
    rx = (u - 0.5) * 2 * r / kWide;
    ry = (0.5 - v) * 2;
  }
  if (ux) *ux = static_cast<float>(rx);
  if (uy) *uy = static_cast<float>(ry);
  return std::fabs(rx) <= 1 && std::fabs(ry) <= 1 && unit(u) && unit(v);
}

}  // namespace zolt::play::mm
