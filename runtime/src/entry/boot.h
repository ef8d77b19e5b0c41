// Aids that drive and bound a run without a player: scripted controller
// presses through a manual input source, screenshots at fixed times, and a
// deadline that ends the process with a report in the log.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/hid/input_source.h"

namespace zolt::gfx {
class Renderer;
}

namespace zolt {

struct ScriptedPress {
  uint64_t buttons = 0;
  double at = 0;  // seconds since the press thread started, or presented frames
  uint32_t hold_ms = 300;
  bool by_presents = false;
};

// Appends the entries of `script` to the process-wide list; entries with
// no "@" or "#", or with an unknown button name, are skipped.
void parse_presses(const std::string& script);
std::vector<ScriptedPress> scripted_presses();

// Button mask of a name of the press script ("A", "ZL", "PLUS", ...); 0 when unknown.
uint64_t press_button_mask(const std::string& name);

// [boot] press non-empty: parses it, installs the manual source as the HID
// service's input source and starts the press thread.
void boot_start_presses(const std::string& script);
// [boot] screenshot_at > 0: the screenshot thread, which asks `renderer`
// (may be null) for "shot_%d.png".
void boot_start_screenshots(gfx::Renderer* renderer);
// The deadline thread: after `ms` the process ends with code 124.
void boot_start_deadline(uint64_t ms);

}  // namespace zolt

namespace zolt::hid {

// An input source whose state code sets, not devices.
class ManualInputSource final : public InputSource {
 public:
  ManualInputSource();
  void poll(InputSnapshot& out) override;
  // ORs `bits` into, or clears them from, the first controller's buttons.
  void press(uint64_t bits);
  void release(uint64_t bits);

 private:
  std::mutex mu_;
  InputSnapshot state_;
};

}  // namespace zolt::hid
