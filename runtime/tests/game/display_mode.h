// Test-game mode "display" (display_mode.cpp).
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "guest/kit.h"

namespace testgame {

// Where the sdk module's AttachReadableHandleToSystemEvent lies; the game
// folder's sdk image exports it there.
constexpr uint64_t kAttachOffset = 0x100;

// The display library import and the lifted attach the mode uses.
void display_modules(zolt::test::GameModules& m);
void display_mode(Ctx* ctx);

}  // namespace testgame
