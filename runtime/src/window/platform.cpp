/*
 * Drives the window, its Vulkan surface, the displays, gamepads and input events through SDL 2.
 * pump_events takes SDL's events, translate turns them into input::Event records, and a PumpBatch
 * hands those to the input queue. Pads are opened and closed by the device events on that path, so
 * polling a pad works only after its arrival was pumped. Once a Backend is set, it answers most
 * window, event and gamepad calls in place of SDL, while start-up, window creation, Vulkan and the
 * list of displays stay with SDL. A small counter of waiting shaders for zolt::gfx closes the
 * code.
 */
#include "window/platform.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "window/input.h"
#include "window/keys.h"

namespace zolt::platform {
namespace {

constexpr const char* kPlatformTag = "platform";

// The game thread makes and replaces the window; the renderer reads its
// size from its own thread.
bool g_initialised = false;
std::atomic<SDL_Window*> g_window{nullptr};
std::vector<const char*> g_instance_extensions;

// Owns its SDL handle: pad_added opens it and pad_removed closes it. The id is SDL's instance id,
// which stays the same while the device is connected.
struct OpenPad {
  uint32_t id;
  SDL_GameController* pad;
  int type;  // play mode's numbering
};
// Game thread only.
std::vector<OpenPad> g_pads;
// The fullscreen state last reported to the queue. create_window sets it from the new window, and
// note_fullscreen compares against it.
bool g_was_fullscreen = false;
// Not owned, and a plain pointer without a lock, so it must not change while another thread is
// inside a call that reads it.
detail::Backend* g_backend = nullptr;
std::atomic<detail::SensorSeam> g_sensor_seam{nullptr};

using DestroySurface = void (*)(VkInstance, VkSurfaceKHR, const void*);
using GetInstanceProcAddr = void* (*)(VkInstance, const char*);

}  // namespace

bool init(const InitOptions& options) {
  // A repeated call changes nothing, so the options of the first successful call stay in force.
  if (g_initialised) return true;
  // The hints come before SDL_Init so that they hold when the subsystems start. The two mouse
  // hints keep relative motion free of system scaling, and the third lets pads report while the
  // window has no focus.
  SDL_SetHint("SDL_MOUSE_RELATIVE_SYSTEM_SCALE", "0");
  SDL_SetHint("SDL_MOUSE_RELATIVE_SPEED_SCALE", "1");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  // Nintendo pads report buttons by position, as every other kind does.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  Uint32 flags = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
  if (options.game_controllers) flags |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
  if (SDL_Init(flags) != 0) {
    // g_initialised stays false here, so a later call tries again.
    logf(LogLevel::error, kPlatformTag, "SDL_Init failed: %s", SDL_GetError());
    return false;
  }
  g_initialised = true;
  SDL_version v;
  SDL_GetVersion(&v);
  logf(LogLevel::info, kPlatformTag, "SDL %d.%d.%d initialised (gamepads %s)", v.major, v.minor, v.patch,
       options.game_controllers ? "on" : "off");
  return true;
}

bool create_window(const WindowDesc& desc) {
  // A caller that never ran init gets SDL started here, with gamepads on.
  if (!g_initialised) {
    InitOptions options;
    options.game_controllers = true;
    if (!init(options)) {
      logf(LogLevel::error, kPlatformTag, "SDL_CreateWindow failed: %s", SDL_GetError());
      return false;
    }
  }
  // The shared pointer is cleared before the old window goes, so a thread that loads it from now
  // on finds null. If creating the new window fails, it stays null.
  if (SDL_Window* old = g_window.exchange(nullptr)) SDL_DestroyWindow(old);
  const bool hidden = desc.hidden || setting(keys::kGfxHidden);
  // With high DPI allowed, the drawable may have more pixels than the window has units, so the two
  // sizes must be kept apart.
  Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
  if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
  flags |= hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  const int w = static_cast<int>(desc.width), h = static_cast<int>(desc.height);
  SDL_Window* window = SDL_CreateWindow(desc.title ? desc.title : "zolt", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!window) {
    logf(LogLevel::error, kPlatformTag, "SDL_CreateWindow failed: %s", SDL_GetError());
    return false;
  }
  // Published only once the window exists.
  g_window.store(window);
  g_was_fullscreen = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
  int pw = 0, ph = 0;
  SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
  // Used for the log alone: 2560 pixels across a width of 1280 give 2.00.
  const double density = w > 0 ? static_cast<double>(pw) / w : 1.0;
  logf(LogLevel::info, kPlatformTag, "window %dx%d, pixels %dx%d, density %.2f%s", w, h, pw, ph, density,
       hidden ? " (hidden)" : "");
  return true;
}

bool has_window() {
  if (g_backend) return g_backend->has_window();
  return g_window.load() != nullptr;
}

// The returned array lives in g_instance_extensions and holds until the next call replaces it. On
// failure the result is null and the count stays 0.
const char* const* vulkan_instance_extensions(uint32_t* count) {
  *count = 0;
  // A Vulkan window has loaded SDL's Vulkan library already; this only
  // counts one more use of it.
  if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
    logf(LogLevel::error, kPlatformTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
    return nullptr;
  }
  unsigned n = 0;
  SDL_Window* window = g_window.load();
  // The first call, without an array, only asks how many names there are; the second fills an
  // array of that size.
  if (!SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr)) {
    logf(LogLevel::error, kPlatformTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
    return nullptr;
  }
  g_instance_extensions.assign(n, nullptr);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &n, g_instance_extensions.data())) {
    logf(LogLevel::error, kPlatformTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
    return nullptr;
  }
  *count = n;
  return g_instance_extensions.data();
}

