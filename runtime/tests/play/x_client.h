// The test's own connection to an X server a game draws on, kept apart
// from the tests because Xlib's macros (None, Bool...) clash with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace overlaytest {

struct Rgb {
  int r = -1, g = -1, b = -1;
};

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The game's window: the largest viewable top-level one (the server has
  // no other clients); 0 when there is none.
  uint64_t game_window();
  // One pixel of what the window shows; -1s when it cannot be read.
  Rgb pixel(uint64_t window, int x, int y);
  // How many of the window's pixels are more than `tolerance` away from
  // `colour` in some channel; -1 when it cannot be read.
  long count_unlike(uint64_t window, const Rgb& colour, int tolerance);
  // Focuses the window and presses and releases each key (X key names:
  // "a", "Return") on it through the server, as a person would.
  bool type(uint64_t window, const std::vector<std::string>& keys);
  // Focuses the window and moves the pointer to (x, y) of it through the
  // server; with `click`, presses and releases the left button there.
  bool point(uint64_t window, int x, int y, bool click);

 private:
  void* dpy_;
};

}  // namespace overlaytest
