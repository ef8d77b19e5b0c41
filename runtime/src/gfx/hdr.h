// The display-layer luminance the game asks for, as the HDR state holds it.
#pragma once

#include <cstdint>

#include "gfx/extras_state.h"

namespace zolt::gfx {

struct LayerLuminance {
  uint32_t standard_nits = 0;  // 0: not asked for
  uint32_t extended_nits = 0;
};

inline LayerLuminance hdr_layer_luminance() {
  const HdrState s = hdr_state();
  return {uint32_t(s.layer_standard_nits), uint32_t(s.layer_extended_nits)};
}

}  // namespace zolt::gfx