bool create_vulkan_surface(VkInstance_T* instance, uint64_t* surface) {
  SDL_Window* window = g_window.load();
  // Needs a window from create_window. The surface value is written only on success.
  if (!window || !instance || !surface) return false;
  VkSurfaceKHR made = nullptr;
  if (!SDL_Vulkan_CreateSurface(window, instance, &made)) {
    logf(LogLevel::error, kPlatformTag, "SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
    return false;
  }
  *surface = reinterpret_cast<uint64_t>(made);
  return true;
}

void destroy_vulkan_surface(VkInstance_T* instance, uint64_t surface) {
  // A zero surface is accepted and does nothing, so a caller may pass one that was never made.
  if (!instance || !surface) return;
  // SDL 2 has no call for it: the loader SDL uses destroys it.
  const auto gipa = reinterpret_cast<GetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!gipa) return;
  // Looked up by name for this instance at each call, so nothing here links against the Vulkan
  // loader directly.
  const auto destroy = reinterpret_cast<DestroySurface>(gipa(instance, "vkDestroySurfaceKHR"));
  if (destroy) destroy(instance, reinterpret_cast<VkSurfaceKHR>(surface), nullptr);
}

// Has to run before create_window, because making a Vulkan window already loads the library.
void set_vulkan_library(const char* path) { SDL_SetHint("SDL_VULKAN_LIBRARY", path); }

