// Test-game mode "display-timing" (timing_mode.cpp).
#pragma once

#include "core/ctx.h"

namespace testgame {

void display_timing_mode(Ctx* ctx);

}  // namespace testgame
