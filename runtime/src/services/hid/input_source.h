// The seam between input producers (play mode, boot presses, the test
// harness) and the HID service: one snapshot per poll from one source, the
// rumble going back through one sink, and the Joy-Con 2 mouse mode with the
// latest host mouse sample play mode feeds in.
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::hid {

// The console's npad button bits.
enum : uint64_t {
  kButtonA = 1ull << 0,
  kButtonB = 1ull << 1,
  kButtonX = 1ull << 2,
  kButtonY = 1ull << 3,
  kButtonL = 1ull << 6,
  kButtonR = 1ull << 7,
  kButtonZL = 1ull << 8,
  kButtonZR = 1ull << 9,
  kButtonPlus = 1ull << 10,
  kButtonMinus = 1ull << 11,
  kButtonLeft = 1ull << 12,
  kButtonUp = 1ull << 13,
  kButtonRight = 1ull << 14,
  kButtonDown = 1ull << 15,
};

struct StickValue {
  int32_t x = 0;
  int32_t y = 0;
};

struct SixAxisSample {
  float acceleration[3] = {0, 0, -1};
  float angular_velocity[3] = {0, 0, 0};
  float rotation[3] = {0, 0, 0};
  float orientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  bool at_rest = true;
};

// One controller. A source that drives it sets `connected` (and keeps `kind`).
struct NpadInput {
  bool connected = false;
  uint8_t kind = 1;  // 1 FullKey, 2 Handheld, 3 JoyDual, 4 JoyLeft, 5 JoyRight
  uint64_t buttons = 0;
  StickValue left_stick;
  StickValue right_stick;
  SixAxisSample six_axis;
  uint32_t body_color = 0xFF323232u;
  uint32_t button_color = 0xFFFFFFFFu;
};

struct TouchPoint {
  uint32_t finger_id = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t diameter_x = 15;
  uint32_t diameter_y = 15;
  int32_t rotation_angle = 0;
};

// One poll of every input. Pads 0-7 are players 1-8, pad 8 the Other
// controller, pad 9 the Handheld controller.
struct InputSnapshot {
  NpadInput pads[10];
  uint32_t touch_count = 0;
  TouchPoint touches[16];
  uint64_t keys[4] = {};
  uint32_t modifiers = 0;
  int32_t mouse_x = 0;
  int32_t mouse_y = 0;
  int32_t mouse_dx = 0;
  int32_t mouse_dy = 0;
  int32_t wheel_x = 0;
  int32_t wheel_y = 0;
  uint32_t mouse_buttons = 0;
  bool mouse_connected = false;
};

class InputSource {
 public:
  virtual ~InputSource() = default;
  // Fills a snapshot that arrives reset to its defaults; any thread may call it.
  virtual void poll(InputSnapshot& snapshot) = 0;
};

// Replaces the HID service's one input source; empty removes it.
void set_input_source(std::shared_ptr<InputSource> source);
// A copy of the current source (empty when none); poll it without any lock.
std::shared_ptr<InputSource> input_source();

// The OR of the connected pads' buttons at the HID service's last poll,
// without the stick direction bits; 0 when no source was installed then.
uint64_t sampled_buttons();
void set_sampled_buttons(uint64_t buttons);

// The game's four rumble values, in the order it sends them.
struct VibrationValue {
  float amplitude_low = 0;
  float frequency_low = 0;
  float amplitude_high = 0;
  float frequency_high = 0;
};

// `pad` is the snapshot pad index, `device` 0 or 1.
using VibrationSink = void (*)(uint32_t pad, int32_t device, const VibrationValue& value, void* user);
// Null removes the sink; waits for a running call to return, after which
// the old sink is never called again. A sink must not call this.
void set_vibration_sink(VibrationSink fn, void* user);

enum class Jc2MouseMode : int { off = 0, automatic = 1, on = 2 };

// One host mouse sample: position in the game's picture (0 to 1 inside
// it), buttons as play mode keeps them, wheel movement in notches since
// the last sample, whether the window can drive the game, and whether the
// mouse is in relative mode.
struct HostMouse {
  float x = 0;
  float y = 0;
  uint32_t buttons = 0;
  float wheel_x = 0;
  float wheel_y = 0;
  bool active = false;
  bool captured = false;
};

// [input] jc2_mouse, read once per process.
Jc2MouseMode jc2_mouse_mode();
const char* jc2_mouse_mode_name(Jc2MouseMode mode);
void jc2_mouse_feed(const HostMouse& m);
void jc2_mouse_request(bool wanted);
bool jc2_mouse_wants_pointer();
// Both in 1-16384 sets the space the pointer is scaled into; anything else clears it.
void jc2_mouse_set_pointer_space(int width, int height);
// Mode not off, the game listed the mouse, fed within 250 ms, active, not captured.
bool jc2_mouse_active();

// The steady clock the 250 ms window is measured on (nanoseconds); null
// restores the real one.
void jc2_mouse_set_clock(int64_t (*now_ns)());

}  // namespace zolt::hid

namespace zolt::services {

// Calls the vibration sink, under its mutex, when one is set.
void vibration_dispatch(uint32_t pad, int32_t device, const hid::VibrationValue& value);

}  // namespace zolt::services

// What the HID service shares with the seam's own state.
namespace zolt::hid::detail {

struct FeedSample {
  HostMouse latest;
  float wheel_x = 0;  // accumulated notches
  float wheel_y = 0;
};

// The three flags of the Joy-Con 2 mouse.
void set_game_initialised(bool listed);
bool game_initialised();
// Returns the previous value.
bool exchange_reported_active(bool active);
// (width, height), or (0, 0) when no pointer space is set.
void pointer_space(int* width, int* height);
// Under the feed lock: the latest sample, the accumulators handed over and
// emptied when `take_wheel`.
FeedSample feed_read(bool take_wheel);

}  // namespace zolt::hid::detail