// Gives 0 x 0 without a window and, under SDL, while it is minimised, so callers must be ready for
// an empty size. Either pointer may be null.
void pixel_size(int* width, int* height) {
  int w = 0, h = 0;
  SDL_Window* window = g_window.load();
  if (g_backend) {
    g_backend->pixel_size(&w, &h);
  } else if (window && !(SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED)) SDL_Vulkan_GetDrawableSize(window, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
}

void* native_hwnd() { return nullptr; }

namespace {

// Pixels per window unit, taken from the width alone. An empty window or drawable counts as 1, so
// a position scaled by it is never wiped out.
float pixel_density(SDL_Window* window) {
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
  return w > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 1.0f;
}

// The pointer leads into g_pads and is good only until a pad is added or removed.
OpenPad* find_pad(uint32_t id) {
  for (OpenPad& p : g_pads)
    if (p.id == id) return &p;
  return nullptr;
}

// Cuts at 15 bytes without splitting a character.
void copy_text(const char* text, char out[16]) {
  size_t n = std::strlen(text);
  if (n > 15) {
    // Steps back while the first byte left out is a UTF-8 continuation byte. With 14 ASCII bytes
    // and a three-byte character, the cut at 15 falls inside that character and moves back to 14.
    n = 15;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text, n);
  out[n] = 0;
}

// One pump's events, handed to the queue under one lock at its end (or
// when full), in the order they came.
struct PumpBatch {
  // There is no destructor that flushes: whoever fills a batch must call flush at the end, or its
  // last events are lost.
  static constexpr size_t kEvents = 64;
  input::Event events[kEvents];
  size_t n = 0;
  void add(const input::Event& e) {
    // Emptying a full batch first guarantees a free slot for the store below.
    if (n == kEvents) flush();
    events[n++] = e;
  }
  void flush() {
    // An empty batch is fine, as queue_push ignores a count of 0.
    input::queue_push(events, n);
    n = 0;
  }
};

void pad_added(int device_index, uint64_t time, PumpBatch& out) {
  // SDL names a new device by its index, which shifts as devices come and go, so the lasting
  // instance id is fetched at once.
  const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device_index);
  // A device already open is left alone; opening it again would list it twice.
  if (instance < 0 || find_pad(static_cast<uint32_t>(instance))) return;
  const uint32_t id = static_cast<uint32_t>(instance);
  SDL_GameController* pad = SDL_GameControllerOpen(device_index);
  if (!pad) {
    logf(LogLevel::warning, kPlatformTag, "gamepad %u: open failed: %s", id, SDL_GetError());
    return;
  }
  const int type = detail::gamepad_type_number(SDL_GameControllerGetType(pad));
  g_pads.push_back({id, pad, type});
  input::GamepadInfo info;
  info.id = id;
  const char* name = SDL_GameControllerName(pad);
  if (name && *name) {
    // Copies at most 63 bytes and ends them itself, since strncpy adds no zero to a name that
    // fills its limit. A nameless pad keeps the default "unknown".
    std::strncpy(info.name, name, sizeof info.name - 1);
    info.name[sizeof info.name - 1] = 0;
  }
  info.rumble = SDL_GameControllerHasRumble(pad) == SDL_TRUE;
  info.gyro = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) == SDL_TRUE;
  info.kind = input::gamepad_kind_from_type(type, SDL_GameControllerGetVendor(pad));
  // Stored before the kPadAdded event can reach the queue, so whoever reads that event finds the
  // pad's details.
  input::gamepad_set_info(info);
  logf(LogLevel::info, kPlatformTag, "gamepad %u added: \"%s\" kind=%s rumble=%d gyro=%d", id, info.name,
       input::gamepad_kind_name(info.kind), info.rumble ? 1 : 0, info.gyro ? 1 : 0);
  // SDL delivers no sensor data until a sensor is enabled. gamepad_sensors later requires both, so
  // a pad with only one of them gives no readings there.
  const bool accel = SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL) &&
                     SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_ACCEL, SDL_TRUE) == 0;
  const bool gyro = info.gyro && SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
  uint8_t labels[4];
  detail::gamepad_labels(type, labels);
  logf(LogLevel::info, kPlatformTag, "gamepad %u sensors: accel=%d gyro=%d labels=%d%d%d%d", id, accel ? 1 : 0, gyro ? 1 : 0,
       labels[0], labels[1], labels[2], labels[3]);
  input::Event e;
  e.type = input::kPadAdded;
  e.time = time;
  e.pad.id = id;
  out.add(e);
}

