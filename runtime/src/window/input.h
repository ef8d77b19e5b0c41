// Host input between the window layer and play mode: the fixed-size event
// record and its process-wide queue, the relative-motion accumulator and
// the table of connected host gamepads. Every operation takes the object's
// own mutex and copies records, so the harness may push from its thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::input {

enum EventType : uint8_t {
  kQuit = 1,
  kKeyDown = 2,
  kKeyUp = 3,
  kText = 4,
  kMouseMotion = 5,
  kMouseDown = 6,
  kMouseUp = 7,
  kWheel = 8,
  kPadAdded = 9,
  kPadRemoved = 10,
  kPadButtonDown = 11,
  kPadButtonUp = 12,
  kPadAxis = 13,
  kResized = 14,
  kFocusGained = 15,
  kFocusLost = 16,
  kMinimized = 17,
  kRestored = 18,
  kFullscreen = 19,
};

enum : uint8_t {
  kFlagRepeat = 1,     // key events
  kFlagRelative = 1,   // motion in relative mode
  kFlagEntered = 1,    // fullscreen entered
  kFlagTouch = 2,      // mouse events made from touch
};

struct KeyData {
  uint32_t scancode;
  uint32_t keycode;
};
struct TextData {
  char text[16];  // at most 15 bytes of UTF-8 and a zero
};
struct MotionData {
  float rel_x, rel_y;
  float x, y;  // pixels
};
struct ButtonData {
  uint8_t button;  // 1 left, 2 middle, 3 right, 4 and 5 side buttons
  uint8_t clicks;
  float x, y;
};
struct WheelData {
  float x, y;
};
struct PadData {
  uint32_t id;
  uint8_t button;  // pad button events
  uint8_t axis;    // pad axis events
  int16_t value;
};
struct SizeData {
  int32_t width, height;
};

struct Event {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t mods = 0;
  uint32_t reserved = 0;
  uint64_t time = 0;  // ns
  union {
    uint8_t raw[16] = {};
    KeyData key;
    TextData text;
    MotionData motion;
    ButtonData button;
    WheelData wheel;
    PadData pad;
    SizeData size;
  };
};
static_assert(sizeof(Event) == 32);

inline constexpr size_t kQueueCapacity = 4096;

// When 4096 events wait, one is dropped (and counted) to make room: the
// oldest motion or pad-axis event, else the oldest that is no release, so
// a stall never loses a key-up and leaves an input held.
void queue_push(const Event& e);
// The same for `n` events in order under one lock: the event pump's road.
void queue_push(const Event* events, size_t n);
// Moves up to `capacity` of the oldest events out in order; the count moved.
size_t queue_drain(Event* out, size_t capacity);
uint64_t queue_dropped();
uint64_t queue_pushed();
// Drops everything waiting (tests); the counters stay.
void queue_clear();

struct MouseDelta {
  double dx = 0;
  double dy = 0;
  uint64_t count = 0;
};
void mouse_delta_add(double dx, double dy);
MouseDelta mouse_delta_take();

struct GamepadInfo {
  uint32_t id = 0;
  char name[64] = "unknown";
  bool rumble = false;
  bool gyro = false;
  uint8_t kind = 0;  // 0 other, 1 Xbox, 2 PlayStation, 3 Switch, 4 Steam
};

// The window system's controller type to the kind above.
uint8_t gamepad_kind_from_type(int type, uint16_t vendor);
const char* gamepad_kind_name(uint8_t kind);

size_t gamepad_count();
size_t gamepad_list(GamepadInfo* out, size_t capacity);
uint8_t gamepad_kind_of(uint32_t id);
// Replaces the entry with the same id, else appends.
void gamepad_set_info(const GamepadInfo& info);
// Removes every entry with the id, keeping the order of the rest.
void gamepad_remove_info(uint32_t id);

}  // namespace zolt::input
