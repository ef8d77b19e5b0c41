// Test-game mode "coop" (coop_relay_mode.cpp).
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace testgame {

// `mem`: 8 KiB of guest memory for the request buffers.
void coop_mode(Ctx* ctx, uint64_t mem);

}  // namespace testgame