void pad_removed(uint32_t id, uint64_t time, PumpBatch& out) {
  // SDL names a removed device by its instance id, not by an index. A pad that was never opened is
  // ignored.
  const auto it = std::find_if(g_pads.begin(), g_pads.end(), [id](const OpenPad& p) { return p.id == id; });
  if (it == g_pads.end()) return;
  SDL_GameControllerClose(it->pad);
  g_pads.erase(it);
  // The details go before the kPadRemoved event is queued, so its reader has only the id to work
  // with.
  input::gamepad_remove_info(id);
  logf(LogLevel::info, kPlatformTag, "gamepad %u removed", id);
  input::Event e;
  e.type = input::kPadRemoved;
  e.time = time;
  e.pad.id = id;
  out.add(e);
}

// Sets e.type only for the window events that matter here. It stays 0 for the rest, which tells
// translate to queue nothing.
void window_event(const SDL_WindowEvent& w, input::Event& e) {
  switch (w.event) {
    case SDL_WINDOWEVENT_CLOSE:
      e.type = input::kQuit;
      break;
    // SDL sends this one for every change of size, whether the user or the program caused it.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      e.type = input::kResized;
      // Reported in pixels, not in the window units that SDL's own event carries.
      pixel_size(&e.size.width, &e.size.height);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      e.type = input::kFocusGained;
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      e.type = input::kFocusLost;
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      e.type = input::kMinimized;
      break;
    case SDL_WINDOWEVENT_RESTORED:
      e.type = input::kRestored;
      break;
    default:
      break;
  }
}

// SDL 2 has no fullscreen event: a change of the window's flag is one.
void note_fullscreen(uint64_t time, PumpBatch& out) {
  SDL_Window* window = g_window.load();
  if (!window) return;
  const bool now = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
  // Each change yields one event, however many window events arrive around it.
  if (now == g_was_fullscreen) return;
  g_was_fullscreen = now;
  input::Event e;
  e.type = input::kFullscreen;
  e.flags = now ? input::kFlagEntered : 0;
  e.time = time;
  pixel_size(&e.size.width, &e.size.height);
  out.add(e);
}

