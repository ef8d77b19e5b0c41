// Test-game mode "play" (play_mode.cpp): a game whose main thread runs a
// frame loop through its frame-update site, for play mode's end-to-end run.
#pragma once

#include "core/ctx.h"
#include "games/game.h"
#include "guest/kit.h"

namespace testgame {

// The play table, only in mode "play".
void play_setup(zolt::game::GameDescriptor& descriptor);
// The frame-update function in main.
void play_modules(zolt::test::GameModules& m);
void play_mode(Ctx* ctx);

}  // namespace testgame
