// The virtual pad: a controller plugged into SDL's joystick layer and
// driven by text commands ("attach xbox", "button south 1", "axis lx 0.5",
// "gyro 0 0 1", "detach"), so play mode's whole host-gamepad road runs
// without hardware.
#pragma once

#include <cstdint>

namespace zolt::play {

// False (with "vpad command rejected: '%s'") for a command that fails.
bool vpad_command(const char* text);
void vpad_shutdown();

// Rumble requests the pad has had since it was attached, and the last one.
struct VpadRumble {
  uint64_t calls = 0;
  uint32_t low = 0;
  uint32_t high = 0;
};
VpadRumble vpad_rumble();
// SDL's instance id of the attached pad; false when none.
bool vpad_id(uint32_t* id);

}  // namespace zolt::play