void translate(const SDL_Event& sdl, PumpBatch& out) {
  input::Event e;
  // SDL counts milliseconds and the queue nanoseconds: 1500 becomes 1500000000.
  e.time = static_cast<uint64_t>(sdl.common.timestamp) * 1000000ull;
  SDL_Window* window = g_window.load();
  // SDL gives mouse positions in window units. At density 2, x = 100 is pixel 200.
  const float density = window ? pixel_density(window) : 1.0f;
  switch (sdl.type) {
    case SDL_QUIT:
      e.type = input::kQuit;
      break;
    case SDL_WINDOWEVENT:
      window_event(sdl.window, e);
      // The fullscreen check runs even when the window event itself is dropped, and its own event
      // follows a resize from the same SDL event.
      if (e.type != 0) out.add(e);
      note_fullscreen(e.time, out);
      return;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      e.type = sdl.type == SDL_KEYDOWN ? input::kKeyDown : input::kKeyUp;
      e.flags = sdl.key.repeat ? input::kFlagRepeat : 0;
      e.mods = sdl.key.keysym.mod;
      e.key.scancode = static_cast<uint32_t>(sdl.key.keysym.scancode);
      e.key.keycode = static_cast<uint32_t>(sdl.key.keysym.sym);
      break;
    case SDL_TEXTINPUT:
      e.type = input::kText;
      copy_text(sdl.text.text, e.text.text);
      break;
    case SDL_MOUSEMOTION: {
      e.type = input::kMouseMotion;
      // The mode is read when the event is translated, not when the mouse moved.
      const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
      e.flags = static_cast<uint8_t>((relative ? input::kFlagRelative : 0) |
                                     (sdl.motion.which == SDL_TOUCH_MOUSEID ? input::kFlagTouch : 0));
      // The relative part stays in SDL's units; only the position is scaled by the density.
      e.motion.rel_x = static_cast<float>(sdl.motion.xrel);
      e.motion.rel_y = static_cast<float>(sdl.motion.yrel);
      e.motion.x = static_cast<float>(sdl.motion.x) * density;
      e.motion.y = static_cast<float>(sdl.motion.y) * density;
      // Adds to the sum kept beside the queue, so the movement counts even if the queue later
      // drops this event.
      if (relative) input::mouse_delta_add(e.motion.rel_x, e.motion.rel_y);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      e.type = sdl.type == SDL_MOUSEBUTTONDOWN ? input::kMouseDown : input::kMouseUp;
      e.flags = sdl.button.which == SDL_TOUCH_MOUSEID ? input::kFlagTouch : 0;
      e.mods = static_cast<uint16_t>(SDL_GetModState());
      e.button.button = sdl.button.button;
      e.button.clicks = sdl.button.clicks;
      e.button.x = static_cast<float>(sdl.button.x) * density;
      e.button.y = static_cast<float>(sdl.button.y) * density;
      break;
    case SDL_MOUSEWHEEL: {
      e.type = input::kWheel;
      // A flipped direction means that SDL's values have the opposite sign, so -1 becomes 1 and
      // both settings scroll alike.
      const float flip = sdl.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      e.wheel.x = sdl.wheel.preciseX * flip;
      e.wheel.y = sdl.wheel.preciseY * flip;
      break;
    }
    case SDL_CONTROLLERDEVICEADDED:
      // pad_added and pad_removed queue their own event, and only if the table changed, so the
      // shared add at the end is skipped.
      pad_added(sdl.cdevice.which, e.time, out);
      return;
    case SDL_CONTROLLERDEVICEREMOVED:
      pad_removed(static_cast<uint32_t>(sdl.cdevice.which), e.time, out);
      return;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      // Input from a pad that is not in the table is dropped, so a button or axis event is never
      // queued for an id that was not announced.
      if (!find_pad(static_cast<uint32_t>(sdl.cbutton.which))) return;
      e.type = sdl.type == SDL_CONTROLLERBUTTONDOWN ? input::kPadButtonDown : input::kPadButtonUp;
      e.pad.id = static_cast<uint32_t>(sdl.cbutton.which);
      e.pad.button = sdl.cbutton.button;
      break;
    case SDL_CONTROLLERAXISMOTION:
      if (!find_pad(static_cast<uint32_t>(sdl.caxis.which))) return;
      e.type = input::kPadAxis;
      e.pad.id = static_cast<uint32_t>(sdl.caxis.which);
      e.pad.axis = sdl.caxis.axis;
      e.pad.value = sdl.caxis.value;
      break;
    default:
      return;
  }
  out.add(e);
}

}  // namespace

void set_window_size(int width, int height) {
  if (g_backend) return g_backend->set_window_size(width, height);
  // The size is in window units; the drawable may be larger in pixels.
  if (SDL_Window* window = g_window.load()) SDL_SetWindowSize(window, width, height);
}

bool minimized() {
  if (g_backend) return g_backend->minimized();
  SDL_Window* window = g_window.load();
  return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED);
}

bool focused() {
  if (g_backend) return g_backend->focused();
  SDL_Window* window = g_window.load();
  return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS);
}

bool touchscreen_present() {
  if (g_backend) return g_backend->touchscreen_present();
  if (!g_initialised) return false;
  // Only direct devices count, where the finger touches the picture itself; a touchpad does not.
  for (int i = 0; i < SDL_GetNumTouchDevices(); ++i)
    if (SDL_GetTouchDeviceType(SDL_GetTouchDevice(i)) == SDL_TOUCH_DEVICE_DIRECT) return true;
  return false;
}

int fullscreen_mode() {
  if (g_backend) return g_backend->fullscreen_mode();
  SDL_Window* window = g_window.load();
  if (!window) return kWindowed;
  const Uint32 flags = SDL_GetWindowFlags(window);
  // The borderless value contains the exclusive bit, so the full pattern must be compared first.
  // Testing that single bit first would call a borderless window exclusive.
  if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) return kBorderless;
  return (flags & SDL_WINDOW_FULLSCREEN) ? kExclusive : kWindowed;
}

