// The three small interfaces play mode hands its clients: the settings
// page's UiHost, the game module's GameHost (game_host.h) and the
// self-test's SelfTestHost; and the live status the settings page shows.
#pragma once

#include <cstdint>
#include <string>

#include "play/game_host.h"
#include "play/settings.h"

namespace zolt::play {

struct LiveStatus {
  Ctx context = Ctx::menu;
  std::string aim;
  bool captured = false;
  uint32_t gamepads = 0;
  std::string gamepad_name;
  bool gamepad_gyro = false;
  bool gamepad_rumble = false;
  std::string prompt_style;
  double presents_per_second = 0;
  std::string present_mode;
  std::string window_mode;
  int32_t snap_k = 0;
  double snapped_cap = 0;
  float refresh_hz = 0;
  int32_t window_width = 0;
  int32_t window_height = 0;
  Output output;
  double aim_pitch_deg = 0;
  uint64_t process_input = 0;
};

class UiHost {
 public:
  virtual ~UiHost() = default;
  virtual Settings settings() = 0;
  virtual Settings factory() = 0;
  virtual void apply(const Settings& settings) = 0;
  virtual void status(LiveStatus* out) = 0;
  virtual std::string settings_path() = 0;
  virtual void begin_capture() = 0;
  virtual bool capturing() = 0;
  virtual bool capture_result(InputId* input) = 0;
  virtual void cancel_capture() = 0;
  virtual bool reserved_key(const InputId& input) = 0;
  virtual void request_quit_prompt() = 0;
};

class SelfTestHost {
 public:
  virtual ~SelfTestHost() = default;
  // False for an unknown key or a value that does not parse.
  virtual bool set(const std::string& key, const std::string& value) = 0;
  virtual std::string present_mode() = 0;
  virtual std::string settings_text() = 0;
};

// The one instance of each, valid before start (then answering defaults).
UiHost& ui_host();
GameHost& game_host();
SelfTestHost& selftest_host();

}  // namespace zolt::play
