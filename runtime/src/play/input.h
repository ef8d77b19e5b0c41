// The seam between input producers (play mode, boot presses, the test
// harness) and the HID service: one snapshot per poll from one source.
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

// Replaces the HID service's one input source.
void set_input_source(std::shared_ptr<InputSource> source);
std::shared_ptr<InputSource> input_source();

}  // namespace zolt::hid
