// Test-game mode "road" (road_mode.cpp): a small game as a player meets
// it, for the end-to-end run of the whole system. Mode "road-coop" is its
// local-wireless session (road_coop_mode.cpp).
#pragma once

#include "core/ctx.h"
#include "core/game.h"
#include "guest/kit.h"

namespace testgame {

// The probes and the frame site on the descriptor, in mode "road" only.
void road_setup(zolt::game::GameDescriptor& descriptor);
// The frame-update function in main.
void road_modules(zolt::test::GameModules& m);
// The guest's whole run in mode "road"; x0 is the exit code on return.
void road_run(Ctx* ctx);
// The guest's whole run in mode "road-coop".
void road_coop_run(Ctx* ctx);

}  // namespace testgame
