// controls.ini: the text form of play mode's settings record. The reader
// takes the file line by line (fixed sections, bindings sections, [meta]
// and [tweaks]), upgrades files written under older defaults, and the
// writer regenerates the whole file from the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "play/settings.h"

namespace zolt::play {

// Parses onto the factory bindings; on failure `out` is left untouched.
// Warnings are appended ("line N: ...").
bool parse_settings(std::string_view text, Settings* out, std::string* error, std::vector<std::string>* warnings);
// `out` always receives a usable record. A missing file: false, empty error.
bool load_settings(const std::string& path, Settings* out, std::string* error, std::vector<std::string>* problems);
// Through path + ".tmp" and a rename; the old file stays on any failure.
bool save_settings(const std::string& path, const Settings& settings, std::string* error);
std::string format_settings(const Settings& settings);
Settings default_settings();
// "classic" or "free" after lower-casing (not trimmed).
bool parse_lock_mode(std::string_view text, LockMode* out);
// Every byte through tolower.
std::string lower(std::string text);

namespace detail {
class ControlsIo {
 public:
  virtual ~ControlsIo() = default;
  virtual bool load(const std::string& path, Settings* out, std::string* error, std::vector<std::string>* problems) = 0;
  virtual bool save(const std::string& path, const Settings& settings, std::string* error) = 0;
};
// Tests script the file in place of the disk; null goes back to the disk.
void set_controls_io(ControlsIo* io);
}  // namespace detail

}  // namespace zolt::play
