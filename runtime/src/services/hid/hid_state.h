// The one HID state record the commands and the sampler share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "services/event.h"
#include "services/hid/hid_layout.h"
#include "services/hid/input_source.h"
#include "services/shmem.h"

namespace zolt::services {

struct HidState {
  std::mutex mu;
  std::optional<ServiceSharedMemory> shm;
  ServiceEvent style_events[hid_layout::kNpadSlots];
  uint32_t style_set = 0x1F;
  uint32_t id_mask = 0x1FF;
  bool npad_active = false;
  bool debug_pad_active = false;
  bool touch_active = false;
  bool mouse_active = false;
  bool keyboard_active = false;
  bool fusion = false;
  bool vibration_permitted = true;
  bool home_protection = false;
  uint64_t joy_hold_type = 0;
  uint64_t handheld_activation_mode = 0;
  uint64_t communication_mode = 0;
  hid_layout::SlotState slots;
  std::map<uint32_t, hid::VibrationValue> vibration;
  uint64_t nmouse_block = 0;
  uint64_t nmouse_size = 0;
  int32_t range_width = 1920;
  int32_t range_height = 1080;
  uint64_t jcms_block = 0;
  uint64_t jcms_size = 0;
  uint32_t merged_source_types = 0;
  uint64_t button_config_left = 0;
  uint64_t button_config_right = 0;
  int32_t last_x = -1;
  int32_t last_y = -1;
  uint32_t samples_logged = 0;
  uint32_t start_jcms_logged = 0;
  uint32_t transitions_logged = 0;
  bool values2_logged = false;

  // Where the system last wrote each ring; reset with its block.
  hid_layout::ShmCursors cursors;
  hid_layout::RingCursor nmouse_cursors[2];
  hid_layout::RingCursor jcms_cursors[2];

  std::atomic<int32_t> applet_resources{0};
  std::optional<std::thread> sampler;
};

// Made on first call, never destroyed; lock `mu` to use it.
HidState& hid_state();
// With `mu` held: the block exists and is mapped, made afresh when needed.
bool shm_ready(HidState& state);
// Fills `snapshot` from the installed source (or the default pads) and
// stores the sampled buttons.
void read_input(hid::InputSnapshot& snapshot);
// With `mu` held: starts the sampler thread when it is not running; throws
// when it cannot be started.
void start_sampler(HidState& state);

}  // namespace zolt::services
