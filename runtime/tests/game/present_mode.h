// Test-game mode "nvn-present" (present_mode.cpp).
#pragma once

#include "core/ctx.h"

namespace testgame {

void present_mode(Ctx* ctx);

}  // namespace testgame
