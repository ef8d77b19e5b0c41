// What a game tells play mode each frame about its picture, so window
// coordinates can be mapped onto it.
#pragma once

#include <cstdint>

namespace zolt::game {

struct DisplayLive {
  int32_t render_width = 0;
  int32_t render_height = 0;
  double aspect = 0;  // 0: the picture is 16:9
  uint64_t reserved = 0;
  uint8_t flag = 0;
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
};

}  // namespace zolt::game
