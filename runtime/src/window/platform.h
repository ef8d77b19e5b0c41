// The window platform layer: SDL's start, the one game window with its
// modes and Vulkan surface, the window's events into play mode's input
// queue, and the host gamepads (polled, their sensors read, rumbled). Every
// call but pixel_size runs on the thread that made the window. Tests put a
// fake of their own in place of SDL through detail::set_backend.
#pragma once

#include <cstdint>

struct VkInstance_T;

namespace zolt::platform {

struct InitOptions {
  bool game_controllers = false;
};

// Once; false (and "SDL_Init failed: %s" in the log) on failure.
bool init(const InitOptions& options);

struct WindowDesc {
  const char* title = nullptr;  // null: "zolt"
  uint32_t width = 1280;
  uint32_t height = 720;
  bool resizable = true;
  bool hidden = false;  // also hidden when [gfx] hidden is true
};

// Replaces a window that exists; false (and "SDL_CreateWindow failed: %s"
// in the log) on failure.
bool create_window(const WindowDesc& desc);
bool has_window();

// The window system's required instance extensions (the window layer owns
// the array), or null with a count of 0 after logging why.
const char* const* vulkan_instance_extensions(uint32_t* count);
// The window's VkSurfaceKHR; false without a window or when SDL fails.
bool create_vulkan_surface(VkInstance_T* instance, uint64_t* surface);
// Nothing when either is null.
void destroy_vulkan_surface(VkInstance_T* instance, uint64_t surface);
// The Vulkan loader the device chose, for SDL's own Vulkan calls.
void set_vulkan_library(const char* path);

// The window's drawable size in pixels; 0 x 0 while minimised or without a
// window. Either pointer may be null.
void pixel_size(int* width, int* height);
// The window's native handle where the platform has one; null here.
void* native_hwnd();

void set_window_size(int width, int height);
bool minimized();
bool focused();
bool touchscreen_present();

enum FullscreenMode : int { kWindowed = 0, kBorderless = 1, kExclusive = 2 };
// Waits up to 2 s for the window system to report the new state; false
// without a window or when refused. Exclusive with 0 x 0: the desktop mode.
bool set_fullscreen(int mode, int width, int height, float refresh_hz);
int fullscreen_mode();
float display_refresh_hz();
int display_count();
// "1: name (1920x1080 @ 60 Hz)", or "1: name" without a desktop mode; index
// from 1. False for a null buffer or size, and (with an empty text) for an
// index outside the list.
bool display_name(int index, char* buffer, int size);
// Index from 1.
bool move_to_display(int index);
bool set_relative_mouse(bool on);
bool relative_mouse();
void set_cursor_visible(bool visible);
bool set_text_input(bool on);

// Moves every pending window event into the input queue (relative motion
// also into the accumulator, gamepad arrivals into the pad table); the
// number of events taken. A negative timeout with `wait` waits for ever.
int pump_events(bool wait, int timeout_ms);

enum PadAxis : uint8_t { kLeftX = 0, kLeftY = 1, kRightX = 2, kRightY = 3, kLeftTrigger = 4, kRightTrigger = 5 };

// One host gamepad. Button bit n is the window system's gamepad button n
// (0 south, 1 east, 2 west, 3 north, 4 back, 5 guide, 6 start, 7 and 8 the
// stick clicks, 9 and 10 the shoulders, 11 to 14 the d-pad up, down, left,
// right, 15 misc, 16 to 19 the paddles, 20 touchpad, 21 the second misc).
// Axes are raw, y positive downwards. Labels: the letter printed on the
// south, east, west and north buttons (0 A/cross, 1 B/circle, 2 X/square,
// 3 Y/triangle).
struct GamepadRaw {
  uint32_t buttons = 0;
  int16_t axes[6] = {};
  uint8_t labels[4] = {0, 1, 2, 3};
};

// False when the pad is gone.
bool gamepad_poll(uint32_t id, GamepadRaw* raw);
// m/s² and rad/s; true only when both sensors are enabled and read.
bool gamepad_sensors(uint32_t id, float accel[3], float gyro[3]);
bool gamepad_rumble(uint32_t id, uint16_t low, uint16_t high, uint32_t ms);

namespace detail {

// What play mode asks of the window system, for tests to answer in SDL's
// place. The defaults answer as a process without a window or pads.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool has_window() { return false; }
  virtual void pixel_size(int* width, int* height) { *width = 0, *height = 0; }
  virtual bool focused() { return false; }
  virtual bool touchscreen_present() { return false; }
  virtual bool set_fullscreen(int, int, int, float) { return false; }
  virtual int fullscreen_mode() { return 0; }
  virtual bool move_to_display(int) { return false; }
  virtual int pump_events(bool, int) { return 0; }
  virtual bool gamepad_poll(uint32_t, GamepadRaw*) { return false; }
  virtual bool gamepad_sensors(uint32_t, float*, float*) { return false; }
  virtual bool gamepad_rumble(uint32_t, uint16_t, uint16_t, uint32_t) { return false; }
  virtual float display_refresh_hz() { return 0; }
  virtual bool minimized() { return false; }
  virtual void set_window_size(int, int) {}
  virtual bool set_relative_mouse(bool) { return false; }
  virtual bool relative_mouse() { return false; }
  virtual void set_cursor_visible(bool) {}
  virtual bool set_text_input(bool) { return false; }
};
// Null goes back to SDL.
void set_backend(Backend* backend);

// The virtual pad's sensor samples (the window system has no virtual
// sensors); false when the id is not the virtual pad's or no sample came.
using SensorSeam = bool (*)(uint32_t id, float accel[3], float gyro[3]);
void set_sensor_seam(SensorSeam seam);

// SDL2's controller type to the numbering play mode uses (Xbox 360 2, Xbox
// One 3, PS3 4, PS4 5, PS5 6, Switch Pro 7, Joy-Con left 8, right 9, pair 10).
int gamepad_type_number(int sdl2_type);
// The printed letters of the face buttons for that type.
void gamepad_labels(int type_number, uint8_t labels[4]);

}  // namespace detail

}  // namespace zolt::platform

namespace zolt::gfx {

// Shader and pipeline jobs still pending, which the overlay shows
// (negative counts as 0).
void set_shader_backlog(int n);
int shader_backlog();

}  // namespace zolt::gfx
