// The button-prompt chooser as play mode feeds it: which icon set the
// game's prompts show. The icon replacement itself is not built yet; this
// keeps the inputs and answers the style in use.
#pragma once

#include <cstdint>

#include "play/settings.h"

namespace zolt::play {

struct PromptInputs {
  PromptStyle style = PromptStyle::auto_;
  bool label_abxy = false;
  Ctx context = Ctx::menu;
  uint64_t settings_generation = 0;
  uint8_t last_device = 0;  // 0 none, 1 keyboard and mouse, 2 gamepad
  int32_t last_pad_kind = 0;
  int32_t first_pad_kind = -1;  // -1: no gamepad
};

void prompts_update(const Settings& settings, const PromptInputs& inputs);
// The name of the style in use ("auto" resolved).
const char* prompts_effective_name();

}  // namespace zolt::play
