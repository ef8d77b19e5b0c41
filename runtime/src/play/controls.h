// controls.ini as play mode reads and writes it. The text form is not
// built yet: reading answers the factory settings and never calls a file
// unreadable, and writing refuses, so no player's file is overwritten.
// Tests put a scripted reader and writer in through detail::set_controls_io.
#pragma once

#include <string>
#include <vector>

#include "play/settings.h"

namespace zolt::play {

// The record with the game's default console output of every action.
Settings default_settings();
// Reads `path` onto the factory settings; false with the reason when the
// file cannot be read. Per-line problems go to `problems`.
bool load_settings(const std::string& path, Settings* out, std::string* error, std::vector<std::string>* problems);
// Through a temporary file; false with the reason.
bool save_settings(const std::string& path, const Settings& settings, std::string* error);

namespace detail {
class ControlsIo {
 public:
  virtual ~ControlsIo() = default;
  virtual bool load(const std::string& path, Settings* out, std::string* error, std::vector<std::string>* problems) = 0;
  virtual bool save(const std::string& path, const Settings& settings, std::string* error) = 0;
};
// Null goes back to the built-in forms.
void set_controls_io(ControlsIo* io);
}  // namespace detail

}  // namespace zolt::play
