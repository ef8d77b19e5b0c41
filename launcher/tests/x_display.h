// A client of a window test's own X server: finds a window by its title,
// reads its pixels, clicks and closes it as a user would (the server's input,
// not the page's script), so what is tested is what the screen shows.
// Include it after GoogleTest: Xlib's macros (None, Status) would break it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace window_test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tolerance) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
  }
};

// A window's picture as the server holds it.
struct Picture {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;  // row by row
  // Pixels further than `tolerance` from `colour`.
  long unlike(const Rgb& colour, int tolerance) const {
    long n = 0;
    for (const Rgb& p : pixels) n += !p.near(colour, tolerance);
    return n;
  }
};

class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    // Windows come and go while the tree is walked; Xlib's default handler
    // would end the test process on the BadWindow that follows, leaving its
    // X server and launcher running. A failed request reads as "not there".
    XSetErrorHandler(ignore_error);
  }
  ~XDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool open() const { return dpy_ != nullptr; }

  // The first mapped window, anywhere in the tree, whose title is `title`.
  std::optional<Window> find(const std::string& title) {
    const std::vector<Window> all = find_all(title);
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  std::optional<Picture> picture(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(dpy_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Picture p;
    p.width = a.width;
    p.height = a.height;
    p.pixels.reserve(std::size_t(a.width) * std::size_t(a.height));
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long v = XGetPixel(image, x, y);
        p.pixels.push_back({channel(v, image->red_mask), channel(v, image->green_mask), channel(v, image->blue_mask)});
      }
    }
    XDestroyImage(image);
    return p;
  }

  // Where a window's top-left pixel lies on the screen.
  std::optional<std::pair<int, int>> origin(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child)) return std::nullopt;
    return std::pair(x, y);
  }

  // A press and release of the first button at a point of the screen.
  bool click(int x, int y) {
    if (!XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime)) return false;
    XSync(dpy_, False);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

  // Every mapped window, anywhere in the tree, whose title is `title`.
  std::vector<Window> find_all(const std::string& title) {
    XSync(dpy_, False);
    std::vector<Window> found;
    find_all_below(DefaultRootWindow(dpy_), title, found);
    return found;
  }

  // The server's own resize of a top-level window, as a window manager asks it.
  bool resize(Window w, int width, int height) {
    const bool done = XResizeWindow(dpy_, w, unsigned(width), unsigned(height)) != 0;
    XSync(dpy_, False);
    return done;
  }

  std::optional<std::pair<int, int>> size(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    return std::pair(a.width, a.height);
  }

  // Turns the wheel at a point of the screen: `notches` down, or up when negative.
  bool wheel(int x, int y, int notches) {
    if (!XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime)) return false;
    XSync(dpy_, False);
    const unsigned button = notches < 0 ? 4 : 5;
    for (int i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
      XSync(dpy_, False);
    }
    return true;
  }

  // Gives `w` the keyboard, as a window manager does for the window clicked.
  bool focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

  // A press and release of the key of X's name `name` ("Tab", "Escape",
  // "Next"), with Shift held when asked.
  bool key(const char* name, bool shift = false) {
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name));
    const KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
    if (!code || !shift_code) return false;
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

  // What the window manager's close button sends.
  bool close(Window w) {
    const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(del);
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(dpy_, w, False, NoEventMask, &e) != 0;
    XSync(dpy_, False);
    return sent;
  }

 private:
  static int ignore_error(Display*, XErrorEvent*) { return 0; }

  static int channel(unsigned long v, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return int((v >> shift) & mask);
  }

  std::optional<std::string> title_of(Window w) {
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
    for (const Atom property : {net_name, Atom(XA_WM_NAME)}) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, w, property, 0, 1024, False, property == net_name ? utf8 : AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
          data) {
        std::string text(reinterpret_cast<const char*>(data), count);
        XFree(data);
        if (!text.empty()) return text;
      }
    }
    return std::nullopt;
  }

  void find_all_below(Window w, const std::string& title, std::vector<Window>& found) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable && title_of(w) == title) found.push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) find_all_below(children[i], title, found);
    if (children) XFree(children);
  }

  Display* dpy_;
};

}  // namespace window_test
