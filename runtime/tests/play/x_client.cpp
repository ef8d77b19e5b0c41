/*
 * Drives and inspects a game's window over a separate X connection, so that tests can act as the
 * player and see what is on screen. Callers take a window id from the tree walk, then read its
 * pixels back or send it keys and pointer moves through the XTest extension. Requests that fail
 * are swallowed by a process-wide error handler and show up as null or zero returns, which each
 * method turns into its own failure value.
 */
#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace overlaytest {
namespace {

Display* d(void* p) { return static_cast<Display*>(p); }

// Counts the zero bits below the mask's lowest set bit: 0xff0000 gives 16. An empty mask gives 0
// instead of looping forever.
int shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

// Channels keep the visual's own depth and are not scaled to 8 bits: a red mask of 0xf800 gives 0
// to 31.
Rgb rgb_at(XImage* image, int x, int y) {
  const unsigned long p = XGetPixel(image, x, y);
  auto channel = [&](unsigned long mask) { return int((p & mask) >> shift(mask)); };
  return {channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask)};
}

// Windows come and go while the tree is walked; Xlib's default handler would
// end the test process on the BadWindow that follows. A failed request reads
// as "not there".
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

XClient::XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) { XSetErrorHandler(ignore_error); }

XClient::~XClient() {
  if (dpy_) XCloseDisplay(d(dpy_));
}

uint64_t XClient::game_window() {
  Window root = DefaultRootWindow(d(dpy_)), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d(dpy_), root, &root, &parent, &children, &n)) return 0;
  Window best = 0;
  long best_area = 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    // A window can vanish between the tree query and this call, so a failed read skips it like an
    // unmapped one.
    if (!XGetWindowAttributes(d(dpy_), children[i], &a) || a.map_state != IsViewable) continue;
    if (long(a.width) * a.height > best_area) best = children[i], best_area = long(a.width) * a.height;
  }
  if (children) XFree(children);
  return best;
}

Rgb XClient::pixel(uint64_t window, int x, int y) {
  XImage* image = XGetImage(d(dpy_), Window(window), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {};
  const Rgb c = rgb_at(image, 0, 0);
  XDestroyImage(image);
  return c;
}

long XClient::count_unlike(uint64_t window, const Rgb& colour, int tolerance) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d(dpy_), Window(window), &a)) return -1;
  XImage* image = XGetImage(d(dpy_), Window(window), 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!image) return -1;
  long n = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Rgb c = rgb_at(image, x, y);
      // Adds 0 or 1 per pixel. A difference equal to the tolerance still matches: with tolerance
      // 8, 108 against 100 is alike and 109 is not.
      n += std::abs(c.r - colour.r) > tolerance || std::abs(c.g - colour.g) > tolerance ||
           std::abs(c.b - colour.b) > tolerance;
    }
  }
  XDestroyImage(image);
  return n;
}

bool XClient::type(uint64_t window, const std::vector<std::string>& keys) {
  XSetInputFocus(d(dpy_), Window(window), RevertToParent, CurrentTime);
  XSync(d(dpy_), False);
  // XSync waits for the server alone; the pause gives the game time to handle the focus change
  // before keys arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const std::string& k : keys) {
    const KeyCode code = XKeysymToKeycode(d(dpy_), XStringToKeysym(k.c_str()));
    // An unknown key name ends the run here, after the earlier keys have already been sent.
    if (code == 0) return false;
    XTestFakeKeyEvent(d(dpy_), code, True, CurrentTime);
    XTestFakeKeyEvent(d(dpy_), code, False, CurrentTime);
    XSync(d(dpy_), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool XClient::point(uint64_t window, int x, int y, bool click) {
  XSetInputFocus(d(dpy_), Window(window), RevertToParent, CurrentTime);
  int rx = 0, ry = 0;
  Window child;
  // XTest moves the pointer in root coordinates: (10, 20) in a window at (100, 50) becomes (110,
  // 70).
  if (!XTranslateCoordinates(d(dpy_), Window(window), DefaultRootWindow(d(dpy_)), x, y, &rx, &ry, &child))
    return false;
  XTestFakeMotionEvent(d(dpy_), DefaultScreen(d(dpy_)), rx, ry, CurrentTime);
  XSync(d(dpy_), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (click) {
    XTestFakeButtonEvent(d(dpy_), 1, True, CurrentTime);
    XSync(d(dpy_), False);
    // Holds the button for a while, so a game that samples input once per frame can see it down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(d(dpy_), 1, False, CurrentTime);
    XSync(d(dpy_), False);
  }
  return true;
}

}  // namespace overlaytest
