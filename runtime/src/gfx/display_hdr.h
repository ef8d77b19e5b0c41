// How bright the screen that shows the game can get: its extended-range
// headroom as a multiple of SDR white, in nits with SDR white at 100.
#pragma once

#include <string>

namespace zolt::gfx {

struct DisplayHdrInfo {
  bool valid = false;  // a screen was found
  bool hdr = false;    // the screen can show more than SDR white
  float peak_nits = 0;
  float sdr_white_nits = 80;
  char name[64] = {};
  char source[96] = {};  // how the values were found, or "no screen"
};

// Fills `out` for the screen of `window` (a native window handle, or null
// for the main screen) and returns its `valid`; false for a null `out`.
bool query_display_hdr(void* window, DisplayHdrInfo* out);

// What a screen query answers; the host's comes from SDL's display list.
struct ScreenAnswer {
  bool found = false;
  std::string name;       // empty: the screen gives none
  std::string query;      // names the query in `source`
  double potential = 1.0;  // the most the screen can show, in SDR whites
  double now = 1.0;        // the most it shows at present
};

namespace detail {
// Tests answer for the screen; null goes back to the host's query.
void set_screen_query(ScreenAnswer (*query)(void* window));
}  // namespace detail

}  // namespace zolt::gfx
