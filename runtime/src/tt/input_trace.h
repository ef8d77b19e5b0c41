// Pad input of harness frames: one frame's pad, a recording of them, and
// the recording's text file ("# nxin 1").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::tt {

struct PadFrame {
  uint64_t buttons = 0;  // the HID pad-button bits
  int16_t lx = 0;
  int16_t ly = 0;
  int16_t rx = 0;
  int16_t ry = 0;
  float mouse_dx = 0;
  float mouse_dy = 0;

  // A NaN counts as motion; negative zero does not.
  bool has_mouse() const { return mouse_dx != 0 || mouse_dy != 0; }
  // Buttons and sticks; mouse motion is judged apart.
  bool same_pad(const PadFrame& o) const {
    return buttons == o.buttons && lx == o.lx && ly == o.ly && rx == o.rx && ry == o.ry;
  }
};

class InputTrace {
 public:
  struct Entry {
    uint64_t frame = 0;
    PadFrame pad;
  };

  // An entry's pad holds from its frame to the next entry's, its mouse
  // motion only on its own frame.
  std::vector<Entry> entries;
  uint64_t end_frame = 0;  // first frame after the recording; 0 = no end
  PadFrame last_pad;
  uint64_t last_frame = 0;
  bool has_last = false;
  bool last_had_mouse = false;

  // Appends the pad of one frame; a frame at or before the last one is ignored.
  void record(uint64_t frame, const PadFrame& pad);
  PadFrame at(uint64_t frame) const;

  std::string to_text() const;
  // On failure the recording stays as it was and `error` (when given) holds
  // "line <n>: <message>".
  bool from_text(const std::string& text, std::string* error = nullptr);

  bool write(const std::string& path, std::string* error = nullptr) const;
  bool read(const std::string& path, std::string* error = nullptr);
};

}  // namespace zolt::tt
