// Content luminance the game asks for on its display layer, which the HDR
// output levels are resolved from.
#pragma once

#include <cstdint>

namespace zolt::extras {

// `second` becomes the extended level (when `extended`) or the standard
// one, in nits; `first` is not used. Any thread.
void hdr_note_layer_luminance(bool extended, uint32_t first, uint32_t second);

struct LayerLuminance {
  uint32_t standard_nits = 0;  // 0: not asked for
  uint32_t extended_nits = 0;
};
LayerLuminance hdr_layer_luminance();

}  // namespace zolt::extras
