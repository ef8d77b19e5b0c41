// Test-game mode "nvn-textured" (textured_mode.cpp).
#pragma once

#include "core/ctx.h"

namespace testgame {

void textured_mode(Ctx* ctx);

}  // namespace testgame