// Asks SDL for the mode and then pumps events until the window's flags show it. Success therefore
// means that the change was seen, not only requested.
bool set_fullscreen(int mode, int width, int height, float refresh_hz) {
  if (g_backend) return g_backend->set_fullscreen(mode, width, height, refresh_hz);
  SDL_Window* window = g_window.load();
  if (!window) return false;
  // Starts as failure, so an unknown mode reaches the refusal below with the error text set for
  // it.
  int rc = -1;
  if (mode == kExclusive) {
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode chosen{};
    // 0 x 0 stands for the display's desktop mode. Any other size goes to SDL's closest match.
    if (width == 0 && height == 0) {
      rc = SDL_GetDesktopDisplayMode(display, &chosen);
    } else {
      SDL_DisplayMode want{};
      want.w = width;
      want.h = height;
      // SDL takes whole hertz, so the rate is rounded: 59.94 becomes 60.
      want.refresh_rate = static_cast<int>(refresh_hz + 0.5f);
      rc = SDL_GetClosestDisplayMode(display, &want, &chosen) ? 0 : -1;
    }
    // The display mode is chosen before the switch, as SDL applies it when the window enters
    // exclusive fullscreen.
    if (rc == 0) rc = SDL_SetWindowDisplayMode(window, &chosen);
    if (rc == 0) rc = SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN);
  } else if (mode == kBorderless) {
    rc = SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else if (mode == kWindowed) {
    rc = SDL_SetWindowFullscreen(window, 0);
  } else {
    SDL_SetError("no such mode");
  }
  if (rc != 0) {
    logf(LogLevel::warning, kPlatformTag, "set_fullscreen(%d) refused: %s", mode, SDL_GetError());
    return false;
  }
  // Events that arrive during the wait go into the input queue as usual. The unsigned difference
  // stays right even when the tick counter wraps.
  const Uint32 start = SDL_GetTicks();
  while (fullscreen_mode() != mode && SDL_GetTicks() - start < 2000) pump_events(true, 20);
  if (fullscreen_mode() != mode) {
    logf(LogLevel::warning, kPlatformTag, "set_fullscreen(%d): SDL did not report the new state within %llu ms", mode, 2000ull);
    return false;
  }
  return true;
}

// The desktop mode's rate, which may differ from that of an exclusive mode in use. 0 means
// unknown.
float display_refresh_hz() {
  if (g_backend) return g_backend->display_refresh_hz();
  SDL_Window* window = g_window.load();
  SDL_DisplayMode mode{};
  if (!window || SDL_GetDesktopDisplayMode(SDL_GetWindowDisplayIndex(window), &mode) != 0) return 0;
  return static_cast<float>(mode.refresh_rate);
}

int display_count() {
  const int n = g_initialised ? SDL_GetNumVideoDisplays() : 0;
  // SDL reports failure as a negative number, which becomes 0 here.
  return n > 0 ? n : 0;
}

bool display_name(int index, char* buffer, int size) {
  if (!buffer || size <= 0) return false;
  // Emptied before the index is checked, so a caller that ignores false still has a valid string.
  buffer[0] = 0;
  if (index < 1 || index > display_count()) return false;
  // Indices count from 1 here and from 0 in SDL. A nameless first display reads like "1: Display
  // (2560x1440 @ 60 Hz)".
  const char* name = SDL_GetDisplayName(index - 1);
  if (!name || !*name) name = "Display";
  SDL_DisplayMode mode{};
  const size_t n = static_cast<size_t>(size);
  if (SDL_GetDesktopDisplayMode(index - 1, &mode) == 0)
    std::snprintf(buffer, n, "%d: %s (%dx%d @ %.0f Hz)", index, name, mode.w, mode.h,
                  static_cast<double>(mode.refresh_rate));
  else
    std::snprintf(buffer, n, "%d: %s", index, name);
  return true;
}

bool move_to_display(int index) {
  if (g_backend) return g_backend->move_to_display(index);
  SDL_Window* window = g_window.load();
  if (!window || index < 1 || index > display_count()) return false;
  if (SDL_GetWindowDisplayIndex(window) == index - 1) return true;
  const int was = fullscreen_mode();
  // The window goes back to windowed before it is moved, and a refusal ends the move with its
  // position unchanged.
  if (was != kWindowed && !set_fullscreen(kWindowed, 0, 0, 0)) return false;
  // One value serves both axes: it encodes "centred" together with the display.
  const int at = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(index - 1));
  SDL_SetWindowPosition(window, at, at);
  // With size 0 x 0, an exclusive window takes the desktop mode of the display it is now on
  // instead of keeping the old one's.
  if (was != kWindowed) set_fullscreen(was, 0, 0, 0);
  return true;
}

bool set_relative_mouse(bool on) {
  if (g_backend) return g_backend->set_relative_mouse(on);
  if (!g_window.load()) return false;
  if (SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) != 0) {
    logf(LogLevel::warning, kPlatformTag, "set_relative_mouse(%d) failed: %s", on ? 1 : 0, SDL_GetError());
    return false;
  }
  return true;
}

bool relative_mouse() {
  if (g_backend) return g_backend->relative_mouse();
  return g_window.load() && SDL_GetRelativeMouseMode() == SDL_TRUE;
}

void set_cursor_visible(bool visible) {
  if (g_backend) return g_backend->set_cursor_visible(visible);
  if (!g_window.load()) return;
  // SDL_QUERY asks for the state without changing it, so SDL is called again only for a real
  // change.
  const bool shown = SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE;
  if (shown != visible) SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
}

bool set_text_input(bool on) {
  if (g_backend) return g_backend->set_text_input(on);
  if (!g_window.load()) return false;
  const bool active = SDL_IsTextInputActive() == SDL_TRUE;
  if (active == on) return active;
  if (on)
    SDL_StartTextInput();
  else
    SDL_StopTextInput();
  // Starting and stopping return no result, so the state is read back to learn whether it took
  // effect.
  if ((SDL_IsTextInputActive() == SDL_TRUE) != on) {
    logf(LogLevel::warning, kPlatformTag, "set_text_input(%d) failed: %s", on ? 1 : 0, SDL_GetError());
    return false;
  }
  return true;
}

// Waits for the first event at most, then takes everything already pending without waiting. A
// negative timeout waits without limit. The result counts SDL events, including those that
// translate ignores, so it can exceed the number queued.
int pump_events(bool wait, int timeout_ms) {
  if (g_backend) return g_backend->pump_events(wait, timeout_ms);
  if (!g_initialised) return 0;
  SDL_Event sdl;
  int got = 0;
  if (!wait)
    got = SDL_PollEvent(&sdl);
  else if (timeout_ms >= 0)
    got = SDL_WaitEventTimeout(&sdl, timeout_ms);
  else
    got = SDL_WaitEvent(&sdl);
  if (!got) return 0;
  int n = 0;
  PumpBatch batch;
  do {
    translate(sdl, batch);
    ++n;
  } while (SDL_PollEvent(&sdl));
  // Hands over the last, partly filled batch; without it those events would never reach the queue.
  batch.flush();
  return n;
}

bool gamepad_poll(uint32_t id, GamepadRaw* raw) {
  if (g_backend) return raw && g_backend->gamepad_poll(id, raw);
  OpenPad* p = find_pad(id);
  if (!p || !raw) return false;
  *raw = GamepadRaw{};
  // Bit b stands for SDL button b, so button 3 sets the value 8.
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
    if (SDL_GameControllerGetButton(p->pad, static_cast<SDL_GameControllerButton>(b))) raw->buttons |= 1u << b;
  // SDL's first six axes, in its own order: the two sticks, then the two triggers.
  for (int a = 0; a < 6; ++a) raw->axes[a] = SDL_GameControllerGetAxis(p->pad, static_cast<SDL_GameControllerAxis>(a));
  detail::gamepad_labels(p->type, raw->labels);
  return true;
}

bool gamepad_sensors(uint32_t id, float accel[3], float gyro[3]) {
  // The seam is asked before the backend and SDL. When it returns false, the call goes on as if
  // none were set.
  if (const detail::SensorSeam seam = g_sensor_seam.load()) {
    if (seam(id, accel, gyro)) return true;
  }
  if (g_backend) return g_backend->gamepad_sensors(id, accel, gyro);
  OpenPad* p = find_pad(id);
  if (!p) return false;
  // Both sensors must be running. On false the arrays may be partly written, because the
  // acceleration is read first.
  if (!SDL_GameControllerIsSensorEnabled(p->pad, SDL_SENSOR_ACCEL) ||
      !SDL_GameControllerIsSensorEnabled(p->pad, SDL_SENSOR_GYRO))
    return false;
  return SDL_GameControllerGetSensorData(p->pad, SDL_SENSOR_ACCEL, accel, 3) == 0 &&
         SDL_GameControllerGetSensorData(p->pad, SDL_SENSOR_GYRO, gyro, 3) == 0;
}

bool gamepad_rumble(uint32_t id, uint16_t low, uint16_t high, uint32_t ms) {
  if (g_backend) return g_backend->gamepad_rumble(id, low, high, ms);
  OpenPad* p = find_pad(id);
  return p && SDL_GameControllerRumble(p->pad, low, high, ms) == 0;
}

namespace detail {

// Null brings SDL back. The caller keeps ownership, and the object must outlive its use here.
void set_backend(Backend* backend) { g_backend = backend; }
void set_sensor_seam(SensorSeam seam) { g_sensor_seam.store(seam); }

// SDL's own values are ordered differently, so each is mapped by name. A PS5 pad becomes 6, which
// input::gamepad_kind_from_type turns into kind 2. Types not listed become 0.
int gamepad_type_number(int sdl2_type) {
  switch (sdl2_type) {
    case SDL_CONTROLLER_TYPE_XBOX360: return 2;
    case SDL_CONTROLLER_TYPE_XBOXONE: return 3;
    case SDL_CONTROLLER_TYPE_PS3: return 4;
    case SDL_CONTROLLER_TYPE_PS4: return 5;
    case SDL_CONTROLLER_TYPE_PS5: return 6;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return 7;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return 8;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return 9;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return 10;
    default: return 0;
  }
}

// Slots are south, east, west and north; values are 0 A, 1 B, 2 X, 3 Y. Type 7 gives 1, 0, 3, 2,
// so the south button shows B. This relies on buttons being reported by position, as init asks of
// SDL.
void gamepad_labels(int type_number, uint8_t labels[4]) {
  // Nintendo's letters sit crosswise to the positions: B south, A east,
  // Y west, X north.
  static const uint8_t kNintendo[4] = {1, 0, 3, 2};
  static const uint8_t kPosition[4] = {0, 1, 2, 3};
  std::memcpy(labels, type_number >= 7 && type_number <= 10 ? kNintendo : kPosition, 4);
}

}  // namespace detail

}  // namespace zolt::platform

namespace zolt::gfx {
namespace {
std::atomic<int> g_shader_backlog{0};
}  // namespace

// Negative counts are stored as 0. Relaxed order is enough because the number stands alone and
// publishes no other data.
void set_shader_backlog(int n) { g_shader_backlog.store(n < 0 ? 0 : n, std::memory_order_relaxed); }
int shader_backlog() { return g_shader_backlog.load(std::memory_order_relaxed); }

}  // namespace zolt::gfx
